/*
 * Parses INI text into a map from section name to a map from key to value. Load reads a whole file
 * with POSIX calls and hands the text to Parse, and Get looks up one value. Lines, keys, values
 * and section names all pass through TrimSpace. TrimSpace removes ASCII and Unicode space
 * characters, which it finds with a small UTF-8 decoder and a table of space runes.
 */
#include "conf/ini.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "util/fs.hpp"

namespace upload::ini {
namespace {

// Besides ASCII white space, the space runes are U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000.
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Decodes the UTF-8 rune starting at s[i]; returns its length, 0 if invalid.
std::size_t DecodeAt(std::string_view s, std::size_t i, char32_t& r) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte fixes the length: 0xxxxxxx is 1 byte, 110xxxxx is 2, 1110xxxx is 3 and 11110xxx
  // is 4. A continuation byte or 0xF8 and above gives 0, as does a sequence cut short by the end
  // of s.
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  r = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    r = (r << 6) | (cc & 0x3F);
  }
  return len;
}

// Length of a space rune ending at s[end-1], 0 if none.
std::size_t SpaceBefore(std::string_view s, std::size_t end) {
  // Tries the lengths 1 to 4 backwards from end. For U+3000 (E3 80 80), lengths 1 and 2 land on
  // continuation bytes and fail, so length 3 is returned.
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    char32_t r;
    if (DecodeAt(s, end - len, r) == len && IsSpaceRune(r)) return len;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    char32_t r;
    std::size_t len = DecodeAt(s, b, r);
    if (len == 0 || !IsSpaceRune(r)) break;
    b += len;
  }
  std::size_t e = s.size();
  while (e > b) {
    std::size_t len = SpaceBefore(s, e);
    // The e - len < b test keeps the back scan from crossing the bytes already trimmed from the
    // front.
    if (len == 0 || e - len < b) break;
    e -= len;
  }
  return s.substr(b, e - b);
}

Error Document::Parse(std::string_view text) {
  std::string current;  // the unnamed section
  // The unnamed section always exists, so Get on "" finds it even for empty text.
  sections_.try_emplace(current);
  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++line_no;
    std::string_view line = TrimSpace(raw);
    // Comments are recognised only at the start of a line; a ';' after a value stays part of that
    // value.
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    std::size_t eq = line.find('=');
    // Keys are tested before headers, so "[a=b]" becomes key "[a" with value "b]". A line that
    // starts with '=' and is not a header is a syntax error. A key that repeats takes its last
    // value.
    if (eq != std::string_view::npos && eq > 0) {
      std::string key(TrimSpace(line.substr(0, eq)));
      sections_[current][key] = std::string(TrimSpace(line.substr(eq + 1)));
      continue;
    }
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      // "[]" names the unnamed section. Reopening a section adds to it, because try_emplace keeps
      // existing keys.
      current = std::string(TrimSpace(line.substr(1, line.size() - 2)));
      sections_.try_emplace(current);
      continue;
    }
    // line_no counts every line from 1, blank and comment lines included.
    return Error(fmt::format("invalid INI syntax on line {}: {}", line_no, line));
  }
  return Error();
}

Error Document::Load(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may change it.
      int err = errno;
      ::close(fd);
      return SysError("read", path, err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return Parse(text);
}

std::optional<std::string> Document::Get(std::string_view section, std::string_view key) const {
  // The std::less<> comparator lets string_view keys be looked up without building strings.
  auto s = sections_.find(section);
  if (s == sections_.end()) return std::nullopt;
  auto k = s->second.find(key);
  if (k == s->second.end()) return std::nullopt;
  return k->second;
}

}  // namespace upload::ini
