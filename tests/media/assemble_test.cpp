/*
 * Exercises joining a staging day of .ts segments into one product-level file, and the helpers
 * around it. The MergeByCat fixture lays out root/stage/p/c/d and root/out/p, then runs
 * TsMergeByCat with its stdout captured as the log; the output is named after the earliest start's
 * second and the channel. Other tests cover GenFileCat's listing error, AppendFile's
 * create-then-append rule, TsMergeByUri with missing staging, and DaySlot's per-day exclusion.
 */
#include "media/assemble.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "media/background.hpp"
#include "scratch.hpp"
#include "util/append_file.hpp"
#include "util/text.hpp"

namespace upload {
namespace {

using testing::Exists;
using testing::MakeDirs;
using testing::Names;
using testing::Read;
using testing::Scratch;
using testing::Write;

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// A staging day "stage/p/c/d" and the product directory "out/p".
class MergeByCat : public ::testing::Test {
 protected:
  std::string Stage() const { return root_ / "stage/p/c/d"; }
  std::string OutDir() const { return root_ / "out/p"; }
  std::string OutFile(std::int64_t min_start) const {
    return OutDir() + "/" + TimeFormatToSecond(min_start) + "-c.ts";
  }
  // rm asks for the staging day to be removed after a successful merge; the captured stdout comes
  // back as the log.
  Error Merge(bool rm, std::string* log) {
    ::testing::internal::CaptureStdout();
    Error err = TsMergeByCat(root_ / "stage", root_ / "out", "p", "c", "d", rm);
    *log = ::testing::internal::GetCapturedStdout();
    return err;
  }
  Scratch root_;
};

TEST_F(MergeByCat, JoinsInStartOrderAndReplacesEarlierOutput) {
  MakeDirs(Stage());
  MakeDirs(OutDir());
  // Larger than one copy piece so the copy runs more than once per file.
  const std::string a = RandomBytes(3 << 20, 1), b = RandomBytes(1000, 2), c = RandomBytes(7, 3);
  Write(Stage() + "/100-2000.ts", a);
  Write(Stage() + "/50-1500.ts", b);
  Write(Stage() + "/1000-5.ts", c);
  // Non-segment files are ignored.
  Write(Stage() + "/9.m3u8", "playlist");
  // Same name as the new output: the merge must replace it, not append to it.
  Write(OutFile(50), "an earlier output, to be replaced");

  std::string log;
  ASSERT_FALSE(Merge(false, &log));
  // Joined by numeric start: b (50), then a (100), then c (1000).
  EXPECT_TRUE(Read(OutFile(50)) == b + a + c);
  EXPECT_EQ(Names(OutDir()), std::vector<std::string>{TimeFormatToSecond(50) + "-c.ts"});
  EXPECT_TRUE(Exists(Stage()));
  // Without rm the staging day stays; the ok line names it either way.
  EXPECT_NE(log.find("  tsMergeByCat " + Stage() + " ok\n"), std::string::npos) << log;

  ASSERT_FALSE(Merge(true, &log));
  EXPECT_TRUE(Read(OutFile(50)) == b + a + c);
  EXPECT_FALSE(Exists(Stage()));
  EXPECT_NE(log.find("  tsMergeByCat " + Stage() + " ok\n"), std::string::npos) << log;
}

TEST_F(MergeByCat, FailurePartWayKeepsEarlierOutputAndStaging) {
  MakeDirs(Stage());
  MakeDirs(OutDir());
  Write(Stage() + "/50-1500.ts", "first");
  // Listed as start 100, then reopened under its plain-decimal name, so the merge fails after the
  // 50 segment.
  Write(Stage() + "/0100-2000.ts", "read back as 100-2000.ts, which is not there");
  Write(OutFile(50), "earlier good output");

  std::string log;
  Error err = Merge(true, &log);
  std::string want = "open " + Stage() + "/100-2000.ts: no such file or directory";
  EXPECT_EQ(err.Text(), want);
  // On failure the earlier output stays as it was, and staging is kept even though rm was asked.
  EXPECT_EQ(Read(OutFile(50)), "earlier good output");
  EXPECT_EQ(Names(OutDir()).size(), 1u);  // no temporary file left behind
  EXPECT_TRUE(Exists(Stage() + "/50-1500.ts"));
  EXPECT_NE(log.find("  tsMergeByCat [" + Stage() + "] failed " + want + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(" ok\n"), std::string::npos) << log;
}

TEST_F(MergeByCat, MissingStagingLeavesNoTrace) {
  std::string log;
  // A missing staging day is not an error, logs nothing and creates no output root.
  EXPECT_FALSE(Merge(true, &log));
  EXPECT_EQ(log, "");
  EXPECT_FALSE(Exists(root_ / "out"));
}

TEST_F(MergeByCat, EmptyStagingMakesNoOutput) {
  MakeDirs(Stage());
  MakeDirs(OutDir());
  Write(OutFile(0), "left from before");
  std::string log;
  // An empty day still counts as merged: the old output is gone, no new one is written, and
  // staging is removed.
  EXPECT_FALSE(Merge(true, &log));
  EXPECT_TRUE(Names(OutDir()).empty());
  EXPECT_FALSE(Exists(Stage()));
  EXPECT_NE(log.find("  tsMergeByCat " + Stage() + " ok\n"), std::string::npos) << log;
}

TEST_F(MergeByCat, OutputDirectoryThatCannotBeMade) {
  MakeDirs(Stage());
  Write(Stage() + "/1-1.ts", "x");
  // A plain file where the output root belongs makes creating out/p fail, and the error names
  // root/out.
  Write(root_ / "out", "a file where the output root should be");
  std::string log;
  Error err = Merge(false, &log);
  std::string want = "mkdir " + (root_ / "out") + ": not a directory";
  EXPECT_EQ(err.Text(), want);
  EXPECT_NE(log.find("  tsMergeByCat [" + Stage() + "] create out path [" + OutDir() + "] failed " + want + "\n"),
            std::string::npos)
      << log;
}

TEST(GenFileCat, ListingErrorComesFirst) {
  Scratch root;
  // The missing source is reported before anything is written into the destination.
  Error err = GenFileCat(root / "none", root.path(), "c");
  EXPECT_EQ(err.Text(), "open " + (root / "none") + ": no such file or directory");
  EXPECT_TRUE(Names(root.path()).empty());
}

TEST(AppendFile, CreatesThenAppends) {
  Scratch root;
  std::string f = root / "f";
  // The mode applies only on creation: the second call's 0644 leaves 0600.
  ASSERT_FALSE(AppendFile(f, "ab", 0600));
  ASSERT_FALSE(AppendFile(f, "cd", 0644));
  EXPECT_EQ(Read(f), "abcd");
  struct stat st;
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(AppendFile(root / "no/f", "x", 0644).Text(), "open " + (root / "no/f") + ": no such file or directory");
}

TEST(TsMergeByUri, MissingStagingStillMakesOutputDirectory) {
  Scratch root;
  ::testing::internal::CaptureStdout();
  // Even with staging missing, the product output directory is made first, and the log holds no
  // Cmd line.
  TsMergeByUri(root / "stage", root / "out", "p", "c", "d", true);
  std::string log = ::testing::internal::GetCapturedStdout();
  std::string stage = root / "stage/p/c/d";
  EXPECT_TRUE(Exists(root / "out/p"));
  EXPECT_NE(log.find("  tsMergeByUri [" + stage + "] failed open " + stage + ": no such file or directory\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Cmd"), std::string::npos) << log;
}

TEST(DaySlot, SameDayWaitsOtherDaysDoNot) {
  std::atomic<int> stage{0};
  // Holds day-a from the main thread until first.reset().
  std::optional<DaySlot> first(std::in_place, "day-a");
  std::thread same([&] {
    DaySlot s("day-a");
    stage = 2;
  });
  std::thread other([&] {
    DaySlot s("day-b");
    int idle = 0;
    // Sets 1 only if stage is still 0, so reading 1 after the join shows day-b ran while the day-a
    // thread was blocked.
    stage.compare_exchange_strong(idle, 1);
  });
  other.join();
  EXPECT_EQ(stage.load(), 1);  // another day ran while day-a was held
  // The pause gives the day-a thread a chance to run; it must still be waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(stage.load(), 1);  // the second holder of day-a still waits
  first.reset();
  same.join();
  EXPECT_EQ(stage.load(), 2);
}

}  // namespace
}  // namespace upload
