// The particles' root separator: fast drawing of many balls and hiding of
// the balls of computers that left.
#include "SoBallRoot.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>

#include <Inventor/SbBox3f.h>
#include <Inventor/SbVec3d.h>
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

#include "BallScreenSize.h"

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

// A growing array whose new elements are written before they are read, so
// growing it leaves them unset (a vector would clear them first).
template <typename T>
class Gathered {
public:
  // Room for count more; returns where they go.
  T *grow(size_t count) {
    if (used + count > room) {
      room = std::max(used + count, 2 * room);
      std::unique_ptr<T[]> bigger(new T[room]);
      if (used) std::memcpy(bigger.get(), items.get(), used * sizeof(T));
      items = std::move(bigger);
    }
    T *at = items.get() + used;
    used += count;
    return at;
  }
  // Gives back the end from at on, which grow() handed out.
  void shrinkTo(const T *at) { used = size_t(at - items.get()); }
  void clear() { used = 0; }
  bool empty() const { return used == 0; }
  size_t size() const { return used; }
  const T *data() const { return items.get(); }

private:
  std::unique_ptr<T[]> items;
  size_t used = 0, room = 0;
};

// Sphere sizes whose triangles are kept; past that the store starts afresh.
constexpr size_t maxSizes = 256;

// A triangle is left out before GL culls it when the eye lies behind its
// plane by more than this share of the eye's distance: far more than the
// rounding of GL's or this code's arithmetic, so GL would cull it too.
constexpr float kFacingMargin = 1e-2f;

// Width of the dark rim around a ball's dot (SoBallRoot::setMinimumPixelSize).
constexpr float dotRimPixels = 1.5f;

// How many balls ahead their fields are fetched.
constexpr int kPrefetchAhead = 6;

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
//
// Per ball and frame, only the position is read from the nodes; the rest is
// kept from the frame the ball's node id last changed.
class SoBallRootP {
public:
  ~SoBallRootP() { forget(0); }

  // What is known of each child from earlier frames: whether it is a ball,
  // its parts, and what drawing needs of them but the position. Valid while
  // the child is the same node with the same node id: any change below it
  // notifies it and so gives it a new id. (Coin's own material handling
  // relies on node ids alike.) The position is read every frame, since a
  // group's batched apply writes it without notification. The child and
  // its parts are referenced meanwhile, so a part replaced without
  // notification leaves a stale part, never a freed one.
  struct Child {
    SoNode *node = nullptr;
    SbUniqueId id = 0;
    bool ball = false;
    BallParts parts{};
    // The material sets the diffuse colour alone, a single one.
    bool plainMaterial = false;
    SbColor colour;
    float radius = 0.0f;
    bool trajectoryShown = false;
  };
  std::vector<Child> known;

  void begin(SoGLRenderAction *action);
  // False when the ball must be traversed instead.
  bool add(SoGLRenderAction *action, const Child &ball);
  void flush();
  // Learns what child is, in place of what was known at its index.
  void learn(Child &child, SoNode *node, SbUniqueId id);
  // Forgets the children from index first on.
  void forget(size_t first);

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
    // Each triangle's plane, by its corners' order (unit normal, then the
    // normal times a corner), and the largest distance of a corner from the
    // centre: for telling the triangles that face away from the eye.
    std::vector<float> planes;
    float reach = 0.0f;
  };
  const Triangles &trianglesFor(SoState *state, const Key &key, SoSphere *sphere,
                                const SbVec3f &position);
  const Triangles &lookUp(SoState *state, const Key &key, SoSphere *sphere,
                          const SbVec3f &position);
  // Face to cull for balls drawn from outside, or GL_NONE when none may be.
  GLenum faceToCull() const;

public:
  std::vector<int> trajectories;  // balls whose trajectory is drawn
  // Colour and position of each ball's dot, GL_C3F_V3F.
  Gathered<float> dots;
  void addDot(const SbColor &colour, const SbVec3f &position);
  // Draws the gathered dots pixels across and forgets them; leaves GL as
  // it found it.
  void drawDots(float pixels);

