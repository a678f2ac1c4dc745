// What a foreign or hostile peer sends must never crash, hang or corrupt
// the group: the connection is refused or closed, or a transaction is
// dropped whole, each with one line, and the group goes on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <thread>

#include "HostileClient.h"
#include "PeerProcess.h"
#include "wire/Wire.h"

namespace {

constexpr uint32_t kLabelChild = 8;  // the peer's label, after 8 translations

// A SUBMIT with one transaction of one write.
// Each submission carries the next sequence number of this test's one
// origin: the sequencer drops a number it has already ordered.
uint64_t nextSubmitted = 1;

std::vector<uint8_t> submitWrite(uint32_t container, std::vector<uint32_t> path,
                                 const std::string &field, uint8_t valueType) {
  if (valueType == vnet::VALUE_VEC3F)
    return submit(nextSubmitted++, {vectorWrite(container, path, field, 1, 2, 3)});
  std::vector<uint8_t> body;
  vnet::WireWriter w(body);
  beginOneWrite(w, container, path, field);
  w.u8(valueType);
  w.varint(0);
  w.varint(1);
  w.string("hostile");
  return submit(nextSubmitted++, {body});
}

class HostileInput : public ::testing::Test {
protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) peers.push_back(std::make_unique<PeerProcess>());
    port = peers[0]->listen();
    ASSERT_NE(port, 0);
    ASSERT_EQ(peers[1]->ask("connect " + std::to_string(port)), "connect 1");
  }

  // The group still orders and applies transactions from both computers.
  void expectGroupGoesOn(const std::string &tag) {
    for (int writer = 0; writer < 2; ++writer) {
      std::string text = tag + std::to_string(writer);
      peers[size_t(writer)]->ask("label " + text);
      for (auto &p : peers) {
        bool ok;
        std::string last = p->askUntil(
            "shown", [&](const std::string &s) { return s == "shown " + text; }, &ok);
        EXPECT_TRUE(ok) << "group stopped; shows " << last << "\n" << p->transcript();
      }
    }
  }

  std::vector<std::unique_ptr<PeerProcess>> peers;
  uint16_t port = 0;
};

TEST_F(HostileInput, BrokenStreamsCloseTheConnectionWithOneLine) {
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    bool halfClose;
    const char *line;
  };
  std::vector<uint8_t> huge = {0xf0, 0xff, 0xff, 0xff, vnet::FRAME_SUBMIT};
  std::string http = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<uint8_t> truncated = hello(vnet::kMagic, vnet::kProtocolVersion);
  truncated.resize(truncated.size() - 3);
  std::vector<uint8_t> badCount = concat(
      hello(vnet::kMagic, vnet::kProtocolVersion),
      frame(vnet::FRAME_SUBMIT, {0x05, 0x7f, 0x01}));
  const Case cases[] = {
      {"wrong magic", hello(0xdeadbeef, vnet::kProtocolVersion), false, "wrong magic"},
      {"foreign protocol", std::vector<uint8_t>(http.begin(), http.end()), false,
       "exceeds the limit"},
      {"huge length", huge, false, "exceeds the limit"},
      {"unknown frame type", {0, 0, 0, 0, 0xee}, false, "unknown frame type"},
      // A peer that goes away mid-frame has just closed its connection.
      {"truncated frame", truncated, true, nullptr},
      {"frame before hello", submitWrite(0, {0}, "translation", vnet::VALUE_VEC3F),
       false, "expected a hello"},
      {"transactions overrun their frame", badCount, false, "Closed the connection"},
  };
  int round = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(port);
    ASSERT_TRUE(client.connected);
    const char *line = c.line ? c.line : "Closed the connection";
    int before = countLines(*peers[0], line);
    client.send(c.bytes);
    if (c.halfClose) client.halfClose();
    EXPECT_TRUE(client.closedByPeer(5000)) << "connection left open";
    // One line each; a second of the same kind within a second is held
    // back and counted in a line that follows (and names the kind).
    int want = before + (c.line ? 1 : 0);
    bool ok;
    peers[0]->askUntil("state",
                       [&](const std::string &) {
                         peers[0]->drain(std::chrono::milliseconds(20));
                         return countLines(*peers[0], line) >= want;
                       },
                       &ok, std::chrono::seconds(5));
    peers[0]->drain(std::chrono::milliseconds(50));
    EXPECT_EQ(countLines(*peers[0], line), want) << peers[0]->transcript();
    expectGroupGoesOn("after " + std::to_string(round++) + " ");
  }
}

