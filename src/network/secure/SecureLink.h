// One connection's byte stream as the layer sees it: the group handshake
// first, then the layer's frames, in sealed records when the group is
// closed and as they are when it is open. Socket-free: the connection hands
// in what it read and sends what it is given, so plugging the closed group
// into a connection is a handful of calls:
//
//   link = SecureLink(outgoing ? INITIATOR : RESPONDER, groupKey);
//   write(link.start());
//   on read:  ok = link.receive(data, n, out, onFrame);
//             write(out);                  // may hold a refusal: first
//             if (!ok) closeAfterFlush(link.error());
//   to send:  (once link.established()) link.wrap(frame, size, out); write(out);
//
// Nothing but handshake bytes may go out before established(); the first
// frame (the layer's hello) follows as soon as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "GroupKey.h"
#include "secure/KeyedHandshake.h"
#include "secure/SecureChannel.h"
#include "wire/Wire.h"

namespace vnet {

class SecureLink {
public:
  SecureLink(KeyedHandshake::Role role, std::shared_ptr<const GroupKey> key);

  // This side's first bytes; call once, before anything else.
  std::vector<uint8_t> start();

  // Takes bytes read from the connection. Appends to toSend what must be
  // written (handshake replies, a refusal) and calls
  // onFrame(const FrameDecoder::Frame &) for every whole frame, in order.
  // Returns false when the connection must close: after writing toSend,
  // since it may hold a refusal the other side should read. error() says
  // why; refusal() tells a handshake refusal from a broken stream.
  template <typename F>
  bool receive(const uint8_t *data, size_t size, std::vector<uint8_t> &toSend,
               F &&onFrame);

  // Appends one frame (header and payload, as beginFrame/finishFrame make
  // it) to out, sealed when the group is closed. False when it cannot go
  // out: before established(), or when the sealing refuses (see
  // SecureChannel::seal); the connection must then close.
  bool wrap(const uint8_t *frame, size_t size, std::vector<uint8_t> &out);

  bool established() const {
    return handshake.outcome() == KeyedHandshake::OPEN || channel;
  }
  bool sealed() const { return channel != nullptr; }
  bool failed() const { return !failure.empty(); }
  // The handshake's failure, NO_FAILURE when the stream broke afterwards.
  KeyedHandshake::Failure refusal() const { return handshake.failure(); }
  const std::string &error() const { return failure; }
  // A record or frame started and not finished: a peer that closes now
  // closed mid-frame.
  bool hasPartialInput() const;
  // The largest frame payload taken (FrameDecoder::setLimit); the layer
  // keeps it small until a connection's hello is accepted.
  // A sealed record is held to the same limit (plus a frame header), so
  // that a key holder cannot make this side buffer more before its hello.
  void setFrameLimit(size_t limit);
  // Bytes held for a record or frame not yet complete.
  size_t pendingBytes() const;

private:
  // Passes frame-stream bytes through the channel (when sealed) and the
  // frame decoder.
  template <typename F> bool frames(const uint8_t *data, size_t size, F &&onFrame);

  KeyedHandshake handshake;
  std::unique_ptr<SecureChannel> channel;
  FrameDecoder decoder;
  size_t frameLimit = kMaxFramePayload;
  std::string failure;
};

template <typename F>
bool SecureLink::receive(const uint8_t *data, size_t size,
                         std::vector<uint8_t> &toSend, F &&onFrame) {
  if (failed()) return false;
  if (!established()) {
    KeyedHandshake::Step step = handshake.receive(data, size);
    toSend.insert(toSend.end(), step.reply.begin(), step.reply.end());
    switch (handshake.outcome()) {
    case KeyedHandshake::IN_PROGRESS:
      return true;
    case KeyedHandshake::FAILED:
      failure = handshake.failureText();
      return false;
    case KeyedHandshake::SEALED:
      channel = handshake.takeChannel();
      if (channel) channel->setRecordLimit(kFrameHeaderSize + frameLimit);
      break;
    case KeyedHandshake::OPEN:
      break;
    }
    data += step.consumed;
    size -= step.consumed;
  }
  return frames(data, size, onFrame);
}

template <typename F>
bool SecureLink::frames(const uint8_t *data, size_t size, F &&onFrame) {
  if (size == 0) return true;
  if (!channel) {
    if (decoder.feed(data, size, onFrame)) return true;
    failure = "malformed stream: " + decoder.error();
    return false;
  }
  bool framesOk = true;
  const bool recordsOk =
      channel->feed(data, size, [&](const uint8_t *plain, size_t plainSize) {
        if (framesOk) framesOk = decoder.feed(plain, plainSize, onFrame);
      });
  if (!recordsOk) {
    failure = "sealed stream: " + channel->error();
    return false;
  }
  if (!framesOk) {
    failure = "malformed stream: " + decoder.error();
    return false;
  }
  return true;
}

}  // namespace vnet
