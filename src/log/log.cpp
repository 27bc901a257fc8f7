/*
 * Keeps a process-wide level threshold in an atomic and serialises output with a mutex. Write
 * filters by Enabled, builds the whole line with FormatLine outside the lock, then holds the mutex
 * only while sending the line to standard output.
 */
#include "log/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

namespace upload::log {
namespace {

// 7 is kDebug, so every level passes until SetThreshold is called.
std::atomic<int> g_threshold{7};
std::mutex g_mu;

std::string_view Tag(int level) {
  switch (level) {
    case kError: return "\x1b[1;31m[E]\x1b[0m";
    case kWarn: return "\x1b[1;33m[W]\x1b[0m";
    case kInfo: return "\x1b[1;34m[I]\x1b[0m";
    // Any level other than 3, 4 or 6 gets the debug tag.
    default: return "\x1b[1;44m[D]\x1b[0m";
  }
}

}  // namespace

void SetThreshold(int level) { g_threshold.store(level, std::memory_order_relaxed); }
int Threshold() { return g_threshold.load(std::memory_order_relaxed); }

int ThresholdFor(std::string_view log_level) {
  if (log_level == "info") return kInfo;
  if (log_level == "warn") return kWarn;
  // Any other text, "error" and "debug" included, gives kDebug.
  return kDebug;
}

std::string FormatLine(int level, std::string_view message, long long now_ns) {
  // Floor division keeps pre-1970 stamps on the right second.
  long long secs = now_ns / 1000000000LL;
  // Example: -1500000000 ns gives secs -1 and rem -500000000, which is adjusted to secs -2 and rem
  // 500000000, that is ".500" after second -2.
  long long rem = now_ns % 1000000000LL;
  if (rem < 0) {
    rem += 1000000000LL;
    --secs;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.{:03d} ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                 static_cast<int>(rem / 1000000));
  line += Tag(level);
  line += "  ";
  line += message;
  line += '\n';
  return line;
}

void Write(int level, std::string_view message) {
  if (!Enabled(level)) return;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::string line =
      FormatLine(level, message, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  std::lock_guard lock(g_mu);
  const char* p = line.data();
  std::size_t left = line.size();
  // One write in practice; the loop only covers pipes that take less.
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other write error drops the rest of the line without reporting it.
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace upload::log
