// A client of the tests' own that speaks, or mis-speaks, the wire format
// by hand: what a stranger on the network could send a group.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "secure/KeyedHandshake.h"
#include "wire/Wire.h"

// A hand-driven TCP client that speaks (or mis-speaks) the wire format,
// after the open group's handshake (handshake false: not even that). From
// another loopback address when source is given (127.0.0.2 and on are this
// machine too, and count as other computers' addresses); with a key it
// runs a closed group's handshake with it (the frame stream after it is
// sealed and left as it came).
class RawClient {
public:
  explicit RawClient(uint16_t port, bool handshake = true, uint32_t source = 0,
                     std::shared_ptr<const vnet::GroupKey> key = nullptr)
      : opening(vnet::KeyedHandshake::INITIATOR, std::move(key)) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (source) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(source);
      if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (connected && handshake) sendQuietly(opening.start());
  }
  ~RawClient() {
    if (fd >= 0) close(fd);
  }
  RawClient(const RawClient &) = delete;
  RawClient &operator=(const RawClient &) = delete;
  void send(const std::vector<uint8_t> &bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              ssize_t(bytes.size()));
  }
  // For strangers the peer may already have closed.
  void sendQuietly(const std::vector<uint8_t> &bytes) {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  void halfClose() { shutdown(fd, SHUT_WR); }
  // Sends as much of bytes as the peer takes within limitMs (it may close
  // or stop reading); returns how much went out.
  size_t pour(const std::vector<uint8_t> &bytes, int limitMs) {
    size_t sent = 0;
    for (int waited = 0; sent < bytes.size() && waited <= limitMs;) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += size_t(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 10);
      waited += 10;
    }
    return sent;
  }
  void trySend(uint8_t byte) { ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT); }
  // True when the peer closed the connection within the limit.
  bool closedByPeer(int limitMs) {
    char buffer[4096];
    for (int waited = 0; waited < limitMs; waited += 20) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return true;
        take(reinterpret_cast<const uint8_t *>(buffer), size_t(n));
      }
    }
    return false;
  }
  // True when the peer closed the connection within the limit; what it
  // sent before is read and thrown away, however much.
  bool closedAfterReading(int limitMs) {
    std::vector<char> buffer(1 << 16);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) return true;
    }
    return false;
  }
  // True when the peer has closed it by now (does not wait).
  bool closedNow() {
    char buffer[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) return false;
      ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) return true;
    }
  }
  // Reads until the frame stream holds a frame of type (its payload in
  // *payload), the peer closes, or limitMs pass. Open streams only.
  bool waitFrame(uint8_t type, int limitMs, std::vector<uint8_t> *payload = nullptr) {
    char buffer[65536];
    for (int waited = 0;; waited += 20) {
      for (size_t at = 0; at + vnet::kFrameHeaderSize <= received.size();) {
        uint32_t length = uint32_t(received[at]) | uint32_t(received[at + 1]) << 8 |
                          uint32_t(received[at + 2]) << 16 | uint32_t(received[at + 3]) << 24;
        if (at + vnet::kFrameHeaderSize + length > received.size()) break;
        if (received[at + 4] == type) {
          if (payload)
            payload->assign(received.begin() + long(at + vnet::kFrameHeaderSize),
                            received.begin() + long(at + vnet::kFrameHeaderSize + length));
          return true;
        }
        at += vnet::kFrameHeaderSize + length;
      }
      if (waited >= limitMs || peerClosed) return false;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          peerClosed = true;
          return false;
        }
        take(reinterpret_cast<const uint8_t *>(buffer), size_t(n));
      }
    }
  }
  // Reads what has come so far, without waiting (the handshake's replies
  // go out meanwhile); false once the peer has closed the connection.
  bool readAvailable() {
    char buffer[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) return !peerClosed;
      ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) {
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) peerClosed = true;
        return !peerClosed;
      }
      take(reinterpret_cast<const uint8_t *>(buffer), size_t(n));
    }
  }
  const vnet::KeyedHandshake &handshake() const { return opening; }
  size_t handshakeReceived = 0;  // bytes of the peer's handshake messages
  bool peerClosed = false;       // waitFrame or readAvailable read the end
  bool connected = false;
  std::vector<uint8_t> received;  // the frame stream, after the handshake

private:
  void take(const uint8_t *data, size_t size) {
    if (opening.outcome() == vnet::KeyedHandshake::IN_PROGRESS) {
      vnet::KeyedHandshake::Step step = opening.receive(data, size);
      if (!step.reply.empty()) sendQuietly(step.reply);
      handshakeReceived += step.consumed;
      data += step.consumed;
      size -= step.consumed;
    }
    received.insert(received.end(), data, data + size);
  }
  vnet::KeyedHandshake opening;
  int fd = -1;
};