private:
  std::map<Key, Triangles> spheres;
  // The sizes met last, by a hash of the key: most balls of a frame share a
  // few sizes.
  struct Recent {
    Key key{};
    const Triangles *triangles = nullptr;
  };
  std::array<Recent, 64> recent{};
  Gathered<float> batch;  // normals and vertices, GL_N3F_V3F
  Gathered<GLuint> batchIndices;
  SoMaterial *batchMaterial = nullptr;
  SbColor batchColour;
  bool batchCulled = false;
  // Per frame: the state the balls share (draw style, complexity, screen
  // projection), the model-view matrix, its scale bound, the near plane, and
  // whether the matrix keeps the faces' turn.
  bool filled = true;
  int complexityType = 0;
  float complexity = 0.0f;
  BallScreenSize screenSize;
  SbMatrix modelView;
  float scaleBound = 1.0f;
  float nearDistance = 0.0f;
  bool mayCull = false;
  // A perspective view's eye, in the balls' parent's space.
  bool perspective = false;
  SbVec3f eye;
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
  if (spheres.size() >= maxSizes) {
    spheres.clear();
    recent.fill(Recent{});
  }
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
  const std::vector<float> &c = triangles.corners;
  for (size_t i = 0; i < c.size(); i += 6)
    triangles.reach = std::max(triangles.reach, SbVec3f(c[i + 3], c[i + 4], c[i + 5]).length());
  for (size_t t = 0; t + 3 <= triangles.indices.size(); t += 3) {
    SbVec3d p[3];
    for (size_t k = 0; k < 3; ++k) {
      const float *v = &c[size_t(triangles.indices[t + k]) * 6 + 3];
      p[k].setValue(v[0], v[1], v[2]);
    }
    SbVec3d normal = (p[1] - p[0]).cross(p[2] - p[0]);
    // A sliver without a direction is never left out.
    if (normal.normalize() == 0.0 || !std::isfinite(normal[0] + normal[1] + normal[2]))
      normal.setValue(0, 0, 0);
    triangles.planes.insert(triangles.planes.end(),
                            {float(normal[0]), float(normal[1]), float(normal[2]),
                             float(normal.dot(p[0]))});
  }
  return triangles;
}

namespace {

void refParts(SoNode *node, const BallParts &parts, bool hold) {
  SoNode *all[] = {node, parts.translation, parts.material, parts.sphere, parts.trajectory};
  for (SoNode *n : all) {
    if (!n) continue;
    if (hold)
      n->ref();
    else
      n->unref();
  }
}

}  // namespace

void SoBallRootP::learn(Child &child, SoNode *node, SbUniqueId id) {
  Child learnt;
  learnt.node = node;
  learnt.id = id;
  learnt.ball = recognise(node, learnt.parts);
  if (learnt.ball) {
    // Balls differ only in their diffuse colour; any other material is
    // drawn by traversal.
    const SoMaterial *m = learnt.parts.material;
    learnt.plainMaterial = m->ambientColor.isDefault() && m->specularColor.isDefault() &&
                           m->emissiveColor.isDefault() && m->shininess.isDefault() &&
                           m->transparency.isDefault() && m->diffuseColor.getNum() == 1;
    if (learnt.plainMaterial) learnt.colour = m->diffuseColor[0];
    learnt.radius = learnt.parts.sphere->radius.getValue();
    learnt.trajectoryShown = learnt.parts.trajectory->whichChild.getValue() != SO_SWITCH_NONE;
  }
  refParts(learnt.node, learnt.parts, true);
  refParts(child.node, child.parts, false);
  child = learnt;
}

void SoBallRootP::forget(size_t first) {
  for (size_t i = first; i < known.size(); ++i) refParts(known[i].node, known[i].parts, false);
  if (first < known.size()) known.resize(first);
}

const SoBallRootP::Triangles &SoBallRootP::lookUp(SoState *state, const Key &key,
                                                   SoSphere *sphere, const SbVec3f &position) {
  uint32_t radiusBits;
  std::memcpy(&radiusBits, &key.radius, sizeof radiusBits);
  Recent &slot = recent[(uint32_t(key.width) * 31u + uint32_t(key.height) * 7u + radiusBits) %
                        recent.size()];
  if (slot.triangles && !(slot.key < key) && !(key < slot.key)) return *slot.triangles;
  const Triangles &triangles = trianglesFor(state, key, sphere, position);
  slot.key = key;
  slot.triangles = &triangles;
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
  filled = SoDrawStyleElement::get(state) == SoDrawStyleElement::FILLED;
  complexityType = int(SoComplexityTypeElement::get(state));
  complexity = SoComplexityElement::get(state);
  screenSize.setUp(SoModelMatrixElement::get(state), SoViewingMatrixElement::get(state),
                   SoProjectionMatrixElement::get(state),
                   SoViewportRegionElement::get(state).getViewportSizePixels());
  modelView = SoModelMatrixElement::get(state);
  modelView.multRight(SoViewingMatrixElement::get(state));
  scaleBound = 0.0f;
  for (int row = 0; row < 3; ++row) {
    const SbVec3f axis(modelView[row][0], modelView[row][1], modelView[row][2]);
    scaleBound = std::max(scaleBound, axis.length());
  }
  const SbViewVolume &volume = SoViewVolumeElement::get(state);
  nearDistance = volume.getNearDist();
  mayCull = modelView.det3() > 0.0f;
  perspective = volume.getProjectionType() == SbViewVolume::PERSPECTIVE;
  modelView.inverse().multVecMatrix(SbVec3f(0, 0, 0), eye);
}

