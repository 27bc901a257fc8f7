#include "services/upload_service.hpp"

namespace upload {

// Not built yet.
boost::asio::awaitable<void> UploadService::TsMerge(http::Response& w, http::Request& r) {
  SendJson(w, r, "");
  co_return;
}

}  // namespace upload
