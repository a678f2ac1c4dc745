// Tests of the density block: where a ball lands, its halo, overlapping
// balls, and positions at or beyond the edges of the block (also run under
// AddressSanitizer, where any write outside the block fails the test).
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

#include <Inventor/SoDB.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoTranslation.h>

#include "Ball.h"
#include "Density.h"
#include "SoBallRoot.h"
#include "SoNetwork.h"

namespace {

const int side = 64;
const SbVec3s volumeDims(side, side, side);
const std::size_t blockLength = side * side * side;
const unsigned char empty = 0;
const unsigned char ball = 200;
const unsigned char halo = 100;

struct Voxel {
  int i, j, k;
};

std::size_t byteOf(const Voxel &v) { return v.i + v.j * side + std::size_t(v.k) * side * side; }

using Block = std::unique_ptr<unsigned char[]>;

Block densityOf(const SbVec3s &dims) { return Block(computeDensity(&dims)); }

// The bytes of the block that are not empty, with their values.
std::vector<std::pair<std::size_t, unsigned char>> marks(const unsigned char *block,
                                                         std::size_t length) {
  std::vector<std::pair<std::size_t, unsigned char>> found;
  for (std::size_t n = 0; n < length; n++)
    if (block[n] != empty) found.emplace_back(n, block[n]);
  return found;
}

// The ball's voxel at 200 and its six face neighbours at 100, nothing else.
void expectSingleCross(const unsigned char *block, std::size_t length, std::size_t centre,
                       std::size_t strideY, std::size_t strideZ) {
  std::vector<std::pair<std::size_t, unsigned char>> expected = {
      {centre - strideZ, halo}, {centre - strideY, halo}, {centre - 1, halo},
      {centre, ball},           {centre + 1, halo},       {centre + strideY, halo},
      {centre + strideZ, halo}};
  EXPECT_EQ(marks(block, length), expected);
}

}  // namespace

class DensityTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    SoDB::init();
    ASSERT_NE(SoNetwork::init(), 0);
    if (!root) {
      root = new SoSeparator;
      root->ref();
      SoNetwork::getDefaultDistributionGroup()->appendToDict(root);
    }
  }

  void SetUp() override { ballRoot = root; }

  void TearDown() override {
    SoNetwork::getDefaultDistributionGroup()->process();
    for (int n = 0; n < allBalls.getLength(); n++) delete allBalls[n];
    allBalls.truncate(0);
    root->removeAllChildren();
  }

  Ball *addBallAt(const SbVec3f &position) {
    Ball *b = new Ball;
    allBalls.append(b);
    b->activate();
    b->myTranslation->translation.setValue(position);
    return b;
  }

  static SoSeparator *root;
};

SoSeparator *DensityTest::root = nullptr;

TEST_F(DensityTest, WithoutBallsTheBlockIsAllZero) {
  Block block = densityOf(volumeDims);
  EXPECT_TRUE(marks(block.get(), blockLength).empty());

  // Balls that exist but were never moved sit at the origin.
  addBallAt(SbVec3f(0.0f, 0.0f, 0.0f));
  block = densityOf(volumeDims);
  EXPECT_EQ(marks(block.get(), blockLength).size(), 7u);
}

TEST_F(DensityTest, ABallAtTheOriginLightsVoxel32AndItsSixNeighbours) {
  addBallAt(SbVec3f(0.0f, 0.0f, 0.0f));
  Block block = densityOf(volumeDims);

  EXPECT_EQ(block[133152], ball);
  for (std::size_t neighbour : {133153, 133151, 133216, 133088, 137248, 129056}) {
    SCOPED_TRACE(neighbour);
    EXPECT_EQ(block[neighbour], halo);
  }
  expectSingleCross(block.get(), blockLength, 133152, side, side * side);
}

