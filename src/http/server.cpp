#include "http/server.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "http/url.hpp"
#include "util/fs.hpp"

namespace upload::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
// A socket bound to its io_context's own executor type: smaller than one
// holding a type-erased executor, in every connection and every pending operation.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using boost::system::error_code;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = 1 << 20;
// Unread body beyond this after the handler closes the connection instead
// of draining it.
constexpr std::size_t kMaxDrain = 256 << 10;
// A connection that has not sent a request yet counts as busy this long
// during shutdown.
constexpr auto kNewConnGrace = std::chrono::seconds(5);
constexpr auto kShutdownPoll = std::chrono::milliseconds(500);
// Read size between requests, and how long a connection may sit idle
// holding it before it is parked.
constexpr std::size_t kReadSize = 1024;
constexpr auto kParkAfter = std::chrono::seconds(1);
// A connection keeps its session between requests only once it has shown
// that it is busy; a connection with a single request waits bare at once.
constexpr std::uint32_t kHotAfterRequests = 2;

enum class ConnState : std::uint8_t { kNew, kActive, kIdle };

struct Conn {
  explicit Conn(Socket s) : sock(std::move(s)), since(Ticks()) {}
  static std::int64_t Ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
  Socket sock;
  // Written on the connection's own thread; read by the shutdown poller.
  std::atomic<ConnState> state{ConnState::kNew};
  // Steady-clock ticks of the accept (while kNew) or of falling idle
  // (while kIdle); read by the parker and the shutdown poller.
  std::atomic<std::int64_t> since;
  // A session coroutine is waiting for the next request with its buffer
  // (connection thread only).
  bool hot = false;
  // The parker cancelled that wait to release the buffer and frame.
  bool park_requested = false;
  std::uint32_t requests = 0;  // served on this connection
  // Registry links, guarded by the server's mutex. `self` keeps the
  // connection alive while it is registered, so the shutdown poller can
  // take a reference; Unregister clears it.
  Conn* prev = nullptr;
  Conn* next = nullptr;
  std::shared_ptr<Conn> self;
};

// The Date header changes once a second: format it once per second per thread.
std::string_view HttpDate() {
  thread_local std::time_t last = 0;
  thread_local char buf[64];
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return {buf, len};
}

class BeastHeaders : public HeaderView {
 public:
  explicit BeastHeaders(const bhttp::fields& f) : f_(f) {}
  std::string_view Get(std::string_view name) const override {
    auto it = f_.find(name);
    if (it == f_.end()) return {};
    auto v = it->value();
    return {v.data(), v.size()};
  }
  bool Has(std::string_view name) const override { return f_.find(name) != f_.end(); }

 private:
  const bhttp::fields& f_;
};

// System errors in the system's own lower-case wording.
std::string SysText(const error_code& ec) {
  return ec.category() == asio::error::get_system_category() ? ErrnoText(ec.value()) : ec.message();
}

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// The request body as a stream: sends the interim 100 Continue on the first
// read when the client asked for it. A body of declared length goes from
// the socket straight into the caller's buffer (after any bytes already
// buffered with the header); a chunked body goes through the parser, which
// removes the framing.
class BodyReader : public Reader {
 public:
  BodyReader(Socket& sock, beast::flat_buffer& buf, Parser& parser, bool expect_continue)
      : sock_(sock), buf_(buf), parser_(parser), expect_continue_(expect_continue) {
    chunked_ = parser_.chunked();
    if (!chunked_) remaining_ = parser_.content_length().value_or(0);
  }

  bool done() const { return chunked_ ? parser_.is_done() : remaining_ == 0; }
  bool started() const { return started_; }
  bool failed() const { return failed_; }

