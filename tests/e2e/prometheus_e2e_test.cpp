// The exporter against a real Prometheus server (Debian's prometheus
// package): scraped every second, once in the text format and once in the
// delimited protocol-buffer format, the values arrive as the host has them.
// A relay between the two records which format was asked for and served.
// promtool, from the same package, lints a real scrape.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/bcrypt.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/prometheus_server.h"
#include "support/running_exporter.h"
#include "support/tcp_relay.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "support/tls_client.h"

namespace mirebeck::testing {
namespace {

using namespace std::chrono_literals;

// The newline ends the sample line. The tests look for 42, kind="x" and line="1" again later, so a
// change here has to be made there too.
constexpr char kProbeLine[] = "mirebeck_e2e_probe{kind=\"x\"} 42\n";

// Lowers copies of both strings and searches one in the other, because HTTP header names may come
// in any case. The cast to unsigned char matters: std::tolower is undefined for negative values,
// which a plain char above 127 can be.
bool ContainsNoCase(std::string_view haystack, std::string_view needle) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  return lower(haystack).find(lower(needle)) != std::string::npos;
}

// The whole text has to be a number: "42" gives 42, while "42x" and "" give nullopt.
// std::from_chars ignores the locale, so the decimal point is always a dot.
std::optional<double> ToDouble(std::string_view text) {
  double v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// The kernel's maximum number of file handles: the third field of file-nr.
std::optional<double> FileHandleMaximum() {
  const std::string text = ReadWholeFile("/proc/sys/fs/file-nr");
  std::size_t start = 0;
  // Each pass moves start just past the next tab. With "1024\t0\t5000\n", start goes from 0 to 5
  // and then to 7, where the third field begins. A text with fewer than two tabs, an empty one
  // included, gives nullopt.
  for (int field = 0; field < 2; ++field) {
    start = text.find('\t', start);
    if (start == std::string::npos) return std::nullopt;
    ++start;
  }
  // Read as an integer first, since the kernel's value can be as large as 9223372036854775807, and
  // rounded only by the cast to double. Parsing stops at the newline after the field, so ptr is
  // not compared with the end here.
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + text.size(), v);
  if (ec != std::errc()) return std::nullopt;
  return static_cast<double>(v);
}

// One parameter of the suite: how Prometheus is started, and the two headers that this start has
// to lead to on the wire.
struct ScrapeMode {
  std::string name;
  std::vector<std::string> prometheusArgs;
  std::string acceptFirst;  // what Prometheus must ask for first
  std::string contentType;  // what the exporter must answer with
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name for a parameter;
// without it, it would dump the raw bytes of the struct.
void PrintTo(const ScrapeMode& mode, std::ostream* os) {
  *os << mode.name;
}

class PrometheusE2eTest : public ::testing::TestWithParam<ScrapeMode> {};

TEST_P(PrometheusE2eTest, ScrapedValuesArriveInPrometheus) {
  const std::string prometheus = FindProgram("prometheus");
  if (prometheus.empty()) {
    GTEST_SKIP() << "prometheus is not installed (Debian package prometheus; scripts/bootstrap.sh installs it)";
  }
  const ScrapeMode& mode = GetParam();
  RunningExporter exporter;
  ASSERT_TRUE(exporter.Healthy()) << exporter.Diagnostics();
  const std::string probeFile = exporter.TextfileDir() + "/e2e.prom";
  TempDir scratch;
  // The file is written elsewhere and then renamed into place, so the exporter sees either no file
  // or the complete one. rename() works only within one file system; across two it fails, and so
  // does the assertion.
  ASSERT_EQ(::rename(scratch.WriteFile("e2e.prom.tmp", kProbeLine).c_str(), probeFile.c_str()), 0);

  TcpRelay relay(exporter.Port());
  ASSERT_NE(relay.Port(), 0);
  // Prometheus gets the relay's port instead of the exporter's, so that its requests and their
  // answers are recorded on the way.
  PrometheusServer server(prometheus, relay.Port(), {.args = mode.prometheusArgs});

  // The "== 1" is a filter in PromQL: the query returns no series while the target is down, so a
  // result means that a scrape has succeeded.
  auto up = server.WaitForOne("up{job=\"mirebeck\"} == 1");
  ASSERT_TRUE(up) << "target never up; prometheus log:\n" << server.Log() << exporter.Diagnostics();

  // A missing probe is a non-fatal failure, so the checks below still run and report.
  if (auto probe = server.WaitForOne("mirebeck_e2e_probe{job=\"mirebeck\"}", 10s); probe) {
    EXPECT_EQ(probe->value, "42");
    EXPECT_NE(probe->labels.find("\"kind\":\"x\""), std::string::npos) << probe->labels;
    EXPECT_NE(probe->labels.find("\"file\":\"" + probeFile + "\""), std::string::npos) << probe->labels;
    EXPECT_NE(probe->labels.find("\"line\":\"1\""), std::string::npos) << probe->labels;
  } else {
    ADD_FAILURE() << "text-file metric missing\n" << exporter.Diagnostics();
  }

  auto maximum = server.WaitForOne("node_filefd_maximum{job=\"mirebeck\"}", 10s);
  ASSERT_TRUE(maximum);
  const auto want = FileHandleMaximum();
  ASSERT_TRUE(want);
  // Compared as numbers, since the same value can be written in several ways. Text that is no
  // number gives nullopt, which never equals the engaged want.
  EXPECT_EQ(ToDouble(maximum->value), want) << maximum->value;

  auto selinux = server.WaitForOne("node_selinux_enabled{job=\"mirebeck\"}", 10s);
  ASSERT_TRUE(selinux);
  if (::access("/sys/fs/selinux", F_OK) != 0) {
    EXPECT_EQ(selinux->value, "1") << "no /sys/fs/selinux: SELinux is disabled here";
  } else {
    EXPECT_TRUE(selinux->value == "1" || selinux->value == "2") << selinux->value;
  }

  // Every family the exporter serves arrived, under its own name.
  auto direct = SendHttpRequest(exporter.Port(), "GET", "/metrics");
  ASSERT_TRUE(direct);
  const std::set<std::string> served = NamesInExposition(direct->body);
  // Grouping by name leaves one series for each metric name, however many label sets it has.
  auto groups = server.Query("group by (__name__) ({job=\"mirebeck\"})");
  ASSERT_TRUE(groups);
  std::set<std::string> stored;
  static const std::regex kName(R"re("__name__":"([^"]+)")re");
  for (const Series& s : *groups) {
    std::smatch m;
    if (std::regex_search(s.labels, m, kName)) stored.insert(m[1].str());
  }
  // Prometheus stores these series for a target itself, under the same job label. They are not in
  // the exporter's answer and have to go before the sets are compared.
  for (const char* own : {"up", "scrape_duration_seconds", "scrape_samples_scraped",
                          "scrape_samples_post_metric_relabeling", "scrape_series_added"}) {
    stored.erase(own);
  }
  // Equality works both ways: a family lost or renamed on the way fails, and so does a stored name
  // that the exporter did not serve.
  EXPECT_EQ(stored, served);

  // What went over the wire: the format Prometheus asked for first, and the
  // one the exporter answered with.
  const std::string sent = relay.Sent();
  // The first match belongs to the first request that carries the header. The 8 below is the
  // length of "Accept: ", and only the start of the value is compared, because further formats may
  // follow it.
  const std::size_t accept = sent.find("Accept: ");
  ASSERT_NE(accept, std::string::npos) << sent.substr(0, 2000);
  EXPECT_TRUE(sent.compare(accept + 8, mode.acceptFirst.size(), mode.acceptFirst) == 0)
      << sent.substr(accept, sent.find('\r', accept) - accept);
  // The line breaks at both ends pin the whole header line, so an extra or missing parameter
  // fails.
  EXPECT_TRUE(ContainsNoCase(relay.Answered(), "\r\nContent-Type: " + mode.contentType + "\r\n"))
      << relay.Answered().substr(0, 400);
}

// In the Text case the two formats differ on purpose: Prometheus asks for OpenMetrics first, and
// the exporter answers in the plain text format. The feature flag makes Prometheus put protocol
// buffers first.
INSTANTIATE_TEST_SUITE_P(
    Formats, PrometheusE2eTest,
    ::testing::Values(
        ScrapeMode{"Text",
                   {},
                   "application/openmetrics-text",
                   "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"},
        ScrapeMode{"Protobuf",
                   {"--enable-feature=native-histograms"},
                   "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited",
                   "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited; "
                   "escaping=underscores"}),
    [](const ::testing::TestParamInfo<ScrapeMode>& info) { return info.param.name; });

// Over HTTPS with basic authentication, as the ecosystem's web
// configuration sets it up: Prometheus trusts the CA that signed the
// exporter's certificate for 127.0.0.1 and logs in.
TEST(PrometheusHttpsE2eTest, ScrapesOverHttpsWithBasicAuth) {
  const std::string prometheus = FindProgram("prometheus");
  if (prometheus.empty()) {
    GTEST_SKIP() << "prometheus is not installed (Debian package prometheus; scripts/bootstrap.sh installs it)";
  }
  TestCertificates certs;
  ASSERT_TRUE(certs.Ok()) << certs.Error();
  TempDir dir;
  const std::string webConfig =
      dir.WriteFile("web.yml", "tls_server_config:\n  cert_file: " + certs.Path("server.crt") +
                                   "\n  key_file: " + certs.Path("server.key") +
                                   "\nbasic_auth_users:\n  prometheus: " + BcryptHash("s3cret", 10) + "\n");
  // The test's own client needs the CA and the login as well, since the web configuration applies
  // to every client.
  RunningExporter exporter({.args = {"--web.config.file=" + webConfig},
                            .tls = TlsClientOptions{.caFile = certs.Path("ca.crt")},
                            .authorization = BasicAuthorization("prometheus", "s3cret")});
  ASSERT_TRUE(exporter.Healthy()) << exporter.Diagnostics();
  // The fragment is YAML, so its leading spaces decide where the keys belong. Prometheus connects
  // directly here, without a relay.
  PrometheusServer server(prometheus, exporter.Port(),
                          {.scrapeSettings = "    scheme: https\n"
                                             "    tls_config:\n"
                                             "      ca_file: " +
                                             certs.Path("ca.crt") +
                                             "\n"
                                             "    basic_auth:\n"
                                             "      username: prometheus\n"
                                             "      password: s3cret\n"});
  // A rejected certificate or login would leave up at 0, so this one result covers both.
  auto up = server.WaitForOne("up{job=\"mirebeck\"} == 1");
  ASSERT_TRUE(up) << "target never up; prometheus log:\n" << server.Log() << exporter.Diagnostics();
  EXPECT_TRUE(server.WaitForOne("node_filefd_maximum{job=\"mirebeck\"}", 10s));
}

// promtool's findings that the metric names themselves cause: names fixed
// for compatibility, listed in the README as known and intended.
const std::set<std::string> kKnownFindings = {
    R"(node_textfile_files_total non-counter metrics should not have "_total" suffix)",
    R"(node_textfile_metrics_total non-counter metrics should not have "_total" suffix)",
};

TEST(PromtoolE2eTest, CheckMetricsFindsNothingBeyondTheKnownNames) {
  const std::string promtool = FindProgram("promtool");
  if (promtool.empty()) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus; scripts/bootstrap.sh installs it)";
  }
  // Every collector with something to show: sysctl values and info metrics,
  // a text file.
  RunningExporter exporter({"--collector.sysctl.include=fs.file-max",
                            "--collector.sysctl.include=net.ipv4.ip_local_port_range",
                            "--collector.sysctl.include-info=kernel.ostype"});
  ASSERT_TRUE(exporter.Healthy()) << exporter.Diagnostics();
  TempDir scratch;
  ASSERT_EQ(
      ::rename(scratch.WriteFile("e2e.prom.tmp", kProbeLine).c_str(), (exporter.TextfileDir() + "/e2e.prom").c_str()),
      0);
  auto scrape = SendHttpRequest(exporter.Port(), "GET", "/metrics");
  ASSERT_TRUE(scrape);
  ASSERT_EQ(scrape->status, 200);
  // Makes sure the info metric is in the body, so that the lint below really covers it.
  ASSERT_NE(scrape->body.find("node_sysctl_info{"), std::string::npos) << scrape->body;
  const std::string file = scratch.WriteFile("scrape.txt", scrape->body);

  // promtool reads the metrics from standard input, hence the shell's redirection. Both paths are
  // passed as arguments, so the shell does not parse their characters, and exec makes the exit
  // status promtool's own.
  ChildProcess check({"/bin/sh", "-c", "exec \"$0\" check metrics < \"$1\"", promtool, file});
  auto status = check.Wait(60s);
  ASSERT_TRUE(status) << "promtool did not finish";
  // 0: clean; 3: lint findings only. Anything else is a parse failure.
  ASSERT_TRUE(*status == 0 || *status == 3) << *status << "\n" << check.Stdout() << check.Stderr();
  // Both streams are searched, and the set folds repeated lines into one.
  std::set<std::string> findings;
  const std::string out = check.Stdout() + check.Stderr();
  std::size_t pos = 0;
  while (pos < out.size()) {
    // The minimum handles a last line without a newline. For "a\n\nb", eol is 1, 2 and 4: "a" and
    // "b" are kept, the empty line is skipped, and pos becomes 5, which ends the loop.
    const std::size_t eol = std::min(out.find('\n', pos), out.size());
    if (eol > pos) findings.insert(out.substr(pos, eol - pos));
    pos = eol + 1;
  }
  // The check goes one way: a line has to match a known finding exactly, but a known finding that
  // no longer appears is no failure.
  for (const std::string& f : findings) {
    EXPECT_TRUE(kKnownFindings.contains(f)) << "new promtool finding: " << f;
  }
}

}  // namespace
}  // namespace mirebeck::testing
