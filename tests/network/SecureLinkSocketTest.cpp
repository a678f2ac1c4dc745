// Two secure links over real loopback TCP, as a closed group's connection
// will carry them: a relay that flips one bit of the first sealed record,
// and a recorded session replayed to the listening side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ByteRelay.h"
#include "secure/SecureLink.h"

namespace {

using vnet::KeyedHandshake;
using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

// Upper bound for each wait below; a passing run leaves each wait as soon as its condition holds,
// so only a failure takes this long.
constexpr milliseconds kLimit{10000};
constexpr const char *kSecretWrite = "B=9.5";
// The initiator's hello (with its check) and proof come before its first
// record.
constexpr size_t kInitiatorHandshakeBytes = 60 + 37;

Bytes refusalFrame(const std::string &text) {
  Bytes out;
  const size_t start = vnet::beginFrame(out, vnet::FRAME_REFUSE);
  vnet::WireWriter(out).string(text);
  vnet::finishFrame(out, start);
  return out;
}

// Port 0, left by the zeroed address, lets the kernel pick a free port, and getsockname reads back
// which one it was. Returns -1 with port unchanged when a call fails.
int listenLoopback(uint16_t &port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) != 0)
    return -1;
  port = ntohs(a.sin_port);
  return fd;
}

// Polls first, so a connection that never comes gives -1 after the limit instead of blocking the
// test in accept.
int acceptWithin(int listenFd, milliseconds limit) {
  pollfd p{listenFd, POLLIN, 0};
  if (::poll(&p, 1, int(limit.count())) != 1) return -1;
  return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

// One end of a connection: a socket and its link.
struct End {
  // Takes ownership of the socket, which the destructor closes. A socket of -1 is accepted, so a
  // test can build the End first and assert on fd afterwards.
  End(int socket, KeyedHandshake::Role role,
      std::shared_ptr<const vnet::GroupKey> key)
      : fd(socket), link(role, std::move(key)) {}
  ~End() {
    if (fd >= 0) ::close(fd);
  }
  void write(const Bytes &bytes) {
    if (!bytes.empty()) {
      // With MSG_NOSIGNAL a peer that has gone fails this assertion instead of killing the test
      // process with SIGPIPE.
      ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                ssize_t(bytes.size()));
    }
  }
  void start() { write(link.start()); }
  // Reads what is there and answers it; sends the frames waiting for the
  // handshake once it is done.
  void pump() {
    if (closed) return;
    pollfd p{fd, POLLIN, 0};
    // Waits at most 10 ms, so an idle end neither holds up the other one on the same thread nor
    // makes pumpUntil spin.
    if (::poll(&p, 1, 10) == 1) {
      uint8_t buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      Bytes out;
      // An end of stream (0) or an error (-1) counts as closed too, and the test of n keeps a
      // negative count from being turned into a huge size.
      const bool ok = n > 0 && link.receive(buffer, size_t(n), out,
                                            [&](const vnet::FrameDecoder::Frame &f) {
        frames.emplace_back(f.payload, f.payload + f.size);
      });
      // Sent before ok is looked at, so what the link answered goes out even when it refused the
      // input.
      write(out);
      if (!ok) {
        closed = true;
        return;
      }
    }
    if (link.established() && !toSend.empty()) {
      Bytes out;
      for (const Bytes &frame : toSend)
        ASSERT_TRUE(link.wrap(frame.data(), frame.size(), out));
      toSend.clear();
      write(out);
    }
  }
  int fd;
  vnet::SecureLink link;
  std::vector<Bytes> toSend;
  std::vector<Bytes> frames;  // payloads received
  // Set when the link refuses or the stream ends; pump() then does nothing, while the socket stays
  // open until the End is destroyed.
  bool closed = false;
};

// Drives all ends in turn on the calling thread. The condition is tested before the deadline, so
// one that already holds succeeds however late it is.
bool pumpUntil(std::initializer_list<End *> ends,
               const std::function<bool()> &done) {
  const auto end = std::chrono::steady_clock::now() + kLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    for (End *e : ends) e->pump();
  }
  return true;
}

class SecureLinkSocketTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    const std::string material = "socket test key";
    key = vnet::GroupKey::fromMaterial(
        reinterpret_cast<const uint8_t *>(material.data()), material.size());
  }
  static void TearDownTestSuite() { key.reset(); }
  void SetUp() override {
    listenFd = listenLoopback(serverPort);
    ASSERT_GE(listenFd, 0);
  }
  void TearDown() override { ::close(listenFd); }

  static std::shared_ptr<const vnet::GroupKey> key;
  int listenFd = -1;
  uint16_t serverPort = 0;
};
std::shared_ptr<const vnet::GroupKey> SecureLinkSocketTest::key;

TEST_F(SecureLinkSocketTest, FlippedBitOnTheWireClosesTheConnectionAndNothingPasses) {
  ByteRelay relay(serverPort);
  ASSERT_TRUE(relay.listening());
  // Set before the client connects, so the byte cannot have passed already. The offset is 97
  // handshake bytes, the record header and 2 more: the length stays intact, so the server gets a
  // whole record and fails on its authentication instead of waiting for more bytes.
  relay.corrupt(ByteRelay::TO_TARGET,
                kInitiatorHandshakeBytes + vnet::kSealedHeaderSize + 2, 0x04);
  End client(connectLoopback(relay.port()), KeyedHandshake::INITIATOR, key);
  ASSERT_GE(client.fd, 0);
  End server(acceptWithin(listenFd, kLimit), KeyedHandshake::RESPONDER, key);
  ASSERT_GE(server.fd, 0) << "the relay did not connect";
  client.toSend = {refusalFrame(kSecretWrite)};
  client.start();
  server.start();
  ASSERT_TRUE(pumpUntil({&client, &server}, [&] { return server.closed; }))
      << "the server did not refuse the corrupted record";
  EXPECT_EQ(server.link.error(), "sealed stream: record 0 failed authentication");
  EXPECT_TRUE(server.frames.empty());
}

TEST_F(SecureLinkSocketTest, RecordedSessionReplayedIsRefused) {
  Bytes recorded;
  {
    ByteRelay relay(serverPort);
    ASSERT_TRUE(relay.listening());
    End client(connectLoopback(relay.port()), KeyedHandshake::INITIATOR, key);
    End server(acceptWithin(listenFd, kLimit), KeyedHandshake::RESPONDER, key);
    ASSERT_GE(server.fd, 0) << "the relay did not connect";
    client.toSend = {refusalFrame(kSecretWrite)};
    client.start();
    server.start();
    ASSERT_TRUE(pumpUntil({&client, &server}, [&] { return !server.frames.empty(); }))
        << "the first session did not carry its frame";
    // The recording must hold the handshake and the whole sealed record before it is copied: 97
    // bytes, the seal's overhead and the plain frame.
    const size_t sent = kInitiatorHandshakeBytes + vnet::kSealOverhead +
                        refusalFrame(kSecretWrite).size();
    ASSERT_TRUE(relay.waitForBytes(ByteRelay::TO_TARGET, sent, kLimit));
    recorded = relay.recorded(ByteRelay::TO_TARGET);
  }
  // A bare socket without a link, straight to the listener: it can only repeat recorded bytes. The
  // listen backlog lets it connect before the accept below.
  const int replayer = connectLoopback(serverPort);
  ASSERT_GE(replayer, 0);
  // A new link with the same key, so the refusal rests on something that outlives the first
  // session's link.
  End server(acceptWithin(listenFd, kLimit), KeyedHandshake::RESPONDER, key);
  ASSERT_GE(server.fd, 0);
  server.start();
  ASSERT_EQ(::send(replayer, recorded.data(), recorded.size(), MSG_NOSIGNAL),
            ssize_t(recorded.size()));
  ASSERT_TRUE(pumpUntil({&server}, [&] { return server.closed; }))
      << "the replayed session was not refused";
  // This process answered that hello already: refused at the hello, before
  // any key exchange.
  EXPECT_EQ(server.link.refusal(), KeyedHandshake::MALFORMED);
  EXPECT_NE(server.link.error().find("answered before"), std::string::npos)
      << server.link.error();
  EXPECT_TRUE(server.frames.empty());
  ::close(replayer);
}

}  // namespace
