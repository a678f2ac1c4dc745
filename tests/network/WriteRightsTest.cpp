// Write rights against real processes: what a registered container lets
// each kind of sender write, the values checked, the commit callbacks, and
// senders dropped for what they keep sending. Each refused transaction must
// leave every computer's scene as it was, with one line at the sequencer.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "HostileClient.h"
#include "PeerProcess.h"
#include "transport/Diagnostics.h"

namespace {

const std::string kRefused = "Refused a transaction from ";

uint16_t portOf(PeerProcess &p) {
  std::string a = p.ask("port");
  return uint16_t(std::atoi(a.c_str() + 5));
}

std::string idOf(PeerProcess &p) { return p.ask("id").substr(3); }

std::string hexBits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  char text[16];
  std::snprintf(text, sizeof text, "%08x", b);
  return text;
}

std::string vectorArgs(float x, float y, float z) {
  return hexBits(x) + " " + hexBits(y) + " " + hexBits(z);
}

// The rights of the test scene (NetworkPeer.cpp), the same on every
// process: slots 0-3 any member's, slots 4-7 the first member's, the label
// anyone's with at most 4 strings; nothing of the particles.
void registerRights(PeerProcess &p, const std::string &ownerId) {
  ASSERT_EQ(p.ask("allow 0 0 4 members 100 0 translation"), "allowed 1");
  ASSERT_EQ(p.ask("allow 0 4 4 owner:" + ownerId + " 100 0 translation"), "allowed 1");
  ASSERT_EQ(p.ask("allow 0 8 1 anyone 0 4 string"), "allowed 1");
  // Overlapping what is registered: refused.
  ASSERT_EQ(p.ask("allow 0 3 2 members 0 0 translation"), "allowed 0");
}

struct Group {
  Peers peers;         // members 0, 1, 2 (0 sequences), then the observer
  PeerProcess *observer = nullptr;
};

Group formRightsGroup() {
  Group g;
  g.peers = formGroup(3, [](PeerProcess &p) {
    EXPECT_EQ(p.ask("tag 7"), "ok");
    EXPECT_EQ(p.ask("timeout 10"), "ok");
  });
  const std::string owner = idOf(*g.peers[0]);
  for (auto &p : g.peers) registerRights(*p, owner);
  auto o = std::make_unique<PeerProcess>();
  EXPECT_EQ(o->ask("tag 7"), "ok");
  EXPECT_EQ(o->ask("observe"), "observing");
  EXPECT_EQ(o->ask("connect " + std::to_string(portOf(*g.peers[1]))), "connect 1")
      << o->transcript();
  registerRights(*o, owner);
  bool ok;
  o->askUntil("caughtup", [](const std::string &s) { return s == "caughtup 1"; }, &ok,
              std::chrono::seconds(30));
  EXPECT_TRUE(ok) << o->transcript();
  g.observer = o.get();
  g.peers.push_back(std::move(o));
  return g;
}

// Has every process apply a marked transaction of member 1, ordered after
// everything sent so far, and returns the answers of query on each.
std::vector<std::string> afterMark(Group &g, const std::string &mark, const std::string &query,
                                   size_t peers = 4) {
  EXPECT_EQ(g.peers[1]->ask("mark " + mark), "scheduled");
  std::vector<std::string> answers;
  for (size_t i = 0; i < peers; ++i) {
    PeerProcess *p = g.peers[i].get();
    bool ok;
    p->askUntil("marks", [&](const std::string &s) {
      return s.find(" " + mark + "=") != std::string::npos;
    }, &ok, std::chrono::seconds(20));
    EXPECT_TRUE(ok) << "mark " << mark << " not applied\n" << p->transcript();
    answers.push_back(p->ask(query));
  }
  return answers;
}

// Lines of refusal printed (the counts of lines held back not among them).
int refusedLines(PeerProcess &sequencer) {
  sequencer.drain(std::chrono::milliseconds(50));
  int n = 0;
  for (const std::string &line : sequencer.output())
    if (line.rfind(kRefused, 0) == 0) ++n;
  return n;
}

