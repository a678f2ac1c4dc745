// The page's files as the server serves them: a fixed table looked up by the
// request's exact path, never a path joined onto a directory. The program
// builds the page's bundle into itself; pageFiles() is that table, or a
// one-page placeholder in a build without the bundle.
#pragma once

#include <string>
#include <vector>

namespace vweb {

struct PageFile {
  std::string path;         // as requested, "/app.js"; "/" is the page itself
  std::string contentType;  // the Content-Type header's value
  std::string body;
};

using PageFiles = std::vector<PageFile>;

// A small page saying that the web view's files are not built into this
// program; stands in until the bundle is.
PageFiles placeholderPageFiles();

// The page's files built into the program: the page's bundle
// (BundledPage.cpp), or placeholderPageFiles() in a source tree without it.
PageFiles builtInPageFiles();

// The entry for path, or null. "/" is "/index.html" when the table has no
// entry of its own for it.
const PageFile *findPageFile(const PageFiles &files, const std::string &path);

}  // namespace vweb
