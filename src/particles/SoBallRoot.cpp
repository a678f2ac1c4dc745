// The particles' root separator: fast drawing of many balls and hiding of
// the balls of computers that left.
#include "SoBallRoot.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <unordered_map>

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
// node would draw; they are kept per size, as corners shared between
// triangles and indices into them, so each corner is lit once per ball.
//
// The spheres are closed and opaque: a ball wholly beyond the near plane
// shows only the triangles that face the viewer, the others lie behind
// them, so those are culled and never reach the rasteriser. A ball that
// reaches the near plane (the camera inside or close to it) is drawn with
// every triangle, as the sphere node draws it.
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
  struct Triangles {
    // Normal and vertex of each distinct corner, relative to the sphere's
    // centre; three indices a triangle, in the node's order.
    std::vector<float> corners;
    std::vector<GLuint> indices;
    // Every triangle turns its front (counter-clockwise) outwards and every
    // edge is shared by two of them: the back faces are never seen from
    // outside.
    bool closedOutwards = false;
  };
  const Triangles &trianglesFor(SoState *state, const Key &key, SoSphere *sphere,
                                const SbVec3f &position);
  // Face to cull for balls drawn from outside, or GL_NONE when none may be.
  GLenum faceToCull() const;

public:
  std::vector<int> trajectories;  // balls whose trajectory is drawn

private:
  std::map<Key, Triangles> spheres;
  std::vector<float> batch;  // normals and vertices, GL_N3F_V3F
  std::vector<GLuint> batchIndices;
  SoMaterial *batchMaterial = nullptr;
  bool batchCulled = false;
  // Per frame: the model-view matrix, its scale bound, the near plane, and
  // whether the matrix keeps the faces' turn.
  SbMatrix modelView;
  float scaleBound = 1.0f;
  float nearDistance = 0.0f;
  bool mayCull = false;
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

// Bits of a corner's floats, for finding the corners that are the same.
struct CornerBits {
  uint32_t bits[6];
  bool operator==(const CornerBits &o) const {
    return std::equal(bits, bits + 6, o.bits);
  }
};

uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

struct CornerHash {
  size_t operator()(const CornerBits &c) const {
    uint64_t h = 0;
    for (uint32_t b : c.bits) h = mix(h, b);
    return size_t(h);
  }
};

using Cell = std::array<int64_t, 3>;
struct CellHash {
  size_t operator()(const Cell &c) const {
    return size_t(mix(mix(mix(0, uint64_t(c[0])), uint64_t(c[1])), uint64_t(c[2])));
  }
};

CornerBits bitsOf(const float *values, int count) {
  CornerBits key{};
  std::memcpy(key.bits, values, sizeof(float) * size_t(count));
  return key;
}

// True when every triangle of the soup (three corners of normal and vertex
// each) faces outwards from the origin counter-clockwise, and every edge,
// by the position of its ends, is run once each way: a closed surface seen
// from outside shows only its front faces. Ends closer than a thousandth
// of a pixel, for a surface pixels wide on screen, are the same end: where
// a ring of the sphere meets itself, its first and last corner differ in
// the last bits of a sine, a gap no rasteriser resolves at that size. A
// wider gap would let the inside show through, so such a surface is not
// closed.
bool closedOutwards(const std::vector<float> &soup, int pixels) {
  const size_t triangles = soup.size() / 18;
  if (triangles == 0) return false;
  float size = 0.0f;
  for (size_t i = 3; i + 3 <= soup.size(); i += 6)
    size = std::max(size, SbVec3f(soup[i], soup[i + 1], soup[i + 2]).length());
  const float same = 2.0f * size / float(std::max(pixels, 1)) / 1000.0f;
  if (!(same > 0.0f) || !std::isfinite(size)) return false;
  // Ends on a grid of that spacing; a close end lies in a neighbouring cell.
  std::unordered_map<Cell, uint32_t, CellHash> cells;
  uint32_t count = 0;
  auto endOf = [&](const SbVec3f &p) {
    Cell cell;
    for (int k = 0; k < 3; ++k) cell[size_t(k)] = int64_t(std::floor(p[k] / same));
    for (int64_t dx = -1; dx <= 1; ++dx)
      for (int64_t dy = -1; dy <= 1; ++dy)
        for (int64_t dz = -1; dz <= 1; ++dz) {
          auto near = cells.find({cell[0] + dx, cell[1] + dy, cell[2] + dz});
          if (near != cells.end()) return near->second;
        }
    cells.emplace(cell, count);
    return count++;
  };
  // Directed edges, first end in the high half, counted.
  std::unordered_map<uint64_t, int> edges;
  auto edge = [](uint32_t from, uint32_t to) { return (uint64_t(from) << 32) | to; };
  for (size_t t = 0; t < triangles; ++t) {
    uint32_t end[3];
    SbVec3f p[3];
    for (int k = 0; k < 3; ++k) {
      const float *v = &soup[t * 18 + size_t(k) * 6 + 3];
      p[k].setValue(v[0], v[1], v[2]);
      end[k] = endOf(p[k]);
    }
    // A sliver at a pole covers no pixel either way.
    if (end[0] == end[1] || end[1] == end[2] || end[2] == end[0]) continue;
    const SbVec3f area = (p[1] - p[0]).cross(p[2] - p[0]);
    const SbVec3f centre = (p[0] + p[1] + p[2]) / 3.0f;
    if (area.dot(centre) <= 0.0f) return false;
    for (int k = 0; k < 3; ++k) ++edges[edge(end[k], end[(k + 1) % 3])];
  }
  for (const auto &run : edges) {
    if (run.second != 1) return false;
    auto back = edges.find(edge(uint32_t(run.first), uint32_t(run.first >> 32)));
    if (back == edges.end() || back->second != 1) return false;
  }
  return true;
}

}  // namespace

