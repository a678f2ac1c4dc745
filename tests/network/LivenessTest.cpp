// Liveness and bounded memory: the layer's own thread keeps a group alive
// while the application's thread is busy, a member that stops taking data
// is dropped before it costs the sequencer without bound, and a writer
// that outruns the network is told so by schedule().
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <sstream>
#include <thread>

#include "PeerProcess.h"

namespace {

long number(const std::string &answer, int field = 1) {
  std::istringstream in(answer);
  std::string word;
  long n = -1;
  in >> word;
  for (int i = 0; i < field; ++i) in >> n;
  return n;
}

Peers formTimedGroup(int n, double timeoutSeconds) {
  return ::formGroup(
      n,
      [&](PeerProcess &p) {
        EXPECT_EQ(p.ask("timeout " + std::to_string(timeoutSeconds)), "ok");
      },
      false);
}

void expectLabel(PeerProcess &p, const std::string &text) {
  bool ok;
  std::string last = p.askUntil(
      "shown", [&](const std::string &s) { return s == "shown " + text; }, &ok);
  EXPECT_TRUE(ok) << "shows " << last << "\n" << p.transcript();
}

// The program divides the 50 s default by 5 x --slow-down: 1 s at 10,
// 0.5 s at 20. A first render that blocks the application's thread for 5 s
// must lose nobody.
TEST(Liveness, BlockedApplicationThreadLosesNobody) {
  constexpr int kBlockMs = 5000;
  for (double timeout : {1.0, 0.5}) {
    SCOPED_TRACE("peer timeout " + std::to_string(timeout));
    Peers peers = formTimedGroup(2, timeout);
    for (size_t blocked : {size_t(1), size_t(0)}) {
      SCOPED_TRACE(blocked == 0 ? "sequencer blocked" : "member blocked");
      ASSERT_TRUE(peers[blocked]->tell("block " + std::to_string(kBlockMs)));
      EXPECT_EQ(peers[blocked]->answer(std::chrono::milliseconds(kBlockMs + 10000)),
                "unblocked");
      for (auto &p : peers) {
        EXPECT_EQ(p->ask("state"), "state 3") << p->transcript();
        EXPECT_EQ(listSize(p->ask("list")), 2) << p->transcript();
      }
      std::string text = "after-" + std::to_string(blocked);
      peers[1 - blocked]->ask("label " + text);
      for (auto &p : peers) expectLabel(*p, text);
    }
    for (auto &p : peers)
      for (const std::string &line : p->output())
        EXPECT_EQ(line.find("Lost"), std::string::npos) << line;
  }
}

// A stopped member takes nothing; the sequencer drops it once it is too
// far behind (bytes or time) while the other member writes as fast as it
// can, and the sequencer's memory stays bounded.
TEST(Liveness, StalledMemberIsDroppedAndTheSequencerStaysBounded) {
  constexpr long kMaxGrowthKiB = 150 * 1024;  // backlog bound + buffers
  Peers peers = formTimedGroup(3, 3.0);
  long before = number(peers[0]->ask("rss"));
  ASSERT_GT(before, 0);
  peers[2]->signal(SIGSTOP);
  long peak = before;
  bool dropped = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!dropped && std::chrono::steady_clock::now() < until) {
    peers[1]->ask("flood 20000");
    peak = std::max(peak, number(peers[0]->ask("rss")));
    dropped = listSize(peers[0]->ask("list")) == 2;
  }
  peers[2]->signal(SIGCONT);
  std::printf("sequencer resident: %ld KiB before, %ld KiB at most\n", before, peak);
  EXPECT_TRUE(dropped) << "the stalled member was kept\n" << peers[0]->transcript();
  EXPECT_LT(peak - before, kMaxGrowthKiB) << "sequencer grew from " << before
                                          << " to " << peak << " KiB";
  int lost = 0;
  for (const std::string &line : peers[0]->output())
    if (line.find("Lost computer") != std::string::npos) ++lost;
  EXPECT_EQ(lost, 1) << peers[0]->transcript();
  EXPECT_EQ(peers[1]->ask("label still-going"), "scheduled");
  expectLabel(*peers[0], "still-going");
  expectLabel(*peers[1], "still-going");
}

