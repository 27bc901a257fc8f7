#pragma once
// Runs the real service binary on a free loopback port with a config in a
// fresh temporary directory, and speaks raw HTTP to it over real sockets.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace upload::itest {

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct ServerOptions {
  std::string auth_key = "secret";
  std::string image_token = "token";
  std::string log_level = "debug";
  // Written to the config file as given when set (replaces the generated one).
  std::string raw_config;
  std::vector<std::string> extra_env;  // "TZ=UTC" and such
  bool expect_start = true;            // wait for the "start server" line
  std::vector<std::string> wrapper;    // runs the binary through this command (full path first)
};

class Server {
 public:
  explicit Server(ServerOptions opts = {});
  ~Server();  // SIGKILLs the process if still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_.path(); }  // holds upload.ini, out.log
  std::string data() const { return dir_.path() + "/data"; }  // file_path

  // Everything the service wrote to standard output / error so far.
  std::string Log() const;
  std::string Stderr() const;
  // Waits until Log() contains text (true) or the timeout passes (false).
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  void Signal(int sig) const;
  // Waits for the process to end; returns its exit status, or -1 on timeout,
  // or 128+N when killed by signal N.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Runs the binary with the given arguments in dir; returns exit status and
// captured stdout/stderr.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult RunBinary(const std::vector<std::string>& args, const std::string& dir,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

int FreePort();

struct HttpResponse {
  std::string status_line;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  std::string raw;  // the whole response as received
  std::string Header(const std::string& name) const;  // first, case-insensitive; "" if absent
  bool HasHeader(const std::string& name) const;
};

// One client connection speaking raw bytes.
class Conn {
 public:
  explicit Conn(int port);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void Send(const std::string& bytes);
  void ShutdownWrite();
  // Reads one response (Content-Length or close-delimited framing; a 1xx
  // interim response is returned as a response of its own).
  // status 0 when the connection closed before a full response arrived.
  HttpResponse ReadResponse(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until the peer closes (true) or timeout (false); discards data.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  int fd() const { return fd_; }

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buf_;
};

// One request on a new connection: "METHOD TARGET HTTP/1.1", Host, the
// given headers, Content-Length for a non-empty body, Connection: close.
HttpResponse Request(int port, const std::string& method, const std::string& target,
                     const std::string& body = "",
                     const std::vector<std::pair<std::string, std::string>>& headers = {});

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
bool Exists(const std::string& path);
// Names of the entries of a directory, sorted; empty if it does not exist.
std::vector<std::string> ListDir(const std::string& path);
std::string Md5Hex(const std::string& data);

}  // namespace upload::itest
