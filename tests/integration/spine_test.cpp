// The service frame against the real binary: routing answers, HTTP
// framing, configuration errors, log levels and graceful shutdown.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

#include "harness.hpp"

namespace upload::itest {
namespace {

using namespace std::chrono_literals;

// The Date header is the one part of an answer that changes.
std::string MaskDate(std::string raw) {
  // [^\r]* stops at the header's CRLF, so only the value becomes "*" and whole responses compare
  // exactly.
  return std::regex_replace(raw, std::regex("Date: [^\r]*\r\n"), "Date: *\r\n");
}

// The answer arrives with Connection: close, and the server then closes.
void ExpectAnsweredThenClosed(Conn& c) {
  HttpResponse r = c.ReadResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Connection"), "close");
  // After the Connection: close answer the server must also close its end, or this times out.
  EXPECT_TRUE(c.WaitClosed());
}

std::string Get(int port, const std::string& target, const std::string& method = "GET") {
  Conn c(port);
  // HTTP/1.1 without Connection: close keeps the connection open; only the first response is read
  // before the Conn goes away.
  c.Send(method + " " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
  return MaskDate(c.ReadResponse().raw);
}

TEST(Routing, AnswersByteForByte) {
  Server s;
  // checkJob answers 200 with an empty body and no Content-Type.
  EXPECT_EQ(Get(s.port(), "/checkJob/a/b/c"), "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\n\r\n");
  const std::string not_found =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Date: *\r\nContent-Length: 19\r\n\r\n404 page not found\n";
  // A trailing slash, different letter case or an encoded slash in the image name all miss the
  // routes.
  EXPECT_EQ(Get(s.port(), "/upload-file/"), not_found);
  EXPECT_EQ(Get(s.port(), "/PutObject/p/c/1/2"), not_found);
  EXPECT_EQ(Get(s.port(), "/putImage/p/a%2Fb.jpg"), not_found);
  const std::string not_allowed = "HTTP/1.1 405 Method Not Allowed\r\nDate: *\r\nContent-Length: 0\r\n\r\n";
  // A known path with a method it does not take gives 405 with an empty body; method names are
  // case-sensitive, so "get" is not GET.
  EXPECT_EQ(Get(s.port(), "/putObject/p/c/1/2", "DELETE"), not_allowed);
  EXPECT_EQ(Get(s.port(), "/merge/p/c/d/1/mp4", "POST"), not_allowed);
  EXPECT_EQ(Get(s.port(), "/checkJob/a/b/c", "get"), not_allowed);
  // Paths are cleaned (repeated slashes and dot segments removed) and redirected with 301; escapes
  // like %3F and the query, even an empty "?", are kept unchanged.
  const std::pair<const char*, const char*> redirects[] = {
      {"//checkJob/a/b/c?x=1", "/checkJob/a/b/c?x=1"},
      {"/putObject/p/./c/1/2", "/putObject/p/c/1/2"},
      {"/putImage//x.jpg", "/putImage/x.jpg"},
      {"/a%20b/../c%3F?q=%20", "/c%3F?q=%20"},
      {"/x//?", "/x/?"},
  };
  for (auto [target, location] : redirects) {
    EXPECT_EQ(Get(s.port(), target),
              std::string("HTTP/1.1 301 Moved Permanently\r\nLocation: ") + location +
                  "\r\nDate: *\r\nContent-Length: 0\r\n\r\n")
        << target;
  }
  // HEAD has no route either; its answer carries no body.
  Conn head(s.port());
  head.Send("HEAD /upload-file HTTP/1.1\r\nHost: x\r\n\r\n");
  // A 405 for HEAD shows that /upload-file exists as a path, but not for HEAD.
  EXPECT_EQ(head.ReadResponse().status, 405);

  // Only the routed requests reach the middleware and its debug line.
  ASSERT_TRUE(s.WaitForLog("request [GET]: [/checkJob/a/b/c]"));
  std::string log = s.Log();
  EXPECT_EQ(log.find("request [DELETE]"), std::string::npos);
  EXPECT_EQ(log.find("resp [/checkJob"), std::string::npos);
  EXPECT_EQ(log.find("[/upload-file/]"), std::string::npos);
}

TEST(Http, KeepAlivePipeliningAndVersions) {
  Server s;
  Conn c(s.port());
  // Two pipelined requests, one write: answered in order on one connection.
  c.Send("GET /nope HTTP/1.1\r\nHost: x\r\n\r\nGET /checkJob/a/b/c HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().status, 404);
  EXPECT_EQ(c.ReadResponse().status, 200);
  c.Send("GET /checkJob/a/b/c HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().status, 200);

  Conn old(s.port());
  // HTTP/1.0 needs no Host; without keep-alive the answer uses a 1.0 status line and the server
  // closes.
  old.Send("GET /checkJob/a/b/c HTTP/1.0\r\n\r\n");
  HttpResponse r = old.ReadResponse();
  EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
  EXPECT_TRUE(old.WaitClosed());

  Conn old_ka(s.port());
  // With keep-alive asked for, the header is echoed and the connection stays open for another 1.0
  // request.
  old_ka.Send("GET /checkJob/a/b/c HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  r = old_ka.ReadResponse();
  EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(r.Header("Connection"), "keep-alive");
  old_ka.Send("GET /nope HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old_ka.ReadResponse().status, 404);

  Conn opt(s.port());
  // OPTIONS * is answered 200 with an empty body, though no route has that target.
  opt.Send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(MaskDate(opt.ReadResponse().raw), "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\n\r\n");
}

TEST(Http, BusyConnectionSurvivesParkingAndShutdownClosesIt) {
  Server s;
  Conn c(s.port());
  auto get = [&] {
    c.Send("GET /checkJob/a/b/c HTTP/1.1\r\nHost: x\r\n\r\n");
    return c.ReadResponse().status;
  };
  // ASSERT stops the test early if the connection already fails, before the idle phase.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(get(), 200);
  // Idle long enough to be parked, then busy again.
  std::this_thread::sleep_for(2500ms);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(get(), 200);
  // A busy connection between requests is idle for the shutdown.
  s.Signal(SIGTERM);
  // The connection is closed within 2 s and the process exits with status 0.
  EXPECT_TRUE(c.WaitClosed(2s));
  EXPECT_EQ(s.Wait(5s), 0);
}

TEST(Http, UnreadBodiesAreDrainedOrTheConnectionCloses) {
  Server s;
  // A chunked body the handler never reads is decoded and drained.
  Conn c(s.port());
  // Chunks of 5 and 3 bytes (the ";ext=1" extension is ignored) end with the zero chunk; decoding
  // must stop exactly at its final CRLF for the second request to be parsed.
  c.Send("GET /checkJob/a/b/c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n3;ext=1\r\nabc\r\n0\r\n\r\n"
         "GET /checkJob/a/b/c HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().status, 200);
  EXPECT_EQ(c.ReadResponse().status, 200);

  // More than 256 KiB unread: answered, then closed.
  Conn big(s.port());
  // 300 << 10 = 307200 bytes, above 256 KiB = 262144.
  std::string body(300 << 10, 'x');
  big.Send("GET /checkJob/a/b/c HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body);
  ExpectAnsweredThenClosed(big);
}

TEST(Http, ExpectContinue) {
  Server s;
  // The handler reads the body (the form parser does): 100 first.
  Conn c(s.port());
  std::string body = "a=1&b=2";
  c.Send("POST /upload-file HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  HttpResponse interim = c.ReadResponse();
  // ReadResponse returns the interim 100 on its own; it carries no headers.
  EXPECT_EQ(interim.raw, "HTTP/1.1 100 Continue\r\n\r\n");
  // The body is sent only after the 100 arrived, as a client honoring Expect would.
  c.Send(body);
  EXPECT_EQ(c.ReadResponse().status, 200);

  // A handler that never reads: no 100, the answer, then close.
  Conn n(s.port());
  // The 10-byte body is never sent; the server answers without waiting for it and then closes.
  n.Send("GET /checkJob/a/b/c HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
  ExpectAnsweredThenClosed(n);
}

TEST(Http, MalformedRequests) {
  Server s;
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"garbage request line", "NOT A REQUEST\r\n\r\n", 400},
      {"bad content length", "PUT /checkJob/a/b/c HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
      {"negative content length", "PUT /checkJob/a/b/c HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
      {"bad escape in path", "GET /check%zzJob HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"no host in 1.1", "GET /checkJob/a/b/c HTTP/1.1\r\n\r\n", 400},
      {"bad header line", "GET / HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", 400},
      {"other transfer coding", "PUT /checkJob/a/b/c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"chunked and length", "PUT /checkJob/a/b/c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                             "Content-Length: 5\r\n\r\n0\r\n\r\n", 400},
      {"header over 1 MiB", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string((1 << 20) + 10, 'a') + "\r\n\r\n",
       431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(s.port());
    conn.Send(c.request);
    HttpResponse r = conn.ReadResponse();
    EXPECT_EQ(r.status, c.status) << r.raw;
    // Every malformed request also closes the connection after the answer.
    EXPECT_TRUE(conn.WaitClosed());
  }
  // Serving goes on.
  EXPECT_EQ(Request(s.port(), "GET", "/checkJob/a/b/c").status, 200);
}

TEST(Http, AcceptFailuresAreRetried) {
  // With few descriptors allowed, accepting fails with EMFILE: the server
  // reports it on standard error, keeps retrying, and serves again once
  // descriptors are free.
  ServerOptions o;
  // prlimit caps open descriptors at 24 (soft and hard) for the service; "--" ends prlimit's
  // options. Thirty connections then exceed the cap.
  o.wrapper = {"/usr/bin/prlimit", "--nofile=24:24", "--"};
  Server s(o);
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 30; ++i) conns.push_back(std::make_unique<Conn>(s.port()));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // Polls standard error for up to 5 s until the first retry message appears.
  while (s.Stderr().find("retrying in") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  std::string err = s.Stderr();
  EXPECT_NE(err.find("http: Accept error: accept tcp: too many open files; retrying in 5ms\n"), std::string::npos)
      << err;
  // Closing all client sockets frees the server's descriptors so the next request can be accepted.
  conns.clear();
  EXPECT_EQ(Request(s.port(), "GET", "/checkJob/a/b/c").status, 200);
}

TEST(Config, ErrorsAndExitStatus) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out_contains;  // on standard output (the log)
    std::string err;           // exact standard error
  };
  // The usage text names the binary by UPLOAD_SERVICE_BIN and lists -c with its default.
  const std::string usage = std::string("Usage of ") + UPLOAD_SERVICE_BIN +
                            ":\n  -c string\n    \tconfig file (default \"./upload.ini\")\n";
  // "80x" fails the integer parse of server_port.
  WriteFile(dir.path() + "/bad.ini", "server_port = 80x\n");
  WriteFile(dir.path() + "/syntax.ini", "ok = 1\nnot ini\n");
  std::filesystem::create_directory(dir.path() + "/adir");
  // Configuration errors exit 1 with the error on standard output; flag errors exit 2 with the
  // message and usage on standard error, and --help also exits 2.
  const Case cases[] = {
      {"missing default file", {}, 1, "open ./upload.ini: no such file or directory\n", ""},
      {"directory", {"-c", "adir"}, 1, "read adir: is a directory\n", ""},
      {"bad port", {"-c", "bad.ini"}, 1, "strconv.ParseInt: parsing \"80x\": invalid syntax\n", ""},
      {"syntax", {"-c", "syntax.ini"}, 1, "invalid INI syntax on line 2: not ini\n", ""},
      {"unknown flag", {"-v"}, 2, "", "flag provided but not defined: -v\n" + usage},
      {"missing value", {"-c"}, 2, "", "flag needs an argument: -c\n" + usage},
      {"help", {"--help"}, 2, "", usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunBinary(c.args, dir.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    if (c.out_contains.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_NE(r.out.find("\x1b[1;31m[E]\x1b[0m  " + c.out_contains), std::string::npos) << r.out;
      // A single newline means the error is the only log line written.
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
    }
  }
}

TEST(Config, PortInUseExitsWithError) {
  Server first;
  ServerOptions o;
  // raw_config replaces the whole generated config, so the second server tries the first one's
  // port.
  o.raw_config = "server_addr = 127.0.0.1\nserver_port = " + std::to_string(first.port()) + "\n";
  // The second server never starts, so there is no start line to wait for.
  o.expect_start = false;
  Server second(o);
  EXPECT_EQ(second.Wait(10s), 1);
  EXPECT_NE(second.Log().find("[E]\x1b[0m  listen tcp 127.0.0.1:" + std::to_string(first.port()) +
                              ": bind: address already in use\n"),
            std::string::npos)
      << second.Log();
  EXPECT_EQ(second.Log().find("start server"), std::string::npos);
}

TEST(LogLevels, ThresholdFromConfig) {
  struct Case {
    const char* level;
    bool start_line, request_line;
  };
  // warn hides both lines, info shows the start line but not the request line, and an unrecognized
  // spelling such as "Info" behaves like an empty level: both appear.
  for (const Case& c : {Case{"warn", false, false}, Case{"info", true, false}, Case{"Info", true, true},
                        Case{"", true, true}}) {
    SCOPED_TRACE(c.level);
    ServerOptions o;
    o.log_level = c.level;
    o.expect_start = false;
    Server s(o);
    // Without a start line to wait for, wait until the port answers.
    bool up = false;
    // Request throws while nothing listens yet; each failed try sleeps 10 ms, for at most 200
    // tries.
    for (int i = 0; i < 200 && !up; ++i) {
      try {
        up = Request(s.port(), "GET", "/checkJob/a/b/c").status == 200;
      } catch (...) {
        std::this_thread::sleep_for(10ms);
      }
    }
    ASSERT_TRUE(up);
    s.Signal(SIGTERM);
    EXPECT_EQ(s.Wait(), 0);
    std::string log = s.Log();
    EXPECT_EQ(log.find("start server 127.0.0.1:" + std::to_string(s.port())) != std::string::npos, c.start_line);
    // "shutting down" appears at the same levels as the start line.
    EXPECT_EQ(log.find("shutting down") != std::string::npos, c.start_line);
    EXPECT_EQ(log.find("request [GET]: [/checkJob/a/b/c]") != std::string::npos, c.request_line);
  }
}

TEST(Shutdown, IdleServerStopsAtOnce) {
  Server s;
  // The connection stays open and idle after its answer.
  Conn idle(s.port());
  idle.Send("GET /checkJob/a/b/c HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(idle.ReadResponse().status, 200);
  auto t0 = std::chrono::steady_clock::now();
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(5s), 0);
  // Stopping within 2 s shows that shutdown does not wait on an idle keep-alive connection.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(idle.WaitClosed());
  std::string log = s.Log();
  EXPECT_NE(log.find("\x1b[1;34m[I]\x1b[0m  shutting down\n"), std::string::npos);
}

TEST(Shutdown, RequestInFlightFinishes) {
  Server s;
  Conn c(s.port());
  std::string body = "a=1&b=2&c=3";
  c.Send("POST /upload-file HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 4));
  // The request line is logged once routing reached the handler, so the signal arrives
  // mid-request.
  ASSERT_TRUE(s.WaitForLog("request [POST]: [/upload-file]"));
  s.Signal(SIGINT);
  // The pause lets the first signal take effect before the second is sent.
  std::this_thread::sleep_for(700ms);
  s.Signal(SIGINT);  // a second signal changes nothing
  // New connections are refused once the listener is closed.
  EXPECT_THROW(Conn(s.port()), std::runtime_error);
  // With the rest of the body the handler finishes; its answer carries Connection: close because
  // the server is stopping.
  c.Send(body.substr(4));
  HttpResponse r = c.ReadResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Connection"), "close");
  // Once that answer is sent, the process exits with status 0.
  EXPECT_EQ(s.Wait(5s), 0);
  EXPECT_NE(s.Log().find("shutting down"), std::string::npos);
}

}  // namespace
}  // namespace upload::itest