// A writer that schedules faster than the network carries is told by
// schedule() that it is behind, long before its queue grows without end;
// once the data is out, it may write again.
TEST(Liveness, FloodingWriterIsToldItIsBehind) {
  constexpr long kAttempts = 1000000;  // 1 GiB of labels if all were taken
  Peers peers = formTimedGroup(2, 10.0);
  std::string flood = peers[1]->ask("flood " + std::to_string(kAttempts),
                                    std::chrono::seconds(60));
  EXPECT_LT(number(flood, 1), kAttempts) << flood;
  EXPECT_EQ(number(flood, 2), 2) << "schedule() did not answer SCHEDULED_BEHIND";
  EXPECT_LT(number(peers[1]->ask("rss")), 400 * 1024);
  bool ok;
  peers[1]->askUntil(
      "flood 1", [](const std::string &s) { return s == "flood 1 1"; }, &ok,
      std::chrono::seconds(30));
  EXPECT_TRUE(ok) << "the writer stayed behind";
  peers[1]->ask("label caught-up");
  expectLabel(*peers[0], "caught-up");
}

// A peer's "labels" answer once it has applied count label values, or
// the last one when it stops applying for a while (it left or was dropped).
std::string appliedLabels(PeerProcess &p, long count) {
  constexpr auto kStill = std::chrono::seconds(10);
  std::string last = p.ask("labels");
  auto progress = std::chrono::steady_clock::now();
  while (number(last, 1) < count && std::chrono::steady_clock::now() - progress < kStill) {
    p.drain(std::chrono::milliseconds(20));
    std::string now = p.ask("labels");
    if (number(now, 1) != number(last, 1)) progress = std::chrono::steady_clock::now();
    last = now;
  }
  return last;
}

