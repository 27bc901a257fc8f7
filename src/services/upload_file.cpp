#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/multipart.hpp"
#include "log/log.hpp"
#include "services/upload_service.hpp"
#include "util/fs.hpp"

namespace upload {
namespace {

// A field part is counted to its end but only this much of it is kept and
// logged, so a huge field cannot exhaust memory.
constexpr std::size_t kFieldKeep = 64 * 1024;
constexpr std::size_t kCopyChunk = 256 * 1024;

// Lexical clean form: repeated "/" collapsed, "." dropped, ".." removing
// the element before it, no trailing "/".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::string out;
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    out = "/";
    r = dotdot = 1;
  }
  const std::size_t n = p.size();
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      while (r < n && p[r] != '/') out += p[r++];
    }
  }
  return out.empty() ? "." : out;
}

std::string_view LastElement(std::string_view name) {
  std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Opens the temporary file behind target. A last element of "", "." or
// ".." names FilePath itself or its parent, which an open would refuse as a
// directory; the temporary file must not land beside FilePath either.
Error OpenTarget(AtomicFile& f, const std::string& target, std::string_view last) {
  if (last.empty() || last == "." || last == "..") return SysError("open", target, EISDIR);
  if (target.find('\0') != std::string::npos) return SysError("open", target, EINVAL);
  // An existing file we may not write stays as it is, as with a plain open.
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(target.c_str(), W_OK) != 0 &&
      errno == EACCES)
    return SysError("open", target, EACCES);
  return f.Open(target, ModeAfterUmask(0666));
}

struct CopyResult {
  std::int64_t written = 0;
  Error err;
  bool write_failed = false;  // err came from the file, not the body
};

boost::asio::awaitable<CopyResult> CopyPart(http::Part& part, AtomicFile& f, std::vector<char>& buf) {
  CopyResult c;
  for (;;) {
    ReadResult rr = co_await part.Read(buf);
    if (rr.n == 0) {
      if (!rr.err.IsEof()) c.err = rr.err;
      co_return c;
    }
    if (Error e = f.Write(buf.data(), rr.n)) {
      c.err = std::move(e);
      c.write_failed = true;
      co_return c;
    }
    c.written += static_cast<std::int64_t>(rr.n);
  }
}

boost::asio::awaitable<Error> ReceiveForm(const CommonConf& conf, http::Request& r) {
  std::unique_ptr<http::MultipartReader> mr;
  if (Error e = http::OpenMultipart(r, mr)) co_return e;

  http::MultipartReader::Next next = co_await mr->NextPart();
  if (next.err) co_return next.err;  // "EOF" too: a body without any part
  std::vector<char> buf(kCopyChunk);
  for (;;) {
    http::Part& part = *next.part;
    if (!part.FileName().empty()) {
      std::string_view last = LastElement(part.FileName());
      std::string target = CleanPath(conf.FilePath + "/" + std::string(last));
      AtomicFile f;
      if (Error e = OpenTarget(f, target, last)) {
        co_await part.Skip();
        co_return e;
      }
      CopyResult c = co_await CopyPart(part, f, buf);
      log::Info("receive filename: [{}] form: [{}] size: {}. {}", part.FileName(), part.FormName(), c.written,
                c.err.Text());
      // A failed write means the file was not stored: that is the answer.
      if (c.write_failed) co_return c.err;
      if (!c.err) {
        if (Error e = f.Commit()) co_return e;
      }
      // A body that broke mid-part leaves no file (the temporary one goes
      // with f); the next part's read reports the break.
    } else {
      std::string data;
      std::int64_t total = 0;
      for (;;) {
        ReadResult rr = co_await part.Read(buf);
        if (rr.n == 0) break;  // a broken body shows again at the next part
        std::size_t keep = std::min(rr.n, kFieldKeep - data.size());
        data.append(buf.data(), keep);
        total += static_cast<std::int64_t>(rr.n);
      }
      log::Info("receive form: [{}] data: [{}] total: {}", part.FormName(), data, total);
    }
    next = co_await mr->NextPart();
    if (next.err.IsEof()) co_return Error();  // the closing boundary
    if (next.err) co_return next.err;
  }
}

}  // namespace

boost::asio::awaitable<void> UploadService::UploadFileNew(http::Response& w, http::Request& r) {
  Error err;
  try {
    err = co_await ReceiveForm(*confInfo, r);
  } catch (const std::exception& e) {
    err = Error(e.what());
  }
  if (!err) {
    SendJson(w, r, "success");
    co_return;
  }
  log::Warn("UploadFile err : {}", err.Text());
  SendJson(w, r, "failed. " + err.Text());
}

}  // namespace upload
