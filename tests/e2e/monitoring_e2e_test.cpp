// The monitoring examples in monitoring/: promtool's checks and the unit
// tests of the rules, the layout of the Grafana dashboard, and every rule
// expression and dashboard query run against a real Prometheus server that
// scrapes the exporter and evaluates the rules. A query that names a metric
// the exporter does not publish fails here instead of showing an empty panel
// or an alert that can never fire.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/process.h"
#include "support/prometheus_server.h"
#include "support/running_exporter.h"
#include "support/temp_dir.h"

namespace mirebeck::testing {
namespace {

using namespace std::chrono_literals;

std::string MonitoringFile(const std::string& name) {
  return SourceDir() + "/monitoring/" + name;
}

// The metric names an expression refers to: exact names, and the patterns
// of __name__=~"..." matchers.
struct Referenced {
  std::set<std::string> names;
  std::vector<std::string> patterns;
};

Referenced ReferencedMetrics(std::string expr) {
  Referenced out;
  static const std::regex kNameMatcher(R"re(__name__\s*(=~|!~|!=|=)\s*"((?:[^"\\]|\\.)*)")re");
  for (std::sregex_iterator it(expr.begin(), expr.end(), kNameMatcher), end; it != end; ++it) {
    if ((*it)[1] == "=") out.names.insert((*it)[2]);
    if ((*it)[1] == "=~") out.patterns.push_back((*it)[2]);
  }
  // What is left once strings, label matchers, ranges and label lists are
  // gone: metric names, function names (followed by "("), keywords, numbers.
  static const std::regex kStrings(R"re("(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*')re");
  static const std::regex kBraces(R"(\{[^}]*\})");
  static const std::regex kBrackets(R"(\[[^\]]*\])");
  static const std::regex kLabelLists(R"(\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\))");
  expr = std::regex_replace(expr, kStrings, "\"\"");
  expr = std::regex_replace(expr, kBraces, " ");
  expr = std::regex_replace(expr, kBrackets, " ");
  expr = std::regex_replace(expr, kLabelLists, " ");
  static const std::set<std::string> kKeywords = {"and",     "or",         "unless",      "bool", "offset", "by",
                                                  "without", "on",         "ignoring",    "inf",  "nan",    "Inf",
                                                  "NaN",     "group_left", "group_right", "atan2"};
  static const std::regex kIdentifier(R"((^|[^A-Za-z0-9_:.])([A-Za-z_:][A-Za-z0-9_:]*))");
  for (std::sregex_iterator it(expr.begin(), expr.end(), kIdentifier), end; it != end; ++it) {
    const std::string name = (*it)[2];
    const std::size_t next = expr.find_first_not_of(" \t\n", it->position(2) + name.size());
    const bool function = next != std::string::npos && expr[next] == '(';
    if (!function && !kKeywords.contains(name)) out.names.insert(name);
  }
  return out;
}

TEST(MonitoringTest, ReferencedMetricsAreTheNamesOfAnExpression) {
  struct Case {
    std::string expr;
    std::set<std::string> names;
    std::vector<std::string> patterns;
  };
  const Case cases[] = {
      {R"(up{job="mirebeck"} == 0)", {"up"}, {}},
      {R"(sum by (instance, subsystem) (rate(node_lnstat_lookup_total{job="x", subsystem=~"arp_cache"}[1m])))",
       {"node_lnstat_lookup_total"},
       {}},
      {R"(node_a{job="m"} / node_b{job="m"} > 0.9)", {"node_a", "node_b"}, {}},
      {R"(node_a != 3 and on (instance, job) node_b == 3e2)", {"node_a", "node_b"}, {}},
      {R"(time() - node_textfile_mtime_seconds{file="node_not_a_name"} offset 5m)",
       {"node_textfile_mtime_seconds"},
       {}},
      {R"(label_replace(node_x{job="m"}, "collector", "x", "__name__", ".*") or mirebeck:rec)",
       {"node_x", "mirebeck:rec"},
       {}},
      {R"({__name__=~"node_sysctl_.+", __name__!~"node_sysctl_info", job="m"})", {}, {"node_sysctl_.+"}},
      {R"({__name__="node_exact"})", {"node_exact"}, {}},
  };
  for (const Case& c : cases) {
    const Referenced r = ReferencedMetrics(c.expr);
    EXPECT_EQ(r.names, c.names) << c.expr;
    EXPECT_EQ(r.patterns, c.patterns) << c.expr;
  }
}

// One expression of the rules or the dashboard, and where it comes from.
struct Expression {
  std::string where;
  std::string expr;
  bool alert = false;  // a condition: without its comparisons it must find data
};

// The recording rules, then the alerts.
std::vector<Expression> RuleExpressions(std::set<std::string>* recorded) {
  std::vector<Expression> out;
  const YAML::Node file = YAML::LoadFile(MonitoringFile("mirebeck.rules.yml"));
  for (const YAML::Node& group : file["groups"]) {
    for (const YAML::Node& rule : group["rules"]) {
      const std::string expr = rule["expr"].as<std::string>();
      if (rule["record"]) {
        recorded->insert(rule["record"].as<std::string>());
        out.push_back({"record " + rule["record"].as<std::string>(), expr});
      } else {
        out.push_back({"alert " + rule["alert"].as<std::string>(), expr, true});
      }
    }
  }
  return out;
}

boost::json::value LoadDashboard() {
  return boost::json::parse(ReadWholeFile(MonitoringFile("mirebeck.dashboard.json")));
}

// Grafana's variables as the test's Prometheus knows them.
std::string WithVariables(std::string expr) {
  const std::pair<std::string, std::string> values[] = {
      {"$__rate_interval", "15s"}, {"$__interval", "5s"}, {"$job", "mirebeck"}, {"$instance", ".+"}};
  for (const auto& [var, value] : values) {
    for (std::size_t p = expr.find(var); p != std::string::npos; p = expr.find(var, p + value.size())) {
      expr.replace(p, var.size(), value);
    }
  }
  return expr;
}

// Every panel query and every query of a template variable
// (label_values(<selector>, <label>)).
std::vector<Expression> DashboardExpressions(const boost::json::value& dashboard) {
  std::vector<Expression> out;
  for (const boost::json::value& panel : dashboard.at("panels").as_array()) {
    const boost::json::object& p = panel.as_object();
    if (p.if_contains("targets") == nullptr) continue;
    for (const boost::json::value& target : p.at("targets").as_array()) {
      out.push_back({"panel \"" + std::string(p.at("title").as_string()) + "\"",
                     WithVariables(std::string(target.at("expr").as_string()))});
    }
  }
  static const std::regex kLabelValues(R"(^label_values\((.+),\s*[A-Za-z_]+\)$)");
  for (const boost::json::value& var : dashboard.at("templating").at("list").as_array()) {
    if (var.at("type") != "query") continue;
    const std::string query(var.at("query").at("query").as_string());
    std::smatch m;
    EXPECT_TRUE(std::regex_match(query, m, kLabelValues)) << query;
    out.push_back({"variable " + std::string(var.at("name").as_string()), WithVariables(m[1].str())});
  }
  return out;
}

TEST(MonitoringTest, PromtoolAcceptsTheRulesAndTheirUnitTestsPass) {
  const std::string promtool = FindProgram("promtool");
  if (promtool.empty()) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus; scripts/bootstrap.sh installs it)";
  }
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{promtool, "check", "rules", MonitoringFile("mirebeck.rules.yml")},
        std::vector<std::string>{promtool, "test", "rules", MonitoringFile("mirebeck.rules.test.yml")}}) {
    ChildProcess check(argv);
    EXPECT_EQ(check.Wait(120s), std::optional<int>(0)) << argv[1] << " " << argv[2] << "\n"
                                                       << check.Stdout() << check.Stderr();
  }
}

// The dashboard as Grafana's schema has it: a data source variable every
// panel uses, rows of panels that fit the 24-column grid without
// overlapping, and a row for each collector with panels on its metrics.
TEST(MonitoringTest, DashboardHasARowPerCollectorOnAGridOfDistinctPanels) {
  const boost::json::value dashboard = LoadDashboard();
  EXPECT_FALSE(dashboard.at("uid").as_string().empty());
  EXPECT_FALSE(dashboard.at("title").as_string().empty());
  EXPECT_TRUE(dashboard.at("schemaVersion").is_int64());
  bool hasDatasourceVariable = false;
  for (const boost::json::value& var : dashboard.at("templating").at("list").as_array()) {
    if (var.at("name") == "datasource") {
      EXPECT_EQ(var.at("type"), "datasource");
      EXPECT_EQ(var.at("query"), "prometheus");
      hasDatasourceVariable = true;
    }
  }
  EXPECT_TRUE(hasDatasourceVariable);

  struct Box {
    std::int64_t x, y, w, h;
  };
  std::vector<std::pair<std::string, Box>> boxes;
  std::set<std::int64_t> ids;
  // Collector prefix -> whether a panel under a row names a metric of it.
  std::map<std::string, bool> covered = {{"node_filefd_", false},  {"node_lnstat_", false}, {"node_os_release_", false},
                                         {"node_selinux_", false}, {"node_sysctl_", false}, {"node_textfile_", false}};
  std::string row;
  for (const boost::json::value& panel : dashboard.at("panels").as_array()) {
    const boost::json::object& p = panel.as_object();
    const std::string title(p.at("title").as_string());
    EXPECT_TRUE(ids.insert(p.at("id").as_int64()).second) << "panel id used twice: " << title;
    const boost::json::object& g = p.at("gridPos").as_object();
    const Box box{g.at("x").as_int64(), g.at("y").as_int64(), g.at("w").as_int64(), g.at("h").as_int64()};
    EXPECT_TRUE(box.x >= 0 && box.w > 0 && box.h > 0 && box.x + box.w <= 24) << title;
    for (const auto& [other, o] : boxes) {
      const bool apart = box.x + box.w <= o.x || o.x + o.w <= box.x || box.y + box.h <= o.y || o.y + o.h <= box.y;
      EXPECT_TRUE(apart) << title << " overlaps " << other;
    }
    boxes.emplace_back(title, box);
    if (p.at("type") == "row") {
      row = title;
      EXPECT_EQ(box.w, 24) << title;
      continue;
    }
    EXPECT_FALSE(row.empty()) << title << " lies outside every row";
    EXPECT_EQ(p.at("datasource").at("uid"), "${datasource}") << title;
    const boost::json::array& targets = p.at("targets").as_array();
    EXPECT_FALSE(targets.empty()) << title;
    std::set<std::string> refIds;
    for (const boost::json::value& t : targets) {
      EXPECT_EQ(t.at("datasource").at("uid"), "${datasource}") << title;
      EXPECT_TRUE(refIds.insert(std::string(t.at("refId").as_string())).second) << title;
      const Referenced r = ReferencedMetrics(std::string(t.at("expr").as_string()));
      for (auto& [prefix, seen] : covered) {
        for (const std::string& name : r.names) seen = seen || name.starts_with(prefix);
        for (const std::string& pattern : r.patterns) seen = seen || pattern.starts_with(prefix);
      }
    }
  }
  for (const auto& [prefix, seen] : covered) EXPECT_TRUE(seen) << "no panel shows " << prefix << "*";
}

// Names the exporter publishes only where the host gives them: Debian 12's
// os-release has no SUPPORT_END, and a release without a numeric
// VERSION_ID has no version.
const std::set<std::string> kHostDependentNames = {"node_os_release_support_end_timestamp_seconds",
                                                   "node_os_release_version"};

// Series of Prometheus's own for every target.
const std::set<std::string> kScrapeSeries = {"up", "scrape_duration_seconds", "scrape_samples_scraped",
                                             "scrape_samples_post_metric_relabeling", "scrape_series_added"};

// An alert's expression without its comparisons with a number: what it
// watches, which must exist on the host even while the alert is quiet.
std::string WithoutThresholds(const std::string& expr) {
  static const std::regex kComparison(R"(\s*(==|!=|>=|<=|>|<)\s*(bool\s+)?[-+]?[0-9.]+(e[-+]?[0-9]+)?)");
  return std::regex_replace(expr, kComparison, "");
}

TEST(MonitoringE2eTest, EveryRuleAndPanelQueryFindsPublishedMetricsInPrometheus) {
  const std::string prometheus = FindProgram("prometheus");
  if (prometheus.empty()) {
    GTEST_SKIP() << "prometheus is not installed (Debian package prometheus; scripts/bootstrap.sh installs it)";
  }
  // Every collector with something to show: numeric and text tunables, a text file.
  RunningExporter exporter({"--collector.sysctl.include=fs.file-max",
                            "--collector.sysctl.include=net.ipv4.ip_local_port_range",
                            "--collector.sysctl.include-info=kernel.ostype"});
  ASSERT_TRUE(exporter.Healthy()) << exporter.Diagnostics();
  TempDir scratch;
  ASSERT_EQ(::rename(scratch.WriteFile("e2e.prom.tmp", "mirebeck_e2e_probe 1\n").c_str(),
                     (exporter.TextfileDir() + "/e2e.prom").c_str()),
            0);

  PrometheusServer server(prometheus, exporter.Port(), {.ruleFiles = {MonitoringFile("mirebeck.rules.yml")}});
  ASSERT_TRUE(server.WaitForOne("up{job=\"mirebeck\"} == 1")) << server.Log() << exporter.Diagnostics();

  auto scrape = SendHttpRequest(exporter.Port(), "GET", "/metrics");
  ASSERT_TRUE(scrape);
  const std::set<std::string> served = NamesInExposition(scrape->body);

  std::set<std::string> recorded;
  const std::vector<Expression> ruleExpressions = RuleExpressions(&recorded);
  std::vector<Expression> expressions = ruleExpressions;
  const std::vector<Expression> panels = DashboardExpressions(LoadDashboard());
  expressions.insert(expressions.end(), panels.begin(), panels.end());

  // Every rule evaluates without error.
  ASSERT_TRUE(server.WaitForAny("mirebeck:collector_status")) << server.Log();
  const auto rules = server.ApiData("/api/v1/rules");
  ASSERT_TRUE(rules);
  std::size_t ruleCount = 0;
  for (const boost::json::value& group : rules->at("groups").as_array()) {
    for (const boost::json::value& rule : group.at("rules").as_array()) {
      ++ruleCount;
      EXPECT_EQ(rule.at("health"), "ok") << boost::json::serialize(rule);
    }
  }
  EXPECT_EQ(ruleCount, ruleExpressions.size());

  for (const Expression& e : expressions) {
    SCOPED_TRACE(e.where + ": " + e.expr);
    // Only metrics the exporter publishes, Prometheus's own per target, and recorded ones.
    const Referenced refs = ReferencedMetrics(e.expr);
    bool hostHasData = true;
    for (const std::string& name : refs.names) {
      const bool known = served.contains(name) || kScrapeSeries.contains(name) || recorded.contains(name);
      EXPECT_TRUE(known || kHostDependentNames.contains(name)) << name << " is not published by the exporter";
      hostHasData = hostHasData && known;
    }
    for (const std::string& pattern : refs.patterns) {
      const std::regex re(pattern);
      EXPECT_TRUE(
          std::any_of(served.begin(), served.end(), [&](const std::string& n) { return std::regex_match(n, re); }))
          << "no published metric matches " << pattern;
    }
    const QueryAnswer full = server.Ask(e.expr);
    EXPECT_TRUE(full.ok) << full.error;
    if (!hostHasData) {
      std::cout << "[ SKIPPED  ] no data on this host for " << e.where << "\n";
      continue;
    }
    const std::string watched = e.alert ? WithoutThresholds(e.expr) : e.expr;
    // Rates need two samples and recording rules an evaluation: ask again for a while.
    EXPECT_TRUE(server.WaitForAny(watched, 20s)) << "no series for " << watched;
  }
}

}  // namespace
}  // namespace mirebeck::testing
