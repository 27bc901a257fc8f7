#pragma once
// HTTP/1.x server: one coroutine per connection, one io_context per core.
// Beast stays inside server.cpp to keep compile times down.
#include <chrono>
#include <memory>
#include <string>

#include "http/request.hpp"
#include "util/error.hpp"

namespace upload::http {

class Server {
 public:
  // threads 0 = one per core.
  explicit Server(Handler handler, unsigned threads = 0);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener on "host:port" (empty host = all interfaces).
  // Error text such as "listen tcp :80: bind: permission denied".
  Error Listen(const std::string& address);
  // Starts the worker threads and the accept loop. If accepting fails for
  // good (not by Shutdown), on_fatal is called with the error, on a worker thread.
  void Serve(std::function<void(const Error&)> on_fatal);
  // Graceful shutdown: listener closed at once, idle connections closed,
  // active ones finish; polls every 500 ms until none is left or the deadline.
  // Returns false when the deadline passed first.
  bool Shutdown(std::chrono::steady_clock::time_point deadline);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace upload::http
