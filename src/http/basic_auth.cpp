/*
 * Decides whether an Authorization field carries a known user and password, in two stages. Check
 * decodes the field and looks its keyed hash up in passed_; a kVerify answer leaves the decision
 * to Verify, which runs crypt_rn and on success records the key for later checks. Both stages
 * build the key with cacheKey, and mu_ guards passed_ and order_ only, so the slow hashing runs
 * without the lock.
 */
#include "http/basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "http/headers.h"

namespace mirebeck::http {

namespace {

constexpr std::string_view kBcryptAlphabet = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; false for anything else.
bool DecodeBase64(std::string_view in, std::string& out) {
  if (in.size() % 4 != 0) return false;
  out.clear();
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = in[i + j];
      // Padding is accepted only as the last one or two characters of the last group; "=" anywhere
      // else reaches Base64Value and is refused.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return false;  // data after padding
      v[j] = Base64Value(c);
      if (v[j] < 0) return false;
    }
    // Four 6-bit values make 24 bits: "TWFu" is 19, 22, 5, 46, or 0x4D616E, the bytes "Man". Each
    // "=" drops one byte, so "TQ==" gives only "M".
    const unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return true;
}

// Reads the two cost digits at fixed places, "$2b$12$..." giving 12, so the hash must already have
// that shape.
int HashCost(std::string_view hash) {
  return (hash[4] - '0') * 10 + (hash[5] - '0');
}

// A setting that makes crypt_rn do the work of a hash of this cost; no
// password matches it.
std::string DummySetting(int cost) {
  unsigned char salt[16];
  if (RAND_bytes(salt, sizeof salt) != 1) std::memset(salt, 0x5a, sizeof salt);
  char out[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), reinterpret_cast<const char*>(salt), sizeof salt, out,
                       sizeof out) == nullptr) {
    return "$2b$10$......................";
  }
  // A setting ends after the salt, at 29 characters, while a finished bcrypt hash has 60, so the
  // length test in Verify cannot pass.
  return out;
}

}  // namespace

bool IsBcryptHash(std::string_view hash) {
  // The length is tested first because the fixed indexes, here and in HashCost, rely on it.
  if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' || hash[3] != '$' || hash[6] != '$') return false;
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
  if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') return false;
  const int cost = HashCost(hash);
  if (cost < 4 || cost > 31) return false;
  return hash.substr(7).find_first_not_of(kBcryptAlphabet) == std::string_view::npos;
}

bool ParseBasicCredentials(std::string_view authorization, std::string& user, std::string& password) {
  constexpr std::string_view kPrefix = "Basic ";
  if (authorization.size() < kPrefix.size() || !EqualFold(authorization.substr(0, kPrefix.size()), kPrefix)) {
    return false;
  }
  std::string decoded;
  if (!DecodeBase64(authorization.substr(kPrefix.size()), decoded)) return false;
  const std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  // user and password are written only on success; "ann:a:b" gives "ann" and "a:b".
  user = decoded.substr(0, colon);
  password = decoded.substr(colon + 1);
  return true;
}

void WriteUnauthorized(ResponseWriter& w) {
  w.Header().Set("WWW-Authenticate", "Basic realm=\"mirebeck\"");
  WriteError(w, "Unauthorized", 401);
}

BasicAuth::BasicAuth(Users users) : users_(std::move(users)) {
  int cost = 10;
  if (!users_.empty()) {
    // Starting at 4, the lowest cost IsBcryptHash allows, lets the maximum be the users' own:
    // costs 5 and 8 give 8, where a start of 10 would make unknown users slower.
    cost = 4;
    for (const auto& [name, hash] : users_) cost = std::max(cost, HashCost(hash));
  }
  dummyHash_ = DummySetting(cost);
  if (RAND_bytes(hmacKey_.data(), static_cast<int>(hmacKey_.size())) != 1) {
    // Without a secret key the cache could be probed offline; keep nothing.
    hmacKey_.fill(0);
    usable_ = false;
  }
}

BasicAuth::Key BasicAuth::cacheKey(std::string_view user, std::string_view password) const {
  // The user's length first, so that ("ab", "c") and ("a", "bc") differ.
  std::string message(8, '\0');
  std::uint64_t n = user.size();
  for (int i = 0; i < 8; ++i) message[i] = static_cast<char>(n >> (8 * i));
  message.append(user);
  message.append(password);
  Key key{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), hmacKey_.data(), static_cast<int>(hmacKey_.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), key.data(), &len);
  OPENSSL_cleanse(message.data(), message.size());
  return key;
}

BasicAuth::Verdict BasicAuth::Check(std::string_view authorization) const {
  std::string user, password;
  if (!ParseBasicCredentials(authorization, user, password)) return Verdict::kDeny;
  if (!usable_) return Verdict::kVerify;
  const Key key = cacheKey(user, password);
  OPENSSL_cleanse(password.data(), password.size());
  utils::MutexLock lock(mu_);
  return passed_.contains(key) ? Verdict::kAllow : Verdict::kVerify;
}

bool BasicAuth::Verify(std::string_view authorization) const {
  std::string user, password;
  if (!ParseBasicCredentials(authorization, user, password)) return false;
  const auto it = users_.find(user);
  // Neither string changes after construction, so it is read without the lock.
  const std::string& hash = it != users_.end() ? it->second : dummyHash_;
  // crypt reads a C string: a password with a NUL in it is hashed only up
  // to there, so it must never pass.
  const bool cleanPassword = password.find('\0') == std::string::npos;
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof *data);
  bool ok = out != nullptr && out[0] != '*' && std::strlen(out) == hash.size() &&
            CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  // The user is tested only now, after the hashing, so that an unknown name costs the same work.
  ok = ok && it != users_.end() && cleanPassword;
  OPENSSL_cleanse(data.get(), sizeof *data);
  if (ok && usable_) {
    const Key key = cacheKey(user, password);
    utils::MutexLock lock(mu_);
    // Two threads may verify the same credentials at once; only the first insert adds to order_,
    // so both containers hold the same keys. The 1025th key pushes out the oldest.
    if (passed_.insert(key).second) {
      order_.push_back(key);
      if (order_.size() > kCacheLimit) {
        passed_.erase(order_.front());
        order_.pop_front();
      }
    }
  }
  OPENSSL_cleanse(password.data(), password.size());
  return ok;
}

}  // namespace mirebeck::http
