// The computers a run started with, and the particles of those that left:
// every computer keeps the blocks of the computers of the start, in group
// order, and hides for good the block of one that left or was lost instead
// of letting it stand frozen. The world scene records the computers when it
// builds the particles; the tick looks at the group's list after process().
#pragma once

#include <cstdint>
#include <vector>

#include <Inventor/lists/SbList.h>

class SoComputer;
class SoDistributionGroup;

// Whether computers (a group's list) holds the computer with this id.
bool isInGroup(const SbList<SoComputer *> &computers, uint64_t id);

// The group's computers when the particles were built, in group order: the
// k-th owns block k of allBalls (particlesPerComputer balls).
void rememberStartingComputers(const SbList<SoComputer *> &computers,
                               int particlesPerComputer);
// The same by the computers' ids (an observer learns them from the group:
// the members where the start closed its admission).
void rememberStartingComputerIds(const std::vector<uint64_t> &ids,
                                 int particlesPerComputer);
// The ids rememberStartingComputers* stored: the k-th owns block k.
const std::vector<uint64_t> &rememberedStartingComputers();
// Hides under ballRoot, for good, the particles of every starting computer
// that computers (the group's list now) no longer holds: a computer that
// left or was lost stops being drawn instead of staying frozen. Every
// ball's index under ballRoot stays.
void hideParticlesOfLeftComputers(const SbList<SoComputer *> &computers);

// The computers whose blocks of particles the scene holds, by id in group
// order: those the group had where the start closed its admission (the
// group's computers keep the blocks of those that left since, hidden, at
// their indices), or the group's list now before the start.
std::vector<uint64_t> startingComputerIds(SoDistributionGroup *group);

// An observer's scene, built with a block for each of ids: remembers ids as
// the computers of the start and hides the blocks of those no longer in the
// group. Returns how many are hidden.
int adoptStartingComputers(SoDistributionGroup *group,
                           const std::vector<uint64_t> &ids,
                           int particlesPerComputer);
