#pragma once

// The daemon's SDP queries on remote classic devices, one at a time, through the stack's SDP
// client: a FIFO of queries, each opening the SDP channel, running its state machine (the
// device-to-device lookup, a full discovery followed by Device ID and the SDP server record, the
// cheaper ServiceDatabaseState check, the RFCOMM-channel refresh), closing the channel and
// reporting one result to its owner. What is learned lands in the device's SDP cache. It also
// answers the SDP server's admission callback for incoming channels.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "Server/core/PeerSlots.h"
#include "Server/managers/Device.h"
#include "stack/profiles/sdp_dataelem.h"

class SdpQuery;

class SdpQueryOwner {
  public:
    virtual ~SdpQueryOwner() = default;
    virtual void queryFinished(SdpQuery* query, int result) = 0;
};

enum SdpQueryState {
    SDP_IDLE_STATE = 0,
    SDP_CONNECT_STATE = 1,
    SDP_SEARCH_STATE = 2,
    SDP_SEARCH_D2D_STATE = 3,
    SDP_DID_STATE = 4,
    SDP_DATABASE_QUERY_STATE = 5,
    SDP_DATABASE_REMOTE_STATE_NOT_FOUND = 6,
    SDP_DATABASE_CACHE_UPDATE_REQUIRED = 7,
    SDP_DATABASE_VERIFY_COMPLETE_STATE = 8,
    SDP_DATABASE_RFCOMM_UPDATE_STATE = 9,
    SDP_DISCONNECT_STATE = 10,
};

enum SdpParserState {
    SDP_PARSER_IDLE_STATE = 0,
    SDP_PARSER_FOUND_SERVICE_CLASS_STATE = 1,
    SDP_PARSER_FOUND_ATTRIBUTE_ID_STATE = 2,
    SDP_PARSER_FOUND_RFCOMM_UUID_STATE = 3,
};

const char* sdpStateName(int state);
const char* sdpParserStateName(int state);

// One query of one device, made by the SDP manager and destroyed when finished.
class SdpQuery {
  public:
    explicit SdpQuery(Device* device) : device_(device) {}
    ~SdpQuery();
    SdpQuery(const SdpQuery&) = delete;
    SdpQuery& operator=(const SdpQuery&) = delete;

    Device* device() const { return device_; }
    SdpQueryOwner* owner();
    void setOwner(SdpQueryOwner* owner);
    // Takes the owner off (null afterwards) and returns it.
    SdpQueryOwner* takeOwner();
    // Tells the owner once, if there still is one: a detach cannot cross the call.
    void notifyOwner(int result);
    int result();
    void setResult(int result);
    int state();
    void setState(int state);
    int parserState();
    void setParserState(int state);

    // Service-class UUIDs still to ask RFCOMM channels for (deep copies, freed here).
    std::deque<OI_DATAELEM> uuids;
    int remoteDatabaseState = -1;
    int rfcommChannel = -1;

  private:
    std::recursive_mutex lock_;
    Device* device_;
    SdpQueryOwner* owner_ = nullptr;
    int result_ = 0;
    int state_ = SDP_IDLE_STATE;
    int parserState_ = SDP_PARSER_IDLE_STATE;
};

// What the query client asks of other managers, set by the daemon's wiring (tests set their own).
struct SdpQueryClientPeers {
    // A phone or portable player opened an SDP channel to us (the SDP manager's incoming path).
    std::function<void(const BD_ADDR&)> incomingSdp;
    // The link policy of a device's ACL link (the stack manager's controller events).
    std::function<void(const BD_ADDR&)> applyLinkPolicy;
    void forEachSlot(const SlotVisitor& visit) const {
        visit("incomingSdp", incomingSdp != nullptr);
        visit("applyLinkPolicy", applyLinkPolicy != nullptr);
    }
};

class SdpQueryClient {
  public:
    static void enqueue(SdpQuery* query, SdpQueryOwner* owner);
    static void clearQueue(bool keepCurrent);
    static void setQueriesAllowed(bool allowed);
    static bool isQueryRunning();
    static void registerStackCallbacks();
    static void stackWillStop();
    static bool incomingConnection(const BD_ADDR& address);
    static void setPeers(SdpQueryClientPeers peers);
    static SdpQueryClientPeers peers();
    // Takes the current query's owner off and returns it (null when none or already told).
    static SdpQueryOwner* detachCurrent();
    // The current query (tests and the statedump).
    static SdpQuery* currentQuery();
    // Forgets everything without reporting (tests, between runs).
    static void reset();

    // At most this many record handles are read per search.
    static constexpr uint16_t kMaxRecords = 48;
};
