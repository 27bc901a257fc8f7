/*
 * Streams multipart bodies. OpenMultipart reads the boundary from Content-Type through
 * ParseMediaType and builds a MultipartReader over the request body. The reader owns one buffer,
 * the window start_..end_ of buf_, which Fill compacts and refills. NextPart reads lines until it
 * finds a boundary line, then ReadHeaders fills a new Part, which becomes current_. Part::Read and
 * Part::Skip take content straight from that buffer. Scan uses ScanUntilBoundary to count the
 * buffered bytes that come before the next newline-plus-boundary, filling when it cannot yet tell.
 * NextPart first skips the rest of the previous part and then frees it.
 */
#include "http/multipart.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <tuple>

#include "http/url.hpp"

namespace upload::http {
namespace {

// ---- media types and parameters (RFC 2045, RFC 2231, RFC 5987) ----

bool IsTSpecial(unsigned char c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=':
      return true;
    default:
      return false;
  }
}

// Token characters are the visible ASCII characters other than the tspecials.
bool IsTokenChar(unsigned char c) { return c > 0x20 && c < 0x7f && !IsTSpecial(c); }

// Length of the white-space character at the front of s (ASCII or a
// Unicode space in UTF-8), 0 when there is none.
std::size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  // b yields 0 past the end, so a truncated multibyte sequence never matches.
  auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  unsigned c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
  // Third bytes 0x80 to 0x8A are U+2000 to U+200A; 0xA8, 0xA9 and 0xAF are U+2028, U+2029 and
  // U+202F.
  if (c == 0xe2 && b(1) == 0x80 && (b(2) <= 0x8a || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf) && b(2) >= 0x80)
    return 3;
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view TrimLeftSpace(std::string_view s) {
  while (std::size_t n = LeadingSpace(s)) s.remove_prefix(n);
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  s = TrimLeftSpace(s);
  for (;;) {
    bool cut = false;
    // Cuts a tail of k bytes only when it is exactly one space character. For "a\xC2\xA0", k=1
    // sees a lone 0xA0 and fails, while k=2 matches U+00A0 and cuts it.
    for (std::size_t k = 1; k <= 3 && k <= s.size(); ++k) {
      std::string_view tail = s.substr(s.size() - k);
      if (LeadingSpace(tail) == k) {
        s.remove_suffix(k);
        cut = true;
        break;
      }
    }
    if (!cut) return s;
  }
}

// Changes only ASCII letters, so UTF-8 bytes pass through unchanged.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A token at the front of v and the rest; ("", v) when v starts otherwise.
std::pair<std::string_view, std::string_view> ConsumeToken(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size() && IsTokenChar(static_cast<unsigned char>(v[i]))) ++i;
  return {v.substr(0, i), v.substr(i)};
}

// A token or a quoted string at the front of v; ("", v) on failure.
std::pair<std::string, std::string_view> ConsumeValue(std::string_view v) {
  if (v.empty()) return {"", v};
  if (v[0] != '"') {
    auto [tok, rest] = ConsumeToken(v);
    return {std::string(tok), rest};
  }
  std::string out;
  // Scanning starts after the opening quote. For example, "\"a\\\"b\"" yields a"b.
  for (std::size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') return {out, v.substr(i + 1)};
    // A backslash escapes only a special character; before anything else
    // it is literal, as in the unescaped Windows paths some browsers send
    // ("C:\dir\a.txt").
    if (c == '\\' && i + 1 < v.size() && IsTSpecial(static_cast<unsigned char>(v[i + 1]))) {
      out += v[++i];
      continue;
    }
    // A CR or LF inside a quoted string fails the whole value.
    if (c == '\r' || c == '\n') return {"", v};
    out += c;
  }
  return {"", v};  // no closing quote
}

struct MediaParam {
  std::string name;  // "" on failure
  std::string value;
  std::string_view rest;
};

