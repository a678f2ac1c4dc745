// The voxel block node: placement of the block, the bounding box the
// renderer reports, refused input, notification and class registration.
#include "VolumeTestSupport.h"

#include <Inventor/SoDB.h>
#include <Inventor/SoInput.h>
#include <Inventor/actions/SoGetBoundingBoxAction.h>
#include <Inventor/errors/SoDebugError.h>
#include <Inventor/nodes/SoScale.h>
#include <Inventor/sensors/SoNodeSensor.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks the node that hands a voxel buffer to the scene: where the block lies, which voxels it
// reads and what it does with unusable input. The fixture builds a separator holding the data node
// and a transfer function, and tests that need a bounding box append the renderer after them,
// since traversal passes state from left to right. The node keeps a pointer to the caller's
// buffer, so a buffer has to outlive the calls that read from it. The last test needs no fixture
// and covers class registration and reading a scene from text.
constexpr float kEpsilon = 1e-5f;

void expectBox(const SbBox3f &box, const SbVec3f &lo, const SbVec3f &hi)
{
  // A fatal failure leaves only this helper, which keeps the meaningless corners of an empty box
  // from being compared. The calling test carries on.
  ASSERT_FALSE(box.isEmpty());
  for (int a = 0; a < 3; ++a) {
    EXPECT_NEAR(box.getMin()[a], lo[a], kEpsilon) << "axis " << a;
    EXPECT_NEAR(box.getMax()[a], hi[a], kEpsilon) << "axis " << a;
  }
}

// Collects the warnings Coin's debug error handler receives.
struct WarningCatcher {
  std::vector<std::string> messages;
  SoErrorCB *previousHandler;
  void *previousData;

  // Installs itself for the lifetime of the object and remembers the earlier handler, so that
  // leaving the scope restores it even when an assertion ends the test early.
  WarningCatcher()
  {
    previousHandler = SoDebugError::getHandlerCallback();
    previousData = SoDebugError::getHandlerData();
    // The handler keeps this address as its user data, so the object must stay where it is while
    // installed.
    SoDebugError::setHandlerCallback(&WarningCatcher::collect, this);
  }
  ~WarningCatcher() { SoDebugError::setHandlerCallback(previousHandler, previousData); }

  // Static because the handler is a plain function pointer; the instance arrives through data. The
  // text is copied into a string, so it does not depend on the error object afterwards.
  static void collect(const SoError *error, void *data)
  {
    static_cast<WarningCatcher *>(data)->messages.push_back(error->getDebugString().getString());
  }
};

class VolumeDataTest : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    SoDB::init();
    SoVolumeRendering::init();
  }

  void SetUp() override
  {
    root = new SoSeparator;
    // Only the root is referenced here. It holds the references to its children, so one unref in
    // TearDown releases the whole scene, and data must not be used after that.
    root->ref();
    data = new SoVolumeData;
    root->addChild(data);
    root->addChild(new SoTransferFunction);
  }

  void TearDown() override { root->unref(); }

  SbBox3f boundingBox()
  {
    SoGetBoundingBoxAction action(SbViewportRegion(100, 100));
    action.apply(root);
    return action.getBoundingBox();
  }

  SoSeparator *root = nullptr;
  SoVolumeData *data = nullptr;
};

TEST_F(VolumeDataTest, BlockIsCentredWithItsLongestSideSpanningTwoUnits)
{
  root->addChild(new SoVolumeRender);
  // Each half extent is the dimension divided by the longest one: 100 x 400 x 200 gives 0.25, 1
  // and 0.5.
  struct Case {
    SbVec3s dims;
    SbVec3f half;
  } cases[] = {
      {SbVec3s(64, 64, 64), SbVec3f(1, 1, 1)},
      {SbVec3s(100, 400, 200), SbVec3f(0.25f, 1, 0.5f)},
      {SbVec3s(1, 1, 1), SbVec3f(1, 1, 1)},
      {SbVec3s(8, 2, 1), SbVec3f(1, 0.25f, 0.125f)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.dims[0] << " x " << c.dims[1] << " x " << c.dims[2]);
    // All voxels are zero, which shows that the box depends on the dimensions and not on the
    // contents.
    std::vector<uint8_t> bytes(static_cast<size_t>(c.dims[0]) * c.dims[1] * c.dims[2]);
    data->setVolumeData(c.dims, bytes.data());
    expectBox(data->getVolumeSize(), -c.half, c.half);
    expectBox(boundingBox(), -c.half, c.half);
  }
}

