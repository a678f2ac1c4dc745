// Tests of the graph node without rendering: registration and the file
// format, the internal scene, the sample ring, the scale and the labels, the
// texel rule, and the layout that a bounding-box traversal computes.
#include "PerfGraphTesting.h"

#include <Inventor/SoInput.h>
#include <Inventor/SoOutput.h>
#include <Inventor/SoPickedPoint.h>
#include <Inventor/actions/SoGetBoundingBoxAction.h>
#include <Inventor/actions/SoRayPickAction.h>
#include <Inventor/actions/SoWriteAction.h>
#include <Inventor/nodes/SoAnnotation.h>
#include <Inventor/nodes/SoComplexity.h>
#include <Inventor/nodes/SoCoordinate3.h>
#include <Inventor/nodes/SoFont.h>
#include <Inventor/nodes/SoIndexedTriangleStripSet.h>
#include <Inventor/nodes/SoLightModel.h>
#include <Inventor/nodes/SoOrthographicCamera.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoTexture2.h>
#include <Inventor/nodes/SoTextureCoordinate2.h>
#include <Inventor/nodes/SoTranslation.h>
#include <Inventor/nodes/SoTransparencyType.h>
#include <Inventor/sensors/SoNodeSensor.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>
#include <limits>
#include <vector>

