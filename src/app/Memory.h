// How much memory this process can have.
#pragma once

#include <cstdint>

// Physical memory plus swap, or less where a limit on the process's
// address space or data segment is lower. 0 when it cannot be told.
int64_t memoryLimitBytes();

// Keeps memory freed at the top of the heap for the next frame instead of
// giving it back at once. The OpenGL driver (Mesa's software rasteriser)
// allocates megabytes for the triangles of every frame and frees them
// again; returned to the system each time, every frame faulted them back
// in page by page, which cost more than drawing thousands of particles.
// At most holdBytes stay held while unused.
void holdFreedHeap(int64_t holdBytes);
// What the program holds: ample for the frames of tens of thousands of
// particles, small beside what it takes to build them.
constexpr int64_t FRAME_HEAP_BYTES = int64_t(64) << 20;
