// A group of computers that replicate field changes by totally ordered
// transactions. A computer is always in a group: alone, it is a group of one
// in the RUNNING state.
#pragma once

#include <Inventor/SbTime.h>
#include <Inventor/lists/SbList.h>

#include "SbInetAddr.h"
#include "SoComputer.h"

class SoNode;
class SoDistributionGroupP;

class SoDistributionGroup {
public:
  enum State {
    NOT_ACTIVE = 0,  // left, or lost the computer that sequences the group
    LISTENING = 1,
    JOINING = 2,
    RUNNING = 3
  };

  // A member that has sent nothing for this long counts as lost and is
  // dropped by the others; losing the sequencer makes process() return
  // NOT_ACTIVE. Computers send heartbeats while idle (every fifth of it, at
  // most every second), but only while they call into the layer.
  // Applications scale it with their time factor. Default 50 s.
  SbTime peerTimeout;
  // How many more times connect() tries after a failed attempt (no answer
  // within 3 s, or the connection failed); 0 turns retrying off. A refusal
  // is not retried. Default 2.
  int connectRetries;

  // Returns non-zero when listening on port (0 picks a free port).
  int startListening(uint16_t port);
  // A usable address of this machine with the listening port (never
  // 0.0.0.0); port 0 when not listening.
  SbInetAddr getListeningAddress() const;

  // Joins the group of the computer at address (any member). Blocks for a
  // bounded time. Returns non-zero when this computer is a member of that
  // group on return; on failure it stays in its own group. A computer that
  // others have already joined does not join another group (returns 0).
  int connect(const SbInetAddr &address);

  // Sends what this computer scheduled, applies the transactions that the
  // group has ordered (this computer's own included) and runs their commit
  // callbacks. Nothing reaches the scene outside this call. After a commit
  // callback has run, the rest waits for the next call, so the program can
  // act on the callback before anything ordered after it is applied.
  State process();
  State getState() const;

  // The computers of the group, in the same order on every member.
  SbList<SoComputer *> computer;
  int getThisComputerIndex() const;

  // Registers a container node; transactions address fields by the
  // container's registration order and a path of child indices from it.
  // Every member must register the same containers in the same order.
  int appendToDict(SoNode *container);
  SoNode *getDictEntry(int index) const;
  int findInDict(const SoNode *container) const;

  // Batched notification for a registered container (off unless asked):
  // the fields that process() writes under it are set without notifying
  // their nodes, and the container is touched once at the end of each
  // process() call that wrote under it. A field notification climbs the
  // whole scene and costs many times the write itself. Use it only where
  // nothing below the container keeps state derived from those fields: no
  // separator below caches (set their caching OFF), and no sensor,
  // connection or engine watches them. Returns 0 when the container is not
  // registered.
  int setBatchedNotify(SoNode *container, SbBool batched);

  // Leaves the group; the others drop this computer.
  void deactivate();

  SoDistributionGroupP *getPrivate() const { return pimpl; }

private:
  friend class SoNetwork;
  SoDistributionGroup();
  ~SoDistributionGroup();
  SoDistributionGroup(const SoDistributionGroup &) = delete;
  SoDistributionGroup &operator=(const SoDistributionGroup &) = delete;

  SoDistributionGroupP *pimpl;
};
