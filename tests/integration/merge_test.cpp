// Merge requests against the running service, with real ffmpeg and ffprobe.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace upload::itest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Body the service answers every /merge request with, whether or not a merge starts (m3u8
// excepted); the tests compare it byte for byte.
const std::string kInProgress = "\xe6\x89\xa7\xe8\xa1\x8c\xe4\xb8\xad...";

// Runs cmd through the shell and returns its whole standard output, ignoring the exit status; if
// popen fails, p is null and the loop never runs, so the result is empty. The unique_ptr closes
// the pipe with pclose, which also waits for the command to end.
std::string Run(const std::string& cmd) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  std::string out;
  char buf[4096];
  std::size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

// Three one-second TS segments with H.264 video and ADTS AAC audio, in
// timestamp order, made once per run.
const std::vector<std::string>& Segments() {
  // call_once makes the first caller build all three segments while any concurrent caller waits,
  // so ffmpeg runs only once per test process; later calls return the cached bytes.
  static std::vector<std::string> segs;
  static std::once_flag once;
  std::call_once(once, [] {
    // The files live only as long as this TempDir; the bytes are kept in segs and the directory
    // goes away after the loop.
    TempDir tmp;
    for (int i = 0; i < 3; ++i) {
      std::string out = tmp.path() + "/" + std::to_string(i) + ".ts";
      // -output_ts_offset i starts segment i at i seconds, so the three follow one another as one
      // 3 s stream; -g 25 at 25 fps puts a keyframe at the start of each one-second segment.
      Run("ffmpeg -loglevel error -f lavfi -i testsrc=size=160x120:rate=25:duration=1 -f lavfi -i "
          "sine=frequency=440:duration=1 -c:v libx264 -preset ultrafast -g 25 -c:a aac -output_ts_offset " +
          std::to_string(i) + " -f mpegts -y " + out);
      segs.push_back(ReadFile(out));
    }
  });
  return segs;
}

// Stages the segments under the names START-1000.ts from 1700000000000 on
// (2023-11-14 22:13:20 UTC); returns the staging directory.
std::string StageSegments(const Server& s, const std::string& product, const std::string& day) {
  // recordTemp/PRODUCT/c1/DAY is the directory a /merge/PRODUCT/c1/DAY/... request reads from.
  std::string stage = s.data() + "/recordTemp/" + product + "/c1/" + day;
  std::filesystem::create_directories(stage);
  const auto& segs = Segments();
  for (std::size_t i = 0; i < segs.size(); ++i) {
    // A segment this small means the ffmpeg run above produced nothing usable.
    EXPECT_GT(segs[i].size(), 1000u);
    // Name is START-DURATION.ts in milliseconds: i=0 gives 1700000000000-1000.ts and i=2 gives
    // 1700000002000-1000.ts, so starts rise with i.
    WriteFile(stage + "/" + std::to_string(1700000000000 + 1000 * i) + "-1000.ts", segs[i]);
  }
  return stage;
}

struct Probe {
  std::string streams;  // codec types, one per line
  double duration = 0;
};

Probe ProbeFile(const std::string& path) {
  // compact=p=0:nk=1 prints bare values: a codec type line for each stream and a duration line for
  // the format. Any other non-empty line is taken as the duration.
  std::istringstream in(Run("ffprobe -v error -show_entries stream=codec_type:format=duration -of compact=p=0:nk=1 '" +
                            path + "'"));
  Probe p;
  std::string line;
  while (std::getline(in, line)) {
    // Types are appended in the order printed, so comparing with "video\naudio\n" also checks
    // stream order.
    if (line == "video" || line == "audio") {
      p.streams += line + "\n";
    } else if (!line.empty()) {
      p.duration = std::stod(line);
    }
  }
  return p;
}

void ExpectPlayableDay(const std::string& mp4) {
  Probe p = ProbeFile(mp4);
  EXPECT_EQ(p.streams, "video\naudio\n") << mp4;
  // Three one-second segments should remux to about 3.0 s.
  EXPECT_NEAR(p.duration, 3.0, 0.25) << mp4;
}

