// Several real processes on loopback forming one group: joining, one order
// for everything, commit callbacks, exact values and the local view.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <thread>

#include "PeerProcess.h"

namespace {

// Simulated latency that keeps frames from reaching a peer while a test
// looks at that peer's view.
constexpr int kHoldBackMs = 1500;

Peers startPeers(int n, bool checkReads = false) {
  Peers peers;
  for (int i = 0; i < n; ++i)
    peers.push_back(std::make_unique<PeerProcess>(checkReads));
  return peers;
}

// The ids of a "list" answer, in group order.
std::string listIds(const std::string &answer) {
  size_t at = answer.find(" index");
  return answer.substr(0, at);
}

void expectSameList(Peers &peers, int size) {
  std::string first;
  for (size_t i = 0; i < peers.size(); ++i) {
    bool ok;
    std::string a = peers[i]->askUntil(
        "list", [&](const std::string &s) { return listSize(s) == size; }, &ok);
    ASSERT_TRUE(ok) << "peer " << i << " never saw " << size
                    << " computers; last: " << a << "\n"
                    << peers[i]->transcript();
    EXPECT_NE(a.find(" self"), std::string::npos)
        << "computer[getThisComputerIndex()] is not this computer: " << a;
    if (i == 0) first = listIds(a);
    else EXPECT_EQ(listIds(a), first) << "peer " << i << " has another order";
  }
}

// Joins peers[1..] into the group of peers[0], each through the previous one
// when chained.
void formGroup(Peers &peers, bool chain) {
  std::vector<uint16_t> ports;
  for (auto &p : peers) {
    ports.push_back(p->listen());
    ASSERT_NE(ports.back(), 0) << "listening failed";
  }
  for (size_t i = 1; i < peers.size(); ++i) {
    uint16_t target = chain ? ports[i - 1] : ports[0];
    ASSERT_EQ(peers[i]->ask("connect " + std::to_string(target)), "connect 1")
        << peers[i]->transcript();
  }
  expectSameList(peers, int(peers.size()));
}

TEST(Group, TwoComputersJoinWithIdenticalLists) {
  Peers peers = startPeers(2);
  formGroup(peers, false);
  // The sequencer (the computer joined) comes first.
  std::string id0 = peers[0]->ask("id");
  std::string list = peers[1]->ask("list");
  EXPECT_NE(list.find("list 2 " + id0.substr(3) + " "), std::string::npos)
      << list;
  EXPECT_NE(list.find("index 1"), std::string::npos) << list;
}

// C joins B, which joined A: one group of three, not two groups.
TEST(Group, ChainOfJoinsFormsOneGroup) {
  Peers peers = startPeers(3);
  formGroup(peers, true);
}

// Two computers started with each other's address connect at the same
// moment; they must not wait for each other until both give up.
TEST(Group, CrossingConnectsFormOneGroup) {
  Peers peers = startPeers(2);
  uint16_t ports[2] = {peers[0]->listen(), peers[1]->listen()};
  ASSERT_TRUE(ports[0] && ports[1]);
  ASSERT_TRUE(peers[0]->tell("connect " + std::to_string(ports[1])));
  ASSERT_TRUE(peers[1]->tell("connect " + std::to_string(ports[0])));
  EXPECT_EQ(peers[0]->answer(), "connect 1") << peers[0]->transcript();
  EXPECT_EQ(peers[1]->answer(), "connect 1") << peers[1]->transcript();
  expectSameList(peers, 2);
  // Connecting again to a computer of the same group changes nothing.
  EXPECT_EQ(peers[1]->ask("connect " + std::to_string(ports[0])), "connect 1");
  expectSameList(peers, 2);
}

// B reaches A through loopback; C, joining through B at the address B
// prints, must be sent to A at an address C can reach.
TEST(Group, JoinThroughAMemberAtItsPrintedAddress) {
  Peers peers = startPeers(3);
  uint16_t portA = peers[0]->listen();
  uint16_t portB = peers[1]->listen();
  ASSERT_TRUE(portA && portB);
  ASSERT_EQ(peers[1]->ask("connect " + std::to_string(portA)), "connect 1");
  std::string address = peers[1]->ask("address").substr(8);
  ASSERT_FALSE(address.empty());
  EXPECT_EQ(peers[2]->ask("connect " + std::to_string(portB) + " " + address),
            "connect 1")
      << "via " << address << "\n" << peers[2]->transcript();
  expectSameList(peers, 3);
}

TEST(Group, ConnectToNothingFailsAndStaysAlone) {
  Peers peers = startPeers(2);
  uint16_t port = peers[0]->listen();
  ASSERT_NE(port, 0);
  peers[0].reset();  // that port is closed now
  EXPECT_EQ(peers[1]->ask("connect " + std::to_string(port)), "connect 0");
  EXPECT_EQ(listSize(peers[1]->ask("list")), 1);
  EXPECT_EQ(peers[1]->ask("state"), "state 3");
}

// Every computer writes the same label many times at once; all must see the
// same sequence of commits and end with the same text.
TEST(Group, ConcurrentWritersSeeOneOrder) {
  constexpr int kPeers = 3;
  constexpr int kWritesEach = 150;
  Peers peers = startPeers(kPeers);
  formGroup(peers, false);
  for (int i = 0; i < kPeers; ++i)
    EXPECT_EQ(peers[i]->ask("burst " + std::to_string(kWritesEach) + " p" +
                            std::to_string(i)),
              "scheduled");
  const std::string complete = "log " + std::to_string(kPeers * kWritesEach);
  std::string first;
  for (int i = 0; i < kPeers; ++i) {
    bool ok;
    std::string log = peers[i]->askUntil(
        "log",
        [&](const std::string &s) {
          return s.compare(0, complete.size() + 1, complete + " ") == 0;
        },
        &ok);
    ASSERT_TRUE(ok) << "peer " << i << " did not commit everything: "
                    << log.substr(0, 80) << "\n" << peers[i]->transcript();
    if (i == 0) first = log;
    else EXPECT_EQ(log, first) << "peer " << i << " saw another order";
  }
  std::string shown = peers[0]->ask("shown");
  for (int i = 1; i < kPeers; ++i) EXPECT_EQ(peers[i]->ask("shown"), shown);
  // Each computer's own writes stay in the order it scheduled them.
  for (int i = 0; i < kPeers; ++i) {
    std::string tag = " p" + std::to_string(i) + "-";
    int expected = 0;
    size_t at = 0;
    while ((at = first.find(tag, at)) != std::string::npos) {
      at += tag.size();
      EXPECT_EQ(std::atoi(first.c_str() + at), expected++);
    }
    EXPECT_EQ(expected, kWritesEach);
  }
}

// A start transaction carries no writes: one commit per schedule, on every
// computer, also when two are scheduled at once.
TEST(Group, StartTransactionCommitsOnEveryComputer) {
  Peers peers = startPeers(3);
  formGroup(peers, false);
  EXPECT_EQ(peers[2]->ask("start"), "scheduled");
  EXPECT_EQ(peers[1]->ask("start"), "scheduled");
  for (size_t i = 0; i < peers.size(); ++i) {
    bool ok;
    peers[i]->askUntil("starts", [](const std::string &s) { return s == "starts 2"; },
                       &ok);
    EXPECT_TRUE(ok) << "peer " << i << "\n" << peers[i]->transcript();
  }
  // No third commit arrives later.
  EXPECT_EQ(peers[0]->ask("log"), "log 0");
  EXPECT_EQ(peers[0]->ask("starts"), "starts 2");
}

// The program builds its scene when the start commits and only then
// registers the containers later writes address: nothing ordered after a
// commit callback may be applied in the same process() call.
TEST(Group, WritesAfterACommitWaitForTheNextProcess) {
  Peers peers = startPeers(2);
  formGroup(peers, false);
  ASSERT_EQ(peers[0]->ask("startthenlabel after-start"), "scheduled");
  for (auto &p : peers) {
    bool ok;
    p->askUntil("shown", [](const std::string &s) { return s == "shown after-start"; },
                &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(p->ask("startpass"), "startpass none");
  }
}

// The start's transaction is the last of its frame and a third computer
// joins right behind it: a member that gets both at once must still stop
// after the start's callback, with the list the start committed with.
TEST(Group, CallbackEndsTheCallEvenAtTheEndOfAFrame) {
  Peers peers = startPeers(3);
  uint16_t port = peers[0]->listen();
  ASSERT_EQ(peers[1]->ask("connect " + std::to_string(port)), "connect 1");
  for (int i : {0, 1}) {
    bool ok;
    peers[size_t(i)]->askUntil(
        "list", [](const std::string &s) { return listSize(s) == 2; }, &ok);
    ASSERT_TRUE(ok) << peers[size_t(i)]->transcript();
  }
  ASSERT_EQ(peers[1]->ask("latency " + std::to_string(kHoldBackMs)), "ok");
  ASSERT_EQ(peers[0]->ask("start"), "scheduled");
  ASSERT_EQ(peers[2]->ask("connect " + std::to_string(port)), "connect 1");
  for (int i : {0, 1}) {
    bool ok;
    peers[size_t(i)]->askUntil(
        "starts", [](const std::string &s) { return s == "starts 1"; }, &ok);
    ASSERT_TRUE(ok) << peers[size_t(i)]->transcript();
    EXPECT_EQ(peers[size_t(i)]->ask("startlist"), "startlist 2")
        << "peer " << i << " saw the joiner in the pass of the start";
  }
}

// A transaction close to the frame cap, queued behind small ones, reaches
// every computer whole.
TEST(Group, LargeTransactionBehindOthersArrivesWhole) {
  Peers peers = startPeers(2);
  formGroup(peers, false);
  // Scheduled; being 15 MiB it passes the unsent bound, which schedule()
  // says (SCHEDULED_BEHIND), without refusing it.
  EXPECT_EQ(peers[1]->ask("big"), "big 2");
  for (auto &p : peers) {
    bool ok;
    std::string last = p->askUntil(
        "labelsize",
        [](const std::string &s) { return s == "labelsize 1048576 o"; }, &ok,
        std::chrono::seconds(30));
    EXPECT_TRUE(ok) << last << "\n" << p->transcript();
    EXPECT_EQ(p->ask("state"), "state 3");
  }
}

TEST(Group, ValuesTravelBitForBit) {
  Peers peers = startPeers(2);
  formGroup(peers, false);
  // Negative zero, a denormal, a NaN payload, infinity and an ordinary value.
  const char *vectors[] = {"80000000 00000001 7fc12345", "7f800000 3f800000 c2f6e979"};
  for (int i = 0; i < 2; ++i)
    peers[1]->ask("write " + std::to_string(i) + " " + vectors[i]);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(vectors[i]);
    std::string want = std::string("get ") + vectors[i];
    for (auto &p : peers) {
      bool ok;
      std::string got = p->askUntil(
          "get " + std::to_string(i),
          [&](const std::string &s) { return s.compare(0, want.size(), want) == 0; },
          &ok);
      EXPECT_TRUE(ok) << got;
    }
  }
  // Strings byte for byte: spaces, punctuation and UTF-8.
  const std::string text = "  B=5.5 \xc5\xbelu\xc5\xa5ou\xc4\x8dk\xc3\xbd k\xc5\xaf\xc5\x88 ;:\\\"";
  peers[0]->ask("label " + text);
  for (auto &p : peers) {
    bool ok;
    std::string got = p->askUntil(
        "shown", [&](const std::string &s) { return s == "shown " + text; }, &ok);
    EXPECT_TRUE(ok) << got;
  }
  // Each computer counts the writes it applied for the others, not its own.
  EXPECT_EQ(peers[0]->ask("remote"), "remote 2");
  EXPECT_EQ(peers[1]->ask("remote"), "remote 1");
}

// Before its own write comes back in order, a computer sees that write in
// its local view; the field itself changes only when it is applied.
TEST(Group, LocalViewShowsOwnWriteUntilApplied) {
  Peers peers = startPeers(2);
  formGroup(peers, false);
  // Hold back everything the member receives, so its write stays pending.
  // Long enough that a stalled test machine does not let it through early.
  ASSERT_EQ(peers[1]->ask("latency " + std::to_string(kHoldBackMs)), "ok");
  const std::string value = "3f800000 40000000 40400000";
  EXPECT_EQ(peers[1]->ask("write 3 " + value), "cve " + value);
  std::string before = peers[1]->ask("get 3");
  EXPECT_EQ(before, "get 00000000 00000000 00000000 cve " + value);
  bool ok;
  std::string after = peers[1]->askUntil(
      "get 3",
      [&](const std::string &s) { return s == "get " + value + " cve " + value; },
      &ok);
  EXPECT_TRUE(ok) << after;
}

// A computer that joins while the group is busy sees exactly the tail of
// the group's order from its join on.
TEST(Group, LateJoinerSeesATailOfTheSameOrder) {
  Peers peers = startPeers(3);
  uint16_t port = peers[0]->listen();
  ASSERT_NE(port, 0);
  ASSERT_EQ(peers[1]->ask("connect " + std::to_string(port)), "connect 1");
  peers[0]->ask("burst 300 early");
  ASSERT_EQ(peers[2]->ask("connect " + std::to_string(port)), "connect 1");
  peers[1]->ask("burst 300 late");
  expectSameList(peers, 3);
  std::vector<std::string> logs;
  for (size_t i = 0; i < 2; ++i) {
    bool ok;
    logs.push_back(peers[i]->askUntil(
        "log", [](const std::string &s) { return s.rfind("log 600 ", 0) == 0; },
        &ok));
    ASSERT_TRUE(ok) << logs.back().substr(0, 60);
  }
  EXPECT_EQ(logs[0], logs[1]);
  bool ok;
  std::string joined = peers[2]->askUntil(
      "log",
      [](const std::string &s) { return s.find("late-299/") != std::string::npos; },
      &ok);
  ASSERT_TRUE(ok) << joined.substr(0, 60);
  // "log N e1 e2 ...": the joiner's entries end the others' list.
  std::string entries = joined.substr(joined.find(' ', 4));
  EXPECT_EQ(logs[0].substr(logs[0].size() - entries.size()), entries);
  EXPECT_NE(entries.find(" late-0/"), std::string::npos)
      << "missed writes scheduled after it joined";
}

bool shows(PeerProcess &p, const std::string &text) {
  bool ok;
  p.askUntil("shown", [&](const std::string &s) { return s == "shown " + text; },
             &ok);
  return ok;
}

int lineCount(PeerProcess &p, const std::string &text) {
  p.ask("state");
  int n = 0;
  for (const std::string &line : p.output())
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

// lineCount once it has reached want, or after 5 s: the aborted transaction
// may come in a later frame than the label it lost to, applied after it.
int lineCountReaching(PeerProcess &p, const std::string &text, int want) {
  int n = lineCount(p, text);
  for (int k = 0; k < 100 && n < want; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    n = lineCount(p, text);
  }
  return n;
}

// With checked reads, a transaction that read a label another computer has
// since rewritten is aborted everywhere; a computer's own earlier writes do
// not count against it.
TEST(Group, CheckedReadsAbortOnlyConflictingTransactions) {
  Peers peers = startPeers(2, true);
  formGroup(peers, false);
  // The member sees the group's writes late, so it reads stale values.
  ASSERT_EQ(peers[1]->ask("latency " + std::to_string(kHoldBackMs)), "ok");
  peers[0]->ask("label first");
  ASSERT_TRUE(shows(*peers[0], "first"));
  peers[1]->ask("label second");  // read before "first" arrived here
  ASSERT_TRUE(shows(*peers[1], "first"));
  EXPECT_EQ(lineCountReaching(*peers[1], "Transaction aborted", 1), 1)
      << peers[1]->transcript();
  EXPECT_EQ(lineCount(*peers[0], "Transaction aborted"), 0);

  // Two own writes in a row, the second read before the first came back.
  peers[1]->ask("label third");
  peers[1]->ask("label fourth");
  EXPECT_TRUE(shows(*peers[0], "fourth"));
  EXPECT_TRUE(shows(*peers[1], "fourth"));
  EXPECT_EQ(lineCountReaching(*peers[1], "Transaction aborted", 1), 1);
  // Aborted or not, every computer agrees on what committed.
  EXPECT_EQ(peers[0]->ask("log"), peers[1]->ask("log"));
}

}  // namespace
