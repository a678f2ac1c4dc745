// State element for the SoTransferFunction node in force.
#include "SoTransferFunctionElement.h"

SO_ELEMENT_SOURCE(SoTransferFunctionElement);

void SoTransferFunctionElement::initClass()
{
  SO_ELEMENT_INIT_CLASS(SoTransferFunctionElement, inherited);
}

SoTransferFunctionElement::~SoTransferFunctionElement() = default;

// The bottom element of the stack starts with no node, so get() returns null until a node has been
// set.
void SoTransferFunctionElement::init(SoState *state)
{
  inherited::init(state);
  value = nullptr;
}

// The new element inherits both the pointer and the node id of the one below, so match information
// keeps naming the node that value points to.
void SoTransferFunctionElement::push(SoState *state)
{
  inherited::push(state);
  const auto *previous = static_cast<const SoTransferFunctionElement *>(getNextInStack());
  value = previous->value;
  nodeId = previous->nodeId;
}

// Passing node to getElement() records its id as the match information, which is why the pointer
// is stored through this call.
void SoTransferFunctionElement::set(SoState *state, SoNode *node, SoTransferFunction *value)
{
  auto *element = static_cast<SoTransferFunctionElement *>(getElement(state, classStackIndex, node));
  if (element != nullptr)
    element->value = value;
}

SoTransferFunction *SoTransferFunctionElement::get(SoState *state)
{
  const auto *element = static_cast<const SoTransferFunctionElement *>(getConstElement(state, classStackIndex));
  return element != nullptr ? element->value : nullptr;
}