namespace {

// Stands for an infinite sample or bound. Equal infinities compare equal under EXPECT_EQ and
// EXPECT_FLOAT_EQ, so it can sit in the case tables as an expected value.
constexpr float kInf = std::numeric_limits<float>::infinity();
// Compares unequal to everything, itself included, so a NaN result has to be tested with
// std::isnan and cannot be an expected value in a table.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Slots in a new node's ring before a render resizes it. Tests use it as the length of one full
// turn: the first sample sits in slot 0 and is overwritten by the 149th.
constexpr int kInitialRing = 148;
// Width of the row handed to drawSample. The expected bar lengths below are value / top * 128, cut
// to a whole number, so they must be worked out again if this changes.
constexpr int kRowTexels = 128;

// ---------------------------------------------------------------------------
// niceCeiling

TEST(NiceCeilingTest, RoundsUpToTwoFourSixOrTenTimesAPowerOfTen)
{
  struct Case {
    float x;
    float expected;
  };
  // The result is the first of 2, 4, 6 or 10 times a power of ten that reaches x: 5 gives 6, 7
  // passes 6 and gives 10, 0.025 gives 0.04. Zero gives 1, so an empty graph still has a usable
  // top. The inputs 4.07 and 6.6 are 110 % of 3.7 and 6, the values the shrinking test further
  // down relies on.
  const Case cases[] = {
    {0.15f, 0.2f}, {0.5f, 0.6f}, {1.0f, 2.0f},   {2.0f, 2.0f},   {2.5f, 4.0f},
    {5.0f, 6.0f},  {7.0f, 10.0f}, {10.0f, 10.0f}, {11.0f, 20.0f}, {100.0f, 100.0f},
    {0.0f, 1.0f},  {-3.0f, -4.0f},
    // the sign is kept for small negatives too
    {-0.15f, -0.2f},
    // well inside the decades
    {4.07f, 6.0f}, {6.6f, 10.0f}, {0.025f, 0.04f}, {3.0e6f, 4.0e6f},
    // infinities come back as their magnitude
    {kInf, kInf},  {-kInf, kInf},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(testing::Message() << "x = " << c.x);
    EXPECT_FLOAT_EQ(niceCeiling(c.x), c.expected);
  }
  // Kept out of the table because EXPECT_FLOAT_EQ fails for NaN even when both sides are NaN.
  EXPECT_TRUE(std::isnan(niceCeiling(kNaN)));
}

// ---------------------------------------------------------------------------
// Class, fields and file format

using PerfGraphClassTest = PerfGraphFixture;

TEST_F(PerfGraphClassTest, TypeIsRegisteredUnderItsNameBelowSoNode)
{
  const SoType type = SoPerfGraph::getClassTypeId();
  EXPECT_EQ(graph->getTypeId(), type);
  EXPECT_EQ(SbName("SoPerfGraph"), type.getName());
  EXPECT_EQ(SoNode::getClassTypeId(), type.getParent());
  EXPECT_EQ(type, SoType::fromName("SoPerfGraph"));

  // The fixture calls init() once for every suite built on it, so within one process it must
  // tolerate repeats. initClass() does not: the death tests expect a second call to stop the
  // program.
  SoPerfGraph::init(); // a second registration request changes nothing
  EXPECT_EQ(type, SoPerfGraph::getClassTypeId());

  // An instance made through the type starts with a reference count of zero. It needs the ref()
  // before anything else handles it, and the unref() at the end then deletes it.
  SoNode * made = static_cast<SoNode *>(type.createInstance());
  ASSERT_NE(nullptr, made);
  made->ref();
  EXPECT_TRUE(made->isOfType(type));
  EXPECT_TRUE(made->fieldsAreEqual(graph));
  made->unref();
}

TEST_F(PerfGraphClassTest, HasNineFieldsInOrderWithTheirDefaults)
{
  // The call goes through the base class, where getFieldData is accessible; being virtual, it
  // still returns the field data of the graph's own class.
  const SoFieldData * data = static_cast<SoFieldContainer *>(graph)->getFieldData();
  ASSERT_NE(nullptr, data);
  const char * names[] = {"vertAlignment",    "horAlignment",     "size",
                          "position",         "sizeInPixels",     "positionInPixels",
                          "vertScreenOrigin", "horScreenOrigin",  "dataScale"};
  ASSERT_EQ(9, data->getNumFields());
  // Order is checked as well as presence, because the field data lists fields in the order they
  // were added. Moving a field in the node breaks this test even if its name and default stay the
  // same.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(SbName(names[i]), data->getFieldName(i)) << i;

  EXPECT_EQ(SoPerfGraph::BOTTOM, graph->vertAlignment.getValue());
  EXPECT_EQ(SoPerfGraph::LEFT, graph->horAlignment.getValue());
  EXPECT_EQ(SbVec2f(0.35f, 0.15f), graph->size.getValue());
  EXPECT_EQ(SbVec2f(0.03f, 0.03f), graph->position.getValue());
  EXPECT_EQ(SbVec2s(0, 0), graph->sizeInPixels.getValue());
  EXPECT_EQ(SbVec2s(0, 0), graph->positionInPixels.getValue());
  EXPECT_EQ(SoPerfGraph::BOTTOM, graph->vertScreenOrigin.getValue());
  EXPECT_EQ(SoPerfGraph::LEFT, graph->horScreenOrigin.getValue());
  EXPECT_EQ(SbVec2f(2.0f, 1.0f), graph->dataScale.getValue());
}

// Parses Inventor text and returns its single top-level node, or null when parsing fails or the
// text does not hold exactly one node. The node comes back with no reference held, so the caller
// must ref() it before use and unref() it when done.
SoNode * readNode(const std::string & text)
{
  SoInput in;
  in.setBuffer(text.data(), text.size());
  SoSeparator * root = SoDB::readAll(&in);
  if (!root || root->getNumChildren() != 1) {
    if (root) root->unref();
    return nullptr;
  }
  root->ref();
  SoNode * node = root->getChild(0);
  // The child needs a reference of its own here, since releasing the root destroys the root and
  // drops its hold on the child. unrefNoDelete() then takes the count back to zero without
  // deleting the node that is returned.
  node->ref();
  root->unref();
  node->unrefNoDelete();
  return node;
}

TEST_F(PerfGraphClassTest, ReadsEnumValuesByNameInTheFileFormat)
{
  struct Case {
    const char * field;
    const char * value;
    int expected;
  };
  const Case cases[] = {
    {"vertAlignment", "BOTTOM", SoPerfGraph::BOTTOM}, {"vertAlignment", "HALF", SoPerfGraph::HALF},
    {"vertAlignment", "TOP", SoPerfGraph::TOP},       {"vertScreenOrigin", "HALF", SoPerfGraph::HALF},
    {"vertScreenOrigin", "TOP", SoPerfGraph::TOP},    {"horAlignment", "LEFT", SoPerfGraph::LEFT},
    {"horAlignment", "CENTER", SoPerfGraph::CENTER},  {"horAlignment", "RIGHT", SoPerfGraph::RIGHT},
    {"horScreenOrigin", "CENTER", SoPerfGraph::CENTER}, {"horScreenOrigin", "RIGHT", SoPerfGraph::RIGHT},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(testing::Message() << c.field << " " << c.value);
    // The header line is required: without it the reader does not accept the text as an Inventor
    // file. Each case writes a single field, giving the enum value by name instead of by number.
    const std::string text = std::string("#Inventor V2.1 ascii\nSoPerfGraph { ") + c.field + " " + c.value + " }\n";
    SoNode * node = readNode(text);
    ASSERT_NE(nullptr, node);
    node->ref();
    ASSERT_EQ(SoPerfGraph::getClassTypeId(), node->getTypeId());
    const SoSFEnum * field = static_cast<const SoSFEnum *>(node->getField(c.field));
    ASSERT_NE(nullptr, field);
    EXPECT_EQ(c.expected, field->getValue());
    node->unref();
  }
}

TEST_F(PerfGraphClassTest, WrittenNodeReadsBackEqualWithoutItsInternalScene)
{
  // Every one of the nine fields gets a value other than its default. Inventor leaves default
  // fields out when writing, so a field left alone here would compare equal after reading even if
  // it could not be written at all.
  graph->vertAlignment = SoPerfGraph::TOP;
  graph->horAlignment = SoPerfGraph::RIGHT;
  graph->size.setValue(0.25f, 0.5f);
  graph->position.setValue(-0.03f, 0.6f);
  graph->sizeInPixels.setValue(12, -3);
  graph->positionInPixels.setValue(-7, 9);
  graph->vertScreenOrigin = SoPerfGraph::HALF;
  graph->horScreenOrigin = SoPerfGraph::CENTER;
  graph->dataScale.setValue(3.0f, 0.5f);

  SoOutput out;
  // The 1024 bytes are only a start: SoOutput calls realloc when the text outgrows them, which may
  // move the block. The pointer to read and free is therefore the one getBuffer() returns, not the
  // one passed in.
  out.setBuffer(std::malloc(1024), 1024, std::realloc);
  SoWriteAction writer(&out);
  writer.apply(graph);
  void * buffer = nullptr;
  size_t length = 0;
  out.getBuffer(buffer, length);
  const std::string text(static_cast<const char *>(buffer), length);
  std::free(buffer);

  EXPECT_NE(std::string::npos, text.find("SoPerfGraph"));
  // SoAnnotation is the root of the internal scene. Its name in the text would mean that the node
  // wrote its hidden children, which belong to the constructor and not to the file.
  EXPECT_EQ(std::string::npos, text.find("SoAnnotation")) << text;

  SoNode * node = readNode(text);
  ASSERT_NE(nullptr, node) << text;
  node->ref();
  EXPECT_EQ(SoPerfGraph::getClassTypeId(), node->getTypeId());
  EXPECT_TRUE(node->fieldsAreEqual(graph)) << text;
  node->unref();
}

// Registration mistakes stop the program with the texts of the node macros.
// Each case runs in a fresh process, where the class is not registered yet.
class PerfGraphDeathTest : public ::testing::Test {
protected:
  // The threadsafe style runs the test binary again for each death statement, and this SetUp runs
  // in that child too. It initialises Coin but deliberately not SoPerfGraph. Deriving from
  // PerfGraphFixture would register the class first, and neither the missing nor the doubled
  // registration could then be provoked.
  void SetUp() override
  {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SoDB::init();
  }
};

#ifdef NDEBUG
// With NDEBUG the library's assertions vanish, so the statement would not die and EXPECT_DEATH
// would fail. This has to be a macro because GTEST_SKIP returns from the function it is written
// in; inside a helper it would leave the test running.
#define SKIP_WITHOUT_ASSERTIONS() GTEST_SKIP() << "assertions are compiled out of this build"
#else
#define SKIP_WITHOUT_ASSERTIONS() (void)0
#endif

TEST_F(PerfGraphDeathTest, InstanceBeforeRegistrationStops)
{
  SKIP_WITHOUT_ASSERTIONS();
  // The expected text is a regular expression, hence the escaped parentheses. Unescaped they would
  // form an empty group and fail to match the literal "()".
  EXPECT_DEATH(new SoPerfGraph, "you forgot init\\(\\)!");
}

TEST_F(PerfGraphDeathTest, SecondRegistrationStops)
{
  SKIP_WITHOUT_ASSERTIONS();
  EXPECT_DEATH(
    {
      SoPerfGraph::initClass();
      SoPerfGraph::initClass();
    },
    "don't init\\(\\) twice!");
}

// The node's own invariants stay checked where the library's assertions are
// compiled out (the shipped Release build): each failed one names itself on
// standard output and ends the program.
TEST_F(PerfGraphDeathTest, InvariantChecksStopInEveryBuildType)
{
  // These strings are passed to check() and must come back unchanged in its message. check() is
  // static, so no node and no registered class is needed to try it.
  const char * const texts[] = {
    "c <= texSize[1]",
    "Final index is not equal startIndex.",
    "img-base <= texSize[0]*texSize[1]*TEXTURE_COMPONENTS",
    "Bad index.",
  };
  for (const char * text : texts) {
    SCOPED_TRACE(text);
    // Builds a regular expression from the literal text by putting a backslash before each special
    // character, so "Bad index." becomes "Bad index\." and the brackets in "texSize[1]" are not
    // read as a character set. The line number stays open, since it moves with every edit.
    std::string pattern = "Assertion failed: ";
    for (const char * c = text; *c; ++c) {
      if (std::strchr("[]*.()", *c)) pattern += '\\';
      pattern += *c;
    }
    pattern += ", file SoPerfGraph, line [0-9]+";
    // EXPECT_DEATH matches against standard error, while the message goes to standard output. The
    // dup2 call, made in the child process, points descriptor 1 at descriptor 2 so that the
    // message can be seen; without it the pattern would find nothing.
    EXPECT_DEATH(
      {
        dup2(2, 1);
        SoPerfGraphPrivate::check(false, text, __LINE__);
      },
      pattern);
  }
  // A holding condition passes silently.
  SoPerfGraphPrivate::check(true, "never shown", __LINE__);
}

TEST_F(PerfGraphDeathTest, CleanupLeavesTheClassUsableForNewInstances)
{
  // Everything happens in a child process because cleanupClass() changes state shared by the whole
  // process. The outcome travels back through the exit code: 0 only if the instance made after the
  // cleanup again has its nine fields and the default size. A crash on the way also fails the
  // test.
  EXPECT_EXIT(
    {
      SoPerfGraph::initClass();
      SoPerfGraph * first = new SoPerfGraph;
      first->ref();
      first->unref();
      SoPerfGraph::cleanupClass();
      SoPerfGraph * second = new SoPerfGraph;
      second->ref();
      const SoFieldData * data = static_cast<SoFieldContainer *>(second)->getFieldData();
      const bool whole = data && data->getNumFields() == 9 && second->size.getValue() == SbVec2f(0.35f, 0.15f);
      second->unref();
      std::exit(whole ? 0 : 1);
    },
    ::testing::ExitedWithCode(0), "");
}

TEST_F(PerfGraphClassTest, CopyHasTheFieldsAndAnInternalSceneOfItsOwn)
{
  graph->horScreenOrigin = SoPerfGraph::RIGHT;
  graph->position.setValue(-0.5f, 0.3f);
  graph->addValue(5.0f);
  SoNode * copy = graph->copy();
  ASSERT_NE(nullptr, copy);
  copy->ref();
  ASSERT_EQ(SoPerfGraph::getClassTypeId(), copy->getTypeId());
  EXPECT_TRUE(copy->fieldsAreEqual(graph));
  SoChildList * copied = copy->getChildren();
  ASSERT_EQ(1, copied->getLength());
  // Different pointers show that the copy does not share the original's internal scene; sharing it
  // would let samples added to one node appear in the other. The fourteen children checked next
  // show that the copy's scene is complete and was not filled twice.
  EXPECT_NE((*graph->getChildren())[0], (*copied)[0]);
  EXPECT_EQ(14, static_cast<SoGroup *>((*copied)[0])->getNumChildren());
  copy->unref();
}

// ---------------------------------------------------------------------------
// Internal scene

using PerfGraphSceneTest = PerfGraphFixture;

TEST_F(PerfGraphSceneTest, BuildsTheFourteenNodeAnnotation)
{
  SoChildList * children = graph->getChildren();
  ASSERT_NE(nullptr, children);
  EXPECT_EQ(&p->children, children);
  ASSERT_EQ(1, children->getLength());
  ASSERT_TRUE((*children)[0]->isOfType(SoAnnotation::getClassTypeId()));
  SoAnnotation * root = static_cast<SoAnnotation *>((*children)[0]);
  EXPECT_EQ(SoSeparator::OFF, root->renderCaching.getValue());

  // Order matters, because a node's setting applies to the siblings after it. Camera, light model,
  // transparency type, coordinates and texture must come before the quad at position 7. The
  // second, empty texture at position 9 ends texturing, so that the labels are not painted with
  // the graph's image.
  const SoType expected[] = {
    SoOrthographicCamera::getClassTypeId(), SoLightModel::getClassTypeId(),
    SoTransparencyType::getClassTypeId(),   SoCoordinate3::getClassTypeId(),
    SoTextureCoordinate2::getClassTypeId(), SoComplexity::getClassTypeId(),
    SoTexture2::getClassTypeId(),           SoIndexedTriangleStripSet::getClassTypeId(),
    SoFont::getClassTypeId(),               SoTexture2::getClassTypeId(),
    SoTranslation::getClassTypeId(),        SoText2::getClassTypeId(),
    SoTranslation::getClassTypeId(),        SoText2::getClassTypeId(),
  };
  ASSERT_EQ(14, root->getNumChildren());
  for (int i = 0; i < 14; ++i) {
    EXPECT_EQ(expected[i], root->getChild(i)->getTypeId()) << "child " << i;
  }

  // The kept handles point at their nodes.
  EXPECT_EQ(root->getChild(0), p->graphCamera);
  EXPECT_EQ(root->getChild(3), p->quadCoords);
  EXPECT_EQ(root->getChild(4), p->quadTexCoords);
  EXPECT_EQ(root->getChild(6), p->graphTexture);
  EXPECT_EQ(root->getChild(7), p->quadShape);
  EXPECT_EQ(root->getChild(10), p->topLabelOffset);
  EXPECT_EQ(root->getChild(11), p->topLabel);
  EXPECT_EQ(root->getChild(12), p->bottomLabelOffset);
  EXPECT_EQ(root->getChild(13), p->bottomLabel);

  // With height 1 and LEAVE_ALONE the view does not adapt to the window's shape, so one unit spans
  // the whole window in both directions. This lets the layout tests read quad coordinates as
  // fractions of the window: a width of 0.35 is 224 of 640 pixels.
  EXPECT_FLOAT_EQ(1.0f, p->graphCamera->height.getValue());
  EXPECT_EQ(SoCamera::LEAVE_ALONE, p->graphCamera->viewportMapping.getValue());
  EXPECT_EQ(SoLightModel::BASE_COLOR, static_cast<SoLightModel *>(root->getChild(1))->model.getValue());
  EXPECT_EQ(SoTransparencyType::BLEND, static_cast<SoTransparencyType *>(root->getChild(2))->value.getValue());
  EXPECT_EQ(4, p->quadCoords->point.getNum());

  ASSERT_EQ(4, p->quadTexCoords->point.getNum());
  // Read together with the quad's corners, where point 1 is the lower right and point 2 the upper
  // left, these turn the image on its side: t, the image row, runs to the right and s, the texel
  // within a row, runs upward. One image row is therefore one vertical bar on screen.
  const SbVec2f corners[4] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(corners[i], p->quadTexCoords->point[i]) << i;

  SoComplexity * complexity = static_cast<SoComplexity *>(root->getChild(5));
  EXPECT_FLOAT_EQ(0.1f, complexity->textureQuality.getValue());
  // Ignored fields leave the surrounding scene's values in force, so the node changes the texture
  // quality and nothing else about complexity.
  EXPECT_TRUE(complexity->type.isIgnored());
  EXPECT_TRUE(complexity->value.isIgnored());
  EXPECT_FALSE(complexity->textureQuality.isIgnored());

  SbVec2s imageSize;
  int components = 0;
  // REPLACE shows the texels' own colours, so the bars do not depend on the material that the
  // surrounding scene has set.
  EXPECT_EQ(SoTexture2::REPLACE, p->graphTexture->model.getValue());
  p->graphTexture->image.getValue(imageSize, components);
  EXPECT_EQ(SbVec2s(0, 0), imageSize);

  // The four corners form one strip of two triangles; the closing -1 ends the strip.
  ASSERT_EQ(5, p->quadShape->coordIndex.getNum());
  const int32_t strip[5] = {0, 1, 2, 3, -1};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(strip[i], p->quadShape->coordIndex[i]);

  SoFont * font = static_cast<SoFont *>(root->getChild(8));
  EXPECT_TRUE(font->name.isDefault());
  EXPECT_TRUE(font->size.isDefault());
  SoTexture2 * labelTexture = static_cast<SoTexture2 *>(root->getChild(9));
  labelTexture->image.getValue(imageSize, components);
  EXPECT_EQ(SbVec2s(0, 0), imageSize);

  EXPECT_EQ(SoText2::LEFT, p->topLabel->justification.getValue());
  EXPECT_EQ("", topText());
  EXPECT_EQ(SoText2::RIGHT, p->bottomLabel->justification.getValue());
  // Text set at construction. The first sample replaces it with an average.
  EXPECT_EQ("12", averageText());
}

TEST_F(PerfGraphSceneTest, StartsWithAnEmptyRingAndAllLayoutStale)
{
  EXPECT_EQ(kInitialRing, p->numValues);
  ASSERT_EQ(size_t(kInitialRing), p->values.size());
  ASSERT_EQ(size_t(kInitialRing), p->times.size());
  for (int i = 0; i < kInitialRing; ++i) {
    EXPECT_EQ(0.0f, p->values[i]);
    EXPECT_EQ(0.0, p->times[i]);
  }
  EXPECT_EQ(0, p->index);
  EXPECT_EQ(0.0f, p->maxValue);
  EXPECT_EQ(0.0f, p->graphTop);
  EXPECT_EQ(0, p->rowCursor);
  EXPECT_FLOAT_EQ(1.0f, p->visibleFraction);
  // A zero in the three valid flags means that the next traversal has to compute that part of the
  // layout. resizePending is separate: a bounding-box traversal computes the layout but leaves
  // this flag at 1, and a render clears it after resizing image and ring.
  EXPECT_EQ(0u, p->originValid);
  EXPECT_EQ(0u, p->positionValid);
  EXPECT_EQ(0u, p->sizeValid);
  EXPECT_EQ(1u, p->resizePending);
  EXPECT_EQ(graph, p->owner);
  // The sensor is how the node notices changes to its own fields. Priority 0 makes it fire
  // immediately instead of waiting in a queue, which is why the stale flags can be read straight
  // after a field is set.
  EXPECT_EQ(graph, p->fieldSensor.getAttachedNode());
  EXPECT_EQ(0u, p->fieldSensor.getPriority());
}

TEST_F(PerfGraphSceneTest, ReleasingTheNodeDestroysItsInternalScene)
{
  SoPerfGraph * local = new SoPerfGraph;
  local->ref();
  SoNode * root = (*local->getChildren())[0];
  bool rootDeleted = false;
  SoNodeSensor watch;
  // The callback runs when the watched node is being destroyed. If anything besides the graph
  // still held a reference to the internal root, the unref() below would leave it alive and the
  // flag false.
  watch.setDeleteCallback([](void * data, SoSensor *) { *static_cast<bool *>(data) = true; }, &rootDeleted);
  watch.attach(root);
  local->unref();
  EXPECT_TRUE(rootDeleted);
}

TEST_F(PerfGraphSceneTest, RayPickNeverHitsTheGraph)
{
  SoSeparator * root = new SoSeparator;
  root->ref();
  root->addChild(graph);
  const SbViewportRegion region(640, 480);
  SoGetBoundingBoxAction bbox(region);
  // Without this layout pass the quad would not be in place, and an empty pick result would prove
  // nothing. The pick point (130, 50) lies close to the quad's centre.
  bbox.apply(root); // places the quad at (19, 14) - (243, 86) pixels

  SoRayPickAction pick(region);
  pick.setPoint(SbVec2s(130, 50));
  pick.setPickAll(TRUE);
  pick.apply(root);
  EXPECT_EQ(0, pick.getPickedPointList().getLength());
  root->unref();
}

// ---------------------------------------------------------------------------
// Samples, scale and labels

using PerfGraphSamplingTest = PerfGraphFixture;

TEST_F(PerfGraphSamplingTest, FirstValueSetsTheTopAndItsLabel)
{
  struct Case {
    float value;
    float top;
    const char * label;
  };
  // A sample of -3 gives the same top as 0, which is niceCeiling(0) = 1, and not -4: negative
  // values do not pull the scale below zero. The labels switch to exponent form at six digits, so
  // 100000 reads "1e+05" while 20000 is written out.
  const Case cases[] = {
    {0.0f, 1.0f, "1"}, {5.0f, 6.0f, "6"}, {0.15f, 0.2f, "0.2"},
    {-3.0f, 1.0f, "1"}, {100000.0f, 100000.0f, "1e+05"}, {12345.0f, 20000.0f, "20000"},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(testing::Message() << "value " << c.value);
    SoPerfGraph * node = new SoPerfGraph;
    node->ref();
    SoPerfGraphPrivate * np = SoPerfGraphPrivate::of(node);
    node->addValue(c.value);
    EXPECT_FLOAT_EQ(c.top, np->graphTop);
    EXPECT_EQ(c.label, labelText(np->topLabel));
    EXPECT_EQ(c.value, np->values[0]);
    EXPECT_EQ(kStartTime, np->times[0]);
    EXPECT_EQ(1, np->index);
    node->unref();
  }
}

TEST_F(PerfGraphSamplingTest, TopShrinksOnlyWhenTenPercentHeadroomFitsUnderASmallerStep)
{
  struct Case {
    float fallTo;
    float top;
    const char * label;
  };
  // 3.7 would round to 4, but 110 % of it needs 6; 110 % of 6 needs 10.
  const Case cases[] = {{3.7f, 6.0f, "6"}, {6.0f, 10.0f, "10"}, {1.0f, 2.0f, "2"}};
  for (const Case & c : cases) {
    SCOPED_TRACE(testing::Message() << "falls to " << c.fallTo);
    SoPerfGraph * node = new SoPerfGraph;
    node->ref();
    SoPerfGraphPrivate * np = SoPerfGraphPrivate::of(node);
    node->addValue(10.0f);
    ASSERT_FLOAT_EQ(10.0f, np->graphTop);
    // The 10 is the oldest sample after one turn of the ring and goes with
    // the next one.
    for (int i = 1; i < kInitialRing; ++i) node->addValue(c.fallTo);
    // The 10 and 147 lower samples now fill the 148 slots exactly, so the old maximum still
    // counts. One more sample overwrites it, and the new top is niceCeiling of 110 % of the new
    // maximum: 3.7 gives 4.07 and so 6, 6 gives 6.6 and so 10, 1 gives 1.1 and so 2.
    EXPECT_FLOAT_EQ(10.0f, np->graphTop);
    EXPECT_FLOAT_EQ(10.0f, np->maxValue);
    node->addValue(c.fallTo);
    EXPECT_FLOAT_EQ(c.fallTo, np->maxValue);
    EXPECT_FLOAT_EQ(c.top, np->graphTop);
    EXPECT_EQ(c.label, labelText(np->topLabel));
    node->unref();
  }
}

TEST_F(PerfGraphSamplingTest, RisingValueRaisesTheTopAtOnce)
{
  graph->addValue(1.0f);
  EXPECT_FLOAT_EQ(2.0f, p->graphTop);
  // Going up, the 2.5 exceeds the top of 2 and the scale jumps at once to niceCeiling(2.5) = 4.
  // The 1 that follows changes nothing, as the 2.5 is still in the ring and remains the maximum.
  graph->addValue(2.5f);
  EXPECT_FLOAT_EQ(4.0f, p->graphTop);
  EXPECT_EQ("4", topText());
  graph->addValue(1.0f);
  EXPECT_FLOAT_EQ(4.0f, p->graphTop);
  EXPECT_FLOAT_EQ(2.5f, p->maxValue);
}

TEST_F(PerfGraphSamplingTest, NotANumberNeverBecomesTheMaximum)
{
  // A NaN in the ring must not hide later maxima: with NaN as the maximum
  // no sample would compare greater or equal, and the scale would freeze.
  graph->addValue(kNaN);
  // The NaN is not taken as the maximum, so the top is the one for a maximum of 0.
  EXPECT_FLOAT_EQ(1.0f, p->graphTop);
  graph->addValue(5.0f);
  EXPECT_FLOAT_EQ(6.0f, p->graphTop);
  EXPECT_EQ("6", topText());
  // With nothing but NaN left the ring counts as empty again.
  addRepeated(kNaN, kInitialRing); // the 5 leaves with the last of these
  EXPECT_FLOAT_EQ(0.0f, p->maxValue);
  EXPECT_FLOAT_EQ(1.0f, p->graphTop);
  graph->addValue(3.0f);
  EXPECT_FLOAT_EQ(4.0f, p->graphTop);
}

TEST_F(PerfGraphSamplingTest, InfiniteSpikeScalesToInfinityUntilItLeaves)
{
  graph->addValue(kInf);
  EXPECT_EQ(kInf, p->graphTop);
  EXPECT_EQ("inf", topText());
  // The spike sits in slot 0, so 147 samples fill the rest of the ring and the 148th overwrites
  // it. The scale must then recover from infinity: 110 % of 3 is 3.3, which rounds to 4.
  addRepeated(3.0f, kInitialRing);
  EXPECT_FLOAT_EQ(4.0f, p->graphTop);
  EXPECT_EQ("4", topText());
}

TEST_F(PerfGraphSamplingTest, AverageLabelKeepsFiveSignificantDigits)
{
  struct Case {
    float value;
    const char * label;
  };
  // Trailing zeros are kept so that the label has five significant digits throughout: 12 becomes
  // 12.000, and 0.2 becomes 0.20000 because the leading zero does not count. Each node receives a
  // single sample, which refreshes the label immediately.
  const Case cases[] = {
    {12.0f, "avg: 12.000"}, {0.2f, "avg: 0.20000"}, {123456.0f, "avg: 1.2346e+05"}, {-0.5f, "avg: -0.50000"},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.label);
    SoPerfGraph * node = new SoPerfGraph;
    node->ref();
    node->addValue(c.value);
    EXPECT_EQ(c.label, labelText(SoPerfGraphPrivate::of(node)->bottomLabel));
    node->unref();
  }
}

