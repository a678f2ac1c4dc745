// The density block shown in the volume style: one byte per voxel, computed
// from the positions of all particles.
#pragma once

#include <Inventor/SbVec3s.h>

// Returns a new block of dims[0] x dims[1] x dims[2] bytes, x fastest; the
// caller owns it and releases it with delete[].
unsigned char *computeDensity(const SbVec3s *dims);