  asio::awaitable<ReadResult> Read(std::span<char> out) override {
    if (failed_) co_return ReadResult{0, fail_};
    if (done()) co_return ReadResult{0, Error::Eof()};
    if (expect_continue_ && !sent_continue_) {
      sent_continue_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(kContinue), kUseTuple);
      if (ec) co_return Fail(Error(SysText(ec)));
    }
    started_ = true;
    if (!chunked_) co_return co_await ReadLength(out);
    co_return co_await ReadChunked(out);
  }

 private:
  asio::awaitable<ReadResult> ReadLength(std::span<char> out) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining_));
    if (buf_.size() > 0) {
      std::size_t n = std::min(want, buf_.size());
      std::memcpy(out.data(), buf_.data().data(), n);
      buf_.consume(n);
      remaining_ -= n;
      co_return ReadResult{n, Error()};
    }
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(out.data(), want), kUseTuple);
    if (n > 0) {
      remaining_ -= n;
      co_return ReadResult{n, Error()};
    }
    co_return Fail(ec && ec != asio::error::eof ? Error(SysText(ec)) : Error::UnexpectedEof());
  }

  asio::awaitable<ReadResult> ReadChunked(std::span<char> out) {
    for (;;) {
      if (parser_.is_done()) co_return ReadResult{0, Error::Eof()};
      // Beast sizes its socket reads by the buffer's spare room: give it
      // room for large reads instead of 512-byte ones.
      if (buf_.capacity() - buf_.size() < 65536) buf_.reserve(buf_.size() + 65536);
      auto& body = parser_.get().body();
      body.data = out.data();
      body.size = out.size();
      auto [ec, n] = co_await bhttp::async_read_some(sock_, buf_, parser_, kUseTuple);
      std::size_t got = out.size() - body.size;
      body.data = nullptr;
      body.size = 0;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (got > 0) {
        // Keep the failure for the next call: the bytes come first.
        if (ec) Fail(ToError(ec));
        co_return ReadResult{got, Error()};
      }
      if (ec) co_return Fail(ToError(ec));
    }
  }

  static Error ToError(const error_code& ec) {
    if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream || ec == asio::error::eof) {
      return Error::UnexpectedEof();
    }
    return Error(SysText(ec));
  }
  ReadResult Fail(Error e) {
    failed_ = true;
    fail_ = e;
    return ReadResult{0, std::move(e)};
  }

  Socket& sock_;
  beast::flat_buffer& buf_;
  Parser& parser_;
  bool expect_continue_;
  bool chunked_ = false;
  std::uint64_t remaining_ = 0;
  bool sent_continue_ = false;
  bool started_ = false;
  bool failed_ = false;
  Error fail_;
};

}  // namespace

struct Server::Impl {
  Handler handler;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::thread> threads;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::atomic<bool> shutting_down{false};
  std::mutex mu;
  Conn* conns = nullptr;  // intrusive list head
  std::function<void(const Error&)> on_fatal;

  asio::awaitable<void> AcceptLoop();
  enum class Fill { kData, kNothing, kClosed };
  asio::awaitable<void> Session(std::shared_ptr<Conn> c);
  asio::awaitable<bool> ServeOne(Conn& c, beast::flat_buffer& buf);
  static Fill TakeWaiting(Conn& c, beast::flat_buffer& buf);
  void WaitIdle(std::shared_ptr<Conn> c);
  asio::awaitable<void> Parker();
  void Finish(const std::shared_ptr<Conn>& c);
  void Unregister(const std::shared_ptr<Conn>& c) {
    std::shared_ptr<Conn> last_ref;
    std::lock_guard lock(mu);
    if (!c->self) return;
    if (c->prev) c->prev->next = c->next; else conns = c->next;
    if (c->next) c->next->prev = c->prev;
    c->prev = c->next = nullptr;
    last_ref = std::move(c->self);
  }
};

Server::Server(Handler handler, unsigned threads) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; ++i) impl_->contexts.push_back(std::make_unique<asio::io_context>(1));
}

Server::~Server() {
  for (auto& ctx : impl_->contexts) ctx->stop();
  for (auto& t : impl_->threads) t.join();
}

