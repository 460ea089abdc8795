#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Server/handsfree/PhoneNumber.h"
#include "platform/objects/UUID.h"

// A call's identifier: the call service's identifier of the call; all zero for the virtual call.
using UUID = platform::UUID;

namespace BT {

// Call states as the hands-free code uses them.
enum CallState : uint32_t {
    kCallStateUndetermined = 0,
    kCallStateActive = 1,
    kCallStateHeld = 2,
    kCallStateDialing = 3,
    kCallStateAlerting = 4,
    kCallStateIncoming = 5,
    kCallStateWaiting = 6,
    kCallStateVirtual = 7,
};

struct CallInfo {
    UUID identifier;
    uint32_t index = 0;  // as the hands-free unit sees it (+CLCC); 0 = not yet assigned
    bool outgoing = false;
    bool conferenced = false;
    uint32_t state = kCallStateUndetermined;
    PhoneNumber number;
    std::string name;

    CallInfo() = default;
    explicit CallInfo(const UUID& id) : identifier(id) { reset(); }
    // Everything but the identifier.
    void reset();
    // Identifier, index, direction, conference or state; number and name are not compared.
    bool statesDiffer(const CallInfo& other) const;
    friend bool operator==(const CallInfo&, const CallInfo&) = default;
};

}  // namespace BT

// One call for the log; the number and name are in it, so it is logged private.
std::string describeCall(const BT::CallInfo& call);

class CallList {
  public:
    using const_iterator = std::vector<BT::CallInfo>::const_iterator;

    void add(const BT::CallInfo& call) { fCalls.push_back(call); }
    void clear() { fCalls.clear(); }
    // Later calls move up one place; a position past the end is ignored.
    void remove(size_t position);
    // The position, or size() when there is none.
    size_t findByIdentifier(const UUID& identifier) const;
    size_t findByIndex(uint32_t index) const;
    uint32_t nextFreeIndex() const;
    size_t countHeld() const;
    size_t countActive() const;
    // Dialling or alerting.
    size_t countOutgoing() const;
    bool hasWaiting() const;
    bool hasIncoming() const;
    bool hasDialing() const;
    bool hasAlerting() const;
    bool statesDiffer(const CallList& other) const;
    std::string describeCallList() const;

    size_t size() const { return fCalls.size(); }
    bool empty() const { return fCalls.empty(); }
    const BT::CallInfo& operator[](size_t i) const { return fCalls[i]; }
    BT::CallInfo& operator[](size_t i) { return fCalls[i]; }
    const_iterator begin() const { return fCalls.begin(); }
    const_iterator end() const { return fCalls.end(); }
    friend bool operator==(const CallList&, const CallList&) = default;

    std::vector<BT::CallInfo> fCalls;

  private:
    size_t countState(uint32_t state) const;
};

struct OperatorStatus {
    int32_t mode = 0;  // 1 when the network is selected manually
    std::string name;
};

struct RegistrationStatus {
    bool registered = false;  // at home or roaming
    bool roaming = false;
};
