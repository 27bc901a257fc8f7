#include "media/background.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "log/log.hpp"

namespace upload {
namespace {

struct SlotTable {
  std::mutex mu;
  std::condition_variable cv;
  struct Slot {
    int users = 0;  // the holder plus those waiting
    bool busy = false;
  };
  // Entries are erased when their last user leaves, so the table only holds
  // days with work in progress.
  std::map<std::string, Slot> slots;
};

SlotTable& Slots() {
  static SlotTable* t = new SlotTable;  // never destroyed: detached threads may outlive main
  return *t;
}

}  // namespace

void RunInBackground(std::function<void()> task) {
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& e) {
    log::Error("start background task failed: {}", e.what());
  }
}

DaySlot::DaySlot(const std::string& key) : key_(key) {
  SlotTable& t = Slots();
  std::unique_lock lock(t.mu);
  SlotTable::Slot& slot = t.slots[key_];  // map nodes stay put while others come and go
  ++slot.users;
  t.cv.wait(lock, [&] { return !slot.busy; });
  slot.busy = true;
}

DaySlot::~DaySlot() {
  SlotTable& t = Slots();
  {
    std::lock_guard lock(t.mu);
    auto it = t.slots.find(key_);
    it->second.busy = false;
    if (--it->second.users == 0) t.slots.erase(it);
  }
  t.cv.notify_all();
}

}  // namespace upload
