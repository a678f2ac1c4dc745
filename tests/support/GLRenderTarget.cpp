// Offscreen rendering of a Coin scene through a Qt OpenGL context and a
// framebuffer object; see GLRenderTarget.h.
#include "GLRenderTarget.h"

#include <Inventor/SoDB.h>
#include <Inventor/actions/SoGLRenderAction.h>
#include <Inventor/elements/SoGLCacheContextElement.h>
#include <Inventor/misc/SoContextHandler.h>
#include <Inventor/nodes/SoNode.h>

#include <QApplication>
#include <QImage>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QSurfaceFormat>

#include <GL/gl.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace {

// Qt needs an application object before any surface can be made. It lives
// for the rest of the process: Coin and SoQt may keep using it, and tearing
// it down at exit gains nothing in a test binary.
bool ensureApplication(std::string &error)
{
  if (QCoreApplication::instance() != nullptr) {
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()) == nullptr) {
      error = "a QCoreApplication without GUI support already exists";
      return false;
    }
    return true;
  }
  const char *display = std::getenv("DISPLAY");
  const char *platform = std::getenv("QT_QPA_PLATFORM");
  const char *wayland = std::getenv("WAYLAND_DISPLAY");
  if ((display == nullptr || *display == '\0') && (platform == nullptr || *platform == '\0') &&
      (wayland == nullptr || *wayland == '\0')) {
    error = "no display: set DISPLAY (for example to an Xvfb server) to render";
    return false;
  }
  static int argc = 1;
  static char name[] = "velotrix-test";
  static char *argv[] = {name, nullptr};
  // A QApplication rather than a QGuiApplication, so that SoQt widgets can
  // still be made by the same process.
  new QApplication(argc, argv);
  return true;
}

const char *glErrorName(GLenum error)
{
  switch (error) {
  case GL_INVALID_ENUM: return "GL_INVALID_ENUM";
  case GL_INVALID_VALUE: return "GL_INVALID_VALUE";
  case GL_INVALID_OPERATION: return "GL_INVALID_OPERATION";
  case GL_STACK_OVERFLOW: return "GL_STACK_OVERFLOW";
  case GL_STACK_UNDERFLOW: return "GL_STACK_UNDERFLOW";
  case GL_OUT_OF_MEMORY: return "GL_OUT_OF_MEMORY";
  default: return "unknown OpenGL error";
  }
}

} // namespace

struct GLRenderTarget::Private {
  int width = 0;
  int height = 0;
  std::string error;
  SbColor background{0.0f, 0.0f, 0.0f};
  QOffscreenSurface *surface = nullptr;
  QOpenGLContext *context = nullptr;
  QOpenGLFramebufferObject *fbo = nullptr;
  uint32_t cacheContext = 0;
  std::unique_ptr<SoGLRenderAction> action;
  std::vector<unsigned char> pixels;

  bool valid() const { return fbo != nullptr; }
};

GLRenderTarget::GLRenderTarget(int width, int height) : d(new Private)
{
  d->width = std::max(1, width);
  d->height = std::max(1, height);
  d->pixels.assign(static_cast<size_t>(d->width) * d->height * 4, 0);
  SoDB::init();
  d->action.reset(new SoGLRenderAction(getViewportRegion()));

  if (!ensureApplication(d->error))
    return;

  QSurfaceFormat format;
  format.setRenderableType(QSurfaceFormat::OpenGL);
  format.setProfile(QSurfaceFormat::CompatibilityProfile);
  format.setRedBufferSize(8);
  format.setGreenBufferSize(8);
  format.setBlueBufferSize(8);
  format.setAlphaBufferSize(8);
  format.setDepthBufferSize(24);

  d->surface = new QOffscreenSurface;
  d->surface->setFormat(format);
  d->surface->create();
  if (!d->surface->isValid()) {
    d->error = "could not create an offscreen surface";
    return;
  }
  d->context = new QOpenGLContext;
  d->context->setFormat(format);
  if (!d->context->create()) {
    d->error = "could not create an OpenGL context";
    return;
  }
  if (!d->context->makeCurrent(d->surface)) {
    d->error = "could not make the OpenGL context current";
    return;
  }
  QOpenGLFramebufferObjectFormat fboFormat;
  fboFormat.setAttachment(QOpenGLFramebufferObject::CombinedDepthStencil);
  fboFormat.setInternalTextureFormat(GL_RGBA8);
  auto *fbo = new QOpenGLFramebufferObject(d->width, d->height, fboFormat);
  if (!fbo->isValid()) {
    delete fbo;
    d->error = "could not create a framebuffer object";
    return;
  }
  d->fbo = fbo;
  d->cacheContext = SoGLCacheContextElement::getUniqueCacheContext();
  d->action->setCacheContext(d->cacheContext);
}

