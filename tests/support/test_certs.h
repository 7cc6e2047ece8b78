// TestCertificates: certificates and keys made for a test with the openssl
// command (Debian's openssl) in a temporary folder: a CA, a server
// certificate for 127.0.0.1 and localhost, a client certificate, an expired
// server certificate, and a second, unrelated CA with a server certificate
// of its own. All keys are P-256 and unencrypted.
#pragma once

#include <string>

#include "support/temp_dir.h"

namespace mirebeck::testing {

class TestCertificates {
 public:
  TestCertificates();

  // False when the openssl command is missing or failed; Error() says why.
  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }

  // The folder that holds every file below.
  const std::string& Dir() const { return dir_.Path(); }
  // ca.crt, ca.key; server.crt, server.key (127.0.0.1, localhost; from ca);
  // server2.crt, server2.key (the same names, a later serial: a renewal);
  // client.crt, client.key (SAN DNS:scraper.example, client use; from ca);
  // expired.crt (server.key's, expired in 2020; from ca); other-ca.crt,
  // other-ca.key, other-server.crt, other-server.key (from other-ca).
  std::string Path(const std::string& name) const { return dir_.Join(name); }

  // Makes another certificate for name.key signed by ca (a server
  // certificate for 127.0.0.1 when san is empty); false on failure.
  bool Issue(const std::string& name, const std::string& san = "");

 private:
  bool run(const std::string& what, const std::string& script);

  TempDir dir_;
  std::string error_;
};

}  // namespace mirebeck::testing
