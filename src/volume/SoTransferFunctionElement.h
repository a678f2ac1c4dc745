// Traversal state element that carries the SoTransferFunction node in force to the
// SoVolumeRender nodes after it. Its match information is the node id, so a
// cache that depends on it is dropped whenever the node changes.
#ifndef VELOTRIX_SOTRANSFERFUNCTIONELEMENT_H
#define VELOTRIX_SOTRANSFERFUNCTIONELEMENT_H

#include <Inventor/elements/SoReplacedElement.h>
#include <Inventor/elements/SoSubElement.h>

class SoTransferFunction;

class SoTransferFunctionElement : public SoReplacedElement {
  typedef SoReplacedElement inherited;
  SO_ELEMENT_HEADER(SoTransferFunctionElement);

public:
  static void initClass();

  void init(SoState *state) override;
  void push(SoState *state) override;

  static void set(SoState *state, SoNode *node, SoTransferFunction *value);
  // The node in force, or null when there is none.
  static SoTransferFunction *get(SoState *state);

protected:
  ~SoTransferFunctionElement() override;

private:
  SoTransferFunction *value = nullptr;
};

#endif