TEST_F(PerfGraphSamplingTest, AverageRefreshesAtMostEveryThirtyFiveHundredths)
{
  addAt(kStartTime, 1.0f);
  EXPECT_EQ("avg: 1.0000", averageText());
  addAt(kStartTime + 0.25, 3.0f);
  EXPECT_EQ("avg: 1.0000", averageText());
  // 0.3125 s after the last refresh is still inside the 0.35 s limit, while 0.375 s below is past
  // it. That refresh also takes in the samples skipped in between: (1 + 3 + 5 + 7) / 4 = 4.
  addAt(kStartTime + 0.3125, 5.0f);
  EXPECT_EQ("avg: 1.0000", averageText());
  addAt(kStartTime + 0.375, 7.0f);
  EXPECT_EQ("avg: 4.0000", averageText());
  EXPECT_EQ(kStartTime + 0.375, p->lastAverageTime);
}

TEST_F(PerfGraphSamplingTest, AverageCoversSamplesYoungerThanOneSecond)
{
  // Eight samples a second: at the refresh the sample exactly one second
  // older than the newest is left out, so the newest eight count.
  const double step = 0.125;
  // Two steps make 0.25 s and three make 0.375 s, so every third sample passes the 0.35 s limit.
  // At k = 18 the sample k = 10 is exactly one second old and drops out, which leaves 11 ... 18
  // with a mean of 14.5. Counting it would give 14. The step is a binary fraction, so the
  // comparison is exact.
  for (int k = 0; k <= 18; ++k) addAt(kStartTime + k * step, float(k));
  // Refreshes at k = 0, 3, 6, ..., 18; the last covers k = 11 ... 18.
  EXPECT_EQ(kStartTime + 18 * step, p->lastAverageTime);
  EXPECT_EQ("avg: 14.500", averageText());
}

