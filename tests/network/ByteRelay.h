// A TCP relay on loopback for tests: it listens on a port of its own and
// forwards each connection it accepts to a target port, byte for byte, both
// ways. It can flip bits of one byte on the way and keeps what passed, so a
// test can corrupt a frame on the wire or replay a recorded exchange.
// Connections are relayed one after the other.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

// A connected socket to port on loopback, or -1.
int connectLoopback(uint16_t port);

class ByteRelay {
public:
  enum Direction { TO_TARGET, FROM_TARGET };

  explicit ByteRelay(uint16_t targetPort);
  ~ByteRelay();  // stops the relay and closes everything
  ByteRelay(const ByteRelay &) = delete;
  ByteRelay &operator=(const ByteRelay &) = delete;

  bool listening() const { return listenFd >= 0; }
  uint16_t port() const { return listenPort; }

  // XORs mask into the byte at offset of every connection's stream in that
  // direction (counted from the connection's first byte).
  void corrupt(Direction direction, uint64_t offset, uint8_t mask);
  // What went that way on the first connection, as it was sent (before any
  // corruption).
  std::vector<uint8_t> recorded(Direction direction) const;
  // True once the first connection carried count bytes that way.
  bool waitForBytes(Direction direction, size_t count,
                    std::chrono::milliseconds limit) const;

private:
  void run();
  void relay(int client, int target);

  uint16_t targetPort;
  uint16_t listenPort = 0;
  int listenFd = -1;
  int wakeFds[2] = {-1, -1};
  mutable std::mutex mutex;
  mutable std::condition_variable grown;  // a record grew
  bool haveCorruption = false;
  Direction corruptDirection = TO_TARGET;
  uint64_t corruptOffset = 0;
  uint8_t corruptMask = 0;
  std::vector<uint8_t> record[2];
  bool firstDone = false;
  std::thread thread;
};
