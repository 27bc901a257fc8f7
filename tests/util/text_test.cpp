/*
 * Tests the text helpers: Md5 hex digests, ConstantTimeEqual, a saturating integer parse, a strict
 * parse that reports errors, and the formatting of millisecond timestamps as local date and time.
 * The time cases set TZ through a fixture, because formatting follows the process time zone.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace upload {
namespace {

// These are the saturation targets: ParseInt64Clamp returns them for values past either end of the
// int64 range.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The 80-character input spans two 64-byte blocks. The three-byte input has a NUL in the middle,
// so it checks that the length ends the data, not a terminator.
TEST(Md5, KnownDigestsInLowerCaseHex) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      // Longer than one 64-byte block.
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Md5(c.in), c.want) << c.in;
}

TEST(ConstantTimeEqual, SameLengthAndBytes) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ABC"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
}

// Only an optional sign followed by decimal digits parses, and leading zeros are allowed. Blanks,
// a lone sign, a second sign, hex, separators and exponents all yield 0. Anything beyond the int64
// range clamps, so 9223372036854775808 gives kMax.
TEST(ParseInt64Clamp, SignDigitsAndLimits) {
  struct {
    const char* in;
    std::int64_t want;
  } cases[] = {
      {"1700000000000", 1700000000000},
      {"+42", 42},
      {"-42", -42},
      {"0000123", 123},
      {"-0", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"123456789012345678901234567890", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"+-1", 0},
      {" 1", 0},
      {"1 ", 0},
      {"12a", 0},
      {"0x10", 0},
      {"1_000", 0},
      {"1e3", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt64Clamp(c.in), c.want) << '"' << c.in << '"';
}

TEST(ParseInt64, StrictWithConversionErrors) {
  std::string err;
  EXPECT_EQ(ParseInt64("+8080", &err), std::optional<std::int64_t>(8080));
  EXPECT_EQ(ParseInt64("08080", &err), std::optional<std::int64_t>(8080));
  EXPECT_EQ(ParseInt64("-1", &err), std::optional<std::int64_t>(-1));
  // The smallest int64 parses exactly, while one below it fails as out of range.
  EXPECT_EQ(ParseInt64("-9223372036854775808", &err), std::optional<std::int64_t>(kMin));
  struct {
    const char* in;
    const char* err;
  } bad[] = {
      {"", "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"80 ;port", "strconv.ParseInt: parsing \"80 ;port\": invalid syntax"},
      {"9223372036854775808", "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range"},
  };
  for (const auto& c : bad) {
    // err is cleared first, so each expected message must come from that call.
    err.clear();
    EXPECT_EQ(ParseInt64(c.in, &err), std::nullopt) << c.in;
    EXPECT_EQ(err, c.err);
  }
}

// Runs with the process time zone set to tz, restoring it afterwards.
class TimeFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    // TZ may be unset or set, and SetUp records which, so TearDown can unset it again rather than
    // leave an empty value.
    const char* old = std::getenv("TZ");
    had_tz_ = old != nullptr;
    if (old) old_tz_ = old;
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

// For example, 1700000000999 ms drops its 999 ms and reads as second 1700000000. -1500 ms
// truncates toward zero to -1 s, which is 23:59:59 of the day before, where flooring would give
// 23:59:58. In CST-8, 1699977600 s is local midnight, while 1699977599 s is still the 14th.
TEST_F(TimeFormat, LocalDateAndTimeTruncatedToTheSecond) {
  struct {
    const char* tz;
    std::int64_t ms;
    const char* day;
    const char* second;
  } cases[] = {
      {"UTC0", 0, "19700101", "19700101000000"},
      {"UTC0", 1700000000000, "20231114", "20231114221320"},
      {"UTC0", 1700000000999, "20231114", "20231114221320"},
      // Truncation toward zero: -1 ms is still second 0, -1000 ms the second before.
      {"UTC0", -1, "19700101", "19700101000000"},
      {"UTC0", -999, "19700101", "19700101000000"},
      {"UTC0", -1000, "19691231", "19691231235959"},
      {"UTC0", -1500, "19691231", "19691231235959"},
      // Eight hours east the same instant is already the next day.
      {"CST-8", 1700000000000, "20231115", "20231115061320"},
      {"CST-8", 1699977599000, "20231114", "20231114235959"},
      {"CST-8", 1699977600000, "20231115", "20231115000000"},
      {"EST5", 1700000000000, "20231114", "20231114171320"},
  };
  for (const auto& c : cases) {
    Zone(c.tz);
    EXPECT_EQ(TimeShortFormat(c.ms), c.day) << c.tz << " " << c.ms;
    EXPECT_EQ(TimeFormatToSecond(c.ms), c.second) << c.tz << " " << c.ms;
  }
}

}  // namespace
}  // namespace upload
