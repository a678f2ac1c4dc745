// Written without notification: which replicated fields are set without
// Coin's notification, who touches what afterwards, and what of Coin that
// relies on. This is the one place that says it; the code of every part
// is here (QuietWrites.cpp), and the program's files that take part only
// call it.
//
// Why. A field's notification climbs from its node through every parent to
// the scene's root, giving each a new node id and invalidating caches on
// the way, and costs many times the write itself. A running simulation's
// group writes thousands of positions per tick, each below the same
// container (the program's ballRoot).
//
// Which fields. Only positions, the translation of an SoTranslation, that
// process() writes under a container registered with setBatchedNotify()
// (applied transactions, and an observer's snapshot). Every other field
// written there (a colour, a radius, a switch, strings) notifies as usual:
// whoever draws from it learns of the change only through its node's new
// id. Outside such containers every write notifies.
//
// Who touches what afterwards.
// - process() marks the container of each quiet write (QuietWrites) and,
//   when it returns, touches each marked container once: the container
//   and its parents take new ids and drop their caches, nothing below it
//   does.
// - A program that also changes nodes below the container in the same
//   turn holds its notification back meanwhile (HeldNotification, in the
//   public HeldNotification.h): what it writes there stops at the
//   container, and finish() touches the container once. The program's
//   tick (src/app/Tick.cpp) holds ballRoot so while it steps the particles
//   and calls process().
// - While it is held, a change whose node caches what it holds is made as
//   a HeldNotification::QuietChange: the field is written without
//   notification and its node takes a new id, as the notification would
//   have given it (a ball's new trajectory point, src/particles/Ball.cpp).
// - SoBallRoot (src/particles/SoBallRoot.h) reads every ball's position at
//   every frame, and everything else of a ball only again when the ball's
//   node id has changed. Nothing between ballRoot and a position keeps a
//   cache (the balls' separators have caching and culling off), and no
//   sensor, connection or engine watches a position.
//
// What it relies on in Coin (tests/network/QuietWritesTest.cpp pins each,
// through the code above):
// 1. A notified node takes a new node id, and a field's notification
//    reaches every node above it: that is how drawing and caches learn.
// 2. A position set through SoSFVec3f's protected value member changes no
//    node id, calls no sensor, and reads back bit for bit.
// 3. touch() on a node notifies it and its parents, not its children.
// 4. A separator that caches keeps its cached bounding box until it is
//    notified: one between the container and a quiet position would go on
//    with the old one.
// 5. A node's id is the protected member uniqueId, taken from the
//    protected counter nextUniqueId (what QuietChange renews by hand).
// 6. A node whose notification is switched off stops a notification from
//    below at itself: no node above it takes a new id or calls a sensor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class SbVec3f;
class SoField;
class SoNode;
class SoSFVec3f;

namespace vnet {

// The field is a position: the translation of an SoTranslation.
bool isPosition(const SoField *field);

// Sets a position as setValue() leaves it (the value, the field no longer
// at its default) without notification. A connected field takes setValue()
// with its own notification off, since its connection may have to hear of
// the write.
void setQuietly(SoSFVec3f &field, const SbVec3f &value);

// The containers whose positions are written quietly, by registration
// index, and those written under since they were last touched.
class QuietWrites {
public:
  void setBatched(size_t container, bool batched);
  bool isBatched(size_t container) const {
    return container < batched.size() && batched[container];
  }
  // A field written under container goes without notification.
  bool isQuiet(size_t container, const SoField *field) const {
    return isBatched(container) && isPosition(field);
  }
  // Sets a position under a batched container quietly and marks it.
  void setPosition(size_t container, SoSFVec3f &field, const SbVec3f &value) {
    setQuietly(field, value);
    markWritten(container);
  }
  // Touches each container written under since the last call, once; at
  // the end of each process().
  void touchWritten(const std::vector<SoNode *> &dict);

private:
  void markWritten(size_t container) {
    if (written.size() < batched.size()) written.resize(batched.size(), 0);
    written[container] = 1;
  }

  // Per registration index; shorter than the registrations when the last
  // are 0.
  std::vector<uint8_t> batched;
  std::vector<uint8_t> written;
};

}  // namespace vnet
