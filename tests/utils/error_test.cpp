/*
 * Pins down the error type from three sides: what wrapping adds to the text and keeps of a
 * sentinel's identity, how an errno value survives added context, and how Result and Status hold
 * either success or an Error.
 */
#include "utils/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "utils/result.h"

namespace mirebeck {
namespace {

const Sentinel kNotFound{"thing not found"};
const Sentinel kOther{"thing not found"};  // same text, other identity

TEST(ErrorTest, WrapKeepsSentinelIdentityThroughEveryLayer) {
  Error e = Error::From(kNotFound).Wrap("open").Wrap("load");
  // Wrap puts its context in front, so the layer added last reads first.
  EXPECT_EQ(e.Message(), "load: open: thing not found");
  EXPECT_TRUE(e.Is(kNotFound));
  EXPECT_FALSE(e.Is(kOther)) << "identity, not text, decides";
  Error w = Error::Wrapped("thing not found: /x", Error::From(kNotFound));
  EXPECT_TRUE(w.Is(kNotFound));
  EXPECT_FALSE(Error::New("thing not found").Is(kNotFound));
}

TEST(ErrorTest, SystemErrorsReadInLowerCaseAndKeepErrno) {
  Error e = Error::FromErrno(ENOENT, "open /nope").Wrap("read config");
  EXPECT_EQ(e.Message(), "read config: open /nope: no such file or directory");
  EXPECT_EQ(e.Errno(), ENOENT);
  // Zero is the answer for an error that did not come from an errno value.
  EXPECT_EQ(Error::New("x").Errno(), 0);
}

TEST(ErrorTest, ResultAndStatusCarryValueOrError) {
  Result<int> ok = 3;
  Result<int> bad = Error::New("boom");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "boom");
  Status s = Error::New("x");
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(Status::Ok().ok());
}

}  // namespace
}  // namespace mirebeck
