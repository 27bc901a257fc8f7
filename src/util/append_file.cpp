/*
 * Appends bytes to a file with one write call, creating the file when it is missing, and reports
 * the first failure among open, write and close.
 */
#include "util/append_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/fs.hpp"

namespace upload {

Error AppendFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return SysError("open", path, errno);
  Error err;
  ssize_t n;
  do {
    n = ::write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    err = SysError("write", path, errno);
  } else if (static_cast<std::size_t>(n) < data.size()) {
    err = Error("short write");
  }
  // A close failure is reported only when the write succeeded, so an earlier error takes
  // precedence.
  if (::close(fd) != 0 && !err) err = SysError("close", path, errno);
  return err;
}

}  // namespace upload
