#pragma once
// Streaming gzip (RFC 1952) decoder in front of another Reader. Members that
// follow one another are decoded in turn. Error texts follow the forms the
// clients already know: "gzip: invalid header", "gzip: invalid checksum",
// "unexpected EOF", "flate: corrupt input before offset N".
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "util/error.hpp"
#include "util/reader.hpp"

namespace upload {

class GzipReader : public Reader {
 public:
  // src must outlive the decoder. Nothing is read until Open().
  explicit GzipReader(Reader& src, std::size_t in_buffer_size = 32 * 1024);
  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Reads and checks the first member's header. An empty source gives
  // Error::Eof(), a source that is not gzip "gzip: invalid header".
  boost::asio::awaitable<Error> Open();

  // Decoded bytes; Error::Eof() after the last member's trailer checked out.
  boost::asio::awaitable<ReadResult> Read(std::span<char> buf) override;

 private:
  // Makes input available (in_pos_ < in_end_) or returns the source's error.
  boost::asio::awaitable<Error> Fill();
  // Exactly n bytes into dst (nullptr: skip them). Eof only when nothing at
  // all was read; UnexpectedEof when the source ended part way.
  boost::asio::awaitable<Error> ReadFull(unsigned char* dst, std::size_t n, bool update_header_crc);
  // A zero-terminated header field, at most 512 bytes with the terminator.
  boost::asio::awaitable<Error> SkipString();
  boost::asio::awaitable<Error> ReadHeader();
  boost::asio::awaitable<Error> ReadTrailer();

  Reader& src_;
  std::unique_ptr<unsigned char[]> in_;
  std::size_t in_cap_;
  std::size_t in_pos_ = 0;
  std::size_t in_end_ = 0;

  z_stream zs_{};
  bool zs_ready_ = false;
  bool opened_ = false;
  std::uint32_t header_crc_ = 0;
  std::uint32_t crc_ = 0;    // of the member's decoded bytes
  std::uint32_t size_ = 0;   // of the member's decoded bytes, modulo 2^32
  Error err_;                // sticky: once set, every Read returns it
};

}  // namespace upload
