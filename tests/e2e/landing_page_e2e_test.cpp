// The landing page and the icon in the running program.
#include <gtest/gtest.h>

#include <string>

#include "support/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace mirebeck::testing {
namespace {

using namespace std::chrono_literals;

// Runs the real binary with its metrics path moved to /custom/metrics and checks over HTTP what
// the landing page, the icon and unknown paths answer. Requests start only after the health check
// succeeds, and the first page body is kept to compare with a later answer.
TEST(LandingPageE2eTest, ServesPageIconAndNotFound) {
  TempDir dir;
  const unsigned short port = FreePort();
  const std::string config = dir.WriteFile("mirebeck.yaml", "log:\n  log_path: " + dir.Join("mirebeck.log") +
                                                                "\naddress: 127.0.0.1\nport: " + std::to_string(port) +
                                                                "\nmetricsPath: /custom/metrics\n");
  ChildProcess proc({ExporterBinary(), "--config", config});
  ASSERT_TRUE(WaitForHealthy(port)) << proc.Stderr();

  auto page = SendHttpRequest(port, "GET", "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->Header("Content-Type"), "text/html; charset=UTF-8");
  const std::string& html = page->body;
  EXPECT_NE(html.find("<title>mirebeck</title>"), std::string::npos);
  EXPECT_NE(html.find("<h1>mirebeck</h1>"), std::string::npos);
  const std::size_t metrics = html.find("<a href=\"/custom/metrics\">Metrics</a>");
  const std::size_t health = html.find("<a href=\"/healthz\">Health Check</a>");
  ASSERT_NE(metrics, std::string::npos);
  ASSERT_NE(health, std::string::npos);
  // Both offsets must be known to be found first: npos is the largest size_t, so a missing health
  // link would pass this order check.
  EXPECT_LT(metrics, health);
  const std::string versionAt = "<p class=\"version\">Version: ";
  const std::size_t version = html.find(versionAt);
  ASSERT_NE(version, std::string::npos);
  EXPECT_NE(html[version + versionAt.size()], '<') << "empty version";

  auto again = SendHttpRequest(port, "POST", "/");
  ASSERT_TRUE(again);
  // `html` refers into the first answer, so this shows that POST gets the same page as GET.
  EXPECT_EQ(again->body, html);

  auto icon = SendHttpRequest(port, "GET", "/favicon.ico");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->status, 200);
  EXPECT_EQ(icon->Header("Content-Type"), "image/x-icon");
  EXPECT_EQ(icon->body.size(), 4286u);

  // The configured path replaces /metrics rather than adding to it, and paths match exactly:
  // /custom/metrics/ with a slash at the end is not /custom/metrics.
  for (const char* path : {"/index.html", "/metrics", "/custom/metrics/"}) {
    SCOPED_TRACE(path);
    auto r = SendHttpRequest(port, "GET", path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "404 page not found\n");
  }
  auto scrape = SendHttpRequest(port, "GET", "/custom/metrics");
  ASSERT_TRUE(scrape);
  EXPECT_EQ(scrape->status, 200);
}

}  // namespace
}  // namespace mirebeck::testing
