// IPv4 address and port, parsed from the texts users type.
#include "SbInetAddr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>
#include <string>

SbInetAddr::SbInetAddr() : ip(0), port(0) {}
SbInetAddr::SbInetAddr(uint32_t ip, uint16_t port) : ip(ip), port(port) {}

namespace {

bool parsePort(const std::string &text, uint16_t &port) {
  // Five digits at most keep the sum at or below 99999, so it cannot overflow before the range
  // check. Leading zeros count as digits: "00080" gives 80, "000080" is refused.
  if (text.empty() || text.size() > 5) return false;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + unsigned(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  port = uint16_t(value);
  return true;
}

// Strict dotted quad: four decimal numbers 0..255, no signs or spaces.
bool parseDotted(const std::string &text, uint32_t &ip) {
  uint32_t result = 0;
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    size_t start = pos;
    unsigned value = 0;
    // Stops after three digits, so in "1234.0.0.1" the 4 stands where a dot must be and the text
    // is refused. Leading zeros stay decimal: "010" is 10.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' &&
           pos - start < 3) {
      value = value * 10 + unsigned(text[pos] - '0');
      ++pos;
    }
    if (pos == start || value > 255) return false;
    result = result << 8 | value;
    if (part < 3) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
  }
  if (pos != text.size()) return false;
  ip = result;
  return true;
}

bool looksLikeHostName(const std::string &text) {
  if (text.empty() || text.size() > 253 || text.front() == '-' ||
      text.front() == '.')
    return false;
  bool hasLetter = false;
  for (char c : text) {
    // The <cctype> functions are undefined for negative values, which a plain char can hold for
    // bytes above 127.
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) hasLetter = true;
    else if (!std::isdigit(u) && c != '-' && c != '.') return false;
  }
  return hasLetter;  // all digits and dots is a malformed address, not a name
}

// Blocks the calling thread until the system's resolver answers, and takes the first IPv4 address
// in its list.
bool resolve(const std::string &host, uint32_t &ip) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result)
    return false;
  bool found = false;
  for (addrinfo *a = result; a; a = a->ai_next)
    if (a->ai_family == AF_INET) {
      ip = ntohl(reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr.s_addr);
      found = true;
      break;
    }
  freeaddrinfo(result);
  return found;
}

}  // namespace

int SbInetAddr::setString(const char *text) {
  if (!text) return 0;
  std::string s(text);
  std::string host = s;
  uint16_t newPort = 0;  // the text names the whole address
  size_t colon = s.find(':');
  if (colon != std::string::npos) {
    // A second colon is refused, so IPv6 texts do not parse.
    if (s.find(':', colon + 1) != std::string::npos) return 0;
    host = s.substr(0, colon);
    if (!parsePort(s.substr(colon + 1), newPort)) return 0;
  }
  uint32_t newIP;
  if (!parseDotted(host, newIP)) {
    if (!looksLikeHostName(host) || !resolve(host, newIP)) return 0;
  }
  // Assigned only once everything has parsed, so a failed call keeps the old address. A text
  // without a port sets the port to 0 rather than keeping the previous one.
  ip = newIP;
  port = newPort;
  return 1;
}

uint32_t SbInetAddr::getIP() const { return ip; }
uint16_t SbInetAddr::getPort() const { return port; }
void SbInetAddr::setIP(uint32_t v) { ip = v; }
void SbInetAddr::setPort(uint16_t v) { port = v; }

bool SbInetAddr::operator==(const SbInetAddr &other) const {
  return ip == other.ip && port == other.port;
}
