#pragma once
// Background assembly tasks: each runs on a thread of its own so that a long
// merge never holds up the HTTP server's threads.
#include <functional>
#include <memory>
#include <string>

namespace upload {

// Starts task on a new detached thread. Nothing records or waits for it.
void RunInBackground(std::function<void()> task);

// Holds the assembly slot of one staging directory for its lifetime: a second
// holder of the same key waits (on its own thread) until the first is gone.
// Different keys never wait for each other.
class DaySlot {
 public:
  explicit DaySlot(const std::string& key);
  ~DaySlot();
  DaySlot(const DaySlot&) = delete;
  DaySlot& operator=(const DaySlot&) = delete;

 private:
  std::string key_;
};

}  // namespace upload