// A directory holding an "ffmpeg" that waits before handing over to the
// real one, so that merges last long enough to overlap.
std::string SlowFfmpegDir(const TempDir& dir, const std::string& delay) {
  std::string path = dir.path() + "/ffmpeg";
  // Put first on PATH, this script shadows ffmpeg, sleeps, then execs the real binary with all
  // arguments unchanged.
  WriteFile(path, "#!/bin/sh\nsleep " + delay + "\nexec /usr/bin/ffmpeg \"$@\"\n");
  ::chmod(path.c_str(), 0755);
  return dir.path();
}

std::size_t Count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  // Searching again from at + 1 counts overlapping matches: "aa" in "aaa" gives 2.
  for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

ServerOptions WithEnv(std::vector<std::string> env) {
  ServerOptions o;
  o.extra_env = std::move(env);
  return o;
}

// Each call opens its own connection and sends Connection: close.
HttpResponse Get(const Server& s, const std::string& target) { return Request(s.port(), "GET", target); }

TEST(MergeMp4, RemuxesTheDayAndRemovesStaging) {
  // TZ=UTC fixes the output name, which is derived from the first segment's start time.
  Server s(WithEnv({"TZ=UTC"}));
  // A product name with a blank reaches ffmpeg inside one argument.
  std::string stage = StageSegments(s, "p 1", "d1");
  // %20 decodes to the blank in "p 1"; the 1 after the day asks for the staging directory to be
  // removed afterwards.
  HttpResponse r = Get(s, "/merge/p%201/c1/d1/1/mp4");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kInProgress);
  // The answer comes before the merge ends, so the files are checked only after the completion
  // line is logged.
  ASSERT_TRUE(s.WaitForLog("tsMergeByUri " + stage + " ok\n", 30s)) << s.Log();

  std::string out_dir = s.data() + "/record/p 1";
  // Only the final name is left; the hidden temporary file ffmpeg wrote into is gone.
  EXPECT_EQ(ListDir(out_dir), std::vector<std::string>{"20231114221320-c1.mp4"});
  ExpectPlayableDay(out_dir + "/20231114221320-c1.mp4");
  EXPECT_FALSE(Exists(stage));

  std::string log = s.Log();
  // The ffmpeg command is logged at the [W] level, starting with the input path inside the staging
  // directory.
  std::size_t cmd = log.find("\x1b[1;33m[W]\x1b[0m  Cmd [ffmpeg -i " + stage + "/");
  ASSERT_NE(cmd, std::string::npos) << log;
  // Cuts out just the one logged command line, up to its newline.
  std::string line = log.substr(cmd, log.find('\n', cmd) - cmd);
  // ffmpeg reads a playlist from the staging directory and writes to a hidden dot-prefixed name in
  // the output directory, ending .part.mp4, never straight to the final name.
  std::string args = " -loglevel quiet -c copy -absf aac_adtstoasc -movflags faststart -y " + out_dir +
                     "/.20231114221320-c1.mp4.";
  EXPECT_NE(line.find(".m3u8" + args), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(".part.mp4]")) << line;
}

TEST(MergeMp4, FailingRerunKeepsEarlierOutput) {
  Server s(WithEnv({"TZ=UTC"}));
  std::string stage = StageSegments(s, "p1", "d1");
  // rm=0 keeps the staging directory so the same segments can be merged again.
  Get(s, "/merge/p1/c1/d1/0/mp4");
  ASSERT_TRUE(s.WaitForLog("tsMergeByUri " + stage + " ok\n", 30s)) << s.Log();
  std::string out = s.data() + "/record/p1/20231114221320-c1.mp4";
  std::string earlier = ReadFile(out);
  ASSERT_FALSE(earlier.empty());

  // Same names, so the same output name; contents ffmpeg cannot read.
  for (const std::string& name : ListDir(stage)) {
    // Same file names give the same output name, but ffmpeg fails on these bytes.
    if (name.ends_with(".ts")) WriteFile(stage + "/" + name, std::string(5000, 'x'));
  }
  EXPECT_EQ(Get(s, "/merge/p1/c1/d1/1/mp4").body, kInProgress);
  // ffmpeg's exit status is reported, and the output part is empty, matching -loglevel quiet in
  // the logged command.
  ASSERT_TRUE(s.WaitForLog("tsMergeByUri [" + stage + "] failed exit status 1, output: \n", 30s)) << s.Log();
  // Because ffmpeg wrote to a temporary name, the earlier mp4 is untouched; == keeps a mismatch
  // from printing both binary files.
  EXPECT_TRUE(ReadFile(out) == earlier);
  EXPECT_EQ(ListDir(s.data() + "/record/p1"), std::vector<std::string>{"20231114221320-c1.mp4"});
  // A failed merge keeps the segments even though rm=1 was asked for.
  EXPECT_TRUE(Exists(stage + "/1700000000000-1000.ts"));
}

