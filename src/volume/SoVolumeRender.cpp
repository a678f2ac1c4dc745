// Slice-based rendering of a voxel block through a 3D texture.
#include "SoVolumeRender.h"

#include "SoTransferFunction.h"
#include "SoTransferFunctionElement.h"
#include "SoVolumeData.h"
#include "SoVolumeDataElement.h"
#include "VoxelTable.h"

#include <Inventor/C/glue/gl.h>
#include <Inventor/SbMatrix.h>
#include <Inventor/SbViewVolume.h>
#include <Inventor/actions/SoGLRenderAction.h>
#include <Inventor/elements/SoCacheElement.h>
#include <Inventor/elements/SoComplexityElement.h>
#include <Inventor/elements/SoGLCacheContextElement.h>
#include <Inventor/elements/SoGLLazyElement.h>
#include <Inventor/elements/SoModelMatrixElement.h>
#include <Inventor/elements/SoViewVolumeElement.h>
#include <Inventor/errors/SoDebugError.h>
#include <Inventor/misc/SoContextHandler.h>
#include <Inventor/misc/SoState.h>
#include <Inventor/system/gl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

namespace {

// Upper bound on the slice count, whatever numSlices asks for.
constexpr int kMaxSlices = 4096;
// Voxels converted per texture upload call, to bound the staging buffer.
constexpr size_t kStagingTexels = size_t(1) << 20;

// The texture of one GL context together with the key it was built from: dims, both node ids and
// the exponent. upload() reuses the texels while the whole key matches.
struct ContextTexture {
  GLuint name = 0;
  SbVec3s dims{0, 0, 0};
  uint32_t dataId = 0;
  uint32_t functionId = 0;
  float exponent = 1.0f;
  bool uploaded = false;
  // Voxels [lo, hi) hold every texel that is not fully transparent;
  // lo >= hi on some axis when there is none.
  int lo[3] = {0, 0, 0};
  int hi[3] = {0, 0, 0};

  bool isEmpty() const { return lo[0] >= hi[0] || lo[1] >= hi[1] || lo[2] >= hi[2]; }
};

// The closure is the texture name itself, cast to a pointer, so the callback needs nothing from
// the node, which is gone by the time it runs.
void deleteTexture(void *closure, uint32_t)
{
  const GLuint name = static_cast<GLuint>(reinterpret_cast<uintptr_t>(closure));
  glDeleteTextures(1, &name);
}

// Maps the box onto texture coordinates 0 to 1: in a box from -1 to 1, x = 0.5 gives 0.75. The box
// must have a nonzero size on each axis, which GLRender() ensures. The coordinate is issued first
// because glVertex3f() takes the current one.
void texCoordVertex(const SbVec3f &p, const SbBox3f &box)
{
  const SbVec3f &lo = box.getMin();
  const SbVec3f size = box.getMax() - lo;
  glTexCoord3f((p[0] - lo[0]) / size[0], (p[1] - lo[1]) / size[1], (p[2] - lo[2]) / size[2]);
  glVertex3f(p[0], p[1], p[2]);
}

} // namespace

struct SoVolumeRender::Private {
  // Keyed by Coin's cache context id, since a texture name has meaning only within its GL context
  // or share group.
  std::map<uint32_t, ContextTexture> textures;
  // Texel per voxel value for the transfer function of the last upload.
  std::vector<uint32_t> table;
  // These four values are the key of table. The table is shared by the contexts, so it is tracked
  // apart from the textures.
  uint32_t tableFunctionId = 0;
  // Kept as an int so that -1 can match no DataType.
  int tableType = -1;
  int tableBits = 0;
  float tableExponent = 1.0f;
  std::vector<uint32_t> staging;
  bool warnedNo3D = false;
  bool warnedTooLarge = false;
  bool warnedNoBlendEquation = false;

  // Erasing the entry makes a later context that gets the same id start without a texture instead
  // of using a stale name.
  static void contextDestroyed(uint32_t context, void *closure)
  {
    auto *self = static_cast<Private *>(closure);
    auto it = self->textures.find(context);
    if (it == self->textures.end())
      return;
    if (it->second.name != 0)
      glDeleteTextures(1, &it->second.name);
    self->textures.erase(it);
  }

