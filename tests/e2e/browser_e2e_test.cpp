// The landing page in a real browser (Debian's chromium, headless): the
// rendered title and links, the Metrics link followed to the exposition, the
// layout at phone and desktop widths with and without reduced motion, and
// screenshots kept under <build>/test-artifacts/ for a human to look at.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/running_exporter.h"
#include "support/temp_dir.h"
#include "utils/unique_fd.h"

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
}

// A headless browser driven over the DevTools protocol on a pipe (the
// browser reads commands on descriptor 3 and answers on 4, each message
// ended by a NUL byte), with one page attached.
class DevToolsBrowser {
 public:
  explicit DevToolsBrowser(const std::string& binary) {
    int toBrowser[2];
    int fromBrowser[2];
    if (::pipe2(toBrowser, O_CLOEXEC) != 0 || ::pipe2(fromBrowser, O_CLOEXEC) != 0) return;
    // Above 4, so that no descriptor is its own target in the child.
    for (int* fd : {&toBrowser[0], &toBrowser[1], &fromBrowser[0], &fromBrowser[1]}) {
      const int high = ::fcntl(*fd, F_DUPFD_CLOEXEC, 10);
      ::close(*fd);
      *fd = high;
    }
    utils::UniqueFd childReads(toBrowser[0]);
    utils::UniqueFd childWrites(fromBrowser[1]);
    commands_.Reset(toBrowser[1]);
    answers_.Reset(fromBrowser[0]);
    proc_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{binary, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                 "--no-first-run", "--disable-background-networking", "--disable-component-update",
                                 "--disable-sync", "--hide-scrollbars", "--remote-debugging-pipe",
                                 "--user-data-dir=" + profile_.Path(), "about:blank"},
        std::vector<std::string>{},
        ChildProcess::Options{.ownProcessGroup = true, .passFds = {{childReads.Get(), 3}, {childWrites.Get(), 4}}});
    const auto target = Call("Target.createTarget", {{"url", "about:blank"}});
    if (!target) return;
    const auto session = Call("Target.attachToTarget", {{"targetId", target->at("targetId")}, {"flatten", true}});
    if (session) session_ = std::string(session->at("sessionId").as_string());
  }

  ~DevToolsBrowser() {
    if (session_.empty()) return;
    (void)Call("Browser.close", {}, false);
  }

  bool Ready() const { return !session_.empty(); }
  std::string Log() const { return proc_ ? proc_->Stderr() : ""; }

  // Sends a command (to the page unless toBrowser) and returns its result,
  // or nullopt on an error answer or after 30 seconds.
  std::optional<boost::json::object> Call(const std::string& method, boost::json::object params, bool toPage = true) {
    boost::json::object message{{"id", ++lastId_}, {"method", method}, {"params", std::move(params)}};
    if (toPage && !session_.empty()) message["sessionId"] = session_;
    std::string text = boost::json::serialize(message);
    text.push_back('\0');
    if (::write(commands_.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      for (std::size_t end = pending_.find('\0'); end != std::string::npos; end = pending_.find('\0')) {
        const std::string one = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        boost::json::error_code ec;
        boost::json::value v = boost::json::parse(one, ec);
        if (ec || !v.is_object()) continue;
        const boost::json::object& o = v.as_object();
        if (o.if_contains("id") == nullptr || o.at("id") != lastId_) continue;  // events, earlier answers
        if (o.if_contains("result") == nullptr) {
          lastError_ = one;
          return std::nullopt;
        }
        return o.at("result").as_object();
      }
      pollfd p{answers_.Get(), POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(answers_.Get(), buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

  // The value of a JavaScript expression in the page, as JSON text.
  std::optional<boost::json::value> Evaluate(const std::string& expression) {
    auto r = Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
    if (!r || r->if_contains("exceptionDetails") != nullptr) return std::nullopt;
    const boost::json::object& result = r->at("result").as_object();
    if (result.if_contains("value") == nullptr) return std::nullopt;
    return result.at("value");
  }

  // Loads the page and waits until it has loaded.
  bool Load(const std::string& url) {
    if (!Call("Page.navigate", {{"url", url}})) return false;
    for (int i = 0; i < 150; ++i) {
      auto state = Evaluate("document.readyState + ' ' + location.href");
      if (state && state->is_string() && state->as_string() == "complete " + url) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  const std::string& LastError() const { return lastError_; }

 private:
  TempDir profile_;
  utils::UniqueFd commands_;
  utils::UniqueFd answers_;
  std::unique_ptr<ChildProcess> proc_;
  std::string session_;
  std::int64_t lastId_ = 0;
  std::string pending_;
  std::string lastError_;
};

std::string DecodeBase64(std::string_view text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    const std::size_t v = kAlphabet.find(c);
    if (v == std::string::npos) continue;  // padding
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

struct Viewport {
  int width;
  int height;
};

void PrintTo(const Viewport& v, std::ostream* os) {
  *os << v.width << "x" << v.height;
}

class LandingPageLayoutTest : public ::testing::TestWithParam<Viewport> {};

// No horizontal overflow at a phone's and a desktop's width, a screenshot of
// each, and the endless animations stopped when the visitor asks for
// reduced motion.
TEST_P(LandingPageLayoutTest, FitsTheWindowAndHonoursReducedMotion) {
  const std::string chromium = FindProgram("chromium");
  if (chromium.empty()) {
    GTEST_SKIP() << "chromium is not installed (Debian package chromium; scripts/bootstrap.sh installs it)";
  }
  const Viewport view = GetParam();
  RunningExporter exporter;
  ASSERT_TRUE(exporter.Healthy()) << exporter.Diagnostics();
  DevToolsBrowser browser(chromium);
  ASSERT_TRUE(browser.Ready()) << browser.LastError() << browser.Log();
  ASSERT_TRUE(browser.Call(
      "Emulation.setDeviceMetricsOverride",
      {{"width", view.width}, {"height", view.height}, {"deviceScaleFactor", 1}, {"mobile", view.width < 768}}))
      << browser.LastError();
  const std::string url = exporter.BaseUrl() + "/";
  ASSERT_TRUE(browser.Load(url)) << browser.LastError();

  const auto widths = browser.Evaluate(
      "JSON.stringify([window.innerWidth, document.documentElement.clientWidth,"
      " document.documentElement.scrollWidth, document.body.scrollWidth])");
  ASSERT_TRUE(widths && widths->is_string());
  const boost::json::array w = boost::json::parse(widths->as_string()).as_array();
  EXPECT_EQ(w[0].as_int64(), view.width) << "the window is not as wide as asked";
  EXPECT_LE(w[2].as_int64(), w[1].as_int64()) << "the page is wider than the window: " << widths->as_string();
  EXPECT_LE(w[3].as_int64(), w[1].as_int64()) << "the body is wider than the window: " << widths->as_string();

  const std::string artifacts = BuildDir() + "/test-artifacts";
  ::mkdir(artifacts.c_str(), 0755);
  const std::string shot =
      artifacts + "/landing_page_" + std::to_string(view.width) + "x" + std::to_string(view.height) + ".png";
  const auto png = browser.Call("Page.captureScreenshot", {{"format", "png"}});
  ASSERT_TRUE(png) << browser.LastError();
  const std::string bytes = DecodeBase64(png->at("data").as_string());
  std::ofstream(shot, std::ios::binary | std::ios::trunc) << bytes;
  const auto [width, height] = PngSize(bytes);
  EXPECT_EQ(width, static_cast<unsigned>(view.width)) << shot;
  EXPECT_EQ(height, static_cast<unsigned>(view.height)) << shot;

  // Which animation each animated element runs, as the browser computed it.
  const std::string animations =
      "JSON.stringify(['body', 'h1', 'li', 'a'].map(s => getComputedStyle(document.querySelector(s)).animationName))";
  auto running = browser.Evaluate(animations);
  ASSERT_TRUE(running && running->is_string());
  EXPECT_EQ(running->as_string(), R"(["gradientShift","bounce","float","pulse"])");
  ASSERT_TRUE(
      browser.Call("Emulation.setEmulatedMedia",
                   {{"features", boost::json::array{{{"name", "prefers-reduced-motion"}, {"value", "reduce"}}}}}))
      << browser.LastError();
  auto reduced = browser.Evaluate(animations);
  ASSERT_TRUE(reduced && reduced->is_string());
  EXPECT_EQ(reduced->as_string(), R"(["none","none","none","none"])");
}

INSTANTIATE_TEST_SUITE_P(Windows, LandingPageLayoutTest, ::testing::Values(Viewport{390, 844}, Viewport{1280, 800}),
                         [](const ::testing::TestParamInfo<Viewport>& info) {
                           return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

}  // namespace
}  // namespace mirebeck::testing
