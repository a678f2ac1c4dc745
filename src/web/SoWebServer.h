// The web view's server: HTTP for the page's files and one WebSocket stream
// per browser, on a thread of its own (Boost.Beast over Boost's Asio, kept
// apart from the group's standalone Asio).
//
// Threads. The server's thread owns its io_context and every socket; the
// application's thread only calls the set* functions, takeControl and
// getBrowserCount. They meet in two places, each behind its own mutex:
//  - the latest-state exchange: the application hands over finished
//    messages (scene, group, frame); each replaces the one before, nothing
//    queues. A browser is sent the newest frame once it has asked for the
//    next one (its "ready"), and never the same frame twice; the scene and
//    the group are sent on connecting and whenever they change. A browser
//    thus holds at most one message in flight and costs the application
//    nothing: a slow one gets fewer frames, never a backlog.
//  - the control queue, bounded, from the server's thread to the
//    application's, filled only when control is allowed, each page's steps
//    paced (ControlPacer.h).
// A browser whose write has not finished within the stall limit (it stopped
// reading), that sent nothing, not even a pong, within the idle limit, or
// that asks for no next frame within the quiet limit, is disconnected; so
// is one that breaks the page's message rules. Every connection counts
// against a budget (WebBudget.h), so that browsers never take the
// descriptors the group needs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "WebMessages.h"
#include "WebPageFiles.h"

namespace vweb {

class SoWebServer {
public:
  struct Config {
    std::string bindAddress = "0.0.0.0";  // IPv4 or IPv6 text
    uint16_t port = 0;                    // 0: any free port
    PageFiles files;
    // Required in the query of every request (token=...); empty: none.
    std::string token;
    // Control messages allowed. Control needs a token (start() refuses it
    // without one), and the stream then also checks Host and Origin.
    bool control = false;
    // Host names, besides addresses and localhost, under which the page
    // may steer (the name the program printed; a TLS proxy's name).
    std::vector<std::string> hosts;
    // The budget of connections (WebBudget.h): streams, HTTP connections
    // and streams together, and each one address's shares.
    int maxBrowsers = 100;
    int maxConnections = 256;
    int maxConnectionsPerAddress = 16;
    int maxBrowsersPerAddress = 10;
    // Whether loopback peers have per-address shares too (a TLS proxy on
    // this machine brings every browser from loopback).
    bool limitLoopback = false;
    // Descriptors the server may hold at most; -1: half of those free when
    // it starts, the rest kept for the group.
    int descriptorBudget = -1;
    // A stream that was sent a frame and asks for no next one within this
    // limit is closed: a tab nobody looks at, or a script keeping a place.
    std::chrono::milliseconds streamQuietLimit{60000};
    // The pace of one page's control steps (ControlPacer.h).
    double controlRate = 5;
    int controlBurst = 5;
    int controlBacklog = 10;
    // A write to a browser that has not finished within stallLimit: the
    // browser stopped reading, and is disconnected.
    std::chrono::milliseconds stallLimit{5000};
    // The WebSocket opening and closing handshakes' limit, and the time
    // without a byte from a browser after which it is closed (it is pinged
    // halfway, and a browser answers pings even in a hidden tab).
    std::chrono::milliseconds handshakeTimeout{10000};
    std::chrono::milliseconds idleTimeout{30000};
    std::chrono::milliseconds httpTimeout{15000};
    // Limits of a request's header and body, beyond which it gets 400.
    size_t headerLimit = 8192;
    size_t bodyLimit = 1024;
    size_t controlQueueLimit = 64;
    // Lines for standard error (refusals); at most one a second for each
    // reason. Called on the server's thread.
    std::function<void(const std::string &)> log;
    // Called on the server's thread when a browser wants something of the
    // application: it came, it asks for the next frame, or it sent a
    // control. An application that waits for work wakes up here.
    std::function<void()> wake;
  };

  explicit SoWebServer(Config config);
  // Stops the server's thread and closes every connection.
  ~SoWebServer();

  // Binds and starts the server's thread. False with error set when the
  // address cannot be bound.
  bool start(std::string &error);
  void stop();
  // The port bound (useful with port 0).
  uint16_t getPort() const;

  // The latest-state exchange; callable from any one thread.
  void setScene(Bytes message);
  void setGroup(Bytes message);
  void setFrame(Bytes message);

  // Takes the oldest control label a page sent; false when none waits.
  bool takeControl(std::string &label);

  // Browsers connected to the stream now (counted from their upgrade
  // request on). While there are none, the application need not publish
  // frames: the last one is dropped when the last browser goes, and a new
  // browser waits for a frame published after it came.
  int getBrowserCount() const;
  // Browsers dropped so far for not reading (for tests and benchmarks).
  uint64_t getStalledDrops() const;
  // The connections the server holds at most, as start() set it from the
  // configuration and the descriptors free (for tests).
  int getConnectionLimit() const;
  // Connections held now, HTTP and streams (for tests).
  int getConnectionCount() const;

  class Private;

private:
  std::unique_ptr<Private> d;
  SoWebServer(const SoWebServer &) = delete;
  SoWebServer &operator=(const SoWebServer &) = delete;
};

// A fresh token of 128 random bits in hexadecimal.
std::string makeWebToken();

// Whether a and b are equal, in a time that depends only on their lengths.
bool sameToken(const std::string &a, const std::string &b);

// Whether a request's Host names this server, so that a page loaded under
// it may steer: an address (IPv4, or IPv6 in brackets) or localhost with
// port (no port: 80), or one of names (any port, any case). Any other name
// may be a stranger's, resolved to this machine to reach it from a
// visitor's browser.
bool hostIsOwn(const std::string &host, uint16_t port,
               const std::vector<std::string> &names);

// The value of key in a request target's query ("/x?a=1&key=v"), and
// whether it was there.
bool queryValue(const std::string &target, const std::string &key,
                std::string &value);

}  // namespace vweb
