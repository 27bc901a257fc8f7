/*
 * Catalogues a staging directory and writes HLS playlists of it. ListTsNames reads the entries in
 * byte order with ReadDirSorted, skips subdirectories and vanished entries through IsDirEntry,
 * keeps names that ParseSegmentName accepts, and finally sorts them by start. M3u8Text renders the
 * playlist from that listing, always rebuilding each segment's file name from its numbers.
 * GenFilesToM3u8 writes the text into the same directory, and TsGenM3u8 adds the path building and
 * a log line.
 */
#include "media/catalogue.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "log/log.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace upload {
namespace {

struct DirEntry {
  std::string name;
  // The d_type from readdir; DT_UNKNOWN where the file system does not report it.
  unsigned char type;
};

// All entries except "." and "..", sorted by name in byte order.
Error ReadDirSorted(const std::string& dir, std::vector<DirEntry>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return SysError("open", dir, errno);
  for (;;) {
    // errno is cleared so that a null from readdir can be told apart: end of directory leaves it
    // 0, while a failure sets it.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return SysError("readdirent", dir, err);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back({std::string(name), e->d_type});
  }
  // A fixed byte order makes the running min_start in ListTsNames the same on every run.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return Error();
}

// Whether the entry is a directory, by its own type (links not followed).
// Returns false in *present when it vanished meanwhile.
Error IsDirEntry(const std::string& dir, const DirEntry& e, bool* is_dir, bool* present) {
  *present = true;
  // A known type is used as is: a symbolic link reports DT_LNK, so it counts as a file even when
  // it points to a directory.
  if (e.type != DT_UNKNOWN) {
    *is_dir = e.type == DT_DIR;
    return Error();
  }
  std::string path = dir + "/" + e.name;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    // An entry removed between readdir and lstat is skipped instead of failing the listing.
    if (errno == ENOENT) {
      *present = false;
      return Error();
    }
    return SysError("lstat", path, errno);
  }
  *is_dir = S_ISDIR(st.st_mode);
  return Error();
}

bool ParseSegmentName(std::string_view name, TsName* out) {
  if (name.size() < 3 || !name.ends_with(".ts")) return false;
  // The trailing run of '.', 't' and 's' goes, not just one ".ts".
  std::size_t end = name.find_last_not_of(".ts");
  // Example: "1000-2000.ts" cuts to "1000-2000"; a name made only of '.', 't' and 's' cuts to
  // empty and is then rejected for lacking a hyphen.
  std::string_view cut = end == std::string_view::npos ? std::string_view{} : name.substr(0, end + 1);
  std::size_t hyphen = cut.find('-');
  // Exactly one hyphen is required, so "a-b-c.ts" and a negative start such as "-5-10.ts" are both
  // rejected.
  if (hyphen == std::string_view::npos || cut.find('-', hyphen + 1) != std::string_view::npos) return false;
  out->CurMs = ParseInt64Clamp(cut.substr(0, hyphen));
  out->CurDur = ParseInt64Clamp(cut.substr(hyphen + 1));
  return true;
}

}  // namespace

void SortTsName(TsNameSlice& names) {
  // std::sort is not stable, so segments with equal starts may come out in any order.
  std::sort(names.begin(), names.end(), [](const TsName& a, const TsName& b) { return a.CurMs < b.CurMs; });
}

std::string TsFileName(const TsName& n) { return fmt::format("{}-{}.ts", n.CurMs, n.CurDur); }

TsListing ListTsNames(const std::string& dir) {
  TsListing out;
  std::vector<DirEntry> entries;
  if (Error err = ReadDirSorted(dir, entries)) {
    out.err = std::move(err);
    return out;
  }
  for (const DirEntry& e : entries) {
    bool is_dir = false;
    bool present = true;
    // Any lstat failure other than a vanished entry discards the whole listing and returns only
    // the error.
    if (Error err = IsDirEntry(dir, e, &is_dir, &present)) return TsListing{{}, 0, 0, std::move(err)};
    if (!present || is_dir) continue;
    TsName n;
    if (!ParseSegmentName(e.name, &n)) continue;
    out.names.push_back(n);
    if (n.CurDur > out.max_dur) out.max_dur = n.CurDur;
    if (out.min_start == 0 || n.CurMs < out.min_start) out.min_start = n.CurMs;
  }
  SortTsName(out.names);
  return out;
}

std::string M3u8Text(const TsNameSlice& names, std::int64_t max_dur) {
  std::string body;
  char dur[64];
  for (const TsName& n : names) {
    // Milliseconds become seconds with three decimals: 2500 gives "2.500".
    std::snprintf(dur, sizeof dur, "%.3f", static_cast<double>(n.CurDur) / 1000);
    body += fmt::format("#EXTINF:{},\n{}\n", dur, TsFileName(n));
  }
  body += "#EXT-X-ENDLIST\n";
  // The target duration is the whole seconds of the longest segment plus one: 2500 gives 3, and
  // 3000 gives 4.
  std::string text = fmt::format(
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:NO\n#EXT-X-TARGETDURATION:{}\n"
      "#EXT-X-MEDIA-SEQUENCE:{}\n#EXT-X-DISCONTINUITY\n",
      max_dur / 1000 + 1, 0);
  return text + body;
}

M3u8Result GenFilesToM3u8(const std::string& dir) {
  TsListing list = ListTsNames(dir);
  if (list.err) return {"", 0, std::move(list.err)};
  std::string text = M3u8Text(list.names, list.max_dur);
  // The name comes from the current Unix second, so two calls on one directory within the same
  // second use one path, and O_TRUNC replaces the earlier text.
  std::string path = fmt::format("{}/{}.m3u8", dir, NowNanos() / 1000000000);
  // Path and min_start are filled in before opening, so they are returned even when writing fails.
  M3u8Result out{path, list.min_start, Error()};
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    out.err = SysError("open", path, errno);
    return out;
  }
  out.err = WriteAll(fd, text.data(), text.size(), path);
  // A close error is reported only when the write succeeded, so the first error is kept.
  if (::close(fd) != 0 && !out.err) out.err = SysError("close", path, errno);
  return out;
}

PlaylistResult TsGenM3u8(const std::string& root, const std::string& productId, const std::string& channel,
                         const std::string& dayStr) {
  std::string dir = fmt::format("{}/{}/{}/{}", root, productId, channel, dayStr);
  M3u8Result res = GenFilesToM3u8(dir);
  if (res.err) {
    log::Warn("tsGenM3u8 [{}] failed {}", dir, res.err.Text());
  } else {
    log::Info("tsGenM3u8 {} ok", dir);
  }
  // min_start is not carried into PlaylistResult.
  return {std::move(res.path), std::move(res.err)};
}

}  // namespace upload
