/*
 * Tests configuration loading from INI text and command-line option parsing with case tables, each
 * row checked under its own trace name. A ConfFromIni case expects either an exact error text and
 * no configuration, or every listed field. ParseOptions cases check the config path on success or
 * the message on error, and UsageText is compared as a whole.
 */
#include <gtest/gtest.h>

#include "conf/conf.hpp"
#include "conf/ini.hpp"

namespace upload {
namespace {

// Rows with an error give only name, text and error; their defaulted fields are never compared.
struct IniCase {
  const char* name;
  std::string text;
  std::string error;  // "" = loads
  std::string addr = "";
  std::int64_t port = 0;
  std::string file_path = "";
  std::string record_path = "";
  std::string auth_key = "";
  std::string log_level = "";
};

TEST(ConfFromIni, Table) {
  // RecordPath is file_path plus "/record" only when a file_path line appears, even if it is empty
  // or ends in a slash. The port goes through the strict parser, so a sign and leading zeros pass
  // but any remark fails. Values keep quotes and inline ";". Keys under a named section are
  // ignored until "[]" or blank brackets. A leading byte order mark spoils the first line, and any
  // bad line fails the whole file.
  const IniCase cases[] = {
      {"empty file", "", "", "", 0, "", "", "", ""},
      {"only comments and blanks", "; c\n\n# d\n   \n", "", "", 0, "", "", "", ""},
      {"keys read", "server_addr = 1.2.3.4\nserver_port = 8080\nfile_path = /data\nauth_key = k\nlog_level = info\n",
       "", "1.2.3.4", 8080, "/data", "/data/record", "k", "info"},
      {"named section ignored", "[s]\nserver_addr = x\n", "", "", 0, "", "", "", ""},
      {"[] returns to unnamed", "[s]\nauth_key = a\n[]\nauth_key = b\n", "", "", 0, "", "", "b", ""},
      {"brackets with blanks are unnamed", "[s]\n[  ]\nauth_key = b\n", "", "", 0, "", "", "b", ""},
      {"trailing slash doubles", "file_path = /data/\n", "", "", 0, "/data/", "/data//record", "", ""},
      {"empty file_path", "file_path =\n", "", "", 0, "", "/record", "", ""},
      {"port plus and zeros", "server_port = +08080\n", "", "", 8080, "", "", "", ""},
      {"port negative", "server_port = -1\n", "", "", -1, "", "", "", ""},
      {"port empty", "server_port =\n", "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"port with remark", "server_port = 80 ; web\n", "strconv.ParseInt: parsing \"80 ; web\": invalid syntax"},
      {"port out of range", "server_port = 9223372036854775808\n",
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"quotes kept", "auth_key = \"k\"\n", "", "", 0, "", "", "\"k\"", ""},
      {"k==v", "auth_key==v\n", "", "", 0, "", "", "=v", ""},
      {"line starting with =", "a=1\n=v\n", "invalid INI syntax on line 2: =v"},
      {"text after header", "[s] x\n", "invalid INI syntax on line 1: [s] x"},
      {"error after keys fails all", "auth_key = a\n\n; c\nbogus\n", "invalid INI syntax on line 4: bogus"},
      {"later key wins", "log_level = warn\nlog_level = info\n", "", "", 0, "", "", "", "info"},
      {"crlf lines", "auth_key = a\r\nlog_level = warn\r\n", "", "", 0, "", "", "a", "warn"},
      {"unicode spaces trimmed", "auth_key =\xc2\xa0k\xe3\x80\x80\n", "", "", 0, "", "", "k", ""},
      {"bom comment fails", "\xef\xbb\xbf; c\n", "invalid INI syntax on line 1: \xef\xbb\xbf; c"},
      {"bom key not found", "\xef\xbb\xbf" "auth_key = a\n", "", "", 0, "", "", "", ""},
      {"[a=b] is an assignment", "[a=b]\nauth_key = z\n", "", "", 0, "", "", "z", ""},
      {"inline ; is text", "log_level = info ; x\n", "", "", 0, "", "", "", "info ; x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err;
    // err is an out-parameter, and it is read only when no configuration comes back.
    auto conf = ConfFromIni(c.text, err);
    if (!c.error.empty()) {
      EXPECT_FALSE(conf.has_value());
      EXPECT_EQ(err.Text(), c.error);
      continue;
    }
    // ASSERT stops this case before an empty optional is dereferenced, and prints the unexpected
    // error.
    ASSERT_TRUE(conf.has_value()) << err.Text();
    EXPECT_EQ(conf->ServerAddr, c.addr);
    EXPECT_EQ(conf->ServerPort, c.port);
    EXPECT_EQ(conf->FilePath, c.file_path);
    EXPECT_EQ(conf->RecordPath, c.record_path);
    EXPECT_EQ(conf->AuthKey, c.auth_key);
    EXPECT_EQ(conf->LogLevel, c.log_level);
  }
}

// Each derived directory is file_path, a slash and a fixed name.
TEST(ConfFromIni, DerivedPaths) {
  Error err;
  auto c = ConfFromIni("file_path = /d\n", err);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->RecordTempPath, "/d/recordTemp");
  EXPECT_EQ(c->ImagePath, "/d/images");
  EXPECT_EQ(c->ImageJpgPath, "/d/images_jpg");
  EXPECT_EQ(c->ImageXmlPath, "/d/images_xml");
}

TEST(ParseOptions, Table) {
  using K = OptionResult::Kind;
  struct Case {
    std::vector<std::string> args;
    K kind;
    std::string path_or_message;
  };
  // Parsing stops at the first argument that is not a flag, including "-" and "--", so any later
  // -c is ignored. -c takes the next argument even if it looks like a flag, and the last -c wins.
  // "-c=" gives an empty path. Two leading dashes are accepted but three are not. Error messages
  // show the flag with a single dash.
  const Case cases[] = {
      {{}, K::kOk, "./upload.ini"},
      {{"-c", "a.ini"}, K::kOk, "a.ini"},
      {{"--c", "a.ini"}, K::kOk, "a.ini"},
      {{"-c=a.ini"}, K::kOk, "a.ini"},
      {{"--c=a=b"}, K::kOk, "a=b"},
      {{"-c", "-h"}, K::kOk, "-h"},
      {{"-c", "a.ini", "-c", "b.ini"}, K::kOk, "b.ini"},
      {{"x", "-c", "other.ini"}, K::kOk, "./upload.ini"},
      {{"-", "-c", "other.ini"}, K::kOk, "./upload.ini"},
      {{"--", "-c", "other.ini"}, K::kOk, "./upload.ini"},
      {{"-c="}, K::kOk, ""},
      {{"-c"}, K::kError, "flag needs an argument: -c"},
      {{"-v"}, K::kError, "flag provided but not defined: -v"},
      {{"--verbose=1"}, K::kError, "flag provided but not defined: -verbose"},
      {{"---c"}, K::kError, "bad flag syntax: ---c"},
      {{"-=c"}, K::kError, "bad flag syntax: -=c"},
      {{"-h"}, K::kHelp, ""},
      {{"--help"}, K::kHelp, ""},
      {{"-help=1"}, K::kHelp, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    OptionResult r = ParseOptions(c.args);
    // Help results carry no path or message to compare, so only their kind is checked.
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == K::kOk) {
      EXPECT_EQ(r.config_path, c.path_or_message);
    }
    if (c.kind == K::kError) {
      EXPECT_EQ(r.message, c.path_or_message);
    }
  }
}

TEST(UsageText, ThreeLines) {
  // The whole usage text is compared, spacing and tab included, with the program name taken from
  // the argument.
  EXPECT_EQ(UsageText("./svc"), "Usage of ./svc:\n  -c string\n    \tconfig file (default \"./upload.ini\")\n");
}

}  // namespace
}  // namespace upload
