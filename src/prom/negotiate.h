// Content negotiation of the metrics path: the exposition format and the
// escaping scheme from the Accept header, the compression from the
// Accept-Encoding header fields.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "prom/escape.h"

namespace mirebeck::prom {

enum class Format { Text, ProtoDelimited, ProtoText, ProtoCompactText };

struct Negotiated {
  Format format = Format::Text;
  EscapingScheme scheme = EscapingScheme::Underscores;
  friend bool operator==(const Negotiated&, const Negotiated&) = default;
};

// The format and scheme for the first Accept header field ("" when absent).
// Parts are ranked by quality and specificity (the ranking is not a strict
// order, so it is applied as an insertion sort, exactly); walking them, an
// "escaping" parameter naming a scheme takes effect even when its part
// selects nothing, and the first part that asks for a protocol-buffer
// encoding or for text 0.0.4 selects the format. Text 0.0.4 otherwise.
Negotiated NegotiateFormat(std::string_view accept);

// The Content-Type of an answer in that format, with "; escaping=<scheme>".
std::string ContentType(const Negotiated& n);

enum class ContentEncoding { Identity, Gzip };

// gzip only when the Accept-Encoding fields rank it above identity;
// identity when nothing is acceptable.
ContentEncoding NegotiateEncoding(const std::vector<std::string_view>& acceptEncoding);

}  // namespace mirebeck::prom
