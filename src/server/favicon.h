// The page's icon on "/favicon.ico": a 32x32, 32-bit ICO file built into the
// program (a white bar chart on a blue rounded square).
#pragma once

#include <cstddef>
#include <string_view>

#include "http/request.h"
#include "http/response_writer.h"

namespace mirebeck::server {

// The icon file: 6-byte header, one 16-byte directory entry, and the bitmap
// (header, BGRA pixels bottom-up, transparency mask) from byte 22 on.
inline constexpr std::size_t kFaviconSize = 4286;
std::string_view FaviconBytes();

// Serves the icon bytes as "image/x-icon", whatever the method.
class favicon {
 public:
  explicit favicon(std::string_view body) : body_(body) {}
  void ServeHTTP(const http::HttpRequest& req, http::ResponseWriter& w) const;

 private:
  std::string_view body_;  // static data, outlives every handler
};

favicon NewFavicon(std::string_view body);

}  // namespace mirebeck::server
