// The network thread: a call passes the called function's exception back,
// and work an object left queued there (posts, timers' and sockets'
// completions) does not run once the object has ended. A group's core is
// destroyed inside a call while its own posts wait behind that call; run
// under AddressSanitizer, the group tests here catch a use after free.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "group/GroupCore.h"
#include "transport/NetworkThread.h"
#include "wire/Wire.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kWaitLimit = 20s;
constexpr uint32_t kLoopback = 0x7f000001;

// An object of the network thread, as a group's core is one.
struct Owner {
  explicit Owner(vnet::NetworkThread &thread) : life(thread) {}
  vnet::Lifeline life;
};

TEST(NetworkThread, CallPassesAnExceptionBackAndTheThreadGoesOn) {
  vnet::NetworkThread thread;
  try {
    thread.call([] { throw std::runtime_error("no such port"); });
    FAIL() << "call() returned although the called function threw";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "no such port");
  }
  // A call from the network thread runs at once; what it throws still
  // reaches the outer call's caller.
  EXPECT_THROW(thread.call([&] { thread.call([] { throw std::logic_error("inner"); }); }),
               std::logic_error);
  int answered = 0;
  thread.call([&] { answered = 42; });
  EXPECT_EQ(answered, 42);
}

// Posted functions, guarded handlers and a timer's completion, all queued
// behind the function that ends their owner; the owner that lives is the
// control that shows they would run.
TEST(NetworkThread, WorkQueuedForAnObjectRunsOnlyWhileItLives) {
  for (const bool ends : {true, false}) {
    SCOPED_TRACE(ends ? "owner ended" : "owner lives");
    vnet::NetworkThread thread;
    std::unique_ptr<Owner> owner;
    asio::steady_timer guarded(thread.io()), marker(thread.io());
    std::promise<void> markerRan;
    int ran = 0;
    thread.call([&] {
      owner = std::make_unique<Owner>(thread);
      owner->life.post([&] { ++ran; });
      thread.post(owner->life.ticket(), [&] { ++ran; });
      asio::post(thread.io(), owner->life.guard([&] { ++ran; }));
      const auto due = std::chrono::steady_clock::now();
      guarded.expires_at(due);
      guarded.async_wait(owner->life.guard([&](const asio::error_code &ec) {
        if (!ec) ++ran;
      }));
      // Same expiry, armed after: its completion comes after the guarded one's.
      marker.expires_at(due);
      marker.async_wait([&](const asio::error_code &) { markerRan.set_value(); });
      if (ends) owner.reset();
    });
    ASSERT_EQ(markerRan.get_future().wait_for(kWaitLimit), std::future_status::ready);
    thread.drain();
    EXPECT_EQ(ran, ends ? 0 : 4);
    thread.call([&] { owner.reset(); });
  }
}

// Two cores on one network thread, b a member of a's group, with the
// handovers and settings their group objects would hold.
struct TwoCores {
  vnet::Handover handoverA, handoverB;
  vnet::CoreSettings settingsA, settingsB;
  std::unique_ptr<vnet::GroupCore> a, b;
};

class CoreTeardownTest : public ::testing::Test {
protected:
  void SetUp() override { start(); }
  void TearDown() override { end(); }

  void start() {
    cores = std::make_unique<TwoCores>();
    TwoCores &c = *cores;
    uint16_t port = 0;
    bool listening = false;
    thread.call([&] {
      c.a = std::make_unique<vnet::GroupCore>(thread, c.handoverA, c.settingsA, 1);
      c.b = std::make_unique<vnet::GroupCore>(thread, c.handoverB, c.settingsB, 2);
      uint32_t ip = kLoopback;
      listening = c.a->startListening(0, ip, port);
    });
    ASSERT_TRUE(listening);
    std::promise<vnet::JoinResult> joined;
    std::future<vnet::JoinResult> outcome = joined.get_future();
    thread.call([&] {
      c.b->join(kLoopback, port, 0,
                [&](const vnet::JoinOutcome &o) { joined.set_value(o.result); });
    });
    ASSERT_EQ(outcome.wait_for(kWaitLimit), std::future_status::ready) << "no answer to the join";
    ASSERT_EQ(outcome.get(), vnet::JoinResult::JOINED);
  }

  // As a group's teardown: the cores end on the network thread, and what
  // their end cancelled completes before their handovers go.
  void end() {
    if (!cores) return;
    thread.call([&] {
      cores->a.reset();
      cores->b.reset();
    });
    thread.drain();
    cores.reset();
  }

  // Puts own transactions of about bytes in all into h's outbox, as
  // schedule() does: each a commit callback name and no writes.
  static void fillOutbox(vnet::Handover &h, size_t bytes) {
    const std::string name(1000, 'c');
    std::lock_guard<std::mutex> guard(h.lock);
    if (h.outboxCount == 0) h.outboxFirstSequence = 1;
    while (h.outbox.size() < bytes) {
      std::vector<uint8_t> body;
      vnet::WireWriter w(body);
      w.string(name);
      w.varint(0);
      vnet::WireWriter(h.outbox).varint(body.size());
      h.outbox.insert(h.outbox.end(), body.begin(), body.end());
      ++h.outboxCount;
    }
    h.outboxBytes = h.outbox.size();
  }

  vnet::NetworkThread thread;
  std::unique_ptr<TwoCores> cores;
};

// The sequencer takes its own transactions a slice at a time while a
// member may fall behind, and posts the next slice behind the current
// call. The core ends in that same call, as a group's does: the slice
// posted for it must not run, and nothing more leaves the outbox.
TEST_F(CoreTeardownTest, ACoreEndedWithItsNextSlicePostedRunsNoMore) {
  TwoCores &c = *cores;
  fillOutbox(c.handoverA, 3 * vnet::kOwnSlice);
  size_t left = 0;
  thread.call([&] {
    c.a->takeOutgoing();
    left = c.handoverA.outboxBytes.load();
    c.a.reset();
  });
  ASSERT_GT(left, 0u) << "the sequencer took everything in one turn: no slice was posted";
  thread.drain();
  EXPECT_EQ(c.handoverA.outboxBytes.load(), left);
}

// Groups ended at many points of a busy life: the member's transactions
// and the sequencer's batches on the wire or still queued, the cores ended
// in either order.
TEST_F(CoreTeardownTest, CoresEndedUnderLoadLeaveNothingRunningOnThem) {
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (!cores) start();
    if (HasFatalFailure()) return;
    TwoCores &c = *cores;
    fillOutbox(c.handoverA, vnet::kOwnSlice + (vnet::kWakeBytes << (round % 4)));
    fillOutbox(c.handoverB, vnet::kWakeBytes << (round % 3));
    thread.post(c.a->lifeline().ticket(), [core = c.a.get()] { core->takeOutgoing(); });
    thread.post(c.b->lifeline().ticket(), [core = c.b.get()] { core->takeOutgoing(); });
    // Let a varying part of it travel first.
    const auto until = std::chrono::steady_clock::now() + 3ms * (round % 4);
    while (std::chrono::steady_clock::now() < until) thread.drain();
    thread.call([&] {
      if (round % 2 == 0) c.b.reset();
      c.a.reset();
      c.b.reset();
    });
    end();
  }
}

}  // namespace
