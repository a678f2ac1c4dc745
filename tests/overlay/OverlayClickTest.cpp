// Tests of clicks on the overlay: mouse-button events sent through a
// handle-event action to a scene with a camera, a particle and the overlay,
// as the viewer would send them, at the pixel positions of the texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>
#include <string>
#include <vector>

#include <Inventor/SbViewportRegion.h>
#include <Inventor/SoDB.h>
#include <Inventor/actions/SoGLRenderAction.h>
#include <Inventor/actions/SoHandleEventAction.h>
#include <Inventor/events/SoMouseButtonEvent.h>
#include <Inventor/nodes/SoFont.h>
#include <Inventor/nodes/SoOrthographicCamera.h>
#include <Inventor/nodes/SoPerspectiveCamera.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoSphere.h>
#include <Inventor/nodes/SoSwitch.h>
#include <Inventor/nodes/SoText2.h>

#include "Overlay.h"
#include "SharedParameters.h"
#include "Parameters.h"
#include "SoNetwork.h"

// A text node derived from SoText2, for the test that only plain texts are
// controls.
class LabelText : public SoText2 {
  SO_NODE_HEADER(LabelText);

public:
  static void initClass() {
    SO_NODE_INIT_CLASS(LabelText, SoText2, "Text2");
  }
  LabelText() { SO_NODE_CONSTRUCTOR(LabelText); }

protected:
  ~LabelText() override = default;
};
SO_NODE_SOURCE(LabelText);

namespace {

const short windowWidth = 800;
const short windowHeight = 600;

// Pixels from the window's top-left corner: a few pixels right of and above
// the start of each text's baseline.
struct Pixel {
  float x, y;
};
constexpr float inset = 6.0f;
constexpr Pixel at(float left, float baseline) {
  return {left + inset, baseline - inset};
}
const Pixel styleText = at(20.0f, 55.7f);
const Pixel viewText = at(198.5f, 55.7f);
const Pixel trajectoriesText = at(20.0f, 91.4f);
const Pixel particlesText = at(198.5f, 91.4f);
const Pixel ratioValue = at(20.0f, 127.1f);
const Pixel ratioDown = at(127.1f, 127.1f);
const Pixel ratioUp = at(198.5f, 127.1f);
const Pixel magneticValue = at(20.0f, 162.8f);
const Pixel magneticDown = at(127.1f, 162.8f);
const Pixel magneticUp = at(198.5f, 162.8f);
const Pixel electricValue = at(20.0f, 198.5f);
const Pixel electricDown = at(127.1f, 198.5f);
const Pixel electricUp = at(198.5f, 198.5f);
// The particle sphere lies in the middle of the window.
const Pixel particle = {400.0f, 300.0f};

std::string textOf(const SoText2 *label) {
  return label->string[0].getString();
}

// What the tick does with the parameter labels: parse the number after the
// prefix.
void rereadLabels() {
  magneticField =
      float(std::strtod(magneticFieldLabel->string[0].getString() + 2, nullptr));
  electricField =
      float(std::strtod(electricFieldLabel->string[0].getString() + 2, nullptr));
  ratio = float(std::strtod(ratioLabel->string[0].getString() + 6, nullptr));
}

// Everything a click may change.
struct State {
  float magneticField, electricField, ratio;
  std::string magneticText, electricText, ratioText, styleText, viewText;
  int trajectoryChild, styleChild, styleSwitch, viewSwitch, viewDetailSwitch;

