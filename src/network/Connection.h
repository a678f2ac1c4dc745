// One TCP connection of the layer: frames in, frames out, one write in flight
// behind a queue. It knows nothing of Coin; its owner gets the frames. Every
// call happens on the network thread.
#pragma once

#include <asio.hpp>

#include <atomic>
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

// What a connection does to every frame on its way out and in, once set:
// the place for a keyed handshake and authenticated encryption. seal()
// turns a whole frame into the frame that goes on the wire; open() turns a
// received frame back, or returns false to reject it (the connection then
// closes as malformed). Without a transform frames travel as they are.
class FrameTransform {
public:
  virtual ~FrameTransform() = default;
  virtual Buffer seal(Buffer frame) = 0;
  virtual bool open(const FrameDecoder::Frame &in, std::vector<uint8_t> &payload,
                    uint8_t &type, std::string &error) = 0;
};

// Read from the application's thread (tnGet), written by the network thread.
struct TrafficCounters {
  std::atomic<int64_t> bytesSent{0};
  std::atomic<int64_t> bytesReceived{0};
  std::atomic<int64_t> openConnections{0};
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

  // Until its hello is accepted a connection reads through a small buffer
  // and takes only small frames; greet() lifts both limits.
  void greet();
  bool isGreeted() const { return greeted; }
  // Flow control: no reads while paused, so TCP slows the peer down.
  void pauseReading();
  void resumeReading();
  void setTransform(std::unique_ptr<FrameTransform> t) { transform = std::move(t); }

  bool isOpen() const { return open; }
  bool idle() const { return queue.empty() && !writing; }
  size_t queuedBytes() const { return queued; }
  // When the oldest frame still waiting to be sent was queued (now when
  // nothing waits).
  Clock::time_point oldestQueued() const;
  Clock::time_point lastReceive() const { return received; }  // a whole frame
  Clock::time_point lastSend() const { return sent; }
  Clock::time_point openedAt() const { return opened; }
  const std::string &peerName() const { return name; }
  uint32_t peerIP() const { return remoteIP; }
  uint16_t peerPort() const { return remotePort; }
  uint32_t localIP() const { return ownIP; }  // this side's address
  // Memory this connection holds for reading.
  size_t readMemory() const { return readBuffer.capacity() + decoder.pendingBytes(); }

  // Owner's bookkeeping.
  uint64_t memberId = 0;
  uint64_t acked = 0;  // stream entries the member says it has
  uint8_t role = 0;

private:
  void readMore();
  void writeMore();
  void deliver(const FrameDecoder::Frame &frame);

  asio::ip::tcp::socket socket;
  ConnectionOwner *owner;
  FrameDecoder decoder;
  std::vector<uint8_t> readBuffer;
  std::vector<uint8_t> openedFrame;  // scratch for the transform
  std::deque<std::pair<Buffer, Clock::time_point>> queue;
  std::unique_ptr<FrameTransform> transform;
  size_t inFlight = 0;
  size_t queued = 0;
  bool writing = false;
  bool reading = false;
  bool paused = false;
  bool open = true;
  bool greeted = false;
  bool flushThenClose = false;
  Clock::time_point received, sent, opened;
  std::string name;
  uint32_t remoteIP = 0;
  uint32_t ownIP = 0;
  uint16_t remotePort = 0;
};

}  // namespace vnet
