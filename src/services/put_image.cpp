#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "log/log.hpp"
#include "services/upload_body.hpp"
#include "services/upload_service.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace upload {
namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Everything up to the answer; returns the first error met. latency is set
// from Mo-time as soon as it is known, for the success answer.
boost::asio::awaitable<Error> StoreImage(const CommonConf& conf, http::Request& r, std::string& latency) {
  const std::int64_t now_ns = NowNanos();
  const std::string& productId = r.Var("productId");
  const std::string& name = r.Var("name");

  const std::string_view auth = r.Header("Authorization");
  if (conf.ImageToken.empty() || !ConstantTimeEqual(auth, conf.ImageToken)) {
    co_return Error(fmt::format("authorization {} failed", auth));
  }

  if (const std::string_view sent = r.Header("Mo-time"); !sent.empty()) {
    // Wraps around like the device's own 64-bit arithmetic.
    const auto now_ms = static_cast<std::uint64_t>(now_ns / 1000000);
    latency = std::to_string(static_cast<std::int64_t>(now_ms - static_cast<std::uint64_t>(ParseInt64Clamp(sent))));
  }

  std::string_view file_name = r.Header("file-name");
  if (auto slash = file_name.rfind('/'); slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  std::string stored(file_name);

  UploadBody body(r);
  if (Error e = co_await body.Open()) co_return e;

  // The directory follows the name as sent; a generated name always goes to ImagePath.
  std::string dir;
  if (EndsWith(stored, ".xml")) {
    dir = fmt::format("{}/{}", conf.ImageXmlPath, productId);
  } else if (EndsWith(stored, ".jpg")) {
    dir = fmt::format("{}/{}", conf.ImageJpgPath, productId);
  } else {
    dir = fmt::format("{}/{}", conf.ImagePath, productId);
    if (stored.empty()) stored = fmt::format("{}.{}", now_ns, name);
  }
  if (!PathExists(dir)) {
    if (Error e = MkdirAll(dir, 0755)) co_return e;
  }
  co_return co_await StoreStream(body.reader(), fmt::format("{}/{}", dir, stored),
                                 [&] { log::Info("save file : {}/{}", dir, stored); });
}

}  // namespace

boost::asio::awaitable<void> UploadService::PutImage(http::Response& w, http::Request& r) {
  std::string latency;
  Error err;
  try {
    err = co_await StoreImage(*confInfo, r, latency);
  } catch (const std::exception& e) {
    err = Error(e.what());
  }
  const std::string answer = err ? "403-" + err.Text() : "0-" + latency;
  log::Info("save file : {}", answer);
  SendJson(w, r, answer);
}

}  // namespace upload
