// PrometheusServer: a real Prometheus server (Debian's prometheus package)
// on loopback, with its configuration and storage in a temporary folder,
// scraping one target every second as the job "mirebeck" and evaluating
// its rule files every second.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace mirebeck::testing {

// One series of an instant query: its labels as Prometheus wrote them
// ({"__name__":"x","job":"y"}) and its value text.
struct Series {
  std::string labels;
  std::string value;
};

// The answer to an instant query: ok with its series, or the reason it failed.
struct QueryAnswer {
  bool ok = false;
  std::string error;
  std::vector<Series> series;
};

struct PrometheusServerOptions {
  std::vector<std::string> args = {};       // extra command-line options
  std::vector<std::string> ruleFiles = {};  // absolute paths, for rule_files
  // More settings of the scrape job, as YAML lines indented by four blanks
  // ("    scheme: https\n").
  std::string scrapeSettings = {};
};

class PrometheusServer {
 public:
  using Options = PrometheusServerOptions;

  PrometheusServer(const std::string& binary, unsigned short target, Options options = {});
  ~PrometheusServer();
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  bool Running();
  std::string Log() const { return proc_->Stderr(); }

  // An instant query.
  QueryAnswer Ask(const std::string& expr) const;
  // The series of an instant query, or nullopt when the query failed.
  std::optional<std::vector<Series>> Query(const std::string& expr) const;
  // Asks again until the query yields exactly one series, or the time is up.
  std::optional<Series> WaitForOne(const std::string& expr, std::chrono::seconds timeout = std::chrono::seconds(30));
  // Asks again until the query yields at least one series, or the time is up.
  bool WaitForAny(const std::string& expr, std::chrono::seconds timeout = std::chrono::seconds(30));
  // The "data" of an API answer (path with its query, such as
  // /api/v1/rules), or nullopt when the request failed.
  std::optional<boost::json::value> ApiData(const std::string& pathAndQuery) const;

 private:
  TempDir dir_;
  unsigned short port_;
  std::unique_ptr<ChildProcess> proc_;
};

// The text with every byte but letters, digits and "-_.~" percent-encoded.
std::string UrlEncode(std::string_view s);

// Metric names of a text-format scrape.
std::set<std::string> NamesInExposition(const std::string& text);

}  // namespace mirebeck::testing