TEST_F(PerfGraphSamplingTest, AverageWalkStopsAfterOneTurnOfTheRing)
{
  // All samples at one instant: the walk must stop where it started.
  for (int k = 0; k < kInitialRing + 10; ++k) addAt(kStartTime, 2.0f);
  // The clock stands still in this test, so the refresh interval would otherwise never pass and
  // the label would keep its first value. Setting the last refresh back to 0 makes the next sample
  // recompute it.
  p->lastAverageTime = 0.0;
  addAt(kStartTime, 9.0f);
  // 147 other samples of 2 plus the new 9.
  const float expected = (147 * 2.0f + 9.0f) / 148.0f;
  char text[64];
  // The same format as the label's, applied to 303 / 148, gives "avg: 2.0473". A walk that went
  // round the ring without an end would hang here instead of failing.
  std::snprintf(text, sizeof text, "avg: %#.5g", double(expected));
  EXPECT_EQ(text, averageText());
}

TEST_F(PerfGraphSamplingTest, ClockSetBackRefreshesTheAverage)
{
  addAt(kStartTime, 1.0f);
  addAt(kStartTime - 24.0, 3.0f);
  // A limit that only asked whether enough time had gone by would see a negative difference and
  // keep the label frozen until the clock caught up. The second check asks just for a changed text
  // and leaves the new average open.
  EXPECT_EQ(kStartTime - 24.0, p->lastAverageTime);
  EXPECT_NE("avg: 1.0000", averageText());
}

