// The landing page on "/": the program's name, links to its endpoints and its
// version, rendered once at set-up and served as the same bytes every time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response_writer.h"
#include "utils/result.h"

namespace mirebeck::server {

struct LandingPageLinks {
  std::string Address;  // the link target
  std::string Text;     // the link label
};

// The values the page template is rendered with.
struct LandingPageConfig {
  std::string CSS;
  std::string Name;
  std::vector<LandingPageLinks> Links;
  std::string Version;
};

class LandingPageHandler {
 public:
  explicit LandingPageHandler(std::string page) : landingPage_(std::move(page)) {}

  // The page for exactly "/", "404 page not found" for every other path
  // (the page is mounted as the catch-all route).
  void ServeHTTP(const http::HttpRequest& req, http::ResponseWriter& w) const;

  const std::string& Page() const { return landingPage_; }

 private:
  std::string landingPage_;
};

// Renders the page; an empty style sheet selects the built-in one.
Result<LandingPageHandler> NewLandingPage(std::string css, std::string name, std::vector<LandingPageLinks> links,
                                          std::string version);

// The built-in style sheet.
std::string_view DefaultLandingPageCSS();

}  // namespace mirebeck::server
