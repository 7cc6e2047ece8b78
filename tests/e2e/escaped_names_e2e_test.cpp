// The real binary with a text file whose names the default escaping scheme
// writes alike: every format answers 500 with the gathering error instead of
// an exposition a scraper cannot read; allow-utf-8 answers the file as it is.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/running_exporter.h"
#include "support/temp_dir.h"

namespace mirebeck::testing {
namespace {

TEST(EscapedNamesE2eTest, TextFileNamesWrittenAlikeAnswer500InEveryFormat) {
  RunningExporter exporter;
  ASSERT_TRUE(exporter.Healthy()) << exporter.Diagnostics();
  // The file is written in a scratch folder and renamed into place, so a scrape sees it whole or
  // not at all. The rename works only while both folders are on one file system.
  const std::string file = exporter.TextfileDir() + "/alike.prom";
  TempDir scratch;
  ASSERT_EQ(
      ::rename(
          scratch.WriteFile("alike.prom.tmp", "a-b 1\na.b 2\nnode-filefd-allocated 3\nlbl{a-b=\"1\",a_b=\"2\"} 4\n")
              .c_str(),
          file.c_str()),
      0);

  // Three clashes are expected, in this order: two names within the file, two labels of one
  // metric, and a name from the file against the exporter's own node_filefd_allocated. The line
  // label is "4" because lbl stands on the file's fourth line.
  const std::string want =
      "An error has occurred while serving metrics:\n\n3 error(s) occurred:\n"
      "* collected metrics named \"a-b\" and \"a.b\" are both written as \"a_b\" under escaping scheme "
      "\"underscores\"\n"
      "* collected metric \"lbl\" { label:{name:\"a-b\" value:\"1\"} label:{name:\"a_b\" value:\"2\"} "
      "label:{name:\"file\" value:\"" +
      file +
      "\"} label:{name:\"line\" value:\"4\"} gauge:{value:4}} has labels named \"a-b\" and \"a_b\", both written as "
      "\"a_b\" under escaping scheme \"underscores\"\n"
      "* collected metrics named \"node-filefd-allocated\" and \"node_filefd_allocated\" are both written as "
      "\"node_filefd_allocated\" under escaping scheme \"underscores\"\n";
  const std::string proto = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=";
  // The empty entry stands for a request without an Accept header. Five formats times two
  // encodings make ten requests, which must get the same plain-text body.
  for (const std::string& accept : std::vector<std::string>{"", "text/plain;version=0.0.4", proto + "delimited",
                                                            proto + "text", proto + "compact-text"}) {
    for (const char* encoding : {"identity", "gzip"}) {
      // Names the combination in a failure message, as the checks below are shared by the whole
      // loop.
      SCOPED_TRACE(accept + " " + encoding);
      std::vector<std::pair<std::string, std::string>> headers = {{"Accept-Encoding", encoding}};
      if (!accept.empty()) headers.emplace_back("Accept", accept);
      auto r = SendHttpRequest(exporter.Port(), "GET", "/metrics", headers);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 500);
      EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
      // Even when gzip is offered, the error goes out uncompressed, so the body can be compared as
      // it is.
      EXPECT_FALSE(r->HasHeader("Content-Encoding"));
      EXPECT_EQ(r->body, want);
    }
  }

  // With allow-utf-8 the names are not rewritten and so no longer collide. The search for the
  // dashed name works on the delimited protobuf too, since strings are stored there as plain
  // bytes.
  for (const std::string& accept : std::vector<std::string>{"text/plain;version=0.0.4;escaping=allow-utf-8",
                                                            proto + "delimited;escaping=allow-utf-8"}) {
    auto r = SendHttpRequest(exporter.Port(), "GET", "/metrics", {{"Accept", accept}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << accept << "\n" << r->body;
    EXPECT_NE(r->body.find("node-filefd-allocated"), std::string::npos) << accept;
  }
  auto utf8 = SendHttpRequest(exporter.Port(), "GET", "/metrics", {{"Accept", "text/plain;escaping=allow-utf-8"}});
  ASSERT_TRUE(utf8);
  // In the text format a label name with a dash has to be quoted, while a_b stays bare; both
  // labels survive side by side.
  EXPECT_NE(utf8->body.find("lbl{\"a-b\"=\"1\",a_b=\"2\",file=\"" + file + "\",line=\"4\"} 4\n"), std::string::npos)
      << utf8->body;
  // The collectors themselves did not fail.
  EXPECT_NE(utf8->body.find("node_textfile_collector_status{subsystem=\"update\"} 1\n"), std::string::npos);
}

}  // namespace
}  // namespace mirebeck::testing
