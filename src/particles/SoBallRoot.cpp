// The particles' root separator: fast drawing of many balls and hiding of
// the balls of computers that left.
#include "SoBallRoot.h"

#include <algorithm>
#include <map>

#include <Inventor/SbBox3f.h>
#include <Inventor/SbViewVolume.h>
#include <Inventor/actions/SoCallbackAction.h>
#include <Inventor/actions/SoGLRenderAction.h>
#include <Inventor/actions/SoGetBoundingBoxAction.h>
#include <Inventor/actions/SoGetPrimitiveCountAction.h>
#include <Inventor/actions/SoRayPickAction.h>
#include <Inventor/bundles/SoMaterialBundle.h>
#include <Inventor/elements/SoComplexityElement.h>
#include <Inventor/elements/SoComplexityTypeElement.h>
#include <Inventor/elements/SoDrawStyleElement.h>
#include <Inventor/elements/SoModelMatrixElement.h>
#include <Inventor/elements/SoProjectionMatrixElement.h>
#include <Inventor/elements/SoViewVolumeElement.h>
#include <Inventor/elements/SoViewingMatrixElement.h>
#include <Inventor/elements/SoViewportRegionElement.h>
#include <Inventor/misc/SoChildList.h>
#include <Inventor/misc/SoState.h>
#include <Inventor/SoPrimitiveVertex.h>
#include <Inventor/nodes/SoCallback.h>
#include <Inventor/nodes/SoGroup.h>
#include <Inventor/nodes/SoMaterial.h>
#include <Inventor/nodes/SoShape.h>
#include <Inventor/nodes/SoSphere.h>
#include <Inventor/nodes/SoSwitch.h>
#include <Inventor/nodes/SoTranslation.h>
#include <Inventor/system/gl.h>

namespace {

// The nodes of a ball's sub-graph that drawing needs.
struct BallParts {
  SoTranslation *translation;
  SoMaterial *material;
  SoSphere *sphere;
  SoSwitch *trajectory;
};

// True when node is shaped as Ball builds it.
bool recognise(SoNode *node, BallParts &parts) {
  if (node->getTypeId() != SoGroup::getClassTypeId()) return false;
  const SoChildList *graph = node->getChildren();
  if (graph->getLength() != 2) return false;
  SoNode *body = (*graph)[0];
  SoNode *trajectory = (*graph)[1];
  if (body->getTypeId() != SoSeparator::getClassTypeId() ||
      trajectory->getTypeId() != SoSwitch::getClassTypeId())
    return false;
  const SoChildList *bodyChildren = body->getChildren();
  if (bodyChildren->getLength() != 3) return false;
  SoNode *translation = (*bodyChildren)[0];
  SoNode *material = (*bodyChildren)[1];
  SoNode *sphere = (*bodyChildren)[2];
  if (translation->getTypeId() != SoTranslation::getClassTypeId() ||
      material->getTypeId() != SoMaterial::getClassTypeId() ||
      sphere->getTypeId() != SoSphere::getClassTypeId())
    return false;
  parts.translation = static_cast<SoTranslation *>(translation);
  parts.material = static_cast<SoMaterial *>(material);
  parts.sphere = static_cast<SoSphere *>(sphere);
  parts.trajectory = static_cast<SoSwitch *>(trajectory);
  return true;
}

// Sphere sizes whose triangles are kept; past that the store starts afresh.
constexpr size_t maxSizes = 256;

}  // namespace

// Draws balls in batches: the triangles of each ball's sphere, moved to the
// ball's position, are gathered while consecutive balls share a material,
// and drawn by one call. The triangles of a sphere of a given screen size
// come from the sphere node itself (its primitives, with the ball's
// transformation, view and complexity), so the tessellation is the one the
// node would draw; they are kept per size.
class SoBallRootP {
public:
  void begin(SoGLRenderAction *action);
  // False when the ball must be traversed instead.
  bool add(SoGLRenderAction *action, const BallParts &parts);
  void flush();

private:
  struct Key {
    short width, height;
    int complexityType;
    float complexity, radius;
    bool operator<(const Key &o) const {
      if (width != o.width) return width < o.width;
      if (height != o.height) return height < o.height;
      if (complexityType != o.complexityType) return complexityType < o.complexityType;
      if (complexity != o.complexity) return complexity < o.complexity;
      return radius < o.radius;
    }
  };
  // Normal and vertex of each corner, three corners a triangle, relative
  // to the sphere's centre.
  using Triangles = std::vector<float>;
  const Triangles &trianglesFor(SoState *state, const Key &key, SoSphere *sphere,
                                const SbVec3f &position);

public:
  std::vector<int> trajectories;  // balls whose trajectory is drawn

private:
  std::map<Key, Triangles> spheres;
  std::vector<float> batch;  // normals and vertices, GL_N3F_V3F
  SoMaterial *batchMaterial = nullptr;
};

