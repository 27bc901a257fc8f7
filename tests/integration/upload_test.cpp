// Segment (/putObject) and image (/putImage) uploads against the real binary.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace upload::itest {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Shared segment start in milliseconds; tests that check its day directory pin the server's TZ so
// that day is fixed.
constexpr std::int64_t kMs = 1700000000000;  // 2023-11-14 22:13:20 UTC

// Deterministic filler: the same seed always yields the same bytes, so a stored file can be
// compared exactly with what was sent.
std::string Bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Compresses data into one gzip member in a single pass. Window bits 15 + 16 select the gzip
// wrapper (10-byte header; CRC32 and length trailer) instead of the zlib one. The deflateBound
// size plus slack lets one Z_FINISH call finish, and the string is then cut to total_out.
std::string Gzip(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Builds the route from raw text, so cases can send spellings the server must read as numbers,
// such as a leading '+', leading zeros or "-0".
std::string SegTarget(const std::string& product, const std::string& channel, const std::string& ms,
                      const std::string& dur) {
  return "/putObject/" + product + "/" + channel + "/" + ms + "/" + dur;
}

// Expected Authorization value: lower-case MD5 hex of "product/channel/ms/dur" with the key
// appended and the numbers in plain decimal, so a route written "+0001700000000000" is signed as
// 1700000000000.
std::string Sign(const std::string& product, const std::string& channel, std::int64_t ms, std::int64_t dur,
                 const std::string& key = "secret") {
  return Md5Hex(product + "/" + channel + "/" + std::to_string(ms) + "/" + std::to_string(dur) + key);
}

// Paths of everything below root, relative, directories marked with a trailing "/".
std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overloads stop the walk instead of throwing, so a missing root, or one that is
  // a plain file, yields an empty list.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out.push_back(fs::relative(it->path(), root).string() + (it->is_directory() ? "/" : ""));
  }
  // Sorting makes results comparable with fixed vectors; a directory's "x/" entry sorts just
  // before its own contents, so a day directory precedes its file.
  std::sort(out.begin(), out.end());
  return out;
}

int Mode(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return -1;
  // A missing path gives -1, which never equals an expected mode.
  return st.st_mode & 07777;
}