MediaParam ConsumeMediaParam(std::string_view v) {
  std::string_view rest = TrimLeftSpace(v);
  // Every failure returns v itself as rest, so the caller can see where parsing stopped.
  if (rest.empty() || rest[0] != ';') return {"", "", v};
  rest = TrimLeftSpace(rest.substr(1));
  auto [name, after_name] = ConsumeToken(rest);
  if (name.empty()) return {"", "", v};
  rest = TrimLeftSpace(after_name);
  if (rest.empty() || rest[0] != '=') return {"", "", v};
  rest = TrimLeftSpace(rest.substr(1));
  auto [value, after_value] = ConsumeValue(rest);
  // Tells an empty quoted value, which advances rest, from a failure, which leaves rest at the
  // start.
  if (value.empty() && after_value.data() == rest.data()) return {"", "", v};
  return {AsciiLower(name), std::move(value), after_value};
}

// charset'language'percent-encoded, for UTF-8 and US-ASCII only.
std::optional<std::string> DecodeExtValue(std::string_view v) {
  // The language between the quotes is ignored. For example, "UTF-8''a%20b" decodes to "a b",
  // while any other charset gives nothing and the parameter is dropped.
  std::size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = AsciiLower(v.substr(0, q1));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  return PercentDecode(v.substr(q2 + 1), false);
}

Error CheckMediaTypeDisposition(std::string_view s) {
  // A single token with nothing after it is accepted, as a disposition such as "form-data". With a
  // slash, both tokens are needed and nothing may follow.
  auto [typ, rest] = ConsumeToken(s);
  if (typ.empty()) return Error("mime: no media type");
  if (rest.empty()) return Error();
  if (rest[0] != '/') return Error("mime: expected slash after first token");
  auto [subtype, rest2] = ConsumeToken(rest.substr(1));
  if (subtype.empty()) return Error("mime: expected token after slash");
  if (!rest2.empty()) return Error("mime: unexpected content after media subtype");
  return Error();
}

// ---- quoting for error texts ----

