// Registration of the volume library's node and element classes.
#include "SoVolumeRendering.h"

#include "SoTransferFunction.h"
#include "SoTransferFunctionElement.h"
#include "SoVolumeData.h"
#include "SoVolumeDataElement.h"
#include "SoVolumeRender.h"

#include <Inventor/SoDB.h>

SO_NODE_ABSTRACT_SOURCE(SoVolumeRendering);

void SoVolumeRendering::initClass()
{
  SO_NODE_INIT_ABSTRACT_CLASS(SoVolumeRendering, SoNode, "Node");
}

void SoVolumeRendering::init()
{
  // Coin asserts when a class is registered twice.
  static bool done = false;
  if (done)
    return;
  done = true;
  SoDB::init();
  SoVolumeDataElement::initClass();
  SoTransferFunctionElement::initClass();
  SoVolumeRendering::initClass();
  SoVolumeData::initClass();
  SoTransferFunction::initClass();
  SoVolumeRender::initClass();
}

SoVolumeRendering::SoVolumeRendering() = default;

SoVolumeRendering::~SoVolumeRendering() = default;
