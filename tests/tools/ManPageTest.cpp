// The manual page made from a usage text: sections, option items, and roff
// escapes, so that what --help says reads the same in man.
#include <gtest/gtest.h>

#include <string>

#include "ManPage.h"

namespace {

// Feeds short usage texts to usageToManPage() and compares the roff source it returns, character
// for character in most tests. pageFor() gives the whole page, and bodyFor() cuts off the header
// so that the other tests need not repeat it. The program name in kInfo matters to the input too:
// a text is accepted only if it starts with "Usage: " and that name.
const ManPageInfo kInfo{"velotrix", "a test program", "Velotrix 9.9"};

std::string pageFor(const std::string &usage) {
  std::string page, error;
  EXPECT_TRUE(usageToManPage(usage, kInfo, page, error)) << error;
  return page;
}

// The page from the first "SH DESCRIPTION" on; the header is tested once.
std::string bodyFor(const std::string &usage) {
  const std::string page = pageFor(usage);
  const size_t at = page.find(".SH DESCRIPTION\n");
  EXPECT_NE(at, std::string::npos) << page;
  // Without the heading the whole page is returned, so the caller's comparison still fails with
  // the text visible.
  return at == std::string::npos ? page : page.substr(at);
}

TEST(ManPage, UsageLineBecomesHeaderNameAndSynopsis) {
  // The name moves to a bold line of its own and the rest of the usage line follows it.
  // DESCRIPTION is opened even though no text comes after.
  const std::string page = pageFor("Usage: velotrix [options] [peer[:port]]\n");
  EXPECT_EQ(page,
            ".\\\" Generated from the program's usage text; edit that instead.\n"
            ".TH VELOTRIX 1 \"\" \"Velotrix 9.9\" \"User Commands\"\n"
            ".SH NAME\n"
            "velotrix \\- a test program\n"
            ".SH SYNOPSIS\n"
            ".B velotrix\n"
            "[options] [peer[:port]]\n"
            ".SH DESCRIPTION\n");
}

TEST(ManPage, HeadingsOpenSectionsAndIndentedLinesAreItems) {
  // Covers the item layouts: a description beside the option, one continued on a deeper indented
  // line, and one that starts only on the next line. Option names turn bold and their arguments
  // italic. Unindented text after an item needs .PP to leave the item's indentation, and text
  // behind "Exit codes:" becomes the first line of that section.
  const std::string usage =
      "Usage: velotrix [options]\n"
      "\n"
      "Runs one computer.\n"
      "\n"
      "A second paragraph.\n"
      "\n"
      "Options:\n"
      "  -l PORT        port to listen on, and the peer's\n"
      "                 port (default 1043)\n"
      "  -h, --help     print this text\n"
      "  --sim-latency MS\n"
      "                 hold back messages\n"
      "\n"
      "Every computer of a group uses the same values.\n"
      "\n"
      "Window keys:\n"
      "  Space          starts the group\n"
      "\n"
      "Exit codes: 0 normal end, 99 bad -l or\n"
      "-particles, 255 (-1) bad double-dash option.\n";
  EXPECT_EQ(bodyFor(usage),
            ".SH DESCRIPTION\n"
            "Runs one computer.\n"
            ".PP\n"
            "A second paragraph.\n"
            ".SH OPTIONS\n"
            ".TP\n"
            "\\fB\\-l\\fR \\fIPORT\\fR\n"
            "port to listen on, and the peer's\n"
            "port (default 1043)\n"
            ".TP\n"
            "\\fB\\-h\\fR, \\fB\\-\\-help\\fR\n"
            "print this text\n"
            ".TP\n"
            "\\fB\\-\\-sim\\-latency\\fR \\fIMS\\fR\n"
            "hold back messages\n"
            ".PP\n"
            "Every computer of a group uses the same values.\n"
            ".SH WINDOW KEYS\n"
            ".TP\n"
            "\\fBSpace\\fR\n"
            "starts the group\n"
            ".SH EXIT CODES\n"
            "0 normal end, 99 bad \\-l or\n"
            "\\-particles, 255 (\\-1) bad double-dash option.\n");
}

// Text that roff would read as a request or an escape must print as typed.
TEST(ManPage, TextIsEscapedForRoff) {
  struct Case {
    const char *line;
    const char *expected;
  } cases[] = {
      {"a \\ backslash", "a \\e backslash"},
      {".starts like a request", "\\&.starts like a request"},
      {"'starts like one too", "\\&'starts like one too"},
      {"-1, (-2), [--x] and a/-y", "\\-1, (\\-2), [\\-\\-x] and a/\\-y"},
      {"time-scale stays a hyphen", "time-scale stays a hyphen"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    // The blank line puts the case at the start of an output line, the one place where roff takes
    // a dot or an apostrophe for a request. The expected \& prints nothing but keeps that
    // character from coming first.
    const std::string body = bodyFor(std::string("Usage: velotrix\n\n") + c.line + "\n");
    EXPECT_EQ(body, std::string(".SH DESCRIPTION\n") + c.expected + "\n");
  }
}

// A colon alone does not make a heading: only a capitalised phrase of words
// at the start of a paragraph.
TEST(ManPage, OnlyAPhraseAndColonAtAParagraphStartIsAHeading) {
  const std::string body = bodyFor(
      "Usage: velotrix\n\n"
      "Give peer[:port] to join.\n"
      "Ratio: this line continues the paragraph.\n\n"
      "see: lower case\n"
      "Port 1043: digits\n");
  // The search starts at 1 to step over the .SH DESCRIPTION that opens the body. "Ratio:" fails as
  // a heading because it continues a paragraph, "see:" because it is not capitalised.
  EXPECT_EQ(body.find(".SH", 1), std::string::npos) << body;
}

TEST(ManPage, TextWithoutTheProgramsUsageLineIsRefused) {
  // "velotrixx" shows that the name must match as a whole word, not just as a prefix, and "usage:"
  // that case counts.
  for (const char *usage : {"", "Runs one computer.\n", "Usage: velotrixx\n",
                            "usage: velotrix\n", "Usage: other [options]\n"}) {
    SCOPED_TRACE(usage);
    std::string page, error;
    EXPECT_FALSE(usageToManPage(usage, kInfo, page, error));
    EXPECT_EQ(error, "the usage text does not start with \"Usage: velotrix\"");
  }
}

}  // namespace
