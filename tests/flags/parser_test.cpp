/*
 * Checks how argument lists become a ParseOutcome, and how help text and completion answers are
 * built from the options. The parser tests hand Parse the words of a command line without a
 * program name, look at the action, and then at the values or the exact failure text. ParseInteger
 * is also driven directly, for its rounding and range. The help tests search the text of UsageText
 * and the two script builders, and compare what Complete offers for a list of words. Each test
 * builds its own input, so their order does not matter.
 */
#include "flags/parser.h"

#include <gtest/gtest.h>

#include "flags/help.h"
#include "flags/options.h"

namespace mirebeck::flags {
namespace {

using Action = ParseOutcome::Action;

TEST(ParseTest, Defaults) {
  const ParseOutcome out = Parse({});
  ASSERT_EQ(out.action, Action::Run);
  const Values& v = out.values;
  EXPECT_EQ(v.config, "/etc/korri-exporter/mirebeck.yaml");
  EXPECT_EQ(v.scrapeUri, "");
  EXPECT_FALSE(v.insecure);
  EXPECT_EQ(v.rateLimitInterval, std::chrono::seconds(1));
  EXPECT_EQ(v.rateLimitSize, 100);
  EXPECT_FALSE(v.useRatelimit);
  EXPECT_EQ(v.procfs, "/proc");
  EXPECT_TRUE(v.sysctlInclude.empty());
  EXPECT_TRUE(v.sysctlIncludeInfo.empty());
  EXPECT_EQ(v.textfileDirectories, std::vector<std::string>{""});
}

TEST(ParseTest, ValueForms) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
  };
  // Only the first equals sign parts name from value, so --config=a=b yields a=b. A lone dash is
  // accepted as a separate value, although longer words that start with a dash are not, as
  // Failures shows.
  const Case cases[] = {
      {{"--config=/a.yaml"}, "/a.yaml"}, {{"--config", "/a.yaml"}, "/a.yaml"},
      {{"-c", "/a.yaml"}, "/a.yaml"},    {{"-c/a.yaml"}, "/a.yaml"},
      {{"--config=a=b"}, "a=b"},         {{"--config="}, ""},
      {{"--config", "-"}, "-"},
  };
  for (const Case& c : cases) {
    const ParseOutcome out = Parse(c.args);
    ASSERT_EQ(out.action, Action::Run) << c.args[0] << " " << out.failure;
    EXPECT_EQ(out.values.config, c.config) << c.args[0];
  }
}

TEST(ParseTest, EveryOption) {
  // Values are given both after an equals sign and as the next word, even for the same repeatable
  // option, to show that the forms mix freely.
  const ParseOutcome out =
      Parse({"-s", "http://h/x", "--insecure", "--rate_limit_interval=1m30s", "--rate_limit_size", "2.9",
             "--use_ratelimit", "--path.procfs=/host/proc", "--collector.sysctl.include=vm.swappiness",
             "--collector.sysctl.include", "kernel.pid_max", "--collector.sysctl.include-info=kernel.osrelease",
             "--collector.textfile.directory=/a", "--collector.textfile.directory", "/b/*"});
  ASSERT_EQ(out.action, Action::Run) << out.failure;
  const Values& v = out.values;
  EXPECT_EQ(v.scrapeUri, "http://h/x");
  EXPECT_TRUE(v.insecure);
  // 1m30s is 60 + 30 = 90 seconds; the next check has 2.9 cut to 2, not rounded to 3.
  EXPECT_EQ(v.rateLimitInterval, std::chrono::seconds(90));
  EXPECT_EQ(v.rateLimitSize, 2);
  EXPECT_TRUE(v.useRatelimit);
  EXPECT_EQ(v.procfs, "/host/proc");
  // Repeated values are appended in command-line order, whichever form each was written in.
  EXPECT_EQ(v.sysctlInclude, (std::vector<std::string>{"vm.swappiness", "kernel.pid_max"}));
  EXPECT_EQ(v.sysctlIncludeInfo, std::vector<std::string>{"kernel.osrelease"});
  EXPECT_EQ(v.textfileDirectories, (std::vector<std::string>{"/a", "/b/*"}));
}

// The --no- prefix belongs to switches alone: Failures expects --no-config to be an unknown flag.
// Negating help leaves the action at Run, so merely naming that switch does not ask for help.
TEST(ParseTest, SwitchesTurnOffWithNoPrefix) {
  EXPECT_FALSE(Parse({"--no-insecure"}).values.insecure);
  EXPECT_FALSE(Parse({"--no-use_ratelimit"}).values.useRatelimit);
  EXPECT_EQ(Parse({"--no-help"}).action, Action::Run);
}

