// The web view's server on Boost.Beast: the acceptor, one HTTP session per
// connection until it asks for the stream, one stream session per browser,
// and a sweep that drops browsers that stopped reading.
#include "SoWebServer.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <sodium.h>

namespace vweb {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// How often the sweep looks for stalled browsers.
constexpr std::chrono::milliseconds SWEEP_PERIOD{250};
// A failed accept (out of descriptors, say) is retried after this pause.
constexpr std::chrono::milliseconds ACCEPT_RETRY{100};
// Frames from a page never need more; a larger one is cut off by Beast.
constexpr size_t READ_MESSAGE_MAX = 64 * 1024;

class HttpSession;
class StreamSession;

}  // namespace

class SoWebServer::Private {
public:
  explicit Private(Config c) : config(std::move(c)) {
    if (!config.log)
      config.log = [](const std::string &line) {
        std::fprintf(stderr, "%s\n", line.c_str());
      };
  }

  // One line for reason, unless one was written less than a second ago;
  // the lines held back are counted into the next.
  void logLimited(const std::string &reason, const std::string &line) {
    Refusals &r = refusals[reason];
    const Clock::time_point now = Clock::now();
    if (r.printed && now - r.last < std::chrono::seconds(1)) {
      ++r.heldBack;
      return;
    }
    std::string text = line;
    if (r.heldBack)
      text += " (" + std::to_string(r.heldBack) + " more since the last such line)";
    r.printed = true;
    r.last = now;
    r.heldBack = 0;
    config.log(text);
  }

  void doAccept();
  void sweep();
  void shutdownAll();
  void notifyStreams();
  void publish(SharedBytes &slot, uint64_t &seq, Bytes message);

  Config config;

  // The latest-state exchange (any thread).
  std::mutex latestMutex;
  SharedBytes scene, group, frame;
  uint64_t sceneSeq = 0, groupSeq = 0, frameSeq = 0;
  std::atomic<bool> notifyPending{false};

  void wakeApplication() const {
    if (config.wake) config.wake();
  }

  // The control queue (server thread in, application thread out).
  std::mutex controlMutex;
  std::deque<std::string> controls;

  std::atomic<int> browsers{0};
  std::atomic<uint64_t> stalledDrops{0};

  // The server thread's own.
  struct Refusals {
    bool printed = false;
    Clock::time_point last;
    int heldBack = 0;
  };
  std::map<std::string, Refusals> refusals;
  std::set<HttpSession *> httpSessions;
  std::set<StreamSession *> streamSessions;
  bool stopping = false;

  // Destroyed before the sessions' sets above: handlers still held by the
  // context release their sessions, which leave those sets.
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  net::steady_timer sweepTimer{ioc};
  net::steady_timer acceptTimer{ioc};
  std::thread thread;
  uint16_t port = 0;
  bool running = false;
};

