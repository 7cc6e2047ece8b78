/*
 * Turns the command-line words into a ParseOutcome, reading them left to right and stopping at the
 * first failure. Parse picks out a completion request first; otherwise a Parser walks the words,
 * and its long and short readers look each option up in the table and end in setSwitch or
 * setValue, which count the occurrence before storing anything. The readers report trouble by
 * filling failure_, which the loops test, and share next_ so that an option can consume the word
 * after it.
 */
#include "flags/parser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "flags/options.h"
#include "utils/duration.h"
#include "utils/quote.h"
#include "utils/utf8.h"

namespace mirebeck::flags {

namespace {

using Action = ParseOutcome::Action;

// A word that the parser reads as an option rather than as a value.
bool LooksLikeOption(std::string_view w) {
  // A lone "-" counts as a value, but "-5" does not: "--rate_limit_size -5" fails for want of an
  // argument, while "--rate_limit_size=-5" is read.
  return w.size() > 1 && w[0] == '-';
}

class Parser {
 public:
  explicit Parser(const std::vector<std::string>& args) : args_(args) {}

  ParseOutcome Run() {
    ParseOutcome out;
    bool optionsEnded = false;
    while (next_ < args_.size() && failure_.empty()) {
      const std::string_view w = args_[next_++];
      if (optionsEnded || !LooksLikeOption(w)) {
        failure_ = fmt::format("unexpected argument '{}'", w);
      } else if (w == "--") {
        optionsEnded = true;
      } else if (w.starts_with("--")) {
        longOption(w.substr(2));
      } else {
        shortOptions(w.substr(1));
      }
    }
    if (!failure_.empty()) {
      out.action = Action::Fail;
      out.failure = failure_;
      return out;
    }
    // Must come before values_ is moved out, since it writes into it.
    applyRepeated();
    out.values = std::move(values_);
    out.action = action();
    return out;
  }

 private:
  void longOption(std::string_view body) {
    const std::size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    const std::string written = fmt::format("--{}", name);
    const Option* opt = FindLong(name);
    bool on = true;
    // The exact name wins; "no-" is tried only when that fails, and only for switches, so
    // "--no-config" stays unknown.
    if (opt == nullptr && name.starts_with("no-")) {
      const Option* positive = FindLong(name.substr(3));
      if (positive != nullptr && positive->kind == Kind::Switch) {
        opt = positive;
        on = false;
      }
    }
    if (opt == nullptr) {
      failure_ = fmt::format("unknown long flag '{}'", written);
      return;
    }
    if (opt->kind == Kind::Switch) {
      // A switch takes no value: a joined one is a stray argument.
      if (eq != std::string_view::npos) {
        failure_ = fmt::format("unexpected argument '{}'", body.substr(eq + 1));
        return;
      }
      setSwitch(*opt, on);
      return;
    }
    if (eq != std::string_view::npos) {
      setValue(*opt, body.substr(eq + 1));
    } else {
      takeNextValue(*opt, written);
    }
  }

  // One or more short letters: switches may be grouped (-h...), and a letter
  // that takes a value takes the rest of the word or the next word.
  void shortOptions(std::string_view letters) {
    for (std::size_t i = 0; i < letters.size() && failure_.empty(); ++i) {
      const Option* opt = FindShort(letters[i]);
      if (opt == nullptr) {
        // Name the whole character, not one byte of it.
        const std::size_t len = std::max<std::size_t>(1, utils::DecodeRune(letters, i).size);
        failure_ = fmt::format("unknown short flag '-{}'", letters.substr(i, len));
        return;
      }
      const std::string written = fmt::format("-{}", letters[i]);
      if (opt->kind == Kind::Switch) {
        setSwitch(*opt, true);
        continue;
      }
      // The rest of the word is taken as it stands: "-cFILE" gives "FILE", "-c=FILE" gives
      // "=FILE", and in "-hc FILE" the letter c takes the next word.
      if (i + 1 < letters.size()) {
        setValue(*opt, letters.substr(i + 1));
      } else {
        takeNextValue(*opt, written);
      }
      return;
    }
  }

  void takeNextValue(const Option& opt, const std::string& written) {
    if (next_ >= args_.size() || LooksLikeOption(args_[next_])) {
      failure_ = fmt::format("expected argument for flag '{}'", written);
      return;
    }
    setValue(opt, args_[next_++]);
  }

  // Counts an occurrence; false (with the failure set) for a repeat of an
  // option that cannot be repeated.
  bool count(const Option& opt) {
    // A new entry starts at 0, so the first occurrence makes 1. The key is the table name, so
    // "--insecure --no-insecure" is a repeat as well.
    if (++seen_[opt.name] > 1 && !opt.repeatable) {
      failure_ = fmt::format("flag '{}' cannot be repeated", opt.name);
      return false;
    }
    return true;
  }

  // insecure and use_ratelimit are settings and go into values_; the other switches ask for an
  // action and wait in switches_ for action().
  void setSwitch(const Option& opt, bool on) {
    if (!count(opt)) return;
    if (opt.name == "insecure") {
      values_.insecure = on;
    } else if (opt.name == "use_ratelimit") {
      values_.useRatelimit = on;
    } else {
      switches_[opt.name] = on;
    }
  }

