// BcryptHash: a bcrypt hash made for a test with libxcrypt, as htpasswd -B
// writes them.
#pragma once

#include <crypt.h>

#include <memory>
#include <string>

namespace mirebeck::testing {

// The hash of password at cost (4 is bcrypt's cheapest) with a random salt;
// prefix "$2y$", "$2b$" or "$2a$". "" when libxcrypt refuses.
inline std::string BcryptHash(const std::string& password, int cost = 4, const char* prefix = "$2y$") {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(prefix, static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting) == nullptr) {
    return "";
  }
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), setting, data.get(), sizeof *data);
  return out != nullptr && out[0] != '*' ? out : "";
}

}  // namespace mirebeck::testing
