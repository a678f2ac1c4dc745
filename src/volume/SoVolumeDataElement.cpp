// State element for the SoVolumeData node in force.
#include "SoVolumeDataElement.h"

SO_ELEMENT_SOURCE(SoVolumeDataElement);

void SoVolumeDataElement::initClass()
{
  SO_ELEMENT_INIT_CLASS(SoVolumeDataElement, inherited);
}

SoVolumeDataElement::~SoVolumeDataElement() = default;

// With null at the bottom of the stack, a SoVolumeRender that no SoVolumeData precedes finds no
// volume and draws nothing.
void SoVolumeDataElement::init(SoState *state)
{
  inherited::init(state);
  value = nullptr;
}

// Pointer and node id are copied as a pair; a nested level then starts with the outer volume and
// the id that caches compare.
void SoVolumeDataElement::push(SoState *state)
{
  inherited::push(state);
  const auto *previous = static_cast<const SoVolumeDataElement *>(getNextInStack());
  value = previous->value;
  nodeId = previous->nodeId;
}

void SoVolumeDataElement::set(SoState *state, SoNode *node, SoVolumeData *value)
{
  auto *element = static_cast<SoVolumeDataElement *>(getElement(state, classStackIndex, node));
  if (element != nullptr)
    element->value = value;
}

// Reading through getConstElement() lets an open cache record its dependence on this element.
SoVolumeData *SoVolumeDataElement::get(SoState *state)
{
  const auto *element = static_cast<const SoVolumeDataElement *>(getConstElement(state, classStackIndex));
  return element != nullptr ? element->value : nullptr;
}
