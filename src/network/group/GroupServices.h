// What the roles of the group's network side get from the core that runs
// them (GroupCore), and nothing more: the connection this computer follows,
// the open connections to look at, opening a connection of its own, closing
// one that broke the format, handing an entry to the application's thread,
// work for a later turn of the network thread, the failure timeout. The
// member list and the order are not here: they are the GroupState's, which
// the roles are given beside this. An abstract class, so that a role's
// decisions can be driven without sockets.
//
// The role of each connection (Link::Role) says which role its frames and
// its close go to.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "group/WriteRights.h"
#include "transport/Connection.h"
#include "transport/Handover.h"
#include "transport/NetworkThread.h"
#include "wire/Wire.h"

namespace vnet {

// Settings the application's thread writes and the network thread reads.
struct CoreSettings {
  std::atomic<int64_t> timeoutMs{50000};
  std::atomic<int64_t> latencyMs{0};
  std::atomic<uint64_t> applicationTag{0};
  std::atomic<bool> admissionOpen{true};
  std::atomic<bool> verifyReads{true};
  // This computer joins groups as an observer (Watching.cpp).
  std::atomic<bool> observer{false};
  // Who may write what (WriteRights.h); the sequencer checks it.
  SharedRights rights;
};

struct Link {
  enum Role : uint8_t { STRANGER, MEMBER, SEQUENCER, JOINING, DONE,
                        CANDIDATE,    // a survivor's link to the successor
                        RECOVERING,   // the successor's link to a survivor
                        OBSERVER,     // the sequencer's link to an observer
                        WATCHED };    // an observer's link to the sequencer
  static Role roleOf(const Connection &c) { return Role(c.role); }
  static void setRole(Connection &c, Role r) { c.role = r; }
};

// A whole frame of type around payload.
Buffer makeFrame(FrameType type, const std::vector<uint8_t> &payload);

class GroupServices {
public:
  using ConnectionPtr = std::shared_ptr<Connection>;

  virtual ~GroupServices() = default;

  // The computer this one follows: its sequencer (a member), the computer
  // that feeds it (an observer), or the successor that took it in; null
  // while it sequences or looks for a group.
  virtual const ConnectionPtr &sequencer() const = 0;
  virtual void follow(ConnectionPtr c) = 0;
  // This computer gives the group its order (it follows nobody and takes
  // over from nobody).
  virtual bool isSequencer() const = 0;
  // Every open connection.
  virtual const std::vector<ConnectionPtr> &connections() const = 0;
  // A connection this computer made over socket, in role, greeted (a
  // member's buffers); its session starts with beginSession.
  virtual ConnectionPtr adopt(asio::ip::tcp::socket socket, Link::Role role) = 0;
  // Starts c's group handshake; what ready() sends waits until it has ended.
  virtual void beginSession(const ConnectionPtr &c, const std::function<void()> &ready) = 0;
  // Closes c for breaking the protocol, with a line.
  virtual void malformed(const ConnectionPtr &c, const std::string &why) = 0;
  // Hands an entry (or a notice) to the application's thread.
  virtual void deliver(Delivery &&d) = 0;
  // Work for later on the network thread, and the core's life that its
  // handlers are tied to: neither runs after the core has ended.
  virtual void post(std::function<void()> work) = 0;
  virtual const Lifeline &lifeline() const = 0;
  virtual asio::io_context &io() = 0;
  virtual Clock::duration failureTimeout() const = 0;
  virtual Handover &handover() = 0;
  virtual CoreSettings &settings() = 0;
};

}  // namespace vnet