TEST_F(PerfGraphSamplingTest, SamplesBeforeTheFirstRenderFillTheRingButDrawNothing)
{
  for (int k = 0; k < 5; ++k) addAt(kStartTime + k, float(k + 1));
  EXPECT_EQ(5, p->index);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(float(k + 1), p->values[k]);
  // No image exists yet, so a sample must neither write texels nor advance the row cursor nor move
  // the texture window. The first render draws the ring's earlier samples.
  EXPECT_EQ(0, p->rowCursor);
  SbVec2s imageSize;
  int components = 0;
  p->graphTexture->image.getValue(imageSize, components);
  EXPECT_EQ(SbVec2s(0, 0), imageSize);
  EXPECT_EQ(SbVec2f(0, 1), p->quadTexCoords->point[1]);

  // 143 more samples after the first 5 reach the end of the 148 slots, and the write position
  // returns to 0.
  addRepeated(1.0f, kInitialRing - 5);
  EXPECT_EQ(0, p->index); // wrapped
}

// ---------------------------------------------------------------------------
// Texel rule

struct TexelCounts {
  int bar = 0;
  int background = 0;
  // Texels of neither colour. A count above zero means that drawSample skipped a texel or wrote
  // wrong channels.
  int other = 0;
};

// Sorts the first `width` RGBA texels of a row by exact colour: bars are opaque (0, 128, 255,
// 255), background is half transparent (0, 0, 128, 128). It does not check their order, and `row`
// must hold at least four bytes per texel.
TexelCounts countTexels(const std::vector<unsigned char> & row, int width)
{
  TexelCounts counts;
  for (int k = 0; k < width; ++k) {
    const unsigned char * t = &row[size_t(k) * 4];
    if (t[0] == 0 && t[1] == 128 && t[2] == 255 && t[3] == 255) ++counts.bar;
    else if (t[0] == 0 && t[1] == 0 && t[2] == 128 && t[3] == 128) ++counts.background;
    else ++counts.other;
  }
  return counts;
}

