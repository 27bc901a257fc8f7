#pragma once
// A small INI reader: key = value lines, [section] headers, whole-line
// comments starting with ";" or "#". Values are taken literally.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace upload::ini {

using Section = std::map<std::string, std::string, std::less<>>;

class Document {
 public:
  // Parses text; on a syntax error returns
  // "invalid INI syntax on line N: LINE" (the trimmed line).
  Error Parse(std::string_view text);
  // Reads and parses a file: "open PATH: reason" / "read PATH: reason".
  Error Load(const std::string& path);

  // The value of key in section ("" names the unnamed section).
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;

 private:
  std::map<std::string, Section, std::less<>> sections_;
};

// Trims ASCII white space and the Unicode space characters from both ends.
std::string_view TrimSpace(std::string_view s);

}  // namespace upload::ini
