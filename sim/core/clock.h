// Virtual time: one clock in 100 ns units behind every time source of a machine.
#pragma once

#include <cstdint>

namespace sim {

using VirtualTime = int64_t; // 100 ns units since the machine was built

constexpr VirtualTime kTicksPerMicrosecond = 10;
constexpr VirtualTime kTicksPerMillisecond = 10'000;
constexpr VirtualTime kTicksPerSecond = 10'000'000;

constexpr VirtualTime Milliseconds(int64_t ms) { return ms * kTicksPerMillisecond; }
constexpr VirtualTime Seconds(int64_t s) { return s * kTicksPerSecond; }

} // namespace sim
