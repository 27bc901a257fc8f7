/*
 * Checks the log line layout, the level threshold and the elapsed-time text. With TZ set to UTC,
 * FormatLine prints the date and the time truncated to milliseconds, a coloured level tag, two
 * spaces, the message and a newline. ThresholdFor gives 6 and 7 only for the exact lower-case
 * names. FormatElapsedMs turns nanoseconds into milliseconds with three truncated decimals.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "log/log.hpp"
#include "services/router.hpp"

namespace upload {
namespace {

TEST(LogLine, FormatAndColours) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 2024-03-05 07:08:09.123999 UTC: milliseconds are truncated.
  long long ns = 1709622489LL * 1000000000LL + 123999000LL;
  EXPECT_EQ(log::FormatLine(log::kInfo, "start server :8080", ns),
            "2024/03/05 07:08:09.123 \x1b[1;34m[I]\x1b[0m  start server :8080\n");
  // substr(24) skips the 23-character timestamp and the space after it.
  EXPECT_EQ(log::FormatLine(log::kError, "x", ns).substr(24), "\x1b[1;31m[E]\x1b[0m  x\n");
  EXPECT_EQ(log::FormatLine(log::kWarn, "x", ns).substr(24), "\x1b[1;33m[W]\x1b[0m  x\n");
  EXPECT_EQ(log::FormatLine(log::kDebug, "100%", ns).substr(24), "\x1b[1;44m[D]\x1b[0m  100%\n");
}

TEST(LogLine, ThresholdFromLevelText) {
  EXPECT_EQ(log::ThresholdFor("info"), 6);
  EXPECT_EQ(log::ThresholdFor("warn"), 4);
  for (const char* other : {"", "Info", "WARN", "debug", "error"}) EXPECT_EQ(log::ThresholdFor(other), 7) << other;
}

TEST(ElapsedFormat, Table) {
  const std::pair<long long, const char*> cases[] = {
      {1005000, "1.005"},     {12345678, "12.345"}, {999, "0.000"},
      {0, "0.000"},           {-1005000, "-1.005"}, {-999, "-0.000"},
      {INT64_MIN, "-9223372036854.775"},
  };
  for (auto [ns, want] : cases) EXPECT_EQ(FormatElapsedMs(ns), want) << ns;
}

}  // namespace
}  // namespace upload
