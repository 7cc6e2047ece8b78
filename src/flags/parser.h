// Parse: the command-line words against the option table, with no side
// effects; ParseCommandLine (command_line.h) acts on the outcome.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "flags/values.h"
#include "utils/result.h"

namespace mirebeck::flags {

struct ParseOutcome {
  enum class Action {
    Run,                   // values are complete
    Fail,                  // `failure` says why
    Help,                  // --help, -h or --help-long: usage text
    Version,               // --version: name and version
    HelpMan,               // man page
    CompletionBash,        // completions of `completionWords`
    CompletionScriptBash,  // bash completion script
    CompletionScriptZsh,   // zsh completion script
  };
  Action action = Action::Run;
  Values values;
  std::string failure;
  std::vector<std::string> completionWords;
};

// Parses the words after the program name. Long options take their value
// after "=" or as the next word, short ones as the next word (or joined:
// -cFILE); "--" ends the options. Options not given keep their defaults.
ParseOutcome Parse(const std::vector<std::string>& args);

// An integer option's value: a decimal floating-point number cut toward zero.
// Errors: `invalid number "x"`, `number "1e30" out of range`.
Result<std::int64_t> ParseInteger(std::string_view text);

}  // namespace mirebeck::flags
