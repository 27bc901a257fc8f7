#pragma once
// File-system helpers whose errors read "OP PATH: reason", the reason being
// the system's text in lower case ("no such file or directory").
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace upload {

// "OP PATH: reason" for errno value errnum.
Error SysError(std::string_view op, std::string_view path, int errnum);
// The system's reason text for errnum, lower case ("permission denied").
std::string ErrnoText(int errnum);

// true when the path can be stat'ed; false when it does not exist or on any
// other failure (callers look only at the boolean).
bool PathExists(const std::string& path);

// Makes path and all missing parents with mode (before umask). A directory
// made meanwhile by someone else counts as made. Errors: "mkdir PATH: reason".
Error MkdirAll(const std::string& path, mode_t mode = 0755);

// Writes all bytes to fd; "write PATH: reason" on failure.
Error WriteAll(int fd, const char* data, std::size_t size, const std::string& path_for_errors);

// A file written under a temporary name in the target's directory and
// renamed over the target only by Commit(). Until then an earlier file of
// the target's name is untouched; the temporary file is removed when the
// object is destroyed without a commit. Temporary names look like
// ".NAME.XXXXXX.part" so they never end in ".ts" nor collide.
class AtomicFile {
 public:
  AtomicFile() = default;
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Creates the temporary file with mode as an open(2) would (the process
  // umask applied; passing an already masked mode is harmless).
  // Errors name the target: "open TARGET: reason".
  Error Open(const std::string& target, mode_t mode);
  // "write TARGET: reason" on failure.
  Error Write(const char* data, std::size_t size);
  // Renames into place. "open TARGET: reason" when the rename fails (the
  // target is a directory, for instance).
  Error Commit();
  // Removes the temporary file (also done by the destructor).
  void Abort();

  int fd() const { return fd_; }
  const std::string& target() const { return target_; }
  const std::string& temp_path() const { return temp_; }

 private:
  int fd_ = -1;
  std::string target_;
  std::string temp_;
};

// mode with the process umask applied (read once at start-up).
mode_t ModeAfterUmask(mode_t mode);

}  // namespace upload
