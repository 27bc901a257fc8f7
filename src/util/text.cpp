/*
 * Holds number parsing, local-time formatting, hex MD5, comparison and clock helpers. Both integer
 * parsers share ParseDecimal, which reports a syntax failure and an overflow separately.
 * ParseInt64Clamp maps bad syntax to 0 and keeps the clamped limit, while ParseInt64 turns either
 * failure into a message that names the input.
 */
#include "util/text.hpp"

#include <openssl/evp.h>

#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace upload {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Parses [+-]digits; out-of-range sets overflow and clamps. false on syntax.
bool ParseDecimal(std::string_view s, std::int64_t& out, bool& overflow) {
  overflow = false;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  // Accumulate as a negative number: its range is one larger.
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    int d = c - '0';
    if (!overflow) {
      // Before multiplying, this checks that v * 10 - d stays at or above kMin. (kMin + d) / 10
      // truncates toward zero, which for this negative value is the bound needed. Digits after an
      // overflow are still checked, so a long run of nines ending in "x" is a syntax error, not an
      // overflow.
      if (v < (kMin + d) / 10) {
        overflow = true;
      } else {
        v = v * 10 - d;
      }
    }
  }
  if (overflow) {
    out = neg ? kMin : kMax;
  } else if (neg) {
    out = v;
  } else if (v == kMin) {
    overflow = true;
    out = kMax;
  } else {
    out = -v;
  }
  return true;
}

std::tm LocalTm(std::int64_t ms) {
  // Example: -1500 ms becomes -1 second, not -2.
  std::time_t secs = static_cast<std::time_t>(ms / 1000);  // truncates toward zero
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

std::int64_t ParseInt64Clamp(std::string_view s) {
  std::int64_t v = 0;
  bool overflow = false;
  if (!ParseDecimal(s, v, overflow)) return 0;
  return v;
}

std::optional<std::int64_t> ParseInt64(std::string_view s, std::string* err_text) {
  std::int64_t v = 0;
  bool overflow = false;
  bool ok = ParseDecimal(s, v, overflow);
  if (ok && !overflow) return v;
  if (err_text) {
    *err_text = fmt::format("strconv.ParseInt: parsing \"{}\": {}", s, ok ? "value out of range" : "invalid syntax");
  }
  return std::nullopt;
}

std::string TimeShortFormat(std::int64_t ms) {
  std::tm tm = LocalTm(ms);
  return fmt::format("{:04d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string TimeFormatToSecond(std::int64_t ms) {
  std::tm tm = LocalTm(ms);
  return fmt::format("{:04d}{:02d}{:02d}{:02d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string Md5(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  // For MD5, len is 16, which gives 32 digits; each byte becomes its high nibble and then its low
  // nibble.
  std::string out(len * 2, '0');
  for (unsigned i = 0; i < len; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Only the contents are compared in even time; a difference in length returns at once.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::int64_t NowNanos() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace upload
