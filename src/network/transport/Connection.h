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

#include "secure/SecureLink.h"
#include "wire/Wire.h"

namespace vnet {

using Clock = std::chrono::steady_clock;
using Buffer = std::shared_ptr<const std::vector<uint8_t>>;
// A buffer whose memory goes back to the spare buffers (Wire.h) when the
// last reference is dropped: frames sent to members and applied here.
std::shared_ptr<std::vector<uint8_t>> recycledBuffer();

class Connection;

class ConnectionOwner {
public:
  virtual ~ConnectionOwner() = default;
  virtual void onFrame(Connection &connection, const FrameDecoder::Frame &frame) = 0;
  // Called once, when the connection has closed (by either side or on error).
  virtual void onClosed(Connection &connection, const std::string &reason) = 0;
  // The group handshake refused the connection (a key on one side only,
  // keys that differ, a peer that does not speak it); why is the link's
  // sentence. The refusal still goes out to the peer, then the connection
  // closes by itself; onClosed follows.
  virtual void onRefused(Connection &connection, const std::string &why) = 0;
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
  // link: the group handshake and, after it, the frame stream (sealed in a
  // closed group). Null: frames in the clear from the first byte.
  Connection(asio::ip::tcp::socket socket, ConnectionOwner *owner,
             std::unique_ptr<SecureLink> link = nullptr);
  ~Connection();

  void start();  // sends the handshake's first bytes, begins reading
  // Frames sent before the handshake has ended wait for its end.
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
  // The group handshake has ended and frames flow.
  bool established() const { return !link || link->established(); }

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
  size_t readMemory() const {
    return readBuffer.capacity() + (link ? link->pendingBytes() : decoder.pendingBytes());
  }

  // Closed because the peer closed or reset it, or the socket failed; not
  // by this side's close() for a reason of its own.
  bool endedByPeer() const { return peerEnded; }

  // Owner's bookkeeping.
  bool incoming = false;  // accepted from the listener (not connected out)
  uint64_t memberId = 0;
  uint64_t acked = 0;  // stream entries the member says it has
  uint8_t role = 0;

private:
  void readMore();
  void writeMore();
  void deliver(const FrameDecoder::Frame &frame);
  // Queues bytes as they are (handshake messages, sealed records).
  void queueBytes(Buffer bytes);
  bool fromLink(size_t n);
  void releaseHeld();

  asio::ip::tcp::socket socket;
  ConnectionOwner *owner;
  FrameDecoder decoder;
  std::vector<uint8_t> readBuffer;
  std::deque<std::pair<Buffer, Clock::time_point>> queue;
  std::unique_ptr<SecureLink> link;
  std::vector<Buffer> held;  // frames sent before the handshake ended
  bool refused = false;      // the handshake failed; reads are discarded
  size_t inFlight = 0;
  size_t queued = 0;
  bool writing = false;
  bool reading = false;
  bool paused = false;
  bool open = true;
  bool greeted = false;
  bool flushThenClose = false;
  bool peerEnded = false;
  Clock::time_point received, sent, opened;
  std::string name;
  uint32_t remoteIP = 0;
  uint32_t ownIP = 0;
  uint16_t remotePort = 0;
};

}  // namespace vnet
