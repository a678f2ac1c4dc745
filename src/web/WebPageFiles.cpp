// The table lookup and the placeholder page.
#include "WebPageFiles.h"

namespace vweb {

PageFiles placeholderPageFiles() {
  static const char *const page =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Velotrix</title></head>\n<body>\n<h1>Velotrix</h1>\n"
      "<p>This program was built without the web view's page. The stream is "
      "served at <code>/stream</code>.</p>\n</body></html>\n";
  // One entry is enough: a request for "/" reaches it through the fallback in findPageFile.
  return {{"/index.html", "text/html; charset=utf-8", page}};
}

// The result points into files, so the caller must keep that table alive and unmodified while
// using it.
const PageFile *findPageFile(const PageFiles &files, const std::string &path) {
  for (const PageFile &file : files)
    if (file.path == path) return &file;
  // Recurses at most once, since "/index.html" is not "/"; a table with neither entry gives null.
  if (path == "/") return findPageFile(files, "/index.html");
  return nullptr;
}

}  // namespace vweb
