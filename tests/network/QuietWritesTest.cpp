// What writing without notification relies on in Coin, one case per
// promise listed in QuietWrites.h, each through the code the layer and the
// program run: a Coin upgrade that changes any of them fails here, before
// balls are drawn out of date.
#include <gtest/gtest.h>

#include <Inventor/SoDB.h>
#include <Inventor/actions/SoGetBoundingBoxAction.h>
#include <Inventor/nodes/SoCube.h>
#include <Inventor/nodes/SoGroup.h>
#include <Inventor/nodes/SoMaterial.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoTransform.h>
#include <Inventor/nodes/SoTranslation.h>
#include <Inventor/sensors/SoFieldSensor.h>
#include <Inventor/sensors/SoNodeSensor.h>

#include <cstring>

#include "HeldNotification.h"
#include "scene/QuietWrites.h"

namespace {

// Counts every notification that reaches a node or a field, as it happens.
struct Heard {
  Heard() : node(count, this), field(count, this) {
    node.setPriority(0);
    field.setPriority(0);
  }
  static void count(void *data, SoSensor *) { ++static_cast<Heard *>(data)->seen; }
  SoNodeSensor node;
  SoFieldSensor field;
  int seen = 0;
};

// container (caching) -> ball group -> body separator -> translation, cube:
// the program's ballRoot and one ball, as far as notification goes.
class QuietWritesTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { SoDB::init(); }

  void SetUp() override {
    above = new SoSeparator;
    above->ref();
    container = new SoSeparator;
    ball = new SoGroup;
    body = new SoSeparator;
    position = new SoTranslation;
    body->addChild(position);
    body->addChild(new SoCube);
    ball->addChild(body);
    container->addChild(ball);
    above->addChild(container);
  }
  void TearDown() override { above->unref(); }

  static float boxMaxX(SoNode *root) {
    SoGetBoundingBoxAction action(SbViewportRegion(100, 100));
    action.apply(root);
    return action.getBoundingBox().getMax()[0];
  }

  SoSeparator *above = nullptr;
  SoSeparator *container = nullptr;
  SoGroup *ball = nullptr;
  SoSeparator *body = nullptr;
  SoTranslation *position = nullptr;
};

// 1. SoBallRoot learns a ball again only by its new id.
TEST_F(QuietWritesTest, ANotifiedFieldGivesItsNodeAndEveryNodeAboveANewId) {
  const SbUniqueId before[] = {position->getNodeId(), body->getNodeId(),
                               ball->getNodeId(), container->getNodeId()};
  Heard heard;
  heard.node.attach(ball);
  position->translation.setValue(1, 2, 3);
  const SbUniqueId after[] = {position->getNodeId(), body->getNodeId(),
                              ball->getNodeId(), container->getNodeId()};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(after[i], before[i]);
  }
  EXPECT_EQ(heard.seen, 1);
}

// 2. A quiet position is seen by nobody, and reads back exactly.
TEST_F(QuietWritesTest, AQuietPositionChangesNoIdAndCallsNoSensor) {
  const SbUniqueId positionId = position->getNodeId();
  const SbUniqueId ballId = ball->getNodeId();
  Heard onBall, onField;
  onBall.node.attach(ball);
  onField.field.attach(&position->translation);
  uint32_t nanBits = 0x7fc12345u;
  float nan;
  std::memcpy(&nan, &nanBits, 4);
  const SbVec3f value(-0.0f, 1e-40f, nan);

  vnet::setQuietly(position->translation, value);

  EXPECT_EQ(position->getNodeId(), positionId);
  EXPECT_EQ(ball->getNodeId(), ballId);
  EXPECT_EQ(onBall.seen, 0);
  EXPECT_EQ(onField.seen, 0);
  EXPECT_EQ(std::memcmp(position->translation.getValue().getValue(), value.getValue(),
                        sizeof(float) * 3),
            0)
      << "the value reads back bit for bit";
  EXPECT_FALSE(position->translation.isDefault());
}

// 3. The touch at the end of process() reaches the container and its
// parents, and leaves every ball as it was.
TEST_F(QuietWritesTest, TouchingTheContainerNotifiesUpwardsOnly) {
  const SbUniqueId ballId = ball->getNodeId();
  const SbUniqueId containerId = container->getNodeId();
  const SbUniqueId aboveId = above->getNodeId();
  Heard onAbove, onBall;
  onAbove.node.attach(above);
  onBall.node.attach(ball);

  container->touch();

  EXPECT_NE(container->getNodeId(), containerId);
  EXPECT_NE(above->getNodeId(), aboveId);
  EXPECT_EQ(onAbove.seen, 1);
  EXPECT_EQ(ball->getNodeId(), ballId);
  EXPECT_EQ(onBall.seen, 0);
}