TEST(MergeMp4, FfmpegMissingFromPath) {
  TempDir empty;
  // A PATH naming only an empty directory makes the lookup of ffmpeg fail before anything is run.
  Server s(WithEnv({"TZ=UTC", "PATH=" + empty.path()}));
  std::string stage = StageSegments(s, "p1", "d1");
  EXPECT_EQ(Get(s, "/merge/p1/c1/d1/1/mp4").body, kInProgress);
  ASSERT_TRUE(s.WaitForLog("tsMergeByUri [" + stage +
                               "] failed exec: \"ffmpeg\": executable file not found in $PATH, output: \n",
                           10s))
      << s.Log();
  EXPECT_TRUE(Exists(stage + "/1700000000000-1000.ts"));
  // The output directory is created before ffmpeg is looked up, and stays empty.
  EXPECT_TRUE(ListDir(s.data() + "/record/p1").empty());
  EXPECT_TRUE(Exists(s.data() + "/record/p1"));
}

TEST(MergeMp4, SlowMergesRunBesideRequestsAndEachOther) {
  TempDir bin;
  // Every merge sleeps 3 s first; /usr/bin:/bin stay on PATH so sh, sleep and the real ffmpeg are
  // still found.
  Server s(WithEnv({"TZ=UTC", "PATH=" + SlowFfmpegDir(bin, "3") + ":/usr/bin:/bin"}));
  const int kDays = 6;
  std::vector<std::string> stages;
  // Six products with one day each give six distinct days to merge.
  for (int d = 0; d < kDays; ++d) stages.push_back(StageSegments(s, "p" + std::to_string(d), "d"));

  auto start = Clock::now();
  for (int d = 0; d < kDays; ++d) {
    HttpResponse r = Get(s, "/merge/p" + std::to_string(d) + "/c1/d/1/mp4");
    EXPECT_EQ(r.body, kInProgress);
  }
  // Six answers within 1 s while each merge sleeps 3 s: the answer does not wait for the merge.
  EXPECT_LT(Clock::now() - start, 1s);
  // Requests, a playlist of a day being merged included, are served meanwhile.
  auto before = Clock::now();
  EXPECT_EQ(Get(s, "/checkJob/p0/c1/d").status, 200);
  // The m3u8 answer names a playlist inside day 0's staging directory, produced while that day's
  // mp4 merge still sleeps.
  HttpResponse m3u8 = Get(s, "/merge/p0/c1/d/0/m3u8");
  EXPECT_TRUE(m3u8.body.starts_with(stages[0] + "/")) << m3u8.body;
  EXPECT_LT(Clock::now() - before, 1s);

  for (const std::string& stage : stages) {
    ASSERT_TRUE(s.WaitForLog("tsMergeByUri " + stage + " ok\n", 30s)) << s.Log();
  }
  // Days in parallel: far less than the six delays (18 s) one after another.
  EXPECT_LT(Clock::now() - start, 14s);
  for (int d = 0; d < kDays; ++d) ExpectPlayableDay(s.data() + "/record/p" + std::to_string(d) + "/20231114221320-c1.mp4");
}