Error Server::Listen(const std::string& address) {
  auto fail = [&](const std::string& why) { return Error("listen tcp " + address + ": " + why); };
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host = address.substr(0, colon);
  std::string port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = ParsePort(port_text);
  if (!port) return Error("listen tcp: address " + port_text + ": invalid port");

  asio::io_context& ctx = *impl_->contexts[0];
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  if (host.empty()) {
    endpoints.emplace_back(tcp::v6(), *port);  // dual-stack when the system allows it
    endpoints.emplace_back(tcp::v4(), *port);
  } else {
    tcp::resolver resolver(ctx);
    auto results = resolver.resolve(host, std::to_string(*port), tcp::resolver::numeric_service, ec);
    if (ec) return fail("lookup " + host + ": " + ec.message());
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  Error last = fail("no suitable address");
  for (const auto& ep : endpoints) {
    auto acc = std::make_unique<tcp::acceptor>(ctx);
    const char* op = "socket";
    acc->open(ep.protocol(), ec);
    if (!ec) {
      if (ep.address().is_v6() && host.empty()) acc->set_option(asio::ip::v6_only(false), ec);
      op = "bind";
      acc->set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec) acc->bind(ep, ec);
      if (!ec) {
        op = "listen";
        acc->listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) {
          impl_->acceptor = std::move(acc);
          return Error();
        }
      }
    }
    last = fail(std::string(op) + ": " +
                SysText(ec));
    // Where IPv6 is unavailable, all interfaces means IPv4 only.
    bool v6_unavailable = host.empty() && ep.address().is_v6() &&
                          (ec == asio::error::address_family_not_supported || ec == asio::error::invalid_argument ||
                           ec.value() == EADDRNOTAVAIL);
    if (host.empty() && !v6_unavailable) return last;
  }
  return last;
}

void Server::Serve(std::function<void(const Error&)> on_fatal) {
  impl_->on_fatal = std::move(on_fatal);
  asio::co_spawn(*impl_->contexts[0], impl_->AcceptLoop(), asio::detached);
  asio::co_spawn(*impl_->contexts[0], impl_->Parker(), asio::detached);
  for (auto& ctx : impl_->contexts) {
    asio::io_context* c = ctx.get();
    impl_->threads.emplace_back([c] {
      auto guard = asio::make_work_guard(*c);
      c->run();
    });
  }
}

asio::awaitable<void> Server::Impl::AcceptLoop() {
  std::size_t next = 0;
  auto delay = std::chrono::milliseconds(0);
  for (;;) {
    asio::io_context& target = *contexts[next++ % contexts.size()];
    auto [ec, sock] = co_await acceptor->async_accept(target.get_executor(), kUseTuple);
    if (shutting_down.load()) co_return;
    if (ec) {
      int v = ec.value();
      bool temporary = ec.category() == asio::error::get_system_category() &&
                       (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED ||
                        v == EINTR || v == EAGAIN || v == ETIMEDOUT || v == ECONNRESET || v == EPROTO ||
                        v == EPERM);
      if (!temporary) {
        if (on_fatal) on_fatal(Error("accept tcp: " + SysText(ec)));
        co_return;
      }
      delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
      std::string msg = "http: Accept error: accept tcp: " + SysText(ec) + "; retrying in " +
                        std::to_string(delay.count()) + "ms\n";
      [[maybe_unused]] auto w = ::write(STDERR_FILENO, msg.data(), msg.size());
      asio::steady_timer timer(acceptor->get_executor(), delay);
      co_await timer.async_wait(kUseTuple);
      continue;
    }
    delay = std::chrono::milliseconds(0);
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Conn>(std::move(sock));
    {
      std::lock_guard lock(mu);
      conn->next = conns;
      if (conns) conns->prev = conn.get();
      conns = conn.get();
      conn->self = conn;
    }
    conn->sock.non_blocking(true, ignored);
    // Wait for the first request without a coroutine.
    asio::post(target, [this, conn] { WaitIdle(conn); });
  }
}

