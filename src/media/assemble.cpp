#include "media/assemble.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"
#include "media/background.hpp"
#include "media/catalogue.hpp"
#include "util/child_process.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace upload {
namespace {

Error RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return SysError("unlinkat", path, ec.value());
  return Error();
}

// Copies the rest of in_fd to the end of out_fd. The kernel copies in place
// where it can; elsewhere bounded pieces go through a buffer, so memory
// stays flat whatever the segment's size.
Error CopyFd(int in_fd, const std::string& in_path, int out_fd, const std::string& out_path) {
  for (;;) {
    ssize_t n = ::copy_file_range(in_fd, nullptr, out_fd, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) return Error();
    if (errno == EINTR) continue;
    break;  // not supported here, or failing: the plain copy names the failing side
  }
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in_fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", in_path, errno);
    }
    if (n == 0) return Error();
    if (Error err = WriteAll(out_fd, buf.data(), static_cast<std::size_t>(n), out_path)) return err;
  }
}

Error AppendSegment(const std::string& seg_path, AtomicFile& out) {
  int fd = ::open(seg_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", seg_path, errno);
  Error err = CopyFd(fd, seg_path, out.fd(), out.target());
  ::close(fd);
  return err;
}

// A name beside the output for ffmpeg to write to: it ends in ".part.mp4" so
// that ffmpeg picks its MP4 writer, never ends in ".ts", and is unique within
// the process (and across processes through the pid). It is not made in
// advance: ext4 starts writing back a file closed after an O_TRUNC open,
// which ffmpeg's -y would do to an existing one, and that slowed every run.
std::string Mp4TempPath(const std::string& dir, const std::string& name) {
  static std::atomic<unsigned long> counter{0};
  return fmt::format("{}/.{}.{}-{}.part.mp4", dir, name, ::getpid(), ++counter);
}

}  // namespace

void TsMergeByUri(const std::string& stageRoot, const std::string& outRoot, const std::string& productId,
                  const std::string& channel, const std::string& dayStr, bool rm) {
  std::string stage = fmt::format("{}/{}/{}/{}", stageRoot, productId, channel, dayStr);
  std::string out_dir = fmt::format("{}/{}", outRoot, productId);
  DaySlot slot(stage);

  if (!PathExists(out_dir)) {
    if (Error err = MkdirAll(out_dir, 0755)) {
      log::Warn("tsMergeByUri [{}] create out path [{}] failed {}", stage, out_dir, err.Text());
      return;
    }
  }
  M3u8Result m3u8 = GenFilesToM3u8(stage);
  if (m3u8.err) {
    log::Warn("tsMergeByUri [{}] failed {}", stage, m3u8.err.Text());
    return;
  }
  std::string name = fmt::format("{}-{}.mp4", TimeFormatToSecond(m3u8.min_start), channel);
  std::string out_path = fmt::format("{}/{}", out_dir, name);
  std::string temp = Mp4TempPath(out_dir, name);

  CmdResult res = Cmd("ffmpeg", {"-i", m3u8.path, "-loglevel", "quiet", "-c", "copy", "-absf", "aac_adtstoasc",
                                 "-movflags", "faststart", "-y", temp});
  if (!res.err && ::rename(temp.c_str(), out_path.c_str()) != 0) {
    res.err = Error(fmt::format("rename {} {}: {}", temp, out_path, ErrnoText(errno)));
  }
  if (res.err) {
    ::unlink(temp.c_str());
    log::Warn("tsMergeByUri [{}] failed {}, output: {}", stage, res.err.Text(), res.output);
    return;
  }
  if (rm) {
    if (Error err = RemoveAll(stage)) log::Info("tsMergeByUri {} remove temp dir err: {}", stage, err.Text());
  }
  log::Info("tsMergeByUri {} ok", stage);
}

Error GenFileCat(const std::string& stageDir, const std::string& outDir, const std::string& channel) {
  TsListing list = ListTsNames(stageDir);
  if (list.err) return list.err;
  std::string out_path = fmt::format("{}/{}-{}.ts", outDir, TimeFormatToSecond(list.min_start), channel);
  if (list.names.empty()) {
    ::unlink(out_path.c_str());  // nothing to join: no output, and none left from before
    return Error();
  }
  AtomicFile out;
  if (Error err = out.Open(out_path, 0644)) return err;
  for (const TsName& n : list.names) {
    // Read under the re-made name, which need not be the name on disk.
    if (Error err = AppendSegment(fmt::format("{}/{}-{}.ts", stageDir, n.CurMs, n.CurDur), out)) return err;
  }
  return out.Commit();
}

Error TsMergeByCat(const std::string& stageRoot, const std::string& outRoot, const std::string& productId,
                   const std::string& channel, const std::string& dayStr, bool rm) {
  std::string stage = fmt::format("{}/{}/{}/{}", stageRoot, productId, channel, dayStr);
  std::string out_dir = fmt::format("{}/{}", outRoot, productId);
  DaySlot slot(stage);

  if (!PathExists(stage)) return Error();
  if (!PathExists(out_dir)) {
    if (Error err = MkdirAll(out_dir, 0755)) {
      log::Warn("tsMergeByCat [{}] create out path [{}] failed {}", stage, out_dir, err.Text());
      return err;
    }
  }
  if (Error err = GenFileCat(stage, out_dir, channel)) {
    log::Warn("tsMergeByCat [{}] failed {}", stage, err.Text());
    return err;
  }
  if (rm) {
    if (Error err = RemoveAll(stage)) log::Info("tsMergeByCat {} remove temp dir err: {}", stage, err.Text());
  }
  log::Info("tsMergeByCat {} ok", stage);
  return Error();
}

}  // namespace upload
