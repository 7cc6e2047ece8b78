/*
 * Runs a Prometheus server as a child process on a generated configuration and questions it over
 * its HTTP API on loopback. Construction only launches the process and does not wait for the API,
 * so a test normally starts with one of the two waiting methods, which poll through Query, itself
 * a thin wrapper over Ask. ApiData takes a separate path that hands back raw JSON for other
 * endpoints. The free functions prepare expressions for a URL and pull metric names out of a
 * scrape.
 */
#include "support/prometheus_server.h"

#include <signal.h>

#include <thread>

#include "support/http_client.h"

namespace mirebeck::testing {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

}  // namespace

PrometheusServer::PrometheusServer(const std::string& binary, unsigned short target, Options options)
    : port_(FreePort()) {
  // The caller's scrape settings land between job_name and static_configs, so they must end with a
  // line feed; otherwise static_configs would run on from their last line.
  std::string config =
      "global:\n"
      "  scrape_interval: 1s\n"
      "  scrape_timeout: 1s\n"
      "  evaluation_interval: 1s\n"
      "scrape_configs:\n"
      "  - job_name: mirebeck\n" +
      options.scrapeSettings +
      "    static_configs:\n"
      "      - targets: ['127.0.0.1:" +
      std::to_string(target) + "']\n";
  // rule_files is a top-level key, so it starts at column zero after the scrape section, and is
  // left out when there is nothing to list.
  if (!options.ruleFiles.empty()) {
    config += "rule_files:\n";
    for (const std::string& f : options.ruleFiles) config += "  - '" + f + "'\n";
  }
  const std::string path = dir_.WriteFile("prometheus.yml", config);
  std::vector<std::string> argv{binary, "--config.file=" + path, "--storage.tsdb.path=" + dir_.Join("data"),
                                "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  proc_ = std::make_unique<ChildProcess>(std::move(argv));
}

PrometheusServer::~PrometheusServer() {
  // The body runs before any member is destroyed, so the server gets up to 15 seconds to end while
  // its storage folder still exists. proc_ is declared after dir_ and therefore also goes first.
  proc_->Signal(SIGTERM);
  (void)proc_->Wait(15s);
}

bool PrometheusServer::Running() {
  // A wait of zero only polls: no status yet means the process has not ended.
  return proc_->Started() && !proc_->Wait(0ms);
}

std::optional<boost::json::value> PrometheusServer::ApiData(const std::string& pathAndQuery) const {
  auto r = SendHttpRequest(port_, "GET", pathAndQuery, {{"Connection", "close"}}, 5s);
  if (!r || r->status != 200) return std::nullopt;
  boost::json::error_code ec;
  boost::json::value v = boost::json::parse(r->body, ec);
  // Parsing with an error code reports bad JSON without throwing; that, a non-object and a missing
  // "data" all give the same nullopt.
  if (ec || !v.is_object() || v.as_object().if_contains("data") == nullptr) return std::nullopt;
  return v.as_object().at("data");
}

QueryAnswer PrometheusServer::Ask(const std::string& expr) const {
  QueryAnswer a;
  // The HTTP status is not looked at here, because Prometheus describes a rejected expression in a
  // JSON body, which the checks below turn into the error text.
  auto r = SendHttpRequest(port_, "GET", "/api/v1/query?query=" + UrlEncode(expr), {{"Connection", "close"}}, 5s);
  if (!r) {
    a.error = "no answer";
    return a;
  }
  boost::json::error_code ec;
  const boost::json::value v = boost::json::parse(r->body, ec);
  if (ec || !v.is_object()) {
    a.error = r->body;
    return a;
  }
  const boost::json::object& o = v.as_object();
  if (o.if_contains("status") == nullptr || o.at("status") != "success") {
    // Serializing keeps the JSON quotes around the message, so compare it by substring rather than
    // for equality.
    a.error = o.if_contains("error") != nullptr ? boost::json::serialize(o.at("error")) : r->body;
    return a;
  }
  const boost::json::object& data = o.at("data").as_object();
  a.ok = true;
  // A scalar result, as from "1+1", counts as ok but leaves series empty, so both waiting methods
  // would keep polling on it until their time is up.
  if (data.at("resultType") != "vector") return a;
  for (const boost::json::value& s : data.at("result").as_array()) {
    const boost::json::object& so = s.as_object();
    // Each sample is a pair of timestamp and value, the value being a JSON string; element 1 is
    // that text, so forms such as "NaN" and "+Inf" survive unchanged.
    a.series.push_back(
        {boost::json::serialize(so.at("metric")), std::string(so.at("value").as_array().at(1).as_string())});
  }
  return a;
}

std::optional<std::vector<Series>> PrometheusServer::Query(const std::string& expr) const {
  QueryAnswer a = Ask(expr);
  if (!a.ok) return std::nullopt;
  return std::move(a.series);
}

std::optional<Series> PrometheusServer::WaitForOne(const std::string& expr, std::chrono::seconds timeout) {
  const auto until = Clock::now() + timeout;
  // The loop also stops as soon as the server has exited. Time is checked only between attempts,
  // so a slow query can overrun the timeout, and a zero timeout asks nothing.
  while (Clock::now() < until && Running()) {
    // A failed query, an empty result and two or more series all lead to another round.
    if (auto r = Query(expr); r && r->size() == 1) return r->front();
    std::this_thread::sleep_for(200ms);
  }
  return std::nullopt;
}

bool PrometheusServer::WaitForAny(const std::string& expr, std::chrono::seconds timeout) {
  const auto until = Clock::now() + timeout;
  while (Clock::now() < until && Running()) {
    if (auto r = Query(expr); r && !r->empty()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

std::string UrlEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps the shift below within 0 to 15 for bytes above 127; for example '{' is
  // 0x7B, giving digits 7 and B, so "%7B".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::set<std::string> NamesInExposition(const std::string& text) {
  std::set<std::string> names;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // A last line without a line feed ends at the end of the text; pos then becomes size + 1,
    // which stops the loop.
    const std::size_t eol = std::min(text.find('\n', pos), text.size());
    const std::string_view line(text.data() + pos, eol - pos);
    // The name ends at the label brace or the blank before the value: both `up{job="x"} 1` and `up
    // 1` give "up", which the set keeps once.
    if (!line.empty() && line[0] != '#') names.emplace(line.substr(0, line.find_first_of("{ ")));
    pos = eol + 1;
  }
  return names;
}

}  // namespace mirebeck::testing
