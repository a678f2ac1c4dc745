// Framed TCP connection on the layer's io_context.
#include "Connection.h"

namespace vnet {

TrafficCounters &trafficCounters() {
  static TrafficCounters counters;
  return counters;
}

namespace {
constexpr size_t kReadChunk = 256u << 10;
constexpr size_t kMaxBuffersPerWrite = 64;
// A peer that lets this much pile up unsent does not keep up; it is closed
// rather than allowed to eat this computer's memory.
constexpr size_t kMaxQueuedBytes = size_t(512) << 20;
}  // namespace

// Counts the connection as open; close() or the destructor takes it off again. Without a readable
// IPv4 remote address the name stays "unknown peer".
Connection::Connection(asio::ip::tcp::socket s, ConnectionOwner *o)
    : socket(std::move(s)), owner(o), readBuffer(kReadChunk),
      received(Clock::now()), sent(Clock::now()) {
  ++trafficCounters().openConnections;
  asio::error_code ec;
  asio::ip::tcp::endpoint remote = socket.remote_endpoint(ec);
  if (!ec && remote.address().is_v4()) {
    remoteIP = remote.address().to_v4().to_uint();
    remotePort = remote.port();
    name = remote.address().to_string() + ":" + std::to_string(remotePort);
  } else {
    name = "unknown peer";
  }
  asio::ip::tcp::endpoint local = socket.local_endpoint(ec);
  if (!ec && local.address().is_v4()) ownIP = local.address().to_v4().to_uint();
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
}

// Reached with open still set only if close() never ran; the count is corrected, but the owner
// gets no onClosed.
Connection::~Connection() {
  if (open) {
    open = false;
    --trafficCounters().openConnections;
  }
}

// Separate from the constructor because readMore() calls shared_from_this(), which needs a
// shared_ptr that already owns the object.
void Connection::start() { readMore(); }

void Connection::readMore() {
  // The captured self keeps the connection alive until the handler has run. The next read starts
  // only at the handler's end, so readBuffer is not overwritten while the decoder works on it.
  auto self = shared_from_this();
  socket.async_read_some(
      asio::buffer(readBuffer), [this, self](const asio::error_code &ec, size_t n) {
        // A pending read still completes after close(), which has already told the owner.
        if (!open) return;
        if (ec) {
          if (decoder.hasPartialFrame())
            close("malformed stream: truncated frame");
          else
            close(ec == asio::error::eof ? "closed by peer" : ec.message());
          return;
        }
        trafficCounters().bytesReceived += int64_t(n);
        received = Clock::now();
        bool ok = decoder.feed(readBuffer.data(), n,
                               [this](const FrameDecoder::Frame &frame) {
                                 // One chunk can hold several frames, and onFrame may close the
                                 // connection; the frames after that are not delivered.
                                 if (open && owner) owner->onFrame(*this, frame);
                               });
        if (!open) return;
        if (!ok) {
          close("malformed stream: " + decoder.error());
          return;
        }
        readMore();
      });
}

void Connection::send(Buffer frame) {
  if (!open || flushThenClose) return;
  // queuedBytes includes frames already handed to the socket, until their write completes. The
  // frame that crosses the limit of 536870912 bytes closes the connection and is not queued.
  queuedBytes += frame->size();
  if (queuedBytes > kMaxQueuedBytes) {
    close("more than " + std::to_string(kMaxQueuedBytes >> 20) +
          " MiB waiting to be sent; the peer does not keep up");
    return;
  }
  queue.push_back(std::move(frame));
  // While a write is running, its completion handler picks up the new frame, so two writes never
  // overlap and frames keep their order.
  if (!writing) writeMore();
}

void Connection::writeMore() {
  if (queue.empty()) {
    if (flushThenClose) {
      // Only the sending direction ends here; reading goes on until the peer closes or an error
      // arrives, and that leads to close().
      asio::error_code ec;
      socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    }
    return;
  }
  std::vector<asio::const_buffer> buffers;
  // With 100 frames queued, 64 go out first and 36 in the next write. The buffers only refer to
  // the frames' bytes, so the entries stay in the queue until completion; new frames join behind
  // them.
  inFlight = std::min(queue.size(), kMaxBuffersPerWrite);
  buffers.reserve(inFlight);
  for (size_t i = 0; i < inFlight; ++i)
    buffers.push_back(asio::buffer(*queue[i]));
  writing = true;
  auto self = shared_from_this();
  asio::async_write(socket, buffers,
                    [this, self](const asio::error_code &ec, size_t n) {
                      writing = false;
                      if (!open) return;
                      if (ec) {
                        close(ec.message());
                        return;
                      }
                      trafficCounters().bytesSent += int64_t(n);
                      sent = Clock::now();
                      for (size_t i = 0; i < inFlight; ++i)
                        queuedBytes -= queue[i]->size();
                      queue.erase(queue.begin(), queue.begin() + long(inFlight));
                      inFlight = 0;
                      writeMore();
                    });
}

void Connection::closeAfterFlush() {
  if (!open || flushThenClose) return;
  flushThenClose = true;
  if (!writing) writeMore();
}

void Connection::close(const std::string &reason) {
  if (!open) return;
  // Cleared before anything else so that a nested close() returns at once. Together with taking
  // owner out before the call, this gives the owner at most one onClosed.
  open = false;
  --trafficCounters().openConnections;
  asio::error_code ec;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket.close(ec);
  ConnectionOwner *o = owner;
  owner = nullptr;
  if (o) o->onClosed(*this, reason);
}

}  // namespace vnet
