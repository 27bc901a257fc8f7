/*
 * Checks how a day directory of segment files is catalogued and turned into an HLS playlist.
 * ListTsNames reads names of the form start-duration.ts into TsName values ordered by start, with
 * the smallest start and the largest duration. M3u8Text renders such values as playlist text.
 * GenFilesToM3u8 lists a directory and writes that text to a file named after the current second,
 * and TsGenM3u8 does the same for root/p/c/d and logs the outcome.
 */
#include "media/catalogue.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "scratch.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace upload {
namespace {

using testing::MakeDirs;
using testing::Read;
using testing::Scratch;
using testing::Write;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

struct ListCase {
  const char* label;
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  std::vector<TsName> want;  // in start order; ties may come either way
  std::int64_t min_start;
  std::int64_t max_dur;
};

TEST(ListTsNames, CataloguesDirectoryContents) {
  // Names without a single '-' and a lower-case .ts ending are skipped, and so are directories.
  // Each number takes an optional '+' and leading zeros, clamps at kMax on overflow, and reads as
  // 0 unless it is all digits, so "1x", "+", "a" and "s" all give 0. For the minimum, a 0 seen
  // first is overwritten by the next start, but a 0 seen after a positive start replaces it.
  const std::vector<ListCase> cases = {
      {"empty", {}, {}, {}, 0, 0},
      {"sorted by start", {"100-2000.ts", "50-1500.ts"}, {}, {{50, 1500}, {100, 2000}}, 50, 2000},
      {"not segments",
       {"a.ts", "x-y-z.ts", "-5-100.ts", "100-2000.TS", "100-2000.tsx", "1.m3u8", ".ts", "ts", "-"},
       {"100-2000.ts"},
       {},
       0,
       0},
      // The trailing run of '.', 't' and 's' goes, whatever its make-up.
      {"trimmed tail",
       {"100-2000.ts.ts", "300-40t.ts", "5-.ts", "s-t.ts"},
       {},
       {{0, 0}, {5, 0}, {100, 2000}, {300, 40}},
       0,
       2000},
      {"number reading",
       {"0100-2000.ts", "+5-10.ts", "99999999999999999999-1.ts", "7-+.ts", "8-1x.ts"},
       {},
       {{5, 10}, {7, 0}, {8, 0}, {100, 2000}, {kMax, 1}},
       5,
       2000},
      // The running minimum treats 0 as "none yet".
      {"zero start first", {"0-1000.ts", "100-1000.ts"}, {}, {{0, 1000}, {100, 1000}}, 100, 1000},
      {"zero start last", {"100-1000.ts", "a-1000.ts"}, {}, {{0, 1000}, {100, 1000}}, 0, 1000},
      {"only zero start", {"0-1000.ts"}, {}, {{0, 1000}}, 0, 1000},
      {"equal starts", {"5-1000.ts", "5-2000.ts"}, {}, {{5, 1000}, {5, 2000}}, 5, 2000},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.label);
    Scratch dir;
    for (const auto& f : c.files) Write(dir / f, "x");
    for (const auto& d : c.dirs) MakeDirs(dir / d);
    TsListing got = ListTsNames(dir.path());
    ASSERT_FALSE(got.err) << got.err.Text();
    // Order is checked on start alone, since equal starts may come either way; sorting by start
    // and then duration makes the comparison exact.
    EXPECT_TRUE(std::is_sorted(got.names.begin(), got.names.end(),
                               [](const TsName& a, const TsName& b) { return a.CurMs < b.CurMs; }));
    auto key = [](const TsName& a, const TsName& b) { return std::pair(a.CurMs, a.CurDur) < std::pair(b.CurMs, b.CurDur); };
    std::vector<TsName> names(got.names.begin(), got.names.end());
    std::sort(names.begin(), names.end(), key);
    EXPECT_EQ(names, c.want);
    EXPECT_EQ(got.min_start, c.min_start);
    EXPECT_EQ(got.max_dur, c.max_dur);
  }
}

TEST(ListTsNames, LinkIsTakenByItsOwnType) {
  Scratch dir;
  MakeDirs(dir / "sub");
  // A link named like a segment but pointing at a directory is still listed, since the entry's own
  // type is a link.
  ASSERT_EQ(::symlink((dir / "sub").c_str(), (dir / "9-9.ts").c_str()), 0);
  TsListing got = ListTsNames(dir.path());
  ASSERT_FALSE(got.err);
  EXPECT_EQ(std::vector<TsName>(got.names.begin(), got.names.end()), (std::vector<TsName>{{9, 9}}));
}

TEST(ListTsNames, MissingDirectoryIsTheOpenError) {
  Scratch dir;
  TsListing got = ListTsNames(dir / "nope");
  // A missing directory gives the open error, no names and both figures 0.
  EXPECT_EQ(got.err.Text(), "open " + (dir / "nope") + ": no such file or directory");
  EXPECT_TRUE(got.names.empty());
  EXPECT_EQ(got.min_start, 0);
  EXPECT_EQ(got.max_dur, 0);
}

