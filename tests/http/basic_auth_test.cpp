// Basic authentication: parsing the Authorization field, bcrypt hashes of
// the three kinds, the cache of passed credentials and its bound.
#include "http/basic_auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/bcrypt.h"
#include "support/tls_client.h"

namespace mirebeck::http {
namespace {

using mirebeck::testing::BasicAuthorization;
using mirebeck::testing::BcryptHash;

// The user and password are compared only when ok is true; the refused rows leave them blank.
struct CredentialCase {
  std::string name;
  std::string field;
  bool ok;
  std::string user;
  std::string password;
};

TEST(BasicCredentialsTest, FieldsAreReadStrictly) {
  // substr(6) drops the scheme and its space, leaving the base64 text. For "no colon", abc:
  // encodes to YWJjOg==, whose first four characters decode to abc alone. YTpi is a:b and needs no
  // padding, while YTpiYw is a:bc without its two padding signs and is refused. The first colon
  // ends the user name, so later ones stay in the password.
  const std::vector<CredentialCase> cases = {
      {"plain", BasicAuthorization("alice", "secret"), true, "alice", "secret"},
      {"scheme in any case", "bAsIc " + BasicAuthorization("a", "b").substr(6), true, "a", "b"},
      {"password with colons", BasicAuthorization("a", "b:c:d"), true, "a", "b:c:d"},
      {"empty user and password", BasicAuthorization("", ""), true, "", ""},
      {"bytes that are not UTF-8", BasicAuthorization("\xff\xfe", "\xc3\x28"), true, "\xff\xfe", "\xc3\x28"},
      {"NUL in the password", BasicAuthorization("a", std::string("b\0c", 3)), true, "a", std::string("b\0c", 3)},
      {"no colon", "Basic " + BasicAuthorization("abc", "").substr(6, 4), false, "", ""},
      {"other scheme", "Bearer " + BasicAuthorization("a", "b").substr(6), false, "", ""},
      {"scheme alone", "Basic", false, "", ""},
      {"two spaces", "Basic  " + BasicAuthorization("a", "b").substr(6), false, "", ""},
      {"three bytes, no padding", "Basic YTpi", true, "a", "b"},
      {"padding cut", "Basic YTpiYw", false, "", ""},
      {"not base64", "Basic YT*iYw==", false, "", ""},
      {"data after padding", "Basic YQ==YQ==", false, "", ""},
      {"empty", "", false, "", ""},
  };
  for (const CredentialCase& c : cases) {
    // Fresh strings for each case keep an earlier result from passing for this one's.
    std::string user, password;
    EXPECT_EQ(ParseBasicCredentials(c.field, user, password), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(user, c.user) << c.name;
      EXPECT_EQ(password, c.password) << c.name;
    }
  }
}

TEST(BcryptHashTest, OnlyTheThreeKindsWithAValidCostAndLength) {
  const std::string good = BcryptHash("x", 4, "$2y$");
  ASSERT_EQ(good.size(), 60u);
  EXPECT_TRUE(IsBcryptHash(good));
  EXPECT_TRUE(IsBcryptHash(BcryptHash("x", 4, "$2b$")));
  EXPECT_TRUE(IsBcryptHash(BcryptHash("x", 4, "$2a$")));
  // Overwrites characters in place, so the length stays 60 and a refusal can only come from the
  // changed part.
  auto with = [&](std::size_t pos, std::string_view part) {
    std::string h = good;
    h.replace(pos, part.size(), part);
    return h;
  };
  EXPECT_FALSE(IsBcryptHash(with(2, "x"))) << "$2x$ is the broken variant";
  // The cost is the two digits at positions 4 and 5. 03 and 32 lie just outside the accepted range
  // of 4 to 31.
  EXPECT_FALSE(IsBcryptHash(with(4, "03")));
  EXPECT_FALSE(IsBcryptHash(with(4, "32")));
  // Position 20 falls in the salt, and an exclamation mark is not in bcrypt's base64 alphabet.
  EXPECT_FALSE(IsBcryptHash(with(20, "!")));
  EXPECT_FALSE(IsBcryptHash(good.substr(0, 59)));
  EXPECT_FALSE(IsBcryptHash(good + "A"));
  EXPECT_FALSE(IsBcryptHash("$1$abc$def"));
  EXPECT_FALSE(IsBcryptHash(""));
}

// GoogleTest builds a new fixture for each test, so auth_ starts with nothing remembered. The
// users cover the accepted hash kinds.
class BasicAuthTest : public ::testing::Test {
 protected:
  BasicAuth auth_{{{"alice", BcryptHash("wonderland")},
                   {"bob", BcryptHash("builder", 5, "$2b$")},
                   {"carol", BcryptHash("x", 4, "$2a$")}}};
};

TEST_F(BasicAuthTest, RightPasswordsPassAndAreRememberedWrongOnesNever) {
  const std::string alice = BasicAuthorization("alice", "wonderland");
  // Check gives kAllow only for a field that has passed before; a readable field it does not know
  // gets kVerify, and the caller must then ask Verify, which compares against the hash and
  // remembers a success.
  EXPECT_EQ(auth_.Check(alice), BasicAuth::Verdict::kVerify);
  EXPECT_TRUE(auth_.Verify(alice));
  EXPECT_EQ(auth_.Check(alice), BasicAuth::Verdict::kAllow);
  EXPECT_TRUE(auth_.Verify(BasicAuthorization("bob", "builder")));
  EXPECT_TRUE(auth_.Verify(BasicAuthorization("carol", "x")));

  // The 16 bytes are wonderland, a NUL and extra. bcrypt implementations often stop at a NUL, so
  // the part before it must not be enough to pass. An unknown user gets the same answers as a
  // wrong password.
  for (const std::string& wrong :
       {BasicAuthorization("alice", "Wonderland"), BasicAuthorization("alice", ""),
        BasicAuthorization("bob", "wonderland"), BasicAuthorization("mallory", "wonderland"),
        BasicAuthorization("", ""), BasicAuthorization("alice", std::string("wonderland\0extra", 16)),
        BasicAuthorization("alice\xff", "wonderland")}) {
    EXPECT_FALSE(auth_.Verify(wrong)) << wrong;
    EXPECT_EQ(auth_.Check(wrong), BasicAuth::Verdict::kVerify) << "a failure is never remembered: " << wrong;
  }
  // A field that cannot be parsed is denied by Check itself, with no call to Verify needed.
  EXPECT_EQ(auth_.Check("Basic !!"), BasicAuth::Verdict::kDeny);
  EXPECT_EQ(auth_.Check(""), BasicAuth::Verdict::kDeny);
  EXPECT_FALSE(auth_.Verify(""));
}

TEST(BasicAuthCacheTest, HoldsAtMostItsLimitDroppingTheOldest) {
  // bcrypt reads at most 72 bytes of a password, so every password that
  // shares them passes: a way to make many different passing credentials.
  const std::string prefix(72, 'p');
  BasicAuth auth({{"u", BcryptHash(prefix)}});
  auto field = [&](std::size_t i) { return BasicAuthorization("u", prefix + std::to_string(i)); };
  // The loop includes kCacheLimit, so it stores one credential more than fits and pushes out
  // number 0 alone.
  for (std::size_t i = 0; i <= BasicAuth::kCacheLimit; ++i) ASSERT_TRUE(auth.Verify(field(i))) << i;
  EXPECT_EQ(auth.Check(field(0)), BasicAuth::Verdict::kVerify) << "the oldest entry went";
  // Asking about number 0 must not put it back, or number 1 would have been dropped in its turn.
  EXPECT_EQ(auth.Check(field(1)), BasicAuth::Verdict::kAllow);
  EXPECT_EQ(auth.Check(field(BasicAuth::kCacheLimit)), BasicAuth::Verdict::kAllow);
}

TEST(BasicAuthCacheTest, EachSetOfUsersHasItsOwnCache) {
  const std::string hash = BcryptHash("pw");
  BasicAuth first({{"u", hash}});
  // User and hash are the same in both, so a cache shared between objects or keyed by the hash
  // would show up as kAllow below.
  BasicAuth second({{"u", hash}});
  const std::string field = BasicAuthorization("u", "pw");
  ASSERT_TRUE(first.Verify(field));
  EXPECT_EQ(first.Check(field), BasicAuth::Verdict::kAllow);
  EXPECT_EQ(second.Check(field), BasicAuth::Verdict::kVerify);
}

// Two threads share each right credential, so the same entry can be looked up and added at once.
TEST(BasicAuthConcurrentTest, ConcurrentChecksAndVerifies) {
  BasicAuth auth({{"a", BcryptHash("1")}, {"b", BcryptHash("2")}});
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string good = BasicAuthorization(t % 2 == 0 ? "a" : "b", t % 2 == 0 ? "1" : "2");
      // This joins one user's name to the other's password; it must stay refused even while both
      // right pairs are remembered.
      const std::string bad = BasicAuthorization("a", "2");
      for (int i = 0; i < 20; ++i) {
        // Until some thread has verified this credential Check may not allow it yet, so it counts
        // as wrong only if Verify fails too.
        if (auth.Check(good) != BasicAuth::Verdict::kAllow && !auth.Verify(good)) ++wrong;
        if (auth.Check(bad) != BasicAuth::Verdict::kVerify || auth.Verify(bad)) ++wrong;
      }
    });
  }
  // The threads hold references to auth and wrong, so they must end before the count is read and
  // these locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(UnauthorizedTest, AsksForBasicAuthentication) {
  ResponseWriter w;
  WriteUnauthorized(w);
  EXPECT_EQ(w.StatusCode(), 401);
  // Browsers ask for a user name and password on seeing this header with a 401.
  EXPECT_EQ(w.HeaderFields().Get("WWW-Authenticate"), "Basic realm=\"mirebeck\"");
  EXPECT_EQ(w.Body(), "Unauthorized\n");
}

}  // namespace
}  // namespace mirebeck::http
