// Durations as text: "1h2m3.5s", "500ms", "1.5µs" both ways.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace mirebeck::utils {

using Duration = std::chrono::nanoseconds;

// The shortest form with units h, m, s (or ms, µs, ns below one second);
// zero is "0s". Examples: 1s, 1m30s, 168h0m0s, 1.5ms.
std::string FormatDuration(Duration d);

// A possibly signed sequence of decimal numbers, each with an optional
// fraction and a unit among "ns", "us" (or "µs"), "ms", "s", "m", "h".
// "0" alone is accepted. Errors read like: time: invalid duration "x",
// time: missing unit in duration "1", time: unknown unit "d" in duration "1d".
Result<Duration> ParseDuration(std::string_view text);

}  // namespace mirebeck::utils
