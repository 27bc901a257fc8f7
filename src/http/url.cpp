/*
 * Parses request targets into raw and decoded path and query, percent-decodes and escapes path
 * text, cleans paths lexically, splits query strings into form values, and reads port numbers.
 * ParseTarget decodes the path with PercentDecode leaving "+" as is, while ParseQuery decodes keys
 * and values with "+" read as a blank. IsCleanPath applies the same element rules as CleanPath,
 * but only checks the text.
 */
#include "http/url.hpp"

#include <vector>

namespace upload::http {
namespace {

// Returns -1 for any non-hex character, so callers only need to test for a negative result.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A "%" too close to the end reads as -1, so "ab%4" fails instead of reading past the
      // string.
      int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      // For example, "%2F" gives 2*16+15 = 47, which is '/'.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// req.target is set even when the target turns out to be malformed; raw_path and path are written
// only after decoding succeeds.
bool ParseTarget(std::string_view target, Request& req) {
  req.target = std::string(target);
  std::string_view rest = target;
  if (rest.empty()) return false;
  if (rest.front() != '/') {
    // Absolute form: scheme "://" authority path.
    std::size_t scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    rest.remove_prefix(scheme_end + 3);
    std::size_t path_start = rest.find_first_of("/?");
    rest = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
  }
  std::size_t q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  req.has_query = q != std::string_view::npos;
  // The query is kept undecoded; ParseQuery decodes it pair by pair.
  req.raw_query = req.has_query ? std::string(rest.substr(q + 1)) : std::string();
  auto decoded = PercentDecode(raw_path, false);
  if (!decoded) return false;
  req.raw_path = std::string(raw_path);
  req.path = std::move(*decoded);
  return true;
}

std::string EscapePath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Iterating as unsigned char keeps bytes of 0x80 and above non-negative, so c >> 4 indexes kHex
  // safely; for example 0xC3 becomes "%C3" and a space becomes "%20".
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    switch (c) {
      case '-': case '_': case '.': case '~':
      case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
        keep = true;
        break;
      default:
        break;
    }
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in;
  in.reserve(p.size() + 1);
  if (p.front() != '/') in.push_back('/');
  in.append(p);
  // The elements are views into in, which outlives them.
  std::vector<std::string_view> parts;
  std::string_view s = in;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == '/') ++i;
    std::size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view elem = s.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    // Example: "a//b/./../c/" becomes "/a//b/./../c/"; the elements are a and b, ".." drops b,
    // then c is added, giving "/a/c" plus the kept trailing slash, "/a/c/".
    parts.push_back(elem);
  }
  std::string out;
  for (auto e : parts) {
    out.push_back('/');
    out.append(e);
  }
  if (out.empty()) out.push_back('/');
  // A result of "/" gets no second slash, so "/a/../" yields "/".
  if (in.back() == '/' && out != "/") out.push_back('/');
  return out;
}

bool IsCleanPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  // Look at each element: none may be empty (but a final one after a
  // trailing slash), "." or "..".
  std::size_t i = 1;
  // The loop also runs at i == p.size(), which sees the empty last element after a trailing slash;
  // for "/" that element ends the string and is accepted.
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    if (elem.empty()) {
      if (j != p.size()) return false;  // "//"
    } else if (elem == "." || elem == "..") {
      return false;
    }
    i = j + 1;
  }
  return true;
}

bool ParseQuery(std::string_view query, FormValues& out) {
  bool ok = true;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2", are skipped without reporting failure.
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      ok = false;  // semicolons are not separators: the pair is refused
      continue;
    }
    std::size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    // A pair without "=" gets an empty value, so "a=1&a=2&b" yields a: {"1","2"} and b: {""}.
    auto value = PercentDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!key || !value) {
      ok = false;
      continue;
    }
    out[*key].push_back(std::move(*value));
  }
  return ok;
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  // At most five digits keeps v at or below 99999, so it cannot overflow before the range check;
  // leading zeros pass, and "00080" gives 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace upload::http
