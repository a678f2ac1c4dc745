// The web view's binding: the scene description, the frame of each tick,
// the group's computers and lines, and the page's control clicks.
#include "WebView.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <tuple>

#include <Inventor/SbLinear.h>
#include <Inventor/SoPrimitiveVertex.h>
#include <Inventor/actions/SoCallbackAction.h>
#include <Inventor/nodes/SoPerspectiveCamera.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoShape.h>
#include <Inventor/nodes/SoTranslation.h>

#include "Ball.h"
#include "Overlay.h"
#include "Palette.h"
#include "SharedParameters.h"
#include "Parameters.h"
#include "Readouts.h"
#include "RunControl.h"
#include "Settings.h"
#include "SoBallRoot.h"
#include "SoComputer.h"
#include "SoNetwork.h"
#include "SoWebServer.h"
#include "LeftComputers.h"
#include "Tick.h"
#include "World.h"

namespace {

// The console lines about the group that the page lists, newest last.
constexpr size_t GROUP_EVENTS_KEPT = 8;
// The radius of every ball's sphere (Ball.cpp).
constexpr float BALL_RADIUS = 0.1f;
// Colours drawn by blockColour: blocks beyond share the last.
constexpr int BLOCK_COLOURS = 5;
constexpr size_t ADDRESS_TEXT_SIZE = 16;

std::unique_ptr<vweb::SoWebServer> server;
// The closed group's token for the page's address ("" in an open group).
std::string webToken;
std::deque<std::string> groupEvents;
uint32_t tickCount = 0;
vweb::Bytes lastGroup;
// What the last group message was made from: the group's computer count
// and the number of lines noted so far.
int describedComputers = -1;
bool describedPaused = false;
bool (*controlHandler)(const std::string &) = nullptr;
uint64_t eventsNoted = 0;
uint64_t eventsDescribed = 0;
vweb::SbWebFrame frame;
// Addresses of the starting computers, kept once seen: a computer that left
// is still listed, as absent.
std::map<uint64_t, std::string> knownAddresses;

std::string addressText(const SbInetAddr &address) {
  char ip[ADDRESS_TEXT_SIZE];
  if (!tnIP2Str(address.getIP(), ip, ADDRESS_TEXT_SIZE))
    std::snprintf(ip, sizeof ip, "???");
  // A computer that could not listen has no port anyone could join at.
  if (address.getPort() == 0) return std::string(ip) + " (not listening)";
  return std::string(ip) + ":" + std::to_string(address.getPort());
}

// Triangles of the machine, one part for each shape and material, in world
// coordinates. The parts under detailGeometry are the ones the simple view
// leaves out.
class MachineCollector {
public:
  std::vector<vweb::SbWebPart> collect() {
    SoCallbackAction action;
    action.addTriangleCallback(SoShape::getClassTypeId(), triangle, this);
    // simpleGeometry holds detailGeometry below its inner switch; its
    // triangles are taken from detailGeometry itself, marked as detail.
    if (detailGeometry) {
      detail = true;
      action.apply(detailGeometry);
    }
    if (simpleGeometry) {
      detail = false;
      action.apply(simpleGeometry);
    }
    std::vector<vweb::SbWebPart> parts;
    for (auto &entry : byKey) parts.push_back(std::move(entry.second));
    std::stable_sort(parts.begin(), parts.end(),
                     [](const vweb::SbWebPart &a, const vweb::SbWebPart &b) {
                       return a.detail < b.detail;
                     });
    return parts;
  }

private:
  using Key = std::tuple<bool, int, int>;  // detail, part, material index

  static void triangle(void *data, SoCallbackAction *action,
                       const SoPrimitiveVertex *v1, const SoPrimitiveVertex *v2,
                       const SoPrimitiveVertex *v3) {
    static_cast<MachineCollector *>(data)->add(action, v1, v2, v3);
  }