// Serves requests on one connection. Between requests a busy connection's
// coroutine keeps reading with its buffer, which costs no extra system call
// per request. A connection idle for about a second is parked by Parker():
// the read is cancelled, the coroutine ends and only a bare readiness wait
// stays behind, so an idle keep-alive connection holds no buffer and no
// frame. A connection that has served only one request is parked at once.
asio::awaitable<void> Server::Impl::Session(std::shared_ptr<Conn> c) {
  bool park = false;
  try {
    beast::flat_buffer buf;
    bool fresh = true;  // started by readiness: the first read finds data
    for (;;) {
      if (buf.size() == 0) {
        if (!fresh && c->requests < kHotAfterRequests) {
          // Not (yet) a busy connection: wait without holding anything.
          park = true;
          break;
        }
        if (fresh) {
          fresh = false;
          Fill fill = TakeWaiting(*c, buf);
          park = fill == Fill::kNothing;
          if (fill != Fill::kData) break;
        } else {
          c->hot = true;
          auto [ec, n] = co_await c->sock.async_read_some(buf.prepare(kReadSize), kUseTuple);
          c->hot = false;
          if (ec) {
            park = ec == asio::error::operation_aborted && c->park_requested && c->sock.is_open() &&
                   !shutting_down.load();
            break;
          }
          buf.commit(n);
        }
      }
      c->state.store(ConnState::kActive);
      if (!co_await ServeOne(*c, buf)) break;
      if (c->requests < kHotAfterRequests) ++c->requests;
      if (shutting_down.load()) break;
      c->since.store(Conn::Ticks());
      c->state.store(ConnState::kIdle);
      // A large body or header may have grown the buffer: give it back.
      if (buf.size() == 0 && buf.capacity() > 4 * kReadSize) buf.shrink_to_fit();
    }
  } catch (const std::exception& e) {
    park = false;
    error_code ec;
    auto ep = c->sock.remote_endpoint(ec);
    std::string msg = "http: panic serving " +
                      (ec ? std::string("?") : ep.address().to_string() + ":" + std::to_string(ep.port())) + ": " +
                      e.what() + "\n";
    [[maybe_unused]] auto w = ::write(STDERR_FILENO, msg.data(), msg.size());
  }
  if (park) {
    WaitIdle(std::move(c));
  } else {
    Finish(c);
  }
}

// Readiness said data is waiting: take exactly what is there, through a
// per-thread scratch buffer, so that a one-off request allocates no more
// than its own size.
Server::Impl::Fill Server::Impl::TakeWaiting(Conn& c, beast::flat_buffer& buf) {
  thread_local char scratch[16384];
  for (;;) {
    error_code ec;
    std::size_t n = c.sock.read_some(asio::buffer(scratch), ec);
    if (!ec) {
      std::memcpy(buf.prepare(n).data(), scratch, n);
      buf.commit(n);
      return Fill::kData;
    }
    if (ec == asio::error::interrupted) continue;
    if (ec == asio::error::would_block || ec == asio::error::try_again) return Fill::kNothing;
    return Fill::kClosed;
  }
}

// Every second, parks the connections that have been idle for a second or
// more while holding a session coroutine.
asio::awaitable<void> Server::Impl::Parker() {
  asio::steady_timer timer(*contexts[0]);
  while (!shutting_down.load()) {
    timer.expires_after(kParkAfter);
    co_await timer.async_wait(kUseTuple);
    auto limit = (std::chrono::steady_clock::now() - kParkAfter).time_since_epoch().count();
    std::lock_guard lock(mu);
    for (Conn* p = conns; p; p = p->next) {
      if (p->state.load() != ConnState::kIdle || p->since.load() > limit) continue;
      asio::post(p->sock.get_executor(), [c = p->self] {
        // Re-checked on the connection's own thread.
        if (c->hot && c->state.load() == ConnState::kIdle && !c->park_requested) {
          c->park_requested = true;
          error_code ec;
          c->sock.cancel(ec);
        }
      });
    }
  }
}

