/*
 * Creates the per-request record, which only refers to its arguments and must not outlive them,
 * and writes the answer for a failed step.
 */
#include "server/request.h"

namespace mirebeck::server {

void Request::Fail(int status) {
  responseWriter.Header().Set("Content-Type", "text/html");
  responseWriter.WriteHeader(status);
  if (error) (void)responseWriter.Write(error->Message());
}

Request NewRequest(const http::HttpRequest& req, http::ResponseWriter& w, const std::vector<HandlerFunc>& handlers) {
  return Request{req, w, std::nullopt, handlers};
}

}  // namespace mirebeck::server