  void updateTable(const SoTransferFunction *function, SoVolumeData::DataType type, int bits,
                   float exponent)
  {
    const uint32_t id = function != nullptr ? function->getNodeId() : 0;
    // The exponents are compared exactly: they are quotients of two integers, so equal counts give
    // equal values.
    if (!table.empty() && id == tableFunctionId && tableType == type && tableBits == bits &&
        tableExponent == exponent)
      return;
    VoxelTable::build(function, type, bits, table, exponent);
    tableFunctionId = id;
    tableType = type;
    tableBits = bits;
    tableExponent = exponent;
  }

  // Brings this context's texture up to date and leaves it bound; null
  // when the volume cannot be textured here.
  const ContextTexture *upload(uint32_t context, const cc_glglue *glue, SoVolumeData *data,
                               const SoTransferFunction *function, float exponent)
  {
    SbVec3s dims;
    void *voxels = nullptr;
    SoVolumeData::DataType type;
    data->getVolumeData(dims, voxels, type);

    GLint maxSize = 0;
    glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &maxSize);
    // This test comes before the map lookup, so an oversized volume creates neither an entry nor a
    // texture name.
    if (dims[0] > maxSize || dims[1] > maxSize || dims[2] > maxSize) {
      if (!warnedTooLarge)
        SoDebugError::postWarning("SoVolumeRender::GLRender",
                                  "volume of %d x %d x %d voxels exceeds the 3D texture limit "
                                  "of %d; not drawn",
                                  dims[0], dims[1], dims[2], maxSize);
      warnedTooLarge = true;
      return nullptr;
    }

    // The lookup creates an entry with name 0 on the first draw in a context.
    ContextTexture &texture = textures[context];
    if (texture.name == 0)
      glGenTextures(1, &texture.name);
    // Binding happens before the early return because GLRender() sets parameters on, and draws
    // with, whatever texture is bound.
    glBindTexture(GL_TEXTURE_3D, texture.name);

    const uint32_t dataId = data->getNodeId();
    const uint32_t functionId = function != nullptr ? function->getNodeId() : 0;
    // The exponent belongs to the key because the opacity correction is baked into the texels; a
    // new slice count can therefore force a full upload.
    if (texture.uploaded && texture.dataId == dataId && texture.functionId == functionId &&
        texture.exponent == exponent && texture.dims == dims)
      return &texture;

    updateTable(function, type, data->getSignificantBits(), exponent);
    const int width = dims[0];
    const int height = dims[1];
    const int depth = dims[2];
    const size_t sliceTexels = static_cast<size_t>(width) * height;

    // The staging texels are tightly packed 4-byte values. Unpack settings left by other code
    // would make GL read them with wrong strides; GLRender() has pushed the client state and
    // restores it.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
    glPixelStorei(GL_UNPACK_IMAGE_HEIGHT, 0);
    glPixelStorei(GL_UNPACK_SKIP_IMAGES, 0);
    glPixelStorei(GL_UNPACK_SWAP_BYTES, GL_FALSE);

    // Storage is allocated again only when the size changes. The null pointer reserves it without
    // contents, and the loop below fills it layer by layer.
    if (!texture.uploaded || texture.dims != dims) {
      cc_glglue_glTexImage3D(glue, GL_TEXTURE_3D, 0, GL_RGBA8, width, height, depth, 0, GL_RGBA,
                             GL_UNSIGNED_BYTE, nullptr);
      texture.dims = dims;
    }

