// Colour maps of the volume renderer.
#include "SoTransferFunction.h"

#include "SoTransferFunctionElement.h"

#include <Inventor/actions/SoCallbackAction.h>
#include <Inventor/actions/SoGLRenderAction.h>
#include <Inventor/actions/SoPickAction.h>
#include <Inventor/errors/SoDebugError.h>

#include <algorithm>
#include <cmath>

namespace {

// One point of a colour gradient: a position in 0 to 1 and the red, green, blue and opacity there.
// Positions within a table must strictly increase, because gradient() divides by the distance
// between neighbours.
struct Stop {
  float at;
  float r, g, b, a;
};

// Linear interpolation between gradient stops sorted by position.
SbVec4f gradient(const Stop *stops, int count, float x)
{
  if (x <= stops[0].at)
    return SbVec4f(stops[0].r, stops[0].g, stops[0].b, stops[0].a);
  // Finds the first stop at or beyond x and blends from the one before it. In kTemperature, x =
  // 0.3 falls between 0.25 and 0.5, so t = 0.2 and the result is (0, 1, 0.8, 1).
  for (int i = 1; i < count; ++i) {
    if (x <= stops[i].at) {
      const Stop &p = stops[i - 1];
      const Stop &q = stops[i];
      const float t = (x - p.at) / (q.at - p.at);
      return SbVec4f(p.r + t * (q.r - p.r), p.g + t * (q.g - p.g), p.b + t * (q.b - p.b),
                     p.a + t * (q.a - p.a));
    }
  }
  const Stop &last = stops[count - 1];
  return SbVec4f(last.r, last.g, last.b, last.a);
}

// Takes the count from the array itself, so a table can gain or lose stops without a number to
// keep in step.
template <int N> SbVec4f gradient(const Stop (&stops)[N], float x)
{
  return gradient(stops, N, x);
}

// GREY's opacity is one linear gradient segment from 0 to 1 whose midpoint
// (where it reaches 0.5) lies at this fraction of the range, so low values
// stay faint and high values rise quickly.
constexpr float kGreyMidpoint = 0.689482f;

const Stop kTemperature[] = {{0.0f, 0, 0, 1, 1},    {0.25f, 0, 1, 1, 1}, {0.5f, 0, 1, 0, 1},
                             {0.75f, 1, 1, 0, 1}, {1.0f, 1, 0, 0, 1}};
const Stop kPhysics[] = {{0.0f, 0, 0, 0, 1},      {0.15f, 0.5f, 0, 0.6f, 1}, {0.3f, 0, 0, 1, 1},
                         {0.45f, 0, 1, 1, 1},     {0.6f, 0, 1, 0, 1},       {0.8f, 1, 1, 0, 1},
                         {1.0f, 1, 0, 0, 1}};
const Stop kStandard[] = {{0.0f, 0, 0, 1, 1}, {0.5f, 0, 1, 0, 1}, {1.0f, 1, 0, 0, 1}};
const Stop kGlow[] = {{0.0f, 0, 0, 0, 1}, {0.4f, 1, 0, 0, 1}, {0.75f, 1, 1, 0, 1}, {1.0f, 1, 1, 1, 1}};
const Stop kBlueRed[] = {{0.0f, 0, 0, 1, 1}, {1.0f, 1, 0, 0, 1}};
const Stop kSeismic[] = {{0.0f, 0, 0, 0.3f, 1}, {0.25f, 0, 0, 1, 1}, {0.5f, 1, 1, 1, 0},
                         {0.75f, 1, 0, 0, 1},   {1.0f, 0.5f, 0, 0, 1}};

} // namespace

// The range set by reMap(). It is kept outside the node's fields, so changing it notifies nobody
// by itself.
struct SoTransferFunction::Private {
  int low = 0;
  int high = 65535;
  // The colorMap last found invalid, so that the warning is given once per
  // change rather than on every upload.
  uint32_t warnedNodeId = 0;
};

SO_NODE_SOURCE(SoTransferFunction);

void SoTransferFunction::initClass()
{
  // The class has to be initialised before the first node is created. Enabling the element for
  // these three actions is what gives their states a slot for doAction() to set.
  SO_NODE_INIT_CLASS(SoTransferFunction, SoVolumeRendering, "SoVolumeRendering");
  SO_ENABLE(SoGLRenderAction, SoTransferFunctionElement);
  SO_ENABLE(SoCallbackAction, SoTransferFunctionElement);
  SO_ENABLE(SoPickAction, SoTransferFunctionElement);
}

SoTransferFunction::SoTransferFunction() : d(new Private)
{
  SO_NODE_CONSTRUCTOR(SoTransferFunction);
  SO_NODE_ADD_FIELD(predefColorMap, (GREY));
  SO_NODE_ADD_FIELD(colorMapType, (RGBA));
  // A single value never makes a full table, so choosing NONE without filling colorMap gives the
  // GREY ramp.
  SO_NODE_ADD_FIELD(colorMap, (0.0f));
  SO_NODE_ADD_FIELD(shift, (0));
  SO_NODE_ADD_FIELD(offset, (0));

  SO_NODE_DEFINE_ENUM_VALUE(PredefColorMap, NONE);
  SO_NODE_DEFINE_ENUM_VALUE(PredefColorMap, GREY);
  SO_NODE_DEFINE_ENUM_VALUE(PredefColorMap, GRAY);
  SO_NODE_DEFINE_ENUM_VALUE(PredefColorMap, TEMPERATURE);
  SO_NODE_DEFINE_ENUM_VALUE(PredefColorMap, PHYSICS);
  SO_NODE_DEFINE_ENUM_VALUE(PredefColorMap, STANDARD);
  SO_NODE_DEFINE_ENUM_VALUE(PredefColorMap, GLOW);
  SO_NODE_DEFINE_ENUM_VALUE(PredefColorMap, BLUE_RED);
  SO_NODE_DEFINE_ENUM_VALUE(PredefColorMap, SEISMIC);
  // The names must be defined before this call, which hands the list of them to the field.
  SO_NODE_SET_SF_ENUM_TYPE(predefColorMap, PredefColorMap);

  SO_NODE_DEFINE_ENUM_VALUE(ColorMapType, ALPHA);
  SO_NODE_DEFINE_ENUM_VALUE(ColorMapType, LUM_ALPHA);
  SO_NODE_DEFINE_ENUM_VALUE(ColorMapType, RGBA);
  SO_NODE_SET_SF_ENUM_TYPE(colorMapType, ColorMapType);
}

