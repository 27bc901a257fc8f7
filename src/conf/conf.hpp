#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace upload {

struct CommonConf {
  std::string ServerAddr;
  std::int64_t ServerPort = 0;
  std::string FilePath;
  std::string RecordPath;
  std::string RecordTempPath;
  std::string ImagePath;
  std::string ImageJpgPath;
  std::string ImageXmlPath;
  std::string AuthKey;
  std::string ImageToken;
  std::string LogLevel;
};

// Parses the command line (-c PATH) and the INI file it names. On a
// malformed command line or a help request it prints the usage text on
// standard error and ends the process with status 2.
std::optional<CommonConf> LoadConf(int argc, char** argv, Error& err);

// The pieces, for tests.
struct OptionResult {
  enum class Kind { kOk, kHelp, kError } kind = Kind::kOk;
  std::string config_path = "./upload.ini";
  std::string message;  // the failure text for kError
};
OptionResult ParseOptions(const std::vector<std::string>& args);
std::string UsageText(const std::string& program);

// Builds the record from INI text already read; err set on failure.
std::optional<CommonConf> ConfFromIni(const std::string& text, Error& err);

}  // namespace upload