inline std::vector<uint8_t> frame(uint8_t type, const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> out;
  size_t at = vnet::beginFrame(out, vnet::FrameType(type));
  out.insert(out.end(), payload.begin(), payload.end());
  vnet::finishFrame(out, at);
  return out;
}

inline std::vector<uint8_t> hello(uint32_t magic, uint16_t version) {
  vnet::Hello h;
  h.magic = magic;
  h.version = version;
  h.id = 0x1234'5678'9abc'def0ULL;
  std::vector<uint8_t> payload;
  vnet::encodeHello(payload, h);
  return frame(vnet::FRAME_HELLO, payload);
}

// A joiner's hello as the layer sends it: id, listening port, tag, and
// whether it observes.
inline std::vector<uint8_t> memberHello(uint64_t id, bool observer = false,
                                        uint64_t tag = 0) {
  vnet::Hello h;
  h.id = id;
  h.listenPort = 0;
  h.applicationTag = tag;
  h.flags = observer ? vnet::HELLO_OBSERVER : 0;
  std::vector<uint8_t> payload;
  vnet::encodeHello(payload, h);
  return frame(vnet::FRAME_HELLO, payload);
}

// An observer's hello, with the given id.
inline std::vector<uint8_t> observerHello(uint64_t id) { return memberHello(id, true); }

// The whole frames in a client's received stream, in order.
inline std::vector<std::pair<uint8_t, std::vector<uint8_t>>> framesIn(
    const std::vector<uint8_t> &stream) {
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> frames;
  vnet::FrameDecoder decoder;
  decoder.setLimit(vnet::kMaxFramePayload);
  decoder.feed(stream.data(), stream.size(), [&](const vnet::FrameDecoder::Frame &f) {
    frames.emplace_back(f.type, std::vector<uint8_t>(f.payload, f.payload + f.size));
  });
  return frames;
}

inline std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}


// The whole frames of a received stream: type and payload.
struct ReceivedFrame {
  uint8_t type;
  std::vector<uint8_t> payload;
};
inline std::vector<ReceivedFrame> splitFrames(const std::vector<uint8_t> &stream) {
  std::vector<ReceivedFrame> frames;
  size_t at = 0;
  while (stream.size() - at >= vnet::kFrameHeaderSize) {
    uint32_t length = uint32_t(stream[at]) | uint32_t(stream[at + 1]) << 8 |
                      uint32_t(stream[at + 2]) << 16 | uint32_t(stream[at + 3]) << 24;
    if (stream.size() - at - vnet::kFrameHeaderSize < length) break;
    const uint8_t *payload = stream.data() + at + vnet::kFrameHeaderSize;
    frames.push_back({stream[at + 4], std::vector<uint8_t>(payload, payload + length)});
    at += vnet::kFrameHeaderSize + length;
  }
  return frames;
}

// A member's (or an observer's) hello with the given id.
inline std::vector<uint8_t> helloAs(uint64_t id, bool observer = false, uint64_t tag = 0) {
  return memberHello(id, observer, tag);
}

// The start of a transaction body with one write: its commit callback (or
// none), one write, and that write's address; its value follows.
inline void beginOneWrite(vnet::WireWriter &w, uint32_t container,
                          const std::vector<uint32_t> &path, const std::string &field,
                          const std::string &callback = "") {
  w.string(callback);
  w.varint(1);
  w.varint(container);
  w.u8(uint8_t(path.size()));
  for (uint32_t step : path) w.varint(step);
  w.u8(uint8_t(field.size()));
  w.bytes(field.data(), field.size());
}

// A transaction body with one position write (and a commit callback, when
// named), as a program's transactionWrite() would encode it.
inline std::vector<uint8_t> vectorWrite(uint32_t container, const std::vector<uint32_t> &path,
                                        const std::string &field, float x, float y, float z,
                                        const std::string &callback = "") {
  std::vector<uint8_t> tx;
  vnet::WireWriter w(tx);
  beginOneWrite(w, container, path, field, callback);
  w.u8(vnet::VALUE_VEC3F);
  w.f32(x);
  w.f32(y);
  w.f32(z);
  return tx;
}

// A SUBMIT frame: transactions numbered from first on.
inline std::vector<uint8_t> submit(uint64_t first, const std::vector<std::vector<uint8_t>> &txs) {
  std::vector<uint8_t> payload;
  vnet::WireWriter w(payload);
  w.varint(first);
  w.varint(txs.size());
  for (const std::vector<uint8_t> &tx : txs) {
    w.varint(tx.size());
    w.bytes(tx.data(), tx.size());
  }
  return frame(vnet::FRAME_SUBMIT, payload);
}
