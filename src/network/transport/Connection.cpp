// Framed TCP connection on the layer's io_context.
#include "transport/Connection.h"

namespace vnet {

TrafficCounters &trafficCounters() {
  static TrafficCounters counters;
  return counters;
}

std::shared_ptr<std::vector<uint8_t>> recycledBuffer() {
  return std::shared_ptr<std::vector<uint8_t>>(
      new std::vector<uint8_t>(takeSpareBuffer()), [](std::vector<uint8_t> *v) {
        giveSpareBuffer(*v);
        delete v;
      });
}

namespace {
// Read buffers: small for a stranger, large for a member's stream.
constexpr size_t kGreetingReadChunk = 4u << 10;
constexpr size_t kReadChunk = 256u << 10;
constexpr size_t kMaxBuffersPerWrite = 64;
// A write completes, and lastSend() moves, only once all its bytes are out:
// about this much a write lets the owner tell a peer that takes data slowly
// from one that takes none (up to 64 frames of a batch would be 16 MiB).
constexpr size_t kMaxBytesPerWrite = 1u << 20;
// Last resort against a peer that does not read: the owner's own bounds
// (per member, far lower) normally act long before this.
constexpr size_t kMaxQueuedBytes = size_t(256) << 20;
}  // namespace

Connection::Connection(asio::ip::tcp::socket s, ConnectionOwner *o,
                       std::unique_ptr<SecureLink> l)
    : socket(std::move(s)), owner(o), readBuffer(kGreetingReadChunk),
      link(std::move(l)), received(Clock::now()), sent(Clock::now()),
      opened(Clock::now()) {
  ++trafficCounters().openConnections;
  decoder.setLimit(kMaxGreetingPayload);
  if (link) link->setFrameLimit(kMaxGreetingPayload);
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

Connection::~Connection() {
  if (open) {
    open = false;
    --trafficCounters().openConnections;
  }
}

void Connection::start() {
  if (link) {
    std::vector<uint8_t> first = link->start();
    if (!first.empty())
      queueBytes(std::make_shared<const std::vector<uint8_t>>(std::move(first)));
  }
  readMore();
}

void Connection::greet() {
  if (greeted) return;
  greeted = true;
  decoder.setLimit(kMaxFramePayload);
  if (link) link->setFrameLimit(kMaxFramePayload);
  // The buffer grows once the read in progress (if any) has completed.
}

void Connection::pauseReading() { paused = true; }

void Connection::resumeReading() {
  if (!paused) return;
  paused = false;
  // Time spent paused was this computer's doing, not the peer's silence.
  received = Clock::now();
  if (open && !reading) readMore();
}

Clock::time_point Connection::oldestQueued() const {
  return queue.empty() ? Clock::now() : queue.front().second;
}

void Connection::deliver(const FrameDecoder::Frame &frame) {
  if (!open || !owner) return;
  // Whole frames keep a connection alive, not a trickle of bytes.
  received = Clock::now();
  owner->onFrame(*this, frame);
}

// Bytes read go through the link: the handshake, then the frame stream.
// False when the connection must close; a handshake refusal has then been
// dealt with already.
bool Connection::fromLink(size_t n) {
  std::vector<uint8_t> reply;
  // The handshake's last message and what waited for its end go out before
  // anything the frames that came with it make this side send.
  auto flush = [this, &reply] {
    if (!open) return;
    if (!reply.empty())
      queueBytes(std::make_shared<const std::vector<uint8_t>>(std::move(reply)));
    reply.clear();
    if (link->established() && !held.empty()) releaseHeld();
  };
  bool ok = link->receive(readBuffer.data(), n, reply,
                          [this, &flush](const FrameDecoder::Frame &frame) {
                            flush();
                            deliver(frame);
                          });
  flush();
  if (ok) return true;
  if (!open) return false;
  if (link->refusal() == KeyedHandshake::NO_FAILURE) {
    close(link->error());  // the frame stream broke: nothing more of it counts
    return false;
  }
  // What the link owes the peer (its refusal) goes out first; the peer
  // closes on reading it, and so does this side.
  refused = true;
  held.clear();
  ConnectionOwner *o = owner;
  if (o) o->onRefused(*this, link->error());
  closeAfterFlush();
  return false;
}

void Connection::releaseHeld() {
  std::vector<Buffer> frames;
  frames.swap(held);
  for (Buffer &frame : frames) send(std::move(frame));
}

void Connection::readMore() {
  if (!open || paused || reading) return;
  if (greeted && readBuffer.size() < kReadChunk) readBuffer.resize(kReadChunk);
  reading = true;
  auto self = shared_from_this();
  socket.async_read_some(
      asio::buffer(readBuffer), [this, self](const asio::error_code &ec, size_t n) {
        reading = false;
        if (!open) return;
        if (ec) {
          // A peer that goes away in the middle of a frame has closed its
          // connection like any other; only bytes that break the format
          // are malformed.
          peerEnded = true;
          close(ec == asio::error::eof ? "closed by peer" : ec.message());
          return;
        }
        trafficCounters().bytesReceived += int64_t(n);
        if (refused) {
          readMore();  // until the peer closes; nothing it sends counts
          return;
        }
        if (link) {
          if (fromLink(n) && open) readMore();
          return;
        }
        bool ok = decoder.feed(readBuffer.data(), n,
                               [this](const FrameDecoder::Frame &frame) {
                                 deliver(frame);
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
  if (link) {
    if (!link->established()) {
      held.push_back(std::move(frame));
      return;
    }
    if (!held.empty()) releaseHeld();
    if (link->sealed()) {
      auto sealed = std::make_shared<std::vector<uint8_t>>();
      sealed->reserve(frame->size() + kSealOverhead);
      if (!link->wrap(frame->data(), frame->size(), *sealed)) {
        close("malformed stream: a frame of " + std::to_string(frame->size()) +
              " bytes could not be sealed");
        return;
      }
      frame = std::move(sealed);
    }
  }
  queueBytes(std::move(frame));
}

void Connection::queueBytes(Buffer frame) {
  queued += frame->size();
  if (queued > kMaxQueuedBytes) {
    close("more than " + std::to_string(kMaxQueuedBytes >> 20) +
          " MiB waiting to be sent; the peer does not keep up");
    return;
  }
  queue.emplace_back(std::move(frame), Clock::now());
  if (!writing) writeMore();
}

void Connection::writeMore() {
  if (queue.empty()) {
    if (flushThenClose) {
      asio::error_code ec;
      socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    }
    return;
  }
  std::vector<asio::const_buffer> buffers;
  size_t bytes = 0;
  for (inFlight = 0; inFlight < queue.size() && inFlight < kMaxBuffersPerWrite &&
                     (inFlight == 0 || bytes < kMaxBytesPerWrite);
       ++inFlight) {
    buffers.push_back(asio::buffer(*queue[inFlight].first));
    bytes += queue[inFlight].first->size();
  }
  writing = true;
  auto self = shared_from_this();
  asio::async_write(socket, buffers,
                    [this, self](const asio::error_code &ec, size_t n) {
                      writing = false;
                      if (!open) return;
                      if (ec) {
                        peerEnded = true;
                        close(ec.message());
                        return;
                      }
                      trafficCounters().bytesSent += int64_t(n);
                      sent = Clock::now();
                      for (size_t i = 0; i < inFlight; ++i)
                        queued -= queue[i].first->size();
                      queue.erase(queue.begin(), queue.begin() + long(inFlight));
                      inFlight = 0;
                      writeMore();
                    });
}

void Connection::closeAfterFlush() {
  if (!open || flushThenClose) return;
  flushThenClose = true;
  paused = false;
  if (!reading) readMore();  // the peer's close is what ends it
  if (!writing) writeMore();
}

void Connection::close(const std::string &reason) {
  if (!open) return;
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