TEST_F(PerfGraphSamplingTest, DrawSampleWritesExactlyOneRowOfBarThenBackground)
{
  graph->addValue(10.0f);
  ASSERT_FLOAT_EQ(10.0f, p->graphTop);
  struct Case {
    float value;
    int bar;
  };
  // With a top of 10 a value of 5 gives 64 of 128 texels. 9.99 gives 127.87, cut to 127, and 0.05
  // gives 0.64, cut to 0. Values over the top fill the row; negative values and NaN leave it
  // empty.
  const Case cases[] = {
    {5.0f, 64}, {-1.0f, 0}, {0.0f, 0}, {20.0f, 128}, {10.0f, 128}, {9.99f, 127}, {0.05f, 0},
    {kNaN, 0}, {kInf, 128}, {-kInf, 0},
  };
  const unsigned char sentinel = 0xA5;
  for (const Case & c : cases) {
    SCOPED_TRACE(testing::Message() << "value " << c.value);
    // One texel more than the row needs, filled with a byte that occurs in neither colour. A texel
    // left unwritten therefore shows up as "other", and the extra one must still be intact
    // afterwards.
    std::vector<unsigned char> row(size_t(kRowTexels + 1) * 4, sentinel);
    graph->drawSample(row.data(), kRowTexels, c.value);
    const TexelCounts counts = countTexels(row, kRowTexels);
    EXPECT_EQ(c.bar, counts.bar);
    EXPECT_EQ(kRowTexels - c.bar, counts.background);
    EXPECT_EQ(0, counts.other);
    // bars start at texel 0
    if (c.bar > 0) {
      EXPECT_EQ(255, row[3]);
    }
    for (int b = 0; b < 4; ++b) EXPECT_EQ(sentinel, row[size_t(kRowTexels) * 4 + b]) << "wrote past the row";
  }
}

TEST_F(PerfGraphSamplingTest, DrawSampleBeforeAnyScaleIsAllBackground)
{
  std::vector<unsigned char> row(size_t(kRowTexels) * 4, 0);
  // The top is still 0, so dividing by it would make any positive value an endless bar. The row
  // starts as zeros, which match neither colour, so the count also proves that every texel was
  // written.
  graph->drawSample(row.data(), kRowTexels, 5.0f);
  EXPECT_EQ(kRowTexels, countTexels(row, kRowTexels).background);
}