namespace {

using Server = SoWebServer::Private;

bool isHttpParseError(const beast::error_code &ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

std::string peerText(const tcp::socket &socket) {
  beast::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return "?";
  return peer.address().to_string() + ":" + std::to_string(peer.port());
}

// One browser's stream: scene, group and frames out, small texts in.
class StreamSession : public std::enable_shared_from_this<StreamSession> {
public:
  StreamSession(Server &s, tcp::socket &&socket)
      : server(s), peer(peerText(socket)), ws(std::move(socket)) {
    ++server.browsers;
    server.streamSessions.insert(this);
    server.wakeApplication();
  }
  ~StreamSession() {
    server.streamSessions.erase(this);
    // Nobody watches: the application stops publishing frames, so the last
    // one grows old. The next browser waits for a fresh one instead.
    if (--server.browsers == 0) {
      std::lock_guard<std::mutex> lock(server.latestMutex);
      server.frame.reset();
    }
  }

  void accept(http::request<http::string_body> request) {
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout timeouts;
    timeouts.handshake_timeout = server.config.handshakeTimeout;
    timeouts.idle_timeout = server.config.idleTimeout;
    timeouts.keep_alive_pings = true;
    ws.set_option(timeouts);
    ws.binary(true);
    ws.auto_fragment(false);
    ws.read_message_max(READ_MESSAGE_MAX);
    ws.async_accept(request, beast::bind_front_handler(&StreamSession::onAccept,
                                                       shared_from_this()));
  }

  // Sends what is newer than what this browser has, one message at a time.
  void pump() {
    if (!open || closing || writing || server.stopping) return;
    SharedBytes next;
    {
      std::lock_guard<std::mutex> lock(server.latestMutex);
      if (!server.scene) return;  // nothing makes sense before the scene
      if (server.sceneSeq != sentScene) {
        next = server.scene;
        sentScene = server.sceneSeq;
        // The first frame after a scene needs no "ready".
        wantFrame = true;
      } else if (server.group && server.groupSeq != sentGroup) {
        next = server.group;
        sentGroup = server.groupSeq;
      } else if (wantFrame && server.frame && server.frameSeq != sentFrame) {
        next = server.frame;
        sentFrame = server.frameSeq;
        wantFrame = false;
      }
    }
    if (!next) return;
    writing = true;
    writeStart = Clock::now();
    inFlight = std::move(next);
    ws.async_write(net::buffer(*inFlight),
                   beast::bind_front_handler(&StreamSession::onWrite,
                                             shared_from_this()));
  }

  // Whether this browser has kept a write or its closing waiting too long.
  bool stalled(Clock::time_point now) const {
    const auto limit = server.config.stallLimit;
    return (writing && now - writeStart > limit) ||
           (closing && now - closeStart > limit);
  }

  // Closes the socket under the stream; every pending operation ends.
  void drop() {
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).close();
  }

private:
  void onAccept(beast::error_code ec) {
    if (ec) return;
    open = true;
    doRead();
    pump();
  }

  void onWrite(beast::error_code ec, size_t) {
    writing = false;
    inFlight.reset();
    if (ec) return drop();
    pump();
  }

  void doRead() {
    ws.async_read_some(net::buffer(in.data() + got, in.size() - got),
                       beast::bind_front_handler(&StreamSession::onRead,
                                                 shared_from_this()));
  }

  void onRead(beast::error_code ec, size_t bytes) {
    // A closed connection, a timeout, or a frame that breaks the protocol
    // (Beast has answered it with the close code the protocol names).
    if (ec) return drop();
    got += bytes;
    if (!ws.got_text()) return refuse("a binary message");
    if (got > PAGE_MESSAGE_LIMIT) return refuse("a message too long");
    if (!ws.is_message_done()) return doRead();
    const PageMessage message = decodePageMessage(in.data(), got);
    got = 0;
    switch (message.kind) {
    case PageMessage::INVALID:
      return refuse("a malformed message");
    case PageMessage::READY:
      wantFrame = true;
      pump();
      server.wakeApplication();
      break;
    case PageMessage::CONTROL:
      if (!server.config.control) {
        server.logLimited("control",
                          "Refused a control message from the browser at " +
                              peer + ": this web view is read-only (start "
                              "the program with --web-control to allow it).");
        return closeWithPolicy();
      }
      {
        std::lock_guard<std::mutex> lock(server.controlMutex);
        if (server.controls.size() < server.config.controlQueueLimit)
          server.controls.push_back(message.label);
      }
      server.wakeApplication();
      break;
    }
    doRead();
  }

  void refuse(const char *what) {
    server.logLimited("malformed", "Closed the web view's stream to " + peer +
                                       ": it sent " + what + ".");
    closeWithPolicy();
  }

  void closeWithPolicy() {
    if (closing) return;
    closing = true;
    closeStart = Clock::now();
    ws.async_close(websocket::close_reason(websocket::close_code::policy_error),
                   [self = shared_from_this()](beast::error_code) { self->drop(); });
  }

  Server &server;
  std::string peer;
  websocket::stream<beast::tcp_stream> ws;
  std::array<char, PAGE_MESSAGE_LIMIT + 1> in{};
  size_t got = 0;
  uint64_t sentScene = 0, sentGroup = 0, sentFrame = 0;
  bool wantFrame = false;
  bool open = false;
  bool writing = false;
  bool closing = false;
  Clock::time_point writeStart, closeStart;
  SharedBytes inFlight;
};

// One connection's requests until it closes or becomes a stream.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
  HttpSession(Server &s, tcp::socket &&socket) : server(s), stream(std::move(socket)) {
    server.httpSessions.insert(this);
  }
  ~HttpSession() { server.httpSessions.erase(this); }

  void run() { doRead(); }

  void close() {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.close();
  }

private:
  void doRead() {
    if (server.stopping) return;
    parser.emplace();
    parser->header_limit(uint32_t(server.config.headerLimit));
    parser->body_limit(server.config.bodyLimit);
    stream.expires_after(server.config.httpTimeout);
    http::async_read(stream, buffer, *parser,
                     beast::bind_front_handler(&HttpSession::onRead,
                                               shared_from_this()));
  }

  void onRead(beast::error_code ec, size_t) {
    if (ec == http::error::end_of_stream) return close();
    if (ec && isHttpParseError(ec))
      return reply(http::status::bad_request, "Bad request.\n", 11, true);
    if (ec) return close();
    handle(parser->release());
  }

