// The texts the built-in options print: usage, man page, shell completion.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mirebeck::flags {

// The usage text of --help, headed by the program's file name; lists every
// visible option with its short letter, long name, value placeholder, help
// text and default.
std::string UsageText(std::string_view program);

// The man page in roff (--help-man): every option including the built-ins,
// every configuration key with its default, files, signals, exit statuses
// and examples. version and date (seconds since 1970, shown as a UTC date)
// come from the build, so the page never depends on the host.
std::string ManPage(std::string_view program, std::string_view version, std::int64_t date);

// Completion scripts that ask the program itself (--completion-bash).
std::string BashCompletionScript(std::string_view program);
std::string ZshCompletionScript(std::string_view program);

// The options that can complete the words typed so far (the last word is the
// one being completed, possibly empty): nothing after an option that awaits
// its value, else the visible long options that start with the last word,
// leaving out those already given that cannot be repeated.
std::vector<std::string> Complete(const std::vector<std::string>& words);

}  // namespace mirebeck::flags
