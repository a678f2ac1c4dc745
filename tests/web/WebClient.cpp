// The test client on Boost.Beast, each operation run on a private
// io_context for a bounded time.
#include "WebClient.h"

#include <array>
#include <cctype>
#include <cstring>
#include <functional>
#include <fstream>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace webtest {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

tcp::endpoint loopback(uint16_t port) {
  return tcp::endpoint(net::ip::make_address("127.0.0.1"), port);
}

// Runs the context until done is set or the limit passes; then cancels
// what is pending and lets it finish. Returns whether done was set.
bool runUntil(net::io_context &ioc, bool &done, std::chrono::milliseconds limit,
              tcp::socket &socket) {
  // An io_context that has run out of work returns at once from every run call until it is
  // restarted. StreamClient and RawConnection pass the same context here again and again, so
  // without this a second read would never run its handler.
  ioc.restart();
  const auto end = std::chrono::steady_clock::now() + limit;
  // Each pass runs at most one handler, so done is looked at after every step of a longer
  // operation. A result of 0 means that the time is up or that no work is left.
  while (!done && std::chrono::steady_clock::now() < end)
    if (ioc.run_one_until(end) == 0) break;
  if (done) return true;
  beast::error_code ignored;
  // The pending handler writes to locals of the caller by reference, so it has to run before the
  // caller returns. The cancel completes it with operation_aborted, and the second run delivers
  // that. run_for comes back as soon as nothing is pending; the second is only its upper bound.
  socket.cancel(ignored);
  ioc.restart();
  ioc.run_for(std::chrono::seconds(1));
  return false;
}

}  // namespace

HttpReply request(uint16_t port, const std::string &method,
                  const std::string &target,
                  const std::map<std::string, std::string> &fields) {
  // Every early return below hands back this reply as it stands, so status 0 covers a failed
  // connect, a failed write, a timeout and a broken answer alike.
  HttpReply reply;
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::error_code ec;
  stream.socket().connect(loopback(port), ec);
  if (ec) return reply;
  // string_to_verb gives verb::unknown for a method Beast does not know; method_string then puts
  // the caller's own text in the request line. The 11 is HTTP/1.1.
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.method_string(method);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // Set after the default Host, so a caller's own "Host" replaces it instead of adding a second
  // one.
  for (const auto &field : fields) req.set(field.first, field.second);
  // The body is empty. For a POST or PUT this adds Content-Length: 0, which tells the server not
  // to expect one.
  req.prepare_payload();
  http::write(stream, req, ec);
  if (ec) return reply;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Beast stops a response body at 8 MiB by default, and a longer one would end as an error, with
  // status 0. This allows 64 MiB.
  parser.body_limit(64 * 1024 * 1024);
  // An answer to HEAD may name a Content-Length although no body follows. Without the skip the
  // parser would wait for those bytes until the limit.
  if (method == "HEAD") parser.skip(true);
  bool done = false;
  http::async_read(stream, buffer, parser, [&](beast::error_code e, size_t) {
    ec = e;
    done = true;
  });
  if (!runUntil(ioc, done, ANSWER_LIMIT, stream.socket()) || ec) return reply;
  const auto &res = parser.get();
  reply.status = int(res.result_int());
  reply.body = res.body();
  reply.keepAlive = res.keep_alive();
  // Names are lowered so that a test finds a field however the server spells it. Of a field sent
  // twice, only the last value stays in the map.
  for (const auto &field : res) {
    std::string name(field.name_string());
    for (char &c : name) c = char(std::tolower(uint8_t(c)));
    reply.fields[name] = std::string(field.value());
  }
  return reply;
}

std::string exchangeRaw(uint16_t port, const std::string &bytes, bool *timeout) {
  return exchangeRaw(port, bytes, std::string(), timeout);
}

