// Form uploads (/upload-file) against the real binary.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace upload::itest {
namespace {

using Files = std::map<std::string, std::string>;

// The seeded generator makes each case's bytes reproducible, and each rng() result is truncated to
// one char. The content can therefore hold NUL, CR and LF bytes, which checks that uploads are
// stored byte for byte.
std::string Bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The filename is inserted without quoting or escaping, so cases can send raw names such as
// "../../etc/evil.txt".
std::string FileHead(const std::string& name, const std::string& filename) {
  return "Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/octet-stream\r\n";
}
std::string FieldHead(const std::string& name) { return "Content-Disposition: form-data; name=\"" + name + "\"\r\n"; }

struct PartSpec {
  std::string head;  // header lines, each ending in CRLF
  std::string content;
};

// Each part is "--B CRLF headers CRLF content CRLF". For example, Body("XyZ", {{FieldHead("a"),
// "b"}}) gives "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nb\r\n--XyZ--\r\n".
// Passing close=false leaves out the closing delimiter, which lets a case build a truncated body.
std::string Body(const std::string& boundary, const std::vector<PartSpec>& parts, bool close = true) {
  std::string s;
  for (const auto& p : parts) s += "--" + boundary + "\r\n" + p.head + "\r\n" + p.content + "\r\n";
  if (close) s += "--" + boundary + "--\r\n";
  return s;
}

// An empty content_type sends no Content-Type header at all, which the "no Content-Type" case
// needs. Request adds Content-Length and Connection: close itself.
HttpResponse Post(const Server& s, const std::string& body, const std::string& content_type) {
  std::vector<std::pair<std::string, std::string>> h;
  if (!content_type.empty()) h.emplace_back("Content-Type", content_type);
  return Request(s.port(), "POST", "/upload-file", body, h);
}

// ListDir yields no names for a missing directory, so a missing FilePath compares equal to an
// empty Files map.
Files DirFiles(const std::string& dir) {
  Files out;
  for (const auto& name : ListDir(dir)) out[name] = ReadFile(dir + "/" + name);
  return out;
}

void Replace(std::string& s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // replaced again.
  for (auto p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

// VmHWM is the peak resident set size. substr(6) skips "VmHWM:", and stol skips the leading blanks
// and stops before " kB". The function returns -1 if the status file or the line is missing.
long PeakRssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

const std::string kB = "XyZ";
const std::string kCt = "multipart/form-data; boundary=XyZ";

// answer is the exact response body expected, and log holds messages that must each appear in this
// case's part of the service log. before is seeded into FilePath ahead of the upload.
struct FormCase {
  const char* name;
  std::string content_type;
  std::string body;
  std::string answer;  // "{data}" stands for FilePath, "{dir}" for its parent
  Files after;         // everything FilePath holds afterwards
  std::vector<std::string> log = {};
  Files before = {};
  bool no_dir = false;  // FilePath missing
};

TEST(FormUpload, Table) {
  // The content carries CR, LF and dash-led lines inside the file data, and the stored file must
  // match it byte for byte.
  const std::string png = "\x89PNG\r\n\x1a\n" + Bytes(3000, 1) + "\r\n--XyZ-\r\n-";
  // Every outcome is expected to come back as the body text "success" or "failed. " plus the
  // error. The directory parts of a filename are dropped, so only the last element is kept. When
  // that last element is "..", "." or empty, the open fails with "is a directory". Files written
  // before an error remain, and an upload that breaks off mid-part leaves the older file of the
  // same name untouched.
  const std::vector<FormCase> cases = {
      {"file and field", kCt, Body(kB, {{FieldHead("note"), "hello"}, {FileHead("file", "a.txt"), "AAA\r\n"}}),
       "success", {{"a.txt", "AAA\r\n"}},
       {"receive form: [note] data: [hello] total: 5", "receive filename: [a.txt] form: [file] size: 5. <nil>"}},
      {"empty filename is a field", kCt,
       Body(kB, {{"Content-Disposition: form-data; name=\"f\"; filename=\"\"\r\n", "x"}}), "success", {},
       {"receive form: [f] data: [x] total: 1"}},
      {"directories in the name", kCt,
       Body(kB, {{FileHead("f", "../../etc/evil.txt"), "E"}, {FileHead("g", "sub/dir/b.txt"), "B"}}), "success",
       {{"evil.txt", "E"}, {"b.txt", "B"}},
       {"receive filename: [../../etc/evil.txt] form: [f] size: 1. <nil>"}},
      {"same name twice keeps the second", kCt,
       Body(kB, {{FileHead("f", "a.txt"), "first"}, {FileHead("f", "a.txt"), "second"}}), "success",
       {{"a.txt", "second"}}},
      {"last element ..", kCt, Body(kB, {{FileHead("f", "x/.."), "z"}, {FileHead("g", "n.txt"), "n"}}),
       "failed. open {dir}: is a directory", {}},
      {"last element empty", kCt, Body(kB, {{FileHead("f", "dir/"), "z"}}), "failed. open {data}: is a directory", {}},
      {"last element .", kCt, Body(kB, {{FileHead("f", "."), "z"}}), "failed. open {data}: is a directory", {}},
      {"multipart/mixed", "multipart/mixed; boundary=XyZ",
       Body(kB, {{"Content-Disposition: attachment; filename=\"m.txt\"\r\n", "M"}, {"Content-Type: text/plain\r\n", "plain"}}),
       "success", {{"m.txt", "M"}},
       {"receive filename: [m.txt] form: [] size: 1. <nil>", "receive form: [] data: [plain] total: 5"}},
      {"browser form", "multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW",
       Body("----WebKitFormBoundary7MA4YWxkTrZu0gW",
            {{FieldHead("title"), "Holiday"},
             {"Content-Disposition: form-data; name=\"photo\"; filename=\"my %22best%22 pic.png\"\r\nContent-Type: image/png\r\n",
              png}}),
       "success", {{"my %22best%22 pic.png", png}}},
      {"extended file name", kCt,
       Body(kB, {{"Content-Disposition: form-data; name=\"f\"; filename=\"fallback.txt\"; filename*=UTF-8''%E2%82%AC.txt\r\n",
                  "euro"}}),
       "success", {{"\xE2\x82\xAC.txt", "euro"}}},
      {"bare LF line ends", kCt, "--XyZ\nContent-Disposition: form-data; name=\"f\"; filename=\"lf.txt\"\n\nline\n--XyZ--\n",
       "success", {{"lf.txt", "line"}}},
      {"no Content-Type", "", Body(kB, {{FieldHead("a"), "b"}}), "failed. request Content-Type isn't multipart/form-data", {}},
      {"text/plain", "text/plain", "hello", "failed. request Content-Type isn't multipart/form-data", {}},
      {"no boundary", "multipart/form-data", Body(kB, {{FieldHead("a"), "b"}}),
       "failed. no multipart boundary param in Content-Type", {}},
      {"empty boundary", "multipart/form-data; boundary=\"\"", "----\r\n", "failed. multipart: boundary is empty", {}},
      {"only the closing boundary", kCt, "--XyZ--\r\n", "failed. EOF", {}},
      {"garbage between parts", kCt,
       "--XyZ\r\n" + FileHead("f", "a.txt") + "\r\nA\r\n--XyZ junk\r\n" + FieldHead("x") + "\r\nx\r\n--XyZ--\r\n",
       "failed. multipart: expecting a new Part; got line \"--XyZ junk\\r\\n\"", {{"a.txt", "A"}}},
      {"body ends inside a part", kCt,
       Body(kB, {{FileHead("f", "a.txt"), "A"}}, false) + "--XyZ\r\n" + FileHead("f", "keep.txt") + "\r\npartial",
       "failed. multipart: NextPart: EOF", {{"a.txt", "A"}, {"keep.txt", "old"}},
       {"receive filename: [keep.txt] form: [f] size: 7. unexpected EOF"}, {{"keep.txt", "old"}}},
      {"missing upload directory", kCt, Body(kB, {{FieldHead("note"), "n"}, {FileHead("f", "a.txt"), "A"}}),
       "failed. open {data}/a.txt: no such file or directory", {}, {"receive form: [note] data: [n] total: 1"}, {}, true},
  };

  // One service instance handles every case, so the per-case reset below must clear whatever the
  // previous case wrote.
  Server s;
  const std::string data = s.data();
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    // FilePath is wiped and, unless no_dir is set, recreated, so "after" reflects only this case's
    // upload and its "before" files.
    std::filesystem::remove_all(data);
    if (!c.no_dir) std::filesystem::create_directories(data);
    for (const auto& [name, content] : c.before) WriteFile(data + "/" + name, content);
    // The log only grows, so recording its size here lets the checks below search just this case's
    // output.
    std::size_t log_from = s.Log().size();

    HttpResponse r = Post(s, c.body, c.content_type);
    std::string want = c.answer;
    Replace(want, "{data}", data);
    Replace(want, "{dir}", s.dir());
    // Failures are expected to be reported in the body with status 200, not through the status
    // code.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, want);
    EXPECT_EQ(DirFiles(data), c.after);
    std::string log = s.Log().substr(log_from);
    // Each line is framed by two spaces and a newline, so only a whole message matches, not a
    // prefix of a longer one.
    for (const auto& line : c.log) EXPECT_NE(log.find("  " + line + "\n"), std::string::npos) << line << "\n" << log;
    if (want != "success") {
      // substr(8) strips the 8-character "failed. " so the error text itself is matched in the
      // error log line.
      EXPECT_NE(log.find("UploadFile err : " + want.substr(8) + "\n"), std::string::npos) << log;
    }
    EXPECT_NE(log.find("resp [/upload-file] [" + want + "]"), std::string::npos) << log;
  }
  // The final case ("missing upload directory") leaves FilePath absent, so it is recreated here.
  std::filesystem::create_directories(data);
}

TEST(FormUpload, FileModeFollowsUmask) {
  // The spawned service inherits the umask at construction, so the mask is set only around the
  // Server constructor and then restored. The expected mode is 0666 & ~mask; for example, 0027
  // gives 0640.
  for (mode_t mask : {0000, 0027}) {
    mode_t old = umask(mask);
    Server s;
    umask(old);
    ASSERT_EQ(Post(s, Body(kB, {{FileHead("f", "m.bin"), "x"}}), kCt).body, "success");
    struct stat st{};
    ASSERT_EQ(stat((s.data() + "/m.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  }
}

// Content-Length promises 100000 bytes but far fewer are sent. The finished done.txt must stay,
// while the cut part must leave no cut.txt and log its 5000 received bytes.
TEST(FormUpload, ConnectionCutInsideAPart) {
  Server s;
  std::string body = Body(kB, {{FileHead("f", "done.txt"), "D"}}, false) + "--XyZ\r\n" + FileHead("f", "cut.txt") +
                     "\r\n" + std::string(5000, 'c');
  Conn c(s.port());
  c.Send("POST /upload-file HTTP/1.1\r\nHost: x\r\nContent-Type: " + kCt +
         "\r\nContent-Length: 100000\r\n\r\n" + body);
  // Only the write side is shut, so the service sees EOF but can still send its answer.
  c.ShutdownWrite();
  HttpResponse r = c.ReadResponse();
  EXPECT_EQ(r.body, "failed. multipart: NextPart: unexpected EOF");
  EXPECT_EQ(DirFiles(s.data()), (Files{{"done.txt", "D"}}));
  EXPECT_NE(s.Log().find("receive filename: [cut.txt] form: [f] size: 5000. unexpected EOF"), std::string::npos);
}

// A small tmpfs over FilePath: the second file does not fit.
TEST(FormUpload, FullDiskIsAFailureAndKeepsTheOldFile) {
  Server s;
  // Mounting needs privilege, so the test skips without it. A 256 KiB tmpfs holds small.bin but
  // not the 1 MiB big.bin.
  if (mount("tmpfs", s.data().c_str(), "tmpfs", 0, "size=256k") != 0) GTEST_SKIP() << "cannot mount tmpfs here";
  // The guard unmounts at scope exit however the test ends. MNT_DETACH lets the unmount succeed
  // even while the service still holds files there.
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{s.data()};
  // The pre-existing big.bin must keep "old" after the failed write, and later.bin must never be
  // written because processing stops at the first error.
  WriteFile(s.data() + "/big.bin", "old");
  std::string body = Body(kB, {{FileHead("f", "small.bin"), "S"},
                               {FileHead("f", "big.bin"), Bytes(1 << 20, 2)},
                               {FileHead("f", "later.bin"), "L"}});
  HttpResponse r = Post(s, body, kCt);
  EXPECT_EQ(r.body, "failed. write " + s.data() + "/big.bin: no space left on device");
  EXPECT_EQ(DirFiles(s.data()), (Files{{"big.bin", "old"}, {"small.bin", "S"}}));
  EXPECT_NE(s.Log().find("UploadFile err : write " + s.data() + "/big.bin: no space left on device"),
            std::string::npos);
}

// Only the command's stdout is captured, read until EOF. pclose as the deleter then waits for the
// shell to exit.
std::string RunCommand(const std::string& cmd) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
  return out;
}

TEST(FormUpload, RealClients) {
  Server s;
  const std::string src = s.dir() + "/src.bin";
  const std::string content = Bytes(3 << 20, 3);
  WriteFile(src, content);
  const std::string url = "http://127.0.0.1:" + std::to_string(s.port()) + "/upload-file";

  // -F sends a plain field and a file part whose filename is overridden. -s -S hides progress but
  // still prints errors.
  EXPECT_EQ(RunCommand("curl -s -S -F 'note=hi there' -F 'file=@" + src + ";filename=curl.bin' " + url), "success");
  EXPECT_EQ(ReadFile(s.data() + "/curl.bin"), content);
  EXPECT_NE(s.Log().find("receive form: [note] data: [hi there] total: 8"), std::string::npos);

  // The curl checks have already run, so only the Python requests part is skipped when that module
  // is missing.
  if (RunCommand("python3 -c 'import requests' 2>/dev/null && echo yes") != "yes\n") GTEST_SKIP() << "no python3 requests";
  const std::string py = "python3 -c \"import requests,sys; r = requests.post(sys.argv[1], data={'k': 'v'}, "
                         "files={'file': ('py.bin', open(sys.argv[2], 'rb'))}); print(r.text, end='')\" " +
                         url + " " + src;
  EXPECT_EQ(RunCommand(py), "success");
  EXPECT_EQ(ReadFile(s.data() + "/py.bin"), content);
  EXPECT_NE(s.Log().find("receive filename: [py.bin] form: [file] size: 3145728. <nil>"), std::string::npos);
}

// The body is streamed through a raw Conn in 1 MiB chunks, so the test process never holds 100
// MiB. Content-Length is the exact sum of head, field data and tail.
TEST(FormUpload, HugeFieldIsCountedWithFlatMemory) {
  Server s;
  const std::size_t total = 100u << 20;
  const std::string head = "--XyZ\r\n" + FieldHead("big") + "\r\n";
  const std::string tail = "\r\n--XyZ--\r\n";
  Conn c(s.port());
  c.Send("POST /upload-file HTTP/1.1\r\nHost: x\r\nContent-Type: " + kCt + "\r\nContent-Length: " +
         std::to_string(head.size() + total + tail.size()) + "\r\n\r\n" + head);
  const std::string chunk(1 << 20, 'f');
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) c.Send(chunk);
  c.Send(tail);
  EXPECT_EQ(c.ReadResponse(std::chrono::seconds(60)).body, "success");

  const std::string log = s.Log();
  const std::string line_start = "receive form: [big] data: [";
  std::size_t at = log.find(line_start);
  ASSERT_NE(at, std::string::npos);
  std::size_t end = log.find('\n', at);
  // The log is expected to show only the first 64 KiB (65536 'f') of the field, while still
  // counting all 100 << 20 = 104857600 bytes.
  EXPECT_EQ(log.substr(at, end - at), line_start + std::string(64 << 10, 'f') + "] total: 104857600");
  // 32 << 10 KiB is 32 MiB, well under the 100 MiB the field would take if it were held in memory.
  EXPECT_LT(PeakRssKiB(s.pid()), 32 << 10);  // a held field would take 100 MiB
}

}  // namespace
}  // namespace upload::itest
