// The classroom look: what a class sees from the back of a room. The camera
// looks down along the magnetic field at the orbits, framed so that the
// particles' spiral fills most of the window; the view shows only the
// simple machine ("View : Simple"); the trajectories are shown; every
// particle is drawn as a dot of at least CLASSROOM_DOT_PIXELS in its
// computer's classroom colour, and the machine turns dark, so that every
// computer's dots and paths stand out from it (Palette.h).
//
// Turning the look off brings back what it replaced: the camera, the view,
// the trajectories, the particles' and the machine's colours as they were when it was
// turned on. Everything here is local to this computer.
#pragma once

class SbViewportRegion;
class SoCamera;
class VelotrixViewer;

// Size of the particles' dots in the classroom look, in pixels.
constexpr float CLASSROOM_DOT_PIXELS = 12.0f;

// The radius in scene units at which most orbits end (the smaller
// electrode's), and the share of the window's shorter side that their
// circle fills; the larger electrode's orbits reach a little further along
// the window's longer side.
constexpr float CLASSROOM_ORBIT_RADIUS = 6.0f;
constexpr float CLASSROOM_FILL = 0.95f;

// Puts camera above the machine's centre, looking down along the magnetic
// field, at the distance at which the orbits' circle fills CLASSROOM_FILL
// of the shorter side of region.
void frameOrbitsFromAbove(SoCamera *camera, const SbViewportRegion &region);

// Turns the look on or off on the world scene (World.h) with camera and
// region; turning it on twice, or off when it is off, changes nothing.
void setClassroomLook(bool on, SoCamera *camera, const SbViewportRegion &region);
bool classroomLookOn();

// The same for a viewer's camera and window (key C, --classroom).
void setClassroomLook(bool on, VelotrixViewer *viewer);