TEST_F(HostileInput, IncompatibleVersionIsRefused) {
  RawClient client(port);
  client.send(hello(vnet::kMagic, vnet::kProtocolVersion + 1));
  EXPECT_TRUE(client.closedByPeer(5000));
  ASSERT_GT(client.received.size(), vnet::kFrameHeaderSize);
  EXPECT_EQ(client.received[4], vnet::FRAME_REFUSE);
  peers[0]->ask("state");
  EXPECT_EQ(countLines(*peers[0], "protocol version"), 1) << peers[0]->transcript();
  expectGroupGoesOn("refused ");
}

long residentKiB(PeerProcess &p) {
  std::istringstream in(p.ask("rss"));
  std::string word;
  long kib = -1;
  in >> word >> kib;
  return kib;
}

// Strangers that never finish their hello (idle, sending heartbeats, a
// byte at a time, or the start of a huge frame) are closed within a few
// seconds and cost the computer little meanwhile; the group keeps going.
TEST_F(HostileInput, ConnectionsWithoutAHelloAreClosedOnTimeAndCostLittle) {
  constexpr int kConnections = 2000;
  constexpr long kMaxGrowthKiB = 50 * 1024;
  constexpr auto kClosedWithin = std::chrono::seconds(10);
  rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < rlim_t(kConnections + 100)) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, kConnections + 100);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  long before = residentKiB(*peers[0]);
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<uint8_t> heartbeat = frame(vnet::FRAME_HEARTBEAT, {});
  std::vector<uint8_t> hugeStart = {0xf0, 0xff, 0xff, 0x00, vnet::FRAME_SUBMIT, 1, 2};
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    if (!clients.back()->connected) break;
    if (i % 3 == 1) clients.back()->sendQuietly(heartbeat);
    if (i % 3 == 2) clients.back()->sendQuietly(hugeStart);
  }
  EXPECT_GE(clients.size(), size_t(kConnections / 2)) << "could not open connections";
  RawClient slow(port);
  long peak = residentKiB(*peers[0]);
  expectGroupGoesOn("under siege ");
  auto deadline = std::chrono::steady_clock::now() + kClosedWithin;
  size_t open = clients.size() + 1;
  uint8_t byte = 0;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    slow.trySend(byte++);
    peak = std::max(peak, residentKiB(*peers[0]));
    open = 0;
    for (auto &c : clients)
      if (c->connected && !c->closedNow()) ++open;
      else c->connected = false;
    if (!slow.closedNow()) ++open;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::printf("resident with %zu strangers: %ld KiB before, %ld KiB at most\n",
              clients.size(), before, peak);
  EXPECT_EQ(open, 0u) << "connections without a hello still open";
  EXPECT_LT(peak - before, kMaxGrowthKiB);
  expectGroupGoesOn("after the siege ");
}

// Out of descriptors: accepting pauses and retries instead of spinning, the
// computer stays responsive and the group goes on; once descriptors are
// free again, joining works.
TEST_F(HostileInput, RunningOutOfDescriptorsLeavesTheGroupRunning) {
  constexpr int kClients = 64;
  ASSERT_EQ(peers[0]->ask("nofile 32"), "ok");
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<RawClient>(port));
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(peers[0]->ask("state", std::chrono::seconds(2)), "state 3");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
      << "the computer did not stay responsive";
  expectGroupGoesOn("out of descriptors ");
  peers[0]->drain(std::chrono::milliseconds(100));
  int reports = countLines(*peers[0], "Cannot accept");
  EXPECT_GE(reports, 1) << peers[0]->transcript();
  EXPECT_LE(reports, 30) << "accept errors flood the output";
  clients.clear();
  ASSERT_EQ(peers[0]->ask("nofile 1024"), "ok");
  PeerProcess late;
  EXPECT_EQ(late.ask("connect " + std::to_string(port)), "connect 1") << late.transcript();
}