// Reads in a chain: each handler stores its bytes and starts the next read, until an error or the
// end of the connection stops it. Only one read is pending at a time, so all of them can share
// chunk.
std::string exchangeRaw(uint16_t port, const std::string &first,
                        const std::string &then, bool *timeout) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  beast::error_code ec;
  // Cleared before the connect, so a refused connection gives an empty string without a timeout.
  if (timeout) *timeout = false;
  socket.connect(loopback(port), ec);
  if (ec) return std::string();
  net::write(socket, net::buffer(first), ec);
  std::string got;
  std::array<char, 4096> chunk;
  bool ended = false;
  // An empty second step counts as sent already, which turns this into the plain one-step
  // exchange.
  bool thenSent = then.empty();
  std::function<void()> readMore = [&] {
    socket.async_read_some(net::buffer(chunk), [&](beast::error_code e, size_t n) {
      got.append(chunk.data(), n);
      if (e) {
        ended = true;
        return;
      }
      // Searches all that was read, not just the last chunk, as the blank line may be split
      // between two reads. thenSent keeps the second step from being written again on later
      // chunks.
      if (!thenSent && got.find("\r\n\r\n") != std::string::npos) {
        thenSent = true;
        beast::error_code ignored;
        net::write(socket, net::buffer(then), ignored);
      }
      readMore();
    });
  };
  readMore();
  // The cancel inside runUntil sets ended too, so only its return value tells a timeout from a
  // close by the server.
  if (!runUntil(ioc, ended, ANSWER_LIMIT, socket) && timeout) *timeout = true;
  return got;
}

// ioc stands before ws because ws is built on it and must be destroyed first.
class StreamClient::Private {
public:
  net::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  websocket::response_type response;
  beast::flat_buffer buffer;
  int refusedStatus = 0;
  bool smallBuffer = false;
  std::string source;
};

StreamClient::StreamClient() : d(std::make_unique<Private>()) {}
StreamClient::~StreamClient() { close(); }

void StreamClient::setSmallReceiveBuffer() { d->smallBuffer = true; }

void StreamClient::setSourceAddress(const std::string &address) {
  d->source = address;
}

bool StreamClient::open(uint16_t port, const std::string &target,
                        const std::string &origin, const std::string &host) {
  beast::error_code ec;
  tcp::socket &socket = d->ws.next_layer();
  // Opened by hand because the buffer size and the source address must be set on an open socket
  // before it connects.
  socket.open(tcp::v4(), ec);
  if (d->smallBuffer)
    socket.set_option(net::socket_base::receive_buffer_size(4096), ec);
  // Port 0 lets the system pick a free port at that address.
  if (!d->source.empty())
    socket.bind(tcp::endpoint(net::ip::make_address(d->source), 0), ec);
  socket.connect(loopback(port), ec);
  if (ec) return false;
  // The decorator stays with the stream after this call, so it holds its own copy of origin.
  if (!origin.empty())
    d->ws.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type &req) {
          req.set(http::field::origin, origin);
        }));
  bool done = false;
  d->ws.async_handshake(d->response,
                        host.empty() ? "127.0.0.1:" + std::to_string(port) : host,
                        target, [&](beast::error_code e) {
                          ec = e;
                          done = true;
                        });
  if (!runUntil(d->ioc, done, ANSWER_LIMIT, socket)) return false;
  // When the server answers with something other than the upgrade, the handshake fails and the
  // answer is left in response: a 403 gives refusedStatus() 403. A timeout returned earlier and
  // leaves it 0.
  if (ec) {
    d->refusedStatus = int(d->response.result_int());
    return false;
  }
  return true;
}

int StreamClient::refusedStatus() const { return d->refusedStatus; }
const std::string &StreamClient::refusedBody() const {
  return d->response.body();
}