std::size_t Count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  // Restarting at p + 1 counts overlapping matches too.
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// Polls the server's log every 10 ms until text occurs at least n times, and gives up after 10
// seconds so the caller can fail instead of hanging.
bool WaitForCount(const Server& s, const std::string& text, std::size_t n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Count(s.Log(), text) < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// ---------------------------------------------------------------- segments

TEST(PutObject, StoresTheExactBytesUnderTheLocalDay) {
  // The same instant is the 14th in UTC and already the 15th eight hours east.
  struct {
    const char* tz;
    const char* day;
  } zones[] = {{"TZ=UTC", "20231114"}, {"TZ=CST-8", "20231115"}};
  const std::string body = Bytes(3 * 1024 * 1024 + 17, 1);  // several pieces
  for (const auto& z : zones) {
    ServerOptions o;
    // The server's TZ decides which day directory the instant lands in.
    o.extra_env = {z.tz};
    Server s(o);
    auto r = Request(s.port(), "PUT", SegTarget("p1", "ch0", std::to_string(kMs), "2000"), body,
                     {{"Authorization", Sign("p1", "ch0", kMs, 2000)}});
    EXPECT_EQ(r.status, 200) << z.tz;
    // A success answer is "0-" followed by the number of bytes received.
    EXPECT_EQ(r.body, "0-" + std::to_string(body.size())) << z.tz;
    const std::string file = s.data() + "/record/p1/ch0/" + z.day + "/1700000000000-2000.ts";
    EXPECT_TRUE(ReadFile(file) == body) << z.tz;
    EXPECT_EQ(Mode(file), 0644);
    EXPECT_EQ(Mode(s.data() + "/record/p1/ch0/" + z.day), 0755);
    // The whole tree proves nothing else was created, such as a leftover temporary file.
    EXPECT_EQ(Tree(s.data() + "/record"), (std::vector<std::string>{
                                               "p1/", "p1/ch0/", std::string("p1/ch0/") + z.day + "/",
                                               std::string("p1/ch0/") + z.day + "/1700000000000-2000.ts"}));
    EXPECT_NE(s.Log().find("resp [/putObject/p1/ch0/1700000000000/2000] [0-" + std::to_string(body.size()) + "]"),
              std::string::npos);
  }
}

TEST(PutObject, RouteNumbersAreSignedAndStoredInPlainDecimal) {
  ServerOptions o;
  o.extra_env = {"TZ=UTC"};
  Server s(o);
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct {
    std::string ms, dur;
    std::int64_t signed_ms, signed_dur;
    std::string file;  // below record/p/c/
  } cases[] = {
      {"+0001700000000000", "0002000", kMs, 2000, "20231114/1700000000000-2000.ts"},
      {"-1000", "-5", -1000, -5, "19691231/-1000--5.ts"},
      {"99999999999999999999", "1", kMax, 1, "/9223372036854775807-1.ts"},
  };
  // Each route is signed with the numbers as the server reads them: "+0001700000000000" and
  // "0002000" as 1700000000000 and 2000, "-1000" and "-5" kept negative, and a start beyond int64
  // clamped to its maximum. The file name uses the same plain decimals, and -1000 ms falls on
  // 19691231 in UTC.
  for (const auto& c : cases) {
    auto r = Request(s.port(), "POST", SegTarget("p", "c", c.ms, c.dur), "x",
                     {{"Authorization", Sign("p", "c", c.signed_ms, c.signed_dur)}});
    EXPECT_EQ(r.body, "0-1") << c.ms;
  }
  auto files = Tree(s.data() + "/record/p/c");
  for (const auto& c : cases) {
    bool found = false;
    // Suffix match, because the test does not fix the day directory of the clamped start; the
    // leading '/' in that case makes the whole file name match.
    for (const auto& f : files) found |= f.size() >= c.file.size() && f.compare(f.size() - c.file.size(), c.file.size(), c.file) == 0;
    EXPECT_TRUE(found) << c.file;
  }
}

TEST(PutObject, RefusalsLeaveNothingBehind) {
  Server s;
  const std::string ok = Sign("p", "c", kMs, 2000);
  const std::string target = SegTarget("p", "c", std::to_string(kMs), "2000");
  std::string upper = ok;
  // An upper-case copy of a valid signature, which the server refuses, so the comparison is
  // case-sensitive.
  for (auto& ch : upper) ch = static_cast<char>(toupper(ch));
  struct {
    const char* what;
    std::string target;
    std::string body;
    Headers headers;
    std::string answer;
  } cases[] = {
      {"ms 0", SegTarget("p", "c", "0", "2000"), "x", {{"Authorization", ok}}, "403-args miss"},
      {"ms not a number", SegTarget("p", "c", "12ab", "2000"), "x", {{"Authorization", ok}}, "403-args miss"},
      {"dur 0", SegTarget("p", "c", std::to_string(kMs), "-0"), "x", {{"Authorization", ok}}, "403-args miss"},
      {"no signature", target, "x", {}, "403-authorization  failed"},
      {"upper-case signature", target, "x", {{"Authorization", upper}}, "403-authorization " + upper + " failed"},
      {"signed with leading zeros", SegTarget("p", "c", "0" + std::to_string(kMs), "2000"), "x",
       {{"Authorization", Md5Hex("p/c/0" + std::to_string(kMs) + "/2000secret")}},
       "403-authorization " + Md5Hex("p/c/0" + std::to_string(kMs) + "/2000secret") + " failed"},
      {"no body, no length", target, "", {{"Authorization", ok}}, "403-content length is not assigned"},
      {"length 0", target, "", {{"Authorization", ok}, {"Content-Length", "0"}}, "403-content length is not assigned"},
      {"gzip that is not gzip", target, "plain bytes here", {{"Authorization", ok}, {"Content-Encoding", "gzip"}},
       "403-gzip: invalid header"},
  };
  // Refusals keep HTTP status 200 and carry "403-" plus a reason in the body. "-0" reads as
  // duration 0, an absent signature leaves two spaces in the echoed text, and a route with leading
  // zeros must be signed in plain decimal, not as written.
  for (const auto& c : cases) {
    auto r = Request(s.port(), "PUT", c.target, c.body, c.headers);
    EXPECT_EQ(r.status, 200) << c.what;
    EXPECT_EQ(r.body, c.answer) << c.what;
  }
  // A chunked body has its Content-Length removed by the server.
  Conn conn(s.port());
  // Sent by hand so the body is chunk-encoded; the refusal matches the no-length cases above.
  conn.Send("PUT " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + ok +
            "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(conn.ReadResponse().body, "403-content length is not assigned");
  // Every refusal, the gzip one included, happened before any directory was made under record.
  EXPECT_TRUE(Tree(s.data() + "/record").empty());
}

TEST(PutObject, GzipBodiesAreStoredDecoded) {
  Server s;
  // Random bytes followed by a long run of one letter, so the compressed stream holds both poorly
  // and well compressible data.
  const std::string a = Bytes(300000, 2) + std::string(500000, 'z');
  const std::string b = "second member";
  const std::string target = SegTarget("p", "c", std::to_string(kMs), "2000");
  const std::string file_dir = s.data() + "/record/p/c";
  std::string bad_crc = Gzip(a);
  // The gzip trailer is CRC32 then length, four bytes each, so size - 6 lies in the CRC: the data
  // decodes and only the checksum check fails.
  bad_crc[bad_crc.size() - 6] ^= 0x40;
  struct {
    const char* what;
    std::string body;
    std::string encoding;
    std::string answer;
    std::string stored;  // empty: no file
  } cases[] = {
      {"one member", Gzip(a), "gzip", "0-" + std::to_string(Gzip(a).size()), a},
      {"two members", Gzip(a) + Gzip(b), "gzip", "0-" + std::to_string(Gzip(a).size() + Gzip(b).size()), a + b},
      {"other letter case is no encoding", Gzip(b), "GZIP", "0-" + std::to_string(Gzip(b).size()), Gzip(b)},
      {"corrupted", bad_crc, "gzip", "403-gzip: invalid checksum", ""},
      {"truncated", Gzip(a).substr(0, 1000), "gzip", "403-unexpected EOF", ""},
      {"corrupt deflate data", Gzip(a).substr(0, 10) + "\x07" + Gzip(a).substr(11), "gzip",
       "403-flate: corrupt input before offset 1", ""},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty record tree, so a file can only come from this upload.
    fs::remove_all(s.data() + "/record");
    auto r = Request(s.port(), "PUT", target, c.body,
                     {{"Authorization", Sign("p", "c", kMs, 2000)}, {"Content-Encoding", c.encoding}});
    // The answer counts the bytes received, which for gzip is the compressed size. Two members
    // decode into one concatenated file, and "GZIP" is not matched, so those bytes are stored as
    // sent. Byte 10 is the first after the 10-byte gzip header, so the last case breaks the
    // deflate data itself.
    EXPECT_EQ(r.body, c.answer) << c.what;
    auto tree = Tree(file_dir);
    if (c.stored.empty()) {
      // The day directory may remain, never a file.
      for (const auto& f : tree) EXPECT_EQ(f.back(), '/') << c.what << ": " << f;
    } else {
      // The day directory and the file; tree[1] is the file because "day/" sorts before
      // "day/name".
      ASSERT_EQ(tree.size(), 2u) << c.what;
      EXPECT_TRUE(ReadFile(file_dir + "/" + tree[1]) == c.stored) << c.what;
    }
  }
}

TEST(PutObject, AFailedReuploadLeavesTheFirstFileIntact) {
  ServerOptions o;
  o.extra_env = {"TZ=UTC"};
  Server s(o);
  const std::string target = SegTarget("p", "c", std::to_string(kMs), "2000");
  const std::string dir = s.data() + "/record/p/c/20231114";
  const std::string sig = Sign("p", "c", kMs, 2000);
  const std::string first = Bytes(2 * 1024 * 1024, 3);
  ASSERT_EQ(Request(s.port(), "PUT", target, first, {{"Authorization", sig}}).body, "0-" + std::to_string(first.size()));

  // The client declares 4 MiB, sends 1 MiB and goes away.
  {
    Conn conn(s.port());
    conn.Send("PUT " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + sig + "\r\nContent-Length: " +
              std::to_string(4 << 20) + "\r\n\r\n" + Bytes(1 << 20, 4));
  }
  // The server logs an answer for each upload it handles, so a second resp line means it has
  // finished with the aborted one before the directory is inspected.
  ASSERT_TRUE(WaitForCount(s, "resp [/putObject/", 2));
  // A gzip body whose checksum is wrong.
  std::string bad = Gzip(Bytes(100000, 5));
  // size - 5 is the last CRC32 byte of the trailer.
  bad[bad.size() - 5] ^= 1;
  EXPECT_EQ(Request(s.port(), "PUT", target, bad, {{"Authorization", sig}, {"Content-Encoding", "gzip"}}).body,
            "403-gzip: invalid checksum");
  // Neither failure replaced or truncated the first file, and no partial file sits beside it.
  EXPECT_EQ(ListDir(dir), std::vector<std::string>{"1700000000000-2000.ts"});
  EXPECT_TRUE(ReadFile(dir + "/1700000000000-2000.ts") == first);

  // A complete re-upload replaces it.
  EXPECT_EQ(Request(s.port(), "PUT", target, "new", {{"Authorization", sig}}).body, "0-3");
  EXPECT_EQ(ReadFile(dir + "/1700000000000-2000.ts"), "new");
  EXPECT_EQ(ListDir(dir), std::vector<std::string>{"1700000000000-2000.ts"});
}

TEST(PutObject, FileSystemErrorsNameTheFinalPath) {
  ServerOptions o;
  o.extra_env = {"TZ=UTC"};
  Server s(o);
  const std::string sig = Sign("p", "c", kMs, 2000);
  const std::string target = SegTarget("p", "c", std::to_string(kMs), "2000");
  // The segment's name is taken by a directory.
  const std::string file = s.data() + "/record/p/c/20231114/1700000000000-2000.ts";
  // create_directories on the file's own path turns that name into a directory.
  fs::create_directories(file);
  // The error names the segment's final path, and the directory in its place is left untouched.
  EXPECT_EQ(Request(s.port(), "PUT", target, "abc", {{"Authorization", sig}}).body,
            "403-open " + file + ": is a directory");
  EXPECT_EQ(ListDir(s.data() + "/record/p/c/20231114"), std::vector<std::string>{"1700000000000-2000.ts"});
  // The record root is a plain file.
  fs::remove_all(s.data() + "/record");
  WriteFile(s.data() + "/record", "");
  // With record as a plain file, creating the directory chain fails at its first step, and the
  // error names record itself.
  EXPECT_EQ(Request(s.port(), "PUT", target, "abc", {{"Authorization", sig}}).body,
            "403-mkdir " + s.data() + "/record: not a directory");
}

TEST(PutObject, ExpectContinue) {
  Server s;
  const std::string target = SegTarget("p", "c", std::to_string(kMs), "2000");
  const std::string sig = Sign("p", "c", kMs, 2000);
  // Refused before the body is wanted: the final answer comes without 100 Continue.
  {
    Conn conn(s.port());
    // The bad signature is refused from the headers alone, so only the final response comes back
    // and no body is sent.
    conn.Send("PUT " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: nope\r\nContent-Length: 10\r\n"
              "Expect: 100-continue\r\nConnection: close\r\n\r\n");
    auto r = conn.ReadResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "403-authorization nope failed");
  }
  // curl -T sends Expect: 100-continue for a body this large and would wait
  // ten seconds for the interim answer if it never came.
  const std::string body = Bytes(2 * 1024 * 1024, 6);
  WriteFile(s.dir() + "/seg.ts", body);
  // -w prints a space and the total time after the response body. -S with 2>&1 still shows curl
  // errors. --expect100-timeout 10 makes a missing interim answer cost about 10 seconds, which the
  // 5-second bound below would catch.
  const std::string cmd = "curl -s -S --expect100-timeout 10 -w ' %{time_total}' -T " + s.dir() +
                          "/seg.ts -H 'Authorization: " + sig + "' http://127.0.0.1:" + std::to_string(s.port()) +
                          target + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  auto space = out.find(' ');
  ASSERT_NE(space, std::string::npos) << out;
  EXPECT_EQ(out.substr(0, space), "0-" + std::to_string(body.size()));
  EXPECT_LT(std::stod(out.substr(space + 1)), 5.0);
  auto tree = Tree(s.data() + "/record/p/c");
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_TRUE(ReadFile(s.data() + "/record/p/c/" + tree[1]) == body);
}

TEST(PutObject, EmptyAuthKeySignsTheTextAlone) {
  ServerOptions o;
  o.auth_key = "";
  Server s(o);
  // With an empty key only the route text "p/c/5/6" is hashed, and small numbers such as 5 and 6
  // are accepted as start and duration.
  EXPECT_EQ(Request(s.port(), "PUT", SegTarget("p", "c", "5", "6"), "ab", {{"Authorization", Md5Hex("p/c/5/6")}}).body,
            "0-2");
}

// ------------------------------------------------------------------ images

TEST(PutImage, DirectoryAndNameFollowTheFileNameHeader) {
  Server s;
  const std::string d = s.data();
  // The file-name header picks the directory: a last extension of exactly "jpg" or "xml" goes to
  // images_jpg or images_xml, and anything else, upper case included, to images. Only the part
  // after the last '/' is kept. Without a usable name (absent, empty or ending in '/'), the file
  // goes to images, named with 19 digits, a dot and the decoded last route segment.
  struct {
    const char* file_name;  // nullptr: header absent
    const char* route_name;
    std::string dir;
    const char* stored;  // nullptr: a generated name
  } cases[] = {
      {"photo.jpg", "x", d + "/images_jpg/p", "photo.jpg"},
      {"doc.xml", "x", d + "/images_xml/p", "doc.xml"},
      {".xml", "x", d + "/images_xml/p", ".xml"},
      {"a.xml.jpg", "x", d + "/images_jpg/p", "a.xml.jpg"},
      {"photo.JPG", "x", d + "/images/p", "photo.JPG"},
      {"a/b/c.jpg", "x", d + "/images_jpg/p", "c.jpg"},
      {"x.png", "x", d + "/images/p", "x.png"},
      {"jpg", "x", d + "/images/p", "jpg"},
      {nullptr, "jpg", d + "/images/p", nullptr},
      {"some/dir/", "xml", d + "/images/p", nullptr},
      {"", "a b", d + "/images/p", nullptr},
  };
  for (const auto& c : cases) {
    // Starting each case from an empty data directory makes the single-entry and three-entry
    // checks exact.
    fs::remove_all(d);
    fs::create_directories(d);
    const std::string body = Bytes(70000, 7);
    Headers h = {{"Authorization", "token"}};
    if (c.file_name) h.emplace_back("file-name", c.file_name);
    std::string route = c.route_name;
    // Spaces are percent-encoded for the request line; the server decodes them, so the generated
    // name ends in "a b".
    for (std::size_t i; (i = route.find(' ')) != std::string::npos;) route.replace(i, 1, "%20");
    auto r = Request(s.port(), "PUT", "/putImage/p/" + route, body, h);
    // With no Mo-time header nothing follows "0-".
    EXPECT_EQ(r.body, "0-") << c.route_name;
    auto names = ListDir(c.dir);
    ASSERT_EQ(names.size(), 1u) << (c.file_name ? c.file_name : "(none)");
    if (c.stored) {
      EXPECT_EQ(names[0], c.stored);
    } else {
      EXPECT_TRUE(std::regex_match(names[0], std::regex(std::string("[0-9]{19}\\.") + c.route_name))) << names[0];
    }
    EXPECT_TRUE(ReadFile(c.dir + "/" + names[0]) == body);
    EXPECT_EQ(Mode(c.dir + "/" + names[0]), 0644);
    EXPECT_NE(s.Log().find("save file : " + c.dir + "/" + names[0] + "\n"), std::string::npos);
    EXPECT_EQ(Tree(d).size(), 3u) << "only one directory chain and the file";
  }
}

TEST(PutImage, LatencyFromMoTime) {
  Server s;
  auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Sends a one-byte image with any extra headers and returns the text after "0-", which is the
  // latency in milliseconds or empty.
  auto latency = [&](const Headers& extra) {
    Headers h = {{"Authorization", "token"}, {"file-name", "l.bin"}};
    h.insert(h.end(), extra.begin(), extra.end());
    auto r = Request(s.port(), "PUT", "/putImage/p/bin", "x", h);
    EXPECT_EQ(r.body.substr(0, 2), "0-");
    return r.body.substr(2);
  };
  EXPECT_EQ(latency({}), "");
  EXPECT_EQ(latency({{"Mo-time", ""}}), "");
  const long long t = now_ms();
  struct {
    std::string mo_time;
    long long want;  // answer within a minute of this
  } cases[] = {
      {std::to_string(t - 1500), 1500},
      {std::to_string(t + 3600000), -3600000},  // sent from the future: "0--..."
      {"soon", t},                                // not a number counts as 0
      // Wraps around: now - min == min + now.
      {"-9223372036854775808", std::numeric_limits<long long>::min() + t},
      {"-99999999999999999999", std::numeric_limits<long long>::min() + t},
  };
  // Latency is now minus Mo-time, so t - 1500 gives about 1500 and a future time gives a negative
  // value. A non-number counts as 0, giving about now itself. The int64 minimum, or anything below
  // it after clamping, makes the subtraction wrap to min + now. The one-minute tolerance covers
  // the gap between taking t and the server's own reading.
  for (const auto& c : cases) {
    const std::string got = latency({{"Mo-time", c.mo_time}});
    const long long v = std::stoll(got);
    EXPECT_LE(v - c.want, 60000) << c.mo_time << " -> " << got;
    EXPECT_GE(v - c.want, -60000) << c.mo_time << " -> " << got;
  }
}

TEST(PutImage, RefusalsAndFailures) {
  Server s;
  const std::string d = s.data();
  // dir_made tells whether the product directory exists after the failure: refusals and bad gzip
  // headers come before it is made, while a gzip body cut short and names that resolve to "." or
  // ".." fail after. "a/.." keeps only "..".
  struct {
    const char* what;
    Headers headers;
    std::string body;
    std::string answer;
    bool dir_made;
  } cases[] = {
      {"wrong token", {{"Authorization", "Token"}}, "x", "403-authorization Token failed", false},
      {"no token", {}, "x", "403-authorization  failed", false},
      {"gzip that is not gzip", {{"Authorization", "token"}, {"Content-Encoding", "gzip"}}, "not gzip at all",
       "403-gzip: invalid header", false},
      {"empty gzip body", {{"Authorization", "token"}, {"Content-Encoding", "gzip"}}, "", "403-EOF", false},
      {"gzip cut short", {{"Authorization", "token"}, {"Content-Encoding", "gzip"}, {"file-name", "g.jpg"}},
       Gzip(Bytes(50000, 8)).substr(0, 20000), "403-unexpected EOF", true},
      {"name is ..", {{"Authorization", "token"}, {"file-name", "a/.."}}, "x",
       "403-open " + d + "/images/p/..: is a directory", true},
      {"name is .", {{"Authorization", "token"}, {"file-name", "."}}, "x",
       "403-open " + d + "/images/p/.: is a directory", true},
  };
  for (const auto& c : cases) {
    fs::remove_all(d);
    fs::create_directories(d);
    auto r = Request(s.port(), "PUT", "/putImage/p/jpg", c.body, c.headers);
    EXPECT_EQ(r.body, c.answer) << c.what;
    // Each answer is also logged after "save file : " in place of a path.
    EXPECT_NE(s.Log().find("save file : " + c.answer + "\n"), std::string::npos) << c.what;
    // Only directories may remain; no failure leaves a file.
    for (const auto& f : Tree(d)) EXPECT_EQ(f.back(), '/') << c.what << ": " << f;
    EXPECT_EQ(!Tree(d).empty(), c.dir_made) << c.what;
  }
  // The save line comes before the write that fails, and only then.
  EXPECT_NE(s.Log().find("save file : " + d + "/images/p/..\n"), std::string::npos);
  // The truncated gzip fails before its target path is logged, although its directory was made.
  EXPECT_EQ(s.Log().find("save file : " + d + "/images_jpg/p/g.jpg\n"), std::string::npos);
}

TEST(PutImage, GzipEmptyBodiesAndReplacement) {
  Server s;
  const std::string dir = s.data() + "/images_xml/p";
  const std::string xml = "<a>" + std::string(100000, 'b') + "</a>";
  const Headers h = {{"Authorization", "token"}, {"file-name", "d.xml"}};
  Headers gz = h;
  gz.emplace_back("Content-Encoding", "gzip");
  // Two gzip members decode into one file holding both texts in order.
  EXPECT_EQ(Request(s.port(), "PUT", "/putImage/p/xml", Gzip(xml) + Gzip("<b/>"), gz).body, "0-");
  EXPECT_EQ(ReadFile(dir + "/d.xml"), xml + "<b/>");
  // Unlike segments, an empty image body is accepted and leaves the same name holding an empty
  // file.
  EXPECT_EQ(Request(s.port(), "POST", "/putImage/p/xml", "", h).body, "0-");
  EXPECT_TRUE(Exists(dir + "/d.xml"));
  EXPECT_EQ(ReadFile(dir + "/d.xml"), "");
  EXPECT_EQ(ListDir(dir), std::vector<std::string>{"d.xml"});
}

TEST(PutImage, EmptyTokenMatchesNothing) {
  ServerOptions o;
  // An empty token is refused whether the Authorization header is empty or absent, and nothing is
  // created.
  o.image_token = "";
  Server s(o);
  EXPECT_EQ(Request(s.port(), "PUT", "/putImage/p/jpg", "x", {{"Authorization", ""}}).body,
            "403-authorization  failed");
  EXPECT_EQ(Request(s.port(), "PUT", "/putImage/p/jpg", "x").body, "403-authorization  failed");
  EXPECT_TRUE(Tree(s.data()).empty());
}

}  // namespace
}  // namespace upload::itest
