// A crowd of strangers that join a group before its start and leave again,
// driven by the tests' own wire client: the group's real members keep their
// sequencer and hear of every join and leave, each in a small frame rather
// than the whole list; ids that belong to nobody or to a live observer are
// refused.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "HostileClient.h"
#include "PeerProcess.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Fake members on a thread of their own: each says hello as a member with
// an id of its own; the lively ones send heartbeats and read what they are
// sent, the silent ones never send another byte after their hello. They
// join one after the other, each once the one before was welcomed, as
// joiners that are let in come. leave() makes the lively ones send LEAVE
// and the silent ones hang up.
class Crowd {
public:
  Crowd(uint16_t port, int lively, int silent, uint64_t firstId)
      : thread([=] { run(port, lively, silent, firstId); }) {}
  ~Crowd() {
    stop = true;
    thread.join();
  }
  bool waitJoined(std::chrono::seconds limit) {
    for (auto until = Clock::now() + limit; Clock::now() < until && !joined;)
      std::this_thread::sleep_for(milliseconds(20));
    return joined && welcomedAll;
  }
  void leave() { leaving = true; }

private:
  // Heartbeats every quarter second to the lively ones, and what they are
  // sent read and dropped.
  void keepUp(bool beat) {
    for (auto &c : livelyOnes) {
      if (beat) c->sendQuietly(heartbeat);
      c->readAvailable();
      c->received.clear();
    }
  }
  static bool welcomed(RawClient &c) {
    for (auto until = Clock::now() + std::chrono::seconds(5); Clock::now() < until;) {
      if (!c.readAvailable()) return false;
      std::vector<ReceivedFrame> frames = splitFrames(c.received);
      if (!frames.empty()) return frames.front().type == vnet::FRAME_WELCOME;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return false;
  }
  void run(uint16_t port, int lively, int silent, uint64_t firstId) {
    auto beat = Clock::now();
    auto due = [&beat] {
      if (Clock::now() - beat < milliseconds(250)) return false;
      beat = Clock::now();
      return true;
    };
    for (int i = 0; i < lively + silent && !stop; ++i) {
      // Sixteen from each loopback address: the group limits how many
      // members one address may hold and how fast it may add them.
      auto c = std::make_unique<RawClient>(port, true, 0x7f01'0001u + uint32_t(i / 16));
      c->sendQuietly(helloAs(firstId + uint64_t(i)));
      if (!c->connected || !welcomed(*c)) welcomedAll = false;
      c->received.clear();
      (i < lively ? livelyOnes : silentOnes).push_back(std::move(c));
      keepUp(due());
    }
    joined = true;
    const std::vector<uint8_t> bye = frame(vnet::FRAME_LEAVE, {});
    bool left = false;
    while (!stop) {
      if (leaving && !left) {
        left = true;
        for (auto &c : livelyOnes) c->sendQuietly(bye);
        silentOnes.clear();
      }
      const bool beatNow = due();
      for (auto &c : livelyOnes) {
        if (beatNow && !left) c->sendQuietly(heartbeat);
        c->readAvailable();
        c->received.clear();
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  const std::vector<uint8_t> heartbeat = frame(vnet::FRAME_HEARTBEAT, {});
  std::vector<std::unique_ptr<RawClient>> livelyOnes, silentOnes;
  std::atomic<bool> stop{false}, leaving{false}, joined{false}, welcomedAll{true};
  std::thread thread;
};

// One fake member that stays and keeps what it is sent.
class Witness {
public:
  Witness(uint16_t port, uint64_t id) : client(port) {
    EXPECT_TRUE(client.connected);
    client.sendQuietly(helloAs(id));
    thread = std::thread([this] {
      const std::vector<uint8_t> heartbeat = frame(vnet::FRAME_HEARTBEAT, {});
      auto beat = Clock::now();
      while (!stop) {
        std::lock_guard<std::mutex> guard(lock);
        if (Clock::now() - beat > milliseconds(250)) {
          beat = Clock::now();
          client.sendQuietly(heartbeat);
        }
        open = client.readAvailable() && open;
        std::this_thread::sleep_for(milliseconds(10));
      }
    });
  }
  ~Witness() {
    stop = true;
    thread.join();
  }
  std::vector<ReceivedFrame> frames() {
    std::lock_guard<std::mutex> guard(lock);
    return splitFrames(client.received);
  }
  bool stillOpen() {
    std::lock_guard<std::mutex> guard(lock);
    return open;
  }

private:
  RawClient client;
  std::mutex lock;
  bool open = true;
  std::atomic<bool> stop{false};
  std::thread thread;
};

bool waitForList(PeerProcess &p, int size, std::chrono::seconds limit) {
  bool ok = false;
  p.askUntil("list", [&](const std::string &s) { return listSize(s) == size; }, &ok, limit);
  return ok;
}

// Hundreds of fake members join before the start, half of them silent (the
// sequencer drops those), and then leave, while a real second computer stays
// in the group: it never loses its sequencer and hears of every join and
// leave; each change reaches a member as a frame of a few dozen bytes.
// (In the suite of the liveness tests, which run one at a time beside the
// other loading tests: a few hundred connections are a load.)
TEST(Liveness, FakeMembersComeAndGoWhileTheRealOnesStayTogether) {
  constexpr int kLively = 200, kSilent = 200;
  Peers peers = formGroup(2, [](PeerProcess &p) { EXPECT_EQ(p.ask("timeout 2"), "ok"); });
  const uint16_t port = uint16_t(number(peers[0]->ask("port")));
  const uint64_t sequencerId = number(peers[0]->ask("id"));
  ASSERT_EQ(peers[1]->ask("changes").rfind("changes", 0), 0u);

  // An observer follows the same changes.
  PeerProcess observer;
  ASSERT_EQ(observer.ask("timeout 2"), "ok");
  ASSERT_EQ(observer.ask("observe"), "observing");
  ASSERT_EQ(observer.ask("connect " + std::to_string(port)), "connect 1");
  bool caughtUp;
  observer.askUntil("caughtup", [](const std::string &s) { return s == "caughtup 1"; },
                    &caughtUp);
  ASSERT_TRUE(caughtUp) << observer.transcript();

  const uint64_t residentBefore = number(peers[0]->ask("rss"));
  auto witness = std::make_unique<Witness>(port, 0x5157'0000'0000'0001ull);
  ASSERT_TRUE(waitForList(*peers[1], 3, std::chrono::seconds(10)));
  {
    Crowd crowd(port, kLively, kSilent, 0x5157'0001'0000'0000ull);
    ASSERT_TRUE(crowd.waitJoined(std::chrono::seconds(60))) << "a fake member was not welcomed";
    // The silent ones are dropped after the peer timeout; the lively stay.
    EXPECT_TRUE(waitForList(*peers[1], 3 + kLively, std::chrono::seconds(30)))
        << peers[0]->transcript();
    std::printf("sequencer resident: %llu KiB before the crowd, %llu KiB with it\n",
                static_cast<unsigned long long>(residentBefore),
                static_cast<unsigned long long>(number(peers[0]->ask("rss"))));
    crowd.leave();
    EXPECT_TRUE(waitForList(*peers[1], 3, std::chrono::seconds(30))) << peers[0]->transcript();
    EXPECT_TRUE(waitForList(*peers[0], 3, std::chrono::seconds(10)));
  }

  // The observer took every change into its list and still watches.
  EXPECT_TRUE(waitForList(observer, 3, std::chrono::seconds(10))) << observer.transcript();
  observer.drain();
  EXPECT_EQ(countLines(observer, "Lost"), 0) << observer.transcript();
  EXPECT_EQ(countLines(observer, "Closed the connection"), 0) << observer.transcript();
  // The real member kept its sequencer throughout.
  EXPECT_EQ(peers[1]->ask("sequencer"), "sequencer " + std::to_string(sequencerId));
  EXPECT_EQ(peers[1]->ask("state"), "state 3");
  EXPECT_EQ(countLines(*peers[1], "Lost"), 0) << peers[1]->transcript();

  // Every join and leave reached the real member (none dropped from its
  // queue of changes): the witness, then each fake joined and left.
  std::string changes = peers[1]->ask("changes");
  int joined = 0, left = 0;
  for (size_t at = 0; (at = changes.find(" J:", at)) != std::string::npos; ++at) ++joined;
  for (size_t at = 0; (at = changes.find(" L:", at)) != std::string::npos; ++at) ++left;
  EXPECT_EQ(joined, 1 + kLively + kSilent);
  EXPECT_EQ(left, kLively + kSilent);

  // What the witness was sent: its welcome with the whole list, then only
  // changes, each a frame of a few dozen bytes (the whole list of a few
  // hundred members would be kilobytes, to every member for every change).
  ASSERT_TRUE(witness->stillOpen());
  std::vector<ReceivedFrame> frames = witness->frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().type, vnet::FRAME_WELCOME);
  size_t changeFrames = 0, changesSeen = 0, changeBytes = 0;
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_NE(frames[i].type, vnet::FRAME_MEMBERS) << "a whole list after the welcome";
    EXPECT_NE(frames[i].type, vnet::FRAME_WELCOME);
    if (frames[i].type != vnet::FRAME_MEMBER_CHANGE) continue;
    vnet::MemberChanges c;
    std::string error;
    ASSERT_TRUE(vnet::decodeMemberChanges(frames[i].payload.data(), frames[i].payload.size(),
                                          c, error))
        << error;
    ++changeFrames;
    changesSeen += c.changes.size();
    changeBytes += vnet::kFrameHeaderSize + frames[i].payload.size();
    EXPECT_LE(frames[i].payload.size(), 24 + 15 * c.changes.size());
  }
  EXPECT_EQ(changesSeen, size_t(2 * (kLively + kSilent)));
  std::printf("witness: %zu change frames, %zu changes, %zu bytes (%.1f a change)\n",
              changeFrames, changesSeen, changeBytes,
              changesSeen ? double(changeBytes) / double(changesSeen) : 0.0);
  witness.reset();
  EXPECT_TRUE(waitForList(*peers[1], 2, std::chrono::seconds(10)));
  peers[1]->ask("label still-together");
  bool ok;
  peers[0]->askUntil("shown", [](const std::string &s) { return s == "shown still-together"; },
                     &ok);
  EXPECT_TRUE(ok);
  observer.askUntil("shown", [](const std::string &s) { return s == "shown still-together"; },
                    &ok);
  EXPECT_TRUE(ok) << observer.transcript();
  EXPECT_TRUE(waitForList(observer, 2, std::chrono::seconds(10)));
}

// A change frame fits the receiver's list or is refused whole, leaving the
// list as it was.
TEST(Crowd, MemberChangesFitTheListOrAreRefusedWhole) {
  const std::vector<vnet::MemberRecord> list{{1, 0x7f000001, 1000}, {2, 0x7f000001, 1001}};
  auto joined = [](uint64_t id) {
    return vnet::MemberChange{vnet::MEMBER_JOINED, {id, 0x7f000001, uint16_t(1000 + id)}};
  };
  auto left = [](uint64_t id) { return vnet::MemberChange{vnet::MEMBER_LEFT, {id, 0, 0}}; };
  // The list after the changes, as the sequencer describes it.
  auto describe = [](std::vector<vnet::MemberChange> c, std::vector<vnet::MemberRecord> after) {
    vnet::MemberChanges m;
    m.changes = std::move(c);
    m.position = 7;
    m.size = uint32_t(after.size());
    m.digest = vnet::memberDigest(after);
    return m;
  };
  const vnet::MemberRecord third{3, 0x7f000001, 1003};
  struct Case {
    const char *name;
    vnet::MemberChanges changes;
    bool fits;
  } cases[] = {
      {"a join", describe({joined(3)}, {list[0], list[1], third}), true},
      {"a leave", describe({left(2)}, {list[0]}), true},
      {"a join and a leave in one frame", describe({joined(3), left(2)}, {list[0], third}),
       true},
      {"a join of a member", describe({joined(2)}, {list[0], list[1], list[1]}), false},
      {"a leave of a stranger", describe({left(9)}, list), false},
      {"the sequencer taken out", describe({left(1)}, {list[1]}), false},
      {"another list after them", describe({joined(3)}, {list[0], third, list[1]}), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> payload;
    vnet::encodeMemberChanges(payload, c.changes);
    std::string error;
    ASSERT_TRUE(vnet::validatePayload(vnet::FRAME_MEMBER_CHANGE, payload.data(),
                                      payload.size(), error))
        << error;
    vnet::MemberChanges decoded;
    ASSERT_TRUE(vnet::decodeMemberChanges(payload.data(), payload.size(), decoded, error));
    std::vector<vnet::MemberRecord> members = list;
    EXPECT_EQ(vnet::applyMemberChanges(members, decoded, error), c.fits) << error;
    if (c.fits) EXPECT_EQ(vnet::memberDigest(members), c.changes.digest);
    else EXPECT_EQ(vnet::memberDigest(members), vnet::memberDigest(list));
  }
  // Truncated or padded frames are malformed.
  std::vector<uint8_t> payload;
  vnet::encodeMemberChanges(payload, cases[0].changes);
  std::string error;
  for (size_t cut : {size_t(0), size_t(1), payload.size() - 1})
    EXPECT_FALSE(vnet::validatePayload(vnet::FRAME_MEMBER_CHANGE, payload.data(), cut, error));
  payload.push_back(0);
  EXPECT_FALSE(vnet::validatePayload(vnet::FRAME_MEMBER_CHANGE, payload.data(), payload.size(),
                                     error));
}

// Hellos that give an id nobody may use are refused and change nothing:
// id 0, and the id of an observer that watches, where it is fed (it stays;
// nobody can push it out by borrowing its id).
TEST(Crowd, BorrowedOrEmptyIdsAreRefused) {
  Peers peers = formGroup(2);
  const uint16_t port = uint16_t(number(peers[0]->ask("port")));
  auto observer = std::make_unique<PeerProcess>();
  ASSERT_EQ(observer->ask("observe"), "observing");
  ASSERT_EQ(observer->ask("connect " + std::to_string(port)), "connect 1");
  bool ok;
  observer->askUntil("caughtup", [](const std::string &s) { return s == "caughtup 1"; }, &ok);
  ASSERT_TRUE(ok) << observer->transcript();
  const uint64_t observerId = number(observer->ask("id"));

  struct Case {
    const char *name;
    uint64_t id;
    bool asObserver;
  } cases[] = {
      {"member with id 0", 0, false},
      {"observer with id 0", 0, true},
      {"observer with a watching observer's id", observerId, true},
  };
  // The sequencer sends observers on to the other member, which feeds this
  // one and so knows its id.
  const uint16_t feederPort = uint16_t(number(peers[1]->ask("port")));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RawClient stranger(c.asObserver ? feederPort : port);
    ASSERT_TRUE(stranger.connected);
    stranger.send(helloAs(c.id, c.asObserver));
    EXPECT_TRUE(stranger.closedByPeer(5000));
    std::vector<ReceivedFrame> frames = splitFrames(stranger.received);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().type, vnet::FRAME_REFUSE);
  }
  EXPECT_EQ(listSize(peers[0]->ask("list")), 2);
  // A joiner refused for its tag that does not listen is named by where its
  // connection came from, not by an empty address.
  ASSERT_EQ(peers[0]->ask("changes").rfind("changes", 0), 0u);
  {
    RawClient stranger(port);
    stranger.send(helloAs(0x5157'0002'0000'0001ull, false, 77));
    EXPECT_TRUE(stranger.closedByPeer(5000));
  }
  std::string refused = peers[0]->askUntil(
      "changes", [](const std::string &s) { return s.find(" T:77@") != std::string::npos; },
      &ok);
  EXPECT_TRUE(ok) << refused;
  const std::string from = " T:77@" + std::to_string(0x7f000001u) + ":";
  const size_t at = refused.find(from);
  ASSERT_NE(at, std::string::npos) << refused;
  EXPECT_GT(std::atoi(refused.c_str() + at + from.size()), 0) << "no port named: " << refused;
  // The real observer still watches and follows the group.
  peers[1]->ask("label after-the-strangers");
  observer->askUntil("shown", [](const std::string &s) { return s == "shown after-the-strangers"; },
                     &ok);
  EXPECT_TRUE(ok) << observer->transcript();
  EXPECT_EQ(countLines(*observer, "Lost"), 0) << observer->transcript();
  for (const std::string &line : peers[0]->output())
    EXPECT_EQ(line.find("4294967295"), std::string::npos) << line;
}

// An observer whose connection went quiet without a word (it heartbeats
// whenever it has nothing else to send) comes back with its id: once the old
// connection has been silent for two heartbeats the new one replaces it;
// while it was not, the newcomer was refused.
TEST(Crowd, ObserverBackWithItsIdReplacesItsQuietConnection) {
  Peers peers = formGroup(1, [](PeerProcess &p) { EXPECT_EQ(p.ask("timeout 10"), "ok"); });
  const uint16_t port = uint16_t(number(peers[0]->ask("port")));
  constexpr uint64_t kId = 0x5157'0003'0000'0001ull;
  auto watched = [](RawClient &c) {
    for (auto until = Clock::now() + std::chrono::seconds(5); Clock::now() < until;) {
      if (!c.readAvailable()) return false;
      std::vector<ReceivedFrame> frames = splitFrames(c.received);
      if (!frames.empty()) return frames.front().type == vnet::FRAME_WATCH;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  };
  RawClient first(port);
  first.send(helloAs(kId, true));
  ASSERT_TRUE(watched(first));
  {
    RawClient early(port);
    early.send(helloAs(kId, true));
    EXPECT_TRUE(early.closedByPeer(5000));
    std::vector<ReceivedFrame> frames = splitFrames(early.received);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().type, vnet::FRAME_REFUSE) << "the watching one was pushed out";
  }
  EXPECT_FALSE(first.closedNow());
  // Two heartbeats at this timeout are 2 s; the first says nothing more.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  RawClient again(port);
  again.send(helloAs(kId, true));
  EXPECT_TRUE(watched(again)) << "the same observer back was refused";
  EXPECT_TRUE(first.closedByPeer(5000)) << "its quiet connection was kept";
}

}  // namespace
