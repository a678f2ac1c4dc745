// Who may hold a connection to a group, how many and how often: strangers
// that hold connections open lock out neither joiners, observers nor the
// survivors of a lost sequencer; a stranger gets small buffers until it is
// admitted; one address brings a bounded number of computers, at a bounded
// rate, and a dropped computer waits before it comes back; a stranger
// without a closed group's key is refused at its hello. Strangers are the
// tests' own hand-driven clients (HostileClient.h), some from other
// loopback addresses (127.0.0.2 and on), which count as other computers.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "GroupKey.h"
#include "HostileClient.h"
#include "PeerProcess.h"
#include "SoDistributionGroup.h"
#include "group/Admission.h"
#include "wire/Wire.h"

namespace {

using Clients = std::vector<std::unique_ptr<RawClient>>;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr uint32_t kLoopback = 0x7f000001;

// A peer process's resident memory, from /proc.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// count silent connections (no handshake) from each address.
Clients holdSilent(uint16_t port, std::initializer_list<uint32_t> sources, int count) {
  Clients held;
  for (uint32_t source : sources)
    for (int i = 0; i < count; ++i) {
      held.push_back(std::make_unique<RawClient>(port, false, source));
      EXPECT_TRUE(held.back()->connected);
    }
  return held;
}

size_t stillOpen(const Clients &clients, size_t from = 0, size_t to = SIZE_MAX) {
  size_t open = 0;
  for (size_t i = from; i < clients.size() && i < to; ++i)
    if (!clients[i]->closedNow()) ++open;
  return open;
}

// The frame a joiner got first: its type (0: none within the limit) and a
// refusal's reason and text.
struct Answer {
  uint8_t type = 0;
  uint8_t reason = 0;
  std::string text;
};

Answer answerTo(RawClient &c, int limitMs = 5000) {
  Answer a;
  for (int waited = 0; waited <= limitMs; waited += 20) {
    std::vector<uint8_t> payload;
    for (uint8_t type : {vnet::FRAME_WELCOME, vnet::FRAME_WATCH, vnet::FRAME_REFUSE})
      if (c.waitFrame(type, 0, &payload)) {
        a.type = type;
        vnet::Refusal r;
        if (type == vnet::FRAME_REFUSE &&
            vnet::decodeRefusal(payload.data(), payload.size(), r)) {
          a.reason = r.reason;
          a.text = std::string(r.text);
        }
        return a;
      }
    if (c.peerClosed) break;
    c.waitFrame(0xff, 20);  // reads for a while; there is no such frame
  }
  return a;
}

// The group goes on: a label written on one computer shows on every one.
void expectReplicates(Peers &peers, const std::string &text) {
  peers.front()->ask("label " + text);
  for (auto &p : peers) {
    bool ok;
    p->askUntil("shown", [&](const std::string &s) { return s == "shown " + text; }, &ok);
    EXPECT_TRUE(ok) << p->transcript();
  }
}

// More silent connections than there are places, from this machine's
// address (a joiner's too) and four others: each address keeps at most its
// share, the places stay bounded, and a real join and an observer still get
// in while they are held.
TEST(AdmissionLimits, SilentConnectionsLockOutNeitherJoinersNorObservers) {
  Peers peers;
  for (int i = 0; i < 3; ++i) peers.push_back(std::make_unique<PeerProcess>());
  const uint16_t port = peers[0]->listen();
  ASSERT_NE(port, 0);
  const auto sources = {kLoopback, kLoopback + 1, kLoopback + 2, kLoopback + 3,
                        kLoopback + 4};
  const int perSource = 40;
  {
    const auto opened = steady_clock::now();
    Clients held = holdSilent(port, sources, perSource);
    // Until they would be closed for saying nothing (Liveness.h).
    size_t open = held.size();
    while (steady_clock::now() - opened < seconds(2) &&
           (open = stillOpen(held)) > vnet::kMaxUnfinishedConnections)
      std::this_thread::sleep_for(milliseconds(50));
    EXPECT_LE(open, vnet::kMaxUnfinishedConnections);
    for (size_t s = 0; s < sources.size(); ++s)
      EXPECT_LE(stillOpen(held, s * perSource, (s + 1) * perSource),
                vnet::kMaxUnfinishedPerSource)
          << "address " << s;
    peers[0]->drain(milliseconds(100));
    EXPECT_GT(countLines(*peers[0], "to make room for a newer one"), 0)
        << peers[0]->transcript();
  }
  // Held anew, as a flood would keep them: the joiner and the observer
  // still get in.
  Clients held = holdSilent(port, sources, perSource);
  ASSERT_EQ(peers[1]->ask("connect " + std::to_string(port)), "connect 1")
      << peers[1]->transcript();
  ASSERT_EQ(peers[2]->ask("observe"), "observing");
  ASSERT_EQ(peers[2]->ask("connect " + std::to_string(port)), "connect 1")
      << peers[2]->transcript();
  EXPECT_EQ(listSize(peers[0]->ask("list")), 2);
  Peers members;
  members.push_back(std::move(peers[0]));
  members.push_back(std::move(peers[1]));
  expectReplicates(members, "after-the-flood");
}

// Silent connections held on the computer next to sequence the group, then
// the sequencer killed: the survivor's report still reaches it, and both
// survivors go on as one group.
TEST(AdmissionLimits, FailoverUnderSilentConnectionsKeepsTheSurvivorsTogether) {
  Peers peers = formGroup(3);
  std::string answer = peers[1]->ask("port");
  const uint16_t next = uint16_t(std::stoi(answer.substr(5)));
  ASSERT_NE(next, 0);
  Clients held = holdSilent(next, {kLoopback + 1, kLoopback + 2, kLoopback + 3,
                                   kLoopback + 4, kLoopback},
                            40);
  peers[0]->signal(SIGKILL);
  for (size_t i : {size_t(1), size_t(2)}) {
    bool ok;
    std::string last = peers[i]->askUntil(
        "list", [](const std::string &s) { return listSize(s) == 2; }, &ok, seconds(20));
    EXPECT_TRUE(ok) << "peer " << i << " did not regroup; last: " << last << "\n"
                    << peers[i]->transcript();
  }
  Peers survivors;
  survivors.push_back(std::move(peers[1]));
  survivors.push_back(std::move(peers[2]));
  expectReplicates(survivors, "one-group");
}

// A stranger's RECOVER (a group it is not in, or a computer that is no
// member) is refused while the connection still has a stranger's limits:
// the big frame it sends next closes it, and the victim's memory does not
// grow with the number of such connections.
TEST(AdmissionLimits, StrangersRecoverGetsNoMemberBuffers) {
  Peers peers = formGroup(2);
  const uint16_t port = uint16_t(std::stoi(peers[0]->ask("port").substr(5)));
  const pid_t victim = peers[0]->pid();
  const long before = residentKiB(victim);
  ASSERT_GT(before, 0);
  std::mt19937_64 random(7);
  constexpr int kConnections = 60;
  constexpr uint32_t kAnnounced = 8u << 20;
  std::vector<uint8_t> body(4u << 20, 0x5a);
  Clients strangers;
  for (int i = 0; i < kConnections; ++i) {
    strangers.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(strangers.back()->connected);
    vnet::Recover q;
    q.groupId = random();
    q.lostId = random();
    q.id = random();
    q.entries = 1;
    std::vector<uint8_t> payload;
    vnet::encodeRecover(payload, q);
    std::vector<uint8_t> header = {uint8_t(kAnnounced), uint8_t(kAnnounced >> 8),
                                   uint8_t(kAnnounced >> 16), uint8_t(kAnnounced >> 24),
                                   vnet::FRAME_BATCH};
    strangers.back()->sendQuietly(concat(frame(vnet::FRAME_RECOVER, payload), header));
  }
  for (auto &s : strangers) s->pour(body, 200);
  for (auto &s : strangers) EXPECT_TRUE(s->closedByPeer(5000)) << "connection left open";
  const long after = residentKiB(victim);
  RecordProperty("residentGrowthKiB", std::to_string(after - before));
  // Greeted as members, each would hold its 4 MiB: 240 MiB in all.
  EXPECT_LT(after - before, 48 * 1024) << "from " << before << " KiB to " << after << " KiB";
  peers[0]->drain(milliseconds(100));
  EXPECT_GT(countLines(*peers[0], "lost sequencer of a group this computer is not in"), 0)
      << peers[0]->transcript();
  expectReplicates(peers, "unmoved");
}

// A key holder's sealed record before its hello is held to a stranger's
// limit: a record announced at a megabyte closes the connection at its
// header, long before the hello's deadline.
TEST(AdmissionLimits, SealedRecordBeforeTheHelloIsBounded) {
  const std::string material = "admission-key";
  auto key = vnet::GroupKey::fromMaterial(
      reinterpret_cast<const uint8_t *>(material.data()), material.size());
  ASSERT_TRUE(key);
  PeerProcess peer;
  ASSERT_EQ(peer.ask("key " + material), "closed");
  const uint16_t port = peer.listen();
  RawClient holder(port, true, 0, key);
  ASSERT_TRUE(holder.connected);
  for (int waited = 0; waited < 3000 &&
                       holder.handshake().outcome() == vnet::KeyedHandshake::IN_PROGRESS;
       waited += 10) {
    holder.readAvailable();
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(holder.handshake().outcome(), vnet::KeyedHandshake::SEALED)
      << holder.handshake().failureText();
  const uint32_t length = 1u << 20;
  std::vector<uint8_t> header = {uint8_t(length), uint8_t(length >> 8),
                                 uint8_t(length >> 16), uint8_t(length >> 24), 0x53};
  header.resize(header.size() + 8, 0);  // the record's sequence number
  holder.send(header);
  EXPECT_TRUE(holder.closedByPeer(2000)) << "the record was awaited";
  bool ok;
  peer.askUntil("state",
                [&](const std::string &) {
                  peer.drain(milliseconds(20));
                  return countLines(peer, "sealed record of") > 0;
                },
                &ok, seconds(5));
  EXPECT_TRUE(ok) << peer.transcript();
}

// A computer the group drops waits before it may come back; others of its
// address do not, until the address has been dropped three times; then the
// address waits as a whole; other addresses never.
TEST(AdmissionLimits, DroppedComputerWaitsBeforeItRejoins) {
  PeerProcess peer;
  const uint16_t port = peer.listen();
  ASSERT_NE(port, 0);
  const uint32_t source = kLoopback + 10;
  auto join = [&](uint64_t id, uint32_t from) {
    auto c = std::make_unique<RawClient>(port, true, from);
    EXPECT_TRUE(c->connected);
    c->send(memberHello(id));
    return c;
  };
  auto dropAfterJoining = [&](uint64_t id) {
    auto c = join(id, source);
    ASSERT_EQ(answerTo(*c).type, vnet::FRAME_WELCOME) << peer.transcript();
    c->send(frame(0xee, {}));  // breaks the wire format: dropped
    EXPECT_TRUE(c->closedByPeer(5000));
  };
  auto expectRefused = [&](uint64_t id, uint32_t from, const std::string &why) {
    auto c = join(id, from);
    Answer a = answerTo(*c);
    EXPECT_EQ(a.type, vnet::FRAME_REFUSE) << "computer " << id;
    EXPECT_EQ(a.reason, vnet::REFUSE_LIMIT);
    EXPECT_NE(a.text.find(why), std::string::npos) << a.text;
  };
  auto expectAdmitted = [&](uint64_t id, uint32_t from) {
    auto c = join(id, from);
    Answer a = answerTo(*c);
    EXPECT_EQ(a.type, vnet::FRAME_WELCOME) << "computer " << id << ": " << a.text;
  };

  ASSERT_NO_FATAL_FAILURE(dropAfterJoining(101));
  const auto firstDrop = steady_clock::now();
  expectRefused(101, source, "it was dropped from the group and waits");
  expectAdmitted(102, source);  // only the dropped computer waits
  ASSERT_NO_FATAL_FAILURE(dropAfterJoining(103));
  ASSERT_NO_FATAL_FAILURE(dropAfterJoining(104));
  const auto thirdDrop = steady_clock::now();
  expectRefused(105, source, "its address was dropped from the group repeatedly");
  expectAdmitted(106, kLoopback + 11);  // another address
  peer.drain(milliseconds(100));
  EXPECT_GT(countLines(peer, "before they may join again"), 0) << peer.transcript();
  EXPECT_GT(countLines(peer, "Refused 127.0.0.11:"), 0) << peer.transcript();

  // The wait ends: the first one dropped comes back.
  bool back = false;
  while (!back && steady_clock::now() - firstDrop < seconds(15)) {
    auto c = join(101, source);
    back = answerTo(*c).type == vnet::FRAME_WELCOME;
    if (!back) std::this_thread::sleep_for(milliseconds(250));
  }
  EXPECT_TRUE(back) << peer.transcript();
  EXPECT_GE(steady_clock::now() - thirdDrop,
            std::chrono::duration_cast<steady_clock::duration>(vnet::kFirstRejoinWait) -
                milliseconds(200));
}

// One address brings at most kMaxMembersPerSource members (the refused
// program says why), kMaxObserversPerSource observers, and joins at its
// allowance; other addresses are not held by it.
TEST(AdmissionLimits, OneAddressBringsBoundedMembersObserversAndJoins) {
  PeerProcess sequencer;
  const uint16_t port = sequencer.listen();
  ASSERT_NE(port, 0);
  Clients members;
  for (size_t i = 0; i < vnet::kMaxMembersPerSource; ++i) {
    members.push_back(std::make_unique<RawClient>(port));
    members.back()->send(memberHello(1000 + i));
    ASSERT_EQ(answerTo(*members.back()).type, vnet::FRAME_WELCOME) << "member " << i;
  }
  // A real program from the same address is refused, and says why.
  PeerProcess joiner;
  EXPECT_EQ(joiner.ask("connect " + std::to_string(port)), "connect 0");
  EXPECT_EQ(joiner.ask("joinerror"),
            "joinerror " + std::to_string(SoDistributionGroup::JOIN_REFUSED));
  EXPECT_NE(joiner.ask("jointext").find("members of the group come from its address"),
            std::string::npos);
  {
    RawClient other(port, true, kLoopback + 20);
    other.send(memberHello(5000));
    EXPECT_EQ(answerTo(other).type, vnet::FRAME_WELCOME) << "another address";
  }

  // Observers held from one address.
  Clients observers;
  for (size_t i = 0; i < vnet::kMaxObserversPerSource; ++i) {
    observers.push_back(std::make_unique<RawClient>(port, true, kLoopback + 21));
    observers.back()->send(memberHello(6000 + i, true));
    ASSERT_EQ(answerTo(*observers.back()).type, vnet::FRAME_WATCH) << "observer " << i;
  }
  {
    RawClient more(port, true, kLoopback + 21);
    more.send(memberHello(7000, true));
    Answer a = answerTo(more);
    EXPECT_EQ(a.type, vnet::FRAME_REFUSE);
    EXPECT_NE(a.text.find("observers of the group come from its address"), std::string::npos)
        << a.text;
  }
  observers.clear();

  // Observers that join and leave at once: the allowance, then refused,
  // then one more once the interval has passed.
  auto watchOnce = [&](uint64_t id) {
    RawClient c(port, true, kLoopback + 22);
    c.send(memberHello(id, true));
    return answerTo(c);
  };
  // The allowance grows while they join, by one every interval.
  int admitted = 0;
  Answer last;
  const auto started = steady_clock::now();
  while (admitted < 4 * int(vnet::kJoinBurst)) {
    last = watchOnce(8000 + uint64_t(admitted));
    if (last.type != vnet::FRAME_WATCH) break;
    ++admitted;
  }
  const double earned = std::chrono::duration<double>(steady_clock::now() - started) /
                        std::chrono::duration<double>(vnet::kJoinInterval);
  EXPECT_GE(admitted, int(vnet::kJoinBurst));
  EXPECT_LE(admitted, int(vnet::kJoinBurst + earned) + 1);
  EXPECT_EQ(last.type, vnet::FRAME_REFUSE);
  EXPECT_NE(last.text.find("joins too often"), std::string::npos) << last.text;
  std::this_thread::sleep_for(vnet::kJoinInterval + milliseconds(100));
  EXPECT_EQ(watchOnce(9000).type, vnet::FRAME_WATCH);
  sequencer.drain(milliseconds(100));
  EXPECT_GE(countLines(sequencer, "joins too often"), 1) << sequencer.transcript();
}

// Strangers with another key are refused at their hello with the cheap
// check: nothing but the refusal comes back (no key share), and the group
// hears of them in a few counted notices, not one per connection.
TEST(AdmissionLimits, WrongKeyStrangersAreRefusedCheaplyAndCounted) {
  const auto keyOf = [](const std::string &m) {
    return vnet::GroupKey::fromMaterial(reinterpret_cast<const uint8_t *>(m.data()),
                                        m.size());
  };
  auto wrongKey = keyOf("not-the-group-key");
  PeerProcess peer;
  ASSERT_EQ(peer.ask("key the-group-key"), "closed");
  const uint16_t port = peer.listen();
  constexpr int kStrangers = 300;
  for (int i = 0; i < kStrangers; ++i) {
    RawClient stranger(port, true, 0, wrongKey);
    ASSERT_TRUE(stranger.connected);
    EXPECT_TRUE(stranger.closedByPeer(3000));
    EXPECT_EQ(stranger.handshake().failure(), vnet::KeyedHandshake::KEYS_DIFFER);
    EXPECT_EQ(stranger.handshakeReceived, vnet::kHandshakeHeaderSize + 1)
        << "more than a refusal came back";
  }
  bool ok;
  std::string last = peer.askUntil(
      "refusedcount",
      [&](const std::string &s) {
        std::istringstream in(s);
        std::string word;
        long changes = 0, refused = 0;
        in >> word >> changes >> refused;
        return refused == kStrangers;
      },
      &ok, seconds(10));
  EXPECT_TRUE(ok) << last;
  std::istringstream in(last);
  std::string word;
  long changes = 0;
  in >> word >> changes;
  EXPECT_LT(changes, kStrangers / 10) << "one notice per refusal: " << last;
}

}  // namespace