namespace {

// The sphere's primitives under the elements that decide its tessellation.
struct PrimitiveCapture {
  SoState *from;
  SbVec3f position;
  std::vector<float> *out;
};

void copyElements(void *data, SoAction *action) {
  PrimitiveCapture *capture = static_cast<PrimitiveCapture *>(data);
  SoState *state = action->getState();
  SoState *from = capture->from;
  SoNode *node = nullptr;
  SoViewportRegionElement::set(state, SoViewportRegionElement::get(from));
  SoViewVolumeElement::set(state, node, SoViewVolumeElement::get(from));
  SoViewingMatrixElement::set(state, node, SoViewingMatrixElement::get(from));
  SoProjectionMatrixElement::set(state, node, SoProjectionMatrixElement::get(from));
  SbMatrix model = SoModelMatrixElement::get(from);
  SbMatrix move;
  move.setTranslate(capture->position);
  model.multLeft(move);
  SoModelMatrixElement::set(state, node, model);
  SoComplexityTypeElement::set(state, SoComplexityTypeElement::get(from));
  SoComplexityElement::set(state, SoComplexityElement::get(from));
}

void addCorner(std::vector<float> &out, const SoPrimitiveVertex *v) {
  const SbVec3f &n = v->getNormal();
  const SbVec3f &p = v->getPoint();
  out.insert(out.end(), {n[0], n[1], n[2], p[0], p[1], p[2]});
}

void triangle(void *data, SoCallbackAction *, const SoPrimitiveVertex *a,
              const SoPrimitiveVertex *b, const SoPrimitiveVertex *c) {
  std::vector<float> &out = *static_cast<PrimitiveCapture *>(data)->out;
  addCorner(out, a);
  addCorner(out, b);
  addCorner(out, c);
}

}  // namespace

const SoBallRootP::Triangles &SoBallRootP::trianglesFor(SoState *state, const Key &key,
                                                        SoSphere *sphere,
                                                        const SbVec3f &position) {
  auto found = spheres.find(key);
  if (found != spheres.end()) return found->second;
  // Zooming through many sizes must not grow the store without bound.
  if (spheres.size() >= maxSizes) spheres.clear();
  Triangles &triangles = spheres[key];
  PrimitiveCapture capture{state, position, &triangles};
  SoSeparator *graph = new SoSeparator;
  graph->ref();
  SoCallback *setUp = new SoCallback;
  setUp->setCallback(copyElements, &capture);
  graph->addChild(setUp);
  graph->addChild(sphere);
  SoCallbackAction action(SoViewportRegionElement::get(state));
  action.addTriangleCallback(SoSphere::getClassTypeId(), triangle, &capture);
  action.apply(graph);
  graph->unref();
  return triangles;
}

void SoBallRootP::begin(SoGLRenderAction *) {
  batch.clear();
  batchMaterial = nullptr;
}

bool SoBallRootP::add(SoGLRenderAction *action, const BallParts &parts) {
  SoState *state = action->getState();
  if (SoDrawStyleElement::get(state) != SoDrawStyleElement::FILLED) return false;
  const SoMaterial *m = parts.material;
  // Balls differ only in their diffuse colour; any other material is drawn
  // by traversal.
  if (!m->ambientColor.isDefault() || !m->specularColor.isDefault() ||
      !m->emissiveColor.isDefault() || !m->shininess.isDefault() ||
      !m->transparency.isDefault() || m->diffuseColor.getNum() != 1)
    return false;

  if (!batchMaterial || batchMaterial->diffuseColor[0] != m->diffuseColor[0]) {
    flush();
    // The same material the body's traversal would apply.
    parts.material->GLRender(action);
    SoMaterialBundle bundle(action);
    bundle.sendFirst();
    batchMaterial = parts.material;
  }

  const SbVec3f &position = parts.translation->translation.getValue();
  const float radius = parts.sphere->radius.getValue();
  const SbVec3f half(radius, radius, radius);
  SbVec2s size;
  SoShape::getScreenSize(state, SbBox3f(position - half, position + half), size);
  const Key key{size[0], size[1], int(SoComplexityTypeElement::get(state)),
                SoComplexityElement::get(state), radius};
  const Triangles &triangles = trianglesFor(state, key, parts.sphere, position);
  const size_t start = batch.size();
  batch.insert(batch.end(), triangles.begin(), triangles.end());
  for (size_t i = start; i < batch.size(); i += 6) {
    batch[i + 3] += position[0];
    batch[i + 4] += position[1];
    batch[i + 5] += position[2];
  }
  return true;
}

