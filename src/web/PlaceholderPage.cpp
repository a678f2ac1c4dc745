// The page's files in a build without the page's bundle.
#include "WebPageFiles.h"

namespace vweb {

PageFiles builtInPageFiles() { return placeholderPageFiles(); }

}  // namespace vweb