SoTransferFunction::~SoTransferFunction()
{
  delete d;
}

void SoTransferFunction::reMap(int low, int high)
{
  d->low = low;
  d->high = high;
  // Marks the node as changed, since low and high are not fields; it also gives the node a new id,
  // so an invalid colorMap is warned about again. The order of low and high is not checked.
  touch();
}

void SoTransferFunction::getReMap(int &low, int &high) const
{
  low = d->low;
  high = d->high;
}

SbVec4f SoTransferFunction::getPredefinedColor(PredefColorMap map, int index)
{
  // An index outside the table is clamped to its ends, then scaled so that the first entry gives 0
  // and the last gives exactly 1, the outer stops of the gradients.
  const float x = std::min(std::max(index, 0), COLOR_MAP_SIZE - 1) / float(COLOR_MAP_SIZE - 1);
  switch (map) {
  case TEMPERATURE: return gradient(kTemperature, x);
  case PHYSICS: return gradient(kPhysics, x);
  case STANDARD: return gradient(kStandard, x);
  case GLOW: return gradient(kGlow, x);
  case BLUE_RED: return gradient(kBlueRed, x);
  case SEISMIC: return gradient(kSeismic, x);
  case NONE:
  case GREY:
  default:
    break;
  }
  // NONE, GREY and any value without a case above end here: white throughout, with only the
  // opacity rising. Both halves give 0.5 at m, so the ramp has no jump. With 256 entries, index
  // 128 is x = 0.502 and gets an opacity of about 0.364 instead of 0.5.
  const float m = kGreyMidpoint;
  const float alpha = x <= m ? 0.5f * x / m : 0.5f + 0.5f * (x - m) / (1.0f - m);
  return SbVec4f(1.0f, 1.0f, 1.0f, alpha);
}

// True only when NONE is chosen and colorMap is a complete table for its type: the number of
// values must match exactly, not merely suffice, and one value outside 0 to 1 refuses the whole
// table.
SbBool SoTransferFunction::usesColorMap() const
{
  if (predefColorMap.getValue() != NONE)
    return FALSE;
  int components = 4;
  switch (colorMapType.getValue()) {
  case ALPHA: components = 1; break;
  case LUM_ALPHA: components = 2; break;
  default: break;
  }
  if (colorMap.getNum() != COLOR_MAP_SIZE * components)
    return FALSE;
  const float *values = colorMap.getValues(0);
  for (int i = 0; i < colorMap.getNum(); ++i)
    if (!(values[i] >= 0.0f && values[i] <= 1.0f)) // also refuses NaN
      return FALSE;
  return TRUE;
}

void SoTransferFunction::getColorTable(SbVec4f table[COLOR_MAP_SIZE]) const
{
  const int map = predefColorMap.getValue();
  if (map == NONE && usesColorMap()) {
    const float *v = colorMap.getValues(0);
    for (int i = 0; i < COLOR_MAP_SIZE; ++i) {
      // ALPHA gives white with the stored opacity. LUM_ALPHA holds pairs, so entry 3 takes its
      // grey from v[6] and its opacity from v[7]. RGBA holds four values per entry. usesColorMap()
      // has already checked the length these indices rely on.
      switch (colorMapType.getValue()) {
      case ALPHA: table[i].setValue(1.0f, 1.0f, 1.0f, v[i]); break;
      case LUM_ALPHA: table[i].setValue(v[2 * i], v[2 * i], v[2 * i], v[2 * i + 1]); break;
      default: table[i].setValue(v[4 * i], v[4 * i + 1], v[4 * i + 2], v[4 * i + 3]); break;
      }
    }
    return;
  }
  // Reached with NONE only if colorMap was refused. The node id changes with every change to the
  // node, so comparing it limits the warning to once per change.
  if (map == NONE && d->warnedNodeId != getNodeId()) {
    d->warnedNodeId = getNodeId();
    SoDebugError::postWarning("SoTransferFunction::getColorTable",
                              "colorMap holds %d values, not a table of 256 entries with "
                              "values in [0, 1] for its colorMapType; using GREY",
                              colorMap.getNum());
  }
  // A refused colorMap passes NONE on here, which getPredefinedColor() turns into the GREY ramp.
  for (int i = 0; i < COLOR_MAP_SIZE; ++i)
    table[i] = getPredefinedColor(static_cast<PredefColorMap>(map), i);
}

// The three action methods below all come through here, so rendering, callback and pick traversals
// set the same element from this node.
void SoTransferFunction::doAction(SoAction *action)
{
  SoTransferFunctionElement::set(action->getState(), this, this);
}

void SoTransferFunction::GLRender(SoGLRenderAction *action) { doAction(action); }

void SoTransferFunction::callback(SoCallbackAction *action) { doAction(action); }

void SoTransferFunction::pick(SoPickAction *action) { doAction(action); }
