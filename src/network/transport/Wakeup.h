// The application's thread's wait for news. A main loop with nothing to do
// until the group brings something (an observer without a window) waits
// here; the network thread tells it when it has delivered something, and
// another thread (a web server's) when it wants something of it. A notice
// given while nobody waits makes the next wait return at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace vnet {

class Wakeup {
public:
  // Any thread; cheap when a notice is already pending.
  void notify();
  // Waits until notified, pending() holds, or timeout has passed. pending()
  // is asked on the waiting thread, first and on every wake-up.
  void wait(std::chrono::milliseconds timeout, const std::function<bool()> &pending);

private:
  std::mutex lock;
  std::condition_variable arrived;
  std::atomic<bool> news{false};
};

// The process's one: the application's thread waits on it.
Wakeup &applicationWakeup();

}  // namespace vnet
