// What the web view may hold at once, and who makes room for whom.
//
// The web server shares the process's file descriptors with the group: a
// descriptor taken by a browser is one the group cannot take for a joining
// computer or for a failover. So every connection of the web view counts,
// from its accept on:
//  - HTTP connections (a request in progress, or a keep-alive waiting for
//    the next one) and streams together are held to a total, which the
//    server also keeps within half of the descriptors that were free at its
//    start (the other half is the group's reserve);
//  - one address holds at most a share of the HTTP connections, and at most
//    a share of the streams, so that one address cannot take every place;
//  - the streams in all are held to the cap on browsers.
// A new connection beyond the total or its address's share takes the place
// of the connection of that scope that has waited longest for a request (an
// idle keep-alive, or one that never finished its request): browsers open
// such connections again at no cost to anyone. Where none waits, the new
// one is refused with an answer (503), and while a few refusals are being
// answered the server takes no new connection at all (they wait in the
// system's backlog, costing no descriptor).
// Connections from this machine itself (a TLS proxy in front brings every
// browser from there) count toward the totals only, unless the limits say
// otherwise.
//
// This unit decides; it knows no sockets and no clock but the times it is
// given. The server's thread alone calls it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace vweb {

struct WebLimits {
  int connections = 256;           // HTTP connections and streams together
  int connectionsPerAddress = 16;  // HTTP connections (not streams) of one address
  int browsers = 100;              // streams
  int browsersPerAddress = 10;     // streams of one address
  bool limitLoopback = false;      // the per-address shares also for loopback
};

class WebBudget {
public:
  using Clock = std::chrono::steady_clock;
  using Id = uint64_t;  // a connection; 0 is none

  explicit WebBudget(WebLimits limits = WebLimits()) : limits(limits) {}

  // A new connection from address (its text, "a.b.c.d" or an IPv6 text).
  // Admitted: id is the new connection's (waiting for a request since now),
  // and evict, when not 0, the connection whose place it takes; the caller
  // closes that one now, and it has already been released. Refused: id 0.
  struct Admission {
    Id id = 0;
    Id evict = 0;
  };
  Admission admitConnection(const std::string &address, bool loopback,
                            Clock::time_point now);

  // Whether an HTTP connection waits for a request (and since when): only
  // such a connection makes room for a new one.
  void setWaiting(Id id, bool waiting, Clock::time_point now);

  // Whether the connection may become a stream; admitStream makes it one
  // (OK: it counts as a stream from then on).
  enum StreamAnswer { STREAM_OK, STREAM_FULL, STREAM_ADDRESS_FULL };
  StreamAnswer canStream(Id id) const;
  StreamAnswer admitStream(Id id);

  // The connection is gone (closed, refused, ended); unknown ids are ignored.
  void release(Id id);

  int connectionCount() const { return int(connections.size()); }
  int streamCount() const { return streams; }
  // The streams of the address of connection id.
  int streamsOfAddressOf(Id id) const;
  const WebLimits &getLimits() const { return limits; }

private:
  struct Connection {
    std::string address;
    bool limited = true;  // under its address's shares
    bool stream = false;
    bool waiting = true;
    Clock::time_point waitingSince;
  };
  struct AddressUse {
    int http = 0;
    int streams = 0;
  };
  // The connection that has waited longest for a request, of address (or
  // of any address when address is null); 0 when none waits.
  Id oldestWaiting(const std::string *address) const;
  void forget(std::map<Id, Connection>::iterator found);

  WebLimits limits;
  std::map<Id, Connection> connections;
  std::map<std::string, AddressUse> addresses;
  int streams = 0;
  Id nextId = 1;
};

}  // namespace vweb
