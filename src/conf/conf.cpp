/*
 * Turns the command line and an INI file into a CommonConf record. LoadConf passes the arguments
 * after the program name to ParseOptions to choose the file path. On a help request or a bad flag
 * it writes the usage text to standard error and exits with status 2. Otherwise it loads the file
 * into an ini::Document and maps it through FromDocument. ConfFromIni does the same mapping for
 * text already in memory.
 */
#include "conf/conf.hpp"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "conf/ini.hpp"
#include "util/text.hpp"

namespace upload {
namespace {

// Used only for the usage text; the path actually used by default is the initializer of
// OptionResult::config_path.
constexpr const char* kDefaultPath = "./upload.ini";

// Reads keys from the unnamed section only; any key that is absent leaves its field at the
// default. A server_port value that ParseInt64 rejects sets err and yields no record.
std::optional<CommonConf> FromDocument(const ini::Document& doc, Error& err) {
  CommonConf c;
  if (auto v = doc.Get("", "server_addr")) c.ServerAddr = *v;
  if (auto v = doc.Get("", "server_port")) {
    std::string why;
    auto port = ParseInt64(*v, &why);
    if (!port) {
      err = Error(why);
      return std::nullopt;
    }
    c.ServerPort = *port;
  }
  if (auto v = doc.Get("", "file_path")) {
    c.FilePath = *v;
    // The derived paths are set only when file_path is present. For example, "/data" gives
    // "/data/record" and "/data/images_jpg".
    c.RecordPath = c.FilePath + "/record";
    c.RecordTempPath = c.FilePath + "/recordTemp";
    c.ImagePath = c.FilePath + "/images";
    c.ImageJpgPath = c.FilePath + "/images_jpg";
    c.ImageXmlPath = c.FilePath + "/images_xml";
  }
  if (auto v = doc.Get("", "auth_key")) c.AuthKey = *v;
  if (auto v = doc.Get("", "image_token")) c.ImageToken = *v;
  if (auto v = doc.Get("", "log_level")) c.LogLevel = *v;
  return c;
}

void WriteStderr(const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    // Loops because write may take fewer bytes than asked. A zero or negative result drops the
    // rest of the text.
    ssize_t n = ::write(STDERR_FILENO, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string UsageText(const std::string& program) {
  return fmt::format("Usage of {}:\n  -c string\n    \tconfig file (default \"{}\")\n", program, kDefaultPath);
}

// Stops at the first argument that is not a flag, a lone "-" or "--"; whatever follows is ignored.
// "-c" and "--c" are equivalent, and a repeated -c means the last one wins. For example, {"-c",
// "a.ini", "x"} gives config_path "a.ini".
OptionResult ParseOptions(const std::vector<std::string>& args) {
  OptionResult res;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // not an option, or a lone "-"
    if (a == "--") break;
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    // Rejects names such as "---c" or "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      res.kind = OptionResult::Kind::kError;
      res.message = "bad flag syntax: " + a;
      return res;
    }
    std::optional<std::string> value;
    // The search starts at 1 so the name keeps at least one character. "-c=" gives an empty path.
    if (std::size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name != "c") {
      if (name == "h" || name == "help") {
        res.kind = OptionResult::Kind::kHelp;
      } else {
        res.kind = OptionResult::Kind::kError;
        res.message = "flag provided but not defined: -" + name;
      }
      return res;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        res.kind = OptionResult::Kind::kError;
        res.message = "flag needs an argument: -c";
        return res;
      }
      // The next argument is taken as the value even if it starts with '-'.
      value = args[++i];
    }
    res.config_path = *value;
  }
  return res;
}

std::optional<CommonConf> ConfFromIni(const std::string& text, Error& err) {
  ini::Document doc;
  if ((err = doc.Parse(text))) return std::nullopt;
  return FromDocument(doc, err);
}

std::optional<CommonConf> LoadConf(int argc, char** argv, Error& err) {
  // Skips argv[0] when there is one.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  OptionResult opts = ParseOptions(args);
  if (opts.kind != OptionResult::Kind::kOk) {
    std::string out;
    if (opts.kind == OptionResult::Kind::kError) out = opts.message + "\n";
    out += UsageText(argc > 0 ? argv[0] : "");
    WriteStderr(out);
    // _Exit runs no atexit handlers and flushes no stdio buffers, so the text has already gone out
    // through write.
    std::_Exit(2);
  }
  ini::Document doc;
  if ((err = doc.Load(opts.config_path))) return std::nullopt;
  return FromDocument(doc, err);
}

}  // namespace upload