// A well-formed transaction that names something this scene does not have
// is dropped whole on every computer, each with one line.
TEST_F(HostileInput, UnresolvableTransactionsAreDroppedEverywhere) {
  struct Case {
    const char *what;
    std::vector<uint8_t> submit;
    const char *line;
  };
  const Case cases[] = {
      {"bad path", submitWrite(0, {99}, "translation", vnet::VALUE_VEC3F),
       "leads nowhere"},
      {"path through a leaf", submitWrite(0, {0, 0}, "translation", vnet::VALUE_VEC3F),
       "leads nowhere"},
      {"unknown container", submitWrite(7, {0}, "translation", vnet::VALUE_VEC3F),
       "no container 7"},
      {"unknown field", submitWrite(0, {0}, "rotation", vnet::VALUE_VEC3F),
       "no field 'rotation'"},
      {"wrong field type", submitWrite(0, {kLabelChild}, "string", vnet::VALUE_VEC3F),
       "not an SoSFVec3f"},
      {"strings into a vector", submitWrite(0, {1}, "translation", vnet::VALUE_MFSTRING),
       "not an SoMFString"},
  };
  RawClient client(port);
  ASSERT_TRUE(client.connected);
  client.send(hello(vnet::kMagic, vnet::kProtocolVersion));
  int round = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> before;
    for (auto &p : peers) before.push_back(countLines(*p, c.line));
    client.send(c.submit);
    for (size_t i = 0; i < peers.size(); ++i) {
      PeerProcess *p = peers[i].get();
      bool ok;
      p->askUntil("state",
                  [&](const std::string &) {
                    p->drain(std::chrono::milliseconds(10));
                    return countLines(*p, c.line) == before[i] + 1;
                  },
                  &ok, std::chrono::seconds(10));
      EXPECT_TRUE(ok) << p->transcript();
      EXPECT_EQ(countLines(*p, "Dropped a transaction"), round + 1);
    }
    for (auto &p : peers) {
      std::string got = p->ask("get 1");
      EXPECT_EQ(got.substr(0, 31), "get 00000000 00000000 00000000 ")
          << "a dropped transaction changed the scene";
      EXPECT_EQ(p->ask("shown").find("hostile"), std::string::npos);
    }
    ++round;
  }
  expectGroupGoesOn("dropped ");
}

// A fake sequencer run by the test: the peer joins it, then gets what the
// case sends. The member must check what its sequencer sends, too.
class FakeSequencer {
public:
  FakeSequencer() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr *>(&a), &length);
    port = ntohs(a.sin_port);
  }
  ~FakeSequencer() {
    if (fd >= 0) close(fd);
    close(listener);
  }
  // Accepts the peer and reads its hello; returns the peer's id.
  uint64_t acceptJoiner() {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return 0;
    fd = accept(listener, nullptr, nullptr);
    vnet::KeyedHandshake opening(vnet::KeyedHandshake::RESPONDER, nullptr);
    opening.start();
    vnet::FrameDecoder decoder;
    vnet::Hello hello;
    bool got = false;
    for (int waited = 0; !got && waited < 5000; waited += 20) {
      pollfd q{fd, POLLIN, 0};
      if (poll(&q, 1, 20) <= 0) continue;
      uint8_t buffer[256];
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return 0;
      const uint8_t *data = buffer;
      size_t size = size_t(n);
      if (opening.outcome() == vnet::KeyedHandshake::IN_PROGRESS) {
        vnet::KeyedHandshake::Step step = opening.receive(data, size);
        if (!step.reply.empty()) send(step.reply);
        data += step.consumed;
        size -= step.consumed;
      }
      decoder.feed(data, size, [&](const vnet::FrameDecoder::Frame &f) {
        got = f.type == vnet::FRAME_HELLO &&
              vnet::decodeHello(f.payload, f.size, hello);
      });
    }
    return got ? hello.id : 0;
  }
  void send(const std::vector<uint8_t> &bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              ssize_t(bytes.size()));
  }
  static std::vector<uint8_t> members(uint32_t index,
                                      const std::vector<uint64_t> &ids,
                                      uint8_t type = vnet::FRAME_WELCOME) {
    std::vector<vnet::MemberRecord> records;
    for (uint64_t id : ids) records.push_back({id, 0x7f000001, 1});
    std::vector<uint8_t> payload;
    vnet::encodeMembers(payload, index, records, 0);
    return frame(type, payload);
  }
  uint16_t port = 0;