TEST(M3u8Text, TargetDurationAndEntryFormat) {
  struct Case {
    TsNameSlice names;
    std::int64_t max_dur;
    std::string want_target;
    std::string want_entries;
  };
  // Target duration is max_dur / 1000 + 1 whole seconds: 1999 gives 2, 2000 gives 3, 0 gives 1.
  // Each entry is its duration in seconds to three decimals, then the name rebuilt from the
  // numbers.
  const std::vector<Case> cases = {
      {{}, 0, "1", ""},
      {{{1, 1999}}, 1999, "2", "#EXTINF:1.999,\n1-1999.ts\n"},
      {{{1, 2000}}, 2000, "3", "#EXTINF:2.000,\n1-2000.ts\n"},
      {{{3, 40}, {4, 2345}}, 2345, "3", "#EXTINF:0.040,\n3-40.ts\n#EXTINF:2.345,\n4-2345.ts\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(M3u8Text(c.names, c.max_dur),
              "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:NO\n#EXT-X-TARGETDURATION:" + c.want_target +
                  "\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-DISCONTINUITY\n" + c.want_entries + "#EXT-X-ENDLIST\n");
  }
}

TEST(GenFilesToM3u8, WritesPlaylistNamedAfterTheSecond) {
  Scratch dir;
  // "0200-40.ts" comes back as 200-40.ts in the playlist, and old.m3u8 is not listed.
  for (const char* f : {"100-2000.ts", "50-1500.ts", "0200-40.ts", "old.m3u8"}) Write(dir / f, "x");
  // The seconds before and after the call bound the playlist's name.
  std::int64_t before = NowNanos() / 1000000000;
  M3u8Result res = GenFilesToM3u8(dir.path());
  std::int64_t after = NowNanos() / 1000000000;
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.min_start, 50);
  std::string prefix = dir.path() + "/";
  ASSERT_TRUE(res.path.starts_with(prefix) && res.path.ends_with(".m3u8")) << res.path;
  std::int64_t secs = std::stoll(res.path.substr(prefix.size()));
  EXPECT_TRUE(secs >= before && secs <= after);
  EXPECT_EQ(res.path, prefix + std::to_string(secs) + ".m3u8");
  EXPECT_EQ(Read(res.path),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:NO\n#EXT-X-TARGETDURATION:3\n"
            "#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-DISCONTINUITY\n"
            "#EXTINF:1.500,\n50-1500.ts\n#EXTINF:2.000,\n100-2000.ts\n#EXTINF:0.040,\n200-40.ts\n"
            "#EXT-X-ENDLIST\n");
  struct stat st;
  ASSERT_EQ(::stat(res.path.c_str(), &st), 0);
  // The playlist is created with 0644 filtered through the process umask.
  EXPECT_EQ(st.st_mode & 0777, ModeAfterUmask(0644));
}

TEST(GenFilesToM3u8, MissingDirectoryWritesNothing) {
  Scratch dir;
  M3u8Result res = GenFilesToM3u8(dir / "gone");
  EXPECT_EQ(res.path, "");
  EXPECT_EQ(res.min_start, 0);
  EXPECT_EQ(res.err.Text(), "open " + (dir / "gone") + ": no such file or directory");
  EXPECT_FALSE(testing::Exists(dir / "gone"));
}

TEST(GenFilesToM3u8, UnwritablePlaylistKeepsPathAndMinimum) {
  Scratch dir;
  Write(dir / "10-1000.ts", "x");
  // A directory where the playlist would go: the write fails, nothing else does.
  std::int64_t secs = NowNanos() / 1000000000;
  // Directories for this second and the next two, so the call still collides if the clock ticks
  // during it.
  for (std::int64_t s = secs; s < secs + 3; ++s) MakeDirs(dir / (std::to_string(s) + ".m3u8"));
  M3u8Result res = GenFilesToM3u8(dir.path());
  EXPECT_EQ(res.min_start, 10);
  // The path and the minimum start are still returned with the write error.
  EXPECT_EQ(res.err.Text(), "open " + res.path + ": is a directory");
}

TEST(TsGenM3u8, LogsTheDirectory) {
  Scratch root;
  MakeDirs(root / "p/c/d");
  ::testing::internal::CaptureStdout();
  PlaylistResult ok = TsGenM3u8(root.path(), "p", "c", "d");
  PlaylistResult bad = TsGenM3u8(root.path(), "p", "c", "x");
  std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(ok.err);
  // Success returns a playlist path inside root/p/c/d and logs an ok line; failure logs the
  // directory in brackets with the error.
  EXPECT_TRUE(ok.path.starts_with(root / "p/c/d/"));
  EXPECT_NE(log.find("  tsGenM3u8 " + (root / "p/c/d") + " ok\n"), std::string::npos) << log;
  std::string missing = root / "p/c/x";
  EXPECT_EQ(bad.err.Text(), "open " + missing + ": no such file or directory");
  EXPECT_NE(log.find("  tsGenM3u8 [" + missing + "] failed open " + missing + ": no such file or directory\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace upload
