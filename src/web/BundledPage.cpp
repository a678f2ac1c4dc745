// The page's files from the bundle built into the program (page/WebFile.h).
#include "WebPageFiles.h"

#include "WebFile.h"

namespace vweb {

PageFiles builtInPageFiles() {
  PageFiles files;
  for (std::size_t i = 0; i < webPageFileCount; ++i) {
    const WebFile &file = webPageFiles[i];
    files.push_back({file.path, file.contentType,
                     std::string(reinterpret_cast<const char *>(file.data),
                                 file.size)});
  }
  return files;
}

}  // namespace vweb
