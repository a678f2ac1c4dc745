// An IPv4 address and TCP port, as the shared-scene layer names computers.
#pragma once

#include <cstdint>

class SbInetAddr {
public:
  SbInetAddr();
  SbInetAddr(uint32_t ip, uint16_t port);

  // Accepts "a.b.c.d", "a.b.c.d:port", "host" and "host:port" (host names
  // are resolved). Returns non-zero on success; on failure the address is
  // left unchanged and 0 is returned.
  int setString(const char *text);

  uint32_t getIP() const;    // host byte order; 0 when unset
  uint16_t getPort() const;  // 0 when unset
  void setIP(uint32_t ip);
  void setPort(uint16_t port);

  bool operator==(const SbInetAddr &other) const;
  bool operator!=(const SbInetAddr &other) const { return !(*this == other); }

private:
  uint32_t ip;
  uint16_t port;
};
