#include <string>

#include "log/log.hpp"
#include "media/assemble.hpp"
#include "media/background.hpp"
#include "media/catalogue.hpp"
#include "services/upload_service.hpp"

namespace upload {
namespace {

// "执行中..." ("in progress"): the answer whenever work was only started.
constexpr char kInProgress[] = "\xe6\x89\xa7\xe8\xa1\x8c\xe4\xb8\xad...";

}  // namespace

boost::asio::awaitable<void> UploadService::TsMerge(http::Response& w, http::Request& r) {
  std::string answer = kInProgress;
  // Answers with whatever the text holds on the way out, however that is.
  struct AnswerOnExit {
    const UploadService* svc;
    http::Response& w;
    http::Request& r;
    std::string& answer;
    ~AnswerOnExit() { svc->SendJson(w, r, answer); }
  } on_exit{this, w, r, answer};

  const std::string& productId = r.Var("productId");
  const std::string& channel = r.Var("channel");
  const std::string& dayStr = r.Var("dayStr");
  const std::string& type = r.Var("type");
  bool rm = r.Var("rm") == "1";

  if (type == "mp4") {
    RunInBackground([stage = confInfo->RecordTempPath, out = confInfo->RecordPath, productId, channel, dayStr, rm] {
      TsMergeByUri(stage, out, productId, channel, dayStr, rm);
    });
  } else if (type == "ts") {
    RunInBackground([stage = confInfo->RecordTempPath, out = confInfo->RecordPath, productId, channel, dayStr, rm] {
      TsMergeByCat(stage, out, productId, channel, dayStr, rm);  // failures are in the log already
    });
  } else if (type == "m3u8") {
    PlaylistResult res = TsGenM3u8(confInfo->RecordTempPath, productId, channel, dayStr);
    if (res.err) {
      answer = res.err.Text();
      log::Warn("tsGenM3u8 failed. the err: {}", res.err.Text());
    } else {
      answer = res.path;
    }
  }
  co_return;
}

}  // namespace upload
