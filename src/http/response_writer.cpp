/*
 * Collects status, body and an optional producer; status_ 0 means nothing was written yet, and the
 * first call that sets it wins.
 */
#include "http/response_writer.h"

namespace mirebeck::http {

void ResponseWriter::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
}

Status ResponseWriter::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  body_.append(data);
  return Status::Ok();
}

void ResponseWriter::SetBodySource(std::unique_ptr<prom::BodyProducer> source) {
  if (status_ == 0) status_ = 200;
  source_ = std::move(source);
}

void WriteError(ResponseWriter& w, std::string_view text, int status) {
  // A length set earlier for another body would not fit this text.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  // Has no effect if a status was already written; the text is then appended to the existing body.
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w) {
  WriteError(w, "404 page not found", 404);
}

}  // namespace mirebeck::http