TEST(MergeMp4, SameDayMergesRunOneAfterTheOther) {
  TempDir bin;
  Server s(WithEnv({"TZ=UTC", "PATH=" + SlowFfmpegDir(bin, "1") + ":/usr/bin:/bin"}));
  std::string stage = StageSegments(s, "p1", "d1");
  // Both requests are sent before either answer is read, so the second arrives while the first
  // merge is still sleeping.
  Conn a(s.port()), b(s.port());
  const std::string req = "GET /merge/p1/c1/d1/1/mp4 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  a.Send(req);
  b.Send(req);
  EXPECT_EQ(a.ReadResponse().body, kInProgress);
  EXPECT_EQ(b.ReadResponse().body, kInProgress);
  // The second finds the staging directory gone once the first is done.
  std::string gone = "tsMergeByUri [" + stage + "] failed open " + stage + ": no such file or directory\n";
  ASSERT_TRUE(s.WaitForLog(gone, 30s)) << s.Log();
  std::string log = s.Log();
  EXPECT_EQ(Count(log, "tsMergeByUri " + stage + " ok\n"), 1u) << log;
  // The success is logged before the failure: the second merge waited instead of racing the first.
  EXPECT_LT(log.find(" ok\n"), log.find(gone));
  // Only one ffmpeg command ran; the second merge stopped at opening the directory.
  EXPECT_EQ(Count(log, "Cmd [ffmpeg"), 1u) << log;
  EXPECT_EQ(ListDir(s.data() + "/record/p1"), std::vector<std::string>{"20231114221320-c1.mp4"});
  ExpectPlayableDay(s.data() + "/record/p1/20231114221320-c1.mp4");
}

// Deterministic bytes for a given seed; each 32-bit mt19937 output is narrowed to one char.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(MergeTs, ConcatenatesInStartOrder) {
  Server s(WithEnv({"TZ=UTC"}));
  std::string stage = s.data() + "/recordTemp/p/c/d";
  std::filesystem::create_directories(stage);
  std::filesystem::create_directories(s.data() + "/record/p");
  // Sizes: a is 3 << 20 = 3145728 bytes, b is 188 × 7 = 1316 bytes, c is 1 byte. Random bytes are
  // not valid TS, so the ts merge must copy raw bytes without parsing them.
  const std::string a = RandomBytes(3 << 20, 1), b = RandomBytes(188 * 7, 2), c = RandomBytes(1, 3);
  WriteFile(stage + "/100-2000.ts", a);
  WriteFile(stage + "/50-1500.ts", b);
  // Start order is 50, 100, 1000, i.e. b, a, c; by name, "100-2000.ts" sorts before "1000-5.ts"
  // and "50-1500.ts", so the output shows that starts are compared as numbers.
  WriteFile(stage + "/1000-5.ts", c);
  // The 50 ms start of the first segment, formatted under TZ=UTC, gives this output name.
  std::string out = s.data() + "/record/p/19700101000000-c.ts";
  // The existing output must be truncated, not appended to.
  WriteFile(out, "an earlier output, replaced and never appended to");

  // Two at once: one whole output, never two interleaved.
  Conn x(s.port()), y(s.port());
  const std::string req = "GET /merge/p/c/d/0/ts HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  x.Send(req);
  y.Send(req);
  EXPECT_EQ(x.ReadResponse().body, kInProgress);
  EXPECT_EQ(y.ReadResponse().body, kInProgress);
  auto deadline = Clock::now() + 10s;
  // WaitForLog would return on the first ok line; this polls up to 10 s for both merges.
  while (Count(s.Log(), "tsMergeByCat " + stage + " ok\n") < 2 && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Count(s.Log(), "tsMergeByCat " + stage + " ok\n"), 2u) << s.Log();
  // Exactly b + a + c: neither merge's bytes interleave with or follow the other's, and the
  // earlier contents are gone.
  EXPECT_TRUE(ReadFile(out) == b + a + c);
  // No temporary files are left beside the output.
  EXPECT_EQ(ListDir(s.data() + "/record/p"), std::vector<std::string>{"19700101000000-c.ts"});
}

