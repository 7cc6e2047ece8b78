// ResponseWriter: what a handler writes its answer into.
//
// The answer is buffered and sent by the server once the handler returns.
// Header fields are fixed by the first WriteHeader or Write. A handler may
// hand over a prom::BodyProducer instead of a whole body: the body then
// continues with what the producer makes, sent while it is made.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "http/headers.h"
#include "prom/body_producer.h"
#include "utils/result.h"

namespace mirebeck::http {

class ResponseWriter {
 public:
  Headers& Header() { return header_; }
  // Sets the status; only the first call counts.
  void WriteHeader(int status);
  // Appends to the body; writes status 200 first when no status was written.
  Status Write(std::string_view data);

  int StatusCode() const { return status_ == 0 ? 200 : status_; }
  bool Written() const { return status_ != 0; }
  const Headers& HeaderFields() const { return header_; }
  std::string& Body() { return body_; }

  // The rest of the body comes from source (writes status 200 first when no
  // status was written).
  void SetBodySource(std::unique_ptr<prom::BodyProducer> source);
  bool HasBodySource() const { return source_ != nullptr; }
  std::unique_ptr<prom::BodyProducer> TakeBodySource() { return std::move(source_); }

 private:
  Headers header_;
  int status_ = 0;
  std::string body_;
  std::unique_ptr<prom::BodyProducer> source_;
};

// Writes a plain-text error answer: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", the status, and the text plus a line feed.
void WriteError(ResponseWriter& w, std::string_view text, int status);

// "404 page not found" as a 404 answer.
void NotFound(ResponseWriter& w);

}  // namespace mirebeck::http
