#pragma once
#include "http/request.hpp"
#include "services/upload_service.hpp"

namespace upload {

// Every routed request passes this: a debug line, form parsing, and the
// arrival stamp that SendJson times the answer from.
class UploadMiddleware {
 public:
  http::Handler Middleware(http::Handler next) const;
};

// The route table, with the middleware, bound to the one service object.
http::Handler GenRouter(UploadService& service);

// The timing text: "N.NNN" milliseconds from signed nanoseconds.
std::string FormatElapsedMs(std::int64_t ns);

}  // namespace upload
