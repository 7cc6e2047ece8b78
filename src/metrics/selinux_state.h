// The SELinux state the SELinux collector publishes: whether SELinux is
// enabled, and the configured and current enforcement modes.
#pragma once

#include <optional>
#include <string_view>

#include "utils/clock.h"

namespace mirebeck::metrics {

// The metric carries the number.
enum class SELinuxStatus : int { Unknown = 0, Disabled = 1, Enabled = 2 };

enum class SELinuxMode : int { Unknown = 0, Disabled = 1, Permissive = 2, Enforcing = 3 };

// "unknown", "disabled", "enabled"; "unknown" for any other value.
std::string_view String(SELinuxStatus status);
// "unknown", "disabled", "permissive", "enforcing"; "unknown" for any other value.
std::string_view String(SELinuxMode mode);

struct SELinuxState {
  SELinuxStatus Status = SELinuxStatus::Unknown;
  SELinuxMode ConfigMode = SELinuxMode::Unknown;
  SELinuxMode CurrentMode = SELinuxMode::Unknown;
  // When the state was determined on a host with SELinux; none (the zero
  // time) when SELinux is not available.
  std::optional<utils::TimePoint> LastUpdated;
};

}  // namespace mirebeck::metrics
