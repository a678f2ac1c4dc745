// make_man_page USAGE_TEXT OUTPUT NAME SOURCE SUMMARY
// Writes the manual page made from the usage text file (see ManPage.h).
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "ManPage.h"

// Converts the whole usage text in memory before opening the output, so a rejected text leaves an
// existing page untouched.
int main(int argc, char **argv) {
  if (argc != 6) {
    std::fprintf(stderr,
                 "usage: make_man_page USAGE_TEXT OUTPUT NAME SOURCE SUMMARY\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "make_man_page: cannot read %s\n", argv[1]);
    return 1;
  }
  std::ostringstream usage;
  usage << in.rdbuf();

  // ManPageInfo declares summary before source, so the last two arguments go in swapped.
  const ManPageInfo info{argv[3], argv[5], argv[4]};
  std::string page, error;
  if (!usageToManPage(usage.str(), info, page, error)) {
    std::fprintf(stderr, "make_man_page: %s: %s\n", argv[1], error.c_str());
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << page;
  // Closing flushes what is still buffered, so a write that fails only then is caught by the check
  // below.
  out.close();
  if (!out) {
    std::fprintf(stderr, "make_man_page: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
