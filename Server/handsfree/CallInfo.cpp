#include "Server/handsfree/CallInfo.h"

#include <algorithm>
#include <set>

namespace BT {

void CallInfo::reset() {
    index = 0;
    outgoing = conferenced = false;
    state = kCallStateUndetermined;
    number.reset();
    name.clear();
}

bool CallInfo::statesDiffer(const CallInfo& o) const {
    return identifier != o.identifier || index != o.index || outgoing != o.outgoing ||
           conferenced != o.conferenced || state != o.state;
}

}  // namespace BT

std::string describeCall(const BT::CallInfo& call) {
    static const char* const kStates[] = {"active", "held", "dialing", "alerting", "incoming", "waiting", "voicemail"};
    const char* state =
        call.state >= BT::kCallStateActive && call.state <= BT::kCallStateVirtual ? kStates[call.state - 1] : "unknown";
    return "[#" + std::to_string(call.index) + ": " + (call.outgoing ? "Outgoing to " : "Incoming from ") +
           call.number.getDisplayText() + " \"" + call.name + "\" (" + state + (call.conferenced ? ", conf" : "") +
           ")]";
}

void CallList::remove(size_t position) {
    if (position < fCalls.size()) fCalls.erase(fCalls.begin() + static_cast<std::ptrdiff_t>(position));
}

size_t CallList::findByIdentifier(const UUID& identifier) const {
    auto it = std::find_if(fCalls.begin(), fCalls.end(),
                           [&](const BT::CallInfo& c) { return c.identifier == identifier; });
    return static_cast<size_t>(it - fCalls.begin());
}

size_t CallList::findByIndex(uint32_t index) const {
    auto it =
        std::find_if(fCalls.begin(), fCalls.end(), [&](const BT::CallInfo& c) { return c.index == index; });
    return static_cast<size_t>(it - fCalls.begin());
}

uint32_t CallList::nextFreeIndex() const {
    std::set<uint32_t> used;
    for (const auto& c : fCalls) used.insert(c.index);
    uint32_t i = 1;
    while (used.count(i)) ++i;
    return i;
}

size_t CallList::countState(uint32_t state) const {
    return static_cast<size_t>(
        std::count_if(fCalls.begin(), fCalls.end(), [&](const BT::CallInfo& c) { return c.state == state; }));
}

size_t CallList::countHeld() const {
    return countState(BT::kCallStateHeld);
}
size_t CallList::countActive() const {
    return countState(BT::kCallStateActive);
}
size_t CallList::countOutgoing() const {
    return countState(BT::kCallStateDialing) + countState(BT::kCallStateAlerting);
}
bool CallList::hasWaiting() const {
    return countState(BT::kCallStateWaiting) != 0;
}
bool CallList::hasIncoming() const {
    return countState(BT::kCallStateIncoming) != 0;
}
bool CallList::hasDialing() const {
    return countState(BT::kCallStateDialing) != 0;
}
bool CallList::hasAlerting() const {
    return countState(BT::kCallStateAlerting) != 0;
}

bool CallList::statesDiffer(const CallList& other) const {
    if (fCalls.size() != other.fCalls.size()) return true;
    for (size_t i = 0; i < fCalls.size(); ++i)
        if (fCalls[i].statesDiffer(other.fCalls[i])) return true;
    return false;
}

std::string CallList::describeCallList() const {
    std::string s = "[ ";
    for (size_t i = 0; i < fCalls.size(); ++i) {
        if (i) s += ", ";
        s += describeCall(fCalls[i]);
    }
    return s + " ]";
}
