// What every byte from a peer passes before a role sees it, beside the frame
// and value checks of the decoder (Wire.cpp): names are short and plain,
// numbers in text are read one way for every check, and text is made safe
// before it reaches a console. A new rule for outside input goes here, not
// into the role that first meets it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vnet {

// Field and commit callback names: 1 to kMaxNameBytes bytes of printable
// ASCII without spaces. Coin's field names and the program's callback
// names are identifiers; anything else is a peer's invention.
constexpr size_t kMaxNameBytes = 64;
bool isPlainName(std::string_view name);

// Reads the numbers of a value written as text ("1.5 0 -2"), as Coin reads
// a field's text: numbers separated by white space. Calls number(v) for
// each; false when a word is not a number (then the text holds something
// else, or a number too large for a float).
template <typename F>
bool forEachTextNumber(std::string_view text, F &&number);
bool parseTextNumber(std::string_view word, float &value);

// text for a console line: control characters, DEL and bytes that are not
// part of a well-formed UTF-8 character (or are C1 controls) as \xNN, and
// at most maxBytes of it, marked with "..." where cut.
std::string printable(std::string_view text, size_t maxBytes = 256);

template <typename F>
bool forEachTextNumber(std::string_view text, F &&number) {
  size_t at = 0;
  for (;;) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' ||
                                text[at] == '\r' || text[at] == ','))
      ++at;
    if (at == text.size()) return true;
    size_t end = at;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n' &&
           text[end] != '\r' && text[end] != ',')
      ++end;
    float v = 0;
    if (!parseTextNumber(text.substr(at, end - at), v)) return false;
    number(v);
    at = end;
  }
}

}  // namespace vnet
