/*
 * Builds landing pages with NewLandingPage and checks the finished HTML, the way it is served, and
 * the built-in style sheet. The page is compared byte for byte once, and the serving test then
 * needs only to compare the body with Page(). The style sheet tests read the CSS with regular
 * expressions instead of a parser, so they also depend on how its rules are laid out.
 */
#include "server/landing_page.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace mirebeck::server {
namespace {

http::HttpRequest RequestFor(const std::string& method, const std::string& path) {
  http::HttpRequest req;
  req.method = method;
  req.target = path;
  req.path = path;
  return req;
}

const std::vector<LandingPageLinks> kLinks = {{"/custom/metrics", "Metrics"}, {"/healthz", "Health Check"}};

TEST(LandingPageTest, RendersTheWholePage) {
  auto page = NewLandingPage("p { color: red; }", "mirebeck", kLinks, "1.2.3 & more");
  ASSERT_TRUE(page.ok()) << page.error().Message();
  // The comparison covers white space too: the line after the last item consists of eight spaces,
  // and an editor that trims line ends would break the test. The "&" of the version stands
  // unescaped, because values are inserted as they are.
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
  // Only the exact path "/" gets the page; even an empty path is answered with 404.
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
    // Checked after every character, since the final count alone would accept "}{": it ends at 0
    // but dips to -1 on the way.
    ASSERT_GE(depth, 0);
  }
  EXPECT_EQ(depth, 0);

  // Every animation in use is defined ("none" stops them).
  std::set<std::string> defined;
  const std::regex keyframes(R"(@keyframes ([A-Za-z]+))");
  for (std::sregex_iterator it(css.begin(), css.end(), keyframes), end; it != end; ++it) defined.insert((*it)[1]);
  const std::regex animation(R"(animation: ([A-Za-z]+))");
  int used = 0;
  // The comma steps the iterator and the counter together. The count is needed because a pattern
  // that matches nothing would skip the loop and let the test pass.
  for (std::sregex_iterator it(css.begin(), css.end(), animation), end; it != end; ++it, ++used) {
    EXPECT_TRUE((*it)[1] == "none" || defined.count((*it)[1])) << (*it)[1];
  }
  EXPECT_GT(used, 0);
}

// Visitors who ask for reduced motion get no endless animation: the
// reduced-motion rule names every element that has one.
TEST(LandingPageTest, ReducedMotionStopsEveryEndlessAnimation) {
  const std::string css(DefaultLandingPageCSS());
  const std::string media = "@media (prefers-reduced-motion: reduce) {";
  const std::size_t at = css.find(media);
  ASSERT_NE(at, std::string::npos);
  // Takes the text from behind the media query's opening brace up to the first closing brace,
  // which ends the first rule inside it and not the query. So only that first rule is looked at,
  // and the list of stopped elements has to be there.
  const std::string block = css.substr(at + media.size(), css.find("}", at) - at - media.size());
  // The lazy group leaves the spaces before the brace out of the captured list. "animation: none;"
  // must be the rule's first declaration to match.
  const std::regex selectors(R"(^\s*([a-z0-9, ]+?)\s*\{\s*animation: none;)");
  std::smatch stopped;
  ASSERT_TRUE(std::regex_search(block, stopped, selectors)) << block;
  std::set<std::string> stoppedSet;
  // A named copy, because the iterators below point into the string and would dangle on a
  // temporary.
  const std::string list = stopped[1];
  const std::regex word("[a-z0-9]+");
  for (std::sregex_iterator it(list.begin(), list.end(), word), end; it != end; ++it) stoppedSet.insert(it->str());

  // Finds rules that start on a new line with a single element name. [^}]* keeps the match inside
  // one rule and [^;]* inside one declaration, so "infinite" must belong to the same animation as
  // the name before it.
  const std::regex endless(R"(\n\s*([a-z0-9]+) \{[^}]*animation: [A-Za-z]+ [^;]*infinite)");
  int endlessRules = 0;
  for (std::sregex_iterator it(css.begin(), css.end(), endless), end; it != end; ++it, ++endlessRules) {
    EXPECT_TRUE(stoppedSet.contains((*it)[1])) << (*it)[1] << " keeps its endless animation";
  }
  // An exact count, so that an endless animation that is added, or a rule the pattern no longer
  // recognises, fails here and is not passed over.
  EXPECT_EQ(endlessRules, 6);
}

}  // namespace
}  // namespace mirebeck::server
