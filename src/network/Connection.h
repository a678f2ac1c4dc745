// One TCP connection of the layer: frames in, frames out, one write in flight
// behind a queue. It knows nothing of Coin; its owner gets the frames.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Wire.h"

namespace vnet {

using Clock = std::chrono::steady_clock;
using Buffer = std::shared_ptr<const std::vector<uint8_t>>;

class Connection;

class ConnectionOwner {
public:
  virtual ~ConnectionOwner() = default;
  virtual void onFrame(Connection &connection, const FrameDecoder::Frame &frame) = 0;
  // Called once, when the connection has closed (by either side or on error).
  virtual void onClosed(Connection &connection, const std::string &reason) = 0;
};

struct TrafficCounters {
  int64_t bytesSent = 0;
  int64_t bytesReceived = 0;
  int64_t openConnections = 0;
};
TrafficCounters &trafficCounters();

class Connection : public std::enable_shared_from_this<Connection> {
public:
  Connection(asio::ip::tcp::socket socket, ConnectionOwner *owner);
  ~Connection();

  void start();  // begins reading
  void send(Buffer frame);
  // Sends what is queued, then half-closes; the connection closes when the
  // peer closes its side.
  void closeAfterFlush();
  // Closes at once. The owner hears of it through onClosed.
  void close(const std::string &reason);
  void detach() { owner = nullptr; }

  bool isOpen() const { return open; }
  bool idle() const { return queue.empty() && !writing; }
  Clock::time_point lastReceive() const { return received; }
  Clock::time_point lastSend() const { return sent; }
  const std::string &peerName() const { return name; }
  uint32_t peerIP() const { return remoteIP; }
  uint16_t peerPort() const { return remotePort; }
  uint32_t localIP() const { return ownIP; }  // this side's address

  // Owner's bookkeeping.
  uint64_t memberId = 0;
  bool greeted = false;    // the peer's hello was accepted
  bool outgoing = false;

private:
  void readMore();
  void writeMore();

  asio::ip::tcp::socket socket;
  ConnectionOwner *owner;
  FrameDecoder decoder;
  std::vector<uint8_t> readBuffer;
  std::deque<Buffer> queue;
  size_t inFlight = 0;
  size_t queuedBytes = 0;
  bool writing = false;
  bool open = true;
  bool flushThenClose = false;
  Clock::time_point received, sent;
  std::string name;
  uint32_t remoteIP = 0;
  uint32_t ownIP = 0;
  uint16_t remotePort = 0;
};

}  // namespace vnet