// ---------------------------------------------------------------------------
// Layout from a bounding-box traversal

using PerfGraphBoxLayoutTest = PerfGraphFixture;

struct Quad {
  float x0, y0, x1, y1;
};

// Points 0 and 3 are the lower left and upper right corners, enough to describe the whole
// rectangle. The values are in window fractions relative to the chosen screen origin.
Quad quadOf(const SoPerfGraphPrivate * p)
{
  const SbVec3f & a = p->quadCoords->point[0];
  const SbVec3f & d = p->quadCoords->point[3];
  return {a[0], a[1], d[0], d[1]};
}

TEST_F(PerfGraphBoxLayoutTest, DefaultsIn640By480GiveA224By72PixelQuad)
{
  SoGetBoundingBoxAction bbox(SbViewportRegion(640, 480));
  bbox.apply(graph);

  const Quad q = quadOf(p);
  EXPECT_NEAR(224.0f, (q.x1 - q.x0) * 640.0f, 1e-3f);
  EXPECT_NEAR(72.0f, (q.y1 - q.y0) * 480.0f, 1e-3f);
  EXPECT_FLOAT_EQ(0.03f, q.x0);
  EXPECT_FLOAT_EQ(0.03f, q.y0);
  EXPECT_EQ(SbVec3f(q.x1, q.y0, -5.0f), p->quadCoords->point[1]);
  EXPECT_EQ(SbVec3f(q.x0, q.y1, -5.0f), p->quadCoords->point[2]);
  EXPECT_FLOAT_EQ(-5.0f, p->quadCoords->point[0][2]);

  // Labels: 1.5 px right of the left edge and 11.5 px below the top; the
  // average label relative to it, ending 1.5 px inside the bottom right.
  const SbVec3f top = p->topLabelOffset->translation.getValue();
  EXPECT_NEAR(q.x0 + 1.5f / 640.0f, top[0], 1e-6f);
  EXPECT_NEAR(q.y1 - 11.5f / 480.0f, top[1], 1e-6f);
  EXPECT_FLOAT_EQ(-4.0f, top[2]);
  // Translations add up along the scene, so the second label's place is the sum of both offsets.
  // Changing the top label's offset moves the average label too, unless its own offset is
  // corrected.
  const SbVec3f bottom = top + p->bottomLabelOffset->translation.getValue();
  EXPECT_NEAR(q.x1 - 1.5f / 640.0f, bottom[0], 1e-6f);
  EXPECT_NEAR(q.y0 + 1.5f / 480.0f, bottom[1], 1e-6f);
  EXPECT_FLOAT_EQ(-7.0f, bottom[2]);

  // Looking at (0.5, 0.5) with a view one unit wide and high puts coordinate 0 at the window's
  // lower left corner.
  EXPECT_EQ(SbVec3f(0.5f, 0.5f, 1.0f), p->graphCamera->position.getValue());
  // 224 pixels at 2 per sample make 112 visible samples, and the image takes the next power of
  // two, 128 rows. The 72 pixels of height at 1 per step also round up to 128. The visible part is
  // 112 of 128 rows.
  EXPECT_EQ(128, p->imageRows);
  EXPECT_EQ(128, p->imageWidth);
  EXPECT_FLOAT_EQ(112.0f / 128.0f, p->visibleFraction);

  // The resize waits for a render.
  EXPECT_EQ(1u, p->resizePending);
  // The ring is still at its starting length. The 132 slots that this window calls for, 112
  // visible and 20 more, arrive with the first render.
  EXPECT_EQ(kInitialRing, p->numValues);
  SbVec2s imageSize;
  int components = 0;
  p->graphTexture->image.getValue(imageSize, components);
  EXPECT_EQ(SbVec2s(0, 0), imageSize);
  EXPECT_EQ(1u, p->originValid);
  EXPECT_EQ(1u, p->positionValid);
  EXPECT_EQ(1u, p->sizeValid);
}

TEST_F(PerfGraphBoxLayoutTest, AlignmentsAndOriginsPlaceTheQuad)
{
  const float w = 0.35f, h = 0.15f;
  const float px = 1.0f / 640.0f, py = 1.0f / 480.0f;
  struct Case {
    const char * name;
    int horAlign, vertAlign, horOrigin, vertOrigin;
    SbVec2f position;
    SbVec2s positionPixels, sizePixels;
    Quad expected;
    SbVec3f camera;
  };
  // The origin moves the camera and the alignment moves the quad. With RIGHT the camera stands at
  // x = -0.5 and shows -1 ... 0, so a quad ending at -0.03 stops 3 % short of the right edge.
  // Pixel fields are added to the fractions: 64 pixels of 640 widen 0.35 to 0.45, and -20 pixels
  // put the lower edge below the window.
  const Case cases[] = {
    {"application's right column", SoPerfGraph::RIGHT, SoPerfGraph::BOTTOM, SoPerfGraph::RIGHT,
     SoPerfGraph::BOTTOM, {-0.03f, 0.03f}, {0, 0}, {0, 0}, {-0.03f - w, 0.03f, -0.03f, 0.03f + h},
     {-0.5f, 0.5f, 1.0f}},
    {"centred on the middle", SoPerfGraph::CENTER, SoPerfGraph::HALF, SoPerfGraph::CENTER, SoPerfGraph::HALF,
     {0.0f, 0.0f}, {0, 0}, {0, 0}, {-w / 2, -h / 2, w / 2, h / 2}, {0.0f, 0.0f, 1.0f}},
    {"hanging from the top", SoPerfGraph::LEFT, SoPerfGraph::TOP, SoPerfGraph::LEFT, SoPerfGraph::TOP,
     {0.1f, -0.1f}, {0, 0}, {0, 0}, {0.1f, -0.1f - h, 0.1f + w, -0.1f}, {0.5f, -0.5f, 1.0f}},
    {"pixel offsets", SoPerfGraph::LEFT, SoPerfGraph::BOTTOM, SoPerfGraph::LEFT, SoPerfGraph::BOTTOM,
     {0.0f, 0.0f}, {10, -20}, {64, 48},
     {10 * px, -20 * py, 10 * px + w + 64 * px, -20 * py + h + 48 * py}, {0.5f, 0.5f, 1.0f}},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    SoPerfGraph * node = new SoPerfGraph;
    node->ref();
    node->horAlignment = c.horAlign;
    node->vertAlignment = c.vertAlign;
    node->horScreenOrigin = c.horOrigin;
    node->vertScreenOrigin = c.vertOrigin;
    node->position = c.position;
    node->positionInPixels = c.positionPixels;
    node->sizeInPixels = c.sizePixels;
    SoGetBoundingBoxAction bbox(SbViewportRegion(640, 480));
    bbox.apply(node);
    SoPerfGraphPrivate * np = SoPerfGraphPrivate::of(node);
    const Quad q = quadOf(np);
    EXPECT_NEAR(c.expected.x0, q.x0, 1e-6f);
    EXPECT_NEAR(c.expected.y0, q.y0, 1e-6f);
    EXPECT_NEAR(c.expected.x1, q.x1, 1e-6f);
    EXPECT_NEAR(c.expected.y1, q.y1, 1e-6f);
    EXPECT_EQ(c.camera, np->graphCamera->position.getValue());
    node->unref();
  }
}

