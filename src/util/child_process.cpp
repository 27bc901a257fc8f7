/*
 * Runs an external program to completion and collects its standard output. Cmd logs the command
 * line and resolves the name with LookPath: a name containing a slash is used as is, otherwise
 * each PATH entry is tried in order. It spawns the program with stdin from /dev/null, stdout on a
 * pipe and a reset signal state, reads the pipe to its end, then reaps the child. A nonzero exit
 * or a killing signal becomes the error text.
 */
#include "util/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "log/log.hpp"
#include "util/fs.hpp"

extern char** environ;

namespace upload {
namespace {

// Checks that the path exists, is not a directory and has any execute bit set, not whether this
// process may run it. On failure err receives the errno-style reason.
bool IsExecutableFile(const std::string& path, int* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *err = EISDIR;
    return false;
  }
  if ((st.st_mode & 0111) == 0) {
    *err = EACCES;
    return false;
  }
  return true;
}

// Lower-case signal names ("killed", "segmentation fault"); acronyms such
// as "CPU time limit exceeded" keep their capitals.
std::string SignalName(int sig) {
  // Realtime signals have no fixed description and are reported by number, for example "signal
  // 40".
  if (sig >= SIGRTMIN && sig <= SIGRTMAX) return fmt::format("signal {}", sig);
  const char* s = ::sigabbrev_np(sig) ? ::sigdescr_np(sig) : nullptr;
  if (!s) return fmt::format("signal {}", sig);
  std::string name = s;
  // Lower-cases only a capital followed by a lower-case letter: "Killed" becomes "killed", while
  // "CPU time limit exceeded" stays as it is.
  if (name.size() > 1 && name[0] >= 'A' && name[0] <= 'Z' && name[1] >= 'a' && name[1] <= 'z') {
    name[0] = static_cast<char>(name[0] - 'A' + 'a');
  }
  return name;
}

// Owns the file actions and attributes for a single spawn and destroys both when the scope ends.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

// Items separated by spaces inside brackets: {"ffmpeg","-i","x"} gives "[ffmpeg -i x]", and no
// items give "[]".
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

Error LookPath(const std::string& name, std::string* path) {
  int err = ENOENT;
  if (name.find('/') != std::string::npos) {
    if (IsExecutableFile(name, &err)) {
      *path = name;
      return Error();
    }
    return Error(fmt::format("exec: \"{}\": {}", name, ErrnoText(err)));
  }
  const char* env = std::getenv("PATH");
  // An unset or empty PATH finds nothing and falls through to the not-found error.
  std::string_view list = env ? env : "";
  if (!list.empty()) {
    std::size_t start = 0;
    for (;;) {
      std::size_t colon = list.find(':', start);
      std::string_view dir = list.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
      // An empty entry, as in "/usr/bin::/bin", means the current directory and tries "./name".
      std::string candidate = dir.empty() ? "./" + name : std::string(dir) + "/" + name;
      if (IsExecutableFile(candidate, &err)) {
        *path = std::move(candidate);
        return Error();
      }
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
  }
  return Error(fmt::format("exec: \"{}\": executable file not found in $PATH", name));
}

CmdResult Cmd(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(name);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // Logged before the lookup, so a command whose program cannot be found still appears in the log.
  log::Warn("Cmd {}", ListText(argv_text));

  CmdResult res;
  std::string path;
  if (Error err = LookPath(name, &path)) {
    res.err = std::move(err);
    return res;
  }

  int fds[2];
  // Both ends are close-on-exec; the child receives the write end only through the dup2 onto
  // stdout, and dup2 clears that flag on the copy.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    res.err = SysError("fork/exec", path, errno);
    return res;
  }
  pid_t pid = -1;
  int rc;
  {
    SpawnSetup setup;
    ::posix_spawn_file_actions_addopen(&setup.actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&setup.actions_, fds[1], STDOUT_FILENO);
    // Sockets and files of the service stay out of the child.
    ::posix_spawn_file_actions_addclosefrom_np(&setup.actions_, 3);
    // The child starts with no blocked signals and default actions, whatever
    // the service's threads have set up for themselves.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Every signal from 1 to NSIG-1 gets its default action, except SIGKILL and SIGSTOP, whose
    // actions cannot be changed.
    for (int s = 1; s < NSIG; ++s) {
      if (s != SIGKILL && s != SIGSTOP) sigaddset(&defaults, s);
    }
    ::posix_spawnattr_setsigmask(&setup.attr_, &none);
    ::posix_spawnattr_setsigdefault(&setup.attr_, &defaults);
    ::posix_spawnattr_setflags(&setup.attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    rc = ::posix_spawn(&pid, path.c_str(), &setup.actions_, &setup.attr_, argv.data(), environ);
  }
  ::close(fds[1]);
  // The parent's write end is already closed at this point, so it is not leaked on either path,
  // and the read below ends once the child's stdout closes.
  if (rc != 0) {
    ::close(fds[0]);
    res.err = SysError("fork/exec", path, rc);
    return res;
  }

  // Stdout is drained before waiting, so a child that writes more than the pipe holds cannot block
  // forever. Stderr is left as the service's own.
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      res.output.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // end of output, or a read failure: the wait below still reaps
  }
  ::close(fds[0]);

  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  // Retried on EINTR above; any other wait failure is reported in place of the exit status.
  if (w < 0) {
    res.err = Error(fmt::format("wait: {}", ErrnoText(errno)));
  } else if (WIFEXITED(status)) {
    // Exit code 0 leaves err empty; exit code 2 gives "exit status 2".
    if (WEXITSTATUS(status) != 0) res.err = Error(fmt::format("exit status {}", WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    // SIGKILL, for example, gives "signal: killed".
    res.err = Error("signal: " + SignalName(WTERMSIG(status)));
  }
  return res;
}

}  // namespace upload