bool StreamClient::read(std::vector<uint8_t> &message,
                        std::chrono::milliseconds limit) {
  bool done = false;
  beast::error_code ec;
  // async_read appends to the buffer; without the clear the last message would stand in front of
  // the new one.
  d->buffer.clear();
  d->ws.async_read(d->buffer, [&](beast::error_code e, size_t) {
    ec = e;
    done = true;
  });
  // On failure message keeps what the caller had in it.
  if (!runUntil(d->ioc, done, limit, d->ws.next_layer()) || ec) return false;
  const auto data = d->buffer.data();
  message.assign(static_cast<const uint8_t *>(data.data()),
                 static_cast<const uint8_t *>(data.data()) + data.size());
  return true;
}

bool StreamClient::sendText(const std::string &text) {
  beast::error_code ec;
  // The text or binary mode stays set on the stream, so both send methods set it before each
  // write.
  d->ws.text(true);
  d->ws.write(net::buffer(text), ec);
  return !ec;
}

bool StreamClient::sendBinary(const std::vector<uint8_t> &bytes) {
  beast::error_code ec;
  d->ws.binary(true);
  d->ws.write(net::buffer(bytes), ec);
  return !ec;
}

// Beast fills in the reason when a read meets the peer's close frame, so the code is there only
// after such a read.
int StreamClient::closeCode() const { return int(d->ws.reason().code); }

// Ends the TCP connection without a WebSocket close frame. Errors are dropped, so the destructor
// may call this again after an explicit close, or on a client that was never opened.
void StreamClient::close() {
  beast::error_code ec;
  d->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  d->ws.next_layer().close(ec);
}

// statm counts in pages, and its second number is the resident part: 2560 pages of 4096 bytes give
// 10485760. If the file cannot be read the result is 0.
size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * size_t(sysconf(_SC_PAGESIZE));
}

// Needs at + 4 <= bytes.size(), as the index is not checked. The bytes 04 03 02 01 give
// 0x01020304. Each byte is widened first, since a shift by 24 in a signed int could reach the sign
// bit.
uint32_t u32At(const std::vector<uint8_t> &bytes, size_t at) {
  return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 |
         uint32_t(bytes[at + 2]) << 16 | uint32_t(bytes[at + 3]) << 24;
}

// Copies the bits instead of converting the number: 0x3FC00000 becomes 1.5.
float f32At(const std::vector<uint8_t> &bytes, size_t at) {
  const uint32_t bits = u32At(bytes, at);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

class RawConnection::Private {
public:
  net::io_context ioc;
  tcp::socket socket{ioc};
  bool connected = false;
};

RawConnection::RawConnection(uint16_t port, const std::string &source)
    : d(std::make_unique<Private>()) {
  beast::error_code ec;
  d->socket.open(tcp::v4(), ec);
  // Each step runs only if the one before succeeded, so a source that cannot be bound leaves the
  // client unconnected rather than coming from another address.
  if (!ec) d->socket.bind(tcp::endpoint(net::ip::make_address(source), 0), ec);
  if (!ec) d->socket.connect(loopback(port), ec);
  d->connected = !ec;
}

RawConnection::~RawConnection() {
  beast::error_code ignored;
  d->socket.close(ignored);
}

bool RawConnection::connected() const { return d->connected; }

bool RawConnection::send(const std::string &bytes) {
  beast::error_code ec;
  net::write(d->socket, net::buffer(bytes), ec);
  return !ec;
}

// When the limit passes, the pending read ends with operation_aborted and closed stays false; the
// bytes read so far are still returned. A later call can read on, as runUntil restarts the
// context.
std::string RawConnection::readUntilClosed(std::chrono::milliseconds limit,
                                           bool &closed) {
  std::string got;
  std::array<char, 4096> chunk;
  closed = false;
  bool ended = false;
  std::function<void()> readMore = [&] {
    d->socket.async_read_some(net::buffer(chunk), [&](beast::error_code e, size_t n) {
      got.append(chunk.data(), n);
      if (e) {
        ended = true;
        // Not the end of the limit: the server's end of the connection.
        closed = e != net::error::operation_aborted;
        return;
      }
      readMore();
    });
  };
  readMore();
  runUntil(d->ioc, ended, limit, d->socket);
  return got;
}

}  // namespace webtest