  // Each valued option is matched by its table name, so a new row in the table needs a branch here
  // or its value is dropped. When a duration or number is malformed, failure_ is set and the
  // default stays in values_.
  void setValue(const Option& opt, std::string_view value) {
    if (!count(opt)) return;
    const std::string_view name = opt.name;
    if (name == "config") {
      values_.config = std::string(value);
    } else if (name == "scrape_uri") {
      values_.scrapeUri = std::string(value);
    } else if (name == "web.config.file") {
      values_.webConfigFile = std::string(value);
    } else if (name == "path.procfs") {
      values_.procfs = std::string(value);
    } else if (name == "rate_limit_interval") {
      auto d = utils::ParseDuration(value);
      if (!d.ok()) {
        failure_ = d.error().Message();
        return;
      }
      values_.rateLimitInterval = *d;
    } else if (name == "rate_limit_size") {
      auto n = ParseInteger(value);
      if (!n.ok()) {
        failure_ = n.error().Message();
        return;
      }
      values_.rateLimitSize = *n;
    } else if (name == "collector.sysctl.include") {
      sysctlInclude_.emplace_back(value);
    } else if (name == "collector.sysctl.include-info") {
      sysctlIncludeInfo_.emplace_back(value);
    } else if (name == "collector.textfile.directory") {
      textfileDirectories_.emplace_back(value);
    }
  }

  // Repeatable options given at least once replace their default entries.
  void applyRepeated() {
    // The values are gathered apart because a default list may not be empty: with one directory
    // "a", the list becomes {"a"}, not {"", "a"}.
    if (seen_.contains("collector.sysctl.include")) values_.sysctlInclude = std::move(sysctlInclude_);
    if (seen_.contains("collector.sysctl.include-info")) values_.sysctlIncludeInfo = std::move(sysctlIncludeInfo_);
    if (seen_.contains("collector.textfile.directory")) {
      values_.textfileDirectories = std::move(textfileDirectories_);
    }
  }

  // The order of the tests is the precedence: "--version --help" gives Help. A switch turned off,
  // as by "--no-help", counts as absent.
  Action action() const {
    auto on = [this](std::string_view name) {
      auto it = switches_.find(name);
      return it != switches_.end() && it->second;
    };
    if (on("help") || on("help-long")) return Action::Help;
    if (on("version")) return Action::Version;
    if (on("help-man")) return Action::HelpMan;
    if (on("completion-script-bash")) return Action::CompletionScriptBash;
    if (on("completion-script-zsh")) return Action::CompletionScriptZsh;
    return Action::Run;
  }

  const std::vector<std::string>& args_;
  std::size_t next_ = 0;
  std::string failure_;
  Values values_;
  std::map<std::string_view, int, std::less<>> seen_;
  std::map<std::string_view, bool, std::less<>> switches_;
  std::vector<std::string> sysctlInclude_;
  std::vector<std::string> sysctlIncludeInfo_;
  std::vector<std::string> textfileDirectories_;
};

}  // namespace

// Reads the text as a double and cuts it, so "1e3" gives 1000 and "-2.9" gives -2. Above 2^53 a
// double cannot hold each integer: "9007199254740993" gives 9007199254740992.
Result<std::int64_t> ParseInteger(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // from_chars takes no leading "+", so the sign is removed here and applied again at the end; a
  // second sign, as in "+-5", is refused below.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Decimal digits, point and exponent only: no "inf", "nan" or hex forms.
  const bool decimal = !digits.empty() && digits[0] != '+' && digits[0] != '-' &&
                       digits.find_first_not_of("0123456789.eE+-") == std::string_view::npos;
  double v = 0;
  const char* last = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), last, v, std::chars_format::general);
  // ptr must reach the end, so "1.2.3", read only as far as "1.2", is invalid. A range error is
  // left for the next test.
  if (!decimal || ec == std::errc::invalid_argument || ptr != last) {
    return Error::New(fmt::format("invalid number {}", utils::Quote(text)));
  }
  if (ec == std::errc::result_out_of_range) {
    // Beyond a double's range: out of range unless it underflowed to zero.
    const std::size_t e = digits.find_first_of("eE");
    // The sign of the exponent tells the two apart: "1e-999" becomes 0, "1e999" is an error.
    const bool tiny = e != std::string_view::npos && digits.substr(e + 1).starts_with('-');
    if (!tiny) return Error::New(fmt::format("number {} out of range", utils::Quote(text)));
    v = 0;
  }
  v = std::trunc(negative ? -v : v);
  // Every double in [-2^63, 2^63) converts exactly; anything else would be
  // undefined behaviour.
  if (!(v >= -0x1p63 && v < 0x1p63)) return Error::New(fmt::format("number {} out of range", utils::Quote(text)));
  return static_cast<std::int64_t>(v);
}

ParseOutcome Parse(const std::vector<std::string>& args) {
  // Shell completion reads the other words leniently: they are what the user
  // has typed so far, not a command line to run.
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The word counts wherever it stands, even after "--" or where another option would take it as
    // its value. It is removed and the rest keep their order.
    if (args[i] == "--completion-bash") {
      ParseOutcome out;
      out.action = Action::CompletionBash;
      out.completionWords = args;
      out.completionWords.erase(out.completionWords.begin() + static_cast<std::ptrdiff_t>(i));
      return out;
    }
  }
  return Parser(args).Run();
}

}  // namespace mirebeck::flags
