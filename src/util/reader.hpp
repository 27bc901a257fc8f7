#pragma once
// A pull stream of bytes read by coroutines: the request body, a gzip
// decoder in front of it, a multipart part.
#include <cstddef>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "util/error.hpp"

namespace upload {

struct ReadResult {
  std::size_t n = 0;
  Error err;  // set only when n == 0; Error::Eof() at the end of the stream
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes (buf is never empty). Returns n > 0 and no
  // error, or n == 0 and an error (Eof at the end).
  virtual boost::asio::awaitable<ReadResult> Read(std::span<char> buf) = 0;
};

}  // namespace upload