void SoBallRootP::flush() {
  if (batch.empty()) return;
  glInterleavedArrays(GL_N3F_V3F, 0, batch.data());
  glDrawArrays(GL_TRIANGLES, 0, GLsizei(batch.size() / 6));
  glDisableClientState(GL_NORMAL_ARRAY);
  glDisableClientState(GL_VERTEX_ARRAY);
  batch.clear();
}

SO_NODE_SOURCE(SoBallRoot);

void SoBallRoot::initClass() {
  if (getClassTypeId() != SoType::badType()) return;
  SO_NODE_INIT_CLASS(SoBallRoot, SoSeparator, "Separator");
}

SoBallRoot::SoBallRoot() : pimpl(new SoBallRootP) {
  SO_NODE_CONSTRUCTOR(SoBallRoot);
  // Balls move every tick: a cache would be rebuilt every frame.
  renderCaching = OFF;
}

SoBallRoot::~SoBallRoot() { delete pimpl; }

void SoBallRoot::setHidden(int first, int count, SbBool hide) {
  if (first < 0 || count <= 0) return;
  const size_t end = size_t(first) + size_t(count);
  if (hidden.size() < end) hidden.resize(end, 0);
  bool changed = false;
  for (size_t i = size_t(first); i < end; ++i) {
    const uint8_t value = hide ? 1 : 0;
    if (hidden[i] != value) {
      hidden[i] = value;
      changed = true;
    }
  }
  if (changed) touch();
}

SbBool SoBallRoot::isHidden(int index) const {
  return index >= 0 && size_t(index) < hidden.size() && hidden[size_t(index)];
}

bool SoBallRoot::anyHidden() const {
  return std::find(hidden.begin(), hidden.end(), 1) != hidden.end();
}

void SoBallRoot::traverseShown(SoAction *action) {
  SoState *state = action->getState();
  state->push();
  const int n = children->getLength();
  for (int i = 0; i < n && !action->hasTerminated(); ++i)
    if (!isHidden(i)) children->traverse(action, i);
  state->pop();
}

void SoBallRoot::GLRenderBelowPath(SoGLRenderAction *action) {
  SoState *state = action->getState();
  state->push();
  const int n = children->getLength();
  // Trajectories are drawn after the spheres, so the spheres' batches are
  // not broken up by them.
  std::vector<int> &trajectories = pimpl->trajectories;
  trajectories.clear();
  pimpl->begin(action);
  for (int i = 0; i < n && !action->hasTerminated(); ++i) {
    if (isHidden(i)) continue;
    BallParts parts;
    if (!recognise((*children)[i], parts) || !pimpl->add(action, parts)) {
      pimpl->flush();
      children->traverse(action, i);
      pimpl->begin(action);  // the material is sent again
      continue;
    }
    if (parts.trajectory->whichChild.getValue() != SO_SWITCH_NONE) trajectories.push_back(i);
  }
  pimpl->flush();
  for (int i : trajectories) {
    if (action->hasTerminated()) break;
    SoNode *ball = (*children)[i];
    SoNode *trajectory = (*ball->getChildren())[1];
    const SoAction::PathCode code = action->getCurPathCode();
    action->pushCurPath(i, ball);
    action->pushCurPath(1, trajectory);
    action->traverse(trajectory);
    action->popCurPath(code);
    action->popCurPath(code);
  }
  state->pop();
}

// With hidden children, the other actions traverse as a separator without
// caches or culling would, leaving the hidden ones out; along a path they
// behave as a separator.
void SoBallRoot::getBoundingBox(SoGetBoundingBoxAction *action) {
  if (!anyHidden() || action->getCurPathCode() == SoAction::IN_PATH) {
    SoSeparator::getBoundingBox(action);
    return;
  }
  traverseShown(action);
}

void SoBallRoot::rayPick(SoRayPickAction *action) {
  if (!anyHidden() || action->getCurPathCode() == SoAction::IN_PATH) {
    SoSeparator::rayPick(action);
    return;
  }
  traverseShown(action);
}

void SoBallRoot::callback(SoCallbackAction *action) {
  if (!anyHidden() || action->getCurPathCode() == SoAction::IN_PATH) {
    SoSeparator::callback(action);
    return;
  }
  traverseShown(action);
}

void SoBallRoot::getPrimitiveCount(SoGetPrimitiveCountAction *action) {
  if (!anyHidden() || action->getCurPathCode() == SoAction::IN_PATH) {
    SoSeparator::getPrimitiveCount(action);
    return;
  }
  traverseShown(action);
}