private:
  int listener = -1;
  int fd = -1;
};

constexpr uint64_t kFakeId = 77;

// A BATCH with one run of one transaction from the fake sequencer.
std::vector<uint8_t> batchOf(const std::vector<uint8_t> &submit) {
  // Reuse the transaction inside a SUBMIT frame: skip header, sequence
  // number and count.
  std::vector<uint8_t> payload;
  vnet::WireWriter w(payload);
  w.u64(kFakeId);
  w.u64(1);
  w.u32(1);
  payload.insert(payload.end(), submit.begin() + vnet::kFrameHeaderSize + 2,
                 submit.end());
  return frame(vnet::FRAME_BATCH, payload);
}

TEST(HostileSequencer, MemberChecksWhatItsSequencerSends) {
  struct Case {
    const char *what;
    int joins;        // what connect answers
    int stateAfter;   // the member's state afterwards
    const char *line;
  };
  // A member that closes its broken sequencer's connection has lost it and
  // goes on (here alone: nobody else can take over).
  const Case cases[] = {
      {"welcome naming another computer", 0, 3, "welcome does not name"},
      {"truncated batch", 1, 3, "Closed the connection"},
      {"member list without this computer", 1, 3, "does not name this computer"},
      {"unresolvable transaction", 1, 3, "Dropped a transaction"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    PeerProcess peer;
    FakeSequencer fake;
    ASSERT_TRUE(peer.tell("connect " + std::to_string(fake.port)));
    uint64_t id = fake.acceptJoiner();
    ASSERT_NE(id, 0u);
    std::string what = c.what;
    if (what == "welcome naming another computer") {
      fake.send(FakeSequencer::members(1, {kFakeId, id + 1}));
    } else {
      fake.send(FakeSequencer::members(1, {kFakeId, id}));
      if (what == "truncated batch") {
        std::vector<uint8_t> batch =
            batchOf(submitWrite(0, {1}, "translation", vnet::VALUE_VEC3F));
        batch.resize(batch.size() - 4);
        batch[0] = uint8_t(batch.size() - vnet::kFrameHeaderSize);
        fake.send(batch);
      } else if (what == "member list without this computer") {
        fake.send(FakeSequencer::members(1, {kFakeId, id + 1}, vnet::FRAME_MEMBERS));
      } else {
        fake.send(batchOf(submitWrite(0, {42}, "translation", vnet::VALUE_VEC3F)));
      }
    }
    EXPECT_EQ(peer.answer(), "connect " + std::to_string(c.joins));
    bool ok;
    std::string want = "state " + std::to_string(c.stateAfter);
    peer.askUntil("state",
                  [&](const std::string &s) {
                    return s == want && countLines(peer, c.line) == 1;
                  },
                  &ok);
    EXPECT_TRUE(ok) << peer.transcript();
    EXPECT_EQ(peer.ask("get 1").substr(0, 31), "get 00000000 00000000 00000000 ");
  }
}

}  // namespace
