// POSIX: the soft RLIMIT_NOFILE, and the descriptors open now, listed from
// /proc/self/fd where there is one, else probed one by one.
#include "Descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <climits>

namespace vweb {

namespace {

// Probing stops here: a process with a larger limit has room to spare.
constexpr long PROBE_LIMIT = 65536;

long openDescriptors(long limit) {
  if (DIR *listing = opendir("/proc/self/fd")) {
    long count = 0;
    while (const dirent *entry = readdir(listing))
      if (entry->d_name[0] != '.') ++count;
    closedir(listing);
    return count - 1;  // the listing's own
  }
  long count = 0;
  for (long fd = 0; fd < std::min(limit, PROBE_LIMIT); ++fd)
    if (fcntl(int(fd), F_GETFD) != -1) ++count;
  return count;
}

}  // namespace

int freeDescriptors() {
  rlimit bound{};
  if (getrlimit(RLIMIT_NOFILE, &bound) != 0 || bound.rlim_cur == RLIM_INFINITY)
    return -1;
  const long limit = long(std::min<rlim_t>(bound.rlim_cur, INT_MAX));
  return int(std::max(0L, limit - openDescriptors(limit)));
}

}  // namespace vweb
