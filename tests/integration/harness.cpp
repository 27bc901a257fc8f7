/*
 * Runs the upload service binary as a child process and talks to it over loopback TCP. Server
 * picks a free port, writes an ini config (or the caller's raw one) into its directory, spawns the
 * binary with stdout and stderr going to log files, and waits for "start server" in the log. Tests
 * then read those log files to check what the service reported. Conn is a raw socket client whose
 * buffer keeps any bytes past one response for the next ReadResponse. Request wraps one Conn for a
 * single request, and the file helpers and RunBinary support file checks and one-shot runs.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "util/text.hpp"

// The parent environment is copied from here into each child's environment.
extern char** environ;

namespace upload::itest {
namespace fs = std::filesystem;

// mkdtemp rewrites the XXXXXX in place, which is why it gets the string's own writable buffer.
TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "upload-itest-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// Every filesystem call uses the error_code overloads, so the destructor does not throw. Adding
// owner permissions first lets remove_all descend into read-only directories.
TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them removable.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

// Binding port 0 lets the kernel choose a free port, which is read back with getsockname. The
// socket is closed before the service binds that port.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

namespace {

// stdin comes from /dev/null, and stdout and stderr go to truncated files, all opened in the child
// before exec. posix_spawn does not search PATH, so args[0] must be a path. addchdir_np runs the
// child in dir.
pid_t Spawn(const std::vector<std::string>& args, const std::string& dir, const std::string& out_path,
            const std::string& err_path, const std::vector<std::string>& extra_env) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  // An extra_env entry replaces any inherited variable with the same "NAME=" prefix. For example,
  // an extra "X=1" drops an inherited "X=0", and the extras are appended after the inherited ones.
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    bool overridden = false;
    for (auto& x : extra_env) {
      if (s.substr(0, s.find('=') + 1) == x.substr(0, x.find('=') + 1)) overridden = true;
    }
    if (!overridden) env_strings.push_back(s);
  }
  for (auto& x : extra_env) env_strings.push_back(x);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // The service blocks the shutdown signals itself; start it with a clean mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Ignored dispositions survive exec, so these four signals are reset to default in the child.
  sigset_t deflt;
  sigemptyset(&deflt);
  sigaddset(&deflt, SIGPIPE);
  sigaddset(&deflt, SIGTERM);
  sigaddset(&deflt, SIGINT);
  sigaddset(&deflt, SIGQUIT);
  posix_spawnattr_setsigdefault(&attr, &deflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + strerror(rc));
  return pid;
}

// A signal death is reported shell-style as 128 plus the signal number, so SIGKILL gives 137.
int DecodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// Waits for pid with a timeout; -1 if still running.
int WaitPid(pid_t pid, std::chrono::milliseconds timeout, bool& reaped, int& status) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      reaped = true;
      status = DecodeStatus(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status;
}

}  // namespace

// A missing file yields an empty string, because nothing is copied from a stream that failed to
// open.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// lstat does not follow symlinks, so a dangling link still counts as existing.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The names are sorted for stable comparisons. With the error_code overload, a missing directory
// yields an empty vector.
std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(path, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string Md5Hex(const std::string& data) { return upload::Md5(data); }

// On timeout the status is -1, and the child is killed and reaped so no zombie is left. Output is
// read only after the child is gone.
RunResult RunBinary(const std::vector<std::string>& args, const std::string& dir,
                    std::chrono::milliseconds timeout) {
  std::vector<std::string> full{UPLOAD_SERVICE_BIN};
  full.insert(full.end(), args.begin(), args.end());
  std::string out = dir + "/run.out", err = dir + "/run.err";
  pid_t pid = Spawn(full, dir, out, err, {});
  bool reaped = false;
  int status = 0;
  RunResult r;
  r.status = WaitPid(pid, timeout, reaped, status);
  if (!reaped) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

// A caller-supplied raw_config is written verbatim, and in that case the data directory is not
// created. opts.wrapper is prepended so the binary can run under another program. The constructor
// throws, with the log and stderr, if startup is expected but "start server" never appears.
Server::Server(ServerOptions opts) {
  port_ = FreePort();
  std::string config = opts.raw_config;
  if (config.empty()) {
    config = "server_addr = 127.0.0.1\nserver_port = " + std::to_string(port_) + "\nfile_path = " + data() +
             "\nauth_key = " + opts.auth_key + "\nimage_token = " + opts.image_token +
             "\nlog_level = " + opts.log_level + "\n";
    fs::create_directories(data());
  }
  WriteFile(dir() + "/upload.ini", config);
  std::vector<std::string> args = opts.wrapper;
  for (const char* a : {UPLOAD_SERVICE_BIN, "-c"}) args.emplace_back(a);
  args.push_back(dir() + "/upload.ini");
  pid_ = Spawn(args, dir(), dir() + "/out.log", dir() + "/err.log", opts.extra_env);
  if (opts.expect_start && !WaitForLog("start server")) {
    throw std::runtime_error("service did not start: " + Log() + Stderr());
  }
}

// Kill and reap only when Wait has not already reaped the process.
Server::~Server() {
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// Log rereads the whole file on each call, so callers slice by an earlier size to see only new
// output.
std::string Server::Log() const { return ReadFile(dir() + "/out.log"); }
std::string Server::Stderr() const { return ReadFile(dir() + "/err.log"); }

// The log file is polled every 10 ms until the text appears or the deadline passes.
bool Server::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Log().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Server::Signal(int sig) const { kill(pid_, sig); }

int Server::Wait(std::chrono::milliseconds timeout) { return WaitPid(pid_, timeout, reaped_, status_); }

// Names are compared without regard to case, and the first match wins.
std::string HttpResponse::Header(const std::string& name) const {
  for (auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

bool HttpResponse::HasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return strcasecmp(h.first.c_str(), name.c_str()) == 0; });
}

// TCP_NODELAY sends small writes at once, so a test's separate sends reach the service promptly.
Conn::Conn(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error(std::string("connect: ") + strerror(errno));
  }
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Conn::~Conn() {
  if (fd_ >= 0) close(fd_);
}

void Conn::Send(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test process.
    ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the peer closed; the test looks at what it answered
    }
    off += static_cast<std::size_t>(n);
  }
}

void Conn::ShutdownWrite() { shutdown(fd_, SHUT_WR); }

// Waits at most the remaining time, then appends one recv's bytes. It returns false on timeout,
// error or EOF.
bool Conn::Fill(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  buf_.append(buf, static_cast<std::size_t>(n));
  return true;
}

// An incomplete head returns status 0. The head and body are consumed from buf_ so that any later
// bytes stay for the next call.
HttpResponse Conn::ReadResponse(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  HttpResponse r;
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) return r;
  }
  std::string head = buf_.substr(0, end);
  std::size_t line_end = head.find("\r\n");
  r.status_line = head.substr(0, line_end);
  // "HTTP/1.1 " is 9 characters, so the three-digit code sits at offsets 9 to 11, which needs at
  // least 12 characters.
  if (r.status_line.size() >= 12) r.status = std::stoi(r.status_line.substr(9, 3));
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    std::size_t colon = line.find(':');
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
    pos = e + 2;
  }
  std::size_t body_start = end + 4;
  // An interim 1xx response has no body, so only its head is consumed and the next call reads the
  // final response.
  if (r.status >= 100 && r.status < 200) {
    r.raw = buf_.substr(0, body_start);
    buf_.erase(0, body_start);
    return r;
  }
  if (r.HasHeader("Content-Length")) {
    std::size_t len = std::stoul(r.Header("Content-Length"));
    while (buf_.size() < body_start + len) {
      if (!Fill(deadline)) {
        // Status 0 marks a body that ended or timed out before Content-Length bytes arrived.
        r.status = 0;
        return r;
      }
    }
    r.body = buf_.substr(body_start, len);
    r.raw = buf_.substr(0, body_start + len);
    buf_.erase(0, body_start + len);
  } else {
    // Without Content-Length, the body is everything up to the peer closing or the deadline.
    while (Fill(deadline)) {
    }
    r.body = buf_.substr(body_start);
    r.raw = buf_;
    buf_.clear();
  }
  return r;
}

// Any data received is discarded. The function returns true once recv reports close or error, and
// false on timeout.
bool Conn::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

HttpResponse Request(int port, const std::string& method, const std::string& target, const std::string& body,
                     const std::vector<std::pair<std::string, std::string>>& headers) {
  Conn c(port);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  bool has_length = false;
  for (auto& [k, v] : headers) {
    req += k + ": " + v + "\r\n";
    if (strcasecmp(k.c_str(), "Content-Length") == 0 || strcasecmp(k.c_str(), "Transfer-Encoding") == 0) {
      has_length = true;
    }
  }
  // Content-Length is added only for a non-empty body, and only when the caller set neither
  // Content-Length nor Transfer-Encoding.
  if (!body.empty() && !has_length) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n" + body;
  c.Send(req);
  return c.ReadResponse(std::chrono::seconds(30));
}

}  // namespace upload::itest
