// A client of the tests' own that speaks, or mis-speaks, the wire format
// by hand: what a stranger on the network could send a group.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "secure/KeyedHandshake.h"
#include "wire/Wire.h"

// A hand-driven TCP client that speaks (or mis-speaks) the wire format,
// after the open group's handshake (handshake false: not even that).
class RawClient {
public:
  explicit RawClient(uint16_t port, bool handshake = true)
      : opening(vnet::KeyedHandshake::INITIATOR, nullptr) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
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
  bool connected = false;
  std::vector<uint8_t> received;  // the frame stream, after the handshake

private:
  void take(const uint8_t *data, size_t size) {
    if (opening.outcome() == vnet::KeyedHandshake::IN_PROGRESS) {
      vnet::KeyedHandshake::Step step = opening.receive(data, size);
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

// An observer's hello, with the given id.
inline std::vector<uint8_t> observerHello(uint64_t id) {
  vnet::Hello h;
  h.id = id;
  h.flags = vnet::HELLO_OBSERVER;
  std::vector<uint8_t> payload;
  vnet::encodeHello(payload, h);
  return frame(vnet::FRAME_HELLO, payload);
}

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

