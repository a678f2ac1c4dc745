// The web view's page as the program carries it: every file of the bundle
// built from src/web/page at build time, with its bytes compiled in, so the
// program serves the page with nothing installed beside it.
#pragma once

#include <cstddef>

struct WebFile {
  const char *path;         // "/index.html", "/app.js", "/app.css"
  const char *contentType;  // the Content-Type header's value
  const unsigned char *data;
  std::size_t size;         // bytes of data (a zero byte follows them)
};

// The page's files in a fixed order; the first is "/index.html".
extern const WebFile webPageFiles[];
extern const std::size_t webPageFileCount;
