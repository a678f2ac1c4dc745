// The banner across the top of the window.
#include "Banner.h"

#include <Inventor/nodes/SoBaseColor.h>
#include <Inventor/nodes/SoFont.h>
#include <Inventor/nodes/SoOrthographicCamera.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoSwitch.h>
#include <Inventor/nodes/SoText2.h>
#include <Inventor/nodes/SoTranslation.h>
#include <Inventor/sensors/SoAlarmSensor.h>

namespace {

SoSwitch *shown = nullptr;
SoText2 *text = nullptr;
SoAlarmSensor *expiry = nullptr;
std::string pending;

void hide(void *, SoSensor *) {
  if (shown) shown->whichChild.setValue(SO_SWITCH_NONE);
}

void display(const std::string &line) {
  text->string.setValue(line.c_str());
  shown->whichChild.setValue(SO_SWITCH_ALL);
  expiry->unschedule();
  expiry->setTimeFromNow(SbTime(BANNER_SECONDS));
  expiry->schedule();
}

}  // namespace

SoSeparator *createBanner() {
  SoSeparator *root = new SoSeparator;
  shown = new SoSwitch;
  shown->whichChild.setValue(SO_SWITCH_NONE);
  root->addChild(shown);
  // The camera's view spans -1..1 upwards whatever the window's size: the
  // banner keeps its place near the top, centred.
  SoOrthographicCamera *camera = new SoOrthographicCamera;
  camera->height.setValue(2.0f);
  camera->position.setValue(0, 0, 1);
  shown->addChild(camera);
  SoFont *font = new SoFont;
  font->name.setValue("Sans:Bold");
  font->size.setValue(BANNER_FONT_SIZE);
  shown->addChild(font);
  // A warm white, apart from every computer's colour and light on the
  // classroom look's dark machine.
  SoBaseColor *colour = new SoBaseColor;
  colour->rgb.setValue(1.0f, 0.93f, 0.7f);
  shown->addChild(colour);
  SoTranslation *place = new SoTranslation;
  place->translation.setValue(0, 0.78f, 0);
  shown->addChild(place);
  text = new SoText2;
  text->justification.setValue(SoText2::CENTER);
  shown->addChild(text);
  expiry = new SoAlarmSensor(hide, nullptr);
  if (!pending.empty()) display(pending);
  pending.clear();
  return root;
}

void showBanner(const std::string &line) {
  if (!shown) {
    pending = line;
    return;
  }
  display(line);
}

std::string bannerText() {
  if (!shown || shown->whichChild.getValue() == SO_SWITCH_NONE) return std::string();
  return text->string[0].getString();
}
