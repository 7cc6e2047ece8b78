// BasicAuth: the users of HTTP basic authentication with their bcrypt
// hashes, and the check of a request's Authorization field against them.
//
// Check answers at once for a missing or malformed field and for
// credentials that passed before; anything else needs Verify, one bcrypt
// computation (tens of milliseconds at the usual cost), which an unknown user
// pays as much as a known one, so the time of an answer does not tell which
// users exist. Credentials that passed are remembered only as a keyed hash
// (HMAC-SHA256 under a random key of this object), in a cache of at most
// kCacheLimit entries that lives as long as this set of users. Hashes are
// compared in constant time. Safe for concurrent use.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "http/response_writer.h"
#include "utils/mutex.h"

namespace mirebeck::http {

class BasicAuth {
 public:
  // Successful checks remembered; the oldest goes first when it is full.
  static constexpr std::size_t kCacheLimit = 1024;

  enum class Verdict { kAllow, kDeny, kVerify };

  using Users = std::map<std::string, std::string, std::less<>>;

  // users: name to bcrypt hash; every hash must pass IsBcryptHash.
  explicit BasicAuth(Users users);
  BasicAuth(const BasicAuth&) = delete;
  BasicAuth& operator=(const BasicAuth&) = delete;

  // authorization is the request's Authorization field ("" when absent).
  Verdict Check(std::string_view authorization) const;
  // The full check, with bcrypt; remembers success.
  bool Verify(std::string_view authorization) const;

  const Users& UserHashes() const { return users_; }

 private:
  using Key = std::array<unsigned char, 32>;
  Key cacheKey(std::string_view user, std::string_view password) const;

  const Users users_;
  std::string dummyHash_;  // hashed against for unknown users, at the highest cost of the known ones
  std::array<unsigned char, 32> hmacKey_{};
  bool usable_ = true;  // false when no random key could be made: nothing is cached then

  mutable utils::Mutex mu_;
  mutable std::set<Key> passed_ GUARDED_BY(mu_);
  mutable std::deque<Key> order_ GUARDED_BY(mu_);  // oldest first
};

// True for a bcrypt hash of the kinds "$2a$", "$2b$" and "$2y$": cost 04 to
// 31, 22 characters of salt and 31 of hash from bcrypt's alphabet.
bool IsBcryptHash(std::string_view hash);

// The user and password of an Authorization field of the Basic scheme:
// "Basic" in any case, one space, then base64 of "user:password" split at the
// first colon. False for anything else.
bool ParseBasicCredentials(std::string_view authorization, std::string& user, std::string& password);

// The 401 answer: WWW-Authenticate `Basic realm="mirebeck"` and a plain-text
// "Unauthorized".
void WriteUnauthorized(ResponseWriter& w);

}  // namespace mirebeck::http
