// A client of the tests' own that speaks, or mis-speaks, the wire format
// by hand: what a stranger on the network could send a group.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

inline std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}


// An observer's hello: a stranger that asks to watch (and then may submit).
inline std::vector<uint8_t> observerHello(uint64_t id) {
  vnet::Hello h;
  h.id = id;
  h.flags = vnet::HELLO_OBSERVER;
  std::vector<uint8_t> payload;
  vnet::encodeHello(payload, h);
  return frame(vnet::FRAME_HELLO, payload);
}

// A transaction body with one position write (and a commit callback, when
// named), as a program's transactionWrite() would encode it.
inline std::vector<uint8_t> vectorWrite(uint32_t container, const std::vector<uint32_t> &path,
                                        const std::string &field, float x, float y, float z,
                                        const std::string &callback = "") {
  std::vector<uint8_t> tx;
  vnet::WireWriter w(tx);
  w.string(callback);
  w.varint(1);
  w.varint(container);
  w.u8(uint8_t(path.size()));
  for (uint32_t step : path) w.varint(step);
  w.u8(uint8_t(field.size()));
  w.bytes(field.data(), field.size());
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
