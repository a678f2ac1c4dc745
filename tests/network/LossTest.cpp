// Members that crash, go silent or leave, and the group's orderly end.
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <sstream>

#include "PeerProcess.h"

namespace {

// A group of n peers, all joined through the first; a short silence limit
// when given (every member gets the same one, as in the program).
Peers formTimedGroup(int n, double timeoutSeconds = 0) {
  return ::formGroup(n, [&](PeerProcess &p) {
    if (timeoutSeconds > 0) {
      EXPECT_EQ(p.ask("timeout " + std::to_string(timeoutSeconds)), "ok");
    }
  });
}

void expectListSize(PeerProcess &p, int n, const char *why) {
  bool ok;
  std::string last = p.askUntil(
      "list", [&](const std::string &s) { return listSize(s) == n; }, &ok);
  EXPECT_TRUE(ok) << why << "; last: " << last << "\n" << p.transcript();
}

void expectLabelEverywhere(Peers &peers, std::initializer_list<int> alive,
                           const std::string &text) {
  for (int i : alive) {
    bool ok;
    std::string last = peers[size_t(i)]->askUntil(
        "shown", [&](const std::string &s) { return s == "shown " + text; }, &ok);
    EXPECT_TRUE(ok) << "peer " << i << " shows " << last;
  }
}

TEST(Loss, KilledMemberIsDroppedAndTheOthersGoOn) {
  Peers peers = formTimedGroup(3);
  peers[2]->signal(SIGKILL);
  ASSERT_TRUE(peers[2]->waitExit(std::chrono::seconds(5)));
  expectListSize(*peers[0], 2, "sequencer keeps the killed member");
  expectListSize(*peers[1], 2, "member keeps the killed member");
  peers[1]->ask("label after the crash");
  expectLabelEverywhere(peers, {0, 1}, "after the crash");
  EXPECT_EQ(peers[1]->ask("state"), "state 3");
}

// The others go on without the killed sequencer (FailoverTest.cpp checks
// the order in detail); the computer record survives.
TEST(Loss, KilledSequencerIsSucceeded) {
  Peers peers = formTimedGroup(3);
  peers[0]->signal(SIGKILL);
  expectListSize(*peers[1], 2, "member did not go on without its sequencer");
  expectListSize(*peers[2], 2, "member did not go on without its sequencer");
  EXPECT_EQ(peers[1]->ask("state"), "state 3");
  std::string list = peers[1]->ask("list");
  EXPECT_NE(list.find(" self"), std::string::npos);
  peers[2]->ask("label after the sequencer");
  expectLabelEverywhere(peers, {1, 2}, "after the sequencer");
}

// A stopped process keeps its sockets open: only the silence limit finds it.
TEST(Loss, SilentComputersAreFoundByTheTimeout) {
  struct Case {
    const char *what;
    int stopped;
  };
  for (const Case &c : {Case{"silent member", 2}, Case{"silent sequencer", 0}}) {
    SCOPED_TRACE(c.what);
    // Short, but with room for a slow test machine to stall a live peer.
    Peers peers = formTimedGroup(3, 3.0);
    peers[size_t(c.stopped)]->signal(SIGSTOP);
    if (c.stopped == 0) {
      // A write the silent sequencer never orders goes to its successor
      // and reaches every survivor.
      const std::string value = "3f800000 3f800000 3f800000";
      EXPECT_EQ(peers[1]->ask("write 3 " + value), "cve " + value);
      expectListSize(*peers[1], 2, "member did not notice the silent sequencer");
      expectListSize(*peers[2], 2, "member did not notice the silent sequencer");
      for (int i : {1, 2}) {
        bool ok;
        std::string last = peers[size_t(i)]->askUntil(
            "get 3", [&](const std::string &s) { return s.rfind("get " + value, 0) == 0; },
            &ok);
        EXPECT_TRUE(ok) << "peer " << i << ": " << last;
      }
    } else {
      expectListSize(*peers[0], 2, "sequencer kept the silent member");
      expectListSize(*peers[1], 2, "member kept the silent member");
      EXPECT_EQ(peers[0]->ask("state"), "state 3");
    }
    peers[size_t(c.stopped)]->signal(SIGCONT);
  }
}

TEST(Loss, GracefulShutdownClosesEveryConnection) {
  Peers peers = formTimedGroup(3);
  // A member leaves while the group is busy: its connections all close
  // within the first call, and what was still on its way is not an error.
  peers[0]->ask("burst 300 busy");
  peers[2]->ask("burst 300 busy");
  std::string quit = peers[1]->ask("quit");
  EXPECT_EQ(quit.substr(0, 5), "quit ");
  EXPECT_NE(quit.find(" 0 0 self"), std::string::npos) << quit;
  expectListSize(*peers[0], 2, "sequencer kept the member that left");
  expectListSize(*peers[2], 2, "member kept the member that left");
  peers[2]->ask("label still here");
  expectLabelEverywhere(peers, {0, 2}, "still here");

  // The sequencer leaves: the last member goes on alone, then shuts down
  // cleanly.
  quit = peers[0]->ask("quit");
  EXPECT_NE(quit.find(" 0 0 self"), std::string::npos) << quit;
  expectListSize(*peers[2], 1, "member kept the sequencer that left");
  EXPECT_EQ(peers[2]->ask("state"), "state 3");
  quit = peers[2]->ask("quit");
  EXPECT_NE(quit.find(" 0 0 self"), std::string::npos) << quit;
  for (auto &p : peers)
    for (const std::string &line : p->output())
      EXPECT_TRUE(line.find("Lost") == std::string::npos &&
                  line.find("Closed") == std::string::npos)
          << "an orderly leave was reported as a fault: " << line << "\n"
          << p->transcript();
}

// A computer that has left keeps calling process() while the group's last
// frames still reach it; they are ignored, not reported as faults.
TEST(Loss, LeftComputerIgnoresTheGroupQuietly) {
  Peers peers = formTimedGroup(3);
  ASSERT_EQ(peers[1]->ask("latency 1500"), "ok");  // keeps frames in flight
  peers[0]->ask("burst 200 late");
  EXPECT_EQ(peers[1]->ask("leave"), "left");
  EXPECT_EQ(peers[1]->ask("state"), "state 0");
  expectListSize(*peers[0], 2, "sequencer kept the member that left");
  peers[2]->ask("label after leaving");
  expectLabelEverywhere(peers, {0, 2}, "after leaving");
  // Wait until the connection has closed and every held-back frame has
  // been taken by process().
  bool ok;
  std::string counters = peers[1]->askUntil(
      "counters",
      [](const std::string &s) {
        return s.rfind("counters 0 ", 0) == 0 &&
               s.compare(s.size() - 2, 2, " 0") == 0;
      },
      &ok);
  EXPECT_TRUE(ok) << "connection open or frames still held: " << counters;
  EXPECT_EQ(peers[1]->ask("state"), "state 0");
  for (const std::string &line : peers[1]->output())
    ADD_FAILURE() << "unexpected report after leaving: " << line;
  EXPECT_EQ(peers[1]->ask("shown"), "shown none") << "applied after leaving";
}

TEST(Loss, SimulatedLatencyDelaysButKeepsEverything) {
  Peers peers = formTimedGroup(2);
  ASSERT_EQ(peers[1]->ask("latency 150"), "ok");
  ASSERT_EQ(peers[0]->ask("burst 20 slow"), "scheduled");
  bool ok;
  std::string log = peers[1]->askUntil(
      "log", [](const std::string &s) { return s.rfind("log 20 ", 0) == 0; }, &ok);
  EXPECT_TRUE(ok) << log;
  std::string counters = peers[1]->ask("counters");
  std::istringstream in(counters);
  std::string word;
  long long open = 0, sent = 0, received = 0, waiting = -1;
  in >> word >> open >> sent >> received >> waiting;
  EXPECT_EQ(waiting, 0);
  EXPECT_EQ(open, 1);
  EXPECT_GT(sent, 0);
  EXPECT_GT(received, 0);
}

}  // namespace
