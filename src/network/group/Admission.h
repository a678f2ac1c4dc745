// Admission: who may hold a connection to this computer before it is
// admitted, and how many computers, how often, one source address may
// bring into the group. Every limit of it is a constant below.
//
// Unfinished connections. A connection that this computer accepted and has
// not admitted yet (no member, observer or recovering survivor: it has not
// finished the group handshake and its hello or RECOVER, or it was refused
// and is closing) holds one of kMaxUnfinishedConnections places, and at
// most kMaxUnfinishedPerSource of them come from one address. A new
// connection is never turned away because such connections hold the
// places: the oldest unfinished one of its own address makes room when
// that address holds its share, else the oldest of an address that is no
// member's. The group's own members (a survivor that reports after a lost
// sequencer, a member's second program) thus never make room for
// strangers; only when every place is held from members' addresses is a
// stranger's new connection closed instead. Until a connection is admitted
// it reads through a small buffer and takes only small frames and records
// (Connection::greet()); a survivor's RECOVER is checked (this group, a
// member of its list) before it is greeted.
//
// Per source address. A hello is refused (with the layer's refusal, whose
// text the refused computer prints) when its address already has
// kMaxMembersPerSource members or kMaxObserversPerSource observers in the
// group, when it joins faster than its allowance (kJoinBurst at once, then
// one per kJoinInterval, for members and observers apart), or while it waits
// after a drop: a computer the group dropped (it broke the wire format, did
// not keep up, fell silent, broke the rights) waits kFirstRejoinWait before
// it may come back; an address dropped kDropsBeforeSourceWait times within
// kDropMemory waits as a whole, twice as long at each further drop, up to
// kMaxRejoinWait. Each refusal gives one line on this side, at most one of
// a kind a second with the others counted (transport/Diagnostics).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "group/GroupServices.h"
#include "group/GroupState.h"
#include "transport/Connection.h"

namespace vnet {

class ObserverFeed;

// The numbers. A real classroom never reaches any of them: a class of 30
// computers behind one NAT address joins, recovers after a lost sequencer
// or watches all at once within one address's share, with room for a lab
// of twice that or several programs per computer. A single address that
// floods stops far below the group's own limits (kMaxGroupSize).
//
// Accepted connections not yet admitted, at most: at about 5 KiB each
// (a 4 KiB read buffer and the handshake) they cost little, and leave
// descriptors for the members. A joiner finishes within one round trip.
constexpr size_t kMaxUnfinishedConnections = 128;
// Of those, from one address: a class of 30 behind one NAT address that
// all report to the successor at once still fits.
constexpr size_t kMaxUnfinishedPerSource = 32;
// Members of the group from one address (fake members from one address
// stopped at 1,022 only at the group's size).
constexpr size_t kMaxMembersPerSource = 64;
// Observers from one address (a class watching from behind one NAT), at
// this computer: every member feeds observers of its own and counts its
// own, so one address can hold this many at each member (the limits in
// docs/security.md say so).
constexpr size_t kMaxObserversPerSource = 64;
// Joins from one address: kJoinBurst at once (a class joining at the start
// of a lesson), then one every kJoinInterval. Members and observers apart.
constexpr double kJoinBurst = 64;
constexpr auto kJoinInterval = std::chrono::milliseconds(500);
// A dropped computer's wait before it may come back; an observer's search
// for its group lasts longer (Watching.cpp), so a dropped observer comes
// back through a fresh snapshot after it.
constexpr auto kFirstRejoinWait = std::chrono::seconds(3);
// From the third drop of an address within a minute the whole address
// waits, doubling at each further drop up to a minute.
constexpr int kDropsBeforeSourceWait = 3;
constexpr auto kDropMemory = std::chrono::seconds(60);
constexpr auto kMaxRejoinWait = std::chrono::seconds(60);
// Addresses remembered at most (their allowances and waits); addresses with
// nothing to remember are forgotten first.
constexpr size_t kMaxSourcesRemembered = 4096;

class Admission {
public:
  using ConnectionPtr = std::shared_ptr<Connection>;

  Admission(const GroupServices &net, const GroupState &state, const ObserverFeed &feed)
      : net(net), state(state), feed(feed) {}

  // A connection just accepted from ip: makes room for it among the
  // unfinished ones (closing the one that gives way). False: every place
  // is held from members' addresses and ip is none; close the new one.
  bool makeRoom(uint32_t ip);
  // Whether a hello from c (id, observer or member) may be admitted now:
  // empty when it may (and then counted as a join of its address), else
  // the refusal's text. Writes the group side's line itself.
  std::string checkJoin(const Connection &c, uint64_t id, bool observer);
  // The group closed an admitted member's or observer's connection for a
  // reason of its own: the computer (and, after repeated drops, its
  // address) waits before it may come back.
  void dropped(const Connection &c);
  // A connection of this computer's accepting that is not admitted.
  static bool unfinished(const Connection &c) {
    return c.incoming && !c.isGreeted() && c.isOpen();
  }

private:
  struct Source {
    double memberJoins = kJoinBurst;
    double observerJoins = kJoinBurst;
    Clock::time_point refilled;
    int drops = 0;
    Clock::time_point lastDrop;
    Clock::duration sourceWait{};
    Clock::time_point waitUntil;  // the whole address
    // Computers of this address that wait, by id, until when.
    std::vector<std::pair<uint64_t, Clock::time_point>> waiting;
  };
  Source &source(uint32_t ip, Clock::time_point now);
  void forgetIdle(Clock::time_point now);
  bool isMemberAddress(uint32_t ip) const;
  void refusedLine(const Connection &c, const std::string &why);

  const GroupServices &net;
  const GroupState &state;
  const ObserverFeed &feed;
  std::unordered_map<uint32_t, Source> sources;
};

}  // namespace vnet