TEST(ParseTest, Failures) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // A word with a leading dash is turned down as a value before any number is read, so -5 gives a
  // missing argument, not a negative size. Short flags in one word are taken one at a time: -hx
  // accepts h and fails on x. The two bytes C3 A9 form one UTF-8 character and are reported whole.
  // Long and short spellings, and a switch and its negation, count as the same flag for the repeat
  // check.
  const Case cases[] = {
      {{"--bogus"}, "unknown long flag '--bogus'"},
      {{"--bogus=1"}, "unknown long flag '--bogus'"},
      {{"--no-config", "x"}, "unknown long flag '--no-config'"},
      {{"--no-no-insecure"}, "unknown long flag '--no-no-insecure'"},
      {{"-x"}, "unknown short flag '-x'"},
      {{"-hx"}, "unknown short flag '-x'"},
      {{"-\xC3\xA9"}, "unknown short flag '-\xC3\xA9'"},
      {{"--config"}, "expected argument for flag '--config'"},
      {{"-c"}, "expected argument for flag '-c'"},
      {{"--config", "--insecure"}, "expected argument for flag '--config'"},
      {{"-s", "-c", "x"}, "expected argument for flag '-s'"},
      {{"--rate_limit_size", "-5"}, "expected argument for flag '--rate_limit_size'"},
      {{"stray"}, "unexpected argument 'stray'"},
      {{"-"}, "unexpected argument '-'"},
      {{"--", "--config=x"}, "unexpected argument '--config=x'"},
      {{"--insecure=true"}, "unexpected argument 'true'"},
      {{"--config", "a", "-c", "b"}, "flag 'config' cannot be repeated"},
      {{"--insecure", "--no-insecure"}, "flag 'insecure' cannot be repeated"},
      {{"--rate_limit_interval", "soon"}, "time: invalid duration \"soon\""},
      {{"--rate_limit_interval=1d"}, "time: unknown unit \"d\" in duration \"1d\""},
      {{"--rate_limit_interval=5"}, "time: missing unit in duration \"5\""},
      {{"--rate_limit_size=many"}, "invalid number \"many\""},
      {{"--rate_limit_size="}, "invalid number \"\""},
      {{"--rate_limit_size=1e30"}, "number \"1e30\" out of range"},
      {{"--rate_limit_size=inf"}, "invalid number \"inf\""},
      // The first failure wins, and a failure wins over a help request.
      {{"--bogus", "--config"}, "unknown long flag '--bogus'"},
      {{"--help", "--bogus"}, "unknown long flag '--bogus'"},
  };
  for (const Case& c : cases) {
    const ParseOutcome out = Parse(c.args);
    // Both checks let the loop go on, so one wrong message does not hide the results of later
    // cases.
    EXPECT_EQ(out.action, Action::Fail) << c.want;
    EXPECT_EQ(out.failure, c.want);
  }
}

