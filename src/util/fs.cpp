/*
 * Wraps POSIX file calls so that each failure comes back as an Error reading "OP PATH: reason",
 * with the reason lower-cased by ErrnoText. MkdirAll makes the parents first by recursing on the
 * path cut at its last slash. WriteAll loops until every byte is written. AtomicFile writes a
 * hidden temporary file beside the target; Commit renames it over the target, and Abort or the
 * destructor deletes it. The umask is read once into a static, so AtomicFile can give the
 * temporary file the caller's mode with the mask applied.
 */
#include "util/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace upload {

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may not live in buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // Only the first letter is lowered, and only when the second character is not also a capital.
  // "Permission denied" becomes "permission denied", while a text that opens with two capitals
  // keeps its case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error SysError(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.reserve(op.size() + path.size() + 40);
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(errnum));
  return Error(std::move(text));
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  // An existing directory is success and an existing non-directory fails with ENOTDIR, so the
  // recursion stops at the first ancestor that already exists.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return SysError("mkdir", path, ENOTDIR);
  }
  // Make the parent first (the path without its last element and trailing slashes).
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  // Example: "/a/b//" trims to end 4, finds the slash at index 2 and recurses on "/a". A top-level
  // "/a" has its slash at 0 and makes no recursive call.
  std::size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  if (slash != std::string::npos && slash > 0) {
    std::size_t pend = slash;
    while (pend > 0 && path[pend - 1] == '/') --pend;
    if (pend > 0) {
      if (Error e = MkdirAll(path.substr(0, pend), mode)) return e;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another task may have made it meanwhile; that counts as made.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return SysError("mkdir", path, err);
  }
  return Error();
}

Error WriteAll(int fd, const char* data, std::size_t size, const std::string& path_for_errors) {
  while (size > 0) {
    // EINTR is retried and partial writes advance the pointer. A zero-byte write is reported as
    // "short write", so the loop cannot spin forever.
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path_for_errors, errno);
    }
    if (n == 0) return Error("short write");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return Error();
}

mode_t ModeAfterUmask(mode_t mode) {
  // Read once; umask can only be read by setting it, which is not thread safe.
  static const mode_t mask = [] {
    // Setting the mask to 0 and then restoring the old value is how the current mask is read. The
    // function-local static runs this on the first call only.
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }();
  return mode & ~mask;
}

AtomicFile::~AtomicFile() { Abort(); }

Error AtomicFile::Open(const std::string& target, mode_t mode) {
  // Abort runs first, so reopening drops any earlier uncommitted temporary file. The target is
  // recorded before the checks, so errors from later calls still name it.
  Abort();
  target_ = target;
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return SysError("open", target, EISDIR);
  std::size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : target.substr(0, slash);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // Keep the temporary name within NAME_MAX whatever the target's length.
  if (base.size() > 200) base.resize(200);
  std::string tmpl = dir + "/." + base + ".XXXXXX.part";
  // The suffix length 5 keeps ".part" fixed after the six X characters that mkostemps replaces.
  // O_CLOEXEC keeps the descriptor out of child processes.
  int fd = ::mkostemps(tmpl.data(), 5, O_CLOEXEC);
  if (fd < 0) return SysError("open", target, errno);
  // If the mode cannot be set, the temporary file is closed and removed, so nothing is left
  // behind.
  if (::fchmod(fd, ModeAfterUmask(mode)) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return SysError("open", target, err);
  }
  fd_ = fd;
  temp_ = std::move(tmpl);
  return Error();
}

Error AtomicFile::Write(const char* data, std::size_t size) { return WriteAll(fd_, data, size, target_); }

Error AtomicFile::Commit() {
  if (fd_ < 0) return SysError("open", target_, EBADF);
  // fd_ is cleared before the close result is checked, so Abort never closes it a second time. A
  // failed close is reported as a write failure.
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) {
    int err = errno;
    ::unlink(temp_.c_str());
    temp_.clear();
    return SysError("write", target_, err);
  }
  // rename replaces an existing target in one step. On failure the temporary file is unlinked and
  // temp_ is cleared, so the destructor does not try to remove it again.
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    int err = errno;
    ::unlink(temp_.c_str());
    temp_.clear();
    return SysError("open", target_, err);
  }
  temp_.clear();
  return Error();
}

// Can be called any number of times, because each step runs only while its field still holds
// something.
void AtomicFile::Abort() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
}

}  // namespace upload
