/*
 * Pins down which URIs ValidateURI lets through and the exact message it returns for the others,
 * comparing whole strings so that a reworded error fails too.
 */
#include "config/uri.h"

#include <gtest/gtest.h>

namespace mirebeck::config {
namespace {

TEST(ValidateUriTest, Accepted) {
  // Includes an upper-case scheme, a bracketed IPv6 host, user info, an escaped space and a URI
  // with no path.
  for (const char* uri : {"http://localhost/server-status?auto", "https://127.0.0.1:8443/x", "HTTP://Host/",
                          "http://[::1]:80/", "https://user:pw@host/p%20q", "http://host"}) {
    Status st = ValidateURI(uri);
    EXPECT_TRUE(st.ok()) << uri << ": " << st.error().Message();
  }
}

TEST(ValidateUriTest, Rejected) {
  struct Case {
    const char* uri;
    const char* want;
  };
  // Input that parses is rejected by its scheme, lower-cased for "FTP" and empty for
  // "/server-status"; input that does not parse is quoted in the message, its newline shown as \n.
  const Case cases[] = {
      {"ftp://host/x", "unsupported scheme: ftp"},
      {"FTP://host/x", "unsupported scheme: ftp"},
      {"/server-status", "unsupported scheme: "},
      {"mailto:someone@example.com", "unsupported scheme: mailto"},
      {"", "invalid URI format: parse \"\": empty url"},
      {"host/x", "invalid URI format: parse \"host/x\": invalid URI for request"},
      {":8080/x", "invalid URI format: parse \":8080/x\": missing protocol scheme"},
      {"http://host:port/", "invalid URI format: parse \"http://host:port/\": invalid port \":port\" after host"},
      {"http://[::1/", "invalid URI format: parse \"http://[::1/\": missing ']' in host"},
      {"http://ho st/", "invalid URI format: parse \"http://ho st/\": invalid character \" \" in host name"},
      {"http://host/%zz", "invalid URI format: parse \"http://host/%zz\": invalid URL escape \"%zz\""},
      {"http://host/%4", "invalid URI format: parse \"http://host/%4\": invalid URL escape \"%4\""},
      {"http://host/\n", "invalid URI format: parse \"http://host/\\n\": invalid control character in URL"},
  };
  for (const Case& c : cases) {
    Status st = ValidateURI(c.uri);
    // Ends the test if the URI was accepted, as the next check needs an error to read.
    ASSERT_FALSE(st.ok()) << c.uri;
    EXPECT_EQ(st.error().Message(), c.want) << c.uri;
  }
}

}  // namespace
}  // namespace mirebeck::config
