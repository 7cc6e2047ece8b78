// NewTlsContext: the server side of TLS (an OpenSSL context through Asio)
// made from tls_server_config.
//
// The certificate chain, key and client CAs come from the inline PEM texts
// or from files read through readFile, which resolves and bounds them.
// Everything the format allows is checked here, before anything listens: a
// key that does not match its certificate, a cipher suite or curve the
// format does not name, a file without a certificate. Errors name the key
// ("tls_server_config.key_file: ...").
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "utils/result.h"
#include "webconfig/web_config.h"

namespace boost::asio::ssl {
class context;
}

namespace mirebeck::webconfig {

// Reads one file named by the configuration (a path as written there).
using FileReader = std::function<Result<std::string>(const std::string& path)>;

Result<std::shared_ptr<boost::asio::ssl::context>> NewTlsContext(const TlsServerConfig& config,
                                                                 const FileReader& readFile);

// The OpenSSL name of a TLS 1.2 cipher suite given by its IANA name, "" for
// a TLS 1.3 suite (whose choice the format leaves to the library), or
// nullopt for a name the format does not accept.
std::optional<std::string_view> OpenSslCipherName(std::string_view iana);

}  // namespace mirebeck::webconfig