bool SoBallRootP::add(SoGLRenderAction *action, const Child &ball) {
  if (!filled || !ball.plainMaterial) return false;
  SoState *state = action->getState();
  const BallParts &parts = ball.parts;
  const SbVec3f &position = parts.translation->translation.getValue();
  const float radius = ball.radius;
  SbVec2s size;
  if (!screenSize.get(position, radius, size)) {
    const SbVec3f half(radius, radius, radius);
    SoShape::getScreenSize(state, SbBox3f(position - half, position + half), size);
  }
  const Key key{size[0], size[1], complexityType, complexity, radius};
  const Triangles &triangles = lookUp(state, key, parts.sphere, position);

  // Wholly beyond the near plane, with a margin for rounding.
  bool culled = false;
  if (mayCull && triangles.closedOutwards) {
    const SbMatrix &m = modelView;  // affine: no division
    const float depth = -(position[0] * m[0][2] + position[1] * m[1][2] +
                          position[2] * m[2][2] + m[3][2]);
    const float reach = std::fabs(radius) * scaleBound;
    culled = depth - reach * 1.01f > nearDistance;
  }

  if (!batchMaterial || batchColour != ball.colour) {
    flush();
    // The same material the body's traversal would apply.
    parts.material->GLRender(action);
    SoMaterialBundle bundle(action);
    bundle.sendFirst();
    batchMaterial = parts.material;
    batchColour = ball.colour;
  } else if (culled != batchCulled) {
    flush();
  }
  batchCulled = culled;

  const GLuint base = GLuint(batch.size() / 6);
  const size_t floats = triangles.corners.size();
  float *to = batch.grow(floats);
  const float *from = triangles.corners.data();
  for (size_t i = 0; i < floats; i += 6) {
    to[i] = from[i];
    to[i + 1] = from[i + 1];
    to[i + 2] = from[i + 2];
    to[i + 3] = from[i + 3] + position[0];
    to[i + 4] = from[i + 4] + position[1];
    to[i + 5] = from[i + 5] + position[2];
  }
  const size_t count = triangles.indices.size() / 3;
  GLuint *out = batchIndices.grow(count * 3);
  const GLuint *in = triangles.indices.data();
  if (culled && perspective) {
    // The triangles that GL would cull as turned away from the eye are left
    // out here already, saving GL their set-up. Only those turned away by
    // far more than rounding can tell are: an edge-on one is left to GL.
    const SbVec3f toEye = eye - position;
    const float margin = kFacingMargin * (std::sqrt(toEye.dot(toEye)) + triangles.reach);
    const float *plane = triangles.planes.data();
    for (size_t t = 0; t < count; ++t, in += 3, plane += 4) {
      const float side =
          plane[0] * toEye[0] + plane[1] * toEye[1] + plane[2] * toEye[2] - plane[3];
      if (side < -margin) continue;
      out[0] = in[0] + base;
      out[1] = in[1] + base;
      out[2] = in[2] + base;
      out += 3;
    }
    batchIndices.shrinkTo(out);
  } else {
    for (size_t i = 0; i < count * 3; ++i) out[i] = in[i] + base;
  }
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
  // With the range given, GL need not scan the indices for it.
  glDrawRangeElements(GL_TRIANGLES, 0, GLuint(batch.size() / 6 - 1),
                      GLsizei(batchIndices.size()), GL_UNSIGNED_INT, batchIndices.data());
  glDisableClientState(GL_NORMAL_ARRAY);
  glDisableClientState(GL_VERTEX_ARRAY);
  if (cull) {
    glCullFace(GLenum(wasCulled));
    if (!wasCulling) glDisable(GL_CULL_FACE);
  }
  batch.clear();
  batchIndices.clear();
}

