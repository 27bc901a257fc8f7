#pragma once
#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "conf/conf.hpp"
#include "http/request.hpp"

namespace upload {

class UploadService {
 public:
  explicit UploadService(const CommonConf* conf) : confInfo(conf) {}

  // Handlers bound by the router.
  boost::asio::awaitable<void> UploadFileNew(http::Response& w, http::Request& r);
  boost::asio::awaitable<void> PutImage(http::Response& w, http::Request& r);
  boost::asio::awaitable<void> PutObject(http::Response& w, http::Request& r);
  boost::asio::awaitable<void> TsMerge(http::Response& w, http::Request& r);
  boost::asio::awaitable<void> CheckJob(http::Response& w, http::Request& r);

  // Logs the answer with the time since the arrival stamp, then writes it.
  void SendJson(http::Response& w, const http::Request& r, std::string_view answer) const;

  const CommonConf* confInfo;
};

inline UploadService NewUploadService(const CommonConf* conf) { return UploadService(conf); }

}  // namespace upload
