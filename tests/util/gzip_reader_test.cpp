#include "util/gzip_reader.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "support/async.hpp"

namespace upload {
namespace {

using testing::RunAwaitable;
using testing::StringReader;

// One gzip member of data made by zlib itself.
std::string Gzip(const std::string& data, int level = Z_DEFAULT_COMPRESSION) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Le16(unsigned v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }

// A member with a hand-made header: flags and optional fields, then the
// deflate data and trailer that zlib produced for data.
std::string GzipWithHeader(const std::string& data, unsigned char flags, const std::string& extra,
                           const std::string& name, const std::string& comment, bool bad_header_crc = false) {
  std::string z = Gzip(data);
  std::string h = {'\x1f', '\x8b', '\x08', static_cast<char>(flags), 0, 0, 0, 0, 0, '\x03'};
  if (flags & 0x04) h += Le16(static_cast<unsigned>(extra.size())) + extra;
  if (flags & 0x08) h += name + std::string(1, '\0');
  if (flags & 0x10) h += comment + std::string(1, '\0');
  if (flags & 0x02) {
    unsigned crc = crc32(0, reinterpret_cast<const Bytef*>(h.data()), static_cast<uInt>(h.size())) & 0xffff;
    if (bad_header_crc) crc ^= 1;
    h += Le16(crc);
  }
  return h + z.substr(10);
}

struct Outcome {
  std::string data;
  std::string error;  // text of the error that ended the stream
  std::size_t largest_read = 0;
};

// Opens a decoder over src (handed out in chunks) and reads it to its end.
Outcome Decode(const std::string& src, std::size_t max_chunk = 0, unsigned seed = 0, std::size_t buf_size = 4096,
               Error end = Error::Eof()) {
  return RunAwaitable([&]() -> boost::asio::awaitable<Outcome> {
    StringReader in(src, max_chunk, seed, end);
    GzipReader gz(in, 64);
    Outcome out;
    if (Error e = co_await gz.Open()) {
      out.error = "open: " + e.Text();
      co_return out;
    }
    std::vector<char> buf(buf_size);
    for (;;) {
      ReadResult r = co_await gz.Read(buf);
      if (r.n == 0) {
        out.error = r.err.Text();
        co_return out;
      }
      EXPECT_FALSE(r.err);
      out.largest_read = std::max(out.largest_read, r.n);
      out.data.append(buf.data(), r.n);
    }
  }());
}

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  // Half random, half repetitive, so the deflate stream has both kinds of blocks.
  for (std::size_t i = 0; i < n; ++i) s[i] = i % 2048 < 1024 ? static_cast<char>(rng()) : static_cast<char>('a' + i % 7);
  return s;
}

TEST(GzipReader, DecodesMembersWhateverTheChunking) {
  const std::string a = RandomBytes(200000, 1);
  const std::string b = "second member";
  struct Case {
    const char* what;
    std::string src;
    std::string want;
  } cases[] = {
      {"one member", Gzip(a), a},
      {"two members decode in turn", Gzip(a) + Gzip(b), a + b},
      {"an empty member between", Gzip(b) + Gzip("") + Gzip(b, 0), b + b},
      {"stored blocks", Gzip(a, 0), a},
      {"header with extra, name, comment and header crc", GzipWithHeader(b, 0x1e, "xx", "seg.ts", "c"), b},
      {"name of 511 bytes", GzipWithHeader(b, 0x08, "", std::string(511, 'n'), ""), b},
  };
  for (const auto& c : cases) {
    for (unsigned seed : {0u, 7u}) {
      // seed 0: one byte at a time, so every boundary falls between reads.
      Outcome out = Decode(c.src, seed ? 9000 : 1, seed);
      EXPECT_EQ(out.error, "EOF") << c.what;
      EXPECT_TRUE(out.data == c.want) << c.what << " size " << out.data.size();
    }
  }
}

TEST(GzipReader, Failures) {
  const std::string b = RandomBytes(5000, 2);
  const std::string z = Gzip(b);
  std::string bad_crc = z;
  bad_crc[z.size() - 8] ^= 1;
  std::string bad_size = z;
  bad_size[z.size() - 1] ^= 1;
  std::string bad_method = z;
  bad_method[2] = 7;
  struct Case {
    const char* what;
    std::string src;
    std::string error;
  } cases[] = {
      {"empty source", "", "open: EOF"},
      {"not gzip", "plain text, long enough", "open: gzip: invalid header"},
      {"not deflate", bad_method, "open: gzip: invalid header"},
      {"header cut short", z.substr(0, 5), "open: unexpected EOF"},
      {"name cut short", GzipWithHeader(b, 0x08, "", "name", "").substr(0, 12), "open: unexpected EOF"},
      {"name of 512 bytes", GzipWithHeader(b, 0x08, "", std::string(512, 'n'), ""), "open: gzip: invalid header"},
      {"wrong header crc", GzipWithHeader(b, 0x02, "", "", "", true), "open: gzip: invalid header"},
      {"checksum", bad_crc, "gzip: invalid checksum"},
      {"size in trailer", bad_size, "gzip: invalid checksum"},
      {"deflate data cut short", z.substr(0, z.size() / 2), "unexpected EOF"},
      {"trailer cut short", z.substr(0, z.size() - 3), "unexpected EOF"},
      {"garbage after a member", z + "this is no gzip", "gzip: invalid header"},
      {"a few bytes after a member", z + "abc", "unexpected EOF"},
      // Block type 3 is reserved: the first deflate byte is already wrong.
      {"reserved block type", z.substr(0, 10) + "\x07" + z.substr(11), "flate: corrupt input before offset 1"},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{0}, std::size_t{1}}) {
      EXPECT_EQ(Decode(c.src, chunk).error, c.error) << c.what << " chunk " << chunk;
    }
  }
}

TEST(GzipReader, SourceErrorsPassThrough) {
  const std::string z = Gzip(RandomBytes(50000, 3));
  const Error reset("read tcp 127.0.0.1:80: connection reset by peer");
  // Cut inside the header, inside the deflate data and inside the trailer.
  for (std::size_t cut : {std::size_t{4}, z.size() / 2, z.size() - 2}) {
    EXPECT_EQ(Decode(z.substr(0, cut), 1000, 5, 4096, reset).error.substr(cut == 4 ? 6 : 0), reset.Text())
        << "cut at " << cut;
  }
}

TEST(GzipReader, OutputComesInPiecesNoLargerThanTheBuffer) {
  // 64 MiB of zeros compress to about 64 KiB: the decoder must hand them out
  // piece by piece rather than expand them at once.
  const std::string big(64 << 20, '\0');
  const std::string z = Gzip(big, 9);
  ASSERT_LT(z.size(), 100000u);
  Outcome out = Decode(z, 0, 0, 1 << 20);
  EXPECT_EQ(out.error, "EOF");
  EXPECT_EQ(out.data.size(), big.size());
  EXPECT_LE(out.largest_read, std::size_t{1} << 20);
}

}  // namespace
}  // namespace upload