  void add(SoCallbackAction *action, const SoPrimitiveVertex *v1,
           const SoPrimitiveVertex *v2, const SoPrimitiveVertex *v3) {
    const SoPath *path = action->getCurPath();
    // The simple view's own triangles only: the detail parts were taken.
    if (!detail && detailGeometry && path->containsNode(detailGeometry)) return;
    // The part: the child of the traversal's root it lies under.
    const int part = path->getLength() > 1 ? path->getIndex(1) : 0;
    const int materialIndex = v1->getMaterialIndex();
    const Key key(detail, part, materialIndex);
    auto found = byKey.find(key);
    if (found == byKey.end()) {
      vweb::SbWebPart fresh;
      fresh.name = std::string(detail ? "detail " : "simple ") +
                   std::to_string(part);
      SbColor ambient, diffuse, specular, emission;
      float shininess, transparency;
      action->getMaterial(ambient, diffuse, specular, emission, shininess,
                          transparency, materialIndex);
      fresh.detail = detail;
      const SbColor dark = classroomMachineColour(diffuse);
      for (int i = 0; i < 3; ++i) {
        fresh.color[i] = diffuse[i];
        fresh.emissive[i] = emission[i];
        fresh.classroomColor[i] = dark[i];
      }
      fresh.transparency = transparency;
      found = byKey.emplace(key, std::move(fresh)).first;
    }
    vweb::SbWebPart &target = found->second;
    const SbMatrix &model = action->getModelMatrix();
    const SbMatrix normalMatrix = model.inverse().transpose();
    // A mirroring transform turns the triangle's winding around.
    const bool mirrored = model.det3() < 0;
    const SoPrimitiveVertex *corners[3] = {v1, mirrored ? v3 : v2,
                                           mirrored ? v2 : v3};
    for (const SoPrimitiveVertex *corner : corners) {
      SbVec3f point, normal;
      model.multVecMatrix(corner->getPoint(), point);
      normalMatrix.multDirMatrix(corner->getNormal(), normal);
      if (normal.length() > 0) normal.normalize();
      const uint32_t index = uint32_t(target.positions.size() / 3);
      for (int i = 0; i < 3; ++i) {
        target.positions.push_back(point[i]);
        target.normals.push_back(normal[i]);
      }
      target.indices.push_back(index);
    }
  }

  bool detail = false;
  std::map<Key, vweb::SbWebPart> byKey;
};

vweb::SbWebScene describeScene(bool control) {
  vweb::SbWebScene scene;
  scene.machine = MachineCollector().collect();
  scene.balls = uint32_t(allBalls.getLength());
  scene.perComputer = uint32_t(std::max(particleCount, 1));
  scene.radius = BALL_RADIUS;
  const int blocks =
      std::max(1, int((scene.balls + scene.perComputer - 1) / scene.perComputer));
  for (int k = 0; k < std::max(blocks, BLOCK_COLOURS); ++k) {
    float rgb[3];
    blockColour(k, rgb);
    scene.blockColors.push_back({rgb[0], rgb[1], rgb[2]});
    const SbColor light = classroomParticleColour(k);
    scene.classroomBlockColors.push_back({light[0], light[1], light[2]});
  }
  if (sceneCamera) {
    const SbVec3f position = sceneCamera->position.getValue();
    const SbRotation orientation = sceneCamera->orientation.getValue();
    float q0, q1, q2, q3;
    orientation.getValue(q0, q1, q2, q3);
    for (int i = 0; i < 3; ++i) scene.cameraPosition[i] = position[i];
    scene.cameraOrientation[0] = q0;
    scene.cameraOrientation[1] = q1;
    scene.cameraOrientation[2] = q2;
    scene.cameraOrientation[3] = q3;
    scene.focalDistance = sceneCamera->focalDistance.getValue();
  }
  scene.control = control;
  scene.particleMass = float(lesson::particleMass);
  scene.particleCharge = float(lesson::particleCharge);
  return scene;
}

vweb::SbWebGroup describeGroup(SoDistributionGroup *group) {
  vweb::SbWebGroup description;
  const std::vector<uint64_t> &starting = rememberedStartingComputers();
  for (size_t k = 0; k < starting.size(); ++k) {
    vweb::SbWebComputer computer;
    computer.index = uint32_t(k);
    computer.block = uint32_t(k);
    computer.present = false;
    for (int i = 0; group && i < group->computer.getLength(); ++i) {
      SoComputer *member = group->computer[i];
      if (member->getId() != starting[k]) continue;
      computer.present = true;
      knownAddresses[starting[k]] = addressText(member->getAddress());
    }
    const auto known = knownAddresses.find(starting[k]);
    computer.address = known != knownAddresses.end() ? known->second : "?";
    description.computers.push_back(std::move(computer));
  }
  description.events.assign(groupEvents.begin(), groupEvents.end());
  description.paused = groupPaused();
  return description;
}

void fillFrame(vweb::SbWebFrame &out) {
  const int balls = allBalls.getLength();
  out.frame = tickCount;
  out.magneticField = magneticField;
  out.electricField = electricField;
  out.ratio = ratio;
  out.lessonTime = float(lessonTime());
  out.positions.resize(size_t(balls) * 3);
  out.visible.assign((size_t(balls) + 7) / 8, 0);
  SoBallRoot *root =
      ballRoot && ballRoot->isOfType(SoBallRoot::getClassTypeId())
          ? static_cast<SoBallRoot *>(ballRoot)
          : nullptr;
  for (int i = 0; i < balls; ++i) {
    const SbVec3f p = allBalls[i]->myTranslation->translation.getValue();
    out.positions[size_t(i) * 3] = p[0];
    out.positions[size_t(i) * 3 + 1] = p[1];
    out.positions[size_t(i) * 3 + 2] = p[2];
    if (!root || !root->isHidden(i)) out.visible[size_t(i) / 8] |= uint8_t(1u << (i % 8));
  }
}

}  // namespace

