// How many file descriptors this process may still open: the web view
// takes its share of them at start and leaves the rest to the group.
#pragma once

namespace vweb {

// The process's limit on open descriptors minus those open now; -1 when it
// cannot be told (no limit, or no way to count).
int freeDescriptors();

}  // namespace vweb
