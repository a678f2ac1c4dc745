// web_probe PORT --get TARGET: one GET request; prints "status N".
// web_probe PORT [TARGET [FRAMES]]: connects to a web view's stream as a
// page does, reads the scene and FRAMES frames (asking for each), and
// prints one line for each: "scene balls=N perComputer=P", "group ...",
// "frame F balls=N visible=V B=b" (WEB_PROBE_JSON set: the scene's whole
// JSON too). Exit 0 when all came, 1 otherwise.
// For the end-to-end tests.
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <vector>

#include "WebClient.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: web_probe PORT [TARGET [FRAMES]]\n");
    return 2;
  }
  const uint16_t port = uint16_t(std::atoi(argv[1]));
  if (argc > 3 && std::string(argv[2]) == "--get") {
    const webtest::HttpReply reply = webtest::request(port, "GET", argv[3]);
    std::printf("status %d\n", reply.status);
    return reply.status == 0 ? 1 : 0;
  }
  const std::string target = argc > 2 ? argv[2] : "/stream";
  const int frames = argc > 3 ? std::atoi(argv[3]) : 1;
  webtest::StreamClient client;
  if (!client.open(port, target)) {
    std::printf("refused %d %s\n", client.refusedStatus(),
                client.refusedBody().c_str());
    return 1;
  }
  int framesSeen = 0;
  std::vector<uint8_t> message;
  while (framesSeen < frames) {
    if (!client.read(message)) {
      std::printf("closed %d\n", client.closeCode());
      return 1;
    }
    if (message.size() < 8) return 1;
    const uint32_t jsonLength = message.size() >= 12 ? webtest::u32At(message, 8) : 0;
    if (message[0] == 1 || message[0] == 3) {
      const std::string json(message.begin() + 12,
                             message.begin() + 12 + std::min<size_t>(jsonLength, message.size() - 12));
      if (message[0] == 1) {
        // The counts, and of the machine only how many parts and triangles.
        const auto count = [&](const std::string &what) {
          int n = 0;
          for (size_t at = json.find(what); at != std::string::npos;
               at = json.find(what, at + 1))
            ++n;
          return n;
        };
        long triangles = 0;
        for (size_t at = json.find("\"indices\":{"); at != std::string::npos;
             at = json.find("\"indices\":{", at + 1)) {
          const size_t c = json.find("\"count\":", at);
          triangles += std::atol(json.c_str() + c + 8) / 3;
        }
        const size_t at = json.find("\"balls\"");
        std::printf("scene %s parts=%d detail=%d triangles=%ld\n",
                    json.substr(at, json.find(",\"radius\"") - at).c_str(),
                    count("\"detail\":"), count("\"detail\":true"), triangles);
        if (std::getenv("WEB_PROBE_JSON")) std::printf("%s\n", json.c_str());
      } else {
        std::printf("group %s\n", json.c_str());
      }
    } else if (message[0] == 2) {
      const uint32_t balls = webtest::u32At(message, 24);
      int visible = 0;
      for (uint32_t i = 0; i < balls; ++i)
        visible += (message[28 + balls * 12 + i / 8] >> (i % 8)) & 1;
      std::printf("frame %u balls=%u visible=%d B=%g\n", webtest::u32At(message, 8),
                  balls, visible, double(webtest::f32At(message, 12)));
      ++framesSeen;
      if (framesSeen < frames) client.sendText("{\"t\":\"ready\"}");
    }
    std::fflush(stdout);
  }
  return 0;
}
