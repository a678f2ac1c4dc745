// The web view's server on Boost.Beast: the acceptor and its budget, one
// HTTP session per connection until it asks for the stream, one stream
// session per browser, a short answer for connections beyond the budget,
// and a sweep that drops browsers that stopped reading or asking.
#include "SoWebServer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <climits>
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

#include "ControlPacer.h"
#include "Descriptors.h"
#include "WebBudget.h"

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
// Connections beyond the budget being answered at once; while this many
// are, the server takes no new connection (they wait in the backlog).
constexpr int REFUSALS_AT_ONCE = 4;
// How long a refused connection is given to take its answer; what it sends
// meanwhile is read and dropped, so that closing does not reset the answer.
constexpr std::chrono::milliseconds REFUSAL_LINGER{1000};
// A paced step that finds the control queue full tries again after this.
constexpr std::chrono::milliseconds CONTROL_QUEUE_RETRY{50};
// The run state (Pause, Resume, Reset) from one page at most this often.
constexpr std::chrono::milliseconds RUN_CONTROL_INTERVAL{200};

class HttpSession;
class StreamSession;
class RefusalSession;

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
  void admit(tcp::socket socket);
  void refusalEnded();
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
  std::map<WebBudget::Id, HttpSession *> httpSessions;
  std::set<StreamSession *> streamSessions;
  std::set<RefusalSession *> refusalSessions;
  WebBudget budget;
  std::atomic<int> connectionLimit{0};
  std::atomic<int> connectionCount{0};
  // No accept in progress while refusals are being answered.
  bool acceptPaused = false;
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

void countConnections(Server &server) {
  server.connectionCount = server.budget.connectionCount();
}

// One browser's stream: scene, group and frames out, small texts in.
class StreamSession : public std::enable_shared_from_this<StreamSession> {
public:
  StreamSession(Server &s, tcp::socket &&socket, WebBudget::Id budgetId)
      : server(s), id(budgetId), peer(peerText(socket)), ws(std::move(socket)),
        controlTimer(ws.get_executor()),
        pacer(s.config.controlRate, s.config.controlBurst,
              s.config.controlBacklog) {
    ++server.browsers;
    server.streamSessions.insert(this);
    server.wakeApplication();
  }
  ~StreamSession() {
    server.streamSessions.erase(this);
    server.budget.release(id);
    countConnections(server);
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
        frameSentAt = Clock::now();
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

  // Whether this browser was sent a frame and has not asked for the next
  // one within the quiet limit. A page that draws asks many times a
  // second; one waiting for the program (no newer frame yet) is not quiet.
  bool quiet(Clock::time_point now) const {
    return open && !closing && !wantFrame && sentFrame != 0 &&
           now - frameSentAt > server.config.streamQuietLimit;
  }

  void closeQuiet() {
    const long seconds = long(std::chrono::duration_cast<std::chrono::seconds>(
                                  server.config.streamQuietLimit)
                                  .count());
    closeWith("the page asked for no frame for " + std::to_string(seconds) +
              " s");
  }

  // Closes the socket under the stream; every pending operation ends.
  void drop() {
    controlTimer.cancel();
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
      if (message.label == "Pause" || message.label == "Resume" ||
          message.label == "Reset") {
        // The group's run state is set, not stepped: nothing to add up. One
        // a page every RUN_CONTROL_INTERVAL; faster clicks change nothing
        // a person could see and are dropped.
        const Clock::time_point now = Clock::now();
        if (now - lastRunControl >= RUN_CONTROL_INTERVAL) {
          lastRunControl = now;
          bool queued = false;
          {
            std::lock_guard<std::mutex> lock(server.controlMutex);
            if (server.controls.size() < server.config.controlQueueLimit) {
              server.controls.push_back(message.label);
              queued = true;
            }
          }
          if (queued) server.wakeApplication();
        }
        break;
      }
      if (!pacer.click(message.label, Clock::now()))
        server.logLimited(
            "pace", "Dropped control clicks from the browser at " + peer +
                        ": more than " +
                        std::to_string(server.config.controlBacklog) +
                        " steps of one parameter already wait.");
      releaseSteps();
      break;
    }
    doRead();
  }

