// The lesson's numbers in the window: for one particle, its kinetic energy,
// orbit radius and speed as three graphs at the window's bottom left, each
// captioned with its latest value and unit, and above them the particle,
// the lesson time, its orbit frequency and the gap field's. G shows or
// hides the panel; a click on a particle follows that one; by default the
// panel follows the newest particle in flight of this computer (on an
// observer: the newest to leave the origin) until it lands.
#pragma once

#include <string>

#include <Inventor/SbVec2f.h>
#include <Inventor/SbVec2s.h>

#include "Readouts.h"

class SoCamera;
class SoNode;
class SoPerfGraph;

// The panel's sub-graph, hidden; the program adds it to the scene once.
SoNode *createLessonPanel();
void releaseLessonPanel();
void setLessonPanelShown(bool shown);
bool lessonPanelShown();

// Called by the tick after the group's process(): takes one sample of the
// followed particle (every tick, so a gap crossing shows as a step) and
// rewrites the captions at most ten times a second.
void sampleLessonPanel();

// Follows ball from now on (-1: back to the default choice).
void followParticle(int ball);
int followedParticle();
// The last sample taken, if any.
bool latestReadout(lesson::Readout &readout);
// The panel's texts as shown: the heading line, then one caption per graph.
std::string lessonPanelText();

// The particle drawn nearest to a click at point (0..1 from the window's
// bottom-left corner) in a window of windowSize pixels seen through
// camera, within maxPixels; -1 for none.
int particleNearClick(SoCamera *camera, const SbVec2s &windowSize,
                      const SbVec2f &point, float maxPixels);
