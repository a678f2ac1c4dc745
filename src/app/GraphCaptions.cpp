// Captions of the performance graphs.
#include "GraphCaptions.h"

#include <memory>

#include <Inventor/actions/SoGLRenderAction.h>
#include <Inventor/nodes/SoAnnotation.h>
#include <Inventor/nodes/SoCallback.h>
#include <Inventor/nodes/SoFont.h>
#include <Inventor/nodes/SoLightModel.h>
#include <Inventor/nodes/SoMaterial.h>
#include <Inventor/nodes/SoOrthographicCamera.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoText2.h>
#include <Inventor/nodes/SoTranslation.h>

#include "Overlay.h"
#include "SoPerfGraph.h"

namespace {

// The caption's baseline lies this far above the graph's top edge and its
// start this far right of its left edge, in pixels.
const float captionLift = 5.0f;
const float captionIndent = 1.5f;
const float captionSize = 13.0f;
const char *const captionFont = "Arial";

// The captions' camera and each caption's translation, followed by every
// render of the captions' sub-graph.
struct Place {
  const SoPerfGraph *graph;
  SoTranslation *offset;
  float width;  // of the caption's ink, in pixels
};
struct Layout {
  SoOrthographicCamera *camera;
  std::vector<Place> places;
};

void layoutCaptions(void *data, SoAction *action) {
  if (!action->isOfType(SoGLRenderAction::getClassTypeId())) return;
  const Layout *layout = static_cast<const Layout *>(data);
  const SbVec2s window =
      static_cast<SoGLRenderAction *>(action)->getViewportRegion().getWindowSize();
  if (window[0] <= 0 || window[1] <= 0) return;
  // One unit per pixel, the origin at the bottom-left corner. Only real
  // changes are written: a write would make the viewer render again.
  const float height = float(window[1]);
  const SbVec3f position(float(window[0]) / 2.0f, height / 2.0f, 1.0f);
  if (layout->camera->height.getValue() != height) layout->camera->height = height;
  if (layout->camera->aspectRatio.getValue() != float(window[0]) / height)
    layout->camera->aspectRatio = float(window[0]) / height;
  if (layout->camera->position.getValue() != position)
    layout->camera->position = position;
  for (const Place &place : layout->places) {
    SbVec2f origin = captionOrigin(graphRectangle(place.graph, window));
    // A caption longer than the room to the window's right edge moves left
    // until it ends inside, but never starts left of the window.
    const float right = float(window[0]) - captionIndent;
    if (origin[0] + place.width > right) origin[0] = right - place.width;
    if (origin[0] < captionIndent) origin[0] = captionIndent;
    const SbVec3f at(origin[0], origin[1], 0.0f);
    if (place.offset->translation.getValue() != at) place.offset->translation = at;
  }
}

// The captions of the one graph set the program shows; replaced when
// captions are made again.
std::unique_ptr<Layout> currentLayout;

}  // namespace

SbBox2f graphRectangle(const SoPerfGraph *graph, const SbVec2s &windowSize) {
  const float width = float(windowSize[0] > 0 ? windowSize[0] : 1);
  const float height = float(windowSize[1] > 0 ? windowSize[1] : 1);
  const float w = graph->size.getValue()[0] * width + graph->sizeInPixels.getValue()[0];
  const float h = graph->size.getValue()[1] * height + graph->sizeInPixels.getValue()[1];
  const float originX = graph->horScreenOrigin.getValue() == SoPerfGraph::RIGHT    ? width
                        : graph->horScreenOrigin.getValue() == SoPerfGraph::CENTER ? width / 2
                                                                                   : 0.0f;
  const float originY = graph->vertScreenOrigin.getValue() == SoPerfGraph::TOP    ? height
                        : graph->vertScreenOrigin.getValue() == SoPerfGraph::HALF ? height / 2
                                                                                  : 0.0f;
  const float dx = graph->horAlignment.getValue() == SoPerfGraph::RIGHT    ? -w
                   : graph->horAlignment.getValue() == SoPerfGraph::CENTER ? -w / 2
                                                                           : 0.0f;
  const float dy = graph->vertAlignment.getValue() == SoPerfGraph::TOP    ? -h
                   : graph->vertAlignment.getValue() == SoPerfGraph::HALF ? -h / 2
                                                                          : 0.0f;
  const float x0 = originX + graph->position.getValue()[0] * width +
                   graph->positionInPixels.getValue()[0] + dx;
  const float y0 = originY + graph->position.getValue()[1] * height +
                   graph->positionInPixels.getValue()[1] + dy;
  return SbBox2f(x0, y0, x0 + w, y0 + h);
}

SbVec2f captionOrigin(const SbBox2f &graph) {
  return SbVec2f(graph.getMin()[0] + captionIndent, graph.getMax()[1] + captionLift);
}

SoSeparator *createGraphCaptions(const std::vector<GraphCaption> &captions) {
  // Drawn after the scene, without its depth, as the graphs are.
  SoSeparator *root = new SoAnnotation;
  currentLayout.reset(new Layout);
  Layout *layout = currentLayout.get();
  SoCallback *follow = new SoCallback;
  follow->setCallback(layoutCaptions, layout);
  root->addChild(follow);
  layout->camera = new SoOrthographicCamera;
  layout->camera->viewportMapping = SoCamera::LEAVE_ALONE;
  root->addChild(layout->camera);
  SoLightModel *unlit = new SoLightModel;
  unlit->model = SoLightModel::BASE_COLOR;
  root->addChild(unlit);
  // The graphs' bar colour, lightened, so a caption reads as the graph's.
  SoMaterial *colour = new SoMaterial;
  colour->diffuseColor.setValue(0.55f, 0.8f, 1.0f);
  root->addChild(colour);
  SoFont *font = new SoFont;
  font->name.setValue(captionFont);
  font->size.setValue(captionSize);
  root->addChild(font);
  for (const GraphCaption &caption : captions) {
    SoSeparator *place = new SoSeparator;
    SoTranslation *offset = new SoTranslation;
    place->addChild(offset);
    SoText2 *text = new SoText2;
    text->string.setValue(caption.text);
    place->addChild(text);
    root->addChild(place);
    layout->places.push_back(
        {caption.graph, offset, measureOverlayText(caption.text, captionFont, captionSize).right});
  }
  return root;
}
