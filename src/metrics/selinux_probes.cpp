/*
 * Answers each SELinux question by trying sources in turn until one gives a usable answer. A
 * source that fails hands over to the next, and its own error is dropped by the chain. Support is
 * decided by the SELinux file system plus either an installed command or the kernel configuration.
 * Status and modes come from files under the configured paths and from commands whose run time and
 * output are bounded. Mode words from commands all go through parseModeString, while the
 * configuration file has its own line parser.
 */
#include "metrics/selinux_probes.h"

#include <errno.h>

#include <fmt/format.h>

#include "utils/command.h"
#include "utils/file.h"
#include "utils/host_file.h"
#include "utils/line_scanner.h"
#include "utils/lower_case.h"
#include "utils/number.h"
#include "utils/space.h"

namespace mirebeck::metrics {

namespace {

// A placeholder inside a path, not shell syntax to be run: checkKernelConfigFile finds this exact
// text and puts the kernel release in its place.
constexpr std::string_view kUnameRelease = "$(uname -r)";
// The trailing "=" keeps longer option names such as CONFIG_SECURITY_SELINUX_BOOTPARAM from
// matching.
constexpr std::string_view kSelinuxConfigKey = "CONFIG_SECURITY_SELINUX=";
// With the "=", a SELINUXTYPE= line does not match.
constexpr std::string_view kModeKey = "SELINUX=";

// Bounds of what is read: kernel build configurations are a few hundred KiB
// uncompressed; the SELinux files and command reports are far smaller.
constexpr std::size_t kMaxKernelConfigBytes = 16 << 20;
constexpr std::size_t kMaxConfigFileBytes = 1 << 20;
constexpr std::size_t kMaxEnforceFileBytes = 4096;
constexpr std::size_t kMaxCommandOutput = 1 << 20;
constexpr std::size_t kMaxReleaseOutput = 4096;
// Lines of files and command reports are read through a buffer of this size.
constexpr std::size_t kMaxLineBytes = 64 * 1024;

const utils::CommandOptions kLimited{.timeLimit = kSELinuxCommandTimeLimit, .maxOutput = kMaxCommandOutput};

// Only ENOENT counts as missing. A path that cannot be queried for another reason, such as
// permissions, is treated as present and left to the later steps.
bool missing(const std::string& path) {
  auto st = utils::Stat(path);
  return !st.ok() && st.error().Errno() == ENOENT;
}

}  // namespace

Result<SELinuxMode> parseModeString(std::string_view text) {
  if (utils::LowerEquals(text, "disabled")) return SELinuxMode::Disabled;
  if (utils::LowerEquals(text, "permissive")) return SELinuxMode::Permissive;
  if (utils::LowerEquals(text, "enforcing")) return SELinuxMode::Enforcing;
  return Error::New(fmt::format("unknown mode: {}", text));
}

bool SELinuxProbes::isSELinuxSupported() const {
  if (missing(paths_.selinuxFs)) return false;
  // Either source alone makes SELinux available, so the order does not change
  // the answer. The PATH lookup costs a few status queries where the kernel
  // configuration may cost two commands, so it goes first.
  return checkSELinuxCommands() || checkKernelConfig();
}

// An absent or unreadable candidate counts as false and the next one is tried, so a false result
// can also mean that no configuration could be read.
bool SELinuxProbes::checkKernelConfig() const {
  for (const std::string& path :
       {paths_.bootDir + "/config", paths_.bootDir + "/config-" + std::string(kUnameRelease), paths_.procConfigGz}) {
    if (checkKernelConfigFile(path)) return true;
  }
  return false;
}

bool SELinuxProbes::checkKernelConfigFile(const std::string& path) const {
  std::string resolved = path;
  if (const std::size_t at = resolved.find(kUnameRelease); at != std::string::npos) {
    auto release = utils::CommandOutput({"uname", "-r"}, {.timeLimit = std::nullopt, .maxOutput = kMaxReleaseOutput});
    if (!release.ok()) return false;
    // The command output ends in a newline, which must be trimmed before it goes into a path:
    // "/boot/config-$(uname -r)" with output "6.1.0\n" becomes "/boot/config-6.1.0".
    resolved.replace(at, kUnameRelease.size(), utils::TrimSpace(*release));
  }
  if (missing(resolved)) return false;

  // Declared before the stream so that the text outlives the stream reading it.
  std::string decompressed;
  std::unique_ptr<utils::ByteStream> in;
  if (resolved.ends_with(".gz")) {
    auto out =
        utils::CommandOutput({"zcat", resolved}, {.timeLimit = std::nullopt, .maxOutput = kMaxKernelConfigBytes});
    if (!out.ok()) return false;
    decompressed = std::move(*out);
    in = std::make_unique<utils::TextStream>(decompressed);
  } else {
    auto file = utils::FileStream::Open(resolved, kMaxKernelConfigBytes);
    if (!file.ok()) return false;
    in = std::move(*file);
  }

  utils::LineScanner lines(*in, kMaxLineBytes);
  std::string_view line;
  while (lines.Next(line)) {
    if (line.starts_with(kSelinuxConfigKey)) {
      // The key itself has no lower-case letters, so searching the whole line can only hit the
      // value: "=y" and "=m" count as built in, "=n" does not. The first line with the key
      // decides.
      return line.find('y') != std::string_view::npos || line.find('m') != std::string_view::npos;
    }
  }
  return false;
}

bool SELinuxProbes::checkSELinuxCommands() const {
  for (const char* name : {"sestatus", "getenforce", "setenforce", "selinuxenabled"}) {
    if (utils::LookPath(name).ok()) return true;
  }
  return false;
}

// The file check cannot fail, so the chain always ends in Enabled or Disabled.
SELinuxStatus SELinuxProbes::getSELinuxStatus() const {
  auto fromCommand = getStatusFromCommand();
  if (fromCommand.ok()) return *fromCommand;
  return getStatusFromFile();
}

Result<SELinuxStatus> SELinuxProbes::getStatusFromCommand() const {
  // Only the exit status counts; the output is read (and bounded) so the
  // command never blocks on a full pipe.
  auto run = utils::RunCommand({"selinuxenabled"}, kLimited);
  if (!run.ok()) return run.error();
  // An exit code means something only if the command ended by itself within its limits. Code 0 is
  // Enabled and 1 is Disabled; a timeout, a signal or a code such as 2 becomes an error, which
  // sends getSELinuxStatus to the enforce file.
  if (!run->timedOut && !run->outputExceeded && run->signal == 0) {
    if (run->exitCode == 0) return SELinuxStatus::Enabled;
    if (run->exitCode == 1) return SELinuxStatus::Disabled;
  }
  return utils::OutcomeStatus(*run, kLimited).error();
}

SELinuxStatus SELinuxProbes::getStatusFromFile() const {
  return utils::FileExists(enforceFile()) ? SELinuxStatus::Enabled : SELinuxStatus::Disabled;
}

Result<SELinuxMode> SELinuxProbes::getConfigMode() const {
  // The sources are member function pointers, so the array order is the order of trust. Each is
  // run only if those before it failed.
  for (auto source : {&SELinuxProbes::getConfigModeFromFile, &SELinuxProbes::getConfigModeFromSestatus,
                      &SELinuxProbes::getConfigModeFromCommand}) {
    auto mode = (this->*source)();
    if (mode.ok()) return mode;
  }
  return Error::From(kSELinuxConfigUnreadable);
}

Result<SELinuxMode> SELinuxProbes::getConfigModeFromFile() const {
  auto file = utils::FileStream::Open(paths_.selinuxConfig, kMaxConfigFileBytes);
  if (!file.ok()) return file.error();
  utils::LineScanner lines(**file, kMaxLineBytes);
  std::string_view line;
  while (lines.Next(line)) {
    // The key must start the line, so commented or indented settings are skipped. A value that is
    // no known mode does not end the scan: "SELINUX=foo" followed by "SELINUX=Permissive" gives
    // Permissive.
    if (!line.starts_with(kModeKey)) continue;
    const std::string_view value = utils::TrimSpace(line.substr(kModeKey.size()));
    if (utils::LowerEquals(value, "disabled")) return SELinuxMode::Disabled;
    if (utils::LowerEquals(value, "permissive")) return SELinuxMode::Permissive;
    if (utils::LowerEquals(value, "enforcing")) return SELinuxMode::Enforcing;
  }
  return Error::New("SELINUX mode not found in config file");
}

Result<SELinuxMode> SELinuxProbes::modeFromSestatus(std::string_view phrase, std::string_view notFound) const {
  auto out = utils::CommandOutput({"sestatus"}, kLimited);
  if (!out.ok()) return out.error();
  utils::TextStream text(*out);
  utils::LineScanner lines(text, kMaxLineBytes);
  std::string_view line;
  while (lines.Next(line)) {
    if (line.find(phrase) == std::string_view::npos) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The first line with both the phrase and a colon decides, and an unknown word there is an
    // error rather than a reason to read on. "Current mode:   enforcing" yields "enforcing" once
    // trimmed.
    return parseModeString(utils::TrimSpace(line.substr(colon + 1)));
  }
  return Error::New(std::string(notFound));
}

Result<SELinuxMode> SELinuxProbes::getConfigModeFromSestatus() const {
  return modeFromSestatus("Mode from config file", "config mode not found in sestatus output");
}

Result<SELinuxMode> SELinuxProbes::getConfigModeFromCommand() const {
  auto out = utils::CommandOutput({"getenforce", "-c"}, kLimited);
  if (!out.ok()) return out.error();
  // The whole trimmed output must be one mode word; extra text fails as an unknown mode.
  return parseModeString(utils::TrimSpace(*out));
}

Result<SELinuxMode> SELinuxProbes::getCurrentMode() const {
  for (auto source : {&SELinuxProbes::getCurrentModeFromFile, &SELinuxProbes::getCurrentModeFromCommand,
                      &SELinuxProbes::getCurrentModeFromSestatus}) {
    auto mode = (this->*source)();
    if (mode.ok()) return mode;
  }
  return Error::New("failed to determine current SELinux mode");
}

// The file holds a number, 0 for permissive and 1 for enforcing, so Disabled can only come from
// the two command sources that follow it.
Result<SELinuxMode> SELinuxProbes::getCurrentModeFromFile() const {
  auto file = utils::FileStream::Open(enforceFile(), kMaxEnforceFileBytes);
  if (!file.ok()) return file.error();
  auto content = utils::ReadAll(**file);
  if (!content.ok()) return content.error();
  auto value = utils::ParseInt64(utils::TrimSpace(*content));
  if (!value.ok()) return value.error();
  if (*value == 0) return SELinuxMode::Permissive;
  if (*value == 1) return SELinuxMode::Enforcing;
  return Error::New(fmt::format("invalid enforce value: {}", *value));
}

Result<SELinuxMode> SELinuxProbes::getCurrentModeFromCommand() const {
  auto out = utils::CommandOutput({"getenforce"}, kLimited);
  if (!out.ok()) return out.error();
  return parseModeString(utils::TrimSpace(*out));
}

Result<SELinuxMode> SELinuxProbes::getCurrentModeFromSestatus() const {
  return modeFromSestatus("Current mode", "current mode not found in sestatus output");
}

}  // namespace mirebeck::metrics
