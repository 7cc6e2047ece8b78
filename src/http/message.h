// FromMessage: turns a request parsed by Beast into the HttpRequest handlers see,
// with the checks of its target.
#pragma once

#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/request.h"

namespace mirebeck::http {

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Fills req from msg (moving its body). False when the request must be
// answered "400 Bad Request": "*" with a method other than OPTIONS, or a
// target that is neither "*", an origin form nor an absolute form with a
// valid percent-encoded path. For "*" the path is empty. (The header fields
// were checked before the body was read: CheckRequestHead.)
bool FromMessage(BeastRequest& msg, std::string remoteAddr, HttpRequest& req);

// Splits a request target into the decoded path and the raw query. Accepts
// the origin form ("/p?q") and the absolute form ("http://host/p?q").
bool ParseTarget(std::string_view target, std::string& path, std::string& rawQuery);

}  // namespace mirebeck::http