void SoBallRootP::addDot(const SbColor &colour, const SbVec3f &position) {
  float *to = dots.grow(6);
  to[0] = colour[0];
  to[1] = colour[1];
  to[2] = colour[2];
  to[3] = position[0];
  to[4] = position[1];
  to[5] = position[2];
}

void SoBallRootP::drawDots(float pixels) {
  if (dots.empty()) return;
  // Everything changed here is put back by the attribute stacks, so Coin's
  // record of the GL state stays true.
  glPushAttrib(GL_ENABLE_BIT | GL_CURRENT_BIT | GL_POINT_BIT | GL_COLOR_BUFFER_BIT |
               GL_LIGHTING_BIT);
  glPushClientAttrib(GL_CLIENT_VERTEX_ARRAY_BIT);
  glDisable(GL_LIGHTING);
  glDisable(GL_TEXTURE_2D);
  glEnable(GL_POINT_SMOOTH);
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  // A dark rim first, so that a dot stands out from its own trajectory,
  // which has its colour.
  const GLsizei count = GLsizei(dots.size() / 6);
  glInterleavedArrays(GL_C3F_V3F, 0, dots.data());
  glDisableClientState(GL_COLOR_ARRAY);
  glColor3f(0.0f, 0.0f, 0.0f);
  glPointSize(pixels + 2.0f * dotRimPixels);
  glDrawArrays(GL_POINTS, 0, count);
  glEnableClientState(GL_COLOR_ARRAY);
  glPointSize(pixels);
  glDrawArrays(GL_POINTS, 0, count);
  glPopClientAttrib();
  glPopAttrib();
  dots.clear();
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

void SoBallRoot::setMinimumPixelSize(float pixels) {
  if (!(pixels > 0.0f)) pixels = 0.0f;
  if (pixels == minimumPixelSize) return;
  minimumPixelSize = pixels;
  touch();
}

float SoBallRoot::getMinimumPixelSize() const { return minimumPixelSize; }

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
  int n = children->getLength();
  // Trajectories are drawn after the spheres, so the spheres' batches are
  // not broken up by them.
  std::vector<int> &trajectories = pimpl->trajectories;
  trajectories.clear();
  pimpl->begin(action);
  std::vector<SoBallRootP::Child> &known = pimpl->known;
  pimpl->forget(size_t(n));
  known.resize(size_t(n));
  SoNode *const *nodes = reinterpret_cast<SoNode *const *>(children->getArrayPtr());
  for (int i = 0; i < n && !action->hasTerminated(); ++i) {
    // The nodes a ball a few places on is read from lie scattered in the
    // heap: they are fetched while this one is drawn.
    if (i + kPrefetchAhead < n) {
      const SoBallRootP::Child &ahead = known[size_t(i + kPrefetchAhead)];
      __builtin_prefetch(nodes[i + kPrefetchAhead]);
      if (ahead.ball) __builtin_prefetch(&ahead.parts.translation->translation);
    }
    if (isHidden(i)) continue;
    SoBallRootP::Child &child = known[size_t(i)];
    SoNode *node = nodes[i];
    const SbUniqueId id = node->getNodeId();
    if (child.node != node || child.id != id) pimpl->learn(child, node, id);
    if (child.ball && minimumPixelSize > 0.0f) {
      const SoMaterial *material = child.parts.material;
      pimpl->addDot(child.plainMaterial ? child.colour
                    : material->diffuseColor.getNum() > 0 ? material->diffuseColor[0]
                                                          : SbColor(0.8f, 0.8f, 0.8f),
                    child.parts.translation->translation.getValue());
    }
    if (!child.ball || !pimpl->add(action, child)) {
      pimpl->flush();
      children->traverse(action, i);
      pimpl->begin(action);  // the material is sent again
      // What the child did may have changed the list.
      n = std::min(n, children->getLength());
      nodes = reinterpret_cast<SoNode *const *>(children->getArrayPtr());
      continue;
    }
    if (child.trajectoryShown) trajectories.push_back(i);
  }
  pimpl->flush();
  for (int i : trajectories) {
    if (action->hasTerminated() || i >= children->getLength()) break;
    SoNode *ball = (*children)[i];
    SoNode *trajectory = (*ball->getChildren())[1];
    const SoAction::PathCode code = action->getCurPathCode();
    action->pushCurPath(i, ball);
    action->pushCurPath(1, trajectory);
    action->traverse(trajectory);
    action->popCurPath(code);
    action->popCurPath(code);
  }
  pimpl->drawDots(minimumPixelSize);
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