void Server::Impl::WaitIdle(std::shared_ptr<Conn> c) {
  Conn& conn = *c;
  conn.sock.async_wait(tcp::socket::wait_read, [this, c = std::move(c)](error_code ec) mutable {
    if (ec || !c->sock.is_open()) {
      Finish(c);
      return;
    }
    c->park_requested = false;
    asio::co_spawn(c->sock.get_executor(), Session(c), asio::detached);
  });
}

void Server::Impl::Finish(const std::shared_ptr<Conn>& c) {
  error_code ec;
  c->sock.shutdown(tcp::socket::shutdown_send, ec);
  c->sock.close(ec);
  Unregister(c);
}

namespace {

void Append(fmt::memory_buffer& out, std::string_view s) { out.append(s.data(), s.data() + s.size()); }

// Status line, the handler's headers, Date, Content-Length and the
// connection token, then the body: one buffer, one write in the common case.
asio::awaitable<bool> WriteResponse(Socket& sock, int version, int status,
                                    const std::vector<std::pair<std::string, std::string>>& headers,
                                    std::string body, bool keep_alive) {
  // Built in place: a short answer needs no allocation.
  fmt::memory_buffer out;
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  fmt::format_to(std::back_inserter(out), "HTTP/1.{} {} {}\r\n", version == 10 ? 0 : 1, status,
                 std::string_view(reason.data(), reason.size()));
  bool has_type = false;
  for (const auto& [k, v] : headers) {
    if (IEquals(k, "Content-Type")) has_type = true;
    fmt::format_to(std::back_inserter(out), "{}: {}\r\n", k, v);
  }
  if (!body.empty() && !has_type) Append(out, "Content-Type: text/plain; charset=utf-8\r\n");
  fmt::format_to(std::back_inserter(out), "Date: {}\r\nContent-Length: {}\r\n", HttpDate(), body.size());
  if (version == 10 && keep_alive) Append(out, "Connection: keep-alive\r\n");
  if (version == 11 && !keep_alive) Append(out, "Connection: close\r\n");
  Append(out, "\r\n");
  Append(out, body);

  // Try the socket directly first; fall back to an asynchronous write for
  // whatever the kernel did not take.
  error_code ec;
  std::size_t done = sock.write_some(asio::buffer(out.data(), out.size()), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    done = 0;
  }
  if (ec) co_return false;
  if (done < out.size()) {
    auto [wec, n] = co_await asio::async_write(sock, asio::buffer(out.data() + done, out.size() - done), kUseTuple);
    if (wec) co_return false;
  }
  co_return keep_alive;
}

asio::awaitable<void> WriteSimple(Socket& sock, int version, bhttp::status status, std::string body,
                                  bool keep_alive) {
  co_await WriteResponse(sock, version, static_cast<int>(status), {}, std::move(body), keep_alive);
}

}  // namespace

