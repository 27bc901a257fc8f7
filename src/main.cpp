// Start-up, serving and graceful shutdown of the upload service.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "conf/conf.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "services/router.hpp"
#include "services/upload_service.hpp"
#include "util/fs.hpp"

namespace {

// Thousands of devices keep connections open: allow as many descriptors as
// the hard limit permits.
void RaiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace upload;
  RaiseFileLimit();
  ModeAfterUmask(0);  // read the umask before any thread exists

  Error err;
  auto conf = LoadConf(argc, argv, err);
  if (!conf) {
    log::Error("{}", err.Text());
    // Not 0: a supervisor must see that the service did not start.
    return 1;
  }
  log::SetThreshold(log::ThresholdFor(conf->LogLevel));

  UploadService service = NewUploadService(&*conf);
  std::string address = fmt::format("{}:{}", conf->ServerAddr, conf->ServerPort);
  http::Server server(GenRouter(service));
  if (Error e = server.Listen(address)) {
    log::Error("{}", e.Text());
    return 1;
  }

  // Block the shutdown signals before the worker threads start, so that
  // only sigwait below receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  server.Serve([](const Error& e) {
    // The listener failed for good: a service that cannot accept must not
    // linger as if it were serving.
    log::Error("{}", e.Text());
    _exit(1);
  });
  log::Info("start server {}", address);

  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  // Further signals stay blocked and pending: they change nothing.
  server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  log::Info("shutting down");
  // Background assembly tasks are not waited for.
  _exit(0);
}
