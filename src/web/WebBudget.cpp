// The web view's budget of connections: counts, shares and who makes room
// (the scheme is in WebBudget.h).
#include "WebBudget.h"

namespace vweb {

// Admission runs in two passes, the address's share first and then the total, and an eviction in
// either is booked through release() before the new connection is entered. A refusal returns with
// id still 0. Only HTTP connections are measured against the address's share here: with a share of
// 16, an address holding 16 of them and 3 streams is full because of the 16.
WebBudget::Admission WebBudget::admitConnection(const std::string &address,
                                                bool loopback,
                                                Clock::time_point now) {
  Admission admission;
  const bool limited = !loopback || limits.limitLoopback;
  if (limited) {
    const auto use = addresses.find(address);
    if (use != addresses.end() && use->second.http >= limits.connectionsPerAddress) {
      admission.evict = oldestWaiting(&address);
      if (!admission.evict) return admission;
      // This may erase the address's entry, so use must not be read afterwards; the increment at
      // the end looks the entry up again, creating it at zero if needed.
      release(admission.evict);
    }
  }
  if (int(connections.size()) >= limits.connections) {
    // Room made within the address already freed a place in the total.
    admission.evict = oldestWaiting(nullptr);
    if (!admission.evict) return admission;
    release(admission.evict);
  }
  Connection connection;
  connection.address = address;
  connection.limited = limited;
  connection.waitingSince = now;
  admission.id = nextId++;
  connections.emplace(admission.id, std::move(connection));
  ++addresses[address].http;
  return admission;
}

void WebBudget::setWaiting(Id id, bool waiting, Clock::time_point now) {
  const auto found = connections.find(id);
  if (found == connections.end() || found->second.stream) return;
  // Only the change to waiting sets the time, so repeated calls with true do not make a connection
  // look younger to oldestWaiting().
  if (waiting && !found->second.waiting) found->second.waitingSince = now;
  found->second.waiting = waiting;
}

WebBudget::StreamAnswer WebBudget::canStream(Id id) const {
  const auto found = connections.find(id);
  if (found == connections.end()) return STREAM_FULL;
  const Connection &connection = found->second;
  // An existing stream is answered before the caps, as it already holds its place.
  if (connection.stream) return STREAM_OK;
  if (streams >= limits.browsers) return STREAM_FULL;
  const auto use = addresses.find(connection.address);
  if (connection.limited && use != addresses.end() &&
      use->second.streams >= limits.browsersPerAddress)
    return STREAM_ADDRESS_FULL;
  return STREAM_OK;
}

WebBudget::StreamAnswer WebBudget::admitStream(Id id) {
  const StreamAnswer answer = canStream(id);
  if (answer != STREAM_OK) return answer;
  Connection &connection = connections.at(id);
  // Without this a second call would move the same connection between the counters twice.
  if (connection.stream) return STREAM_OK;
  AddressUse &use = addresses[connection.address];
  connection.stream = true;
  connection.waiting = false;
  // The connection leaves its address's HTTP share but stays in the total: at 16 of 16, one
  // upgrade leaves 15 and lets another HTTP connection in without an eviction.
  --use.http;
  ++use.streams;
  ++streams;
  return STREAM_OK;
}

void WebBudget::release(Id id) {
  const auto found = connections.find(id);
  if (found != connections.end()) forget(found);
}

int WebBudget::streamsOfAddressOf(Id id) const {
  const auto found = connections.find(id);
  if (found == connections.end()) return 0;
  const auto use = addresses.find(found->second.address);
  return use == addresses.end() ? 0 : use->second.streams;
}

WebBudget::Id WebBudget::oldestWaiting(const std::string *address) const {
  Id oldest = 0;
  Clock::time_point since = Clock::time_point::max();
  for (const auto &entry : connections) {
    const Connection &connection = entry.second;
    if (connection.stream || !connection.waiting) continue;
    if (address && connection.address != *address) continue;
    // Ids rise and the map is ordered by them, so on equal times the strict comparison keeps the
    // earliest admitted.
    if (connection.waitingSince < since) {
      since = connection.waitingSince;
      oldest = entry.first;
    }
  }
  return oldest;
}

void WebBudget::forget(std::map<Id, Connection>::iterator found) {
  const auto use = addresses.find(found->second.address);
  if (use != addresses.end()) {
    if (found->second.stream) {
      --use->second.streams;
      --streams;
    } else {
      --use->second.http;
    }
    // Dropping entries with no connections left keeps the map from growing with every address ever
    // seen.
    if (use->second.http == 0 && use->second.streams == 0) addresses.erase(use);
  }
  // Erased last, since the address and stream flag above are read through found.
  connections.erase(found);
}

}  // namespace vweb
