#include "server/landing_page.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace mirebeck::server {
namespace {

http::Request RequestFor(const std::string& method, const std::string& path) {
  http::Request req;
  req.method = method;
  req.target = path;
  req.path = path;
  return req;
}

const std::vector<LandingPageLinks> kLinks = {{"/custom/metrics", "Metrics"}, {"/healthz", "Health Check"}};

TEST(LandingPageTest, RendersTheWholePage) {
  auto page = NewLandingPage("p { color: red; }", "mirebeck", kLinks, "1.2.3 & more");
  ASSERT_TRUE(page.ok()) << page.error().Message();
  EXPECT_EQ(page->Page(), R"(<!DOCTYPE html>
<html lang="en">
<head>
    <meta charset="UTF-8">
    <meta name="viewport" content="width=device-width, initial-scale=1.0">
    <link rel="icon" href="/favicon.ico" type="image/x-icon">
    <title>mirebeck</title>
    <style>p { color: red; }</style>
</head>
<body>
    <h1>mirebeck</h1>
    <ul>
        <li><a href="/custom/metrics">Metrics</a></li>
        <li><a href="/healthz">Health Check</a></li>
        
    </ul>
    <p class="version">Version: 1.2.3 & more</p>
</body>
</html>
)");
}

TEST(LandingPageTest, ServesTheSameBytesForTheRootOnly) {
  auto page = NewLandingPage("", "mirebeck", kLinks, "1.0.0");
  ASSERT_TRUE(page.ok()) << page.error().Message();
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    http::ResponseWriter w;
    page->ServeHTTP(RequestFor(method, "/"), w);
    EXPECT_EQ(w.StatusCode(), 200);
    EXPECT_EQ(w.HeaderFields().Get("Content-Type"), "text/html; charset=UTF-8");
    EXPECT_EQ(w.Body(), page->Page());
  }
  for (const char* path : {"/index.html", "/metrics", "/favicon.ico/", "/x/y", ""}) {
    SCOPED_TRACE(path);
    http::ResponseWriter w;
    page->ServeHTTP(RequestFor("GET", path), w);
    EXPECT_EQ(w.StatusCode(), 404);
    EXPECT_EQ(w.Body(), "404 page not found\n");
    EXPECT_EQ(w.HeaderFields().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.HeaderFields().Get("X-Content-Type-Options"), "nosniff");
  }
}

TEST(LandingPageTest, EmptyStyleSheetSelectsTheBuiltInOne) {
  auto page = NewLandingPage("", "mirebeck", kLinks, "1.0.0");
  ASSERT_TRUE(page.ok());
  EXPECT_NE(page->Page().find("<style>" + std::string(DefaultLandingPageCSS()) + "</style>"), std::string::npos);
  const std::string& html = page->Page();
  EXPECT_LT(html.find("<a href=\"/custom/metrics\">Metrics</a>"), html.find("<a href=\"/healthz\">Health Check</a>"));
  EXPECT_NE(html.find("<p class=\"version\">Version: 1.0.0</p>"), std::string::npos);
}

TEST(LandingPageTest, BuiltInStyleSheetIsWellFormed) {
  const std::string css(DefaultLandingPageCSS());
  int depth = 0;
  for (char c : css) {
    if (c == '{') ++depth;
    if (c == '}') --depth;
    ASSERT_GE(depth, 0);
  }
  EXPECT_EQ(depth, 0);

  // Every animation in use is defined.
  std::set<std::string> defined;
  const std::regex keyframes(R"(@keyframes ([A-Za-z]+))");
  for (std::sregex_iterator it(css.begin(), css.end(), keyframes), end; it != end; ++it) defined.insert((*it)[1]);
  const std::regex animation(R"(animation: ([A-Za-z]+))");
  int used = 0;
  for (std::sregex_iterator it(css.begin(), css.end(), animation), end; it != end; ++it, ++used) {
    EXPECT_TRUE(defined.count((*it)[1])) << (*it)[1];
  }
  EXPECT_GT(used, 0);
}

}  // namespace
}  // namespace mirebeck::server