  // Hands the application the steps whose slots have come; the rest wait
  // for a timer.
  void releaseSteps() {
    if (!open || closing || server.stopping) return;
    const Clock::time_point now = Clock::now();
    bool queueFull = false, released = false;
    std::string label;
    while (pacer.waiting()) {
      std::lock_guard<std::mutex> lock(server.controlMutex);
      if (server.controls.size() >= server.config.controlQueueLimit) {
        queueFull = true;
        break;
      }
      if (!pacer.next(label, now)) break;
      server.controls.push_back(label);
      released = true;
    }
    if (released) server.wakeApplication();
    if (!pacer.waiting() || timerArmed) return;
    timerArmed = true;
    controlTimer.expires_at(
        std::max(pacer.nextSlot(now), queueFull ? now + CONTROL_QUEUE_RETRY : now));
    controlTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
      self->timerArmed = false;
      if (!ec) self->releaseSteps();
    });
  }

  void refuse(const char *what) {
    server.logLimited("malformed", "Closed the web view's stream to " + peer +
                                       ": it sent " + what + ".");
    closeWithPolicy();
  }

  void closeWithPolicy() { closeWith(std::string()); }

  void closeWith(const std::string &reason) {
    if (closing) return;
    closing = true;
    closeStart = Clock::now();
    websocket::close_reason why(websocket::close_code::policy_error);
    why.reason = reason;
    ws.async_close(why, [self = shared_from_this()](beast::error_code) {
      self->drop();
    });
  }

  Server &server;
  const WebBudget::Id id;
  std::string peer;
  websocket::stream<beast::tcp_stream> ws;
  net::steady_timer controlTimer;
  ControlPacer pacer;
  Clock::time_point lastRunControl{};
  bool timerArmed = false;
  Clock::time_point frameSentAt;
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
  HttpSession(Server &s, tcp::socket &&socket, WebBudget::Id budgetId)
      : server(s), id(budgetId), stream(std::move(socket)) {
    server.httpSessions[id] = this;
  }
  ~HttpSession() { forget(); }

  void run() { doRead(); }

  void close() {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.close();
  }

  // Another connection takes this one's place: the budget has let it go.
  void evict() {
    server.httpSessions.erase(id);
    id = 0;
    close();
  }

private:
  void forget() {
    if (!id) return;
    server.httpSessions.erase(id);
    server.budget.release(id);
    id = 0;
    countConnections(server);
  }

  void doRead() {
    if (server.stopping) return;
    server.budget.setWaiting(id, true, Clock::now());
    parser.emplace();
    parser->header_limit(uint32_t(server.config.headerLimit));
    parser->body_limit(server.config.bodyLimit);
    stream.expires_after(server.config.httpTimeout);
    http::async_read(stream, buffer, *parser,
                     beast::bind_front_handler(&HttpSession::onRead,
                                               shared_from_this()));
  }

  void onRead(beast::error_code ec, size_t) {
    server.budget.setWaiting(id, false, Clock::now());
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
    switch (server.budget.canStream(id)) {
    case WebBudget::STREAM_OK:
      break;
    case WebBudget::STREAM_FULL:
      return reply(http::status::service_unavailable,
                   "This view is full (" +
                       std::to_string(server.budget.streamCount()) +
                       " browsers watch already).\n",
                   version, true);
    case WebBudget::STREAM_ADDRESS_FULL:
      return reply(http::status::service_unavailable,
                   "This view is full (" +
                       std::to_string(server.budget.streamsOfAddressOf(id)) +
                       " browsers watch from this address already).\n",
                   version, true);
    }
    if (!websocket::is_upgrade(request))
      return reply(http::status::bad_request,
                   "This address is the web view's WebSocket stream.\n",
                   version, true);
    if (server.config.control) {
      // With control, a page from elsewhere must not drive the group through
      // a visitor's browser: the stream takes only its own page, also when
      // a TLS proxy in front serves it as https, and only under a name of
      // this program's, not one a stranger has pointed at this machine.
      const std::string origin(request[http::field::origin]);
      const std::string host(request[http::field::host]);
      if (!hostIsOwn(host, server.port, server.config.hosts))
        return reply(http::status::forbidden,
                     "The stream takes control only under the address the "
                     "program printed.\n",
                     version, true);
      if (host.empty() ||
          (origin != "http://" + host && origin != "https://" + host))
        return reply(http::status::forbidden,
                     "The stream accepts only its own page.\n", version, true);
    }
    server.budget.admitStream(id);  // checked above, nothing since
    // The place is the stream's from here on.
    server.httpSessions.erase(id);
    const WebBudget::Id streamId = id;
    id = 0;
    std::make_shared<StreamSession>(server, stream.release_socket(), streamId)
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
  WebBudget::Id id;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
};

