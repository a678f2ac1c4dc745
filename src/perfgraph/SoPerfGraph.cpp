// SoPerfGraph: samples go into a ring of values with their times; each one
// is also drawn as one row of an RGBA image that the graph's quad shows
// through a repeating texture. The image is a circular buffer of rows and
// the graph scrolls by moving the quad's texture coordinates, so a sample
// costs one row of texels; the whole image is redrawn only when the scale
// at the top edge changes or the image is resized.
//
// The layout (quad, labels, camera, image and ring size) follows the fields
// and the window size. It is recomputed lazily by render and bounding-box
// traversals; an immediate node sensor marks which part a field change has
// made stale.
#include "SoPerfGraph.h"
#include "SoPerfGraphP.h"

#include <Inventor/SbString.h>
#include <Inventor/SbTime.h>
#include <Inventor/SbVec2s.h>
#include <Inventor/actions/SoAudioRenderAction.h>
#include <Inventor/actions/SoCallbackAction.h>
#include <Inventor/actions/SoGLRenderAction.h>
#include <Inventor/actions/SoGetBoundingBoxAction.h>
#include <Inventor/actions/SoGetMatrixAction.h>
#include <Inventor/actions/SoGetPrimitiveCountAction.h>
#include <Inventor/actions/SoHandleEventAction.h>
#include <Inventor/nodes/SoAnnotation.h>
#include <Inventor/nodes/SoComplexity.h>
#include <Inventor/nodes/SoCoordinate3.h>
#include <Inventor/nodes/SoFont.h>
#include <Inventor/nodes/SoIndexedTriangleStripSet.h>
#include <Inventor/nodes/SoLightModel.h>
#include <Inventor/nodes/SoOrthographicCamera.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoText2.h>
#include <Inventor/nodes/SoTexture2.h>
#include <Inventor/nodes/SoTextureCoordinate2.h>
#include <Inventor/nodes/SoTranslation.h>
#include <Inventor/nodes/SoTransparencyType.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <string>

namespace {

// Texture coordinates of the quad's corners before the first layout:
// left-bottom, right-bottom, left-top, right-top.
const float initialTexCoords[4][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};

// Colours of the graph image, RGBA.
const unsigned char barTexel[4] = {0, 128, 255, 255};
const unsigned char backgroundTexel[4] = {0, 0, 128, 128};

const double averageWindow = 1.0;     // seconds of samples in the average
const double averageRefresh = 0.35;   // seconds between average refreshes
const float shrinkHeadroom = 1.1f;    // the top shrinks only if 110 % of the maximum fits

double timeOfDay()
{
  return SbTime::getTimeOfDay().getValue();
}

double (*timeSource)() = timeOfDay;

// Smallest power of two not below n; 1 for n <= 1.
int powerOfTwoCeiling(int n)
{
  int p = 1;
  while (p < n) p <<= 1;
  return p;
}

// A pixel count rounded to the nearest whole; a non-positive or undefined
// count is one pixel, and the count never exceeds what an image can hold.
int wholeCount(float pixels, float step)
{
  if (!(pixels > 0.0f)) pixels = 1.0f;
  if (!(step > 0.0f)) step = 1.0f;
  const float count = pixels / step + 0.5f;
  if (!(count < float(SoPerfGraphPrivate::MAX_IMAGE_SIDE))) return SoPerfGraphPrivate::MAX_IMAGE_SIDE;
  return std::max(int(count), 1);
}

// Width in pixels of a label's text in the library's default font, which
// the labels use. Texts already measured are kept; they are few (scales and
// averages), and the store starts afresh past a bound.
float labelWidth(const SbString & text)
{
  static std::map<std::string, float> known;
  const std::string key(text.getString());
  const auto found = known.find(key);
  if (found != known.end()) return found->second;
  if (known.size() > 4096) known.clear();
  // One scene unit per pixel.
  const short side = 2048;
  SoSeparator * scene = new SoSeparator;
  scene->ref();
  SoOrthographicCamera * camera = new SoOrthographicCamera;
  camera->height = float(side);
  camera->position.setValue(0.0f, 0.0f, 1.0f);
  scene->addChild(camera);
  scene->addChild(new SoFont);
  SoText2 * label = new SoText2;
  label->string.setValue(text);
  scene->addChild(label);
  const SbViewportRegion region(side, side);
  SoGetBoundingBoxAction box(region);
  box.apply(scene);
  scene->unref();
  const SbBox3f & ink = box.getBoundingBox();
  const float width = ink.isEmpty() ? 0.0f : ink.getMax()[0] - ink.getMin()[0];
  known.emplace(key, width);
  return width;
}

} // namespace

