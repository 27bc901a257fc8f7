#pragma once
// URL pieces the server and router need: request-target parsing, percent
// coding, lexical path cleaning and query/form parsing.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"

namespace upload::http {

// Fills target, raw_path, path (decoded), raw_query and has_query from an
// origin-form ("/p?q") or absolute-form ("http://h/p?q") target; false when
// it is malformed (bad percent-encoding included).
bool ParseTarget(std::string_view target, Request& req);

// Decodes %XX escapes (and "+" as a blank when plus_is_space); nullopt on a
// malformed escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space);

// Escapes a path for a Location header: keeps letters, digits, "-_.~" and
// "$&+,/:;=@"; everything else becomes %XX.
std::string EscapePath(std::string_view path);

// Lexical clean form: "/" for empty, a leading "/" added, repeated slashes
// collapsed, "." dropped, ".." removing the element before it (none above
// the root), and a trailing "/" kept when the input had one.
std::string CleanPath(std::string_view path);
// CleanPath(path) == path, without building anything.
bool IsCleanPath(std::string_view path);

using FormValues = std::map<std::string, std::vector<std::string>, std::less<>>;
// Parses "a=1&b=2" into values (appending); malformed pairs are skipped and
// reported by returning false.
bool ParseQuery(std::string_view query, FormValues& out);

// Port text to a number 0..65535; nullopt when invalid.
std::optional<std::uint16_t> ParsePort(std::string_view text);

}  // namespace upload::http
