// A small blocking client of the web view for the tests and the benchmark:
// plain HTTP requests, raw bytes, and the WebSocket stream. Every wait is
// bounded: an answer that does not come within the limit is reported as a
// timeout, never waited for without end.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace webtest {

constexpr std::chrono::milliseconds ANSWER_LIMIT{10000};

struct HttpReply {
  int status = 0;  // 0: no answer
  std::string body;
  std::map<std::string, std::string> fields;  // lower-case names
  bool keepAlive = false;
};

// One request on a fresh connection to 127.0.0.1:port.
HttpReply request(uint16_t port, const std::string &method,
                  const std::string &target,
                  const std::map<std::string, std::string> &fields = {});

// Writes bytes on a fresh connection and reads until the server closes it
// (or the limit passes, then "timeout" is set). Returns what was read.
std::string exchangeRaw(uint16_t port, const std::string &bytes, bool *timeout);
// The same in two steps, as a WebSocket client does: first bytes, then,
// once the answer's header has come, then. Returns all that was read.
std::string exchangeRaw(uint16_t port, const std::string &first,
                        const std::string &then, bool *timeout);

// One WebSocket connection to the stream.
class StreamClient {
public:
  StreamClient();
  ~StreamClient();

  // The upgrade. On refusal, false, with the HTTP status and body kept.
  // host: the Host field (default 127.0.0.1:port).
  bool open(uint16_t port, const std::string &target = "/stream",
            const std::string &origin = "", const std::string &host = "");
  // Connects from this loopback address (127.0.0.2, ...); call before open.
  void setSourceAddress(const std::string &address);
  int refusedStatus() const;
  const std::string &refusedBody() const;

  // The next message; false on a timeout, an error or a close (then
  // closeCode() says the peer's code, 0 if none).
  bool read(std::vector<uint8_t> &message,
            std::chrono::milliseconds limit = ANSWER_LIMIT);
  bool sendText(const std::string &text);
  bool sendBinary(const std::vector<uint8_t> &bytes);
  int closeCode() const;
  void close();
  // Stops taking the socket's bytes: shrinks the receive buffer (call
  // before open) so that a server's writes stall soon.
  void setSmallReceiveBuffer();

  class Private;

private:
  std::unique_ptr<Private> d;
};

// A connection that only holds its place: it sends nothing unless told.
class RawConnection {
public:
  // Connects to 127.0.0.1:port from source (a loopback address).
  explicit RawConnection(uint16_t port, const std::string &source = "127.0.0.1");
  ~RawConnection();
  bool connected() const;
  bool send(const std::string &bytes);
  // What the server sends until it closes the connection or the limit
  // passes; closed tells which.
  std::string readUntilClosed(std::chrono::milliseconds limit, bool &closed);

  class Private;

private:
  std::unique_ptr<Private> d;
};

// Resident memory of this process in bytes.
size_t residentBytes();

// Little-endian reading of a message's fields.
uint32_t u32At(const std::vector<uint8_t> &bytes, size_t at);
float f32At(const std::vector<uint8_t> &bytes, size_t at);

}  // namespace webtest