TEST_F(VolumeDataTest, RendererBoundingBoxFollowsTransformsAndExplicitSize)
{
  // The program's volume: a 64-voxel cube scaled by 10 must be framed as
  // the cube from -10 to 10.
  ByteBlock block(64);
  data->setVolumeData(block.dims(), block.bytes.data());
  SoScale *scale = new SoScale;
  scale->scaleFactor.setValue(10, 10, 10);
  // The scale has to come before the renderer, because a transform affects only the nodes
  // traversed after it.
  root->addChild(scale);
  root->addChild(new SoVolumeRender);
  expectBox(boundingBox(), SbVec3f(-10, -10, -10), SbVec3f(10, 10, 10));

  // An explicit box replaces the automatic placement but is still scaled, so the corner (1, 2, 3)
  // ends up at (10, 20, 30).
  data->setVolumeSize(SbBox3f(0, 0, 0, 1, 2, 3));
  expectBox(boundingBox(), SbVec3f(0, 0, 0), SbVec3f(10, 20, 30));
  // A default-constructed box is empty, and setting it brings back the automatic placement.
  data->setVolumeSize(SbBox3f());
  expectBox(boundingBox(), SbVec3f(-10, -10, -10), SbVec3f(10, 10, 10));
}

TEST_F(VolumeDataTest, RefusesMissingDataAndBadDimensionsWithAWarning)
{
  root->addChild(new SoVolumeRender);
  // Filled with 7, so a voxel value of 0 after a refusal cannot be a leftover of this block.
  ByteBlock block(4, 7);
  struct Case {
    const char *name;
    SbVec3s dims;
    void *voxels;
  } cases[] = {
      {"null data", SbVec3s(4, 4, 4), nullptr},
      {"zero width", SbVec3s(0, 4, 4), block.bytes.data()},
      {"negative depth", SbVec3s(4, 4, -4), block.bytes.data()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a valid block. The refused call must therefore drop the earlier data,
    // not merely leave it in place.
    data->setVolumeData(block.dims(), block.bytes.data());
    ASSERT_TRUE(data->hasVolumeData());
    // Created after the valid hand-over, so only the refused call can contribute to the count of
    // one.
    WarningCatcher warnings;
    data->setVolumeData(c.dims, c.voxels);
    EXPECT_EQ(warnings.messages.size(), 1u);
    EXPECT_FALSE(data->hasVolumeData());
    EXPECT_EQ(data->getVoxelCount(), 0u);
    EXPECT_EQ(data->getVoxelValue(SbVec3s(0, 0, 0)), 0u);
    EXPECT_TRUE(data->getVolumeSize().isEmpty());
    EXPECT_TRUE(boundingBox().isEmpty());
  }
}

TEST_F(VolumeDataTest, ReadsVoxelsInPlaceXFastestForBothDataTypes)
{
  ByteBlock block(4);
  block.at(1, 2, 3) = 200;
  data->setVolumeData(block.dims(), block.bytes.data());
  EXPECT_EQ(data->getVoxelValue(SbVec3s(1, 2, 3)), 200u);
  // The mirrored coordinates catch swapped axes: (1, 2, 3) is byte 1 + 4 * (2 + 4 * 3) = 57, while
  // (3, 2, 1) is byte 27.
  EXPECT_EQ(data->getVoxelValue(SbVec3s(3, 2, 1)), 0u);
  EXPECT_EQ(data->getVoxelValue(SbVec3s(4, 0, 0)), 0u) << "outside the block";
  EXPECT_EQ(data->getSignificantBits(), 8);

  // The node refers to the buffer: an edit shows without a new hand-over.
  block.at(3, 2, 1) = 100;
  EXPECT_EQ(data->getVoxelValue(SbVec3s(3, 2, 1)), 100u);

  std::vector<uint16_t> shorts(2 * 3 * 4, 0);
  // With sides 2, 3 and 4 this is element 23, the last of 24. Unequal sides reveal a wrong row or
  // slice stride.
  shorts[1 + 2 * (2 + 3 * 3)] = 4095;
  data->setVolumeData(SbVec3s(2, 3, 4), shorts.data(), SoVolumeData::UNSIGNED_SHORT, 12);
  EXPECT_EQ(data->getVoxelValue(SbVec3s(1, 2, 3)), 4095u);
  EXPECT_EQ(data->getSignificantBits(), 12);
  // Zero significant bits stands for the full width of the type, here 16.
  data->setVolumeData(SbVec3s(2, 3, 4), shorts.data(), SoVolumeData::UNSIGNED_SHORT, 0);
  EXPECT_EQ(data->getSignificantBits(), 16);
}

TEST_F(VolumeDataTest, HandingOverDataNotifiesTheScene)
{
  int notifications = 0;
  SoNodeSensor sensor([](void *count, SoSensor *) { ++*static_cast<int *>(count); }, &notifications);
  // Attached to the root, so the change has to travel up from the data node to be counted.
  sensor.attach(root);
  ByteBlock block(4);
  // The same buffer and dimensions are handed over each time, and every call must still count as a
  // change.
  for (int frame = 1; frame <= 3; ++frame) {
    data->setVolumeData(block.dims(), block.bytes.data());
    // Node sensors wait in the delay queue, and no event loop runs here to empty it. Without this
    // call the count would stay at 0.
    SoDB::getSensorManager()->processDelayQueue(FALSE);
    EXPECT_EQ(notifications, frame);
  }
}

TEST(VolumeRenderingTest, InitRegistersEveryClassOnceAndScenesCanBeRead)
{
  SoDB::init();
  SoVolumeRendering::init();
  // The repeated call must be harmless, as several parts of a program may each initialise the
  // library.
  SoVolumeRendering::init();
  for (const char *name : {"SoVolumeRendering", "SoVolumeData", "SoTransferFunction", "SoVolumeRender"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(SoType::fromName(name).isBad());
  }
  EXPECT_TRUE(SoVolumeRender::getClassTypeId().isDerivedFrom(SoShape::getClassTypeId()));
  EXPECT_TRUE(SoVolumeData::getClassTypeId().isDerivedFrom(SoVolumeRendering::getClassTypeId()));

  static const char scene[] =
      "#Inventor V2.1 ascii\n"
      "Separator {\n"
      "  SoTransferFunction { predefColorMap TEMPERATURE colorMapType ALPHA shift 1 }\n"
      "  SoVolumeRender { composition MAX_INTENSITY numSlicesControl MANUAL numSlices 32 }\n"
      "}\n";
  SoInput input;
  // The size leaves out the terminating zero of the string literal.
  input.setBuffer(scene, sizeof scene - 1);
  SoSeparator *read = SoDB::readAll(&input);
  ASSERT_NE(read, nullptr);
  read->ref();
  // Two children mean that the text's own Separator was returned as the root. The casts below rely
  // on this count and on the order in the text.
  ASSERT_EQ(read->getNumChildren(), 2);
  auto *function = static_cast<SoTransferFunction *>(read->getChild(0));
  auto *render = static_cast<SoVolumeRender *>(read->getChild(1));
  EXPECT_EQ(function->predefColorMap.getValue(), SoTransferFunction::TEMPERATURE);
  EXPECT_EQ(function->colorMapType.getValue(), SoTransferFunction::ALPHA);
  EXPECT_EQ(function->shift.getValue(), 1);
  EXPECT_EQ(render->composition.getValue(), SoVolumeRender::MAX_INTENSITY);
  EXPECT_EQ(render->numSlicesControl.getValue(), SoVolumeRender::MANUAL);
  EXPECT_EQ(render->numSlices.getValue(), 32);
  read->unref();
}

} // namespace
