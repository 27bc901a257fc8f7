#include "services/upload_body.hpp"

#include <memory>

#include "util/fs.hpp"

namespace upload {

boost::asio::awaitable<Error> UploadBody::Open() {
  if (r_.Header("Content-Encoding") != "gzip") co_return Error();
  gz_.emplace(r_.Body());
  co_return co_await gz_->Open();
}

boost::asio::awaitable<Error> StoreStream(Reader& src, const std::string& target,
                                          const std::function<void()>& before_write) {
  bool announced = false;
  auto announce = [&] {
    if (!announced && before_write) before_write();
    announced = true;
  };
  AtomicFile file;
  if (Error e = file.Open(target, 0644)) {
    announce();
    co_return e;
  }
  std::unique_ptr<char[]> buf(new char[kUploadPiece]);
  for (;;) {
    ReadResult r = co_await src.Read(std::span<char>(buf.get(), kUploadPiece));
    if (r.n == 0) {
      if (r.err.IsEof()) break;
      co_return r.err ? r.err : Error::UnexpectedEof();
    }
    if (Error e = file.Write(buf.get(), r.n)) {
      announce();
      co_return e;
    }
  }
  announce();
  co_return file.Commit();
}

}  // namespace upload
