// Traversal state element that carries the SoVolumeData node in force to the
// SoVolumeRender nodes after it. Its match information is the node id, so a
// cache that depends on it is dropped whenever the node changes.
#ifndef VELOTRIX_SOVOLUMEDATAELEMENT_H
#define VELOTRIX_SOVOLUMEDATAELEMENT_H

#include <Inventor/elements/SoReplacedElement.h>
#include <Inventor/elements/SoSubElement.h>

class SoVolumeData;

class SoVolumeDataElement : public SoReplacedElement {
  typedef SoReplacedElement inherited;
  SO_ELEMENT_HEADER(SoVolumeDataElement);

public:
  static void initClass();

  void init(SoState *state) override;
  void push(SoState *state) override;

  static void set(SoState *state, SoNode *node, SoVolumeData *value);
  // The node in force, or null when there is none.
  static SoVolumeData *get(SoState *state);

protected:
  ~SoVolumeDataElement() override;

private:
  SoVolumeData *value = nullptr;
};

#endif
