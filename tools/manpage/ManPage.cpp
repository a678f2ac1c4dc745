// Usage text to man(7) source. Every line of text is escaped for roff: a
// backslash becomes \e, a line that would start a request (with . or ')
// gets a zero-width \& in front, and a dash at the start of a word, as in
// options and negative numbers, becomes \- so that it prints as the ASCII
// hyphen-minus one types; dashes inside words stay hyphens.
#include "ManPage.h"

#include <cctype>
#include <sstream>
#include <vector>

namespace {

constexpr size_t MAX_ITEM_INDENT = 3;  // deeper lines continue an item

std::string escapeText(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      const char before = i == 0 ? ' ' : text[i - 1];
      const bool wordStart = std::isspace(static_cast<unsigned char>(before)) ||
                             before == '-' || before == '(' || before == '[' ||
                             before == '/' || before == '|';
      out += wordStart ? "\\-" : "-";
    } else {
      out += c;
    }
  }
  return out;
}

// A whole output line of text, safe from being read as a request.
std::string textLine(const std::string &text) {
  std::string line = escapeText(text);
  if (!line.empty() && (line[0] == '.' || line[0] == '\'')) line = "\\&" + line;
  return line;
}

size_t indentOf(const std::string &line) {
  const size_t first = line.find_first_not_of(' ');
  return first == std::string::npos ? line.size() : first;
}

std::string trimmed(const std::string &text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

std::string upper(std::string text) {
  for (char &c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// "-l PORT" -> \fB\-l\fR \fIPORT\fR, "-h, --help" -> two bold options.
// Backslashes in tags are escaped like text.
std::string formatTag(const std::string &tag) {
  const bool option = tag[0] == '-';
  std::istringstream words(tag);
  std::string word, out;
  while (words >> word) {
    std::string punctuation;
    while (word.size() > 1 && (word.back() == ',' || word.back() == ';')) {
      punctuation.insert(0, 1, word.back());
      word.pop_back();
    }
    if (!out.empty()) out += ' ';
    if (word[0] == '-') {
      // Every dash of an option is one the user types.
      std::string escaped;
      for (char c : word) {
        if (c == '-') escaped += "\\-";
        else if (c == '\\') escaped += "\\e";
        else escaped += c;
      }
      out += "\\fB" + escaped + "\\fR" + punctuation;
    } else {
      out += (option ? "\\fI" : "\\fB") + escapeText(word) + "\\fR" + punctuation;
    }
  }
  return out;
}

// "Exit codes: 0 normal end" -> heading "Exit codes", rest "0 normal end".
bool splitHeading(const std::string &line, std::string &heading,
                  std::string &rest) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  if (!std::isupper(static_cast<unsigned char>(line[0]))) return false;
  for (size_t i = 0; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (!std::isalpha(c) && c != ' ') return false;
  }
  if (colon + 1 < line.size() && line[colon + 1] != ' ') return false;
  heading = line.substr(0, colon);
  rest = trimmed(line.substr(colon + 1));
  return true;
}

std::vector<std::string> splitLines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' ||
                             line.back() == '\t'))
      line.pop_back();
    for (char &c : line) {
      if (c == '\t') c = ' ';
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

bool usageToManPage(const std::string &usage, const ManPageInfo &info,
                    std::string &page, std::string &error) {
  const std::vector<std::string> lines = splitLines(usage);
  size_t at = 0;
  while (at < lines.size() && lines[at].empty()) ++at;

  const std::string usagePrefix = "Usage: " + info.name;
  if (at == lines.size() ||
      lines[at].compare(0, usagePrefix.size(), usagePrefix) != 0 ||
      (lines[at].size() > usagePrefix.size() &&
       lines[at][usagePrefix.size()] != ' ')) {
    error = "the usage text does not start with \"" + usagePrefix + "\"";
    return false;
  }

  std::ostringstream out;
  out << ".\\\" Generated from the program's usage text; edit that instead.\n"
      << ".TH " << upper(info.name) << " 1 \"\" \"" << info.source
      << "\" \"User Commands\"\n"
      << ".SH NAME\n"
      << info.name << " \\- " << escapeText(info.summary) << "\n"
      << ".SH SYNOPSIS\n"
      << ".B " << info.name << "\n";
  const std::string arguments = trimmed(lines[at].substr(usagePrefix.size()));
  if (!arguments.empty()) out << textLine(arguments) << "\n";
  // Further synopsis lines up to the first blank line.
  for (++at; at < lines.size() && !lines[at].empty(); ++at)
    out << ".br\n" << textLine(trimmed(lines[at])) << "\n";

  out << ".SH DESCRIPTION\n";
  bool sectionEmpty = true;  // nothing since the last .SH
  bool inItem = false;       // the last output was an item (.TP)
  bool paragraphStart = true;
  for (; at < lines.size(); ++at) {
    const std::string &line = lines[at];
    if (line.empty()) {
      paragraphStart = true;
      continue;
    }
    const size_t indent = indentOf(line);
    const std::string text = trimmed(line);

    std::string heading, rest;
    if (paragraphStart && indent == 0 && splitHeading(text, heading, rest)) {
      out << ".SH " << textLine(upper(heading)) << "\n";
      sectionEmpty = true;
      inItem = false;
      paragraphStart = false;
      if (!rest.empty()) {
        out << textLine(rest) << "\n";
        sectionEmpty = false;
      }
      continue;
    }

    if (indent == 0 || (indent > MAX_ITEM_INDENT && !inItem)) {
      // Plain text: a new paragraph after anything else in the section.
      if ((paragraphStart || inItem) && !sectionEmpty) out << ".PP\n";
      out << textLine(text) << "\n";
      inItem = false;
    } else if (indent > MAX_ITEM_INDENT) {
      out << textLine(text) << "\n";  // continues the item
    } else {
      const size_t gap = text.find("  ");
      const std::string tag = text.substr(0, gap);
      out << ".TP\n" << formatTag(tag) << "\n";
      if (gap != std::string::npos) out << textLine(trimmed(text.substr(gap))) << "\n";
      inItem = true;
    }
    sectionEmpty = false;
    paragraphStart = false;
  }
  page = out.str();
  return true;
}