  static State now() {
    return {::magneticField,
            ::electricField,
            ::ratio,
            textOf(magneticFieldLabel),
            textOf(electricFieldLabel),
            textOf(ratioLabel),
            textOf(styleLabel),
            textOf(viewLabel),
            ::trajectoryChild,
            ::styleChild,
            ::styleSwitch->whichChild.getValue(),
            ::viewSwitch->whichChild.getValue(),
            ::viewDetailSwitch->whichChild.getValue()};
  }
  bool operator==(const State &o) const {
    return magneticField == o.magneticField &&
           electricField == o.electricField && ratio == o.ratio &&
           magneticText == o.magneticText && electricText == o.electricText &&
           ratioText == o.ratioText && styleText == o.styleText &&
           viewText == o.viewText && trajectoryChild == o.trajectoryChild &&
           styleChild == o.styleChild && styleSwitch == o.styleSwitch &&
           viewSwitch == o.viewSwitch && viewDetailSwitch == o.viewDetailSwitch;
  }
};

class OverlayClickTest : public ::testing::Test {
protected:
  // One scene for the whole suite: the group's dictionary keeps the overlay
  // registered for the life of the process.
  static void SetUpTestSuite() {
    SoDB::init();
    ASSERT_NE(SoNetwork::init(), 0);

    scene = new SoSeparator;
    scene->ref();
    SoPerspectiveCamera *camera = new SoPerspectiveCamera;
    camera->position.setValue(0.0f, -5.0f, 20.0f);
    camera->pointAt(SbVec3f(0.0f, 0.0f, 0.0f), SbVec3f(0.0f, 1.0f, 0.0f));
    camera->farDistance = 100.0f;
    scene->addChild(camera);

    SoSeparator *machine = new SoSeparator;
    viewDetailSwitch = new SoSwitch;
    viewDetailSwitch->addChild(new SoSeparator);
    machine->addChild(viewDetailSwitch);
    viewSwitch = new SoSwitch;
    viewSwitch->addChild(machine);
    scene->addChild(viewSwitch);

    styleSwitch = new SoSwitch;
    SoSeparator *balls = new SoSeparator;
    balls->addChild(new SoSphere);
    styleSwitch->addChild(balls);
    styleSwitch->addChild(new SoSeparator);
    scene->addChild(styleSwitch);

    overlay = createOverlay(nullptr);
    scene->addChild(overlay);
    SoNetwork::getDefaultDistributionGroup()->appendToDict(overlay);
  }

  static void TearDownTestSuite() {
    scene->unref();
    scene = nullptr;
    overlay = nullptr;
  }

  void SetUp() override {
    // Transactions a previous test left behind must not land in this one.
    SoNetwork::getDefaultDistributionGroup()->process();

    overlayRoot = overlay;
    overlayCamera = static_cast<SoOrthographicCamera *>(overlay->getChild(1));
    styleLabel = label(6);
    viewLabel = label(12);
    particlesLabel = label(15);
    ratioLabel = label(18);
    magneticFieldLabel = label(26);
    electricFieldLabel = label(34);
    resetToStart();

    SoGLRenderAction render(region);
    overlayLayoutCallback(nullptr, &render);
  }

  static SoText2 *label(int index) {
    return static_cast<SoText2 *>(overlay->getChild(index));
  }

  static void resetToStart() {
    magneticField = 5.0f;
    electricField = 1.5f;
    ratio = 1.0f;
    trajectoryChild = -1;
    styleChild = 0;
    magneticFieldLabel->string = "B=5";
    electricFieldLabel->string = "E=1.5";
    ratioLabel->string = "Ratio=1";
    styleLabel->string = "Style : Balls";
    viewLabel->string = "View : All";
    styleSwitch->whichChild = 0;
    viewSwitch->whichChild = 0;
    viewDetailSwitch->whichChild = 0;
  }

  static SoMouseButtonEvent makeEvent(
      const Pixel &where,
      SoMouseButtonEvent::Button button = SoMouseButtonEvent::BUTTON1,
      SoButtonEvent::State state = SoButtonEvent::DOWN) {
    SoMouseButtonEvent event;
    event.setButton(button);
    event.setState(state);
    // Events count rows from the bottom edge.
    event.setPosition(SbVec2s(short(where.x), short(windowHeight - where.y)));
    event.setTime(SbTime::getTimeOfDay());
    return event;
  }

  // Sends the event through the scene as the viewer would; returns whether
  // it was marked handled.
  bool press(const Pixel &where,
             SoMouseButtonEvent::Button button = SoMouseButtonEvent::BUTTON1,
             SoButtonEvent::State state = SoButtonEvent::DOWN) {
    SoMouseButtonEvent event = makeEvent(where, button, state);
    SoHandleEventAction action(region);
    action.setEvent(&event);
    action.apply(scene);
    return action.isHandled();
  }

  // A click as in the running program, where the tick re-reads the labels
  // before the next click.
  void click(const Pixel &where) {
    ASSERT_TRUE(press(where));
    rereadLabels();
  }

