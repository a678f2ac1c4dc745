// A closed group, with network_peer processes on loopback: computers that
// hold the same key join and replicate, sealed on the wire; a computer with
// another key, without a key, or with a key against an open group is
// refused on both sides with its reason and the group goes on unchanged; a
// recorded handshake replayed and a flipped bit in a sealed frame close
// their connection and nothing of them is applied.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include "ByteRelay.h"
#include "PeerProcess.h"
#include "secure/SecureChannel.h"
#include "SoDistributionGroup.h"

namespace {

std::string connectCommand(uint16_t port) { return "connect " + std::to_string(port); }

// Waits until every peer shows text.
void expectShown(Peers &peers, const std::vector<size_t> &which, const std::string &text) {
  for (size_t i : which) {
    bool ok;
    std::string last = peers[i]->askUntil(
        "shown", [&](const std::string &s) { return s == "shown " + text; }, &ok);
    EXPECT_TRUE(ok) << "peer " << i << " shows " << last << "\n" << peers[i]->transcript();
  }
}

// The refusals a peer has seen, as its "refusals" answer; waits for count.
std::string refusalsOf(PeerProcess &p, int count) {
  bool ok;
  std::string prefix = "refusals " + std::to_string(count);
  std::string last = p.askUntil(
      "refusals", [&](const std::string &s) { return s.rfind(prefix, 0) == 0; }, &ok,
      std::chrono::seconds(5));
  EXPECT_TRUE(ok) << "refusals seen: " << last << "\n" << p.transcript();
  return last;
}

bool contains(const std::vector<uint8_t> &bytes, const std::string &text) {
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

TEST(KeyedGroup, GroupOfThreeWithTheKeyJoinsStartsAndReplicatesSealed) {
  Peers peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(std::make_unique<PeerProcess>());
    ASSERT_EQ(peers.back()->ask("key correct-horse-battery"), "closed");
    ASSERT_EQ(peers.back()->ask("closeon"), "ok");
  }
  uint16_t port = peers[0]->listen();
  ASSERT_NE(port, 0);
  // The third computer joins through a relay that records what it sends.
  ByteRelay relay(port);
  ASSERT_TRUE(relay.listening());
  ASSERT_EQ(peers[1]->ask(connectCommand(port)), "connect 1") << peers[1]->transcript();
  ASSERT_EQ(peers[2]->ask(connectCommand(relay.port())), "connect 1")
      << peers[2]->transcript();
  for (auto &p : peers) {
    bool ok;
    p->askUntil("list", [](const std::string &s) { return listSize(s) == 3; }, &ok);
    ASSERT_TRUE(ok) << p->transcript();
  }
  ASSERT_EQ(peers[2]->ask("start"), "scheduled");
  for (auto &p : peers) {
    bool ok;
    p->askUntil("startlist", [](const std::string &s) { return s == "startlist 3"; }, &ok);
    EXPECT_TRUE(ok) << p->transcript();
  }
  const std::string secretLabel = "plain-text-that-must-not-show-on-the-wire";
  ASSERT_EQ(peers[2]->ask("label " + secretLabel).rfind("scheduled", 0), 0u);
  expectShown(peers, {0, 1, 2}, secretLabel);
  peers[0]->ask("label from-the-first");
  expectShown(peers, {0, 1, 2}, "from-the-first");
  // Both ways through the relay the label travelled sealed.
  ASSERT_GT(relay.recorded(ByteRelay::FROM_TARGET).size(), secretLabel.size());
  EXPECT_FALSE(contains(relay.recorded(ByteRelay::TO_TARGET), secretLabel));
  EXPECT_FALSE(contains(relay.recorded(ByteRelay::FROM_TARGET), secretLabel));
  EXPECT_FALSE(contains(relay.recorded(ByteRelay::FROM_TARGET), "from-the-first"));
  for (auto &p : peers) EXPECT_EQ(p->ask("refusals"), "refusals 0") << p->transcript();
}

// A joiner whose key does not fit the group is refused: it stays alone with
// the reason, the group reports the refusal once, and nothing changes.
TEST(KeyedGroup, MismatchedKeysAreRefusedOnBothSidesAndChangeNothing) {
  struct Case {
    const char *what;
    const char *groupKey;   // nullptr: open group
    const char *joinerKey;  // nullptr: no key
    const char *joinerSays;
    const char *groupSays;
  };
  const Case cases[] = {
      {"different keys", "alpha-key-of-the-group", "beta-key-of-a-stranger",
       "the group keys differ", "the group keys differ"},
      {"no key against a closed group", "alpha-key-of-the-group", nullptr,
       "the other computer's group is closed", "the other computer has no group key"},
      {"a key against an open group", nullptr, "alpha-key-of-the-group",
       "the other computer has no group key", "the other computer's group is closed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // 0 and 1: the group; 2: the stranger; 3: alone, set up as the group.
    Peers peers;
    for (int i = 0; i < 4; ++i) peers.push_back(std::make_unique<PeerProcess>());
    for (size_t i : {0, 1, 3}) {
      if (c.groupKey) {
        ASSERT_EQ(peers[i]->ask(std::string("key ") + c.groupKey), "closed");
      }
    }
    if (c.joinerKey) {
      ASSERT_EQ(peers[2]->ask(std::string("key ") + c.joinerKey), "closed");
    }
    uint16_t port = peers[0]->listen();
    ASSERT_EQ(peers[1]->ask(connectCommand(port)), "connect 1");
    uint16_t joinerPort = peers[2]->listen();
    ASSERT_NE(joinerPort, 0);

    EXPECT_EQ(peers[2]->ask(connectCommand(port)), "connect 0");
    EXPECT_EQ(peers[2]->ask("joinerror"),
              "joinerror " + std::to_string(SoDistributionGroup::JOIN_GROUP_KEY));
    EXPECT_NE(peers[2]->ask("jointext").find(c.joinerSays), std::string::npos)
        << peers[2]->transcript();
    std::string seen = refusalsOf(*peers[0], 1);
    EXPECT_NE(seen.find(c.groupSays), std::string::npos) << seen;
    EXPECT_EQ(listSize(peers[2]->ask("list")), 1);
    EXPECT_EQ(peers[2]->ask("state"), "state 3") << "the refused computer waits alone";

    // The other way round, reaching the stranger, is refused just the same.
    EXPECT_EQ(peers[3]->ask(connectCommand(joinerPort)), "connect 0");
    EXPECT_EQ(peers[3]->ask("joinerror"),
              "joinerror " + std::to_string(SoDistributionGroup::JOIN_GROUP_KEY));
    EXPECT_NE(peers[3]->ask("jointext").find(c.groupSays), std::string::npos)
        << peers[3]->transcript();
    seen = refusalsOf(*peers[2], 1);
    EXPECT_NE(seen.find(c.joinerSays), std::string::npos) << seen;

    // The group goes on as it was; the stranger's writes stay its own.
    peers[2]->ask("label from-outside");
    peers[1]->ask("label inside");
    expectShown(peers, {0, 1}, "inside");
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(listSize(peers[i]->ask("list")), 2);
      EXPECT_EQ(peers[i]->ask("remote").rfind("remote ", 0), 0u);
    }
    EXPECT_EQ(peers[2]->ask("shown"), "shown from-outside");
    EXPECT_EQ(peers[2]->ask("refusals").rfind("refusals 1 ", 0), 0u)
        << "one refusal, one report";
  }
}

// Sends bytes to a port and reads until the other side closes.
class RawConnection {
public:
  explicit RawConnection(uint16_t port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  }
  ~RawConnection() {
    if (fd >= 0) close(fd);
  }
  void send(const std::vector<uint8_t> &bytes) {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  bool closedByPeer(int limitMs) {
    char buffer[4096];
    for (int waited = 0; waited < limitMs; waited += 20) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0 && recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
    }
    return false;
  }
  bool connected = false;

private:
  int fd = -1;
};

// What a computer sent to join a closed group, handshake and sealed hello
// and all, replayed on a new connection, does not get in.
TEST(KeyedGroup, RecordedJoinReplayedIsRefused) {
  Peers peers;
  for (int i = 0; i < 2; ++i) {
    peers.push_back(std::make_unique<PeerProcess>());
    ASSERT_EQ(peers.back()->ask("key the-shared-secret"), "closed");
  }
  uint16_t port = peers[0]->listen();
  std::vector<uint8_t> recorded;
  {
    ByteRelay relay(port);
    ASSERT_TRUE(relay.listening());
    ASSERT_EQ(peers[1]->ask(connectCommand(relay.port())), "connect 1");
    ASSERT_EQ(peers[1]->ask("label recorded-write").rfind("scheduled", 0), 0u);
    expectShown(peers, {0, 1}, "recorded-write");
    recorded = relay.recorded(ByteRelay::TO_TARGET);
    ASSERT_GT(recorded.size(), size_t(200));
  }
  // The member's connection went with the relay; the first computer is
  // alone again before the replay.
  bool ok;
  peers[0]->askUntil("list", [](const std::string &s) { return listSize(s) == 1; }, &ok,
                     std::chrono::seconds(70));
  ASSERT_TRUE(ok) << peers[0]->transcript();
  peers[0]->ask("label before-replay");
  int refusalsBefore = 0;
  {
    std::istringstream in(peers[0]->ask("refusals"));
    std::string word;
    in >> word >> refusalsBefore;
  }

  RawConnection replay(port);
  ASSERT_TRUE(replay.connected);
  replay.send(recorded);
  EXPECT_TRUE(replay.closedByPeer(5000)) << "replayed connection left open";
  // Its hello was answered before: refused there, before a key exchange.
  std::string seen = refusalsOf(*peers[0], refusalsBefore + 1);
  EXPECT_NE(seen.find("answered before"), std::string::npos) << seen;
  EXPECT_EQ(listSize(peers[0]->ask("list")), 1);
  EXPECT_EQ(peers[0]->ask("shown"), "shown before-replay") << "the replay was applied";
}

// One bit flipped in a sealed frame on its way: the receiver closes that
// connection with one line, applies nothing of it, and the group goes on.
TEST(KeyedGroup, FlippedBitInASealedFrameClosesThatConnectionOnly) {
  Peers peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(std::make_unique<PeerProcess>());
    ASSERT_EQ(peers.back()->ask("key the-shared-secret"), "closed");
  }
  uint16_t port = peers[0]->listen();
  ByteRelay relay(port);
  ASSERT_TRUE(relay.listening());
  ASSERT_EQ(peers[1]->ask(connectCommand(port)), "connect 1");
  ASSERT_EQ(peers[2]->ask(connectCommand(relay.port())), "connect 1");
  for (auto &p : peers) {
    bool ok;
    p->askUntil("list", [](const std::string &s) { return listSize(s) == 3; }, &ok);
    ASSERT_TRUE(ok) << p->transcript();
  }
  peers[2]->ask("label before");
  expectShown(peers, {0, 1, 2}, "before");

