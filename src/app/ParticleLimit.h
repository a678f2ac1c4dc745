// How many particles this computer can build. Every computer builds the
// particles of the whole group, n x particleCount of them: their lists are
// counted by int, and each particle takes some kilobytes for its object and
// its sub-graph, so a total beyond either bound cannot be built.
#pragma once

#include <cstdint>
#include <string>

// Bytes a particle takes at least once built, before its trajectory grows.
// About 6 KiB are measured; the bound is lower so that no total that would
// fit is refused.
constexpr int64_t PARTICLE_MIN_BYTES = 4096;

// The most particles a process with memoryBytes can build: no more than
// memoryBytes / PARTICLE_MIN_BYTES and no more than an int counts. A
// memoryBytes of 0 (not known) bounds by the int only.
int64_t particleCapacity(int64_t memoryBytes);

// Empty when numComputers x perComputer particles fit in capacity;
// otherwise a line for standard error that says why they do not.
std::string particleTotalProblem(int64_t numComputers, int64_t perComputer,
                                 int64_t capacity);
