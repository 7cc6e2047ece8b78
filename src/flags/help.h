// The texts the built-in options print: usage, man page, shell completion.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mirebeck::flags {

// The usage text of --help, headed by the program's file name; lists every
// visible option with its short letter, long name, value placeholder, help
// text and default.
std::string UsageText(std::string_view program);

// A man page in roff (--help-man).
std::string ManPage(std::string_view program);

// Completion scripts that ask the program itself (--completion-bash).
std::string BashCompletionScript(std::string_view program);
std::string ZshCompletionScript(std::string_view program);

// The options that can complete the words typed so far (the last word is the
// one being completed, possibly empty): nothing after an option that awaits
// its value, else the visible long options that start with the last word,
// leaving out those already given that cannot be repeated.
std::vector<std::string> Complete(const std::vector<std::string>& words);

}  // namespace mirebeck::flags