// 4. Why nothing between the container and a position may cache: a caching
// separator keeps the old box after a quiet write, even after the container
// is touched; one without caching follows.
TEST_F(QuietWritesTest, ACachingSeparatorBelowKeepsTheOldBoxAfterAQuietWrite) {
  struct Case {
    const char *name;
    SoSeparator::CacheEnabled caching;
    float expected;
  };
  const Case cases[] = {{"caching on", SoSeparator::ON, 1.0f},
                        {"caching off", SoSeparator::OFF, 11.0f}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    position->translation.setValue(0, 0, 0);
    body->boundingBoxCaching = c.caching;
    ASSERT_FLOAT_EQ(boxMaxX(above), 1.0f);  // the cube's half size; caches built
    vnet::setQuietly(position->translation, SbVec3f(10, 0, 0));
    container->touch();
    EXPECT_FLOAT_EQ(boxMaxX(above), c.expected);
  }
}

// 5. A node id renewed by hand is fresh, as a notification's would be, and
// the ids a notification gives later are fresh after it; the field was
// written without a sound and notifies again afterwards.
TEST_F(QuietWritesTest, AQuietChangeGivesItsNodeAFreshIdAndNothingElse) {
  const SbUniqueId before = body->getNodeId();
  const SbUniqueId ballId = ball->getNodeId();
  Heard onBall, onField;
  onBall.node.attach(ball);
  onField.field.attach(&position->translation);
  {
    vnet::HeldNotification::QuietChange change(position, position->translation, true);
    position->translation.setValue(5, 0, 0);
  }
  const SbUniqueId renewed = position->getNodeId();
  EXPECT_NE(renewed, before);
  EXPECT_GT(renewed, before) << "ids count up from one counter";
  EXPECT_EQ(ball->getNodeId(), ballId);
  EXPECT_EQ(onBall.seen + onField.seen, 0);
  EXPECT_FLOAT_EQ(position->translation.getValue()[0], 5.0f);
  position->translation.setValue(6, 0, 0);
  EXPECT_GT(position->getNodeId(), renewed);
  EXPECT_EQ(onField.seen, 1) << "the field notifies again after the change";
}

// Not quiet (nothing held), the same change notifies as any write.
TEST_F(QuietWritesTest, AChangeThatIsNotQuietNotifiesAsUsual) {
  const SbUniqueId ballId = ball->getNodeId();
  Heard onBall;
  onBall.node.attach(ball);
  {
    vnet::HeldNotification::QuietChange change(position, position->translation, false);
    position->translation.setValue(5, 0, 0);
  }
  EXPECT_NE(ball->getNodeId(), ballId);
  EXPECT_EQ(onBall.seen, 1);
}

// 6. and the tick's part: while the container is held, what is written
// below it stops there; finish() tells the container and what is above
// it once, and only the first finish() does.
TEST_F(QuietWritesTest, AHeldContainerStopsNotificationsAndIsTouchedOnceAtTheEnd) {
  const SbUniqueId aboveId = above->getNodeId();
  Heard onAbove;
  onAbove.node.attach(above);
  vnet::HeldNotification held(container);
  EXPECT_TRUE(vnet::HeldNotification::isHeld(container));
  position->translation.setValue(1, 0, 0);
  body->addChild(new SoCube);
  EXPECT_EQ(onAbove.seen, 0);
  EXPECT_EQ(above->getNodeId(), aboveId);
  // The container itself may have taken an id on the way; finish() gives
  // it a new one all the same.
  const SbUniqueId containerId = container->getNodeId();

  held.finish();
  EXPECT_FALSE(vnet::HeldNotification::isHeld(container));
  EXPECT_EQ(onAbove.seen, 1);
  EXPECT_NE(container->getNodeId(), containerId);
  EXPECT_NE(above->getNodeId(), aboveId);
  held.finish();
  EXPECT_EQ(onAbove.seen, 1) << "a second finish() does nothing";
}

// A container that was already held (its notification off before) stays
// so, and is not touched: whoever switched it off tells the scene.
TEST_F(QuietWritesTest, HoldingAContainerThatIsHeldAlreadyLeavesItHeld) {
  Heard onAbove;
  onAbove.node.attach(above);
  container->enableNotify(FALSE);
  { vnet::HeldNotification inner(container); }
  EXPECT_TRUE(vnet::HeldNotification::isHeld(container));
  EXPECT_EQ(onAbove.seen, 0);
  container->enableNotify(TRUE);
  { vnet::HeldNotification none(nullptr); }
  EXPECT_FALSE(vnet::HeldNotification::isHeld(nullptr));
}

// Which fields go quietly: positions only.
TEST_F(QuietWritesTest, OnlyATranslationsTranslationIsAPosition) {
  SoTransform *transform = new SoTransform;
  SoMaterial *material = new SoMaterial;
  body->addChild(transform);
  body->addChild(material);
  EXPECT_TRUE(vnet::isPosition(&position->translation));
  EXPECT_FALSE(vnet::isPosition(&transform->translation));
  EXPECT_FALSE(vnet::isPosition(&material->diffuseColor));

  vnet::QuietWrites quiet;
  quiet.setBatched(1, true);
  EXPECT_TRUE(quiet.isQuiet(1, &position->translation));
  EXPECT_FALSE(quiet.isQuiet(0, &position->translation)) << "not a batched container";
  EXPECT_FALSE(quiet.isQuiet(1, &transform->translation));
  quiet.setBatched(1, false);
  EXPECT_FALSE(quiet.isQuiet(1, &position->translation));
}

}  // namespace