std::string layerLines(const PeerProcess &p) {
  std::string text;
  for (const std::string &line : p.output()) text += "  " + line + "\n";
  return text;
}

}  // namespace

TEST(WriteRights, EachRefusedWriteLeavesEveryComputerAsItWasWithOneLine) {
  Group g = formRightsGroup();
  PeerProcess &seq = *g.peers[0];
  struct Case {
    size_t sender;            // index in g.peers (3: the observer)
    std::string command;
    std::string query;        // what must read the same as before everywhere
    std::string lineFragment; // in the sequencer's line
  };
  const std::vector<Case> cases = {
      {3, "write 0 " + vectorArgs(1, 2, 3), "get 0", "only members may write it"},
      {1, "write 5 " + vectorArgs(1, 2, 3), "get 5", "only its owner may write it"},
      {3, "write 6 " + vectorArgs(1, 2, 3), "get 6", "only its owner may write it"},
      {2, "ballwrite 3 " + vectorArgs(1, 2, 3), "ballget 3", "nothing lets it write"},
      {1, "textwrite 8 spacing 7", "fieldget 8 spacing", "it may not write field 'spacing'"},
      {2, "write 1 " + vectorArgs(std::nanf(""), 0, 0), "get 1", "not a number or infinite"},
      {2, "write 3 " + vectorArgs(0, 0, 1e9f), "get 3", "farther than 100"},
      {1, "grow 3 2", "labelcount", "longer than 4 values"},
      {3, "callbacks 1 marked", "markcount", "only members may send commit callbacks"},
      {2, "callbacks 1 notRegistered", "markcount", "is not registered"},
  };
  int mark = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command + " from peer " + std::to_string(c.sender));
    const std::vector<std::string> was = afterMark(g, "before" + std::to_string(mark), c.query);
    const int lines = refusedLines(seq);
    EXPECT_NE(g.peers[c.sender]->ask(c.command), "");
    std::vector<std::string> now = afterMark(g, "after" + std::to_string(mark++), c.query);
    for (size_t i = 0; i < now.size(); ++i) {
      if (c.query == "markcount")  // one more: the mark between
        EXPECT_EQ(std::atoi(now[i].c_str() + 10), std::atoi(was[i].c_str() + 10) + 1)
            << "peer " << i << " ran the callback";
      else
        EXPECT_EQ(now[i], was[i]) << "peer " << i << " applied it";
    }
    // Exactly one line (the kinds of the cases differ from one to the next,
    // so none is held back), naming the sender and why.
    bool ok;
    seq.askUntil("id", [&](const std::string &) { return refusedLines(seq) > lines; }, &ok,
                 std::chrono::seconds(10));
    EXPECT_EQ(refusedLines(seq), lines + 1) << seq.transcript();
    const std::string &last = [&]() -> const std::string & {
      for (auto it = seq.output().rbegin(); it != seq.output().rend(); ++it)
        if (it->find(kRefused) != std::string::npos) return *it;
      static const std::string none;
      return none;
    }();
    EXPECT_NE(last.find(c.lineFragment), std::string::npos) << last;
    if (c.sender == 3) EXPECT_NE(last.find("an observer ("), std::string::npos) << last;
    else EXPECT_NE(last.find("computer " + std::to_string(c.sender) + " ("), std::string::npos)
        << last;
  }
  // What the rights allow is applied everywhere: the owner's slot, a
  // member's position inside the bound, the label (by the observer too)
  // up to its length.
  EXPECT_EQ(g.peers[0]->ask("write 5 " + vectorArgs(4, 5, 6)).rfind("cve", 0), 0u);
  EXPECT_EQ(g.peers[2]->ask("write 1 " + vectorArgs(-99, 0, 99)).rfind("cve", 0), 0u);
  EXPECT_EQ(g.observer->ask("grow 1 3"), "scheduled");
  for (const std::string &query : {"get 5", "get 1", "labelcount"}) {
    std::vector<std::string> now = afterMark(g, "allowed" + std::to_string(mark++), query);
    for (size_t i = 0; i < now.size(); ++i) EXPECT_EQ(now[i], now[0]) << query << " on " << i;
    if (std::string(query) == "labelcount") EXPECT_EQ(now[0], "labelcount 4");
    if (std::string(query) == "get 5") EXPECT_EQ(now[0].rfind("get " + vectorArgs(4, 5, 6), 0), 0u);
    if (std::string(query) == "get 1") EXPECT_EQ(now[0].rfind("get " + vectorArgs(-99, 0, 99), 0), 0u);
  }
}