TEST(ParseIntegerTest, CutTowardZeroAndRange) {
  struct Case {
    const char* text;
    std::int64_t want;
  };
  // Fractions are dropped toward zero, so -2.9 gives -2, and a value too small for a double, such
  // as 1e-400, becomes 0 instead of an error. 9223372036854774784 is 2^63 - 1024, the largest
  // double below 2^63; the minimum, -2^63, is itself a double, so both ends must come through
  // exactly.
  const Case cases[] = {
      {"100", 100},
      {"2.9", 2},
      {"-2.9", -2},
      {"+7", 7},
      {"1e3", 1000},
      {".5", 0},
      {"0", 0},
      {"1e-400", 0},
      {"9223372036854774784", 9223372036854774784},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
  };
  for (const Case& c : cases) {
    auto got = ParseInteger(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // 9223372036854775808 is 2^63, one more than the type holds, though its negative is accepted
  // above. The text must be a number from its first character to its last: a leading space, a
  // second sign, a second point or an exponent without digits fails it.
  for (const char* bad : {"9223372036854775808", "1e19", "-1e19", "1e400", "nan", "0x10", "+-1", "1.2.3", "1e", " 1"}) {
    EXPECT_FALSE(ParseInteger(bad).ok()) << bad;
  }
}

TEST(ParseTest, BuiltInActions) {
  struct Case {
    std::vector<std::string> args;
    Action want;
  };
  // Other options may come before a built-in action without changing it. --completion-bash ends
  // normal parsing: the unknown --bogus after it is no failure.
  const Case cases[] = {
      {{"--help"}, Action::Help},
      {{"-h"}, Action::Help},
      {{"--config=x", "-h"}, Action::Help},
      {{"--help-long"}, Action::Help},
      {{"--version"}, Action::Version},
      {{"--config=x", "--version"}, Action::Version},
      {{"--help-man"}, Action::HelpMan},
      {{"--completion-script-bash"}, Action::CompletionScriptBash},
      {{"--completion-script-zsh"}, Action::CompletionScriptZsh},
      {{"--completion-bash", "--bogus", "--con"}, Action::CompletionBash},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(c.args).action, c.want) << c.args[0];
  // The words after the switch are passed on as written, so -c x stays two words here for Complete
  // to interpret, and the unfinished --con survives.
  EXPECT_EQ(Parse({"--completion-bash", "-c", "x", "--con"}).completionWords,
            (std::vector<std::string>{"-c", "x", "--con"}));
}

TEST(HelpTest, UsageListsVisibleOptionsOnly) {
  const std::string usage = UsageText("mirebeck");
  EXPECT_TRUE(usage.starts_with("usage: mirebeck [<flags>]\n")) << usage;
  for (const Option& o : Options()) {
    // The search is for the help text because a name such as help also occurs inside help-long. It
    // needs each text to stand unbroken in the usage, so wrapping a long one over two lines would
    // fail here.
    const bool listed = usage.find(std::string(o.help)) != std::string::npos;
    EXPECT_EQ(listed, !o.hidden) << o.name;
  }
  EXPECT_NE(usage.find("  -c, --config=FILE"), std::string::npos) << usage;
  EXPECT_NE(usage.find("(default: /etc/korri-exporter/mirebeck.yaml)"), std::string::npos) << usage;
  // The bracketed no- marks an option as a switch that can be negated; the three dots checked next
  // mark one that may be repeated.
  EXPECT_NE(usage.find("--[no-]insecure"), std::string::npos) << usage;
  EXPECT_NE(usage.find("--collector.textfile.directory=DIR ..."), std::string::npos) << usage;
}

TEST(HelpTest, CompletionScripts) {
  EXPECT_NE(BashCompletionScript("mirebeck").find("--completion-bash"), std::string::npos);
  // With -o default, bash falls back to file names when the function offers nothing, which is what
  // makes the empty answers of Complete useful.
  EXPECT_NE(BashCompletionScript("mirebeck").find("complete -F _mirebeck_bash_autocomplete -o default mirebeck"),
            std::string::npos);
  // A completion function's body, as compinit autoloads it from fpath.
  const std::string zsh = ZshCompletionScript("mirebeck");
  // compinit looks for the #compdef tag on the first line of a file, so nothing may be written
  // before it.
  EXPECT_TRUE(zsh.starts_with("#compdef mirebeck\n")) << zsh;
  EXPECT_NE(zsh.find("\n_mirebeck() {\n"), std::string::npos) << zsh;
  EXPECT_NE(zsh.find("--completion-bash"), std::string::npos) << zsh;
  // The whole text is searched, so even a remark in the script that mentions compinit would fail
  // this.
  EXPECT_EQ(zsh.find("compinit"), std::string::npos) << "the script must not set up completion itself";
}

TEST(HelpTest, Completion) {
  using V = std::vector<std::string>;
  // The last word is the one being completed; those before it count as already given.
  EXPECT_EQ(Complete({"--con"}), V{"--config"});
  EXPECT_EQ(Complete({"--collector.sysctl"}), (V{"--collector.sysctl.include", "--collector.sysctl.include-info"}));
  // After an option that awaits a value the shell completes file names.
  EXPECT_EQ(Complete({"--config", ""}), V{});
  EXPECT_EQ(Complete({"-c", ""}), V{});
  EXPECT_EQ(Complete({"plainword"}), V{});
  // Options already given drop out unless repeatable.
  const V rest = Complete({"--config=x", "--collector.textfile.directory", "/a", "--"});
  EXPECT_EQ(std::count(rest.begin(), rest.end(), "--config"), 0);
  EXPECT_EQ(std::count(rest.begin(), rest.end(), "--collector.textfile.directory"), 1);
  EXPECT_EQ(std::count(rest.begin(), rest.end(), "--help-man"), 0) << "hidden options are not offered";
  // No words at all brings the full offer. The number is fixed, so adding or removing a visible
  // option means changing it here.
  EXPECT_EQ(Complete({}).size(), 12u);
}

}  // namespace
}  // namespace mirebeck::flags
