/*
 * Tests Cmd, which runs a program and returns its standard output in output and any failure in
 * err; Sh runs a script through sh -c. The cases cover output capture and the log line, large
 * output, what the child inherits, how non-zero exits and signals become error text, and lookup
 * through PATH. For the lookup cases a fixture saves and restores PATH and the working directory.
 */
#include "util/child_process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace upload {
namespace {

CmdResult Sh(const std::string& script) { return Cmd("sh", {"-c", script}); }

TEST(Cmd, CapturesStandardOutputAndLogsTheList) {
  ::testing::internal::CaptureStdout();
  CmdResult res = Sh("printf 'a  b'; echo to-stderr >&2");
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.output, "a  b");
  // Warning level, list in brackets, arguments with blanks kept whole.
  EXPECT_NE(log.find("\x1b[1;33m[W]\x1b[0m  Cmd [sh -c printf 'a  b'; echo to-stderr >&2]\n"), std::string::npos)
      << log;
}

TEST(Cmd, LargeOutputIsCollectedWhole) {
  CmdResult res = Sh("head -c 5000000 /dev/zero");
  EXPECT_FALSE(res.err);
  EXPECT_EQ(res.output.size(), 5000000u);
}

TEST(Cmd, ChildGetsNullInputAndOnlyStandardDescriptors) {
  int plain = ::open("/dev/null", O_RDONLY);
  // F_DUPFD makes a copy numbered 100 or higher without close-on-exec, so only Cmd itself can keep
  // it out of the child.
  int leaked = ::fcntl(plain, F_DUPFD, 100);  // no close-on-exec
  ASSERT_GE(leaked, 100);
  // cat ends at once and prints nothing only if standard input is null, and ls then lists the
  // descriptors the child holds.
  CmdResult res = Sh("cat; ls /proc/self/fd");
  ::close(leaked);
  ::close(plain);
  EXPECT_FALSE(res.err);
  // 3 is ls's own listing of the directory.
  EXPECT_EQ(res.output, "0\n1\n2\n3\n");
}

TEST(Cmd, EndOtherThanZeroIsAnError) {
  // Blocked signals in the caller must not reach the child.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  // SIGTERM is blocked here, and the kill -TERM case expects the child to die of it, which needs
  // the child's mask cleared. The old mask is restored after the loop.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  struct Case {
    std::string script;
    std::string want_err;
    std::string want_out;
  };
  const std::vector<Case> cases = {
      {"echo out; exit 3", "exit status 3", "out\n"},
      {"exit 255", "exit status 255", ""},
      {"kill -KILL $$", "signal: killed", ""},
      {"kill -TERM $$", "signal: terminated", ""},
      {"kill -SEGV $$", "signal: segmentation fault", ""},
      {"kill -XCPU $$", "signal: CPU time limit exceeded", ""},
  };
  for (const Case& c : cases) {
    CmdResult res = Sh(c.script);
    EXPECT_EQ(res.err.Text(), c.want_err) << c.script;
    EXPECT_EQ(res.output, c.want_out) << c.script;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

class CmdPathLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/path-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const char* p = std::getenv("PATH");
    saved_path_ = p ? p : "";
    char buf[4096];
    saved_cwd_ = ::getcwd(buf, sizeof buf);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ASSERT_EQ(::chdir(saved_cwd_.c_str()), 0);
    std::filesystem::remove_all(dir_);
  }
  void Script(const std::string& path, const std::string& body, mode_t mode) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), mode);
  }
  std::string dir_, saved_path_, saved_cwd_;
};

TEST_F(CmdPathLookup, FirstExecutableCandidateWins) {
  std::filesystem::create_directories(dir_ + "/isdir/prog");
  Script(dir_ + "/noexec/prog", "echo noexec", 0644);
  Script(dir_ + "/groupexec/prog", "echo groupexec", 0610);
  Script(dir_ + "/later/prog", "echo later", 0755);
  // Candidates in search order are a missing directory, a directory named prog, a file without
  // execute bits, a file with only the group execute bit, and then a 0755 file. The test expects
  // the group-execute file to win.
  std::string path = dir_ + "/missing:" + dir_ + "/isdir:" + dir_ + "/noexec:" + dir_ + "/groupexec:" + dir_ + "/later";
  ::setenv("PATH", path.c_str(), 1);
  CmdResult res = Cmd("prog", {});
  EXPECT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.output, "groupexec\n");
}

TEST_F(CmdPathLookup, EmptyEntryIsTheCurrentDirectory) {
  Script(dir_ + "/prog", "echo here", 0755);
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  ::setenv("PATH", "/nonexistent::/also-nonexistent", 1);
  CmdResult res = Cmd("prog", {});
  EXPECT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.output, "here\n");
}

TEST_F(CmdPathLookup, NotFound) {
  // Mode 0644 has no execute bit, so a file by that name exists but must not be chosen.
  Script(dir_ + "/ffmpeg", "exit 0", 0644);
  ::setenv("PATH", dir_.c_str(), 1);
  CmdResult res = Cmd("ffmpeg", {"-i", "x"});
  EXPECT_EQ(res.err.Text(), "exec: \"ffmpeg\": executable file not found in $PATH");
  EXPECT_EQ(res.output, "");
  ::setenv("PATH", "", 1);
  EXPECT_EQ(Cmd("sh", {}).err.Text(), "exec: \"sh\": executable file not found in $PATH");
}

}  // namespace
}  // namespace upload
