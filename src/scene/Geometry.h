// Builders of the accelerator's parts. Each returns a new, unreferenced
// SoSeparator holding a material, a translation and the part's shape.
#pragma once

#include <Inventor/SbColor.h>

class SoSeparator;

SoSeparator *createDeeWall(float zOffset, float radius, float height,
                           float xOffset);
SoSeparator *createDeePlate(float zOffset, float radius, float height,
                            float xOffset, int top);
SoSeparator *createBox(float height, float width, float depth, float x,
                       float y, float z, SbColor colour);
SoSeparator *createCylinder(float radius, float height, float y,
                            SbColor colour);
