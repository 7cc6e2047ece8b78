// The landing page in a real browser (Debian's chromium, headless): the
// rendered title and links, the Metrics link followed to the exposition,
// and a screenshot kept under <build>/test-artifacts/ for a human to look at.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/running_exporter.h"
#include "support/temp_dir.h"

namespace mirebeck::testing {
namespace {

using namespace std::chrono_literals;

// A headless browser run on one page; each run gets a fresh profile and
// stays off the network apart from the page itself.
class HeadlessBrowser {
 public:
  explicit HeadlessBrowser(std::string binary) : binary_(std::move(binary)) {}

  struct Outcome {
    std::optional<int> status;  // nullopt: killed at the time limit
    std::string out;
    std::string err;
  };

  Outcome Run(const std::vector<std::string>& action, const std::string& url) {
    TempDir profile;
    std::vector<std::string> argv{binary_,
                                  "--headless",
                                  "--no-sandbox",
                                  "--disable-gpu",
                                  "--disable-quic",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--user-data-dir=" + profile.Path()};
    argv.insert(argv.end(), action.begin(), action.end());
    argv.push_back(url);
    // The browser starts helper processes: the group goes down with it.
    ChildProcess proc(std::move(argv), {}, {.ownProcessGroup = true});
    Outcome o;
    o.status = proc.Wait(60s);
    o.out = proc.Stdout();
    o.err = proc.Stderr();
    return o;
  }

 private:
  std::string binary_;
};

// Width and height from a PNG's header, or {0, 0} when it is no PNG.
std::pair<unsigned, unsigned> PngSize(const std::string& data) {
  static const std::string kMagic = "\x89PNG\r\n\x1a\n";
  if (data.size() < 24 || data.compare(0, kMagic.size(), kMagic) != 0 || data.compare(12, 4, "IHDR") != 0) {
    return {0, 0};
  }
  auto be32 = [&](std::size_t at) {
    unsigned v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(data[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

TEST(BrowserE2eTest, LandingPageRendersAndItsMetricsLinkLeadsToTheExposition) {
  const std::string chromium = FindProgram("chromium");
  if (chromium.empty()) {
    GTEST_SKIP() << "chromium is not installed (Debian package chromium; scripts/bootstrap.sh installs it)";
  }
  RunningExporter exporter;
  ASSERT_TRUE(exporter.Healthy()) << exporter.Diagnostics();
  HeadlessBrowser browser(chromium);

  // The page as the browser built it.
  const auto page = browser.Run({"--dump-dom"}, exporter.BaseUrl() + "/");
  ASSERT_EQ(page.status, std::optional<int>(0)) << page.err;
  const std::string& dom = page.out;
  EXPECT_NE(dom.find("<title>mirebeck</title>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<h1>mirebeck</h1>"), std::string::npos) << dom;
  static const std::regex kLink(R"re(<a href="([^"]*)">([^<]*)</a>)re");
  std::vector<std::pair<std::string, std::string>> links;
  for (std::sregex_iterator it(dom.begin(), dom.end(), kLink), end; it != end; ++it) {
    links.emplace_back((*it)[1].str(), (*it)[2].str());
  }
  const std::vector<std::pair<std::string, std::string>> want{{"/metrics", "Metrics"}, {"/healthz", "Health Check"}};
  ASSERT_EQ(links, want) << dom;

  // Follow the Metrics link: the browser shows the text exposition.
  const auto metrics = browser.Run({"--dump-dom"}, exporter.BaseUrl() + links[0].first);
  ASSERT_EQ(metrics.status, std::optional<int>(0)) << metrics.err;
  EXPECT_NE(metrics.out.find("<pre"), std::string::npos) << metrics.out.substr(0, 500);
  EXPECT_NE(metrics.out.find("# HELP node_filefd_maximum Maximum number of file descriptors\n"), std::string::npos)
      << metrics.out.substr(0, 500);
  EXPECT_NE(metrics.out.find("# TYPE node_selinux_enabled gauge\nnode_selinux_enabled "), std::string::npos);

  // A screenshot of the landing page, kept as a test artefact.
  const std::string artifacts = BuildDir() + "/test-artifacts";
  ::mkdir(artifacts.c_str(), 0755);
  const std::string shot = artifacts + "/landing_page.png";
  ::unlink(shot.c_str());
  const auto screenshot =
      browser.Run({"--hide-scrollbars", "--window-size=1280,900", "--screenshot=" + shot}, exporter.BaseUrl() + "/");
  ASSERT_EQ(screenshot.status, std::optional<int>(0)) << screenshot.err;
  const auto [width, height] = PngSize(ReadWholeFile(shot));
  EXPECT_EQ(width, 1280u) << shot;
  EXPECT_EQ(height, 900u) << shot;
}

}  // namespace
}  // namespace mirebeck::testing
