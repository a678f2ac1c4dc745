// The checks every peer's bytes pass (PeerInput.h).
#include "wire/PeerInput.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace vnet {

bool isPlainName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  for (char c : name)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

bool parseTextNumber(std::string_view word, float &value) {
  // Read as the C locale writes numbers, whatever the process's locale.
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return false;
  double v = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), v);
  if (error != std::errc() || end != word.data() + word.size()) return false;
  value = float(v);
  // Too large for a float is not a number a float field can hold; "nan"
  // and "inf" read as numbers here and are refused by the checks after.
  return !std::isfinite(v) || std::isfinite(value);
}

namespace {

// Length of the well-formed UTF-8 character at text[at] that is printable
// (not a C1 control), or 0.
size_t printableCharacter(std::string_view text, size_t at) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(at);
  size_t length = 0;
  uint32_t point = 0;
  if (c >= 0xc2 && c <= 0xdf) {
    length = 2;
    point = c & 0x1fu;
  } else if (c >= 0xe0 && c <= 0xef) {
    length = 3;
    point = c & 0x0fu;
  } else if (c >= 0xf0 && c <= 0xf4) {
    length = 4;
    point = c & 0x07u;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(at + k) & 0xc0u) != 0x80u) return 0;
    point = (point << 6) | (byte(at + k) & 0x3fu);
  }
  const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (point < smallest[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff))
    return 0;
  if (point >= 0x80 && point <= 0x9f) return 0;  // C1 controls
  return length;
}

}  // namespace

std::string printable(std::string_view text, size_t maxBytes) {
  std::string out;
  out.reserve(std::min(text.size(), maxBytes) + 8);
  for (size_t at = 0; at < text.size();) {
    if (out.size() >= maxBytes) {
      out += "...";
      break;
    }
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c >= 0x20 && c < 0x7f) {
      out += char(c);
      ++at;
      continue;
    }
    if (const size_t n = c >= 0x80 ? printableCharacter(text, at) : 0) {
      out.append(text.substr(at, n));
      at += n;
      continue;
    }
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", unsigned(c));
    out += escaped;
    ++at;
  }
  return out;
}

}  // namespace vnet