const SoBallRootP::Triangles &SoBallRootP::trianglesFor(SoState *state, const Key &key,
                                                        SoSphere *sphere,
                                                        const SbVec3f &position) {
  auto found = spheres.find(key);
  if (found != spheres.end()) return found->second;
  // Zooming through many sizes must not grow the store without bound.
  if (spheres.size() >= maxSizes) spheres.clear();
  std::vector<float> soup;
  PrimitiveCapture capture{state, position, &soup};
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

  Triangles &triangles = spheres[key];
  std::unordered_map<CornerBits, GLuint, CornerHash> seen;
  for (size_t i = 0; i + 6 <= soup.size(); i += 6) {
    const GLuint next = GLuint(triangles.corners.size() / 6);
    auto corner = seen.emplace(bitsOf(&soup[i], 6), next);
    if (corner.second)
      triangles.corners.insert(triangles.corners.end(), soup.begin() + long(i),
                               soup.begin() + long(i) + 6);
    triangles.indices.push_back(corner.first->second);
  }
  triangles.closedOutwards = closedOutwards(soup, std::max(key.width, key.height));
  return triangles;
}

GLenum SoBallRootP::faceToCull() const {
  // The sphere's outward faces are counter-clockwise in its own space; they
  // stay so on screen unless the model-view matrix mirrors. The culled face
  // follows the front face the scene's shape hints gave GL (sent with the
  // material), so lighting is untouched.
  if (!mayCull) return GL_NONE;
  GLint front = GL_CCW;
  glGetIntegerv(GL_FRONT_FACE, &front);
  return front == GL_CCW ? GL_BACK : GL_FRONT;
}

void SoBallRootP::begin(SoGLRenderAction *action) {
  batch.clear();
  batchIndices.clear();
  batchMaterial = nullptr;
  SoState *state = action->getState();
  modelView = SoModelMatrixElement::get(state);
  modelView.multRight(SoViewingMatrixElement::get(state));
  scaleBound = 0.0f;
  for (int row = 0; row < 3; ++row) {
    const SbVec3f axis(modelView[row][0], modelView[row][1], modelView[row][2]);
    scaleBound = std::max(scaleBound, axis.length());
  }
  nearDistance = SoViewVolumeElement::get(state).getNearDist();
  mayCull = modelView.det3() > 0.0f;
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

  const SbVec3f &position = parts.translation->translation.getValue();
  const float radius = parts.sphere->radius.getValue();
  const SbVec3f half(radius, radius, radius);
  SbVec2s size;
  SoShape::getScreenSize(state, SbBox3f(position - half, position + half), size);
  const Key key{size[0], size[1], int(SoComplexityTypeElement::get(state)),
                SoComplexityElement::get(state), radius};
  const Triangles &triangles = trianglesFor(state, key, parts.sphere, position);

  // Wholly beyond the near plane, with a margin for rounding.
  bool culled = false;
  if (mayCull && triangles.closedOutwards) {
    SbVec3f eye;
    modelView.multVecMatrix(position, eye);
    const float reach = std::fabs(radius) * scaleBound;
    culled = -eye[2] - reach * 1.01f > nearDistance;
  }

  if (!batchMaterial || batchMaterial->diffuseColor[0] != m->diffuseColor[0]) {
    flush();
    // The same material the body's traversal would apply.
    parts.material->GLRender(action);
    SoMaterialBundle bundle(action);
    bundle.sendFirst();
    batchMaterial = parts.material;
  } else if (culled != batchCulled) {
    flush();
  }
  batchCulled = culled;

  const size_t start = batch.size();
  const GLuint base = GLuint(start / 6);
  batch.insert(batch.end(), triangles.corners.begin(), triangles.corners.end());
  for (size_t i = start; i < batch.size(); i += 6) {
    batch[i + 3] += position[0];
    batch[i + 4] += position[1];
    batch[i + 5] += position[2];
  }
  const size_t first = batchIndices.size();
  batchIndices.insert(batchIndices.end(), triangles.indices.begin(), triangles.indices.end());
  for (size_t i = first; i < batchIndices.size(); ++i) batchIndices[i] += base;
  return true;
}

void SoBallRootP::flush() {
  if (batchIndices.empty()) return;
  // The culling state is put back as found: the scene's shape hints keep
  // their own record of it.
  const GLenum cullFace = batchCulled ? faceToCull() : GLenum(GL_NONE);
  const bool cull = cullFace != GL_NONE;
  GLboolean wasCulling = GL_FALSE;
  GLint wasCulled = GL_BACK;
  if (cull) {
    wasCulling = glIsEnabled(GL_CULL_FACE);
    glGetIntegerv(GL_CULL_FACE_MODE, &wasCulled);
    glCullFace(cullFace);
    if (!wasCulling) glEnable(GL_CULL_FACE);
  }
  glInterleavedArrays(GL_N3F_V3F, 0, batch.data());
  glDrawElements(GL_TRIANGLES, GLsizei(batchIndices.size()), GL_UNSIGNED_INT,
                 batchIndices.data());
  glDisableClientState(GL_NORMAL_ARRAY);
  glDisableClientState(GL_VERTEX_ARRAY);
  if (cull) {
    glCullFace(GLenum(wasCulled));
    if (!wasCulling) glDisable(GL_CULL_FACE);
  }
  batch.clear();
  batchIndices.clear();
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
