// Observers: a computer that joins a running group to watch it gets a
// snapshot at one point of the order and then everything after it, so its
// values are the members' bit for bit at every later point; it is in nobody's
// list, its writes reach every member, and it outlives a change of sequencer.
// Members tick like the program (one position transaction per particle per
// pass, a label now and then); each process takes a digest of its whole
// scene where a "marked" transaction is applied, and those are compared.
#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "HostileClient.h"
#include "PeerProcess.h"
#include "SoDistributionGroup.h"

namespace {

constexpr int kParticlesPerMember = 1000;

// name -> digest from a peer's "marks" answer.
std::map<std::string, std::string> marksOf(const std::string &answer) {
  std::istringstream in(answer);
  std::string word, entry;
  int n = 0;
  in >> word >> n;
  std::map<std::string, std::string> marks;
  while (in >> entry) {
    size_t eq = entry.find('=');
    if (eq != std::string::npos) marks[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return marks;
}

// Waits until every peer has applied the marked transaction name and
// expects one digest everywhere.
void expectSameDigestAt(Peers &peers, std::initializer_list<size_t> which,
                        const std::string &name) {
  std::string first;
  for (size_t i : which) {
    bool ok;
    std::string answer = peers[i]->askUntil(
        "marks", [&](const std::string &s) { return marksOf(s).count(name) > 0; }, &ok,
        std::chrono::seconds(30));
    ASSERT_TRUE(ok) << "peer " << i << " did not apply mark " << name << "\n"
                    << peers[i]->transcript();
    std::string digest = marksOf(answer)[name];
    if (first.empty()) first = digest;
    EXPECT_EQ(digest, first) << "peer " << i << " holds other values at mark " << name;
  }
}

// Members 0..n-1 in one group, each listening, tag 7.
Peers formTaggedGroup(int n, const char *key = nullptr) {
  return ::formGroup(n, [&](PeerProcess &p) {
    EXPECT_EQ(p.ask("tag 7"), "ok");
    if (key) {
      EXPECT_EQ(p.ask(std::string("key ") + key), "closed");
    }
    // Losses here are kills, seen at once; a long timeout keeps a loaded
    // machine from losing anyone else.
    EXPECT_EQ(p.ask("timeout 10"), "ok");
  });
}

uint16_t portOf(PeerProcess &p) {
  // "listen" again would move the port; ask for the address's port instead.
  std::string a = p.ask("port");
  return uint16_t(std::atoi(a.c_str() + 5));
}

// An observer process with its own tag, which must not matter.
std::unique_ptr<PeerProcess> newObserver(const char *key = nullptr) {
  auto o = std::make_unique<PeerProcess>();
  EXPECT_EQ(o->ask("tag 99"), "ok");
  EXPECT_EQ(o->ask("timeout 10"), "ok");
  if (key) {
    EXPECT_EQ(o->ask(std::string("key ") + key), "closed");
  }
  EXPECT_EQ(o->ask("observe"), "observing");
  return o;
}

int64_t numberAfter(const std::string &answer) {
  size_t space = answer.find(' ');
  return space == std::string::npos ? -1 : std::atoll(answer.c_str() + space + 1);
}

void waitCaughtUp(PeerProcess &o) {
  bool ok;
  o.askUntil("caughtup", [](const std::string &s) { return s == "caughtup 1"; }, &ok,
             std::chrono::seconds(30));
  ASSERT_TRUE(ok) << "the observer did not catch up\n" << o.transcript();
}

TEST(Observer, CatchesUpWithARunningGroupBitForBitAndItsWritesReachEveryone) {
  Peers peers = formTaggedGroup(3);
  // Positions written as the program writes them: batched, through the
  // layer's resolved addresses.
  for (size_t i = 0; i < 3; ++i) ASSERT_EQ(peers[i]->ask("batched"), "batched");
  for (size_t i = 0; i < 3; ++i)
    ASSERT_EQ(peers[i]->ask("tick " + std::to_string(int(i) * kParticlesPerMember) + " " +
                            std::to_string(kParticlesPerMember)),
              "ticking");
  peers[0]->drain(std::chrono::milliseconds(1500));  // the group runs a while
  // Particles that stand still reach the observer only through the snapshot.
  ASSERT_EQ(peers[2]->ask("stoptick").rfind("ticks ", 0), 0u);

  peers.push_back(newObserver());
  PeerProcess &o = *peers[3];
  ASSERT_EQ(o.ask("batched"), "batched");
  // A member that does not sequence feeds the observer that asks it. Its
  // application lags behind the order when the observer comes: the
  // snapshot is taken where it stands, and the entries it has not applied
  // yet (a batch half applied among them) follow.
  const uint16_t feeder = portOf(*peers[1]);
  ASSERT_TRUE(peers[1]->tell("block 700"));
  ASSERT_EQ(o.ask("connect " + std::to_string(feeder)), "connect 1") << o.transcript();
  EXPECT_EQ(peers[1]->answer(), "unblocked");
  std::string list = o.ask("list");
  EXPECT_EQ(listSize(list), 3) << list;
  EXPECT_NE(list.find(" index -1 observer"), std::string::npos) << list;
  EXPECT_EQ(o.ask("jointag"), "jointag 7");
  EXPECT_EQ(o.ask("closed"), "closed 0");
  waitCaughtUp(o);

  ASSERT_EQ(peers[2]->ask("mark member"), "scheduled");
  expectSameDigestAt(peers, {0, 1, 2, 3}, "member");
  // The observer's own write is a transaction of the group (a commit
  // callback it is not allowed: only members send those).
  const std::string written = o.ask("write 2 40a00000 40b00000 40c00000");
  ASSERT_EQ(written.rfind("cve ", 0), 0u) << written;
  ASSERT_EQ(peers[2]->ask("mark observer"), "scheduled");
  expectSameDigestAt(peers, {0, 1, 2, 3}, "observer");
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(peers[i]->ask("get 2").rfind("get 40a00000 40b00000 40c00000", 0), 0u)
        << "member " << i << " did not apply the observer's write\n" << peers[i]->transcript();
  // Nobody's list shows the observer.
  for (size_t i = 0; i < 3; ++i) {
    std::string l = peers[i]->ask("list");
    EXPECT_EQ(listSize(l), 3) << l;
    EXPECT_NE(l.find(" self"), std::string::npos) << l;
  }
  // At rest every process holds the same scene.
  for (size_t i = 0; i < 2; ++i) peers[i]->ask("stoptick");
  ASSERT_EQ(peers[0]->ask("mark rest"), "scheduled");
  expectSameDigestAt(peers, {0, 1, 2, 3}, "rest");
}

TEST(Observer, FollowsTheNewSequencerWhenTheOldOneIsLostWithTheSnapshotInFlight) {
  Peers peers = formTaggedGroup(3);
  for (auto &p : peers) ASSERT_EQ(p->ask("closeon"), "ok");
  ASSERT_EQ(peers[2]->ask("start"), "scheduled");
  for (auto &p : peers) {
    bool started;
    p->askUntil("starts", [](const std::string &s) { return s == "starts 1"; }, &started);
    ASSERT_TRUE(started) << p->transcript();
  }
  for (size_t i = 1; i < 3; ++i)
    ASSERT_EQ(peers[i]->ask("tick " + std::to_string(int(i) * kParticlesPerMember) + " " +
                            std::to_string(kParticlesPerMember)),
              "ticking");
  peers[1]->drain(std::chrono::milliseconds(500));
  ASSERT_EQ(peers[2]->ask("stoptick").rfind("ticks ", 0), 0u);
  // The sequencer sends the observer on to the first member, whose
  // application is busy: the snapshot it is asked for waits, and the
  // sequencer is lost meanwhile.
  uint16_t sequencerPort = portOf(*peers[0]);
  ASSERT_TRUE(peers[1]->tell("block 4000"));
  peers.push_back(newObserver());
  PeerProcess &o = *peers[3];
  ASSERT_EQ(o.ask("connect " + std::to_string(sequencerPort)), "connect 1") << o.transcript();
  EXPECT_EQ(o.ask("caughtup"), "caughtup 0");
  peers[0]->signal(SIGKILL);
  ASSERT_TRUE(peers[0]->waitExit(std::chrono::seconds(5)));
  EXPECT_EQ(peers[1]->answer(std::chrono::seconds(10)), "unblocked");

  waitCaughtUp(o);
  bool ok;
  std::string list = o.askUntil("list", [](const std::string &s) { return listSize(s) == 2; },
                                &ok, std::chrono::seconds(20));
  EXPECT_TRUE(ok) << list << "\n" << o.transcript();
  ASSERT_EQ(peers[1]->ask("mark after"), "scheduled");
  expectSameDigestAt(peers, {1, 2, 3}, "after");
  EXPECT_EQ(o.ask("state"), "state 3");
  EXPECT_EQ(countLines(o, "Lost the computer that feeds the watched group"), 1)
      << o.transcript();
  EXPECT_EQ(o.ask("closedsize"), "closedsize 3");
  // The computers of the start, the lost one among them, in the group's
  // order: an observer places every block of particles by them.
  const std::string startedWith = peers[1]->ask("closedids");
  EXPECT_EQ(o.ask("closedids"), startedWith);

  // One that comes after the loss learns that the group started with three.
  peers.push_back(newObserver());
  ASSERT_EQ(peers[4]->ask("connect " + std::to_string(portOf(*peers[2]))), "connect 1");
  EXPECT_EQ(listSize(peers[4]->ask("list")), 2);
  EXPECT_EQ(peers[4]->ask("closed"), "closed 1");
  EXPECT_EQ(peers[4]->ask("closedsize"), "closedsize 3");
  EXPECT_EQ(peers[4]->ask("closedids"), startedWith);
  waitCaughtUp(*peers[4]);
  ASSERT_EQ(peers[1]->ask("mark late"), "scheduled");
  expectSameDigestAt(peers, {1, 2, 3, 4}, "late");
}

TEST(Observer, JoinsBeforeTheStartUncountedAndItsLossChangesNothing) {
  Peers peers = formTaggedGroup(2);
  for (auto &p : peers) ASSERT_EQ(p->ask("closeon"), "ok");
  for (auto &p : peers) p->ask("changes");  // the group's forming
  uint16_t port = portOf(*peers[0]);
  peers.push_back(newObserver());
  ASSERT_EQ(peers[2]->ask("closeon"), "ok");
  ASSERT_EQ(peers[2]->ask("connect " + std::to_string(port)), "connect 1");
  EXPECT_EQ(peers[2]->ask("closed"), "closed 0") << "the group has not started";
  waitCaughtUp(*peers[2]);
  EXPECT_EQ(listSize(peers[0]->ask("list")), 2);
  EXPECT_EQ(peers[0]->ask("changes"), "changes") << "the members hear nothing of it";

  // The observer hears of members that come and go, as a member does.
  ASSERT_EQ(peers[2]->ask("changes").rfind("changes J:", 0), 0u);  // its own joining
  auto extra = std::make_unique<PeerProcess>();
  ASSERT_EQ(extra->ask("tag 7"), "ok");
  ASSERT_EQ(extra->ask("connect " + std::to_string(port)), "connect 1");
  std::string extraId = extra->ask("id").substr(3);
  bool came;
  peers[2]->askUntil("list", [](const std::string &s) { return listSize(s) == 3; }, &came);
  EXPECT_TRUE(came) << peers[2]->transcript();
  EXPECT_EQ(peers[2]->ask("changes"), "changes J:" + extraId);
  ASSERT_EQ(extra->ask("leave"), "left");
  peers[2]->askUntil("list", [](const std::string &s) { return listSize(s) == 2; }, &came);
  EXPECT_TRUE(came) << peers[2]->transcript();
  EXPECT_EQ(peers[2]->ask("changes"), "changes L:" + extraId);

  ASSERT_EQ(peers[1]->ask("start"), "scheduled");
  for (size_t i = 0; i < 3; ++i) {
    bool ok;
    peers[i]->askUntil("starts", [](const std::string &s) { return s == "starts 1"; }, &ok);
    EXPECT_TRUE(ok) << "peer " << i << " did not start\n" << peers[i]->transcript();
    EXPECT_EQ(peers[i]->ask("startlist"), "startlist 2") << "peer " << i;
    EXPECT_EQ(peers[i]->ask("closed"), "closed 1") << "peer " << i;
    EXPECT_EQ(peers[i]->ask("closedsize"), "closedsize 2") << "peer " << i;
  }

  // After the start another member is refused, another observer is not.
  auto late = std::make_unique<PeerProcess>();
  ASSERT_EQ(late->ask("tag 7"), "ok");
  EXPECT_EQ(late->ask("connect " + std::to_string(port)), "connect 0");
  EXPECT_EQ(late->ask("joinerror"),
            "joinerror " + std::to_string(SoDistributionGroup::JOIN_GROUP_CLOSED));
  peers.push_back(newObserver());
  ASSERT_EQ(peers[3]->ask("connect " + std::to_string(port)), "connect 1");
  EXPECT_EQ(peers[3]->ask("closed"), "closed 1") << "the group runs already";
  EXPECT_EQ(peers[3]->ask("closedsize"), "closedsize 2") << "it started with two";
  waitCaughtUp(*peers[3]);

  // The first observer is lost; the members go on as they were.
  peers[2]->signal(SIGKILL);
  ASSERT_TRUE(peers[2]->waitExit(std::chrono::seconds(5)));
  ASSERT_EQ(peers[0]->ask("mark gone"), "scheduled");
  expectSameDigestAt(peers, {0, 1, 3}, "gone");
  peers[0]->drain(std::chrono::milliseconds(1000));
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(listSize(peers[i]->ask("list")), 2) << "peer " << i;
    EXPECT_EQ(peers[i]->ask("state"), "state 3") << "peer " << i;
    EXPECT_EQ(countLines(*peers[i], "Lost computer"), 0) << peers[i]->transcript();
  }

  // The observer that leaves changes nothing either; when the last member
  // has gone, the remaining observer's group ends.
  ASSERT_EQ(peers[3]->ask("leave"), "left");
  EXPECT_EQ(listSize(peers[0]->ask("list")), 2);
  peers.push_back(newObserver());
  ASSERT_EQ(peers[4]->ask("connect " + std::to_string(port)), "connect 1");
  waitCaughtUp(*peers[4]);
  peers[0]->ask("quit");
  peers[1]->ask("quit");
  bool ok;
  peers[4]->askUntil("state", [](const std::string &s) { return s == "state 0"; }, &ok,
                     std::chrono::seconds(30));
  EXPECT_TRUE(ok) << "the observer's group did not end\n" << peers[4]->transcript();
}

TEST(Observer, OneThatTakesNothingIsDroppedAndComesBackWithAFreshSnapshot) {
  Peers peers = formTaggedGroup(2);
  for (auto &p : peers) ASSERT_EQ(p->ask("timeout 3"), "ok");
  for (size_t i = 0; i < 2; ++i)
    ASSERT_EQ(peers[i]->ask("tick " + std::to_string(int(i) * kParticlesPerMember) + " " +
                            std::to_string(kParticlesPerMember)),
              "ticking");
  peers.push_back(newObserver());
  PeerProcess &o = *peers[2];
  ASSERT_EQ(o.ask("timeout 3"), "ok");
  ASSERT_EQ(o.ask("connect " + std::to_string(portOf(*peers[0]))), "connect 1");
  waitCaughtUp(o);

  // Stopped, it takes nothing: the member that feeds it drops it, and the
  // members tick on meanwhile.
  o.signal(SIGSTOP);
  const int64_t before = numberAfter(peers[1]->ask("tickcount"));
  for (int i = 0; i < 600 && countLines(*peers[1], "Dropped the observer at") == 0; ++i)
    peers[1]->drain(std::chrono::milliseconds(50));
  ASSERT_EQ(countLines(*peers[1], "Dropped the observer at"), 1) << peers[1]->transcript();
  EXPECT_GE(numberAfter(peers[1]->ask("tickcount")) - before, 25) << "the members stopped ticking";
  EXPECT_EQ(countLines(*peers[0], "Lost computer"), 0) << peers[0]->transcript();
  o.signal(SIGCONT);

  // Back, it finds the group again and holds the members' values.
  for (int i = 0; i < 200 && countLines(o, "feeds the watched group") == 0; ++i)
    o.drain(std::chrono::milliseconds(50));
  ASSERT_EQ(countLines(o, "feeds the watched group"), 1) << o.transcript();
  for (int i = 0; i < 200 && countLines(o, "Watching the group again through") == 0; ++i)
    o.drain(std::chrono::milliseconds(50));
  EXPECT_EQ(countLines(o, "Watching the group again through"), 1) << o.transcript();
  // Taken in again: what is ordered from here on comes after its snapshot.
  auto watched = [&] {
    return countLines(*peers[0], "watches the group") + countLines(*peers[1], "watches the group");
  };
  for (int i = 0; i < 200 && watched() < 2; ++i) {
    peers[0]->drain(std::chrono::milliseconds(25));
    peers[1]->drain(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(watched(), 2) << peers[0]->transcript() << peers[1]->transcript();
  waitCaughtUp(o);
  ASSERT_EQ(peers[1]->ask("mark back"), "scheduled");
  expectSameDigestAt(peers, {0, 1, 2}, "back");
  EXPECT_EQ(o.ask("state"), "state 3");
}

// Observers that ask the sequencer are sent on to the members, evenly; ones
// that stop reading are dropped by the member that feeds them, and the
// members tick on meanwhile (progress, not time, is what counts).
TEST(Observer, ManySpreadOverTheMembersAndThoseThatStopReadingAreDroppedWhileTheGroupGoesOn) {
  Peers peers = formTaggedGroup(3);
  uint16_t ports[3];
  int64_t openBefore[3];
  for (size_t i = 0; i < 3; ++i) {
    ports[i] = portOf(*peers[i]);
    openBefore[i] = numberAfter(peers[i]->ask("counters"));
    ASSERT_EQ(peers[i]->ask("tick " + std::to_string(int(i) * kParticlesPerMember) + " " +
                            std::to_string(kParticlesPerMember)),
              "ticking");
  }
  constexpr int kWatchers = 20;
  std::map<uint16_t, int> fedBy;
  std::vector<std::unique_ptr<RawClient>> watchers;
  for (int k = 0; k < kWatchers; ++k) {
    const uint64_t id = 0x0b5e'7000'0000'0000ULL + uint64_t(k);
    RawClient asking(ports[0]);
    asking.send(observerHello(id));
    ASSERT_TRUE(asking.closedByPeer(5000));
    auto frames = framesIn(asking.received);
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frames[0].first, vnet::FRAME_REDIRECT);
    vnet::WireReader r(frames[0].second.data(), frames[0].second.size());
    uint32_t ip = 0;
    uint16_t port = 0;
    r.u32(ip);
    r.u16(port);
    ++fedBy[port];
    // The member named feeds it: its watch answer, then the stream, which
    // this observer stops reading.
    auto w = std::make_unique<RawClient>(port);
    w->send(observerHello(id));
    for (int tries = 0; tries < 250 && w->received.size() < vnet::kFrameHeaderSize; ++tries)
      ASSERT_FALSE(w->closedByPeer(20));
    ASSERT_GE(w->received.size(), vnet::kFrameHeaderSize);
    EXPECT_EQ(w->received[4], vnet::FRAME_WATCH);
    watchers.push_back(std::move(w));
  }
  EXPECT_EQ(fedBy.size(), 2u);
  EXPECT_EQ(fedBy[ports[1]], kWatchers / 2);
  EXPECT_EQ(fedBy[ports[2]], kWatchers / 2);
  int64_t ticksBefore[3];
  for (size_t i = 0; i < 3; ++i) ticksBefore[i] = numberAfter(peers[i]->ask("tickcount"));

  // The members that feed them drop every one of them.
  for (size_t i = 1; i < 3; ++i) {
    bool ok;
    std::string answer = peers[i]->askUntil(
        "counters", [&](const std::string &a) { return numberAfter(a) == openBefore[i]; }, &ok,
        std::chrono::seconds(60));
    EXPECT_TRUE(ok) << "member " << i << " still holds observers that do not read: " << answer
                    << "\n" << peers[i]->transcript();
    EXPECT_GE(countLines(*peers[i], "Dropped the observer at"), 1) << peers[i]->transcript();
  }
  for (auto &w : watchers) EXPECT_TRUE(w->closedAfterReading(10000));
  // Meanwhile every member ticked on, and nobody lost anyone.
  for (size_t i = 0; i < 3; ++i) {
    const int64_t ticks = numberAfter(peers[i]->ask("tickcount"));
    EXPECT_GE(ticks - ticksBefore[i], 25) << "member " << i << " hardly ticked";
    EXPECT_EQ(listSize(peers[i]->ask("list")), 3);
    EXPECT_EQ(countLines(*peers[i], "Lost computer"), 0) << peers[i]->transcript();
  }
  for (size_t i = 0; i < 3; ++i) peers[i]->ask("stoptick");
  ASSERT_EQ(peers[2]->ask("mark after"), "scheduled");
  expectSameDigestAt(peers, {0, 1, 2}, "after");
}

// The computer that feeds an observer lags behind with its application
// while a member writes and then leaves: the snapshot is taken before the
// member's write and its leaving, which the observer applies after it. It
// applies that write with the list that held where it was ordered (the
// callback gets the writer's real index), hears of the member leaving once
// and never of it joining; and when it is watched again after losing the
// computer that fed it, it hears only of what changed since.
TEST(Observer, AppliesEachEntryWithTheMemberListThatHeldWhereItWasOrdered) {
  Peers peers = formTaggedGroup(3);
  std::string ids[3];
  for (size_t i = 0; i < 3; ++i) ids[i] = peers[i]->ask("id").substr(3);
  const uint16_t feeder = portOf(*peers[1]);
  ASSERT_EQ(peers[1]->ask("busy 10000"), "busy");
  ASSERT_EQ(peers[2]->ask("label from-the-third"), "scheduled");
  bool ok;
  peers[0]->askUntil("log", [](const std::string &s) {
    return s.find(" from-the-third/2") != std::string::npos;
  }, &ok);
  ASSERT_TRUE(ok) << peers[0]->transcript();
  ASSERT_EQ(peers[2]->ask("leave"), "left");
  peers[0]->askUntil("list", [](const std::string &s) { return listSize(s) == 2; }, &ok);
  ASSERT_TRUE(ok) << peers[0]->transcript();

  peers.push_back(newObserver());
  PeerProcess &o = *peers[3];
  const std::string self = o.ask("id").substr(3);
  ASSERT_EQ(peers[1]->answer(std::chrono::milliseconds(1)), "")
      << "the feeding member's application was not busy long enough for this test";
  ASSERT_EQ(o.ask("connect " + std::to_string(feeder)), "connect 1") << o.transcript();
  EXPECT_EQ(peers[1]->answer(std::chrono::seconds(15)), "unblocked");
  waitCaughtUp(o);
  o.askUntil("list", [](const std::string &s) { return listSize(s) == 2; }, &ok);
  EXPECT_TRUE(ok) << o.transcript();
  EXPECT_NE(o.ask("log").find(" from-the-third/2"), std::string::npos)
      << "the write was applied without its writer's index: " << o.ask("log");
  EXPECT_EQ(o.ask("changes"), "changes J:" + self + " L:" + ids[2]);

  // The member that fed it is lost: the sequencer, alone now, feeds it.
  peers[1]->signal(SIGKILL);
  ASSERT_TRUE(peers[1]->waitExit(std::chrono::seconds(5)));
  o.askUntil("list", [](const std::string &s) { return listSize(s) == 1; }, &ok,
             std::chrono::seconds(30));
  EXPECT_TRUE(ok) << o.transcript();
  waitCaughtUp(o);
  ASSERT_EQ(peers[0]->ask("mark alone"), "scheduled");
  expectSameDigestAt(peers, {0, 3}, "alone");
  EXPECT_EQ(o.ask("changes"), "changes L:" + ids[1]);
}

// A member passes on only observers' transactions: one in a member's name
// closes the member's connection, and the group goes on without it.
TEST(Observer, TheSequencerRefusesAnObserversSubmissionInAMembersName) {
  Peers peers = formTaggedGroup(2);
  const uint64_t sequencerId = std::stoull(peers[0]->ask("id").substr(3));
  RawClient member(portOf(*peers[0]));
  vnet::Hello h;
  h.id = 0x0b5e'7100'0000'0001ULL;
  h.applicationTag = 7;
  std::vector<uint8_t> payload;
  vnet::encodeHello(payload, h);
  member.send(frame(vnet::FRAME_HELLO, payload));
  bool ok;
  peers[0]->askUntil("list", [](const std::string &s) { return listSize(s) == 3; }, &ok);
  ASSERT_TRUE(ok) << peers[0]->transcript();
  std::vector<uint8_t> forged;
  vnet::WireWriter w(forged);
  w.u64(sequencerId);
  w.varint(1);  // first sequence number
  w.varint(0);  // no transactions
  member.send(frame(vnet::FRAME_OBSERVER_SUBMIT, forged));
  EXPECT_TRUE(member.closedAfterReading(10000));
  peers[0]->askUntil("list", [](const std::string &s) { return listSize(s) == 2; }, &ok);
  EXPECT_TRUE(ok) << peers[0]->transcript();
  EXPECT_EQ(countLines(*peers[0], "an observer's submission in the name of a member"), 1)
      << peers[0]->transcript();
}

TEST(Observer, AClosedGroupNeedsTheKeyFromObserversToo) {
  const char *key = "observers-need-this-key";
  Peers peers = formTaggedGroup(2, key);
  uint16_t port = portOf(*peers[0]);
  ASSERT_EQ(peers[1]->ask("label secret-value"), "scheduled");

  peers.push_back(newObserver());  // no key
  EXPECT_EQ(peers[2]->ask("connect " + std::to_string(port)), "connect 0");
  EXPECT_EQ(peers[2]->ask("joinerror"),
            "joinerror " + std::to_string(SoDistributionGroup::JOIN_GROUP_KEY));
  peers.push_back(newObserver("another-key-altogether"));
  EXPECT_EQ(peers[3]->ask("connect " + std::to_string(port)), "connect 0");
  EXPECT_EQ(peers[3]->ask("joinerror"),
            "joinerror " + std::to_string(SoDistributionGroup::JOIN_GROUP_KEY));

  peers.push_back(newObserver(key));
  ASSERT_EQ(peers[4]->ask("connect " + std::to_string(port)), "connect 1");
  waitCaughtUp(*peers[4]);
  EXPECT_EQ(peers[4]->ask("shown"), "shown secret-value");
  ASSERT_EQ(peers[0]->ask("mark keyed"), "scheduled");
  expectSameDigestAt(peers, {0, 1, 4}, "keyed");
}

}  // namespace
