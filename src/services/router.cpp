/*
 * Builds the request pipeline. A middleware logs each request, parses the query and any urlencoded
 * body into r.form, and stores the arrival time in nanoseconds under a reserved form key. SendJson
 * reads that stamp back to log the answer's elapsed milliseconds before writing the answer.
 * GenRouter binds each path pattern to an UploadService member behind that middleware, and the
 * handlers rely on it having run first, both for r.form and for the timing.
 */
#include "services/router.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

#include "http/router.hpp"
#include "http/url.hpp"
#include "log/log.hpp"
#include "util/text.hpp"

namespace upload {
namespace {

// The middleware assigns this key after parsing, so a value of the same name sent by the client
// never survives.
constexpr const char* kStampKey = "_morlant_upload_begin_time";
constexpr std::size_t kMaxFormBody = 10 << 20;

// Drops parameters, surrounding blanks and case: " Text/HTML ; charset=x" gives "text/html".
std::string MediaType(std::string_view content_type) {
  std::string_view t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  std::string out(t);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Query always; an urlencoded body of POST, PUT and PATCH up to 10 MiB,
// whose pairs come first. Errors are ignored, as the handlers expect.
boost::asio::awaitable<void> ParseForm(http::Request& r) {
  http::FormValues body_values;
  // Only these methods have their body read; for any other method the form holds the query pairs
  // alone.
  if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    // A request without Content-Type is treated as octet-stream, so its body is never parsed as a
    // form.
    std::string_view ct = r.HasHeader("Content-Type") ? r.Header("Content-Type") : "application/octet-stream";
    if (MediaType(ct) == "application/x-www-form-urlencoded" && r.body) {
      std::string data;
      char buf[16384];
      bool too_large = false;
      for (;;) {
        // Reads at most one byte past the limit: once data holds kMaxFormBody+1 bytes, want
        // becomes 0 and the whole body is dropped. A body of exactly 10 MiB (10485760 bytes) is
        // still parsed.
        std::size_t want = std::min(sizeof buf, kMaxFormBody + 1 - data.size());
        if (want == 0) {
          too_large = true;
          break;
        }
        auto res = co_await r.body->Read(std::span<char>(buf, want));
        // Any error ends reading; the data gathered so far is still parsed unless it went over the
        // limit.
        if (res.err) break;
        data.append(buf, res.n);
      }
      if (!too_large) http::ParseQuery(data, body_values);
    }
  }
  http::FormValues query_values;
  http::ParseQuery(r.raw_query, query_values);
  // Body pairs are placed first and query values are appended after them under the same key, so
  // when both carry a key its first value comes from the body.
  r.form = std::move(body_values);
  for (auto& [k, vs] : query_values) {
    auto& dst = r.form[k];
    dst.insert(dst.end(), std::make_move_iterator(vs.begin()), std::make_move_iterator(vs.end()));
  }
}

}  // namespace

http::Handler UploadMiddleware::Middleware(http::Handler next) const {
  return [next = std::move(next)](http::Response& w, http::Request& r) -> boost::asio::awaitable<void> {
    log::Debug("request [{}]: [{}]", r.method, r.path);
    co_await ParseForm(r);
    // Set after ParseForm, so this assignment replaces any parsed value of the key.
    r.form[kStampKey] = {std::to_string(NowNanos())};
    co_await next(w, r);
  };
}

// Truncates to whole microseconds: -1500000 ns gives "-1.500", and 999 ns gives "0.000".
std::string FormatElapsedMs(std::int64_t ns) {
  bool neg = ns < 0;
  // Unsigned so that the most negative value has an absolute value too.
  std::uint64_t abs = neg ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  return fmt::format("{}{}.{:03d}", neg ? "-" : "", abs / 1000000, (abs % 1000000) / 1000);
}

void UploadService::SendJson(http::Response& w, const http::Request& r, std::string_view answer) const {
  // A missing or unparsable stamp becomes 0, and the logged time is then measured from the clock's
  // zero.
  std::int64_t stamp = ParseInt64(r.FormValue(kStampKey)).value_or(0);
  // Wrapping subtraction, as the signed difference of two clock readings.
  auto elapsed = static_cast<std::int64_t>(static_cast<std::uint64_t>(NowNanos()) - static_cast<std::uint64_t>(stamp));
  log::Info("resp [{}] [{}] in [{}ms]", r.path, answer, FormatElapsedMs(elapsed));
  w.Write(answer);
}

// Writes nothing and does not call SendJson, so the response has no body and no timing line is
// logged.
boost::asio::awaitable<void> UploadService::CheckJob(http::Response&, http::Request&) { co_return; }

http::Handler GenRouter(UploadService& service) {
  auto router = std::make_shared<http::Router>();
  UploadMiddleware mw;
  router->Use([mw](http::Handler next) { return mw.Middleware(std::move(next)); });
  // Turns a member pointer into a handler. The service is captured by reference, so it must
  // outlive the returned handler.
  auto bind = [&service](auto method) {
    return [&service, method](http::Response& w, http::Request& r) { return (service.*method)(w, r); };
  };
  // The upload routes accept these three methods; merge and checkJob accept GET only.
  const std::vector<std::string> upload_methods{"POST", "GET", "PUT"};
  router->Handle("/upload-file", upload_methods, bind(&UploadService::UploadFileNew));
  router->Handle("/putImage/{productId}/{name}", upload_methods, bind(&UploadService::PutImage));
  router->Handle("/putObject/{productId}/{channel}/{curMs}/{curDur}", upload_methods, bind(&UploadService::PutObject));
  router->Handle("/merge/{productId}/{channel}/{dayStr}/{rm}/{type}", {"GET"}, bind(&UploadService::TsMerge));
  router->Handle("/checkJob/{productId}/{channel}/{dayStr}", {"GET"}, bind(&UploadService::CheckJob));
  // The returned handler shares ownership of the router, keeping it alive for as long as the
  // handler exists.
  return [router](http::Response& w, http::Request& r) { return router->Serve(w, r); };
}

}  // namespace upload
