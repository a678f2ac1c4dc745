// A manual page in the man(7) macros made from a program's usage text, the
// text --help prints. The text's layout carries the structure:
//
//   Usage: NAME ARGUMENTS        the first line: the synopsis
//                                (paragraphs are separated by blank lines)
//   Plain text                   a paragraph of the current section
//   Heading:                     a paragraph that starts with a capitalised
//   Heading: text                phrase and a colon opens a section
//     -x ARG      what it does   an item (indented 1 to 3 spaces): its tag,
//                 more of it     two or more spaces, its text; lines indented
//                                further continue the item
//
// Paragraphs before the first heading form the DESCRIPTION. Tags that start
// with a dash are options: their dashed words are set bold, the other words
// (placeholders) italic; other tags are set bold as a whole.
#pragma once

#include <string>

struct ManPageInfo {
  std::string name;     // the program, as the usage line names it
  std::string summary;  // the NAME section's one line after "name - "
  std::string source;   // the footer's source, e.g. "Velotrix 0.1"
};

// Writes the page into page; returns false with a message in error when the
// text does not start with "Usage: " and the program's name.
bool usageToManPage(const std::string &usage, const ManPageInfo &info,
                    std::string &page, std::string &error);