// Decodes one UTF-8 sequence; len 0 when the bytes are not valid UTF-8.
char32_t DecodeRune(std::string_view s, std::size_t& len) {
  // The caller must pass a non-empty s. Overlong forms, surrogates and values above U+10FFFF give
  // len 0, and the caller then escapes the byte alone.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned c = b(0);
  len = 0;
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xc0) == 0x80; };
  if (c < 0x80) {
    len = 1;
    return c;
  }
  if (c >= 0xc2 && c <= 0xdf && cont(1)) {
    len = 2;
    return ((c & 0x1f) << 6) | (b(1) & 0x3f);
  }
  if (c >= 0xe0 && c <= 0xef && cont(1) && cont(2)) {
    char32_t r = ((c & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    if (r < 0x800 || (r >= 0xd800 && r <= 0xdfff)) return 0;
    len = 3;
    return r;
  }
  if (c >= 0xf0 && c <= 0xf4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = ((c & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
    if (r < 0x10000 || r > 0x10ffff) return 0;
    len = 4;
    return r;
  }
  return 0;
}

bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x7f) return true;
  // C1 controls, NBSP, the soft hyphen, the Unicode spaces and format characters, private use,
  // specials, noncharacters ending in FFFE or FFFF, tag characters and planes 15 and 16 all count
  // as non-printable, so QuoteText escapes them.
  if (r < 0xa0 || r == 0xa0 || r == 0xad) return false;
  if (r == 0x1680 || r == 0x3000 || r == 0xfeff) return false;
  if ((r >= 0x2000 && r <= 0x200f) || (r >= 0x2028 && r <= 0x202f) || (r >= 0x205f && r <= 0x206f)) return false;
  if ((r >= 0xe000 && r <= 0xf8ff) || (r >= 0xfff9 && r <= 0xfffb) || (r & 0xfffe) == 0xfffe) return false;
  if ((r >= 0xe0000 && r <= 0xe007f) || r >= 0xf0000) return false;
  return true;
}

// ---- boundary scanning ----

// What follows a match of prefix at the front of buf: -1 no boundary, 0
// need more bytes, +1 a boundary.
int MatchAfterPrefix(std::string_view buf, std::string_view prefix, bool read_err) {
  // buf is known to start with prefix. If it ends right there, that is a boundary only once the
  // body has ended. A single '-' followed by the end stays undecided until then, and afterwards is
  // not a boundary.
  if (buf.size() == prefix.size()) return read_err ? +1 : 0;
  char c = buf[prefix.size()];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return +1;
  if (c == '-') {  // the closing boundary "--BOUNDARY--"?
    if (buf.size() == prefix.size() + 1) return read_err ? -1 : 0;
    if (buf[prefix.size() + 1] == '-') return +1;
  }
  return -1;
}

struct ScanResult {
  std::size_t n;  // leading bytes of buf that are content
  bool end;       // the part ends after them (a boundary follows)
  bool need_more; // nothing decided: more bytes needed
};

// total is the content already handed out, so a zero total means the part is still at its first
// byte.
ScanResult ScanUntilBoundary(std::string_view buf, std::string_view dash_boundary,
                             std::string_view nl_dash_boundary, std::int64_t total, bool read_err) {
  if (total == 0) {
    // An empty part: the boundary right at the start, without a line break.
    if (buf.starts_with(dash_boundary)) {
      // With "--BOUNDARY" right after the header block, the part is empty. "--Bx", which is not a
      // boundary, makes those bytes content.
      switch (MatchAfterPrefix(buf, dash_boundary, read_err)) {
        case -1: return {dash_boundary.size(), false, false};
        case 0: return {0, false, true};
        default: return {0, true, false};
      }
    }
    // buf may still grow into "--BOUNDARY", so the scan waits unless the body has ended.
    if (dash_boundary.starts_with(buf)) return {0, false, !read_err};
  }
  if (!buf.empty()) {
    // The bytes before the first newline-plus-boundary are content. Need_more is set only when
    // that leaves nothing to hand out (i == 0). A match followed by other bytes is content through
    // the match.
    const void* hit = ::memmem(buf.data(), buf.size(), nl_dash_boundary.data(), nl_dash_boundary.size());
    if (hit) {
      std::size_t i = static_cast<const char*>(hit) - buf.data();
      switch (MatchAfterPrefix(buf.substr(i), nl_dash_boundary, read_err)) {
        case -1: return {i + nl_dash_boundary.size(), false, false};
        case 0: return {i, false, i == 0};
        default: return {i, true, false};
      }
    }
  }
  if (nl_dash_boundary.starts_with(buf)) return {0, false, !read_err};
  // Everything before the last line break is content; so is the tail from
  // there unless it may still grow into a boundary.
  const void* last = ::memrchr(buf.data(), nl_dash_boundary[0], buf.size());
  if (last) {
    std::size_t i = static_cast<const char*>(last) - buf.data();
    if (nl_dash_boundary.starts_with(buf.substr(i))) return {i, false, i == 0};
  }
  return {buf.size(), false, false};
}

constexpr std::size_t kBufferSize = 64 * 1024;
// Bound on one part's header block, as on the request's own header.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;

}  // namespace

