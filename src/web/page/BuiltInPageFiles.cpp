// The server's table of the page's files, made from the bundle that the
// build compiled into the program (WebFile.h). The page itself is served
// both as "/" and as "/index.html".
#include "WebFile.h"
#include "WebPageFiles.h"

#include <cstring>

namespace vweb {

PageFiles builtInPageFiles() {
  PageFiles files;
  files.reserve(webPageFileCount + 1);
  for (std::size_t i = 0; i < webPageFileCount; ++i) {
    const WebFile &file = webPageFiles[i];
    PageFile entry{file.path, file.contentType,
                   std::string(reinterpret_cast<const char *>(file.data), file.size)};
    if (std::strcmp(file.path, "/index.html") == 0) files.push_back({"/", entry.contentType, entry.body});
    files.push_back(std::move(entry));
  }
  return files;
}

}  // namespace vweb