    // Convert and upload whole z layers, a bounded number at a time, and
    // find the range of voxels that can be seen at all.
    // A premultiplied texel is zero exactly when it is fully transparent.
    int seenLo[3] = {width, height, depth};
    int seenHi[3] = {0, 0, 0};
    // A 512 x 512 layer has 262144 texels, so four layers go into a chunk. For a 2048 x 2048 layer
    // the quotient is 0 and is raised to 1, otherwise the loop over z would not advance.
    const int layersPerChunk =
        static_cast<int>(std::max<size_t>(1, kStagingTexels / std::max<size_t>(1, sliceTexels)));
    const uint8_t *bytes = static_cast<const uint8_t *>(voxels);
    const uint16_t *shorts = static_cast<const uint16_t *>(voxels);
    for (int z = 0; z < depth; z += layersPerChunk) {
      // The last chunk may be shorter: 10 layers at 4 per chunk go up as 4, 4 and 2.
      const int layers = std::min(layersPerChunk, depth - z);
      const size_t count = sliceTexels * layers;
      const size_t first = sliceTexels * z;
      staging.resize(count);
      uint32_t *out = staging.data();
      if (type == SoVolumeData::UNSIGNED_BYTE) {
        for (size_t i = 0; i < count; ++i)
          out[i] = table[bytes[first + i]];
      } else {
        for (size_t i = 0; i < count; ++i)
          out[i] = table[shorts[first + i]];
      }
      // Scans the chunk one x row at a time, from both ends inwards, so opaque interiors are not
      // read in full.
      for (size_t row = 0; row < count / width; ++row) {
        const uint32_t *texels = out + row * width;
        int x0 = 0;
        while (x0 < width && texels[x0] == 0)
          ++x0;
        if (x0 == width)
          continue;
        // No lower bound is needed: texels[x0] is known to be nonzero, so the loop stops at x0 + 1
        // at the latest. x1 is exclusive.
        int x1 = width;
        while (texels[x1 - 1] == 0)
          --x1;
        // Rows count on through the layers of the chunk: with height 4, row 6 is y = 2 in layer z
        // + 1.
        const int y = static_cast<int>(row % height);
        const int zz = z + static_cast<int>(row / height);
        seenLo[0] = std::min(seenLo[0], x0);
        seenHi[0] = std::max(seenHi[0], x1);
        seenLo[1] = std::min(seenLo[1], y);
        seenHi[1] = std::max(seenHi[1], y + 1);
        seenLo[2] = std::min(seenLo[2], zz);
        seenHi[2] = std::max(seenHi[2], zz + 1);
      }
      cc_glglue_glTexSubImage3D(glue, GL_TEXTURE_3D, 0, 0, 0, z, width, height, layers, GL_RGBA,
                                GL_UNSIGNED_BYTE, out);
    }
    for (int a = 0; a < 3; ++a) {
      texture.lo[a] = seenLo[a];
      texture.hi[a] = seenHi[a];
    }
    // This happens when a single layer exceeds the staging bound. Swapping with an empty vector
    // releases the memory, which resize() or clear() would keep.
    if (staging.size() > kStagingTexels)
      std::vector<uint32_t>().swap(staging);

    // The key is stored after the last chunk has been handed over, so it describes texels that
    // were really sent.
    texture.uploaded = true;
    texture.dataId = dataId;
    texture.functionId = functionId;
    texture.exponent = exponent;
    return &texture;
  }
};

SO_NODE_SOURCE(SoVolumeRender);

void SoVolumeRender::initClass()
{
  SO_NODE_INIT_CLASS(SoVolumeRender, SoShape, "Shape");
}

SoVolumeRender::SoVolumeRender() : d(new Private)
{
  SO_NODE_CONSTRUCTOR(SoVolumeRender);
  SO_NODE_ADD_FIELD(composition, (ALPHA_BLENDING));
  SO_NODE_ADD_FIELD(interpolation, (LINEAR));
  SO_NODE_ADD_FIELD(numSlicesControl, (ALL));
  SO_NODE_ADD_FIELD(numSlices, (0));
  SO_NODE_ADD_FIELD(viewAlignedSlices, (FALSE));

  SO_NODE_DEFINE_ENUM_VALUE(Composition, ALPHA_BLENDING);
  SO_NODE_DEFINE_ENUM_VALUE(Composition, MAX_INTENSITY);
  SO_NODE_DEFINE_ENUM_VALUE(Composition, SUM_INTENSITY);
  SO_NODE_SET_SF_ENUM_TYPE(composition, Composition);

  SO_NODE_DEFINE_ENUM_VALUE(Interpolation, NEAREST);
  SO_NODE_DEFINE_ENUM_VALUE(Interpolation, LINEAR);
  SO_NODE_SET_SF_ENUM_TYPE(interpolation, Interpolation);

  SO_NODE_DEFINE_ENUM_VALUE(NumSlicesControl, ALL);
  SO_NODE_DEFINE_ENUM_VALUE(NumSlicesControl, MANUAL);
  SO_NODE_DEFINE_ENUM_VALUE(NumSlicesControl, AUTOMATIC);
  SO_NODE_SET_SF_ENUM_TYPE(numSlicesControl, NumSlicesControl);

  // The node's private data is the closure, so the destructor must unregister exactly this pair.
  SoContextHandler::addContextDestructionCallback(Private::contextDestroyed, d);
}