TEST_F(PerfGraphBoxLayoutTest, FieldChangesMarkOnlyTheirPartOfTheLayoutStale)
{
  SoGetBoundingBoxAction bbox(SbViewportRegion(640, 480));
  struct Case {
    const char * name;
    void (*change)(SoPerfGraph *);
    unsigned origin, position, size;
  };
  // The last three numbers are the flags expected right after the change, 0 marking the part that
  // must be recomputed. The cases share one graph and their changes add up, which the checks after
  // the loop depend on.
  const Case cases[] = {
    {"vertScreenOrigin", [](SoPerfGraph * g) { g->vertScreenOrigin = SoPerfGraph::TOP; }, 0, 1, 1},
    {"horScreenOrigin", [](SoPerfGraph * g) { g->horScreenOrigin = SoPerfGraph::RIGHT; }, 0, 1, 1},
    {"vertAlignment", [](SoPerfGraph * g) { g->vertAlignment = SoPerfGraph::HALF; }, 1, 0, 1},
    {"horAlignment", [](SoPerfGraph * g) { g->horAlignment = SoPerfGraph::CENTER; }, 1, 0, 1},
    {"position", [](SoPerfGraph * g) { g->position.setValue(0.5f, 0.5f); }, 1, 0, 1},
    {"positionInPixels", [](SoPerfGraph * g) { g->positionInPixels.setValue(3, 3); }, 1, 0, 1},
    {"size", [](SoPerfGraph * g) { g->size.setValue(0.2f, 0.2f); }, 1, 1, 0},
    {"sizeInPixels", [](SoPerfGraph * g) { g->sizeInPixels.setValue(5, 5); }, 1, 1, 0},
    {"dataScale", [](SoPerfGraph * g) { g->dataScale.setValue(1.0f, 1.0f); }, 1, 1, 0},
    // changes inside the internal scene reach the node but are not fields of it
    {"a sample", [](SoPerfGraph * g) { g->addValue(3.0f); }, 1, 1, 1},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    // Brings the whole layout up to date again, so that a zero seen after the change can only come
    // from that change.
    bbox.apply(graph);
    ASSERT_EQ(1u, p->originValid);
    ASSERT_EQ(1u, p->positionValid);
    ASSERT_EQ(1u, p->sizeValid);
    c.change(graph);
    EXPECT_EQ(c.origin, p->originValid);
    EXPECT_EQ(c.position, p->positionValid);
    EXPECT_EQ(c.size, p->sizeValid);
  }
  // The next traversal recomputes what went stale.
  bbox.apply(graph);
  // Both origins were changed by the first two cases, so the camera looks at the view below and
  // left of zero.
  EXPECT_EQ(SbVec3f(-0.5f, -0.5f, 1.0f), p->graphCamera->position.getValue());
  // The width is now 0.2 * 640 + 5 = 133 pixels at one pixel per sample, which needs 256 rows.
  EXPECT_EQ(256, p->imageRows);
}

TEST_F(PerfGraphBoxLayoutTest, ZeroOrNegativeExtentsCountAsOnePixel)
{
  struct Case {
    const char * name;
    SbVec2f size;
    SbVec2f dataScale;
    SbVec2s window;
    int rows, width;
    float visibleFraction;
  };
  // Negative steps count as one pixel, not as their magnitude: -2 gives 224 samples and 256 rows,
  // where 2 would give 112 and 128. Very fine steps are capped at 8192 texels a side, and the
  // visible fraction then stays at 1 although far more samples would fit.
  const Case cases[] = {
    {"zero size", {0.0f, 0.0f}, {2.0f, 1.0f}, {640, 480}, 1, 1, 1.0f},
    {"negative size", {-0.35f, -0.15f}, {2.0f, 1.0f}, {640, 480}, 1, 1, 1.0f},
    {"zero steps", {0.35f, 0.15f}, {0.0f, 0.0f}, {640, 480}, 256, 128, 224.0f / 256.0f},
    {"negative steps", {0.35f, 0.15f}, {-2.0f, -1.0f}, {640, 480}, 256, 128, 224.0f / 256.0f},
    {"undefined steps", {0.35f, 0.15f}, {kNaN, kNaN}, {640, 480}, 256, 128, 224.0f / 256.0f},
    {"steps too fine for an image", {0.35f, 0.15f}, {1e-6f, 1e-6f}, {640, 480}, 8192, 8192, 1.0f},
    {"window of no pixels", {0.35f, 0.15f}, {2.0f, 1.0f}, {0, 0}, 1, 1, 1.0f},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    SoPerfGraph * node = new SoPerfGraph;
    node->ref();
    node->size = c.size;
    node->dataScale = c.dataScale;
    SoGetBoundingBoxAction bbox(SbViewportRegion(c.window));
    bbox.apply(node);
    SoPerfGraphPrivate * np = SoPerfGraphPrivate::of(node);
    EXPECT_EQ(c.rows, np->imageRows);
    EXPECT_EQ(c.width, np->imageWidth);
    EXPECT_FLOAT_EQ(c.visibleFraction, np->visibleFraction);
    for (int i = 0; i < 4; ++i) {
      const SbVec3f & corner = np->quadCoords->point[i];
      // Pixel offsets are turned into window fractions, so a window of no pixels could bring in a
      // division by zero. The corners must stay finite in that case as well.
      EXPECT_TRUE(std::isfinite(corner[0]) && std::isfinite(corner[1])) << "corner " << i;
    }
    node->unref();
  }
}

} // namespace
