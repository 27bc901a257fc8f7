/*
 * Gives each test a fresh directory made by mkdtemp under /tmp, removed with everything in it when
 * the Scratch object is destroyed. Free helpers create, write, read, test and list paths given as
 * full strings, and tests build those paths with operator/, which joins with a single slash.
 */
#pragma once
// A throw-away directory with helpers to lay out staging directories.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace upload::testing {

class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/media-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~Scratch() { std::filesystem::remove_all(path_); }
  // Copying is deleted so that two objects can never remove the same tree.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void MakeDirs(const std::string& path) { std::filesystem::create_directories(path); }

inline void Write(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

inline std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Uses lstat, so a symbolic link counts as present even when its target is missing.
inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Entry names of dir, sorted; empty when it does not exist.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace upload::testing
