// Unicode lower case of host text: whole-text lowering for names, and an
// exact comparison with a lower-case ASCII word.
#pragma once

#include <string>
#include <string_view>

namespace mirebeck::utils {

// Unicode simple lower case of every rune; bytes that are not valid UTF-8
// become U+FFFD. Without the C library's "C.UTF-8" locale only ASCII letters
// are lowered.
std::string LowerUnicode(std::string_view s);

// True when the Unicode lower case of text is word (which is lower-case
// ASCII). Besides the ASCII letters, U+0130 lowers to "i" and the Kelvin sign
// U+212A to "k"; no other rune lowers to ASCII.
bool LowerEquals(std::string_view text, std::string_view word);

}  // namespace mirebeck::utils
