// Holding back a container's notification while many fields below it
// change, and telling the scene once when done. The layer writes the
// positions under a batched container this way (setBatchedNotify()); a
// program that moves its own nodes below such a container in the same turn
// does too. Which fields go without notification, who touches what, and
// what of Coin that relies on: QuietWrites.h in the layer's scene/ sources.
#pragma once

#include <Inventor/SbBasic.h>

class SoField;
class SoNode;

namespace vnet {

class HeldNotification {
public:
  // Holds back container's notification to its parents (null: does
  // nothing). What changes below it meanwhile stops at the container.
  explicit HeldNotification(SoNode *container);
  ~HeldNotification() { finish(); }
  // Lets the container notify again and, when it did before, touches it
  // once: it and its parents take new ids, nothing below it does. Only the
  // first call acts.
  void finish();
  // Whether container's notification is held back now.
  static bool isHeld(const SoNode *container);

  // One change of a field of node, a node below a held container: with
  // quietly, the field is written without notification while this lives,
  // and node then takes a new id, as the notification would have given it
  // (so whatever caches what node holds sees the change). Nothing else may
  // watch the field (no sensor, connection or engine). Without quietly,
  // the write notifies as usual.
  class QuietChange {
  public:
    QuietChange(SoNode *node, SoField &field, bool quietly);
    ~QuietChange();
    QuietChange(const QuietChange &) = delete;
    QuietChange &operator=(const QuietChange &) = delete;

  private:
    SoNode *node;     // null: not quiet
    SoField *field;
    SbBool notifying;
  };

  HeldNotification(const HeldNotification &) = delete;
  HeldNotification &operator=(const HeldNotification &) = delete;

private:
  SoNode *container;
  SbBool wasEnabled;
};

}  // namespace vnet