GLRenderTarget::~GLRenderTarget()
{
  if (d->context != nullptr && d->surface != nullptr && d->surface->isValid() &&
      d->context->makeCurrent(d->surface)) {
    // Lets Coin and extension nodes free what they made in this context
    // while it is still current.
    if (d->valid())
      SoContextHandler::destructingContext(d->cacheContext);
    delete d->fbo;
    d->context->doneCurrent();
  }
  d->action.reset();
  delete d->context;
  delete d->surface;
}

bool GLRenderTarget::isValid() const { return d->valid(); }

const std::string &GLRenderTarget::errorString() const { return d->error; }

int GLRenderTarget::width() const { return d->width; }

int GLRenderTarget::height() const { return d->height; }

SbViewportRegion GLRenderTarget::getViewportRegion() const
{
  return SbViewportRegion(static_cast<short>(d->width), static_cast<short>(d->height));
}

void GLRenderTarget::setBackgroundColor(const SbColor &color) { d->background = color; }

SoGLRenderAction *GLRenderTarget::getRenderAction() { return d->action.get(); }

bool GLRenderTarget::render(SoNode *root)
{
  if (!d->valid())
    return false;
  if (root == nullptr) {
    d->error = "render() was given no scene";
    return false;
  }
  if (!d->context->makeCurrent(d->surface)) {
    d->error = "could not make the OpenGL context current";
    return false;
  }
  d->fbo->bind();
  while (glGetError() != GL_NO_ERROR) {
  }

  glViewport(0, 0, d->width, d->height);
  glEnable(GL_DEPTH_TEST);
  glDepthMask(GL_TRUE);
  glClearColor(d->background[0], d->background[1], d->background[2], 0.0f);
  glClearDepth(1.0);
  // The stencil shares its words with the depth: clearing both at once
  // spares the driver a read-modify-write of every depth word that keeps
  // the stencil bits (nothing draws with the stencil).
  glClearStencil(0);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);

  d->action->setViewportRegion(getViewportRegion());
  d->action->apply(root);
  glFinish();

  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, d->width, d->height, GL_RGBA, GL_UNSIGNED_BYTE, d->pixels.data());

  std::ostringstream errors;
  for (GLenum e = glGetError(); e != GL_NO_ERROR; e = glGetError())
    errors << (errors.tellp() > 0 ? ", " : "") << glErrorName(e);
  d->fbo->release();
  if (errors.tellp() > 0) {
    d->error = "OpenGL reported " + errors.str();
    return false;
  }
  d->error.clear();
  return true;
}

const std::vector<unsigned char> &GLRenderTarget::rgba() const { return d->pixels; }

SbColor GLRenderTarget::pixel(int x, int y) const
{
  if (x < 0 || y < 0 || x >= d->width || y >= d->height)
    return SbColor(0.0f, 0.0f, 0.0f);
  const unsigned char *p = &d->pixels[(static_cast<size_t>(y) * d->width + x) * 4];
  return SbColor(p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f);
}

float GLRenderTarget::luminance(const SbColor &color)
{
  return 0.299f * color[0] + 0.587f * color[1] + 0.114f * color[2];
}

float GLRenderTarget::meanLuminance(int x0, int y0, int x1, int y1) const
{
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, d->width);
  y1 = std::min(y1, d->height);
  if (x0 >= x1 || y0 >= y1)
    return 0.0f;
  double sum = 0.0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      sum += luminance(pixel(x, y));
  return static_cast<float>(sum / (static_cast<double>(x1 - x0) * (y1 - y0)));
}

bool GLRenderTarget::saveImage(const std::string &path) const
{
  // Alpha is dropped: the cleared background has alpha 0 and would come
  // out transparent.
  QImage image(d->pixels.data(), d->width, d->height, d->width * 4, QImage::Format_RGBX8888);
  // Rows are stored bottom first; images are written top first.
  return image.mirrored().save(QString::fromStdString(path));
}
