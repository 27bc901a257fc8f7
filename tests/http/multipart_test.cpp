/*
 * Tests the multipart body reader, media-type parsing, the quoting of bad lines, and the request
 * check that opens a reader. Transcript drives NextPart and Read over a body that StringReader
 * hands over in chunks, and records every part and error as text. ExpectTranscript repeats that
 * for fifteen ways of splitting the body and the read buffer, so a boundary or header cut at any
 * byte must still give the identical transcript. Other tests cover disposition parameters, content
 * far larger than one chunk, skipping an unread part, and the Content-Type checks.
 */
#include "http/multipart.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/async.hpp"

namespace upload::http {
namespace {

using upload::testing::RunAwaitable;
using upload::testing::StringReader;
using namespace std::string_literals;

// Walks a whole body and writes down what the reader saw, one line per
// part: "[file|form] content <end>", then "end: <error>".
struct Walk {
  std::size_t max_chunk = 0;  // body chunk sizes (0 = all at once)
  unsigned seed = 0;          // random chunk sizes and read sizes when set
  // The error the body reports once it is exhausted. The cut-connection test sets it to something
  // other than Eof.
  Error body_end = Error::Eof();
};

// The coroutine runs to completion inside RunAwaitable. Only a NextPart error ends it, so the last
// line is always "end: " followed by that error's text.
std::string Transcript(const std::string& body, const std::string& boundary, const Walk& w) {
  return RunAwaitable([&]() -> boost::asio::awaitable<std::string> {
    StringReader src(body, w.max_chunk, w.seed, w.body_end);
    MultipartReader mr(src, boundary);
    std::mt19937 rng(w.seed + 1);
    std::string out;
    for (;;) {
      MultipartReader::Next next = co_await mr.NextPart();
      if (next.err) {
        out += "end: " + next.err.Text();
        co_return out;
      }
      // FileName comes before FormName, so a plain field shows as "[|name]" and a part with no
      // disposition as "[|]".
      out += "[" + next.part->FileName() + "|" + next.part->FormName() + "] ";
      std::string content;
      // With a seed, reads take 1 to 9 bytes, so part reads stop at arbitrary points inside
      // delimiters. rng is seeded with seed + 1; without a seed, reads take 4096 bytes.
      std::vector<char> buf(w.seed ? std::uniform_int_distribution<std::size_t>(1, 9)(rng) : 4096);
      for (;;) {
        ReadResult r = co_await next.part->Read(buf);
        // A zero-length read ends the part, and its error text, EOF or otherwise, closes the line
        // in angle brackets.
        if (r.n == 0) {
          out += content + " <" + r.err.Text() + ">\n";
          break;
        }
        content.append(buf.data(), r.n);
      }
    }
  }());
}

// Every way of cutting the body into reads must give the same transcript.
void ExpectTranscript(const std::string& body, const std::string& boundary, const std::string& want,
                      Error body_end = Error::Eof()) {
  // Fifteen walks: whole, 1-byte and 3-byte chunks, then seeds 1 to 12 with chunk limits of 1 +
  // seed % 8, which run from 2 up to 8 and then 1 up to 5.
  std::vector<Walk> walks = {{0, 0, body_end}, {1, 0, body_end}, {3, 0, body_end}};
  for (unsigned seed = 1; seed <= 12; ++seed) walks.push_back({1 + seed % 8, seed, body_end});
  for (const Walk& w : walks) {
    SCOPED_TRACE("max_chunk " + std::to_string(w.max_chunk) + " seed " + std::to_string(w.seed));
    EXPECT_EQ(Transcript(body, boundary, w), want);
  }
}

struct BodyCase {
  const char* name;
  std::string boundary;
  std::string body;
  std::string want;
};

TEST(MultipartReader, WalksBodies) {
  const std::string cd = "Content-Disposition: ";
  // The delimiter is "--" plus the boundary, so the curl-style boundary appears in the body with
  // two more dashes. The CRLF right before a delimiter belongs to it and is not content, while
  // earlier CRLFs stay, as the file bytes show; the s suffix keeps the NUL byte. Bare LF line
  // ends, blanks after a boundary, a preamble and an epilogue are accepted. An empty body reads
  // differently from one that holds only the closing boundary.
  const std::vector<BodyCase> cases = {
      {"curl style field and file", "------------------------d74496d66958873e",
       "--------------------------d74496d66958873e\r\n" + cd + "form-data; name=\"note\"\r\n\r\nhello\r\n"
       "--------------------------d74496d66958873e\r\n" + cd + "form-data; name=\"file\"; filename=\"a.bin\"\r\n"
       "Content-Type: application/octet-stream\r\n\r\n\x00\x01\r\n\r\n"s
       "--------------------------d74496d66958873e--\r\n",
       "[|note] hello <EOF>\n[a.bin|file] \x00\x01\r\n <EOF>\nend: EOF"s},
      {"bare LF line ends", "b",
       "--b\n" + cd + "form-data; name=\"x\"\n\nline1\r\nline2\n--b\n" + cd + "form-data; name=\"y\"\n\n\n--b--\n",
       "[|x] line1\r\nline2 <EOF>\n[|y]  <EOF>\nend: EOF"},
      {"preamble, padding, epilogue", "b",
       "preamble line\r\n\r\n--b \t\r\n" + cd + "form-data; name=\"x\"\r\n\r\nv\r\n--b--  \r\nepilogue\r\n--b\r\n",
       "[|x] v <EOF>\nend: EOF"},
      {"closing boundary without line break", "b", "--b\r\n\r\nv\r\n--b--", "[|] v <EOF>\nend: EOF"},
      {"empty part right before the boundary", "b",
       "--b\r\n" + cd + "form-data; name=\"e\"\r\n\r\n--b\r\n" + cd + "form-data; name=\"f\"\r\n\r\nx\r\n--b--\r\n",
       "[|e]  <EOF>\n[|f] x <EOF>\nend: EOF"},
      {"near boundaries inside content", "b",
       "--b\r\n\r\n--bx\r\n--b-x\n--b\r\n-\r\n--\r\n--c\r\n--b--\r\n",
       "[|] --bx\r\n--b-x\n--b\r\n-\r\n--\r\n--c <EOF>\nend: EOF"},
      {"only the closing boundary", "b", "--b--\r\n", "end: EOF"},
      {"empty body", "b", "", "end: multipart: NextPart: EOF"},
      {"empty boundary", "", "----\r\n", "end: multipart: boundary is empty"},
      {"garbage after a boundary line", "b", "--b\r\n\r\nv\r\n--b junk\r\n\r\n--b--\r\n",
       "[|] v <EOF>\nend: multipart: expecting a new Part; got line \"--b junk\\r\\n\""},
      {"garbage right after an empty part", "b", "--b\r\n\r\n--b\tjunk\r\n--b--\r\n",
       "[|]  <EOF>\nend: multipart: unexpected line in Next(): \"--b\\tjunk\\r\\n\""},
      {"malformed header line", "b", "--b\r\nNoColonHere\r\n\r\nv\r\n--b--\r\n",
       "end: malformed MIME header line: NoColonHere"},
      {"header that starts folded", "b", "--b\r\n  folded\r\n\r\nv\r\n--b--\r\n",
       "end: malformed MIME header initial line:   folded"},
      {"body ends inside the header", "b", "--b\r\n" + cd + "form-da",
       "end: multipart: NextPart: unexpected EOF"},
      {"body ends inside a part", "b", "--b\r\n" + cd + "form-data; name=\"a\"; filename=\"f\"\r\n\r\npartial\r\n--",
       "[f|a] partial <unexpected EOF>\nend: multipart: NextPart: EOF"},
      {"body ends after a part", "b", "--b\r\n\r\nv\r\n--b\r\n",
       "[|] v <EOF>\nend: multipart: NextPart: unexpected EOF"},
      {"folded header, odd letter case", "b",
       "--b\r\ncontent-disposition: Form-Data;\r\n\tname=\"folded\"\r\n\r\nv\r\n--b--\r\n", "[|folded] v <EOF>\nend: EOF"},
      {"mixed parts: attachment and no disposition", "b",
       "--b\r\n" + cd + "attachment; filename=\"a.txt\"; name=\"n\"\r\n\r\nA\r\n--b\r\nContent-Type: text/plain\r\n\r\nB\r\n--b--",
       "[a.txt|] A <EOF>\n[|] B <EOF>\nend: EOF"},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectTranscript(c.body, c.boundary, c.want);
  }
}

// The body's own end error reaches both the part read and the following NextPart, and NextPart
// adds its prefix to it.
TEST(MultipartReader, CutConnectionReportsUnexpectedEof) {
  ExpectTranscript("--b\r\n\r\nsome", "b", "[|] some <unexpected EOF>\nend: multipart: NextPart: unexpected EOF",
                   Error::UnexpectedEof());
  ExpectTranscript("--b\r\n\r\nsome", "b", "[|] some <reset>\nend: multipart: NextPart: reset", Error("reset"));
}

TEST(MultipartReader, DispositionParameters) {
  struct Case {
    std::string disposition, file, form;
  };
  // Filenames are reported as sent, with backslashes, drive letters and "../" kept. A UTF-8
  // filename* is percent-decoded and wins over filename, while another charset is dropped.
  // Numbered pieces are joined. A duplicate name or an unterminated quote leaves no parameters at
  // all. Names and type match in any letter case, and only form-data yields a form name.
  const std::vector<Case> cases = {
      {"form-data; name=field1; filename=a.txt", "a.txt", "field1"},
      {"form-data; name=\"f\"; filename=\"a\\\"b\\\\c.txt\"", "a\"b\\c.txt", "f"},
      {"form-data; name=\"f\"; filename=\"C:\\dir\\a.txt\"", "C:\\dir\\a.txt", "f"},
      {"form-data; name=\"f\"; filename=\"../../etc/x\"", "../../etc/x", "f"},
      {"form-data; name=\"f\"; filename=\"plain.txt\"; filename*=UTF-8''%E2%82%AC%20rates.txt", "\xE2\x82\xAC rates.txt",
       "f"},
      {"form-data; name=\"f\"; filename=\"kept.txt\"; filename*=iso-8859-1''x.txt", "kept.txt", "f"},
      {"form-data; name=\"f\"; filename*0=\"long\"; filename*1=\"name.txt\"", "longname.txt", "f"},
      {"form-data; name=\"f\"; filename=\"\"", "", "f"},
      {"form-data; name=\"a\"; name=\"b\"", "", ""},  // duplicate: no parameters at all
      {"form-data; name=\"unterminated", "", ""},
      {"FORM-DATA; NAME=\"up\"", "", "up"},
      {"inline; name=\"x\"; filename=\"i.txt\"", "i.txt", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disposition);
    std::string body = "--b\r\nContent-Disposition: " + c.disposition + "\r\n\r\nv\r\n--b--\r\n";
    EXPECT_EQ(Transcript(body, "b", {}), "[" + c.file + "|" + c.form + "] v <EOF>\nend: EOF");
  }
}

TEST(MultipartReader, LargeContentWithNearBoundariesSurvivesAnySplit) {
  // Far beyond the reader's buffer, full of prefixes of the delimiter.
  std::mt19937 rng(7);
  // Apart from the letters, every piece is a prefix of "\r\n--boundary" or one letter off it, and
  // no concatenation of pieces contains the delimiter. This exercises partial delimiter matches at
  // every split.
  const std::string pieces[] = {"\r", "\r\n", "\r\n-", "\r\n--", "\r\n--bound", "\r\n--boundarx", "x", "abcdefgh"};
  std::string content;
  while (content.size() < 300 * 1024) content += pieces[rng() % std::size(pieces)];
  std::string body = "--boundary\r\n\r\n" + content + "\r\n--boundary\r\n\r\n" + content + "\r\n--boundary--\r\n";
  std::string want = "[|] " + content + " <EOF>\n[|] " + content + " <EOF>\nend: EOF";
  // Whole, 1000-byte, 65537-byte and 7-byte chunks, with seeded read sizes on two of them.
  for (Walk w : {Walk{0, 0}, Walk{1000, 3}, Walk{65537, 0}, Walk{7, 5}}) EXPECT_EQ(Transcript(body, "boundary", w), want);
}

TEST(MultipartReader, SkipsUnreadContentOfPreviousPart) {
  // None of the first part's 200000 bytes are read, so NextPart must skip them before it finds the
  // second part's header.
  std::string body = "--b\r\n\r\n" + std::string(200000, 'z') + "\r\n--b\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\nok\r\n--b--";
  RunAwaitable([&]() -> boost::asio::awaitable<void> {
    StringReader src(body, 5000, 9);
    MultipartReader mr(src, "b");
    auto first = co_await mr.NextPart();
    EXPECT_FALSE(first.err);
    auto second = co_await mr.NextPart();
    EXPECT_FALSE(second.err);
    EXPECT_EQ(second.part->FormName(), "n");
    auto last = co_await mr.NextPart();
    // After the closing boundary, NextPart reports plain Eof.
    EXPECT_TRUE(last.err.IsEof());
  }());
}

TEST(ParseMediaType, Cases) {
  struct Case {
    std::string in, type;
    MediaParams params;
    std::string err;
  };
  // Type and parameter names come back lower-case. Quoted values keep spaces and semicolons. A
  // trailing semicolon and an empty quoted value are accepted, while a parameter without "=" or a
  // repeated one is an error. Numbered, charset-encoded pieces are decoded and joined, and a bad
  // percent escape drops the parameter without any error.
  const std::vector<Case> cases = {
      {"multipart/form-data; boundary=abc", "multipart/form-data", {{"boundary", "abc"}}, ""},
      {" Multipart/Form-Data ;BOUNDARY = \"a b;c\" ", "multipart/form-data", {{"boundary", "a b;c"}}, ""},
      {"multipart/mixed; boundary=x;", "multipart/mixed", {{"boundary", "x"}}, ""},
      {"text/plain", "text/plain", {}, ""},
      {"multipart/form-data; boundary=\"\"", "multipart/form-data", {{"boundary", ""}}, ""},
      {"multipart/form-data; boundary", "", {}, "mime: invalid media parameter"},
      {"multipart/form-data; boundary=a; boundary=b", "", {}, "mime: duplicate parameter name"},
      {"", "", {}, "mime: no media type"},
      {"multipart/", "", {}, "mime: expected token after slash"},
      {"multi part/x", "", {}, "mime: expected slash after first token"},
      {"a/b/c", "", {}, "mime: unexpected content after media subtype"},
      {"attachment; filename*0*=UTF-8''%E2%82%AC; filename*1=x", "attachment", {{"filename", "\xE2\x82\xAC" "x"}}, ""},
      {"attachment; filename*=UTF-8''bad%zz", "attachment", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string type;
    MediaParams params;
    Error err = ParseMediaType(c.in, type, params);
    // type and params are compared only for rows that parse.
    EXPECT_EQ(err ? err.Text() : "", c.err);
    if (c.err.empty()) {
      EXPECT_EQ(type, c.type);
      EXPECT_EQ(params, c.params);
    }
  }
}

TEST(QuoteText, EscapesLikeALiteral) {
  EXPECT_EQ(QuoteText("--b junk\r\n"), "\"--b junk\\r\\n\"");
  EXPECT_EQ(QuoteText("q\"\\\t\x01\x7f"), "\"q\\\"\\\\\\t\\x01\\x7f\"");
  EXPECT_EQ(QuoteText("\xC3\xA9\xE2\x82\xAC"), "\"\xC3\xA9\xE2\x82\xAC\"");  // printable UTF-8 stays
  EXPECT_EQ(QuoteText("\xff\xC2\xA0\xEF\xBB\xBF"), "\"\\xff\\u00a0\\ufeff\"");
}

// Answers only to the exact name "Content-Type". With has false the header is absent and Get gives
// an empty view.
class FakeHeaders : public HeaderView {
 public:
  explicit FakeHeaders(std::string ct, bool has) : ct_(std::move(ct)), has_(has) {}
  std::string_view Get(std::string_view name) const override {
    return has_ && name == "Content-Type" ? std::string_view(ct_) : std::string_view();
  }
  bool Has(std::string_view name) const override { return has_ && name == "Content-Type"; }

 private:
  std::string ct_;
  bool has_;
};

TEST(OpenMultipart, ChecksContentType) {
  struct Case {
    std::string ct;
    bool has;
    std::string err;
  };
  // A type that does not parse counts as not multipart. multipart/related is refused, while
  // form-data and mixed pass in any letter case. A missing boundary has its own message.
  const std::vector<Case> cases = {
      {"", false, "request Content-Type isn't multipart/form-data"},
      {"text/plain; boundary=x", true, "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data; boundary", true, "request Content-Type isn't multipart/form-data"},
      {"multipart/related; boundary=x", true, "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data", true, "no multipart boundary param in Content-Type"},
      {"multipart/form-data; charset=utf-8", true, "no multipart boundary param in Content-Type"},
      {"MULTIPART/FORM-DATA; boundary=x", true, ""},
      {"multipart/mixed; boundary=\"x\"", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ct);
    FakeHeaders h(c.ct, c.has);
    // An empty body still opens, so the outcome rests on the header alone.
    StringReader body("");
    Request r;
    r.headers = &h;
    r.body = &body;
    std::unique_ptr<MultipartReader> mr;
    Error err = OpenMultipart(r, mr);
    EXPECT_EQ(err ? err.Text() : "", c.err);
    // A reader is handed back exactly when no error is returned.
    EXPECT_EQ(mr != nullptr, c.err.empty());
  }
}

}  // namespace
}  // namespace upload::http
