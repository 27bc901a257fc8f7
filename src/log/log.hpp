#pragma once
// Process-wide console logger: one line per call on standard output,
// written with a single write(2) under a lock so concurrent lines never mix.
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace upload::log {

enum Level : int { kError = 3, kWarn = 4, kInfo = 6, kDebug = 7 };

// Threshold: a line passes when its level is at most this. Starts at 7.
void SetThreshold(int level);
int Threshold();
inline bool Enabled(int level) { return level <= Threshold(); }

// Maps the configured log_level text to a threshold ("info" 6, "warn" 4, else 7).
int ThresholdFor(std::string_view log_level);

// Builds the whole line (stamp, coloured tag, two blanks, message, LF).
// now_ns: nanoseconds since the Unix epoch; local time zone.
std::string FormatLine(int level, std::string_view message, long long now_ns);

void Write(int level, std::string_view message);

template <typename... Args>
void Logf(int level, fmt::format_string<Args...> f, Args&&... args) {
  if (!Enabled(level)) return;
  Write(level, fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void Error(fmt::format_string<Args...> f, Args&&... a) { Logf(kError, f, std::forward<Args>(a)...); }
template <typename... Args>
void Warn(fmt::format_string<Args...> f, Args&&... a) { Logf(kWarn, f, std::forward<Args>(a)...); }
template <typename... Args>
void Info(fmt::format_string<Args...> f, Args&&... a) { Logf(kInfo, f, std::forward<Args>(a)...); }
template <typename... Args>
void Debug(fmt::format_string<Args...> f, Args&&... a) { Logf(kDebug, f, std::forward<Args>(a)...); }

}  // namespace upload::log
