// The page's files as built into the program: what the server's table
// lookup and the browser rely on.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "WebFile.h"

namespace {

std::string textOf(const WebFile &file) {
  return std::string(reinterpret_cast<const char *>(file.data), file.size);
}

const WebFile *find(const char *path) {
  for (std::size_t i = 0; i < webPageFileCount; ++i) {
    if (std::strcmp(webPageFiles[i].path, path) == 0) return &webPageFiles[i];
  }
  return nullptr;
}

TEST(WebPageFiles, HoldTheBundleUnderUniqueAbsolutePathsWithTheirContentTypes) {
  struct Case {
    const char *path;
    const char *contentType;
  };
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/app.css", "text/css; charset=utf-8"},
  };
  ASSERT_EQ(webPageFileCount, std::size(cases));
  EXPECT_STREQ(webPageFiles[0].path, "/index.html");
  std::set<std::string> paths;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    const WebFile *file = find(c.path);
    ASSERT_NE(file, nullptr);
    EXPECT_STREQ(file->contentType, c.contentType);
    EXPECT_GT(file->size, 0u);
    // The bytes are followed by a zero that size leaves out.
    EXPECT_EQ(file->data[file->size], 0);
    paths.insert(file->path);
  }
  EXPECT_EQ(paths.size(), webPageFileCount);
}

TEST(WebPageFiles, PageLoadsItsBundleWithItsQueryAndNothingFromElsewhere) {
  const std::string page = textOf(*find("/index.html"));
  EXPECT_NE(page.find("'app.js' + query"), std::string::npos);
  EXPECT_NE(page.find("'app.css' + query"), std::string::npos);
  const std::string script = textOf(*find("/app.js"));
  // three.js is bundled, not imported from anywhere at run time.
  EXPECT_EQ(script.find("import "), std::string::npos);
  EXPECT_EQ(script.find("from\"three\""), std::string::npos);
  for (const std::string &file : {page, script, textOf(*find("/app.css"))}) {
    EXPECT_EQ(file.find("https://"), std::string::npos);
    EXPECT_EQ(file.find("//cdn"), std::string::npos);
  }
}

}  // namespace
