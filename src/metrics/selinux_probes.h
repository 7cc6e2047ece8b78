// SELinuxProbes: finds out whether SELinux is available on the host, whether
// it is enabled, and the configured and current enforcement modes, each from
// an ordered chain of sources (kernel file system, kernel build
// configuration, configuration file, SELinux commands).
//
// Every call starts from the host afresh; the probes keep no state and take
// no lock, so determinations on several threads run independently. Probes
// report failure by their result and never log.
#pragma once

#include <string>
#include <string_view>

#include "metrics/selinux_state.h"
#include "utils/duration.h"
#include "utils/result.h"

namespace mirebeck::metrics {

// getConfigMode's error when every source failed.
inline const Sentinel kSELinuxConfigUnreadable{"failed to read SELinux configuration"};

// Where the probes look. Commands are found through PATH.
struct SELinuxPaths {
  std::string selinuxFs = "/sys/fs/selinux";  // its "enforce" file gives the current mode
  std::string selinuxConfig = "/etc/selinux/config";
  std::string bootDir = "/boot";  // "config" and "config-<kernel release>" in it
  std::string procConfigGz = "/proc/config.gz";
};

// The time limit of the SELinux commands; "uname" and "zcat" have none.
inline constexpr utils::Duration kSELinuxCommandTimeLimit = std::chrono::seconds(2);

// "disabled", "permissive" or "enforcing" in any letter case; anything else
// fails with "unknown mode: <text as given>". The text is not trimmed.
Result<SELinuxMode> parseModeString(std::string_view text);

class SELinuxProbes {
 public:
  explicit SELinuxProbes(SELinuxPaths paths = {}) : paths_(std::move(paths)) {}

  // The SELinux file system exists, and either an SELinux command is
  // installed or the kernel was built with SELinux.
  bool isSELinuxSupported() const;
  bool checkKernelConfig() const;
  bool checkKernelConfigFile(const std::string& path) const;
  bool checkSELinuxCommands() const;

  // "selinuxenabled", else whether the enforce file exists; never Unknown.
  SELinuxStatus getSELinuxStatus() const;
  Result<SELinuxStatus> getStatusFromCommand() const;
  SELinuxStatus getStatusFromFile() const;

  // The configuration file, then "sestatus", then "getenforce -c".
  Result<SELinuxMode> getConfigMode() const;
  Result<SELinuxMode> getConfigModeFromFile() const;
  Result<SELinuxMode> getConfigModeFromSestatus() const;
  Result<SELinuxMode> getConfigModeFromCommand() const;

  // The enforce file, then "getenforce", then "sestatus".
  Result<SELinuxMode> getCurrentMode() const;
  Result<SELinuxMode> getCurrentModeFromFile() const;
  Result<SELinuxMode> getCurrentModeFromCommand() const;
  Result<SELinuxMode> getCurrentModeFromSestatus() const;

 private:
  std::string enforceFile() const { return paths_.selinuxFs + "/enforce"; }
  Result<SELinuxMode> modeFromSestatus(std::string_view phrase, std::string_view missing) const;

  SELinuxPaths paths_;
};

}  // namespace mirebeck::metrics