  static SoSeparator *scene;
  static SoSeparator *overlay;
  const SbViewportRegion region{windowWidth, windowHeight};
};

SoSeparator *OverlayClickTest::scene = nullptr;
SoSeparator *OverlayClickTest::overlay = nullptr;

TEST_F(OverlayClickTest, StepTextsMoveTheirParameterUpToItsLimit) {
  struct Case {
    const char *name;
    Pixel control;
    int clicks;
    float *parameter;
    SoText2 **label;
    float value;
    const char *text;
  };
  const Case cases[] = {
      {"ten B++", magneticUp, 10, &magneticField, &magneticFieldLabel, 10.0f,
       "B=10"},
      {"eleven B++", magneticUp, 11, &magneticField, &magneticFieldLabel,
       10.0f, "B=10"},
      {"one B--", magneticDown, 1, &magneticField, &magneticFieldLabel, 4.5f,
       "B=4.5"},
      {"thirty-one B--", magneticDown, 31, &magneticField, &magneticFieldLabel,
       -10.0f, "B=-10"},
      {"ten E--", electricDown, 10, &electricField, &electricFieldLabel, -3.5f,
       "E=-3.5"},
      {"thirteen E--", electricDown, 13, &electricField, &electricFieldLabel,
       -5.0f, "E=-5"},
      {"fourteen E--", electricDown, 14, &electricField, &electricFieldLabel,
       -5.0f, "E=-5"},
      {"seven E++", electricUp, 7, &electricField, &electricFieldLabel, 5.0f,
       "E=5"},
      {"eight E++", electricUp, 8, &electricField, &electricFieldLabel, 5.0f,
       "E=5"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    resetToStart();
    const State start = State::now();
    for (int i = 0; i < c.clicks; ++i) click(c.control);
    EXPECT_EQ(*c.parameter, c.value);
    EXPECT_EQ(textOf(*c.label), c.text);
    // The other parameter keeps its value.
    if (c.parameter == &magneticField) {
      EXPECT_EQ(electricField, start.electricField);
      EXPECT_EQ(textOf(electricFieldLabel), start.electricText);
    } else {
      EXPECT_EQ(magneticField, start.magneticField);
      EXPECT_EQ(textOf(magneticFieldLabel), start.magneticText);
    }
    EXPECT_EQ(ratio, start.ratio);
    EXPECT_EQ(textOf(ratioLabel), start.ratioText);
  }
}

// The web view's buttons step through the same code as clicks: from the
// start and at the limits, a named step leaves exactly the state the click
// on that text leaves.
TEST_F(OverlayClickTest, NamedStepsMatchClicksOnTheirTexts) {
  struct Case {
    const char *label;
    Pixel control;
  };
  const Case cases[] = {{"B++", magneticUp},    {"B--", magneticDown},
                        {"E++", electricUp},    {"E--", electricDown},
                        {"Ratio++", ratioUp},   {"Ratio--", ratioDown}};
  // Enough steps to run into each parameter's limit and past zero.
  constexpr int STEPS = 120;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    for (int steps : {1, 11, STEPS}) {
      SCOPED_TRACE(steps);
      resetToStart();
      for (int i = 0; i < steps; ++i) click(c.control);
      const State clicked = State::now();
      resetToStart();
      for (int i = 0; i < steps; ++i) {
        ASSERT_TRUE(stepSharedParameter(c.label));
        rereadLabels();
      }
      EXPECT_TRUE(State::now() == clicked)
          << textOf(magneticFieldLabel) << " " << textOf(electricFieldLabel)
          << " " << textOf(ratioLabel);
    }
  }
}

TEST_F(OverlayClickTest, NamedStepsTakeOnlyTheSixParameterTexts) {
  for (const char *label : {"Trajectories", "Style : Balls", "View : All",
                            "B+++", "b++", "B=5", ""}) {
    SCOPED_TRACE(label);
    const State before = State::now();
    EXPECT_FALSE(stepSharedParameter(label));
    EXPECT_TRUE(State::now() == before);
  }
  EXPECT_FALSE(stepSharedParameter(nullptr));
}

// The step works on the parameter itself, so a click also counts when no
// tick re-read the label in between.
TEST_F(OverlayClickTest, StepsStartFromTheParameterNotTheLabel) {
  press(magneticUp);
  press(magneticUp);
  EXPECT_EQ(magneticField, 6.0f);
  EXPECT_EQ(textOf(magneticFieldLabel), "B=6");
}

TEST_F(OverlayClickTest, RatioSkipsZeroInBothDirections) {
  const char *const down[] = {"Ratio=0.9", "Ratio=0.8", "Ratio=0.7",
                              "Ratio=0.6", "Ratio=0.5", "Ratio=0.4",
                              "Ratio=0.3", "Ratio=0.2", "Ratio=0.1",
                              "Ratio=-0.1", "Ratio=-0.2"};
  for (const char *text : down) {
    SCOPED_TRACE(text);
    click(ratioDown);
    EXPECT_EQ(textOf(ratioLabel), text);
  }
  const char *const up[] = {"Ratio=-0.1", "Ratio=0.1", "Ratio=0.2"};
  for (const char *text : up) {
    SCOPED_TRACE(text);
    click(ratioUp);
    EXPECT_EQ(textOf(ratioLabel), text);
  }
  EXPECT_EQ(ratio, 0.2f);
}

TEST_F(OverlayClickTest, RatioStopsAtTen) {
  struct Case {
    const char *start;
    Pixel control;
    float value;
    const char *text;
  };
  const Case cases[] = {
      {"Ratio=9.9", ratioUp, 10.0f, "Ratio=10"},
      {"Ratio=-9.9", ratioDown, -10.0f, "Ratio=-10"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.start);
    ratioLabel->string = c.start;
    rereadLabels();
    for (int i = 0; i < 2; ++i) {
      click(c.control);
      EXPECT_EQ(ratio, c.value);
      EXPECT_EQ(textOf(ratioLabel), c.text);
    }
  }
}

// The group writes the clicked label's new text on every computer; alone,
// this computer applies its own transaction when it processes the group.
TEST_F(OverlayClickTest, EveryStepPublishesTheNewLabelText) {
  SoDistributionGroup *group = SoNetwork::getDefaultDistributionGroup();
  struct Case {
    const char *name;
    const char *start;
    Pixel control;
    SoText2 **label;
    const char *text;
  };
  const Case cases[] = {
      {"B++", "B=5", magneticUp, &magneticFieldLabel, "B=5.5"},
      {"B++ at the limit", "B=10", magneticUp, &magneticFieldLabel, "B=10"},
      {"E--", "E=1.5", electricDown, &electricFieldLabel, "E=1"},
      {"Ratio++", "Ratio=1", ratioUp, &ratioLabel, "Ratio=1.1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    resetToStart();
    (*c.label)->string = c.start;
    rereadLabels();
    const State before = State::now();
    click(c.control);
    // Overwrite the local text: only the transaction can bring it back.
    (*c.label)->string = "changed here";
    EXPECT_EQ(group->process(), SoDistributionGroup::RUNNING);
    EXPECT_EQ(textOf(*c.label), c.text);
    // The transaction names that label and no other.
    for (SoText2 *other : {magneticFieldLabel, electricFieldLabel, ratioLabel}) {
      if (other == *c.label) continue;
      EXPECT_EQ(textOf(other), other == magneticFieldLabel ? before.magneticText
                               : other == electricFieldLabel
                                   ? before.electricText
                                   : before.ratioText);
    }
  }
}

TEST_F(OverlayClickTest, StyleTextCyclesThroughTheThreeStyles) {
  struct Step {
    const char *text;
    int child;
  };
  const Step steps[] = {{"Style : 3D-Texture", 1},
                        {"Style : Nothing", -1},
                        {"Style : Balls", 0}};
  for (const Step &step : steps) {
    SCOPED_TRACE(step.text);
    click(styleText);
    EXPECT_EQ(textOf(styleLabel), step.text);
    EXPECT_EQ(styleChild, step.child);
    EXPECT_EQ(styleSwitch->whichChild.getValue(), step.child);
  }
  // Local only: the view and the parameters are untouched.
  EXPECT_EQ(textOf(viewLabel), "View : All");
  EXPECT_EQ(magneticField, 5.0f);
}

TEST_F(OverlayClickTest, ViewTextCyclesThroughTheThreeViews) {
  struct Step {
    const char *text;
    int outer, inner;
  };
  const Step steps[] = {{"View : Simple", 0, -1},
                        {"View : Nothing", -1, -1},
                        {"View : All", 0, 0}};
  for (const Step &step : steps) {
    SCOPED_TRACE(step.text);
    click(viewText);
    EXPECT_EQ(textOf(viewLabel), step.text);
    EXPECT_EQ(viewSwitch->whichChild.getValue(), step.outer);
    EXPECT_EQ(viewDetailSwitch->whichChild.getValue(), step.inner);
  }
  EXPECT_EQ(textOf(styleLabel), "Style : Balls");
  EXPECT_EQ(styleChild, 0);
}

TEST_F(OverlayClickTest, TrajectoriesTextTogglesTheTrajectories) {
  click(trajectoriesText);
  EXPECT_EQ(trajectoryChild, 0);
  click(trajectoriesText);
  EXPECT_EQ(trajectoryChild, -1);
  EXPECT_EQ(textOf(label(9)), "Trajectories");

  // A value that is neither shown nor hidden is left alone.
  trajectoryChild = 3;
  click(trajectoriesText);
  EXPECT_EQ(trajectoryChild, 3);
}

TEST_F(OverlayClickTest, OtherButtonsAndReleasesAreIgnored) {
  struct Case {
    const char *name;
    SoMouseButtonEvent::Button button;
    SoButtonEvent::State state;
  };
  const Case cases[] = {
      {"right press", SoMouseButtonEvent::BUTTON2, SoButtonEvent::DOWN},
      {"middle press", SoMouseButtonEvent::BUTTON3, SoButtonEvent::DOWN},
      {"left release", SoMouseButtonEvent::BUTTON1, SoButtonEvent::UP},
      {"right release", SoMouseButtonEvent::BUTTON2, SoButtonEvent::UP},
      {"wheel", SoMouseButtonEvent::BUTTON4, SoButtonEvent::DOWN},
  };
  const Pixel controls[] = {magneticUp, ratioDown, styleText, viewText,
                            trajectoriesText};
  const State start = State::now();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const Pixel &control : controls) {
      EXPECT_FALSE(press(control, c.button, c.state));
      SoMouseButtonEvent event = makeEvent(control, c.button, c.state);
      EXPECT_EQ(overlayHandlePress(&event, region, scene),
                OVERLAY_PRESS_IGNORED);
    }
    EXPECT_TRUE(State::now() == start);
  }
}