  void handle(http::request<http::string_body> request) {
    const int version = request.version();
    const std::string target(request.target());
    if (target.empty() || target[0] != '/')
      return reply(http::status::bad_request, "Bad request.\n", version, true);
    const std::string path = target.substr(0, target.find('?'));
    const bool keepAlive = request.keep_alive();

    if (!server.config.token.empty()) {
      std::string token;
      if (!queryValue(target, "token", token) ||
          !sameToken(token, server.config.token))
        return reply(http::status::forbidden,
                     "This view needs the address the program printed, with "
                     "its token.\n",
                     version, !keepAlive);
    }
    const http::verb method = request.method();
    if (method != http::verb::get && method != http::verb::head)
      return reply(http::status::method_not_allowed, "Only GET and HEAD.\n",
                   version, !keepAlive);

    if (path == "/stream") return upgrade(std::move(request));

    const PageFile *file = findPageFile(server.config.files, path);
    if (!file)
      return reply(http::status::not_found, "Not found.\n", version, !keepAlive);
    auto response = std::make_shared<http::response<http::string_body>>(
        http::status::ok, version);
    response->set(http::field::content_type, file->contentType);
    setCommonFields(*response);
    if (method == http::verb::head) {
      response->content_length(file->body.size());
    } else {
      response->body() = file->body;
      response->prepare_payload();
    }
    response->keep_alive(keepAlive);
    send(std::move(response));
  }

  void upgrade(http::request<http::string_body> request) {
    const int version = request.version();
    // A browser cannot read why its WebSocket was refused: the page asks
    // again with a plain GET, so a full view says so to both.
    const int browsers = server.browsers.load();
    if (browsers >= server.config.maxBrowsers)
      return reply(http::status::service_unavailable,
                   "This view is full (" + std::to_string(browsers) +
                       " browsers watch already).\n",
                   version, true);
    if (!websocket::is_upgrade(request))
      return reply(http::status::bad_request,
                   "This address is the web view's WebSocket stream.\n",
                   version, true);
    if (server.config.control) {
      // With control, a page from elsewhere must not drive the group through
      // a visitor's browser: the stream takes only its own page, also when
      // a TLS proxy in front serves it as https.
      const std::string origin(request[http::field::origin]);
      const std::string host(request[http::field::host]);
      if (host.empty() ||
          (origin != "http://" + host && origin != "https://" + host))
        return reply(http::status::forbidden,
                     "The stream accepts only its own page.\n", version, true);
    }
    std::make_shared<StreamSession>(server, stream.release_socket())
        ->accept(std::move(request));
  }

  template <typename Response>
  static void setCommonFields(Response &response) {
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    // The address may carry the token: never hand it on.
    response.set("Referrer-Policy", "no-referrer");
  }

  void reply(http::status status, const std::string &text, int version,
             bool closeAfter) {
    auto response =
        std::make_shared<http::response<http::string_body>>(status, version);
    response->set(http::field::content_type, "text/plain; charset=utf-8");
    if (status == http::status::method_not_allowed)
      response->set(http::field::allow, "GET, HEAD");
    setCommonFields(*response);
    response->body() = text;
    response->prepare_payload();
    response->keep_alive(!closeAfter);
    send(std::move(response));
  }

  void send(std::shared_ptr<http::response<http::string_body>> response) {
    const bool closeAfter = response->need_eof();
    stream.expires_after(server.config.httpTimeout);
    http::async_write(stream, *response,
                      [self = shared_from_this(), response,
                       closeAfter](beast::error_code ec, size_t) {
                        if (ec || closeAfter) return self->close();
                        self->doRead();
                      });
  }

  Server &server;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
};

}  // namespace

void SoWebServer::Private::doAccept() {
  if (stopping) return;
  acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) {
    if (stopping || ec == net::error::operation_aborted) return;
    if (ec) {
      acceptTimer.expires_after(ACCEPT_RETRY);
      acceptTimer.async_wait([this](beast::error_code e) {
        if (!e) doAccept();
      });
      return;
    }
    std::make_shared<HttpSession>(*this, std::move(socket))->run();
    doAccept();
  });
}

void SoWebServer::Private::sweep() {
  if (stopping) return;
  const Clock::time_point now = Clock::now();
  std::vector<StreamSession *> stalled;
  for (StreamSession *session : streamSessions)
    if (session->stalled(now)) stalled.push_back(session);
  for (StreamSession *session : stalled) {
    ++stalledDrops;
    session->drop();
  }
  sweepTimer.expires_after(SWEEP_PERIOD);
  sweepTimer.async_wait([this](beast::error_code ec) {
    if (!ec) sweep();
  });
}

