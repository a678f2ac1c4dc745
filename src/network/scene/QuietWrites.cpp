// Writing without notification: the layer's quiet positions and the held
// notification a program steps its nodes under; the whole contract is in
// QuietWrites.h.
#include "scene/QuietWrites.h"

#include <Inventor/fields/SoSFVec3f.h>
#include <Inventor/nodes/SoNode.h>
#include <Inventor/nodes/SoTranslation.h>

#include "HeldNotification.h"

namespace vnet {

namespace {

// Coin keeps a single field's value in a protected member; a member pointer
// taken through a subclass reaches it without a cast.
struct VectorValue : SoSFVec3f {
  static constexpr SbVec3f SoSFVec3f::*member = &VectorValue::value;
};

// A node's id is the protected member uniqueId, taken from the protected
// counter nextUniqueId (promise 5); member pointers taken through a
// subclass reach both. Only the application's thread touches Coin, so the
// counter needs none of the lock Coin's own notification takes.
struct NodeId : SoNode {
  static void renew(SoNode *node) { node->*(&NodeId::uniqueId) = NodeId::nextUniqueId++; }
};

}  // namespace

bool isPosition(const SoField *field) {
  static const SoType translationType = SoTranslation::getClassTypeId();
  const SoFieldContainer *node = field->getContainer();
  return node && node->isOfType(translationType) &&
         field == &static_cast<const SoTranslation *>(node)->translation;
}

// setValue() would run Coin's notification machinery (start, a notify that
// stops at once since the field's notification is off, end, the immediate
// sensor queue) only to do nothing: the container is touched once per
// process() instead. What a write leaves in the field is the same: the
// value, and the field no longer at its default. A connected field takes
// setValue(), which its connection may have to hear of.
void setQuietly(SoSFVec3f &field, const SbVec3f &value) {
  if (field.isConnected()) {
    const SbBool notifying = field.enableNotify(FALSE);
    field.setValue(value);
    field.enableNotify(notifying);
    return;
  }
  field.*VectorValue::member = value;
  if (field.isDefault()) field.setDefault(FALSE);
}

void QuietWrites::setBatched(size_t container, bool on) {
  if (batched.size() <= container) {
    if (!on) return;
    batched.resize(container + 1, 0);
  }
  batched[container] = on ? 1 : 0;
}

void QuietWrites::touchWritten(const std::vector<SoNode *> &dict) {
  for (size_t i = 0; i < written.size(); ++i) {
    if (!written[i]) continue;
    written[i] = 0;
    if (i < dict.size()) dict[i]->touch();
  }
}

HeldNotification::HeldNotification(SoNode *held)
    : container(held), wasEnabled(held ? held->enableNotify(FALSE) : FALSE) {}

void HeldNotification::finish() {
  if (!container) return;
  container->enableNotify(wasEnabled);
  if (wasEnabled) container->touch();
  container = nullptr;
}

bool HeldNotification::isHeld(const SoNode *container) {
  return container && !container->isNotifyEnabled();
}

HeldNotification::QuietChange::QuietChange(SoNode *changed, SoField &written, bool quietly)
    : node(quietly ? changed : nullptr), field(&written),
      notifying(quietly ? written.enableNotify(FALSE) : TRUE) {}

HeldNotification::QuietChange::~QuietChange() {
  if (!node) return;
  field->enableNotify(notifying);
  NodeId::renew(node);
}

}  // namespace vnet
