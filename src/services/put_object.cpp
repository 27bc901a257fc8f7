/*
 * Handles one recording segment upload. It checks the route variables, then compares an MD5 of
 * "productId/channel/curMs/curDur" followed by AuthKey against the Authorization header, and
 * requires a nonzero Content-Length. It then streams the body, gzip-decoded when marked so, into
 * RecordPath/productId/channel/<day of curMs>/curMs-curDur.ts. PutObject answers "0-<length>" on
 * success, or "403-<error>" for any returned error or thrown exception.
 */
#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <string>

#include "services/upload_body.hpp"
#include "services/upload_service.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace upload {
namespace {

// Everything up to the answer; returns the first error met. length is set
// as soon as it is known, for the success answer.
boost::asio::awaitable<Error> StoreSegment(const CommonConf& conf, http::Request& r, std::int64_t& length) {
  const std::string& productId = r.Var("productId");
  const std::string& channel = r.Var("channel");
  const std::int64_t curMs = ParseInt64Clamp(r.Var("curMs"));
  const std::int64_t curDur = ParseInt64Clamp(r.Var("curDur"));
  // A zero curMs or curDur is refused just like a missing productId or channel.
  if (channel.empty() || productId.empty() || curMs == 0 || curDur == 0) co_return Error("args miss");

  const std::string_view auth = r.Header("Authorization");
  // Example: productId p1, channel 2, curMs 1000 and curDur 5 sign the MD5 of "p1/2/1000/5"
  // followed by AuthKey.
  const std::string sign = Md5(fmt::format("{}/{}/{}/{}", productId, channel, curMs, curDur) + conf.AuthKey);
  if (auth.empty() || !ConstantTimeEqual(sign, auth)) co_return Error(fmt::format("authorization {} failed", auth));

  // The header value is only echoed in the success answer; StoreStream reads the body to its end
  // whatever this says.
  length = ParseInt64Clamp(r.Header("Content-Length"));
  if (length == 0) co_return Error("content length is not assigned");

  UploadBody body(r);
  if (Error e = co_await body.Open()) co_return e;

  const std::string dir = fmt::format("{}/{}/{}/{}", conf.RecordPath, productId, channel, TimeShortFormat(curMs));
  if (!PathExists(dir)) {
    if (Error e = MkdirAll(dir, 0755)) co_return e;
  }
  co_return co_await StoreStream(body.reader(), fmt::format("{}/{}-{}.ts", dir, curMs, curDur));
}

}  // namespace

boost::asio::awaitable<void> UploadService::PutObject(http::Response& w, http::Request& r) {
  std::int64_t length = 0;
  Error err;
  try {
    err = co_await StoreSegment(*confInfo, r, length);
  } catch (const std::exception& e) {
    err = Error(e.what());
  }
  SendJson(w, r, err ? "403-" + err.Text() : fmt::format("0-{}", length));
}

}  // namespace upload