TEST(MergeTs, RemovesStagingOnlyForOne) {
  Server s(WithEnv({"TZ=UTC"}));
  // Only the exact string "1" removes the staging directory; "01" and "true" behave like "0".
  const std::vector<std::pair<std::string, bool>> cases = {{"1", true}, {"0", false}, {"01", false}, {"true", false}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [rm, removed] = cases[i];
    // A separate channel per case gives each its own staging directory and output name.
    std::string channel = "c" + std::to_string(i);
    std::string stage = s.data() + "/recordTemp/p/" + channel + "/d";
    std::filesystem::create_directories(stage);
    // The rm value in the contents ties each output to its own case.
    WriteFile(stage + "/1700000000000-1000.ts", "segment " + rm);
    EXPECT_EQ(Get(s, "/merge/p/" + channel + "/d/" + rm + "/ts").body, kInProgress);
    ASSERT_TRUE(s.WaitForLog("tsMergeByCat " + stage + " ok\n")) << s.Log();
    EXPECT_EQ(Exists(stage), !removed) << "rm=" << rm;
    EXPECT_EQ(ReadFile(s.data() + "/record/p/20231114221320-" + channel + ".ts"), "segment " + rm);
  }
}

TEST(MergeRequest, OtherTypesDoNothing) {
  Server s;
  std::string stage = s.data() + "/recordTemp/p/c/d";
  std::filesystem::create_directories(stage);
  WriteFile(stage + "/1-1000.ts", "x");
  // Types are matched exactly and case-sensitively, so none of these starts a merge.
  for (const char* type : {"MP4", "Ts", "M3U8", "mp4-concat", "zip"}) {
    HttpResponse r = Get(s, std::string("/merge/p/c/d/1/") + type);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kInProgress) << type;
  }
  // Gives a wrongly started merge time to show up before checking that nothing changed.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ListDir(stage), std::vector<std::string>{"1-1000.ts"});
  EXPECT_FALSE(Exists(s.data() + "/record/p"));
  EXPECT_EQ(s.Log().find("tsMerge"), std::string::npos) << s.Log();
}

TEST(MergeRequest, PlaylistIsTheAnswer) {
  Server s;
  std::string stage = s.data() + "/recordTemp/p/c/d";
  std::filesystem::create_directories(stage);
  // The contents do not matter: the playlist is built from the file names alone.
  WriteFile(stage + "/100-2000.ts", "x");
  WriteFile(stage + "/50-1500.ts", "x");
  HttpResponse r = Get(s, "/merge/p/c/d/1/m3u8");
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(r.body.starts_with(stage + "/") && r.body.ends_with(".m3u8")) << r.body;
  // Entries follow start order (50 before 100), and each EXTINF is the name's duration in ms over
  // 1000: 1500 gives 1.500.
  EXPECT_EQ(ReadFile(r.body),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:NO\n#EXT-X-TARGETDURATION:3\n"
            "#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-DISCONTINUITY\n"
            "#EXTINF:1.500,\n50-1500.ts\n#EXTINF:2.000,\n100-2000.ts\n#EXT-X-ENDLIST\n");
  EXPECT_TRUE(s.Log().find("tsGenM3u8 " + stage + " ok\n") != std::string::npos) << s.Log();

  std::string missing = s.data() + "/recordTemp/p/c/none";
  std::string err = "open " + missing + ": no such file or directory";
  // A failed playlist is still answered 200, with the error text as the body.
  r = Get(s, "/merge/p/c/none/1/m3u8");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, err);
  std::string log = s.Log();
  // Two [W] lines are expected: one naming the directory, then a second with the same error, in
  // that order.
  std::size_t first = log.find("\x1b[1;33m[W]\x1b[0m  tsGenM3u8 [" + missing + "] failed " + err + "\n");
  std::size_t second = log.find("\x1b[1;33m[W]\x1b[0m  tsGenM3u8 failed. the err: " + err + "\n");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_NE(second, std::string::npos) << log;
  EXPECT_LT(first, second);
}

}  // namespace
}  // namespace upload::itest
