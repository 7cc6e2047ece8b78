#include "prom/exposition.h"

#include "prom/gzip.h"
#include "prom/negotiate.h"
#include "prom/proto_encoder.h"
#include "prom/text_encoder.h"

namespace mirebeck::prom {

namespace {

Exposition failure(const Error& err) {
  Exposition out;
  out.status = 500;
  out.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  out.headers.emplace_back("X-Content-Type-Options", "nosniff");
  out.body = "An error has occurred while serving metrics:\n\n" + err.Message() + "\n";
  return out;
}

}  // namespace

Exposition ServeMetrics(Registry& registry, std::string_view accept,
                        const std::vector<std::string_view>& acceptEncoding) {
  const Negotiated negotiated = NegotiateFormat(accept);
  const ContentEncoding encoding = NegotiateEncoding(acceptEncoding);

  auto families = registry.GatherFamilies();
  if (!families.ok()) return failure(families.error());

  Exposition out;
  switch (negotiated.format) {
    case Format::Text: EncodeText(*families, negotiated.scheme, out.body); break;
    case Format::ProtoDelimited:
    case Format::ProtoText:
    case Format::ProtoCompactText: {
      const ProtoEncoding pe = negotiated.format == Format::ProtoDelimited ? ProtoEncoding::Delimited
                               : negotiated.format == Format::ProtoText    ? ProtoEncoding::Text
                                                                           : ProtoEncoding::CompactText;
      if (Status st = EncodeProto(*families, negotiated.scheme, pe, out.body); !st.ok()) return failure(st.error());
      break;
    }
  }
  families->clear();
  out.headers.emplace_back("Content-Type", ContentType(negotiated));
  if (encoding == ContentEncoding::Gzip) {
    auto compressed = Gzip(out.body);
    if (!compressed.ok()) return failure(compressed.error());
    out.body = std::move(*compressed);
    out.headers.emplace_back("Content-Encoding", "gzip");
  }
  return out;
}

}  // namespace mirebeck::prom
