// A group of computers that replicate field changes by totally ordered
// transactions. A computer is always in a group: alone, it is a group of one
// in the RUNNING state.
#pragma once

#include <Inventor/SbName.h>
#include <Inventor/SbString.h>
#include <Inventor/SbTime.h>
#include <Inventor/lists/SbList.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "SbInetAddr.h"
#include "SoComputer.h"

class SoNode;
class SoDistributionGroupP;
namespace vnet {
class GroupKey;
}

class SoDistributionGroup {
public:
  enum State {
    NOT_ACTIVE = 0,  // left the group (deactivate())
    LISTENING = 1,
    JOINING = 2,
    RUNNING = 3
  };

  // A member that has sent nothing for this long counts as lost and is
  // dropped by the others. When the computer that sequences the group is
  // lost or leaves, the first surviving computer of the list takes over
  // without loss, within this time plus about a second; a computer that
  // cannot follow it goes on as a group of its own. The layer's own thread sends heartbeats while idle (every
  // fifth of it, at most every second), however rarely the application
  // calls in. Applications scale it with their time factor; it never goes
  // below 2 s. Default 50 s.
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
  // group on return (the computer list shows it from the next process());
  // on failure it stays in its own group and getJoinError() says why. A
  // computer that others have already joined does not join another group
  // (returns 0).
  int connect(const SbInetAddr &address);

  // Observers. An observer joins a group to watch it: it is in nobody's
  // computer list (getThisComputerIndex() returns -1 on it, the members'
  // lists and changes do not show it), it never sequences the group, and a
  // group takes it whatever its application tag and whether or not it
  // admits members (a closed group still needs its key). After connect()
  // the computer list holds the group's members, getJoinGroupTag() the
  // group's tag and isAdmissionClosed() whether the group admits members.
  // process() first applies a snapshot of every replicated field (every
  // field that a transaction has written under a registered container) at
  // one point of the group's order, without commit callbacks, and then
  // everything ordered after it, callbacks included: from then on its
  // values are bit for bit the members' at the same point of the order.
  // Register the same containers as the members right after connect() and
  // before the first process(). Its own transactions reach the group like
  // a member's. It follows a new sequencer after a failover (with a fresh
  // snapshot); when no member is left, its group ends (NOT_ACTIVE). Set it
  // before connect().
  void setObserver(SbBool observe);
  SbBool isObserver() const;
  // An observer: the snapshot has been applied (FALSE again while it takes
  // a fresh one from a new sequencer; a member: always TRUE).
  SbBool isCaughtUp() const;
  // Whether the group admits no more members: setAdmission() on the
  // computer that sequences it, or a transaction with the closing callback
  // (closeAdmissionOn()) applied here.
  SbBool isAdmissionClosed() const;
  // The members the group had where a transaction with the closing
  // callback closed its admission, by SoComputer id in the group's order
  // (the program: the computers it started with, whose particles stay in
  // the scene after some leave); empty before. An observer that joins later
  // learns them from the group.
  std::vector<uint64_t> getClosedGroupIds() const;
  int getClosedGroupSize() const;

  enum JoinError {
    JOIN_OK = 0,
    JOIN_UNREACHABLE,         // no connection (no route, timed out)
    JOIN_CONNECTION_REFUSED,  // nothing listens at that port
    JOIN_NO_ANSWER,           // connected, but no answer in time
    JOIN_GROUP_CLOSED,        // the group admits no more computers
    JOIN_DIFFERENT_TAG,       // the group replicates something else
    JOIN_REFUSED,             // refused for another reason (see the text)
    JOIN_ALREADY_IN_GROUP,    // others have joined this computer
    JOIN_BAD_ADDRESS,
    JOIN_GROUP_KEY            // the group handshake failed: a key on one
                              // side only, or keys that differ (see the text)
  };
  // Why the last connect() failed (JOIN_OK after a successful one), in
  // words, and the group's application tag (with JOIN_DIFFERENT_TAG, and
  // after a successful connect()).
  JoinError getJoinError() const;
  SbString getJoinErrorText() const;
  uint64_t getJoinGroupTag() const;

  // What the application replicates, in one number (the program: its
  // particle count). Members must agree: a joiner with another tag is
  // refused. Set it before connecting or listening. Default 0.
  void setApplicationTag(uint64_t tag);
  // Opens or closes the group to new members (a closed group refuses a
  // joiner at its hello). Only the sequencer's setting counts. Default open.
  void setAdmission(SbBool open);
  // Closes admission at the point of the order where a transaction with
  // this commit callback is ordered, so nobody joins after it: every
  // computer sees the same list when that callback runs.
  void closeAdmissionOn(const SbName &callbackName);

  // Closes the group: only computers holding the same key can connect to
  // this one, and everything between them travels encrypted and
  // authenticated. Null (the default) leaves the group open to anyone who
  // can reach the port. Set it before listening or connecting; connections
  // made earlier keep what they had.
  void setGroupKey(std::shared_ptr<const vnet::GroupKey> key);