// Serves one request; false when the connection must close afterwards.
asio::awaitable<bool> Server::Impl::ServeOne(Conn& c, beast::flat_buffer& buf) {
  Parser parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  // The request's first bytes are usually buffered already: parse them in
  // place and go to the socket only for a header that is still incomplete.
  error_code ec;
  if (buf.size() > 0) {
    buf.consume(parser.put(buf.data(), ec));
    if (ec == bhttp::error::need_more) ec = {};
  }
  if (!ec && !parser.is_header_done()) {
    auto [rec, n] = co_await bhttp::async_read_header(c.sock, buf, parser, kUseTuple);
    ec = rec;
  }
  if (ec) {
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      co_await WriteSimple(c.sock, 11, bhttp::status::request_header_fields_too_large,
                           "431 Request Header Fields Too Large", false);
    } else if (ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
               ec != asio::error::eof && ec.category() != asio::error::get_system_category()) {
      co_await WriteSimple(c.sock, 11, bhttp::status::bad_request, "400 Bad Request", false);
    }
    co_return false;
  }
  auto& msg = parser.get();
  const int version = msg.version() == 10 ? 10 : 11;

  auto bad_request = [&](std::string_view why) -> asio::awaitable<bool> {
    co_await WriteSimple(c.sock, version, bhttp::status::bad_request, "400 Bad Request: " + std::string(why),
                         false);
    co_return false;
  };
  if (msg.version() != 10 && msg.version() != 11) co_return co_await bad_request("unsupported protocol version");
  if (version == 11 && msg.find(bhttp::field::host) == msg.end()) co_return co_await bad_request("missing required Host header");
  if (auto te = msg.find(bhttp::field::transfer_encoding); te != msg.end()) {
    if (!IEquals(Trim(te->value()), "chunked")) {
      co_await WriteSimple(c.sock, version, bhttp::status::not_implemented, "Unsupported transfer encoding", false);
      co_return false;
    }
    // Beast refuses a message that also carries Content-Length, so the
    // body is never framed two ways.
  }

  std::string_view target = msg.target();
  if (target == "*" && msg.method_string() == "OPTIONS") {
    bool ka = msg.keep_alive() && !shutting_down.load();
    co_await WriteSimple(c.sock, version, bhttp::status::ok, "", ka);
    // An OPTIONS body is unusual; close rather than parse it.
    co_return ka && parser.is_done() && !parser.chunked() && parser.content_length().value_or(0) == 0;
  }

  Request req;
  if (!ParseTarget(target, req)) co_return co_await bad_request("malformed request target");
  req.method = std::string(msg.method_string());
  req.version = version;
  BeastHeaders headers(msg.base());
  req.headers = &headers;
  bool expect_continue = version == 11 && IEquals(Trim(msg[bhttp::field::expect]), "100-continue");
  BodyReader body(c.sock, buf, parser, expect_continue);
  req.body = &body;

  Response res;
  co_await handler(res, req);

  bool keep_alive = msg.keep_alive() && !shutting_down.load();
  if (!body.done()) {
    if (body.failed() || (expect_continue && !body.started())) {
      // The client may still be waiting for 100 Continue, or the body broke:
      // answer, then close.
      keep_alive = false;
    } else if (keep_alive) {
      std::vector<char> sink(16384);
      std::size_t drained = 0;
      while (!body.done() && drained <= kMaxDrain) {
        auto r = co_await body.Read(sink);
        if (r.err) break;
        drained += r.n;
      }
      if (!body.done()) keep_alive = false;
    }
  }

  co_return co_await WriteResponse(c.sock, version, res.status, res.headers, std::move(res.body), keep_alive);
}

bool Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  impl_->shutting_down.store(true);
  if (impl_->acceptor) {
    std::promise<void> closed;
    asio::post(impl_->acceptor->get_executor(), [this, &closed] {
      error_code ec;
      impl_->acceptor->close(ec);
      closed.set_value();
    });
    closed.get_future().wait();
  }
  bool first = true;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    const std::int64_t grace_limit = (now - kNewConnGrace).time_since_epoch().count();
    std::size_t left = 0;
    {
      std::lock_guard lock(impl_->mu);
      for (Conn* p = impl_->conns; p; p = p->next) {
        std::shared_ptr<Conn> c = p->self;
        ++left;
        ConnState st = c->state.load();
        if (st == ConnState::kIdle || (st == ConnState::kNew && c->since.load() < grace_limit)) {
          // Re-checked on the connection's own thread: it may have become busy.
          asio::post(c->sock.get_executor(), [c, grace_limit] {
            ConnState s = c->state.load();
            if (s == ConnState::kIdle || (s == ConnState::kNew && c->since.load() < grace_limit)) {
              error_code ec;
              c->sock.cancel(ec);
              c->sock.close(ec);
            }
          });
        }
      }
    }
    if (left == 0) return true;
    if (now >= deadline) return false;
    // A quick second look lets a server with only idle connections stop at once.
    auto wake = std::min(deadline, now + (first ? std::chrono::milliseconds(20) : kShutdownPoll));
    first = false;
    std::this_thread::sleep_until(wake);
  }
}

}  // namespace upload::http