// A connection beyond the budget: a short 503, then closed. What the
// client sends meanwhile is read and dropped for a moment, so that the
// close does not reset the connection before the answer is read.
class RefusalSession : public std::enable_shared_from_this<RefusalSession> {
public:
  RefusalSession(Server &s, tcp::socket &&socket)
      : server(s), socket(std::move(socket)), timer(server.ioc) {
    server.refusalSessions.insert(this);
    answer = "HTTP/1.1 503 Service Unavailable\r\n"
             "Content-Type: text/plain; charset=utf-8\r\n"
             "Cache-Control: no-store\r\n"
             "X-Content-Type-Options: nosniff\r\n"
             "Referrer-Policy: no-referrer\r\n"
             "Retry-After: 5\r\n"
             "Connection: close\r\n";
    const std::string body =
        "This view is busy: it holds all the connections it may; try again "
        "in a moment.\n";
    answer += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    answer += body;
  }
  ~RefusalSession() {
    server.refusalSessions.erase(this);
    server.refusalEnded();
  }

  void run() {
    timer.expires_after(REFUSAL_LINGER);
    timer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->close();
    });
    net::async_write(socket, net::buffer(answer),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->close();
                       beast::error_code ignored;
                       self->socket.shutdown(tcp::socket::shutdown_send, ignored);
                       self->drain();
                     });
  }

  void close() {
    beast::error_code ec;
    timer.cancel();
    socket.close(ec);
  }

private:
  void drain() {
    socket.async_read_some(net::buffer(sink),
                           [self = shared_from_this()](beast::error_code ec, size_t) {
                             if (ec) return self->close();
                             self->drain();
                           });
  }

  Server &server;
  tcp::socket socket;
  net::steady_timer timer;
  std::string answer;
  std::array<char, 1024> sink{};
};

}  // namespace

void SoWebServer::Private::doAccept() {
  if (stopping || acceptPaused) return;
  acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) {
    if (stopping || ec == net::error::operation_aborted) return;
    if (ec) {
      acceptTimer.expires_after(ACCEPT_RETRY);
      acceptTimer.async_wait([this](beast::error_code e) {
        if (!e) doAccept();
      });
      return;
    }
    admit(std::move(socket));
    if (int(refusalSessions.size()) >= REFUSALS_AT_ONCE) {
      acceptPaused = true;
      return;
    }
    doAccept();
  });
}

void SoWebServer::Private::admit(tcp::socket socket) {
  beast::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;  // gone already; closing the socket is all there is
  const net::ip::address address = peer.address();
  const WebBudget::Admission admission = budget.admitConnection(
      address.to_string(), address.is_loopback(), Clock::now());
  if (admission.evict) {
    const auto found = httpSessions.find(admission.evict);
    if (found != httpSessions.end()) found->second->evict();
  }
  if (!admission.id) {
    logLimited("full", "The web view refused a connection from " +
                           address.to_string() + ": it holds " +
                           std::to_string(budget.connectionCount()) +
                           " connections, none of them idle.");
    std::make_shared<RefusalSession>(*this, std::move(socket))->run();
    return;
  }
  std::make_shared<HttpSession>(*this, std::move(socket), admission.id)->run();
  connectionCount = budget.connectionCount();
}

