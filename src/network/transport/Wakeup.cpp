// The application's thread's wait for news.
#include "transport/Wakeup.h"

namespace vnet {

void Wakeup::notify() {
  if (news.exchange(true)) return;  // told already, not yet taken
  // Under the lock: a waiter between its look at the flag and its sleep
  // holds it, so the notice cannot fall in between.
  std::lock_guard<std::mutex> guard(lock);
  arrived.notify_one();
}

void Wakeup::wait(std::chrono::milliseconds timeout, const std::function<bool()> &pending) {
  std::unique_lock<std::mutex> guard(lock);
  arrived.wait_for(guard, timeout, [&] { return news.load() || pending(); });
  // Whatever came up to here is seen by the work that follows the wait.
  news = false;
}

Wakeup &applicationWakeup() {
  static Wakeup wakeup;
  return wakeup;
}

}  // namespace vnet
