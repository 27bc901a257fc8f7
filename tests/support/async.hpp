#pragma once
// Test helpers: run a coroutine to its end, and a Reader over a string that
// hands out bytes in chosen chunk sizes (to split boundaries across reads).
#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/reader.hpp"

namespace upload::testing {

template <typename T>
T RunAwaitable(boost::asio::awaitable<T> aw) {
  boost::asio::io_context ioc;
  std::optional<T> out;
  std::exception_ptr ep;
  boost::asio::co_spawn(ioc, std::move(aw), [&](std::exception_ptr e, T v) {
    ep = e;
    if (!e) out.emplace(std::move(v));
  });
  ioc.run();
  if (ep) std::rethrow_exception(ep);
  return std::move(*out);
}

inline void RunAwaitable(boost::asio::awaitable<void> aw) {
  boost::asio::io_context ioc;
  std::exception_ptr ep;
  boost::asio::co_spawn(ioc, std::move(aw), [&](std::exception_ptr e) { ep = e; });
  ioc.run();
  if (ep) std::rethrow_exception(ep);
}

// max_chunk 0 = everything at once; seed != 0 = random chunk sizes in [1, max_chunk].
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data, std::size_t max_chunk = 0, unsigned seed = 0,
                        Error end = Error::Eof())
      : data_(std::move(data)), max_chunk_(max_chunk), rng_(seed), random_(seed != 0), end_(std::move(end)) {}

  boost::asio::awaitable<ReadResult> Read(std::span<char> buf) override {
    if (pos_ >= data_.size()) co_return ReadResult{0, end_};
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    if (max_chunk_) {
      std::size_t lim = max_chunk_;
      if (random_) lim = std::uniform_int_distribution<std::size_t>(1, max_chunk_)(rng_);
      n = std::min(n, lim);
    }
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return ReadResult{n, Error()};
  }

  std::size_t consumed() const { return pos_; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  std::size_t max_chunk_;
  std::mt19937 rng_;
  bool random_;
  Error end_;  // what the stream reports at its end (Eof, or a cut-off)
};

}  // namespace upload::testing
