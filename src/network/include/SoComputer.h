// One computer of a distribution group, as every member of the group sees it.
#pragma once

#include <cstdint>

#include "SbInetAddr.h"

class SoComputer {
public:
  SoComputer(uint64_t id, const SbInetAddr &address);

  uint64_t getId() const { return id; }          // unique within the group
  const SbInetAddr &getAddress() const { return address; }  // where it listens
  void setAddress(const SbInetAddr &where) { address = where; }

private:
  uint64_t id;
  SbInetAddr address;
};
