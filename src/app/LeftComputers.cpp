// The computers of the start and the hiding of the particles of those that
// left.
#include "LeftComputers.h"

#include "Ball.h"
#include "SoBallRoot.h"
#include "SoNetwork.h"

namespace {

// The computers of the start by id (the list's objects may go when a
// computer leaves), and which of their blocks are hidden.
std::vector<uint64_t> startingComputers;
// Runs parallel to startingComputers: index k is the same computer and the same block in both.
std::vector<bool> blockHidden;
int blockSize = 0;

}  // namespace

bool isInGroup(const SbList<SoComputer *> &computers, uint64_t id) {
  for (int i = 0; i < computers.getLength(); ++i)
    if (computers[i]->getId() == id) return true;
  return false;
}

void rememberStartingComputers(const SbList<SoComputer *> &computers,
                               int particlesPerComputer) {
  std::vector<uint64_t> ids;
  for (int i = 0; i < computers.getLength(); ++i)
    ids.push_back(computers[i]->getId());
  rememberStartingComputerIds(ids, particlesPerComputer);
}

void rememberStartingComputerIds(const std::vector<uint64_t> &ids,
                                 int particlesPerComputer) {
  startingComputers = ids;
  // Both vectors get the same length here, which the loop over the blocks relies on; a new set of
  // computers starts with nothing marked hidden.
  blockHidden.assign(startingComputers.size(), false);
  blockSize = particlesPerComputer;
}

const std::vector<uint64_t> &rememberedStartingComputers() {
  return startingComputers;
}

void hideParticlesOfLeftComputers(const SbList<SoComputer *> &computers) {
  // Returning before any block is marked lets a later call still hide it once ballRoot is there.
  if (!ballRoot || !ballRoot->isOfType(SoBallRoot::getClassTypeId())) return;
  SoBallRoot *root = static_cast<SoBallRoot *>(ballRoot);
  for (size_t block = 0; block < startingComputers.size(); ++block) {
    // A block already hidden is never looked at again, so an id that came back to the list would
    // not show it.
    if (blockHidden[block] || isInGroup(computers, startingComputers[block]))
      continue;
    // Block 2 with 50 particles per computer starts at ball 2 * 50 = 100 and covers 50 balls.
    root->setHidden(int(block) * blockSize, blockSize, TRUE);
    blockHidden[block] = true;
  }
}

std::vector<uint64_t> startingComputerIds(SoDistributionGroup *group) {
  std::vector<uint64_t> ids = group->getClosedGroupIds();
  // No closed ids means the current list is taken, in its own order.
  if (ids.empty())
    for (int i = 0; i < group->computer.getLength(); ++i)
      ids.push_back(group->computer[i]->getId());
  return ids;
}

int adoptStartingComputers(SoDistributionGroup *group,
                           const std::vector<uint64_t> &ids,
                           int particlesPerComputer) {
  rememberStartingComputerIds(ids, particlesPerComputer);
  hideParticlesOfLeftComputers(group->computer);
  int hidden = 0;
  // Counted from the ids and not from blockHidden, so the result does not depend on ballRoot.
  for (uint64_t id : ids) hidden += isInGroup(group->computer, id) ? 0 : 1;
  return hidden;
}
