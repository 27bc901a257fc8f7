#include "services/upload_body.hpp"

#include <fcntl.h>

#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/fs.hpp"

namespace upload {
namespace {

// Creating and renaming files can wait on the disk for milliseconds (a
// rename over an old file frees its blocks, with discards on some mounts)
// and on the directory's lock. Those calls run here so that the threads
// serving connections never stall on them.
boost::asio::thread_pool& FilePool() {
  static boost::asio::thread_pool pool(4);
  return pool;
}

template <typename F>
boost::asio::awaitable<Error> OnFilePool(F f) {
  co_return co_await boost::asio::co_spawn(
      FilePool(), [&f]() -> boost::asio::awaitable<Error> { co_return f(); }, boost::asio::use_awaitable);
}

// Idle piece buffers kept for the next upload: memory handed back to the
// system would have to be faulted in again on every request.
class PiecePool {
 public:
  std::unique_ptr<char[]> Get() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return std::unique_ptr<char[]>(new char[kUploadPiece]);
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void Put(std::unique_ptr<char[]> b) {
    std::lock_guard lock(mu_);
    if (free_.size() < kKeep) free_.push_back(std::move(b));
  }

 private:
  static constexpr std::size_t kKeep = 32;
  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> free_;
};

PiecePool& Pieces() {
  static PiecePool pool;
  return pool;
}

// A piece buffer on loan from the pool for one upload.
struct Piece {
  Piece() : buf(Pieces().Get()) {}
  ~Piece() { Pieces().Put(std::move(buf)); }
  Piece(const Piece&) = delete;
  Piece& operator=(const Piece&) = delete;
  char* get() { return buf.get(); }
  std::unique_ptr<char[]> buf;
};

}  // namespace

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
  Piece buf;
  std::size_t held = 0;
  bool at_end = false;
  // The first piece is read before the file is made, so that a body that
  // fits in one piece costs a single trip to the file threads.
  bool opened = false;
  auto commit = [&] {
    // Replacing a file by rename makes ext4 start writing the new data back
    // while it holds the directory's lock, stalling every other upload into
    // that directory; starting it here keeps that work out of the lock.
    if (PathExists(target)) ::sync_file_range(file.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
    return file.Commit();
  };
  for (;;) {
    // Gather a whole piece before writing: the network hands out far
    // smaller reads, and each write costs a system call.
    while (held < kUploadPiece && !at_end) {
      ReadResult r = co_await src.Read(std::span<char>(buf.get() + held, kUploadPiece - held));
      if (r.n == 0) {
        if (!r.err.IsEof()) co_return r.err ? r.err : Error::UnexpectedEof();
        at_end = true;
      }
      held += r.n;
    }
    if (!opened) {
      if (at_end) announce();
      Error e = co_await OnFilePool([&] {
        if (Error e = file.Open(target, 0644)) return e;
        if (Error e = file.Write(buf.get(), held)) return e;
        return at_end ? commit() : Error();
      });
      if (e || at_end) {
        announce();
        co_return e;
      }
      opened = true;
    } else {
      if (Error e = file.Write(buf.get(), held)) {
        announce();
        co_return e;
      }
      if (at_end) {
        announce();
        co_return co_await OnFilePool(commit);
      }
    }
    held = 0;
  }
}

}  // namespace upload