SoVolumeRender::~SoVolumeRender()
{
  // Unregistering comes first; otherwise a context destroyed later would call back into the
  // deleted Private.
  SoContextHandler::removeContextDestructionCallback(Private::contextDestroyed, d);
  // The textures can only be freed with their context current; Coin runs
  // these callbacks the next time it is.
  for (const auto &entry : d->textures)
    if (entry.second.name != 0)
      SoGLCacheContextElement::scheduleDeleteCallback(
          entry.first, deleteTexture, reinterpret_cast<void *>(static_cast<uintptr_t>(entry.second.name)));
  delete d;
}

// Without a volume the box stays empty and the centre is set to the origin, as an empty box has no
// meaningful centre.
void SoVolumeRender::computeBBox(SoAction *action, SbBox3f &box, SbVec3f &center)
{
  const SoVolumeData *data = SoVolumeDataElement::get(action->getState());
  box = data != nullptr ? data->getVolumeSize() : SbBox3f();
  center = box.isEmpty() ? SbVec3f(0.0f, 0.0f, 0.0f) : box.getCenter();
}

// Produces no triangles, so actions that work on primitives get none from this shape.
void SoVolumeRender::generatePrimitives(SoAction *) {}

// Runs twice for a visible volume: the first traversal queues the path, the delayed one draws.
// Drawing picks the slicing direction, derives slice count and opacity exponent, lets upload()
// refresh the texture, then blends the slices from back to front.
void SoVolumeRender::GLRender(SoGLRenderAction *action)
{
  SoState *state = action->getState();
  // Draw on the delayed pass, after all other geometry, so that the depth
  // buffer already holds every opaque surface. No cache may record this.
  if (!action->isRenderingDelayedPaths()) {
    SoCacheElement::invalidate(state);
    // The path is copied because the action goes on changing its current path as traversal
    // continues.
    action->addDelayedPath(action->getCurPath()->copy());
    return;
  }
  if (!shouldGLRender(action))
    return;
  SoCacheElement::invalidate(state);

  SoVolumeData *data = SoVolumeDataElement::get(state);
  if (data == nullptr || !data->hasVolumeData())
    return;
  const SbBox3f box = data->getVolumeSize();
  // A flat box would cause divisions by zero in texCoordVertex() and in the voxel sizes below.
  if (box.isEmpty() || box.getVolume() <= 0.0f)
    return;
  const SoTransferFunction *function = SoTransferFunctionElement::get(state);

  const uint32_t context = static_cast<uint32_t>(SoGLCacheContextElement::get(state));
  const cc_glglue *glue = cc_glglue_instance(static_cast<int>(context));
  if (!cc_glglue_has_3d_textures(glue)) {
    if (!d->warnedNo3D)
      SoDebugError::postWarning("SoVolumeRender::GLRender",
                                "this OpenGL context has no 3D textures; the volume is not drawn");
    d->warnedNo3D = true;
    return;
  }

  SbVec3s dims;
  void *voxels = nullptr;
  SoVolumeData::DataType type;
  data->getVolumeData(dims, voxels, type);
  const SbVec3f &lo = box.getMin();
  const SbVec3f &hi = box.getMax();

  // Where the viewer looks, in the volume's own coordinates, and from that
  // the slicing: an axis of the block, or a plane normal facing the viewer.
  const SbMatrix &model = SoModelMatrixElement::get(state);
  const SbViewVolume &view = SoViewVolumeElement::get(state);
  const bool viewAligned = viewAlignedSlices.getValue();
  int axis = 2;
  bool descending = false;
  SbVec3f normal(0.0f, 0.0f, -1.0f);
  float nearest = 0.0f;
  float farthest = 0.0f;
  int layers = 1; // voxel layers the slices pass through
  if (!viewAligned) {
    SbVec3f towards;
    // The eye is carried into object space by the inverse model matrix, so it can be compared with
    // the block's own axes. An orthographic view has no eye point, and its direction is used
    // instead.
    const SbMatrix inverse = model.inverse();
    if (view.getProjectionType() == SbViewVolume::PERSPECTIVE) {
      SbVec3f eye;
      inverse.multVecMatrix(view.getProjectionPoint(), eye);
      towards = box.getCenter() - eye;
    } else {
      inverse.multDirMatrix(view.getProjectionDirection(), towards);
    }
    // The slices are stacked along the axis closest to the viewing direction, so they are never
    // seen edge-on. For towards = (0.2, -0.9, 0.4) the axis is 1 and descending is false: the far
    // slices lie at low y. Ties prefer x, then y.
    const SbVec3f size(std::fabs(towards[0]), std::fabs(towards[1]), std::fabs(towards[2]));
    if (size[0] >= size[1] && size[0] >= size[2])
      axis = 0;
    else if (size[1] >= size[2])
      axis = 1;
    // Looking towards +axis puts the far slices at the high end.
    descending = towards[axis] > 0.0f;
    layers = dims[axis];
  } else {
    // Plane normals carry to object space by the transpose of the model
    // matrix; the normal points away from the viewer.
    model.transpose().multDirMatrix(view.getProjectionDirection(), normal);
    // normalize() returns the former length; a degenerate matrix that yields zero gets a fixed
    // normal instead.
    if (normal.normalize() == 0.0f)
      normal.setValue(0.0f, 0.0f, -1.0f);
    // The three bits of i choose low or high on x, y and z. The projections of the eight corners
    // onto the normal bound the distances at which a plane can meet the block.
    for (int i = 0; i < 8; ++i) {
      const SbVec3f c(i & 1 ? hi[0] : lo[0], i & 2 ? hi[1] : lo[1], i & 4 ? hi[2] : lo[2]);
      nearest = i == 0 ? c.dot(normal) : std::min(nearest, c.dot(normal));
      farthest = i == 0 ? c.dot(normal) : std::max(farthest, c.dot(normal));
    }
    // The smallest voxel edge sets the layer spacing. A 64-voxel cube spanning 2 units has edges
    // of 0.03125: seen along an axis it has 64 layers, along its diagonal 3.464 / 0.03125, rounded
    // up to 111. Subtracting 1e-4 keeps rounding noise from turning 64 into 65.
    float voxel = (hi[0] - lo[0]) / dims[0];
    voxel = std::min(voxel, (hi[1] - lo[1]) / dims[1]);
    voxel = std::min(voxel, (hi[2] - lo[2]) / dims[2]);
    layers = std::max(1, static_cast<int>(std::ceil((farthest - nearest) / voxel - 1e-4f)));
  }
  // One slice per layer is the default; it also applies under MANUAL and AUTOMATIC when numSlices
  // is not positive. With AUTOMATIC, numSlices = 100 gives 100 slices at complexity 0.5 and 200 at
  // 1.
  int count = layers;
  const int requested = numSlices.getValue();
  if (requested > 0 && numSlicesControl.getValue() == MANUAL)
    count = requested;
  else if (requested > 0 && numSlicesControl.getValue() == AUTOMATIC)
    count = static_cast<int>(std::lround(SoComplexityElement::get(state) * 2.0f * requested));
  // AUTOMATIC can round to 0, hence the lower bound, which also protects the divisions by count.
  // The cap is applied before the exponent is computed, so opacity is corrected for the slices
  // really drawn.
  count = std::max(1, std::min(count, kMaxSlices));
  // Each voxel's opacity is for one slice per voxel layer; other slice
  // counts scale it so that the volume looks as dense with any count.
  const float exponent = static_cast<float>(layers) / static_cast<float>(count);

  // Coin's pending lazy state is sent before the push, so that the direct GL calls below start
  // from it and the pop returns to it.
  SoGLLazyElement::getInstance(state)->send(state, SoLazyElement::ALL_MASK);
  glPushAttrib(GL_ALL_ATTRIB_BITS);
  glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
  if (cc_glglue_has_multitexture(glue))
    cc_glglue_glActiveTexture(glue, GL_TEXTURE0);

  // upload() must come before the clip box is computed, as it finds the visible voxel range.
  // Leaving here still has to undo both attribute pushes.
  const ContextTexture *texture = d->upload(context, glue, data, function, exponent);
  if (texture == nullptr || texture->isEmpty()) {
    glPopClientAttrib();
    glPopAttrib();
    return;
  }
  // Slices are cut to the part of the block that holds visible voxels,
  // widened by one voxel for the texture filter, so empty space costs no
  // fill.
  SbVec3f clipLo;
  SbVec3f clipHi;
  // For 64 voxels from -1 to 1 with visible voxels [10, 20), the cut runs from voxel edge 9 to 21,
  // that is from -0.71875 to -0.34375. The bounds keep it inside the block.
  for (int a = 0; a < 3; ++a) {
    const float voxel = (hi[a] - lo[a]) / dims[a];
    clipLo[a] = lo[a] + voxel * std::max(0, texture->lo[a] - 1);
    clipHi[a] = lo[a] + voxel * std::min(static_cast<int>(dims[a]), texture->hi[a] + 1);
  }

  // The filter is not part of the upload key, so it is set on each draw and a change of
  // interpolation needs no new upload.
  const GLint filter = interpolation.getValue() == NEAREST ? GL_NEAREST : GL_LINEAR;
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, filter);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, filter);
  // Clamping to the edge keeps linear filtering at the faces from blending in a border colour or
  // the opposite side.
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_BASE_LEVEL, 0);
  // Only level 0 is uploaded, and limiting the range to it makes the texture complete.
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAX_LEVEL, 0);
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);

  glDisable(GL_LIGHTING);
  glDisable(GL_CULL_FACE);
  glDisable(GL_TEXTURE_2D);
  glDisable(GL_TEXTURE_GEN_S);
  glDisable(GL_TEXTURE_GEN_T);
  glDisable(GL_TEXTURE_GEN_R);
  glEnable(GL_TEXTURE_3D);
  // Slices are still tested against the depth of opaque geometry but write none, so they do not
  // hide one another or later transparent shapes.
  glDepthMask(GL_FALSE);
  glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
  // Texels are premultiplied, so a zero alpha contributes nothing.
  glEnable(GL_ALPHA_TEST);
  glAlphaFunc(GL_GREATER, 0.0f);
  glEnable(GL_BLEND);
  int mode = composition.getValue();
  // GL_MAX needs blend equation support, so without it both intensity modes fall back to alpha
  // blending.
  if (mode != ALPHA_BLENDING && !cc_glglue_has_blendequation(glue)) {
    if (!d->warnedNoBlendEquation)
      SoDebugError::postWarning("SoVolumeRender::GLRender",
                                "no blend equations in this OpenGL context; using alpha blending");
    d->warnedNoBlendEquation = true;
    mode = ALPHA_BLENDING;
  }
  switch (mode) {
  case MAX_INTENSITY:
    // GL_MAX ignores the blend factors and keeps the larger of source and destination per channel,
    // so slice order has no effect here.
    cc_glglue_glBlendEquation(glue, GL_MAX);
    glBlendFunc(GL_ONE, GL_ONE);
    break;
  case SUM_INTENSITY:
    cc_glglue_glBlendEquation(glue, GL_FUNC_ADD);
    glBlendFunc(GL_ONE, GL_ONE);
    break;
  default:
    // The equation is set explicitly because another one may be in force from earlier drawing.
    if (cc_glglue_has_blendequation(glue))
      cc_glglue_glBlendEquation(glue, GL_FUNC_ADD);
    // The source factor is GL_ONE because the colours already contain their alpha; this "over"
    // blending depends on drawing far slices first.
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    break;
  }
  // GL_MODULATE multiplies by the current colour, so white leaves the texels unchanged.
  glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
  glMatrixMode(GL_TEXTURE);
  glPushMatrix();
  // A texture transform from the scene would otherwise move the volume inside its slices.
  glLoadIdentity();
  glMatrixMode(GL_MODELVIEW);

  if (!viewAligned) {
    // The two remaining axes in cyclic order: for axis 1, u is 2 and v is 0.
    const int u = (axis + 1) % 3;
    const int v = (axis + 2) % 3;
    const float us[4] = {clipLo[u], clipHi[u], clipHi[u], clipLo[u]};
    const float vs[4] = {clipLo[v], clipLo[v], clipHi[v], clipHi[v]};
    glBegin(GL_QUADS);
    for (int n = 0; n < count; ++n) {
      // k counts positions from the low end of the axis, while n counts from the farthest slice to
      // the nearest.
      const int k = descending ? count - 1 - n : n;
      // Slices pass through voxel centres when count equals the layers.
      const float t = (k + 0.5f) / count;
      SbVec3f corner;
      corner[axis] = lo[axis] + t * (hi[axis] - lo[axis]);
      // Positions are spread over the whole block, so spacing and opacity do not depend on the
      // visible range; slices outside that range are skipped.
      if (corner[axis] < clipLo[axis] || corner[axis] > clipHi[axis])
        continue;
      for (int c = 0; c < 4; ++c) {
        corner[u] = us[c];
        corner[v] = vs[c];
        texCoordVertex(corner, box);
      }
    }
    glEnd();
  } else {
    // Planes are spaced over the whole block, but cut only the part with
    // visible voxels.
    SbVec3f corners[8];
    for (int i = 0; i < 8; ++i)
      corners[i].setValue(i & 1 ? clipHi[0] : clipLo[0], i & 2 ? clipHi[1] : clipLo[1],
                          i & 4 ? clipHi[2] : clipLo[2]);
    // The twelve box edges join corners whose indices differ in exactly one bit.
    static const int edges[12][2] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {0, 2}, {1, 3},
                                     {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
    // The helper vector must not be nearly parallel to the normal, or the cross product would
    // shrink towards zero. axisU and axisV span the slice plane.
    SbVec3f axisU = normal.cross(std::fabs(normal[0]) < 0.9f ? SbVec3f(1, 0, 0) : SbVec3f(0, 1, 0));
    axisU.normalize();
    const SbVec3f axisV = normal.cross(axisU);
    for (int k = 0; k < count; ++k) {
      // The normal points away from the viewer, so starting at farthest and stepping down draws
      // back to front.
      const float plane = farthest - (k + 0.5f) * (farthest - nearest) / count;
      SbVec3f points[12];
      int found = 0;
      for (const auto &e : edges) {
        const float a = corners[e[0]].dot(normal) - plane;
        const float b = corners[e[1]].dot(normal) - plane;
        // An edge is cut when its ends lie on different sides, with a corner on the plane counted
        // as positive. This also keeps a - b nonzero.
        if ((a < 0.0f) == (b < 0.0f) || a == b)
          continue;
        // With a = -1 and b = 3 the factor is -1 / -4 = 0.25, a quarter of the way along the edge.
        points[found++] = corners[e[0]] + (corners[e[1]] - corners[e[0]]) * (a / (a - b));
      }
      // Fewer than three points span no polygon; the plane misses the visible part.
      if (found < 3)
        continue;
      SbVec3f mid(0.0f, 0.0f, 0.0f);
      for (int i = 0; i < found; ++i)
        mid += points[i];
      mid /= static_cast<float>(found);
      // At most six corners: order them around their centre.
      float angles[12];
      for (int i = 0; i < found; ++i)
        angles[i] = std::atan2((points[i] - mid).dot(axisV), (points[i] - mid).dot(axisU));
      for (int i = 1; i < found; ++i)
        for (int j = i; j > 0 && angles[j] < angles[j - 1]; --j) {
          // Angles and points are swapped together to stay paired. The section of a box is convex,
          // so the sorted points can be drawn as a fan from the first one.
          std::swap(angles[j], angles[j - 1]);
          std::swap(points[j], points[j - 1]);
        }
      glBegin(GL_TRIANGLE_FAN);
      for (int i = 0; i < found; ++i)
        texCoordVertex(points[i], box);
      glEnd();
    }
  }

  // Attribute pushes do not save matrix contents, so the texture matrix is popped explicitly,
  // while unit 0 is still active.
  glMatrixMode(GL_TEXTURE);
  glPopMatrix();
  glMatrixMode(GL_MODELVIEW);
  // The client and server attribute stacks are separate, and each push above needs its own pop.
  glPopClientAttrib();
  glPopAttrib();
}
