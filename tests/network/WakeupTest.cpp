// The application's wait for news: a notice ends the wait whenever it came,
// once; work already pending ends it at once; without either it lasts its
// time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "transport/Wakeup.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Longer than any of these waits may take when they end as they should.
constexpr auto kLongWait = 60s;
constexpr auto kShortWait = 20ms;

TEST(Wakeup, ANoticeEndsTheWaitWhetherItCameBeforeOrDuring) {
  vnet::Wakeup wakeup;
  const auto nothingPending = [] { return false; };

  wakeup.notify();  // nobody waits yet
  auto start = Clock::now();
  wakeup.wait(kLongWait, nothingPending);
  EXPECT_LT(Clock::now() - start, kLongWait) << "a notice given before the wait was lost";

  std::atomic<bool> woken{false};
  std::thread other([&] {
    // Notices until the wait has returned: this thread may come first.
    while (!woken) {
      wakeup.notify();
      std::this_thread::sleep_for(1ms);
    }
  });
  start = Clock::now();
  wakeup.wait(kLongWait, nothingPending);
  woken = true;
  EXPECT_LT(Clock::now() - start, kLongWait) << "a notice from another thread did not wake the wait";
  other.join();
}

TEST(Wakeup, PendingWorkEndsTheWaitAndANoticeIsTakenOnce) {
  vnet::Wakeup wakeup;
  auto start = Clock::now();
  wakeup.wait(kLongWait, [] { return true; });
  EXPECT_LT(Clock::now() - start, kLongWait);

  wakeup.notify();
  wakeup.wait(kLongWait, [] { return false; });
  // Taken: the next wait has nothing to end it before its time.
  start = Clock::now();
  wakeup.wait(kShortWait, [] { return false; });
  EXPECT_GE(Clock::now() - start, kShortWait);
}

}  // namespace