TEST_F(OverlayClickTest, PressesOnEmptySpaceAreNotHandled) {
  const Pixel empty[] = {{10.0f, 10.0f}, {700.0f, 50.0f}, {400.0f, 590.0f},
                         {110.0f, 160.0f}};
  const State start = State::now();
  for (const Pixel &where : empty) {
    SCOPED_TRACE(testing::Message() << where.x << "," << where.y);
    EXPECT_FALSE(press(where));
  }
  EXPECT_TRUE(State::now() == start);
}

// Anything picked consumes the press, so it does not also reach the scene
// behind; only the control texts act.
TEST_F(OverlayClickTest, PressesOnOtherObjectsAreHandledWithoutAction) {
  struct Case {
    const char *name;
    Pixel where;
  };
  const Case cases[] = {
      {"particle", particle},           {"B value", magneticValue},
      {"E value", electricValue},       {"Ratio value", ratioValue},
      {"particle count", particlesText},
  };
  const State start = State::now();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(press(c.where));
    SoMouseButtonEvent event = makeEvent(c.where);
    EXPECT_EQ(overlayHandlePress(&event, region, scene),
              OVERLAY_PRESS_HANDLED);
  }
  EXPECT_TRUE(State::now() == start);
}

// What a viewer that keeps presses for navigation learns from the overlay.
TEST_F(OverlayClickTest, HandlePressTellsWhetherAControlActed) {
  SoMouseButtonEvent onControl = makeEvent(magneticUp);
  EXPECT_EQ(overlayHandlePress(&onControl, region, scene),
            OVERLAY_PRESS_ACTED);
  EXPECT_EQ(magneticField, 5.5f);
  SoMouseButtonEvent onNothing = makeEvent({700.0f, 50.0f});
  EXPECT_EQ(overlayHandlePress(&onNothing, region, scene),
            OVERLAY_PRESS_IGNORED);
}