// The sequencer's own writes wait for a member that takes data slowly but
// steadily, as other members' writes do: the sequencer writes as fast as
// the group lets it (it obeys SCHEDULED_BEHIND, as the program's tick does),
// the member applies each value at a fixed cost. Unchecked, the sequencer
// runs far more than the backlog bound ahead of the reader and drops it
// although it is alive and taking data. An observer that reads as slowly
// holds nobody back: it may be dropped and come back with a fresh
// snapshot, and ends with the group's values.
TEST(Liveness, SequencersOwnWritesWaitForASlowReader) {
  // 200 MiB in all; the reader takes about 160 MB/s at most, the sequencer
  // alone writes several times as fast.
  constexpr long kLabels = 12800;
  constexpr long kLabelBytes = 16 << 10;
  constexpr int kReaderCostUs = 100;
  for (bool observer : {false, true}) {
    SCOPED_TRACE(observer ? "a slow observer" : "a slow member");
    Peers peers = formTimedGroup(observer ? 1 : 2, 5.0);
    if (observer) {
      peers.push_back(std::make_unique<PeerProcess>());
      PeerProcess &o = *peers.back();
      ASSERT_EQ(o.ask("timeout 5"), "ok");
      ASSERT_EQ(o.ask("observe"), "observing");
      ASSERT_EQ(o.ask("connect " + std::to_string(number(peers[0]->ask("port")))),
                "connect 1")
          << o.transcript();
      bool ok;
      o.askUntil("caughtup", [](const std::string &s) { return s == "caughtup 1"; },
                 &ok);
      ASSERT_TRUE(ok) << "the observer did not catch up\n" << o.transcript();
    }
    PeerProcess &sequencer = *peers[0];
    PeerProcess &reader = *peers[1];
    ASSERT_EQ(sequencer.ask("slowlabels 0"), "ok");
    ASSERT_EQ(reader.ask("slowlabels " + std::to_string(kReaderCostUs)), "ok");
    ASSERT_EQ(sequencer.ask("race " + std::to_string(kLabels) + " " +
                            std::to_string(kLabelBytes)),
              "racing");
    bool ok;
    std::string raced = sequencer.askUntil(
        "raced", [](const std::string &s) { return number(s, 4) == 1; }, &ok,
        std::chrono::seconds(60));
    ASSERT_TRUE(ok) << raced << "\n" << sequencer.transcript();
    EXPECT_EQ(number(raced, 1), kLabels) << raced;
    if (!observer)
      EXPECT_GT(number(raced, 2), 0) << "the sequencer was never told it is behind: "
                                   << raced;
    EXPECT_EQ(number(raced, 3), 0) << "the sequencer's writes were refused: " << raced;

    if (observer) {
      // Not waited for: it ends with the last value, maybe through a fresh
      // snapshot, and nobody was lost.
      const std::string last = sequencer.ask("shown");
      std::string shown = reader.askUntil(
          "shown", [&](const std::string &s) { return s == last; }, &ok,
          std::chrono::seconds(60));
      EXPECT_TRUE(ok) << shown.substr(0, 40) << "\n" << reader.transcript();
      for (auto &p : peers) EXPECT_EQ(p->ask("state"), "state 3") << p->transcript();
      EXPECT_EQ(countLines(sequencer, "Lost"), 0) << sequencer.transcript();
      continue;
    }
    // Everything the sequencer wrote reaches the reader, once and in order.
    const std::string want = appliedLabels(sequencer, kLabels);
    EXPECT_EQ(number(want, 1), kLabels) << want << "\n" << sequencer.transcript();
    EXPECT_EQ(appliedLabels(reader, kLabels), want) << reader.transcript();
    for (auto &p : peers) EXPECT_EQ(p->ask("state"), "state 3") << p->transcript();
    EXPECT_EQ(listSize(sequencer.ask("list")), 2) << sequencer.transcript();
    EXPECT_EQ(countLines(sequencer, "does not keep up"), 0) << sequencer.transcript();
    EXPECT_EQ(countLines(sequencer, "Lost"), 0) << sequencer.transcript();
    EXPECT_EQ(countLines(reader, "Lost"), 0) << reader.transcript();
  }
}

// An application on the sequencer that ignores SCHEDULED_BEHIND while the
// group holds its writes back for a slow member: its writes wait, up to the
// bound at which schedule() refuses, as on a member; once the member has
// caught up they reach it a slice at a time, not all at once (which would
// push it past the backlog bound), and it ends with every one of them.
TEST(Liveness, SequencerThatIgnoresBehindIsRefusedAtTheBoundAndDropsNobody) {
  constexpr long kAttempts = 200000;  // 200 MiB of 1 KiB labels
  Peers peers = formTimedGroup(2, 5.0);
  ASSERT_EQ(peers[0]->ask("slowlabels 0"), "ok");
  ASSERT_EQ(peers[1]->ask("slowlabels 30"), "ok");  // about 33 MB/s
  const std::string flood =
      peers[0]->ask("floodall " + std::to_string(kAttempts), std::chrono::seconds(60));
  EXPECT_EQ(number(flood, 3), 1) << "the sequencer's writes were not bounded: " << flood;
  EXPECT_GT(number(flood, 2), 0) << flood;
  const long scheduled = number(flood, 1);
  const std::string want = appliedLabels(*peers[0], scheduled);
  EXPECT_EQ(number(want, 1), scheduled) << want << "\n" << peers[0]->transcript();
  EXPECT_EQ(appliedLabels(*peers[1], scheduled), want) << peers[1]->transcript();
  EXPECT_EQ(listSize(peers[0]->ask("list")), 2) << peers[0]->transcript();
  EXPECT_EQ(countLines(*peers[0], "does not keep up"), 0) << peers[0]->transcript();
}

}  // namespace