  // Changes of the group seen by process(), oldest first: computers that
  // joined or left (all kept until taken), and joiners this computer
  // refused (the latest 64 of them). A refused joiner that does not
  // listen is named by the address its connection came from.
  struct Change {
    enum Kind { JOINED, LEFT, REFUSED_CLOSED, REFUSED_TAG, REFUSED_KEY } kind;
    uint64_t id;         // JOINED, LEFT; this computer's own id when it
                         // joined a group
    SbInetAddr address;  // where the computer listens (this computer
                         // joined: where the group's first computer does)
    int groupSize;       // computers in the group after the change
    uint64_t tag;        // REFUSED_TAG: the joiner's tag
    SbString why{};      // REFUSED_KEY: the handshake's reason; address is
                         // then where the connection came from
    // LEFT of the computer that sequenced the group: the computer that
    // sequences it from now on (this one, when it goes on alone).
    SbBool sequencerChanged = FALSE;
    uint64_t sequencerId = 0;
    SbInetAddr sequencerAddress = SbInetAddr();
    // REFUSED_KEY: the refusals this change stands for; the layer passes on
    // one a second of each reason and counts the others into the next.
    int count = 1;
  };
  SbBool takeChange(Change &change);

  // Applies the transactions that the group has ordered (this computer's
  // own included) and runs their commit callbacks. Nothing reaches the
  // scene outside this call; sending, receiving and ordering go on in the
  // layer's own thread. After a commit callback has run, the rest waits for
  // the next call, so the program can act on the callback before anything
  // ordered after it is applied. Called from inside a commit callback it
  // applies nothing and returns the state.
  State process();
  State getState() const;

  // The computers of the group, in the same order on every member.
  SbList<SoComputer *> computer;
  int getThisComputerIndex() const;

  // Registers a container node (and keeps a reference to it); transactions
  // address fields by the container's registration order and a path of
  // child indices from it. Every member must register the same containers
  // in the same order. removeAllFromDict() gives the references back, at
  // the end of a run.
  int appendToDict(SoNode *container);
  void removeAllFromDict();
  SoNode *getDictEntry(int index) const;
  int findInDict(const SoNode *container) const;

  // Write rights. A registered container's rights say who may write below
  // it and what; the computer that sequences the group checks every
  // transaction against them before ordering it and refuses it whole (on
  // every computer, with a line naming its sender; a sender refused often
  // is dropped). Every computer of a group registers the same rights, like
  // its containers, so that whichever sequences checks alike.
  // A group where no rights are registered and requireWriteRights() was
  // never called lets every computer it admitted write every field under
  // its containers. Once rights are in use, a write that no rights allow
  // is refused, and so is a commit callback whose name this computer's
  // application has not registered (SbTransaction::registerCallback), and
  // a member's callback beyond 40 at once and 10 a second after that: call
  // requireWriteRights() before the group forms to have that from the
  // start, before the containers are registered. In any group, only
  // members send commit callbacks (an observer's transaction with one is
  // refused).
  enum Writers {
    OWNER_ONLY,  // the member whose SoComputer id is owner
    MEMBERS,     // any member
    ANYONE       // any computer the group admitted, observers included
  };
  struct WriteRights {
    Writers writers = MEMBERS;
    uint64_t owner = 0;
    // The container's children it covers, from firstChild on (-1: all of
    // them, and the container's own fields).
    int firstChild = 0;
    int numChildren = -1;
    // The fields it may write (in the nodes at and below those children),
    // by name; none listed: none.
    std::vector<SbName> fields;
    // Positions (vector values): each component finite and at most this
    // far from zero; 0 checks only that they are finite.
    float positionBound = 0.0f;
    // Multi-value string fields hold at most this many values after a write
    // (0: unbounded); fields written as text are then refused.
    int maxValues = 0;
    // Every string value, and every value written as text, has at most this
    // many bytes (0: 1,024). Numbers written as text are held to the same
    // checks as positions; under a positionBound a text must be numbers.
    int maxBytes = 0;
    // Every string value, and every value written as text, must pass this
    // test too (null: none), e.g. that a label reads as the parameter it
    // shows. Called on the layer's network thread with the value's bytes:
    // it may touch nothing but them.
    bool (*acceptsValue)(const char *text, size_t length) = nullptr;
  };
  // Returns 0 when the container is not registered, the children overlap
  // those of rights registered before for it, or the rights cover nothing.
  int addWriteRights(SoNode *container, const WriteRights &rights);
  void requireWriteRights();

  // Batched notification for a registered container (off unless asked):
  // the positions (the translation of an SoTranslation) that process()
  // writes under it are set without notifying their nodes, and the
  // container is touched once at the end of each process() call that wrote
  // under it. A field notification climbs the whole scene and costs many
  // times the write itself. Every other field written under it notifies as
  // usual. Use it only where nothing below the container keeps state
  // derived from the positions: no separator below caches (set their
  // caching OFF), and no sensor, connection or engine watches them
  // (scene/QuietWrites.h in the layer's sources has the whole contract). The layer also resolves each address
  // under the container once and keeps the field it found until children
  // are added, removed or replaced below the container, which it hears from
  // the container's notifications: change that structure only while the
  // container's own notification is on. Returns 0 when the container is not
  // registered.
  int setBatchedNotify(SoNode *container, SbBool batched);

  // Leaves the group; the others drop this computer. What the group
  // ordered and this computer has not applied yet is no longer applied.
  // Called from inside a commit callback, it takes effect when the
  // callback returns.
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