void SoWebServer::Private::shutdownAll() {
  stopping = true;
  beast::error_code ec;
  acceptor.close(ec);
  sweepTimer.cancel();
  acceptTimer.cancel();
  for (HttpSession *session : std::vector<HttpSession *>(
           httpSessions.begin(), httpSessions.end()))
    session->close();
  for (StreamSession *session : std::vector<StreamSession *>(
           streamSessions.begin(), streamSessions.end()))
    session->drop();
}

void SoWebServer::Private::notifyStreams() {
  notifyPending = false;
  for (StreamSession *session : std::vector<StreamSession *>(
           streamSessions.begin(), streamSessions.end()))
    session->pump();
}

void SoWebServer::Private::publish(SharedBytes &slot, uint64_t &seq,
                                   Bytes message) {
  auto shared = std::make_shared<const Bytes>(std::move(message));
  {
    std::lock_guard<std::mutex> lock(latestMutex);
    slot = std::move(shared);
    ++seq;
  }
  // One wake-up at a time, however often the application publishes.
  if (!notifyPending.exchange(true))
    net::post(ioc, [this] { notifyStreams(); });
}

SoWebServer::SoWebServer(Config config)
    : d(std::make_unique<Private>(std::move(config))) {}

SoWebServer::~SoWebServer() { stop(); }

bool SoWebServer::start(std::string &error) {
  if (d->running) return true;
  beast::error_code ec;
  const net::ip::address address =
      net::ip::make_address(d->config.bindAddress, ec);
  if (ec) {
    error = "not an address: " + d->config.bindAddress;
    return false;
  }
  const tcp::endpoint endpoint(address, d->config.port);
  d->acceptor.open(endpoint.protocol(), ec);
  if (!ec) d->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) d->acceptor.bind(endpoint, ec);
  if (!ec) d->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error = ec.message();
    beast::error_code ignored;
    d->acceptor.close(ignored);
    return false;
  }
  d->port = d->acceptor.local_endpoint().port();
  d->doAccept();
  d->sweep();
  d->running = true;
  Private *p = d.get();
  d->thread = std::thread([p] {
    // No exception leaves the thread: a handler that throws (out of
    // memory) loses its connection, and the server goes on.
    for (;;) {
      try {
        p->ioc.run();
        return;
      } catch (const std::exception &e) {
        p->config.log(std::string("Web view: ") + e.what());
      }
    }
  });
  return true;
}

void SoWebServer::stop() {
  if (!d->running) return;
  d->running = false;
  Private *p = d.get();
  net::post(d->ioc, [p] { p->shutdownAll(); });
  d->thread.join();
}

uint16_t SoWebServer::getPort() const { return d->port; }

void SoWebServer::setScene(Bytes message) {
  d->publish(d->scene, d->sceneSeq, std::move(message));
}
void SoWebServer::setGroup(Bytes message) {
  d->publish(d->group, d->groupSeq, std::move(message));
}
void SoWebServer::setFrame(Bytes message) {
  d->publish(d->frame, d->frameSeq, std::move(message));
}

bool SoWebServer::takeControl(std::string &label) {
  std::lock_guard<std::mutex> lock(d->controlMutex);
  if (d->controls.empty()) return false;
  label = std::move(d->controls.front());
  d->controls.pop_front();
  return true;
}

int SoWebServer::getBrowserCount() const { return d->browsers.load(); }

uint64_t SoWebServer::getStalledDrops() const { return d->stalledDrops.load(); }

std::string makeWebToken() {
  if (sodium_init() < 0) return std::string();
  unsigned char bits[16];
  randombytes_buf(bits, sizeof bits);
  char hex[sizeof bits * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bits, sizeof bits);
  sodium_memzero(bits, sizeof bits);
  return hex;
}

bool sameToken(const std::string &a, const std::string &b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i)
    difference |= uint8_t(a[i]) ^ uint8_t(b[i]);
  return difference == 0;
}

bool queryValue(const std::string &target, const std::string &key,
                std::string &value) {
  const size_t question = target.find('?');
  if (question == std::string::npos) return false;
  size_t at = question + 1;
  while (at <= target.size()) {
    size_t end = target.find('&', at);
    if (end == std::string::npos) end = target.size();
    const std::string pair = target.substr(at, end - at);
    const size_t equals = pair.find('=');
    if (pair.substr(0, equals) == key) {
      value = equals == std::string::npos ? std::string() : pair.substr(equals + 1);
      return true;
    }
    at = end + 1;
  }
  return false;
}

}  // namespace vweb
