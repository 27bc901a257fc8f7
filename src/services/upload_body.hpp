#pragma once
// What the segment and image uploads share: the request body with an
// optional gzip decoder in front, and storing a stream under a file name
// without ever leaving a partial file there.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "util/error.hpp"
#include "util/gzip_reader.hpp"
#include "util/reader.hpp"

namespace upload {

// Bytes read from the body and written to disk at a time. Small enough that
// hundreds of concurrent uploads stay within a few tens of MiB.
inline constexpr std::size_t kUploadPiece = 64 * 1024;
static_assert(kUploadPiece <= 1024 * 1024);

class UploadBody {
 public:
  explicit UploadBody(http::Request& r) : r_(r) {}
  // Puts a gzip decoder in front of the body when Content-Encoding is
  // exactly "gzip" and reads its header at once; the decoder's error else.
  boost::asio::awaitable<Error> Open();
  Reader& reader() { return gz_ ? static_cast<Reader&>(*gz_) : r_.Body(); }

 private:
  http::Request& r_;
  std::optional<GzipReader> gz_;
};

// Streams src to its end into a temporary file beside target (mode 0644
// before umask) and renames it over target only then. On any failure the
// temporary file is removed and an earlier target is left as it was.
// before_write runs once, at the point where the whole body has been read
// and the file is about to be written, or just before an open or write
// error is returned; it never runs when reading the body fails.
boost::asio::awaitable<Error> StoreStream(Reader& src, const std::string& target,
                                          const std::function<void()>& before_write = {});

}  // namespace upload