TEST(WriteRights, AStrangerRefusedAgainAndAgainIsDroppedAndNothingOfItIsApplied) {
  Group g = formRightsGroup();
  PeerProcess &seq = *g.peers[0];
  // The sequencer sends an observer on to the member that is to feed it,
  // which checks its writes as the sequencer does and drops it.
  std::vector<uint8_t> redirect;
  {
    RawClient asking(portOf(seq));
    ASSERT_TRUE(asking.connected);
    asking.send(observerHello(0x5eed'0000'0000'0001ULL));
    ASSERT_TRUE(asking.waitFrame(vnet::FRAME_REDIRECT, 5000, &redirect));
    ASSERT_EQ(redirect.size(), 6u);
  }
  const uint16_t feederPort = uint16_t(redirect[4] | redirect[5] << 8);
  size_t feederIndex = 0;
  while (feederIndex < g.peers.size() && portOf(*g.peers[feederIndex]) != feederPort) ++feederIndex;
  ASSERT_LT(feederIndex, g.peers.size()) << "redirected to port " << feederPort;
  PeerProcess &feeder = *g.peers[feederIndex];
  RawClient raw(feederPort);
  ASSERT_TRUE(raw.connected);
  raw.send(observerHello(0x5eed'0000'0000'0001ULL));
  // Not a number and far away, into a particle (registered by nobody) and
  // into a slot (members only): one transaction a frame, as a client
  // that keeps trying would send them.
  const float nan = std::nanf("");
  for (uint64_t k = 1; k <= 12; ++k) {
    std::vector<uint8_t> tx = k % 2 ? vectorWrite(1, {3, 0}, "translation", nan, nan, nan)
                                    : vectorWrite(0, {1}, "translation", 0, 1e30f, 0);
    raw.sendQuietly(submit(k, {tx}));
  }
  EXPECT_TRUE(raw.closedByPeer(10000)) << seq.transcript();
  std::vector<std::string> balls = afterMark(g, "dropped", "ballget 3");
  std::vector<std::string> slots = afterMark(g, "dropped2", "get 1");
  for (size_t i = 0; i < balls.size(); ++i) {
    EXPECT_EQ(balls[i], "ballget " + vectorArgs(0, 0, 0)) << "peer " << i;
    EXPECT_EQ(slots[i].rfind("get " + vectorArgs(0, 0, 0), 0), 0u) << "peer " << i;
  }
  // Twelve refusals, one line on the feeder (and the count of the others
  // held back), which dropped it.
  feeder.drain(std::chrono::milliseconds(1200));
  EXPECT_GE(refusedLines(feeder), 1);
  EXPECT_LE(refusedLines(feeder), 2) << feeder.transcript();
  EXPECT_EQ(countLines(feeder, "transactions that the group refused"), 1) << feeder.transcript();
  seq.drain(std::chrono::milliseconds(100));
  EXPECT_LE(refusedLines(seq), 2) << seq.transcript();
}

// A flood of commit callbacks must neither reach every computer's
// process() one after the other nor hold up the group's other writes.
TEST(WriteRights, ACallbackFloodIsBoundedAndTheGroupGoesOn) {
  Group g = formRightsGroup();
  PeerProcess &seq = *g.peers[0];
  const int marksBefore = std::atoi(seq.ask("markcount").c_str() + 10);

  // From the observer: none of them is ordered, and the member that feeds
  // it drops it.
  ASSERT_EQ(g.observer->ask("callbacks 1000 marked"), "scheduled");
  bool ok;
  PeerProcess &feeder = *g.peers[1];
  feeder.askUntil("id", [&](const std::string &) {
    return countLines(feeder, "transactions that the group refused") >= 1;
  }, &ok, std::chrono::seconds(15));
  EXPECT_TRUE(ok) << "the observer was not dropped\n" << feeder.transcript();
  // (The observer was dropped: only the members are asked.)
  std::vector<std::string> counts = afterMark(g, "afterobserver", "markcount", 3);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(std::atoi(counts[i].c_str() + 10), marksBefore + 1) << "peer " << i;

  // From a member: what its allowance lets through is ordered, the rest is
  // refused and the member dropped; the others' writes go on at once.
  ASSERT_EQ(g.peers[2]->ask("callbacks 1000 marked"), "scheduled");
  std::string list = g.peers[1]->askUntil("list", [](const std::string &s) {
    return listSize(s) == 2;
  }, &ok, std::chrono::seconds(15));
  EXPECT_TRUE(ok) << "the flooding member is still in the group: " << list << "\n"
                  << seq.transcript();
  EXPECT_EQ(g.peers[1]->ask("mark goes-on"), "scheduled");
  for (size_t i = 0; i < 2; ++i) {
    std::string marks = g.peers[i]->askUntil("marks", [](const std::string &s) {
      return s.find(" goes-on=") != std::string::npos;
    }, &ok, std::chrono::seconds(5));
    EXPECT_TRUE(ok) << "peer " << i << " did not apply the next write promptly\n"
                    << "peer 1:\n" << layerLines(*g.peers[1]) << "peer 2:\n"
                    << layerLines(*g.peers[2]) << "sequencer:\n" << layerLines(seq);
    const int applied = std::atoi(marks.c_str() + 6) - (marksBefore + 1) - 1;
    EXPECT_LE(applied, 45) << "callbacks of the flood applied on peer " << i;
  }
  EXPECT_LE(refusedLines(seq), 6) << seq.transcript();
}

namespace {

// A member answers for the observers' submissions it passes on: refused
// ones count against its connection, whatever observer ids they claim.
TEST(WriteRights, AMemberPassingOnRefusedSubmissionsUnderMadeUpIdsIsDropped) {
  Group g = formRightsGroup();
  PeerProcess &seq = *g.peers[0];
  RawClient member(portOf(seq));
  ASSERT_TRUE(member.connected);
  member.send(helloAs(0x5eed'0000'0000'00f0ULL, false, 7));
  ASSERT_TRUE(member.waitFrame(vnet::FRAME_WELCOME, 10000)) << seq.transcript();
  constexpr int kSubmissions = 200;
  for (uint64_t k = 1; k <= kSubmissions; ++k) {
    // Far from the origin, into a slot of the members': refused.
    const std::vector<uint8_t> tx = vectorWrite(0, {1}, "translation", 0, 1e30f, 0);
    std::vector<uint8_t> payload;
    vnet::WireWriter w(payload);
    w.u64(0x0b5e'0000'0000'0000ULL + k);  // a new observer each time
    w.varint(1);
    w.varint(1);
    w.varint(tx.size());
    w.bytes(tx.data(), tx.size());
    member.sendQuietly(frame(vnet::FRAME_OBSERVER_SUBMIT, payload));
  }
  EXPECT_TRUE(member.closedByPeer(10000)) << "the member is still connected\n"
                                          << seq.transcript();
  bool ok;
  seq.askUntil("id", [&](const std::string &) {
    return countLines(seq, "transactions that the group refused") >= 1;
  }, &ok, std::chrono::seconds(10));
  EXPECT_TRUE(ok) << seq.transcript();
  EXPECT_EQ(countLines(seq, "transactions that the group refused"), 1) << seq.transcript();
  EXPECT_LE(refusedLines(seq), vnet::kSourceLines) << seq.transcript();
}

}  // namespace
