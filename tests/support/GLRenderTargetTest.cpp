// Checks that the offscreen render target draws a scene and reads the
// pixels back with (0, 0) at the bottom left.
#include "GLRenderTarget.h"

#include <Inventor/SoDB.h>
#include <Inventor/nodes/SoBaseColor.h>
#include <Inventor/nodes/SoCube.h>
#include <Inventor/nodes/SoLightModel.h>
#include <Inventor/nodes/SoOrthographicCamera.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoTranslation.h>

#include <gtest/gtest.h>

namespace {

// Draws a small scene whose pixels can be worked out by hand and compares them with what the
// target reads back. The first test checks orientation, the mean over a rectangle and clearing
// between renders; the second checks that a missing scene is reported as an error.
constexpr int kSize = 64;
constexpr float kTolerance = 0.02f;

void expectColor(const SbColor &actual, const SbColor &expected)
{
  for (int c = 0; c < 3; ++c)
    EXPECT_NEAR(actual[c], expected[c], kTolerance) << "channel " << c;
}

TEST(GLRenderTargetTest, DrawsSceneUpsideUpOverBackground)
{
  SoDB::init();
  GLRenderTarget target(kSize, kSize);
  ASSERT_TRUE(target.isValid()) << target.errorString();
  const SbColor background(0.0f, 0.0f, 0.5f);
  const SbColor red(1.0f, 0.0f, 0.0f);
  target.setBackgroundColor(background);

  // A unit-high box in the upper half of a view that spans [-1, 1].
  SoSeparator *root = new SoSeparator;
  root->ref();
  SoOrthographicCamera *camera = new SoOrthographicCamera;
  camera->position.setValue(0.0f, 0.0f, 5.0f);
  // The view is 2 units high on 64 pixels, so 32 pixels make a unit. The box then covers columns
  // 16 to 47 and rows 32 to 63.
  camera->height = 2.0f;
  root->addChild(camera);
  SoLightModel *lightModel = new SoLightModel;
  // The scene has no light; BASE_COLOR draws the plain colour, so exact red can be expected.
  lightModel->model = SoLightModel::BASE_COLOR;
  root->addChild(lightModel);
  SoBaseColor *color = new SoBaseColor;
  color->rgb = red;
  root->addChild(color);
  SoTranslation *up = new SoTranslation;
  up->translation.setValue(0.0f, 0.5f, 0.0f);
  root->addChild(up);
  SoCube *box = new SoCube;
  box->width = 1.0f;
  box->height = 1.0f;
  root->addChild(box);

  ASSERT_TRUE(target.render(root)) << target.errorString();
  const int mid = kSize / 2;
  {
    SCOPED_TRACE("inside the box, above the centre");
    expectColor(target.pixel(mid, kSize * 3 / 4), red);
  }
  {
    SCOPED_TRACE("below the centre, where the box is not");
    expectColor(target.pixel(mid, kSize / 4), background);
  }
  {
    SCOPED_TRACE("outside the target");
    expectColor(target.pixel(-1, kSize), SbColor(0.0f, 0.0f, 0.0f));
  }
  // Red fills half of the upper rows: (0.299 + 0.057) / 2 = 0.178.
  EXPECT_NEAR(target.meanLuminance(0, kSize / 2, kSize, kSize),
              0.5f * GLRenderTarget::luminance(red) + 0.5f * GLRenderTarget::luminance(background),
              kTolerance);

  // A second render with the same target starts from a cleared buffer.
  box->width = 0.0f;
  ASSERT_TRUE(target.render(root)) << target.errorString();
  expectColor(target.pixel(mid, kSize * 3 / 4), background);
  root->unref();
}

TEST(GLRenderTargetTest, RefusesToRenderNothing)
{
  SoDB::init();
  GLRenderTarget target(8, 8);
  // An invalid target also makes render() return false with an error set, so without this check
  // the test could pass for the wrong reason.
  ASSERT_TRUE(target.isValid()) << target.errorString();
  EXPECT_FALSE(target.render(nullptr));
  EXPECT_FALSE(target.errorString().empty());
}

} // namespace