bool openWebView(const WebViewSettings &settings) {
  if (settings.port <= 0 || server) return true;
  vweb::SoWebServer::Config config;
  config.port = uint16_t(settings.port);
  config.files = vweb::builtInPageFiles();
  config.control = settings.control;
  // An observer without a window waits for news between its ticks: a
  // browser's wish is news too.
  config.wake = [] { SoNetwork::wakeUp(); };
  // The address is printed with this machine's IP address, which the
  // server takes as its own with its port, as it takes localhost; only a
  // name (a proxy's) would need adding to config.hosts.
  // Steering needs the token in an open group too: the printed address is
  // then the only way to a page that steers.
  if (settings.closedGroup || settings.control) {
    config.token = vweb::makeWebToken();
    if (config.token.empty()) {
      std::fprintf(stderr, "Cannot start the web view: no random token.\n");
      return false;
    }
  }
  webToken = config.token;
  server = std::make_unique<vweb::SoWebServer>(std::move(config));
  std::string error;
  if (!server->start(error)) {
    const int other = settings.port < 65535 ? settings.port + 1 : 8080;
    if (error.find("already in use") != std::string::npos)
      error = "another program, perhaps another Velotrix, has it";
    else if (error.find("ermission") != std::string::npos)
      error = "a port below 1024 needs administrator rights";
    std::fprintf(stderr,
                 "Cannot start the web view on port %d: %s. Start again "
                 "with another port for the web view, for example --web "
                 "%d.\n",
                 settings.port, error.c_str(), other);
    server.reset();
    return false;
  }
  return true;
}

bool startWebView(const WebViewSettings &settings, const std::string &hostText) {
  if (settings.port <= 0) return true;
  if (!openWebView(settings)) return false;
  server->setScene(vweb::encodeScene(describeScene(settings.control)));
  lastGroup.clear();
  describedComputers = -1;
  feedWebView();
  std::printf("Open http://%s:%d/%s in a browser to watch this group.\n",
              hostText.c_str(), int(server->getPort()),
              webToken.empty() ? "" : ("?token=" + webToken).c_str());
  std::fflush(stdout);
  return true;
}

void feedWebView() {
  if (!server) return;
  ++tickCount;
  std::string label;
  bool stepped = false;
  while (server->takeControl(label)) {
    stepped = true;
    if (controlHandler && controlHandler(label)) continue;
    if (label == "Pause" || label == "Resume")
      requestPause(label == "Pause");
    else if (label == "Reset")
      requestReset();
    else
      stepSharedParameter(label.c_str());
  }
  // A step is a transaction the next process() hands on: a loop that waits
  // for news takes that turn at once.
  if (stepped) SoNetwork::wakeUp();

  // The group is described again only when its list or its lines changed:
  // a tick of a member may take microseconds.
  SoDistributionGroup *dg = SoNetwork::getDefaultDistributionGroup();
  const int computers = dg ? dg->computer.getLength() : 0;
  if (computers != describedComputers || eventsNoted != eventsDescribed ||
      groupPaused() != describedPaused) {
    describedComputers = computers;
    describedPaused = groupPaused();
    eventsDescribed = eventsNoted;
    vweb::Bytes group = vweb::encodeGroup(describeGroup(dg));
    if (group != lastGroup) {
      lastGroup = group;
      server->setGroup(std::move(group));
    }
  }
  // Nobody watching: nothing to make.
  if (server->getBrowserCount() == 0) return;
  fillFrame(frame);
  server->setFrame(vweb::encodeFrame(frame));
}

void setWebControlHandler(bool (*handler)(const std::string &)) {
  controlHandler = handler;
}

void stopWebView() {
  if (!server) return;
  server->stop();
  server.reset();
}

void noteGroupEvent(const std::string &line) {
  groupEvents.push_back(line);
  ++eventsNoted;
  while (groupEvents.size() > GROUP_EVENTS_KEPT) groupEvents.pop_front();
}
