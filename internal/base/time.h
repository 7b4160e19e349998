// Time as the program counts it: wall-clock instants, durations and steady
// deadlines. The bottom of the base headers: the clocks, contexts and wake-up
// primitives all build on it, and it includes none of them.
//
// Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <cstdint>

namespace luram::base {

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

inline int64_t UnixSeconds(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline int64_t UnixNanos(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
inline Time FromUnix(int64_t seconds) { return Time(std::chrono::seconds(seconds)); }
// A duration in seconds, for logs and arithmetic that wants fractions.
inline double SecondsOf(Duration d) { return std::chrono::duration<double>(d).count(); }

// A steady-clock deadline `timeout` from now; kForever-sized timeouts give the
// far future instead of overflowing.
std::chrono::steady_clock::time_point SteadyDeadline(Duration timeout);
// What is left until a steady deadline (never negative).
Duration SteadyRemaining(std::chrono::steady_clock::time_point deadline);

}  // namespace luram::base
