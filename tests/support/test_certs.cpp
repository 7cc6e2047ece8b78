/*
 * Makes certificates by running shell scripts around the openssl command in a temporary folder.
 * The constructor writes the configuration template and creates both CAs with their standard
 * certificates; Issue later signs with the CA files left there, so it needs a successful
 * construction. Both go through run, which puts the shared shell functions ahead of each script. A
 * failure is kept in error_ and not cleared by a later success, so Ok() stays false from then on.
 */
#include "support/test_certs.h"

#include <chrono>

#include "support/process.h"

namespace mirebeck::testing {

namespace {

// A CA database for `openssl ca`, which alone can date a certificate in the
// past; extension sections for servers and clients.
constexpr char kCaConfig[] = R"([ ca ]
default_ca = test_ca
[ test_ca ]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = policy_any
unique_subject = no
[ policy_any ]
commonName = supplied
[ server ]
basicConstraints = critical,CA:FALSE
subjectAltName = IP:127.0.0.1,DNS:localhost
extendedKeyUsage = serverAuth
[ client ]
basicConstraints = critical,CA:FALSE
subjectAltName = DNS:scraper.example
extendedKeyUsage = clientAuth
)";

// Shell functions the scripts below use: a new P-256 key with a request,
// a self-signed CA, and a certificate from a CA's database.
constexpr char kFunctions[] = R"(set -e
key() { openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null; }
ca() {
  mkdir -p "$1.db" && : > "$1.db/index.txt" && echo 01 > "$1.db/serial" && sed "s#= index.txt#= $1.db/index.txt#; s#= serial#= $1.db/serial#; s#new_certs_dir = .#new_certs_dir = $1.db#" template.cnf > "$1.cnf"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" -out "$1.crt" -days 3650 \
    -subj "/CN=$1" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
sign() { ca=$1; csr=$2; out=$3; ext=$4; shift 4
  openssl ca -batch -notext -config "$ca.cnf" -cert "$ca.crt" -keyfile "$ca.key" -in "$csr.csr" -out "$out.crt" -extensions "$ext" "$@" 2>/dev/null; }
)";

}  // namespace

bool TestCertificates::run(const std::string& what, const std::string& script) {
  // The folder is passed as $0 rather than pasted into the script, so the shell treats it as one
  // word whatever it contains.
  ChildProcess sh({"/bin/sh", "-c", "cd \"$0\" && " + std::string(kFunctions) + script, dir_.Path()});
  const auto status = sh.Wait(std::chrono::seconds(60));
  // An absent status means the command gave none within the 60 seconds; it is handled like a
  // non-zero exit.
  if (!status || *status != 0) {
    error_ = what + " failed: " + sh.Stderr() + sh.Stdout();
    return false;
  }
  return true;
}

// Each CA counts serials in its own database from 01, so the signing order fixes them: server gets
// 01, server2 02, expired 03 and client 04, while other-server gets 01 from other-ca. The first
// three share one subject, which the CA accepts only because the template sets unique_subject to
// no.
TestCertificates::TestCertificates() {
  if (FindProgram("openssl").empty()) {
    error_ = "the openssl command is not installed (Debian package openssl; scripts/bootstrap.sh installs it)";
    return;
  }
  (void)dir_.WriteFile("template.cnf", kCaConfig);
  (void)run("making the test certificates",
            "ca ca && ca other-ca\n"
            "key server 127.0.0.1 && sign ca server server server -days 3650\n"
            "cp server.key server2.key && cp server.csr server2.csr && sign ca server2 server2 server -days 3650\n"
            "sign ca server expired server -startdate 20200101000000Z -enddate 20200201000000Z\n"
            "key client scraper && sign ca client client client -days 3650\n"
            "key other-server 127.0.0.1 && sign other-ca other-server other-server server -days 3650\n");
}

// Both arguments become part of the shell text, so name must be a plain word usable as a file
// name, and san must hold no quotes, percent signs or backslashes.
bool TestCertificates::Issue(const std::string& name, const std::string& san) {
  std::string script = "key " + name + " " + name + "\n";
  if (san.empty()) {
    // This uses the template's server section, so such a certificate is for server use only.
    script += "sign ca " + name + " " + name + " server -days 3650\n";
  } else {
    // A san such as "DNS:localhost" goes into a section x of its own extension file, allowing
    // server and client use. The doubled backslashes reach the shell as \n, which printf turns
    // into line feeds.
    script += "printf '[ x ]\\nsubjectAltName = " + san + "\\nextendedKeyUsage = serverAuth, clientAuth\\n' > " + name +
              ".ext\n";
    // sign hands everything after its fourth argument to openssl ca, which makes -extfile the
    // place where section x is looked up.
    script += "sign ca " + name + " " + name + " x -days 3650 -extfile " + name + ".ext\n";
  }
  return run("issuing " + name, script);
}

}  // namespace mirebeck::testing