// For "form-data; name=\"f\"; filename*=UTF-8''a%20b", mediatype is "form-data", params["name"] is
// "f", and the starred piece decodes to params["filename"] = "a b".
Error ParseMediaType(std::string_view v, std::string& mediatype, MediaParams& params) {
  mediatype.clear();
  params.clear();
  std::string_view base = v.substr(0, v.find(';'));
  mediatype = AsciiLower(TrimSpace(base));
  if (Error e = CheckMediaTypeDisposition(mediatype)) {
    mediatype.clear();
    return e;
  }
  // Parameters with a "*" in their name, by the name before it.
  std::map<std::string, MediaParams, std::less<>> extended;
  // rest starts at the first ';', or is empty when there are no parameters.
  std::string_view rest = v.substr(base.size());
  while (!rest.empty()) {
    rest = TrimLeftSpace(rest);
    if (rest.empty()) break;
    MediaParam p = ConsumeMediaParam(rest);
    if (p.name.empty()) {
      if (TrimSpace(p.rest) == ";") break;  // a trailing semicolon is tolerated
      params.clear();
      return Error("mime: invalid media parameter");
    }
    MediaParams* pmap = &params;
    // Names containing '*' are gathered under the text before the '*', for the decoding pass
    // below.
    if (std::size_t star = p.name.find('*'); star != std::string::npos) pmap = &extended[p.name.substr(0, star)];
    // Repeating a name with the same value is allowed; a different value is an error.
    if (auto it = pmap->find(p.name); it != pmap->end() && it->second != p.value) {
      mediatype.clear();
      params.clear();
      return Error("mime: duplicate parameter name");
    }
    (*pmap)[p.name] = std::move(p.value);
    rest = p.rest;
  }
  for (auto& [name, pieces] : extended) {
    // A decoded name* replaces any plain value. If it fails to decode, the plain value, if any,
    // stays.
    if (auto it = pieces.find(name + "*"); it != pieces.end()) {
      if (auto dec = DecodeExtValue(it->second)) params[name] = *dec;
      continue;
    }
    std::string joined;
    bool valid = false;
    // Joins name*0, name*1 and so on up to the first missing index; each piece may be plain or
    // starred. Only piece 0 carries the charset, and later starred pieces are only
    // percent-decoded. For example, t*0*=us-ascii'en'a%20 and t*1="b" give "a b", while a lone t*1
    // sets nothing.
    for (int n = 0;; ++n) {
      std::string simple = name + "*" + std::to_string(n);
      if (auto it = pieces.find(simple); it != pieces.end()) {
        valid = true;
        joined += it->second;
        continue;
      }
      auto it = pieces.find(simple + "*");
      if (it == pieces.end()) break;
      valid = true;
      if (n == 0) {
        if (auto dec = DecodeExtValue(it->second)) joined += *dec;
      } else if (auto dec = PercentDecode(it->second, false)) {
        joined += *dec;
      }
    }
    if (valid) params[name] = std::move(joined);
  }
  return Error();
}