// A node derived from SoText2 is not a control, even with a control's text;
// a plain SoText2 anywhere in the scene is one.
TEST_F(OverlayClickTest, OnlyPlainTextsAreControls) {
  if (LabelText::getClassTypeId() == SoType::badType()) LabelText::initClass();
  struct Case {
    const char *name;
    SoText2 *text;
    OverlayPressResult result;
    float magneticField;
  };
  const Case cases[] = {
      {"derived text", new LabelText, OVERLAY_PRESS_HANDLED, 5.0f},
      {"plain text", new SoText2, OVERLAY_PRESS_ACTED, 5.5f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    resetToStart();
    SoSeparator *other = new SoSeparator;
    other->ref();
    other->addChild(new SoOrthographicCamera);
    SoFont *font = new SoFont;
    font->size = 20.0f;
    other->addChild(font);
    c.text->string = "B++";
    other->addChild(c.text);
    // The text starts at the window's centre.
    SoMouseButtonEvent event = makeEvent({400.0f + inset, 300.0f - inset});
    EXPECT_EQ(overlayHandlePress(&event, region, other), c.result);
    EXPECT_EQ(magneticField, c.magneticField);
    other->unref();
  }
}

TEST_F(OverlayClickTest, LabelOutsideTheOverlayIsAProgrammingError) {
  SoSeparator *elsewhere = new SoSeparator;
  elsewhere->ref();
  overlayRoot = elsewhere;
  // The program reports on standard output; death tests read standard error.
  EXPECT_DEATH(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        press(magneticUp);
      },
      "Wrong child index\\.");
  overlayRoot = overlay;
  elsewhere->unref();
}

}  // namespace