TEST_F(DensityTest, PositionsMapToVoxelsByTruncationTowardsZero) {
  struct Case {
    const char *name;
    SbVec3f position;
    Voxel voxel;
  };
  const Case cases[] = {
      {"origin", SbVec3f(0.0f, 0.0f, 0.0f), {32, 32, 32}},
      {"voxel 32 is twice as wide", SbVec3f(0.3f, -0.3f, 0.0f), {32, 32, 32}},
      {"just past its edge", SbVec3f(0.3125f, -0.3125f, 0.0f), {33, 31, 32}},
      {"beam line drawn at x -7", SbVec3f(-12.0f, 0.0f, 0.0f), {10, 32, 32}},
      {"x exactly -7", SbVec3f(-7.0f, 0.0f, 0.0f), {10, 32, 32}},
      {"edge of the machine", SbVec3f(6.9f, 1.5f, -6.9f), {54, 36, 10}},
      {"only x is limited", SbVec3f(-20.0f, -1.5f, 6.9f), {10, 28, 54}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    addBallAt(c.position);
    Block block = densityOf(volumeDims);
    expectSingleCross(block.get(), blockLength, byteOf(c.voxel), side, side * side);
    TearDown();
  }
}

// Marks are set, not added, and a ball's own voxel stays at full value when
// another ball's halo falls on it, whichever ball comes first.
TEST_F(DensityTest, OverlappingBallsNeitherAddUpNorDimEachOther) {
  const float voxelWidth = 1.0f / 3.2f;
  const SbVec3f centre(0.0f, 0.0f, 0.0f);
  const SbVec3f nextAlongX(1.5f * voxelWidth, 0.0f, 0.0f);       // voxel 33
  const SbVec3f twoAlongX(2.5f * voxelWidth, 0.0f, 0.0f);        // voxel 34
  const std::size_t centreByte = byteOf({32, 32, 32});

  for (bool centreFirst : {true, false}) {
    SCOPED_TRACE(centreFirst ? "centre ball first" : "centre ball last");
    if (centreFirst) addBallAt(centre);
    addBallAt(nextAlongX);
    if (!centreFirst) addBallAt(centre);
    Block block = densityOf(volumeDims);
    EXPECT_EQ(block[centreByte], ball);
    EXPECT_EQ(block[centreByte + 1], ball);
    EXPECT_EQ(block[centreByte - 1], halo);
    EXPECT_EQ(block[centreByte + 2], halo);
    EXPECT_EQ(marks(block.get(), blockLength).size(), 12u);
    TearDown();
  }

  // Three balls in one voxel look like one.
  for (int n = 0; n < 3; n++) addBallAt(centre);
  Block block = densityOf(volumeDims);
  expectSingleCross(block.get(), blockLength, centreByte, side, side * side);
  TearDown();

  // Halos that meet between two balls stay halos.
  addBallAt(centre);
  addBallAt(twoAlongX);
  block = densityOf(volumeDims);
  EXPECT_EQ(block[centreByte + 1], halo);
  EXPECT_EQ(block[centreByte + 2], ball);
  EXPECT_EQ(marks(block.get(), blockLength).size(), 13u);
}

// A ball beyond the block is drawn on the nearest voxel whose whole cross
// fits inside, so no mark is lost and no byte outside is touched.
TEST_F(DensityTest, PositionsAtOrBeyondTheEdgesAreClampedIntoTheBlock) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char *name;
    SbVec3f position;
    Voxel voxel;
  };
  const Case cases[] = {
      {"z -9.99 is voxel 1, inside", SbVec3f(0.0f, 0.0f, -9.99f), {32, 32, 1}},
      {"z -10 is voxel 0", SbVec3f(0.0f, 0.0f, -10.0f), {32, 32, 1}},
      {"extracted ball far along -z", SbVec3f(-15.0f, 0.0f, -40.0f), {10, 32, 1}},
      {"z 9.99 is voxel 63", SbVec3f(0.0f, 0.0f, 9.99f), {32, 32, 62}},
      {"far along +x", SbVec3f(100.0f, 0.0f, 0.0f), {62, 32, 32}},
      {"far above and below", SbVec3f(0.0f, 30.0f, -30.0f), {32, 62, 1}},
      {"corner beyond every face", SbVec3f(50.0f, -50.0f, 50.0f), {62, 1, 62}},
      {"infinite coordinates", SbVec3f(inf, -inf, inf), {62, 1, 62}},
      {"huge but finite", SbVec3f(0.0f, 3e38f, -3e38f), {32, 62, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    addBallAt(c.position);
    Block block = densityOf(volumeDims);
    expectSingleCross(block.get(), blockLength, byteOf(c.voxel), side, side * side);
    TearDown();
  }

  // All of them at once, against each other, still inside.
  for (const Case &c : cases) addBallAt(c.position);
  Block block = densityOf(volumeDims);
  EXPECT_EQ(block[byteOf({62, 1, 62})], ball);
}

// The block follows the dimensions it is asked for; tiny blocks hold just
// the voxels that fit.
TEST_F(DensityTest, OtherDimensionsUseTheirOwnStrides) {
  addBallAt(SbVec3f(0.0f, 0.0f, 0.0f));

  const SbVec3s oblong(40, 20, 30);
  Block block = densityOf(oblong);
  // Voxel 32 along x fits; along y and z it is clamped to 18 and 28.
  const std::size_t strideY = 40, strideZ = 40 * 20;
  expectSingleCross(block.get(), 40 * 20 * 30, 32 + 18 * strideY + 28 * strideZ, strideY,
                    strideZ);

  struct Tiny {
    SbVec3s dims;
    std::size_t marked;
  };
  const Tiny tiny[] = {
      {SbVec3s(1, 1, 1), 1},  // the ball alone
      {SbVec3s(2, 2, 2), 4},  // one neighbour along each axis
      {SbVec3s(3, 3, 3), 7},
      {SbVec3s(0, 64, 64), 0},
      {SbVec3s(-4, 8, 8), 0},
  };
  for (const Tiny &t : tiny) {
    SCOPED_TRACE(testing::Message() << t.dims[0] << "x" << t.dims[1] << "x" << t.dims[2]);
    Block small = densityOf(t.dims);
    ASSERT_NE(small, nullptr);
    const std::size_t length =
        t.dims[0] > 0 ? std::size_t(t.dims[0]) * t.dims[1] * t.dims[2] : 0;
    EXPECT_EQ(marks(small.get(), length).size(), t.marked);
  }
}

// The block shows what the scene shows: the field's value, not this
// computer's own write that the group has not applied yet.
TEST_F(DensityTest, TheBlockReadsThePlainFieldValue) {
  Ball *b = addBallAt(SbVec3f(0.0f, 0.0f, 0.0f));
  b->publishPosition(SbVec3f(5.0f, 0.0f, 0.0f));

  Block before = densityOf(volumeDims);
  EXPECT_EQ(before[byteOf({32, 32, 32})], ball);

  SoNetwork::getDefaultDistributionGroup()->process();
  Block after = densityOf(volumeDims);
  EXPECT_EQ(after[byteOf({48, 32, 32})], ball);
  EXPECT_EQ(after[byteOf({32, 32, 32})], empty);
}

// A ball that ballRoot hides (its computer left or was lost) is not drawn
// as a sphere, so it must not stay in the volume as a frozen mark either;
// the balls still shown keep theirs, and showing a ball again brings its
// mark back.
TEST_F(DensityTest, BallsThatBallRootHidesLeaveNoMark) {
  SoBallRoot::initClass();
  SoBallRoot *hiding = new SoBallRoot;
  hiding->ref();
  ballRoot = hiding;
  const SbVec3f places[] = {SbVec3f(0.0f, 0.0f, 0.0f), SbVec3f(3.0f, 0.0f, 0.0f),
                            SbVec3f(-3.0f, 0.0f, 0.0f)};
  const Voxel voxels[] = {{32, 32, 32}, {41, 32, 32}, {23, 32, 32}};
  for (const SbVec3f &p : places) addBallAt(p);

  struct Case {
    const char *name;
    int first, count;  // the children hidden
    bool marked[3];
  };
  const Case cases[] = {
      {"nothing hidden", 0, 0, {true, true, true}},
      {"the second computer's block", 1, 2, {true, false, false}},
      {"the first ball", 0, 1, {false, true, true}},
      {"every ball", 0, 3, {false, false, false}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    hiding->setHidden(0, 3, FALSE);
    if (c.count > 0) hiding->setHidden(c.first, c.count, TRUE);
    Block block = densityOf(volumeDims);
    for (int n = 0; n < 3; ++n) {
      SCOPED_TRACE(n);
      EXPECT_EQ(block[byteOf(voxels[n])], c.marked[n] ? ball : empty);
    }
  }

  // A ball whose place under ballRoot is not its place in allBalls is
  // looked up: a node before the balls moves each one child further on.
  hiding->setHidden(0, 3, FALSE);
  hiding->insertChild(new SoSeparator, 0);
  hiding->setHidden(1, 1, TRUE);  // the first ball
  Block block = densityOf(volumeDims);
  EXPECT_EQ(block[byteOf(voxels[0])], empty);
  EXPECT_EQ(block[byteOf(voxels[1])], ball);
  EXPECT_EQ(block[byteOf(voxels[2])], ball);

  for (int n = 0; n < allBalls.getLength(); n++) delete allBalls[n];
  allBalls.truncate(0);
  hiding->unref();
  ballRoot = root;
}