void SoWebServer::Private::refusalEnded() {
  if (!acceptPaused || stopping) return;
  acceptPaused = false;
  doAccept();
}

void SoWebServer::Private::sweep() {
  if (stopping) return;
  const Clock::time_point now = Clock::now();
  std::vector<StreamSession *> stalled, quiet;
  for (StreamSession *session : streamSessions) {
    if (session->stalled(now))
      stalled.push_back(session);
    else if (session->quiet(now))
      quiet.push_back(session);
  }
  for (StreamSession *session : stalled) {
    ++stalledDrops;
    session->drop();
  }
  for (StreamSession *session : quiet) session->closeQuiet();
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
  std::vector<HttpSession *> http;
  for (const auto &entry : httpSessions) http.push_back(entry.second);
  for (HttpSession *session : http) session->close();
  for (StreamSession *session : std::vector<StreamSession *>(
           streamSessions.begin(), streamSessions.end()))
    session->drop();
  for (RefusalSession *session : std::vector<RefusalSession *>(
           refusalSessions.begin(), refusalSessions.end()))
    session->close();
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
  if (d->config.control && d->config.token.empty()) {
    error = "control needs a token";
    return false;
  }
  // Half of the descriptors free now, at most, for the web view: the rest
  // stay the group's, whatever number of browsers come. The acceptor and
  // the refusals being answered take theirs from the same half.
  int descriptors = d->config.descriptorBudget;
  if (descriptors < 0) {
    const int free = freeDescriptors();
    descriptors = free < 0 ? INT_MAX : free / 2;
  }
  WebLimits limits;
  limits.connections = std::max(
      1, std::min(d->config.maxConnections,
                  descriptors == INT_MAX ? INT_MAX
                                         : descriptors - REFUSALS_AT_ONCE - 1));
  limits.connectionsPerAddress = std::max(1, d->config.maxConnectionsPerAddress);
  limits.browsers = d->config.maxBrowsers;
  limits.browsersPerAddress = std::max(1, d->config.maxBrowsersPerAddress);
  limits.limitLoopback = d->config.limitLoopback;
  d->budget = WebBudget(limits);
  d->connectionLimit = limits.connections;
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

int SoWebServer::getConnectionLimit() const { return d->connectionLimit.load(); }

int SoWebServer::getConnectionCount() const { return d->connectionCount.load(); }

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

bool hostIsOwn(const std::string &host, uint16_t port,
               const std::vector<std::string> &names) {
  std::string name, portText;
  bool hasPort = false;
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos) return false;
    name = host.substr(1, close - 1);
    const std::string rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      hasPort = true;
      portText = rest.substr(1);
    }
    beast::error_code ec;
    net::ip::make_address_v6(name, ec);
    if (ec) return false;
  } else {
    const size_t colon = host.find(':');
    if (colon != std::string::npos && host.find(':', colon + 1) != std::string::npos)
      return false;  // an IPv6 address needs its brackets
    name = host.substr(0, colon);
    if (colon != std::string::npos) {
      hasPort = true;
      portText = host.substr(colon + 1);
    }
  }
  if (name.empty()) return false;
  for (char &c : name) c = char(std::tolower(uint8_t(c)));
  if (hasPort) {
    if (portText.empty() || portText.size() > 5 ||
        !std::all_of(portText.begin(), portText.end(),
                     [](char c) { return c >= '0' && c <= '9'; }))
      return false;
  }
  for (std::string own : names) {
    for (char &c : own) c = char(std::tolower(uint8_t(c)));
    if (!own.empty() && own == name) return true;
  }
  const unsigned long given = hasPort ? std::stoul(portText) : 80;
  if (given != port) return false;
  if (name == "localhost") return true;
  // An address cannot be a stranger's name for this machine: a page under
  // it came from whoever serves that address and port, this program.
  beast::error_code ec;
  if (host[0] == '[') return true;  // checked above
  net::ip::make_address_v4(name, ec);
  return !ec;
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