std::string QuoteText(std::string_view v) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < v.size()) {
    std::size_t len;
    char32_t r = DecodeRune(v.substr(i), len);
    if (len == 0) {
      unsigned char c = static_cast<unsigned char>(v[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintable(r)) {
      out.append(v.substr(i, len));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7f) {
            out += "\\x";
            out += kHex[r >> 4];
            out += kHex[r & 15];
          } else {
            int digits = r < 0x10000 ? 4 : 8;
            out += r < 0x10000 ? "\\u" : "\\U";
            for (int s = (digits - 1) * 4; s >= 0; s -= 4) out += kHex[(r >> s) & 15];
          }
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

// ---- Part ----

std::string_view Part::Header(std::string_view name) const {
  // Linear scan returning the first match. The view points into headers_ and lives as long as the
  // Part does.
  for (const auto& [k, v] : headers_)
    if (EqualFold(k, name)) return v;
  return {};
}

void Part::ParseDisposition() {
  std::string disposition;
  MediaParams params;
  // An unparsable disposition leaves both names empty. The filename is taken for any disposition
  // type, the name only for form-data.
  if (ParseMediaType(Header("Content-Disposition"), disposition, params)) return;  // no names
  if (auto it = params.find("filename"); it != params.end()) file_name_ = it->second;
  if (disposition == "form-data") {
    if (auto it = params.find("name"); it != params.end()) form_name_ = it->second;
  }
}

boost::asio::awaitable<void> Part::Scan() {
  MultipartReader& mr = *mr_;
  // Loops until some content is known or the end is decided. Once the body has failed, read_err_
  // makes ScanUntilBoundary stop waiting, so the loop ends.
  while (n_ == 0 && !err_) {
    ScanResult s = ScanUntilBoundary(mr.Buffered(), mr.dash_boundary_, mr.nl_dash_boundary_, total_,
                                     static_cast<bool>(read_err_));
    n_ = s.n;
    if (s.end) {
      err_ = Error::Eof();
    } else if (n_ == 0 && !s.need_more) {
      // err_ takes the body's error as it was recorded when the fill failed. A plain end of body
      // was recorded as UnexpectedEof, because it came inside a part.
      err_ = read_err_;  // nothing left and the body has ended
    } else if (n_ == 0) {
      if (Error e = co_await mr.Fill()) read_err_ = e.IsEof() ? Error::UnexpectedEof() : e;
    }
  }
}

boost::asio::awaitable<ReadResult> Part::Read(std::span<char> buf) {
  if (n_ == 0) co_await Scan();
  if (n_ == 0) co_return ReadResult{0, err_};
  // Consumes bytes from the reader's buffer by advancing start_, so the next scan starts after
  // them. total_ records that content has been handed out, which ends the empty-part check in
  // ScanUntilBoundary.
  std::size_t n = std::min(buf.size(), n_);
  std::memcpy(buf.data(), mr_->buf_.data() + mr_->start_, n);
  mr_->start_ += n;
  n_ -= n;
  total_ += static_cast<std::int64_t>(n);
  co_return ReadResult{n, Error()};
}

boost::asio::awaitable<Error> Part::Skip() {
  for (;;) {
    if (n_ == 0) co_await Scan();
    // Returns err_, which is Eof when a boundary ended the part.
    if (n_ == 0) co_return err_;
    mr_->start_ += n_;
    total_ += static_cast<std::int64_t>(n_);
    n_ = 0;
  }
}

// ---- MultipartReader ----

MultipartReader::MultipartReader(Reader& body, std::string_view boundary)
    : body_(body), seq_("\r\n--" + std::string(boundary) + "--") {
  // For boundary "B", seq_ is "\r\n--B--", and the views are "\r\n", "\r\n--B", "--B--" and "--B",
  // all pointing into seq_.
  std::string_view s = seq_;
  nl_ = s.substr(0, 2);
  nl_dash_boundary_ = s.substr(0, s.size() - 2);
  dash_boundary_dash_ = s.substr(2);
  dash_boundary_ = s.substr(2, s.size() - 4);
  // Room for a boundary line and a window of content whatever the
  // boundary's length.
  buf_.resize(kBufferSize + 2 * seq_.size());
}

boost::asio::awaitable<Error> MultipartReader::Fill() {
  if (read_err_) co_return read_err_;
  // Moves the unread bytes to the front so each read gets all the free space.
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == buf_.size()) co_return Error("multipart: buffer full");  // callers never let it fill
  ReadResult r = co_await body_.Read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
  if (r.n == 0) {
    // A zero-byte read stores the body's error, or Eof if there was none. Every later Fill returns
    // it without reading again.
    read_err_ = r.err ? r.err : Error::Eof();
    co_return read_err_;
  }
  end_ += r.n;
  co_return Error();
}

boost::asio::awaitable<Error> MultipartReader::ReadLine(std::string& line, std::size_t limit) {
  line.clear();
  for (;;) {
    std::string_view b = Buffered();
    std::size_t nl = b.find('\n');
    // Bytes are consumed even when the limit is exceeded. On a fill error the partial line stays
    // in line.
    std::size_t take = nl == std::string_view::npos ? b.size() : nl + 1;
    line.append(b.substr(0, take));
    start_ += take;
    if (line.size() > limit) co_return Error("line too long");
    if (nl != std::string_view::npos) co_return Error();
    if (Error e = co_await Fill()) co_return e;
  }
}

bool MultipartReader::IsBoundaryDelimiterLine(std::string_view line) {
  if (!line.starts_with(dash_boundary_)) return false;
  std::string_view rest = line.substr(dash_boundary_.size());
  while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
  // A first boundary line ending in a bare LF switches to bare-LF line
  // ends for the whole body, as some clients send them.
  if (parts_read_ == 0 && rest == "\n" && nl_.size() == 2) {
    nl_.remove_prefix(1);
    nl_dash_boundary_.remove_prefix(1);
  }
  return rest == nl_;
}

bool MultipartReader::IsFinalBoundary(std::string_view line) const {
  if (!line.starts_with(dash_boundary_dash_)) return false;
  std::string_view rest = line.substr(dash_boundary_dash_.size());
  while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
  // Spaces and tabs may follow "--BOUNDARY--", then either a line break or nothing.
  return rest.empty() || rest == nl_;
}

boost::asio::awaitable<Error> MultipartReader::ReadHeaders(Part& part) {
  // One budget of 1 MiB covers the whole header block, not each line.
  std::size_t budget = kMaxHeaderBytes;
  std::string line;
  for (;;) {
    Error e = co_await ReadLine(line, budget);
    // Checked before the error, because ReadLine signals an overlong line only through its size.
    if (line.size() > budget) co_return Error("multipart: message too large");
    if (e) co_return Error("multipart: NextPart: " + (e.IsEof() ? Error::UnexpectedEof() : e).Text());
    budget -= line.size();
    std::string_view l = line;
    // Removes LF and then CR, so both CRLF and bare-LF lines work; an empty line ends the block.
    if (l.ends_with('\n')) l.remove_suffix(1);
    if (l.ends_with('\r')) l.remove_suffix(1);
    if (l.empty()) break;
    auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
      return s;
    };
    if (l[0] == ' ' || l[0] == '\t') {  // folded continuation of the previous field
      if (part.headers_.empty()) co_return Error("malformed MIME header initial line: " + std::string(l));
      // Continuation lines join the previous value with a single space.
      part.headers_.back().second.append(" ").append(trim(l));
      continue;
    }
    std::size_t colon = l.find(':');
    if (colon == std::string_view::npos) co_return Error("malformed MIME header line: " + std::string(l));
    std::string_view key = l.substr(0, colon);
    for (char c : key)
      if (!IsTokenChar(static_cast<unsigned char>(c)))
        co_return Error("malformed MIME header line: " + std::string(l));
    // Repeated fields are kept in order; Header returns the first one.
    part.headers_.emplace_back(std::string(key), std::string(trim(l.substr(colon + 1))));
  }
  part.ParseDisposition();
  co_return Error();
}

boost::asio::awaitable<MultipartReader::Next> MultipartReader::NextPart() {
  if (current_) {
    // Skipping stops just before the newline-plus-boundary, so the next line read is that line
    // break.
    co_await current_->Skip();  // its error, if any, shows again below
    current_.reset();
  }
  // dash_boundary_ equal to "--" means the boundary parameter was empty.
  if (dash_boundary_ == "--") co_return Next{nullptr, Error("multipart: boundary is empty")};
  bool expect_new_part = false;
  std::string line;
  for (;;) {
    Error err = co_await ReadLine(line, buf_.size());
    // "--BOUNDARY--" at the very end without a line break is a clean end.
    if (err.IsEof() && IsFinalBoundary(line)) co_return Next{nullptr, Error::Eof()};
    if (err) co_return Next{nullptr, Error("multipart: NextPart: " + err.Text())};
    if (IsBoundaryDelimiterLine(line)) {
      ++parts_read_;
      auto part = std::unique_ptr<Part>(new Part(this));
      if (Error e = co_await ReadHeaders(*part)) co_return Next{nullptr, std::move(e)};
      current_ = std::move(part);
      co_return Next{current_.get(), Error()};
    }
    if (IsFinalBoundary(line)) co_return Next{nullptr, Error::Eof()};
    // After the line break that ended a part, only a boundary line may come.
    if (expect_new_part)
      co_return Next{nullptr, Error("multipart: expecting a new Part; got line " + QuoteText(line))};
    if (parts_read_ == 0) continue;  // preamble
    // The line break that ends the previous part's content.
    if (line == nl_) {
      expect_new_part = true;
      continue;
    }
    co_return Next{nullptr, Error("multipart: unexpected line in Next(): " + QuoteText(line))};
  }
}

Error OpenMultipart(Request& r, std::unique_ptr<MultipartReader>& out) {
  std::string_view v = r.Header("Content-Type");
  if (v.empty()) return Error(std::string(kErrNotMultipart));
  std::string mediatype;
  MediaParams params;
  // An empty Content-Type, one that fails to parse and any other media type all report
  // kErrNotMultipart. An empty boundary is accepted here and rejected by NextPart. out is set only
  // on success.
  if (ParseMediaType(v, mediatype, params) || (mediatype != "multipart/form-data" && mediatype != "multipart/mixed"))
    return Error(std::string(kErrNotMultipart));
  auto it = params.find("boundary");
  if (it == params.end()) return Error(std::string(kErrMissingBoundary));
  if (!r.body) return Error("missing form body");
  out = std::make_unique<MultipartReader>(*r.body, it->second);
  return Error();
}

}  // namespace upload::http
