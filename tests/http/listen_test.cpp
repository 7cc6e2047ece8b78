// The listen address: an IPv6 literal, written bare or in brackets, listens
// on that address, and failures name it in the joined form.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "http/server.h"
#include "support/ipv6_loopback.h"

namespace mirebeck::http {
namespace {

using namespace std::chrono_literals;
using mirebeck::testing::Get6;
using mirebeck::testing::HasIPv6Loopback;

class IPv6ListenTest : public ::testing::TestWithParam<std::string> {};

TEST_P(IPv6ListenTest, ListensOnTheLiteralWithOrWithoutBrackets) {
  if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback address on this host";
  auto mux = std::make_shared<ServeMux>();
  ASSERT_TRUE(mux->Handle("/healthz", [](const HttpRequest&, ResponseWriter& w) { (void)w.Write("ok"); }).ok());
  ServerOptions opts;
  opts.address = GetParam();
  // Port 0 lets the system pick a free port, which BoundPort reports once the socket is bound.
  opts.port = "0";
  HttpServer server(opts, mux);
  // ListenAndServe does not return while it serves, so it runs on its own thread.
  auto serving = std::async(std::launch::async, [&] { return server.ListenAndServe(); });
  // Waits at most 500 times 10 ms, about five seconds.
  for (int i = 0; i < 500 && server.BoundPort() == 0; ++i) std::this_thread::sleep_for(10ms);
  const unsigned short port = server.BoundPort();
  ASSERT_NE(port, 0) << "never bound";

  const std::string answer = Get6(port, "/healthz");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nok")) << answer;

  // The same port again: the failure names the address as a URL would.
  ServerOptions again = opts;
  again.port = std::to_string(port);
  const Status st = HttpServer(again, mux).ListenAndServe();
  ASSERT_FALSE(st.ok());
  // The brackets are expected for the bare parameter too, so the message is not just the option
  // repeated.
  EXPECT_EQ(st.error().Message(), "listen tcp [::1]:" + again.port + ": bind: address already in use");

  // Shutdown has to come before get, which waits for ListenAndServe to return.
  EXPECT_TRUE(server.Shutdown(1s).ok());
  EXPECT_TRUE(serving.get().error().Is(kServerClosed));
}

INSTANTIATE_TEST_SUITE_P(Forms, IPv6ListenTest, ::testing::Values("::1", "[::1]"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           // Test names may not contain colons or brackets, so the address itself
                           // cannot serve as one.
                           return info.param.front() == '[' ? "Bracketed" : "Bare";
                         });

TEST(ListenAddressTest, AHostThatCannotBeFoundIsNamedWithoutBrackets) {
  auto mux = std::make_shared<ServeMux>();
  ServerOptions opts;
  // The .invalid domain is reserved and never resolves. The brackets are removed before the
  // lookup, hence the plain name in the message.
  opts.address = "[no-such-host.invalid]";
  opts.port = "0";
  const Status st = HttpServer(opts, mux).ListenAndServe();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "listen tcp: lookup no-such-host.invalid: no such host");
}

}  // namespace
}  // namespace mirebeck::http
