#pragma once
// Small conversions shared by the handlers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace upload {

// Optional sign, then one or more decimal digits. Anything else gives 0;
// a value beyond the signed 64-bit range gives the nearest limit.
std::int64_t ParseInt64Clamp(std::string_view s);

// Strict signed base-10 conversion; std::nullopt on failure and err_text set
// to the conversion's message: strconv.ParseInt: parsing "S": invalid syntax
// (or value out of range).
std::optional<std::int64_t> ParseInt64(std::string_view s, std::string* err_text = nullptr);

// Local calendar date of ms (truncated to seconds toward zero): YYYYMMDD.
std::string TimeShortFormat(std::int64_t ms);
// Local date and time: YYYYMMDDhhmmss.
std::string TimeFormatToSecond(std::int64_t ms);

// 32 lower-case hexadecimal digits of the MD5 digest of data.
std::string Md5(std::string_view data);

// Equal length and bytes, in time independent of where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Nanoseconds since the Unix epoch from the wall clock.
std::int64_t NowNanos();

}  // namespace upload