void SoPerfGraphPrivate::check(bool condition, const char * text, int line)
{
  if (condition) return;
  std::printf("Assertion failed: %s, file SoPerfGraph, line %d\n", text, line);
  std::fflush(stdout);
  std::abort();
}

// Internal invariants are checked in every build type, as the rest of the
// program checks its own: a broken one names itself and ends the program.
#define PERFGRAPH_CHECK(condition, message) \
  SoPerfGraphPrivate::check((condition), #condition " && \"" message "\"", __LINE__)

float niceCeiling(float x)
{
  const float sign = x < 0.0f ? -1.0f : 1.0f;
  float m = std::fabs(x);
  if (m == 0.0f) return 1.0f;
  // Infinity and NaN: scaling them would never end in [1, 10].
  if (m / 10.0f == m || std::isnan(m)) return m;
  float scale = 1.0f;
  if (m > 1.0f) {
    while (m > 10.0f) {
      m /= 10.0f;
      scale *= 10.0f;
    }
  }
  else {
    while (m < 1.0f) {
      m *= 10.0f;
      scale /= 10.0f;
    }
  }
  const float k = std::ceil(m);
  float step;
  if (k > 6.0f) step = 10.0f;
  else if (k > 4.0f) step = 6.0f;
  else if (k > 2.0f) step = 4.0f;
  else step = 2.0f;
  return step * sign * scale;
}

// ---------------------------------------------------------------------------
// Private record

SoPerfGraphPrivate::SoPerfGraphPrivate(SoPerfGraph * ownerNode)
  : numValues(0), index(0), maxValue(0.0f), graphTop(0.0f), imageRows(0),
    imageWidth(0), visibleFraction(1.0f), rowCursor(0), children(ownerNode),
    owner(ownerNode), graphCamera(nullptr), quadCoords(nullptr), quadShape(nullptr),
    graphTexture(nullptr), quadTexCoords(nullptr), topLabelOffset(nullptr),
    bottomLabelOffset(nullptr), topLabel(nullptr), bottomLabel(nullptr),
    lastAverageTime(0.0), fieldSensor(fieldSensorCB, this), originValid(0),
    positionValid(0), sizeValid(0), resizePending(1)
{
  fieldSensor.setPriority(0);
  fieldSensor.attach(ownerNode);
}

SoPerfGraphPrivate::~SoPerfGraphPrivate()
{
  fieldSensor.detach();
}

SoPerfGraphPrivate * SoPerfGraphPrivate::nodePrivate(SoPerfGraph * node)
{
  return node->pimpl;
}

void SoPerfGraphPrivate::buildScene()
{
  SoAnnotation * root = new SoAnnotation;
  root->renderCaching = SoSeparator::OFF;

  graphCamera = new SoOrthographicCamera;
  graphCamera->height = 1.0f;
  graphCamera->viewportMapping = SoCamera::LEAVE_ALONE;
  root->addChild(graphCamera);

  SoLightModel * lightModel = new SoLightModel;
  lightModel->model = SoLightModel::BASE_COLOR;
  root->addChild(lightModel);

  SoTransparencyType * transparency = new SoTransparencyType;
  transparency->value = SoTransparencyType::BLEND;
  root->addChild(transparency);

  quadCoords = new SoCoordinate3;
  quadCoords->point.setNum(4);
  root->addChild(quadCoords);

  quadTexCoords = new SoTextureCoordinate2;
  quadTexCoords->point.setValues(0, 4, initialTexCoords);
  root->addChild(quadTexCoords);

  // Lowers only the texture quality, so the graph's texels stay sharp.
  SoComplexity * complexity = new SoComplexity;
  complexity->textureQuality = 0.1f;
  complexity->type.setIgnored(TRUE);
  complexity->value.setIgnored(TRUE);
  root->addChild(complexity);

  graphTexture = new SoTexture2;
  graphTexture->model = SoTexture2::REPLACE;
  root->addChild(graphTexture);

  quadShape = new SoIndexedTriangleStripSet;
  const int32_t strip[5] = {0, 1, 2, 3, -1};
  quadShape->coordIndex.setValues(0, 5, strip);
  root->addChild(quadShape);

  // The labels use the default font whatever the enclosing scene sets, and
  // the empty texture switches texturing off for them.
  root->addChild(new SoFont);
  root->addChild(new SoTexture2);

  topLabelOffset = new SoTranslation;
  root->addChild(topLabelOffset);
  topLabel = new SoText2;
  root->addChild(topLabel);

  bottomLabelOffset = new SoTranslation;
  root->addChild(bottomLabelOffset);
  bottomLabel = new SoText2;
  bottomLabel->justification = SoText2::RIGHT;
  bottomLabel->string = "12";
  root->addChild(bottomLabel);

  children.append(root);
}

float SoPerfGraphPrivate::largestValue() const
{
  // A NaN sample must not become the maximum: it would never compare equal
  // to the slot holding it and so would never be rescanned away. A ring of
  // nothing but NaN counts as empty.
  float largest = -std::numeric_limits<float>::infinity();
  bool found = false;
  for (int i = 0; i < numValues; ++i) {
    if (values[i] >= largest) {
      largest = values[i];
      found = true;
    }
  }
  return found ? largest : 0.0f;
}

void SoPerfGraphPrivate::redrawImage()
{
  SbVec2s texSize;
  int components = 0;
  graphTexture->image.getValue(texSize, components);
  if (texSize[0] <= 0 || texSize[1] <= 0 || components != TEXTURE_COMPONENTS) return;

  unsigned char * img = graphTexture->image.startEditing(texSize, components);
  const int rows = texSize[1];
  const int rowBytes = texSize[0] * TEXTURE_COMPONENTS;

  int c = int(float(rows) * visibleFraction + 0.5f);
  c = std::max(0, std::min(c, rows));
  PERFGRAPH_CHECK(c <= texSize[1], "c <= texSize[1]");
  // The ring may be shorter than the visible rows between a layout that
  // grew the graph and the render that resizes the ring.
  c = std::min(c, numValues);
  rowCursor = (c == rows) ? 0 : c;

  const int startIndex = index;
  int i = index - c;
  if (i < 0) i += numValues;
  unsigned char * row = img;
  for (int r = 0; r < c; ++r) {
    owner->drawSample(row, texSize[0], values[i]);
    row += rowBytes;
    if (++i == numValues) i = 0;
  }
  PERFGRAPH_CHECK(i == startIndex, "Final index is not equal startIndex.");
  PERFGRAPH_CHECK(row - img <= texSize[0] * texSize[1] * TEXTURE_COMPONENTS,
                  "img-base <= texSize[0]*texSize[1]*TEXTURE_COMPONENTS");
  graphTexture->image.finishEditing();
}

void SoPerfGraphPrivate::updateTexCoords(int rows)
{
  if (rows <= 0) return;
  const float tRight = float(rowCursor) / float(rows);
  const float tLeft = tRight - visibleFraction;
  if (quadTexCoords->point.getNum() != 4) quadTexCoords->point.setNum(4);
  SbVec2f * corners = quadTexCoords->point.startEditing();
  corners[0].setValue(0.0f, tLeft);
  corners[1].setValue(0.0f, tRight);
  corners[2].setValue(1.0f, tLeft);
  corners[3].setValue(1.0f, tRight);
  quadTexCoords->point.finishEditing();
}

void SoPerfGraphPrivate::resizeRing(int newNumValues)
{
  const int keep = std::min(numValues, newNumValues);
  std::vector<float> newValues(newNumValues, 0.0f);
  std::vector<double> newTimes(newNumValues, 0.0);
  // The newest `keep` samples, oldest first, after the slots the ring grows by.
  int from = index - keep;
  if (from < 0) from += numValues;
  int to = newNumValues - keep;
  for (int k = 0; k < keep; ++k) {
    newValues[to] = values[from];
    newTimes[to] = times[from];
    ++to;
    if (++from == numValues) from = 0;
  }
  const int newIndex = to % newNumValues;
  PERFGRAPH_CHECK(newIndex < newNumValues, "Bad index.");

  values.swap(newValues);
  times.swap(newTimes);
  numValues = newNumValues;
  index = newIndex;
  // Samples dropped from the front may have held the maximum.
  maxValue = largestValue();
}

void SoPerfGraphPrivate::updateLayout(const SbViewportRegion & region, bool allowResize)
{
  const bool regionChanged = region != cachedViewport;

  if (regionChanged || !positionValid || !sizeValid) {
    positionValid = 1;
    sizeValid = 1;

    const SbVec2s windowSize = region.getWindowSize();
    const float windowW = windowSize[0] > 0 ? float(windowSize[0]) : 1.0f;
    const float windowH = windowSize[1] > 0 ? float(windowSize[1]) : 1.0f;
    const float px = 1.0f / windowW;
    const float py = 1.0f / windowH;

    const SbVec2f & fraction = owner->size.getValue();
    const SbVec2s & extraPixels = owner->sizeInPixels.getValue();
    const float w = fraction[0] + float(extraPixels[0]) * px;
    const float h = fraction[1] + float(extraPixels[1]) * py;

    float dx = 0.0f;
    switch (owner->horAlignment.getValue()) {
    case SoPerfGraph::CENTER: dx = -w / 2.0f; break;
    case SoPerfGraph::RIGHT: dx = -w; break;
    default: break;
    }
    float dy = 0.0f;
    switch (owner->vertAlignment.getValue()) {
    case SoPerfGraph::HALF: dy = -h / 2.0f; break;
    case SoPerfGraph::TOP: dy = -h; break;
    default: break;
    }

    const SbVec2f & anchor = owner->position.getValue();
    const SbVec2s & anchorPixels = owner->positionInPixels.getValue();
    const float x0 = anchor[0] + float(anchorPixels[0]) * px + dx;
    const float y0 = anchor[1] + float(anchorPixels[1]) * py + dy;
    const float x1 = x0 + w;
    const float y1 = y0 + h;

    SbVec3f * corners = quadCoords->point.startEditing();
    corners[0].setValue(x0, y0, -5.0f);
    corners[1].setValue(x1, y0, -5.0f);
    corners[2].setValue(x0, y1, -5.0f);
    corners[3].setValue(x1, y1, -5.0f);
    quadCoords->point.finishEditing();

    // The top label's baseline starts 1.5 pixels right of the left edge and
    // 11.5 pixels below the top; the average label, right-justified and
    // placed relative to the first, ends 1.5 pixels in from the right edge
    // with its baseline 1.5 pixels above the bottom.
    topLabelOffset->translation.setValue(x0 + 1.5f * px, y1 - 11.5f * py, -4.0f);
    bottomLabelOffset->translation.setValue(x1 - 3.0f * px - x0, y0 - (y1 - 13.0f * py), -3.0f);
    topLabelAt = topLabelOffset->translation.getValue();
    bottomLabelAt = topLabelAt + bottomLabelOffset->translation.getValue();

    const SbVec2f & scale = owner->dataScale.getValue();
    const int visibleSamples = wholeCount(w / px, scale[0]);
    const int valueSteps = wholeCount(h / py, scale[1]);
    imageRows = powerOfTwoCeiling(visibleSamples);
    imageWidth = powerOfTwoCeiling(valueSteps);

    SbVec2s texSize;
    int components = 0;
    graphTexture->image.getValue(texSize, components);
    if (texSize[0] != imageWidth || texSize[1] != imageRows) {
      resizePending = 1;
      visibleFraction = float(visibleSamples) / float(imageRows);
    }
  }

  if (regionChanged || !originValid) {
    originValid = 1;
    float cx = 0.5f;
    switch (owner->horScreenOrigin.getValue()) {
    case SoPerfGraph::CENTER: cx = 0.0f; break;
    case SoPerfGraph::RIGHT: cx = -0.5f; break;
    default: break;
    }
    float cy = 0.5f;
    switch (owner->vertScreenOrigin.getValue()) {
    case SoPerfGraph::HALF: cy = 0.0f; break;
    case SoPerfGraph::TOP: cy = -0.5f; break;
    default: break;
    }
    graphCamera->position.setValue(cx, cy, 1.0f);
    cachedViewport = region;
  }

  if (allowResize && resizePending) {
    resizePending = 0;
    SbVec2s texSize;
    int components = 0;
    graphTexture->image.getValue(texSize, components);
    if (texSize[0] == imageWidth && texSize[1] == imageRows) return;

    resizeRing(int(float(imageRows) * visibleFraction + 0.5f) + EXTRA_SAMPLES);

    // Rows not drawn yet lie outside the visible window; clear them anyway
    // so a texture upload never carries stale memory.
    const SbVec2s newSize{short(imageWidth), short(imageRows)};
    graphTexture->image.setValue(newSize, TEXTURE_COMPONENTS, nullptr);
    SbVec2s editSize;
    unsigned char * pixels = graphTexture->image.startEditing(editSize, components);
    if (pixels) {
      std::memset(pixels, 0, size_t(editSize[0]) * size_t(editSize[1]) * size_t(components));
    }
    graphTexture->image.finishEditing();

    redrawImage();
    updateTexCoords(imageRows);
  }
}

void SoPerfGraphPrivate::keepLabelsInside(const SbViewportRegion & region)
{
  const SbVec2s windowSize = region.getWindowSize();
  const float windowW = windowSize[0] > 0 ? float(windowSize[0]) : 1.0f;
  const float px = 1.0f / windowW;
  // The camera's x spans the window from its position minus a half.
  const float windowLeft = graphCamera->position.getValue()[0] - 0.5f;
  const float margin = 1.0f * px;

  SbVec3f top = topLabelAt;
  if (topLabel->string.getNum() > 0) {
    // Left-justified: it must end before the right edge.
    const float end = top[0] + labelWidth(topLabel->string[0]) * px;
    if (end > windowLeft + 1.0f - margin) top[0] -= end - (windowLeft + 1.0f - margin);
    if (top[0] < windowLeft + margin) top[0] = windowLeft + margin;
  }
  SbVec3f bottom = bottomLabelAt;
  if (bottomLabel->string.getNum() > 0) {
    // Right-justified: it must start after the left edge.
    const float start = bottom[0] - labelWidth(bottomLabel->string[0]) * px;
    if (start < windowLeft + margin) bottom[0] += windowLeft + margin - start;
    if (bottom[0] > windowLeft + 1.0f - margin) bottom[0] = windowLeft + 1.0f - margin;
  }
  // Only real changes are written: a write makes a viewer render again.
  if (topLabelOffset->translation.getValue() != top) topLabelOffset->translation = top;
  const SbVec3f relative = bottom - top;
  if (bottomLabelOffset->translation.getValue() != relative) bottomLabelOffset->translation = relative;
}

void SoPerfGraphPrivate::fieldSensorCB(void * data, SoSensor * sensor)
{
  SoPerfGraphPrivate * thisp = static_cast<SoPerfGraphPrivate *>(data);
  SoNodeSensor * nodeSensor = static_cast<SoNodeSensor *>(sensor);
  // Changes inside the internal scene reach us through the child list too.
  if (nodeSensor->getTriggerNode() != thisp->owner) return;

  const SoField * field = nodeSensor->getTriggerField();
  SoPerfGraph * node = thisp->owner;
  if (field == &node->vertScreenOrigin || field == &node->horScreenOrigin) {
    thisp->originValid = 0;
  }
  else if (field == &node->vertAlignment || field == &node->horAlignment ||
           field == &node->position || field == &node->positionInPixels) {
    thisp->positionValid = 0;
  }
  else if (field == &node->size || field == &node->sizeInPixels || field == &node->dataScale) {
    thisp->sizeValid = 0;
  }
}

// ---------------------------------------------------------------------------
// The node

SO_NODE_SOURCE(SoPerfGraph);

void SoPerfGraph::initClass()
{
  SO_NODE_INIT_CLASS(SoPerfGraph, SoNode, "Node");
}

void SoPerfGraph::cleanupClass()
{
  delete fieldData;
  fieldData = nullptr;
}

void SoPerfGraph::init()
{
  if (getClassTypeId() == SoType::badType()) initClass();
}

void SoPerfGraph::setTimeSource(double (*source)())
{
  timeSource = source ? source : timeOfDay;
}

SoPerfGraph::SoPerfGraph()
{
  SO_NODE_CONSTRUCTOR(SoPerfGraph);

  SO_NODE_ADD_FIELD(vertAlignment, (BOTTOM));
  SO_NODE_ADD_FIELD(horAlignment, (LEFT));
  SO_NODE_ADD_FIELD(size, (0.35f, 0.15f));
  SO_NODE_ADD_FIELD(position, (0.03f, 0.03f));
  SO_NODE_ADD_FIELD(sizeInPixels, (0, 0));
  SO_NODE_ADD_FIELD(positionInPixels, (0, 0));
  SO_NODE_ADD_FIELD(vertScreenOrigin, (BOTTOM));
  SO_NODE_ADD_FIELD(horScreenOrigin, (LEFT));
  SO_NODE_ADD_FIELD(dataScale, (2.0f, 1.0f));

  SO_NODE_DEFINE_ENUM_VALUE(VertAlignment, BOTTOM);
  SO_NODE_DEFINE_ENUM_VALUE(VertAlignment, HALF);
  SO_NODE_DEFINE_ENUM_VALUE(VertAlignment, TOP);
  SO_NODE_SET_SF_ENUM_TYPE(vertAlignment, VertAlignment);
  SO_NODE_SET_SF_ENUM_TYPE(vertScreenOrigin, VertAlignment);

  SO_NODE_DEFINE_ENUM_VALUE(HorAlignment, LEFT);
  SO_NODE_DEFINE_ENUM_VALUE(HorAlignment, CENTER);
  SO_NODE_DEFINE_ENUM_VALUE(HorAlignment, RIGHT);
  SO_NODE_SET_SF_ENUM_TYPE(horAlignment, HorAlignment);
  SO_NODE_SET_SF_ENUM_TYPE(horScreenOrigin, HorAlignment);

  pimpl = new SoPerfGraphPrivate(this);
  SoPerfGraphPrivate * p = pimpl;
  p->numValues = SoPerfGraphPrivate::INITIAL_SAMPLES;
  p->values.assign(p->numValues, 0.0f);
  p->times.assign(p->numValues, 0.0);
  p->maxValue = 0.0f;
  p->graphTop = 0.0f;
  p->index = 0;
  p->rowCursor = 0;
  p->buildScene();
}

SoPerfGraph::~SoPerfGraph()
{
  delete pimpl;
}

void SoPerfGraph::addValue(float value)
{
  SoPerfGraphPrivate * p = pimpl;

  float newTop = p->graphTop;
  if (value > p->maxValue) {
    p->maxValue = value;
    newTop = niceCeiling(p->maxValue);
  }
  else if (p->values[p->index] == p->maxValue) {
    // The maximum is about to leave the ring.
    p->values[p->index] = value;
    p->maxValue = p->largestValue();
    newTop = niceCeiling(p->maxValue);
  }
  if (newTop != p->graphTop) {
    if (newTop < p->graphTop) newTop = niceCeiling(p->maxValue * shrinkHeadroom);
    if (newTop != p->graphTop) {
      p->graphTop = newTop;
      p->redrawImage();
      SbString text;
      text.sprintf("%.5g", double(p->graphTop));
      p->topLabel->string.setValue(text);
    }
  }

  const double now = timeSource();
  p->values[p->index] = value;
  p->times[p->index] = now;

  // A clock set back also refreshes, or the label would freeze until the
  // clock caught up again.
  if (now >= p->lastAverageTime + averageRefresh || now < p->lastAverageTime) {
    p->lastAverageTime = now;
    float sum = value;
    int n = 1;
    const double oldest = now - averageWindow;
    int i = p->index;
    for (;;) {
      if (--i < 0) i = p->numValues - 1;
      if (i == p->index || !(p->times[i] > oldest)) break;
      sum += p->values[i];
      ++n;
    }
    SbString text;
    text.sprintf("avg: %#.5g", double(sum / float(n)));
    p->bottomLabel->string.setValue(text);
  }

  if (++p->index == p->numValues) p->index = 0;

  SbVec2s texSize;
  int components = 0;
  p->graphTexture->image.getValue(texSize, components);
  if (texSize[0] > 0 && texSize[1] > 0 && components == SoPerfGraphPrivate::TEXTURE_COMPONENTS) {
    unsigned char * pixels = p->graphTexture->image.startEditing(texSize, components);
    if (p->rowCursor >= texSize[1]) p->rowCursor = 0;
    drawSample(pixels + size_t(p->rowCursor) * size_t(texSize[0]) * SoPerfGraphPrivate::TEXTURE_COMPONENTS,
               texSize[0], value);
    if (++p->rowCursor == texSize[1]) p->rowCursor = 0;
    p->graphTexture->image.finishEditing();
    p->updateTexCoords(texSize[1]);
  }
}

void SoPerfGraph::drawSample(unsigned char * row, int width, float value)
{
  int bar = 0;
  const float share = value / pimpl->graphTop * float(width);
  // Values at or below zero, an unset top and NaN give no bar; anything at
  // or above the top fills the row.
  if (value > 0.0f && pimpl->graphTop > 0.0f && share > 0.0f) {
    bar = share < float(width) ? int(share) : width;
  }
  unsigned char * texel = row;
  for (int k = 0; k < width; ++k) {
    std::memcpy(texel, k < bar ? barTexel : backgroundTexel, SoPerfGraphPrivate::TEXTURE_COMPONENTS);
    texel += SoPerfGraphPrivate::TEXTURE_COMPONENTS;
  }
}

void SoPerfGraph::doAction(SoAction * action)
{
  pimpl->children.traverse(action);
}

void SoPerfGraph::GLRender(SoGLRenderAction * action)
{
  pimpl->updateLayout(action->getViewportRegion(), true);
  pimpl->keepLabelsInside(action->getViewportRegion());
  doAction(action);
}

void SoPerfGraph::callback(SoCallbackAction * action)
{
  doAction(action);
}

void SoPerfGraph::getBoundingBox(SoGetBoundingBoxAction * action)
{
  pimpl->updateLayout(action->getViewportRegion(), false);
  doAction(action);
}

void SoPerfGraph::getMatrix(SoGetMatrixAction * action)
{
  doAction(action);
}

void SoPerfGraph::handleEvent(SoHandleEventAction * action)
{
  doAction(action);
}

void SoPerfGraph::pick(SoPickAction *)
{
  // The graph is never picked.
}

void SoPerfGraph::audioRender(SoAudioRenderAction * action)
{
  doAction(action);
}

void SoPerfGraph::getPrimitiveCount(SoGetPrimitiveCountAction * action)
{
  doAction(action);
}

SoChildList * SoPerfGraph::getChildren() const
{
  return &pimpl->children;
}
