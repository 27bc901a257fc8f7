/*
 * Decodes a gzip stream pulled from another Reader, one member at a time. ReadHeader parses and
 * checks a member's framing and resets a raw-deflate zlib stream. Read feeds buffered input to
 * inflate; at each deflate end, ReadTrailer compares the CRC-32 and length, and then ReadHeader
 * starts the next member. All input passes through one buffer indexed by in_pos_ and in_end_,
 * which Fill refills only when it is empty, so header, deflate data and trailer bytes are taken in
 * order from the same place. Errors are kept in err_ and returned by every later Read.
 */
#include "util/gzip_reader.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

namespace upload {
namespace {

constexpr unsigned char kFlagHeaderCrc = 0x02;
constexpr unsigned char kFlagExtra = 0x04;
constexpr unsigned char kFlagName = 0x08;
constexpr unsigned char kFlagComment = 0x10;
// Longest name or comment accepted, terminator included.
constexpr std::size_t kMaxHeaderString = 512;

Error InvalidHeader() { return Error("gzip: invalid header"); }

// Inside a member the end of the source is never a clean end.
Error NoEof(Error e) { return e.IsEof() ? Error::UnexpectedEof() : e; }

std::uint32_t Le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

// The input buffer holds at least 16 bytes, whatever size is asked for.
GzipReader::GzipReader(Reader& src, std::size_t in_buffer_size)
    : src_(src), in_(new unsigned char[std::max<std::size_t>(in_buffer_size, 16)]),
      in_cap_(std::max<std::size_t>(in_buffer_size, 16)) {}

GzipReader::~GzipReader() {
  // inflateEnd runs only if inflateInit2 succeeded in some earlier ReadHeader.
  if (zs_ready_) inflateEnd(&zs_);
}

boost::asio::awaitable<Error> GzipReader::Fill() {
  // Does nothing while buffered bytes remain, so callers may call it before every use.
  if (in_pos_ < in_end_) co_return Error();
  ReadResult r = co_await src_.Read(std::span<char>(reinterpret_cast<char*>(in_.get()), in_cap_));
  // A zero-length read that carries no error is treated as an unexpected end instead of being
  // retried.
  if (r.n == 0) co_return r.err ? r.err : Error::UnexpectedEof();
  in_pos_ = 0;
  in_end_ = r.n;
  co_return Error();
}

boost::asio::awaitable<Error> GzipReader::ReadFull(unsigned char* dst, std::size_t n, bool update_header_crc) {
  std::size_t got = 0;
  while (got < n) {
    if (Error e = co_await Fill()) {
      // Eof survives only when not one of the n bytes was read. This lets ReadHeader tell a clean
      // end between members from a header that was cut off.
      if (e.IsEof()) co_return got == 0 ? Error::Eof() : Error::UnexpectedEof();
      co_return e;
    }
    std::size_t k = std::min(n - got, in_end_ - in_pos_);
    const unsigned char* p = in_.get() + in_pos_;
    // Header bytes are folded into header_crc_ as they pass, including the extra field and the
    // strings that are skipped.
    if (update_header_crc) header_crc_ = crc32(header_crc_, p, static_cast<uInt>(k));
    if (dst) std::memcpy(dst + got, p, k);
    in_pos_ += k;
    got += k;
  }
  co_return Error();
}

boost::asio::awaitable<Error> GzipReader::SkipString() {
  for (std::size_t i = 0;; ++i) {
    // The count includes the terminator: a 511-byte name plus its zero passes, while a 512th
    // non-zero byte fails.
    if (i >= kMaxHeaderString) co_return InvalidHeader();
    unsigned char c = 0;
    if (Error e = co_await ReadFull(&c, 1, true)) co_return NoEof(e);
    if (c == 0) co_return Error();
  }
}

boost::asio::awaitable<Error> GzipReader::ReadHeader() {
  header_crc_ = crc32(0, nullptr, 0);
  unsigned char h[10];
  // No bytes at all before a member is the clean end of the stream.
  if (Error e = co_await ReadFull(h, sizeof h, true)) co_return e;
  // Checks the two magic bytes and compression method 8 (deflate). The time, extra-flag and OS
  // bytes in h[4..9] are not examined.
  if (h[0] != 0x1f || h[1] != 0x8b || h[2] != 8) co_return InvalidHeader();
  const unsigned char flags = h[3];
  if (flags & kFlagExtra) {
    unsigned char len[2];
    if (Error e = co_await ReadFull(len, 2, true)) co_return NoEof(e);
    // XLEN is two little-endian bytes, so up to 65535 bytes of extra field are skipped unread.
    std::size_t xlen = static_cast<std::size_t>(len[0]) | static_cast<std::size_t>(len[1]) << 8;
    if (Error e = co_await ReadFull(nullptr, xlen, true)) co_return NoEof(e);
  }
  if (flags & kFlagName) {
    if (Error e = co_await SkipString()) co_return e;
  }
  if (flags & kFlagComment) {
    if (Error e = co_await SkipString()) co_return e;
  }
  if (flags & kFlagHeaderCrc) {
    // The header CRC is the low 16 bits of the CRC-32 of every header byte before it. That is why
    // these two bytes are read with update_header_crc false.
    const std::uint32_t want = header_crc_ & 0xffff;
    unsigned char c[2];
    if (Error e = co_await ReadFull(c, 2, false)) co_return NoEof(e);
    if ((static_cast<std::uint32_t>(c[0]) | static_cast<std::uint32_t>(c[1]) << 8) != want) co_return InvalidHeader();
  }
  if (!zs_ready_) {
    // Negative window bits: raw deflate, the gzip framing is handled here.
    if (inflateInit2(&zs_, -MAX_WBITS) != Z_OK) co_return Error("flate: out of memory");
    zs_ready_ = true;
  } else if (inflateReset(&zs_) != Z_OK) {
    co_return Error("flate: internal error");
  }
  crc_ = crc32(0, nullptr, 0);
  size_ = 0;
  co_return Error();
}

boost::asio::awaitable<Error> GzipReader::ReadTrailer() {
  unsigned char t[8];
  if (Error e = co_await ReadFull(t, sizeof t, false)) co_return NoEof(e);
  // The trailer holds the CRC-32 and then the decoded length modulo 2^32, each little-endian.
  if (Le32(t) != crc_ || Le32(t + 4) != size_) co_return Error("gzip: invalid checksum");
  co_return Error();
}

boost::asio::awaitable<Error> GzipReader::Open() {
  // A repeated Open returns the stored error, except that a stream already at its clean end
  // reports success.
  if (opened_) co_return err_.IsEof() ? Error() : err_;
  opened_ = true;
  err_ = co_await ReadHeader();
  co_return err_;
}

boost::asio::awaitable<ReadResult> GzipReader::Read(std::span<char> buf) {
  if (!opened_) {
    if (Error e = co_await Open()) co_return ReadResult{0, e};
  }
  if (err_) co_return ReadResult{0, err_};
  // zlib counts in uInt, so one call offers at most UINT_MAX bytes of buf.
  const std::size_t want = std::min<std::size_t>(buf.size(), UINT_MAX);
  for (;;) {
    if (in_pos_ == in_end_) {
      if (Error e = co_await Fill()) {
        // Running out of source inside deflate data is an unexpected end, and that error becomes
        // sticky.
        err_ = NoEof(e);
        co_return ReadResult{0, err_};
      }
    }
    zs_.next_in = in_.get() + in_pos_;
    zs_.avail_in = static_cast<uInt>(in_end_ - in_pos_);
    zs_.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs_.avail_out = static_cast<uInt>(want);
    const int ret = inflate(&zs_, Z_NO_FLUSH);
    // The read position is recomputed from what inflate left unconsumed, so input that was only
    // partly used is kept for the next call.
    in_pos_ = in_end_ - zs_.avail_in;
    const std::size_t n = want - zs_.avail_out;
    if (n > 0) {
      crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n));
      size_ += static_cast<std::uint32_t>(n);
    }
    // At a member's end, the trailer and the next header are read at once. Bytes already produced
    // are returned first, and any resulting error, Eof included, waits in err_ for the next call.
    // With nothing produced and no error, the loop decodes straight into the next member.
    if (ret == Z_STREAM_END) {
      err_ = co_await ReadTrailer();
      // A further member may follow; nothing at all after the trailer is the end.
      if (!err_) err_ = co_await ReadHeader();
      if (n > 0) co_return ReadResult{n, Error()};
      if (err_) co_return ReadResult{0, err_};
      continue;
    }
    // Z_BUF_ERROR only means no progress was possible, so the loop refills input; any other code
    // is fatal. The offset in the message is zlib's input count for this member, since
    // inflateReset zeroes it.
    if (ret != Z_OK && ret != Z_BUF_ERROR) {
      err_ = ret == Z_MEM_ERROR ? Error("flate: out of memory")
                                : Error("flate: corrupt input before offset " + std::to_string(zs_.total_in));
      if (n > 0) co_return ReadResult{n, Error()};
      co_return ReadResult{0, err_};
    }
    // When inflate produced nothing, the loop fetches more input instead of returning an empty
    // result, which the Reader contract does not allow.
    if (n > 0) co_return ReadResult{n, Error()};
  }
}

}  // namespace upload
