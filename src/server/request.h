// Request and HandlerFunc: the per-request record of the metrics path and the
// middleware steps that run in front of the exposition.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "http/request.h"
#include "http/response_writer.h"
#include "utils/error.h"

namespace mirebeck::server {

struct Request;

// A middleware step: leaves Error unset to let the request go on, or sets
// Error and writes a complete answer (normally through Fail).
using HandlerFunc = std::function<void(Request&)>;

struct Request {
  const http::HttpRequest& request;
  http::ResponseWriter& responseWriter;
  std::optional<mirebeck::Error> error;
  const std::vector<HandlerFunc>& handlers;

  // Content-Type "text/html", the status, and the text of `error` as the whole body.
  void Fail(int status);
};

Request NewRequest(const http::HttpRequest& req, http::ResponseWriter& w, const std::vector<HandlerFunc>& handlers);

}  // namespace mirebeck::server