  // The next record from the relayed member: a bit inside its ciphertext.
  size_t sent = relay.recorded(ByteRelay::TO_TARGET).size();
  relay.corrupt(ByteRelay::TO_TARGET, sent + vnet::kSealedHeaderSize + 3, 0x10);
  peers[2]->ask("label tampered");
  bool ok;
  peers[0]->askUntil("list", [](const std::string &s) { return listSize(s) == 2; }, &ok);
  ASSERT_TRUE(ok) << peers[0]->transcript();
  peers[0]->drain(std::chrono::milliseconds(100));
  EXPECT_EQ(countLines(*peers[0], "sealed stream"), 1) << peers[0]->transcript();

  // The other two go on; the tampered write reached nobody.
  peers[1]->ask("label after");
  expectShown(peers, {0, 1}, "after");
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(listSize(peers[i]->ask("list")), 2);
    bool tampered = false;
    for (const std::string &line : peers[i]->output())
      tampered = tampered || line.find("tampered") != std::string::npos;
    EXPECT_FALSE(tampered) << peers[i]->transcript();
  }
  EXPECT_NE(peers[0]->ask("log").find("before"), std::string::npos);
  EXPECT_EQ(peers[0]->ask("log").find("tampered"), std::string::npos);
  EXPECT_EQ(peers[1]->ask("log").find("tampered"), std::string::npos);
}

}  // namespace
