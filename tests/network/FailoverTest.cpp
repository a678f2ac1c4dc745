// A group that loses the computer that sequences it goes on: the first
// surviving computer takes over, nothing any survivor applied or scheduled
// is lost, nothing is applied twice, and every survivor applies one order.
// Every peer records the order it applied (origin, origin's number).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "PeerProcess.h"

namespace {

using Record = std::vector<std::pair<uint64_t, uint64_t>>;

void expectGroupOf(Peers &peers, std::initializer_list<int> alive) {
  for (int i : alive) {
    bool ok;
    std::string last = peers[size_t(i)]->askUntil(
        "list", [&](const std::string &s) { return listSize(s) == int(alive.size()); },
        &ok, std::chrono::seconds(20));
    EXPECT_TRUE(ok) << "peer " << i << " did not go on in a group of " << alive.size()
                    << "; last: " << last << "\n" << peers[size_t(i)]->transcript();
    EXPECT_EQ(peers[size_t(i)]->ask("state"), "state 3") << "peer " << i;
  }
}

Record dump(PeerProcess &p, const std::string &path) {
  std::string a = p.ask("dump " + path, std::chrono::seconds(30));
  EXPECT_EQ(a.rfind("dumped ", 0), 0u) << a;
  Record r;
  std::ifstream in(path);
  uint64_t origin, n;
  while (in >> origin >> n) r.emplace_back(origin, n);
  std::remove(path.c_str());
  return r;
}

std::string tempPath(const char *name) {
  return ::testing::TempDir() + "/failover-" + std::to_string(getpid()) + "-" + name;
}

// Stops the writers among alive, waits until every survivor has applied
// what each writer scheduled, and checks the survivors' records: identical,
// every scheduled transaction of a survivor exactly once, nothing twice.
void checkRecords(Peers &peers, std::initializer_list<int> alive,
                  std::initializer_list<int> writers) {
  std::map<uint64_t, uint64_t> scheduled;  // origin id -> its count
  for (int w : writers) {
    uint64_t id = number(peers[size_t(w)]->ask("id"));
    scheduled[id] = number(peers[size_t(w)]->ask("stoppump"));
    EXPECT_GT(scheduled[id], 0u) << "writer " << w << " scheduled nothing";
  }
  // Wait until the survivors' records hold everything scheduled and stop
  // growing (a survivor may take a while to order what the lost sequencer
  // had not: the deadline, not a quiet moment, decides that it is lost).
  uint64_t total = 0;
  for (const auto &[origin, n] : scheduled) total += n;
  std::vector<Record> records;
  for (int i : alive) {
    std::string last;
    uint64_t previous = 0;
    for (int quiet = 0, tries = 0; (quiet < 3 || previous < total) && tries < 600; ++tries) {
      last = peers[size_t(i)]->ask("recorded");
      uint64_t now = number(last);
      quiet = now == previous ? quiet + 1 : 0;
      previous = now;
      peers[size_t(i)]->drain(std::chrono::milliseconds(100));
    }
    records.push_back(dump(*peers[size_t(i)], tempPath(std::to_string(i).c_str())));
  }
  ASSERT_FALSE(records.empty());
  for (size_t k = 1; k < records.size(); ++k)
    EXPECT_TRUE(records[k] == records[0])
        << "survivors applied different orders: " << records[0].size() << " and "
        << records[k].size() << " entries";
  std::set<std::pair<uint64_t, uint64_t>> seen;
  std::map<uint64_t, uint64_t> count;
  for (const auto &entry : records[0]) {
    EXPECT_TRUE(seen.insert(entry).second)
        << "applied twice: origin " << entry.first << " number " << entry.second;
    ++count[entry.first];
  }
  for (const auto &[origin, n] : scheduled) {
    EXPECT_EQ(count[origin], n) << "a survivor's transactions were lost (origin " << origin
                                << ")";
    // Exactly 1..n, in the origin's order.
    uint64_t expect = 1;
    for (const auto &entry : records[0])
      if (entry.first == origin) {
        EXPECT_EQ(entry.second, expect++);
      }
  }
}

// The sequencer is killed while three others write as fast as they can.
TEST(Failover, KilledSequencerIsSucceededWithoutLoss) {
  Peers peers = formGroup(4);
  for (auto &p : peers) ASSERT_EQ(p->ask("pump"), "pumping");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  peers[0]->signal(SIGKILL);
  ASSERT_TRUE(peers[0]->waitExit(std::chrono::seconds(5)));
  expectGroupOf(peers, {1, 2, 3});
  // The group goes on: more is ordered under the new sequencer.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  checkRecords(peers, {1, 2, 3}, {1, 2, 3});
  std::string sequencer = peers[1]->ask("sequencer");
  EXPECT_EQ(sequencer, "sequencer " + std::to_string(number(peers[1]->ask("id"))))
      << "the first survivor of the list does not sequence";
}

// The new sequencer is killed too, once the group runs again.
// What a survivor reports at a failover is exactly the change of its own
// list: LEFT once for each computer lost, nothing for those that stay or
// that had already left. The members joined one after another, so each
// learnt of the later ones by changes, not by the list it joined with.
TEST(Failover, SurvivorsReportExactlyTheComputersLost) {
  struct Case {
    const char *what;
    std::vector<int> leaveFirst;  // leave in good order before the loss
    std::vector<int> killed;      // killed together; 0 sequences
  };
  const std::vector<Case> cases = {
      {"the sequencer and the latest joiner lost together", {}, {0, 3}},
      {"only the sequencer lost", {}, {0}},
      {"the sequencer lost after an earlier leave", {2}, {0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Peers peers = formGroup(4);
    std::vector<uint64_t> ids;
    for (auto &p : peers) ids.push_back(number(p->ask("id")));
    for (int i : c.leaveFirst) ASSERT_EQ(peers[size_t(i)]->ask("leave"), "left");
    std::vector<int> survivors;
    for (int i = 0; i < 4; ++i)
      if (std::find(c.killed.begin(), c.killed.end(), i) == c.killed.end() &&
          std::find(c.leaveFirst.begin(), c.leaveFirst.end(), i) == c.leaveFirst.end())
        survivors.push_back(i);
    const int before = int(survivors.size() + c.killed.size());
    for (int i : survivors) {
      bool ok;
      peers[size_t(i)]->askUntil(
          "list", [&](const std::string &s) { return listSize(s) == before; }, &ok);
      ASSERT_TRUE(ok) << peers[size_t(i)]->transcript();
      peers[size_t(i)]->ask("changes");  // the group's forming, the leave
    }
    for (int i : c.killed) peers[size_t(i)]->signal(SIGKILL);
    for (int i : c.killed) ASSERT_TRUE(peers[size_t(i)]->waitExit(std::chrono::seconds(5)));
    for (int i : survivors) {
      bool ok;
      peers[size_t(i)]->askUntil(
          "list", [&](const std::string &s) { return listSize(s) == int(survivors.size()); },
          &ok, std::chrono::seconds(20));
      ASSERT_TRUE(ok) << peers[size_t(i)]->transcript();
    }
    // The group goes on and orders more; a late record would show by then.
    ASSERT_EQ(peers[size_t(survivors[0])]->ask("pump"), "pumping");
    number(peers[size_t(survivors[0])]->ask("stoppump"));
    for (int i : survivors) {
      std::multiset<std::string> expected, reported;
      for (int k : c.killed) expected.insert("L:" + std::to_string(ids[size_t(k)]));
      std::istringstream words(peers[size_t(i)]->ask("changes"));
      std::string word;
      words >> word;  // "changes"
      while (words >> word) reported.insert(word);
      EXPECT_EQ(reported, expected) << "survivor " << i << "\n"
                                    << peers[size_t(i)]->transcript();
    }
  }
}

TEST(Failover, SequencerKilledTwiceInARow) {
  Peers peers = formGroup(4);
  for (size_t i = 1; i < 4; ++i) ASSERT_EQ(peers[i]->ask("pump"), "pumping");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  peers[0]->signal(SIGKILL);
  expectGroupOf(peers, {1, 2, 3});
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  peers[1]->signal(SIGKILL);
  ASSERT_TRUE(peers[1]->waitExit(std::chrono::seconds(5)));
  expectGroupOf(peers, {2, 3});
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  checkRecords(peers, {2, 3}, {2, 3});
}

// The sequencer and its successor are lost at once: the next takes over.
TEST(Failover, SequencerAndSuccessorLostAtOnce) {
  Peers peers = formGroup(4);
  for (size_t i = 1; i < 4; ++i) ASSERT_EQ(peers[i]->ask("pump"), "pumping");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  peers[0]->signal(SIGKILL);
  peers[1]->signal(SIGKILL);
  expectGroupOf(peers, {2, 3});
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  checkRecords(peers, {2, 3}, {2, 3});
}

// A group reduced to one computer runs alone and still orders its writes;
// so does a group whose sequencer leaves in order.
TEST(Failover, LastComputerRunsAlone) {
  for (bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "sequencer killed" : "sequencer left");
    Peers peers = formGroup(2);
    ASSERT_EQ(peers[1]->ask("pump"), "pumping");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (killed) {
      peers[0]->signal(SIGKILL);
    } else {
      EXPECT_EQ(peers[0]->ask("quit").rfind("quit ", 0), 0u);
    }
    expectGroupOf(peers, {1});
    checkRecords(peers, {1}, {1});
    peers[1]->ask("label alone");
    bool ok;
    peers[1]->askUntil("shown", [](const std::string &s) { return s == "shown alone"; },
                       &ok);
    EXPECT_TRUE(ok) << peers[1]->transcript();
  }
}

// A peer's "labels" answer (count, digest, values out of sequence) once it
// has stopped changing.
std::string settledLabels(PeerProcess &p) {
  std::string last = p.ask("labels");
  for (int quiet = 0, tries = 0; quiet < 3 && tries < 300; ++tries) {
    p.drain(std::chrono::milliseconds(100));
    std::string now = p.ask("labels");
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
  return last;
}

// The sequencer is killed while the group holds its own writes back for a
// slow member. Those writes were never ordered and are simply gone; the
// survivors apply one gapless run of its values, and the new sequencer's
// own writes wait for the slow member in the same way.
TEST(Failover, SequencerLostWhileItsOwnWritesAreHeld) {
  constexpr long kLabelBytes = 16 << 10;
  constexpr long kBeforeLoss = 3000;  // 47 MiB: the slow member is behind
  constexpr long kAfterLoss = 6000;   // 94 MiB from the new sequencer
  Peers peers = formGroup(3, [](PeerProcess &p) { EXPECT_EQ(p.ask("timeout 5"), "ok"); });
  for (size_t i : {0, 1}) ASSERT_EQ(peers[i]->ask("slowlabels 0"), "ok");
  ASSERT_EQ(peers[2]->ask("slowlabels 100"), "ok");  // 100 us a value

  ASSERT_EQ(peers[0]->ask("race 1000000 " + std::to_string(kLabelBytes)), "racing");
  bool ok;
  std::string raced = peers[0]->askUntil(
      "raced",
      [&](const std::string &s) {
        std::istringstream in(s);
        std::string word;
        long n = 0, behind = 0;
        in >> word >> n >> behind;
        return n >= kBeforeLoss && behind > 0;
      },
      &ok, std::chrono::seconds(30));
  ASSERT_TRUE(ok) << "the sequencer's writes were never held: " << raced;
  peers[0]->signal(SIGKILL);
  ASSERT_TRUE(peers[0]->waitExit(std::chrono::seconds(5)));
  expectGroupOf(peers, {1, 2});
  const std::string survived = settledLabels(*peers[1]);
  EXPECT_EQ(settledLabels(*peers[2]), survived);
  EXPECT_EQ(survived.substr(survived.rfind(' ')), " 0") << "values lost or twice: " << survived;

  ASSERT_EQ(peers[1]->ask("race " + std::to_string(kAfterLoss) + " " +
                          std::to_string(kLabelBytes)),
            "racing");
  raced = peers[1]->askUntil(
      "raced", [](const std::string &s) { return s.back() == '1'; }, &ok,
      std::chrono::seconds(60));
  ASSERT_TRUE(ok) << raced << "\n" << peers[1]->transcript();
  const std::string after = settledLabels(*peers[1]);
  EXPECT_EQ(number(after), number(survived) + uint64_t(kAfterLoss)) << after;
  EXPECT_EQ(after.substr(after.rfind(' ')), " 0") << "values lost or twice: " << after;
  EXPECT_EQ(settledLabels(*peers[2]), after);
  expectGroupOf(peers, {1, 2});
  EXPECT_EQ(countLines(*peers[1], "does not keep up"), 0) << peers[1]->transcript();
}

// The layer's own lines of a peer, for a failure's message.
std::string layerLines(const PeerProcess &p) {
  std::string text;
  for (const std::string &line : p.output()) text += "  " + line + "\n";
  return text;
}

// Ids of the computers in a peer's list, in order.
std::vector<std::string> listIds(const std::string &answer) {
  std::istringstream in(answer);
  std::string word;
  int n = 0;
  in >> word >> n;
  std::vector<std::string> ids(size_t(std::max(n, 0)));
  for (std::string &id : ids) in >> id;
  return ids;
}

// Waits until the peers hold one and the same list of exactly them.
bool oneGroupOf(Peers &peers, std::initializer_list<int> together, std::string &why) {
  std::vector<std::string> expected;
  for (int i : together) expected.push_back(std::to_string(number(peers[size_t(i)]->ask("id"))));
  std::sort(expected.begin(), expected.end());
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < until;) {
    bool same = true;
    why.clear();
    std::vector<std::string> first;
    for (int i : together) {
      std::string answer = peers[size_t(i)]->ask("list");
      std::vector<std::string> ids = listIds(answer);
      if (first.empty()) first = ids;
      std::vector<std::string> sorted = ids;
      std::sort(sorted.begin(), sorted.end());
      if (ids != first || sorted != expected) same = false;
      why += "peer " + std::to_string(i) + ": " + answer + "\n";
    }
    if (same) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// Two survivors lose a sequencer that still lives for the computer they
// would have follow next: it refuses them (it still hears its sequencer),
// and they go on together under the next computer of their list instead of
// each alone. The sequencer is stopped for longer than their failure
// timeout and shorter than that computer's.
TEST(Failover, RefusedSurvivorsGoOnTogetherUnderTheNextComputer) {
  Peers peers = formGroup(4, [](PeerProcess &p) { EXPECT_EQ(p.ask("timeout 2"), "ok"); });
  ASSERT_EQ(peers[1]->ask("timeout 10"), "ok");
  peers[0]->signal(SIGSTOP);
  std::this_thread::sleep_for(std::chrono::milliseconds(2700));
  peers[0]->signal(SIGCONT);
  std::string why;
  EXPECT_TRUE(oneGroupOf(peers, {2, 3}, why)) << why << "peer 2:\n" << layerLines(*peers[2])
                                                << "peer 3:\n" << layerLines(*peers[3]);
  EXPECT_TRUE(oneGroupOf(peers, {0, 1}, why)) << why;
  int refused = 0;
  for (int i : {2, 3}) refused += countLines(*peers[size_t(i)], "asking the next computer");
  EXPECT_GT(refused, 0) << "nobody was refused: the case was not provoked";
  for (int i : {2, 3}) {
    EXPECT_EQ(countLines(*peers[size_t(i)], "did not report"), 0) << peers[size_t(i)]->transcript();
    EXPECT_EQ(peers[size_t(i)]->ask("state"), "state 3");
  }
  // The new group orders what its members write.
  peers[3]->ask("label together");
  bool ok;
  peers[2]->askUntil("shown", [](const std::string &s) { return s == "shown together"; }, &ok);
  EXPECT_TRUE(ok) << peers[2]->transcript();
}

// Computers in network namespaces of their own, joined by a bridge in
// another namespace (nothing of it touches the host's network). Needs root.
class NamespaceGroup : public ::testing::Test {
protected:
  static constexpr int kComputers = 3;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces (ip netns)";
    if (std::system("ip netns list >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "the ip command cannot manage network namespaces here";
    prefix = "vx" + std::to_string(getpid() % 1000000);
    ASSERT_TRUE(run("ip netns add " + bridgeSpace()));
    made.push_back(bridgeSpace());
    ASSERT_TRUE(run("ip -n " + bridgeSpace() + " link add br0 type bridge"));
    ASSERT_TRUE(run("ip -n " + bridgeSpace() + " link set br0 up"));
    for (int i = 0; i < computers(); ++i) {
      std::string space = computerSpace(i), outside = link(i) + "b";
      ASSERT_TRUE(run("ip netns add " + space));
      made.push_back(space);
      ASSERT_TRUE(run("ip -n " + space + " link add eth0 type veth peer name " + outside));
      ASSERT_TRUE(run("ip -n " + space + " link set " + outside + " netns " + bridgeSpace()));
      ASSERT_TRUE(run("ip -n " + bridgeSpace() + " link set " + outside + " master br0 up"));
      ASSERT_TRUE(run("ip -n " + space + " addr add " + address(i) + "/24 dev eth0"));
      ASSERT_TRUE(run("ip -n " + space + " link set eth0 up"));
      ASSERT_TRUE(run("ip -n " + space + " link set lo up"));
    }
  }

  void TearDown() override {
    peers.clear();  // before their namespaces go
    for (const std::string &space : made) run("ip netns del " + space);
  }

  virtual int computers() const { return kComputers; }

  // Each computer in its namespace with the given failure timeout, all
  // joined through the first; waits for the whole group.
  void formGroupInNamespaces(double timeout) {
    for (int i = 0; i < computers(); ++i) {
      peers.push_back(std::make_unique<PeerProcess>(
          std::vector<std::string>{"ip", "netns", "exec", computerSpace(i)}));
      ASSERT_EQ(peers.back()->ask("timeout " + std::to_string(timeout)), "ok");
    }
    uint16_t port = peers[0]->listen();
    ASSERT_NE(port, 0) << peers[0]->transcript();
    for (int i = 1; i < computers(); ++i) {
      ASSERT_NE(peers[size_t(i)]->listen(), 0);
      ASSERT_EQ(peers[size_t(i)]->ask("connect " + std::to_string(port) + " " + address(0)),
                "connect 1")
          << peers[size_t(i)]->transcript();
    }
    for (auto &p : peers) {
      bool ok;
      p->askUntil("list", [&](const std::string &s) { return listSize(s) == computers(); },
                  &ok);
      ASSERT_TRUE(ok) << p->transcript();
    }
  }

  static bool run(const std::string &command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }
  std::string bridgeSpace() const { return prefix + "-br"; }
  std::string computerSpace(int i) const { return prefix + "-" + std::to_string(i); }
  std::string link(int i) const { return prefix + "n" + std::to_string(i); }
  static std::string address(int i) { return "10.77.0." + std::to_string(i + 1); }

  std::string prefix;
  std::vector<std::string> made;
  Peers peers;
};

// The sequencer's link goes down (it stays alive): the others notice its
// silence and go on under the next computer; the cut-off one goes on alone.
TEST_F(NamespaceGroup, SequencerCutOffTheNetworkIsSucceeded) {
  for (int i = 0; i < kComputers; ++i) {
    peers.push_back(std::make_unique<PeerProcess>(
        std::vector<std::string>{"ip", "netns", "exec", computerSpace(i)}));
    ASSERT_EQ(peers.back()->ask("timeout 2"), "ok");
  }
  uint16_t port = peers[0]->listen();
  ASSERT_NE(port, 0) << peers[0]->transcript();
  for (int i = 1; i < kComputers; ++i) {
    ASSERT_NE(peers[size_t(i)]->listen(), 0);
    ASSERT_EQ(peers[size_t(i)]->ask("connect " + std::to_string(port) + " " + address(0)),
              "connect 1")
        << peers[size_t(i)]->transcript();
  }
  for (auto &p : peers) {
    bool ok;
    p->askUntil("list", [](const std::string &s) { return listSize(s) == kComputers; }, &ok);
    ASSERT_TRUE(ok) << p->transcript();
  }
  for (int i : {1, 2}) ASSERT_EQ(peers[size_t(i)]->ask("pump"), "pumping");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(run("ip -n " + bridgeSpace() + " link set " + link(0) + "b down"));
  expectGroupOf(peers, {1, 2});
  bool ok;
  std::string last = peers[0]->askUntil(
      "list", [](const std::string &s) { return listSize(s) == 1; }, &ok,
      std::chrono::seconds(20));
  EXPECT_TRUE(ok) << "the cut-off sequencer kept its members: " << last;
  EXPECT_EQ(peers[0]->ask("state"), "state 3");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  checkRecords(peers, {1, 2}, {1, 2});
}

// Four computers; the last two are cut off from the first two (their links
// to the bridge go down) for longer than the failure timeout, and the link
// comes back while they fail over. Their first candidate, on the other side,
// refuses them once it hears them again (its sequencer lives); each asks
// the next, and the cut side ends as one group, whatever the moment the
// link comes back.
class FourInNamespaces : public NamespaceGroup {
protected:
  int computers() const override { return 4; }

  // The last two computers hang on a bridge of their own, joined to the
  // first two's bridge by one link: taking that link down splits the group
  // in two halves that still reach each other within.
  void SetUp() override {
    NamespaceGroup::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string in = "ip -n " + bridgeSpace() + " link ";
    ASSERT_TRUE(run(in + "add br1 type bridge"));
    ASSERT_TRUE(run(in + "set br1 up"));
    for (int i : {2, 3}) ASSERT_TRUE(run(in + "set " + link(i) + "b master br1"));
    ASSERT_TRUE(run(in + "add " + between() + " type veth peer name " + between() + "p"));
    ASSERT_TRUE(run(in + "set " + between() + " master br0 up"));
    ASSERT_TRUE(run(in + "set " + between() + "p master br1 up"));
  }
  std::string between() const { return prefix + "x"; }
  bool setSplit(bool split) {
    return run("ip -n " + bridgeSpace() + " link set " + between() + (split ? " down" : " up"));
  }
};

TEST_F(FourInNamespaces, PartitionHealedDuringFailoverLeavesTheCutSideOneGroup) {
  for (int cutMs : {2300, 2500, 2700, 2900, 3100, 3300, 3500, 2400, 2800, 3200}) {
    SCOPED_TRACE("cut for " + std::to_string(cutMs) + " ms");
    peers.clear();
    formGroupInNamespaces(2);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(setSplit(true));
    std::this_thread::sleep_for(std::chrono::milliseconds(cutMs));
    ASSERT_TRUE(setSplit(false));
    const auto healed = std::chrono::steady_clock::now();
    std::string why;
    EXPECT_TRUE(oneGroupOf(peers, {2, 3}, why))
        << "the cut side broke apart\n" << why << "peer 2:\n" << layerLines(*peers[2])
        << "peer 3:\n" << layerLines(*peers[3]);
    std::printf("cut for %d ms: the cut side was one group %.1f s after the link came back\n",
                cutMs,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - healed).count());
    EXPECT_TRUE(oneGroupOf(peers, {0, 1}, why)) << why;
  }
}

}  // namespace
