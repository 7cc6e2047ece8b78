// Host and port joined as listen addresses and URLs write them: an IPv6
// literal in brackets ("[::1]:9126"), any other host as it stands
// ("0.0.0.0:9126", "localhost:9126").
#pragma once

#include <string>
#include <string_view>

namespace mirebeck::utils {

// The host without the brackets an IPv6 literal may be written in: "[::1]"
// gives "::1"; any text not enclosed in brackets is returned as it stands.
std::string_view UnbracketHost(std::string_view host);

// host, ":" and port; a host that holds a colon (an IPv6 literal, given
// with or without brackets) is put in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace mirebeck::utils
