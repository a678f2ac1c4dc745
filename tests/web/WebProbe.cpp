// web_probe PORT --get TARGET: one GET request; prints "status N".
// web_probe PORT --control LABEL [PATH]: a control click (below), then one
// frame; PATH is the stream's, with the token where the view needs one.
// web_probe PORT [TARGET [FRAMES]]: connects to a web view's stream as a
// page does, reads the scene and FRAMES frames (asking for each), and
// prints one line for each: "scene balls=N perComputer=P", "group ...",
// "frame F balls=N visible=V B=b origin=O digest=D" (O: balls exactly at
// the origin; D: FNV-1a of the positions' bytes, equal on two computers
// only when every position is equal to the bit) (WEB_PROBE_JSON set: the
// scene's whole JSON too). Exit 0 when all came, 1 otherwise.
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
  // web_probe PORT --control LABEL: sends one control click, then reads as
  // for one frame.
  const bool control = argc > 3 && std::string(argv[2]) == "--control";
  const std::string target = control ? (argc > 4 ? argv[4] : "/stream") : argc > 2 ? argv[2] : "/stream";
  const int frames = control ? 1 : argc > 3 ? std::atoi(argv[3]) : 1;
  webtest::StreamClient client;
  // As the page served from this port: a view with --web-control takes
  // only its own page's origin.
  if (!client.open(port, target, "http://127.0.0.1:" + std::to_string(port))) {
    std::printf("refused %d %s\n", client.refusedStatus(),
                client.refusedBody().c_str());
    return 1;
  }
  if (control)
    client.sendText(std::string("{\"t\":\"control\",\"label\":\"") + argv[3] + "\"}");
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
      int origin = 0;
      uint32_t digest = 2166136261u;
      for (uint32_t i = 0; i < balls * 12 && 28 + i < message.size(); ++i) {
        digest = (digest ^ message[28 + i]) * 16777619u;
      }
      for (uint32_t i = 0; i < balls; ++i) {
        bool zero = true;
        for (uint32_t c = 0; c < 3; ++c) zero = zero && webtest::f32At(message, 28 + i * 12 + c * 4) == 0.0f;
        origin += zero ? 1 : 0;
      }
      std::printf("frame %u balls=%u visible=%d B=%g origin=%d digest=%08x\n",
                  webtest::u32At(message, 8), balls, visible,
                  double(webtest::f32At(message, 12)), origin, digest);
      ++framesSeen;
      if (framesSeen < frames) client.sendText("{\"t\":\"ready\"}");
    }
    std::fflush(stdout);
  }
  return 0;
}
