/*
 * Runs one SDP query at a time and writes what it learns into the query's device. enqueue makes a
 * query current or leaves it waiting, connectLocked opens the channel, and startStateMachineLocked
 * picks a device-to-device search, a full search or a short database check. The stack's result
 * callbacks then move the query on until disconnectLocked. The close leads through
 * handleDisconnected to finishQuery, which retries, or answers the owner and starts the next
 * query. The steps share the ClientState behind g(), whose serial lets posted work notice that its
 * connection attempt is over.
 */
#include "Server/managers/SdpQueryClient.h"

#include <cstring>
#include <map>
#include <vector>

#include "Server/core/Locks.h"
#include "Server/core/WorkQueue.h"
#include "Server/managers/DeviceAddress.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/SdpDataElement.h"
#include "Server/managers/StackManager.h"
#include "Server/platform/LogCategories.h"
#include "stack/classic/devmgr.h"
#include "stack/profiles/sdp_client.h"
#include "stack/profiles/sdp_server.h"

// Lock order: the stack lock may be held while the queue lock is taken, never the other way;
// stack callbacks arrive with the stack lock held, so nothing below takes it twice.

namespace {

platform::log::Log* sdpLog() {
    return logHandle(LogCategory::SDP);
}

constexpr int kRejectedLegacyKeyboard = 109;
constexpr int kConnectionTimeout = 307;
constexpr int kAlreadyConnected = 314;
constexpr int kCancelled = 308;

// Indexed by state value in sdpStateName, so the order must follow the state constants and a new
// state needs its name at the same position.
const char* const kStateNames[] = {
    "SDP_IDLE_STATE",
    "SDP_CONNECT_STATE",
    "SDP_SEARCH_STATE",
    "SDP_SEARCH_D2D_STATE",
    "SDP_DID_STATE",
    "SDP_DATABASE_QUERY_STATE",
    "SDP_DATABASE_REMOTE_STATE_NOT_FOUND",
    "SDP_DATABASE_CACHE_UPDATE_REQUIRED",
    "SDP_DATABASE_VERIFY_COMPLETE_STATE",
    "SDP_DATABASE_RFCOMM_UPDATE_STATE",
    "SDP_DISCONNECT_STATE",
};
const char* const kParserStateNames[] = {
    "SDP_PARSER_IDLE_STATE",
    "SDP_PARSER_FOUND_SERVICE_CLASS_STATE",
    "SDP_PARSER_FOUND_ATTRIBUTE_ID_STATE",
    "SDP_PARSER_FOUND_RFCOMM_UUID_STATE",
};

// The patterns and attribute lists of the queries.
const OI_DATAELEM kD2dUuid[1] = {OI_ELEMENT_UUID16(0x1115)};
const OI_DATAELEM kL2capUuid[1] = {OI_ELEMENT_UUID16(0x0100)};
const OI_DATAELEM kDeviceIdUuid[1] = {OI_ELEMENT_UUID16(0x1200)};
const OI_DATAELEM kSdpServerUuid[1] = {OI_ELEMENT_UUID16(0x1000)};
const OI_DATAELEM kD2dPattern = OI_ELEMENT_SEQ(kD2dUuid, 1);
// A service search matches records that contain the given UUID anywhere, and classic services name
// L2CAP (0x0100) in their protocol list, so this one search covers all services built on it.
const OI_DATAELEM kFullPattern = OI_ELEMENT_SEQ(kL2capUuid, 1);
const OI_DATAELEM kDeviceIdPattern = OI_ELEMENT_SEQ(kDeviceIdUuid, 1);
const OI_DATAELEM kSdpServerPattern = OI_ELEMENT_SEQ(kSdpServerUuid, 1);
// A 32-bit element in an attribute list is a range: the high half is the first ID and the low half
// the last, so this asks for 0x0000 to 0xFFFF.
const OI_DATAELEM kAllRange[1] = {OI_ELEMENT_UINT32(0x0000FFFF)};
const OI_DATAELEM kAllAttributes = OI_ELEMENT_SEQ(kAllRange, 1);
// Asks for 0x0000 to 0x0201 rather than for 0x0201 alone: parseDatabaseState has to meet the
// service class UUID of attribute 0x0001 before it accepts the state value.
const OI_DATAELEM kDatabaseStateRange[1] = {OI_ELEMENT_UINT32(0x00000201)};
const OI_DATAELEM kDatabaseStateAttributes = OI_ELEMENT_SEQ(kDatabaseStateRange, 1);
const OI_DATAELEM kProtocolListId[1] = {OI_ELEMENT_UINT16(0x0004)};
const OI_DATAELEM kProtocolListAttributes = OI_ELEMENT_SEQ(kProtocolListId, 1);
const OI_DATAELEM kSdpServerClass32 = OI_ELEMENT_UUID32(0x1000);
const OI_DATAELEM kRfcommUuid32 = OI_ELEMENT_UUID32(0x0003);
const OI_DATAELEM kSdpServerClass = OI_ELEMENT_UUID16(0x1000);

// Services whose RFCOMM channel is never asked for.
const uint16_t kSkippedRfcommServices[] = {0x1203, 0x1131, 0x1108, 0x1107, 0x1105, 0x111B, 0x1201, 0x1103};
const OI_UUID128 kAccessoryUuids[2] = {
    {0x00000000, {0xDE, 0xCA, 0xFA, 0xDE, 0xDE, 0xCA, 0xDE, 0xAF, 0xDE, 0xCA, 0xCA, 0xFE}},
    {0x02030302, {0x1D, 0x19, 0x41, 0x5F, 0x86, 0xF2, 0x22, 0xA2, 0x10, 0x6A, 0x0A, 0x77}},
};

// The current query's device: its record handles and connection attempts.
struct WorkRecord {
    Device* device = nullptr;
    uint32_t handles[SdpQueryClient::kMaxRecords] = {};
    uint16_t count = 0;
    uint16_t index = 0;
    // Counts retries, not connections: it is 0 during the first connect.
    int attempts = 0;
    // Set by stackWillStop; the query then ends without a retry and without taking the stack lock.
    bool stopping = false;
};

struct ClientState {
    std::recursive_mutex queueLock;
    std::deque<SdpQuery*> waiting;
    SdpQuery* current = nullptr;
    uint64_t serial = 0;  // of the current query: posted work of an earlier one is dropped
    // Lives from the first connect, through any retries, to the end of the query; null in between.
    WorkRecord* work = nullptr;
    std::mutex allowedLock;
    bool allowed = true;
    // The record being read.
    std::vector<OI_DATAELEM> classes;
    // Keyed by attribute ID and gathered over as many callbacks as one record takes. The elements
    // are owned here and released by clearRecordRead.
    std::map<uint16_t, OI_DATAELEM> attributes;
    bool accessoryProtocol = false;
    OI_DATAELEM rfcommPattern[2] = {};
    SdpQueryClientPeers peers;
};

ClientState& g() {
    // Never destroyed, so tasks and stack callbacks that run while the process exits still find
    // it.
    static ClientState* s = new ClientState();
    return *s;
}

SdpQuery* current() {
    std::lock_guard<std::recursive_mutex> l(g().queueLock);
    return g().current;
}

uint64_t currentSerial() {
    std::lock_guard<std::recursive_mutex> l(g().queueLock);
    return g().serial;
}

void setState(SdpQuery* q, int state) {
    if (q->state() != state)
        platform::log::logDefault(sdpLog(), "SDP Client State Change: %s -> %s\n", sdpStateName(q->state()),
                                  sdpStateName(state));
    q->setState(state);
}

void setParserState(SdpQuery* q, int state) {
    if (q->parserState() != state)
        platform::log::logDefault(sdpLog(), "SDP Client Parser State Change: %s -> %s\n",
                                  sdpParserStateName(q->parserState()), sdpParserStateName(state));
    q->setParserState(state);
}

// Elements do not free their own payloads, so each is released before its container is cleared.
void clearRecordRead() {
    ClientState& s = g();
    for (OI_DATAELEM& e : s.classes) freeSdpDataElement(&e);
    s.classes.clear();
    for (auto& [id, value] : s.attributes) freeSdpDataElement(&value);
    s.attributes.clear();
}

void dropWork() {
    std::lock_guard<std::recursive_mutex> l(g().queueLock);
    delete g().work;
    g().work = nullptr;
    clearRecordRead();
}

// ---- Steps (stack lock held) -----------------------------------------------------------------

void handleDisconnected(uint64_t serial);
void startStateMachineLocked();
void requestNextRecordLocked(SdpQuery* q);
void queryNextRfcommServiceLocked(SdpQuery* q);

// The end of a query is handled on the root queue because callers usually hold the stack lock,
// which handleDisconnected takes itself. Two reports of the same end carry the same serial; once
// the first has finished the query or reconnected, the serial has moved on and the second is
// dropped.
void postDisconnected() {
    const uint64_t serial = currentSerial();
    rootQueue().async([serial] { handleDisconnected(serial); });
}

void disconnectLocked(SdpQuery* q, int result) {
    // Stored before the disconnect, because the close callback carries no status of its own. If
    // the stack refuses the disconnect, the end is posted here, as no close may follow and the
    // query would stay current forever.
    q->setResult(result);
    setState(q, SDP_DISCONNECT_STATE);
    if (OI_SDPClient_Disconnect() != OI_OK) postDisconnected();
}

void connectComplete(OI_STATUS status) {
    SdpQuery* q = current();
    if (!q) return;
    if (status == OI_OK) {
        startStateMachineLocked();
        return;
    }
    // A failed connect has no channel to close, so the end is posted directly.
    q->setResult(StackManager::resultFromStatus(status, 10000));
    postDisconnected();
}

void channelClosed() {
    postDisconnected();
}

void connectLocked() {
    SdpQuery* q = current();
    if (!q) return;
    {
        std::lock_guard<std::recursive_mutex> l(g().queueLock);
        // Only the first connect creates the record. A retry finds it with its attempts count,
        // which is what bounds the retries.
        if (!g().work) {
            g().work = new WorkRecord();
            g().work->device = q->device();
        }
        // Work posted for an earlier attempt finds another serial.
        ++g().serial;
    }
    const int attempts = g().work->attempts;
    platform::log::logDefault(sdpLog(), "%{public}s SDP server for device %{private}s",
                              attempts == 0 ? "Connecting to" : "Retrying connection to",
                              q->device()->description().c_str());
    setState(q, SDP_CONNECT_STATE);
    OI_STATUS s = OI_SDPClient_Connect(connectComplete, channelClosed, &q->device()->address());
    if (s != OI_OK) {
        platform::log::logError(sdpLog(), "SDP connection to device %{private}s failed with result %u",
                                q->device()->description().c_str(), unsigned(s));
        q->setResult(StackManager::resultFromStatus(s, 10000));
        postDisconnected();
    }
}

void serviceSearchResult(const OI_UINT32* handles, OI_UINT16 count, OI_STATUS status) {
    SdpQuery* q = current();
    WorkRecord* w = g().work;
    if (!q || !w) {
        platform::log::logError(sdpLog(), "Service Attribute response received on already freed SDP client");
        return;
    }
    platform::log::logDefault(sdpLog(), "Service search response with %d records, status %u with state %s",
                              int(count), unsigned(status), sdpStateName(q->state()));
    if (status != OI_OK) {
        platform::log::logError(sdpLog(), "Response returned status = %u", unsigned(status));
        disconnectLocked(q, 1);
        return;
    }
    if (count == 0) {
        platform::log::logDefault(sdpLog(), "Service search yields no records, we're done");
        // No match counts as success. This also holds for the later searches: a device without a
        // Device ID record ends its query here with 0, before the SDP server's record is asked
        // for.
        disconnectLocked(q, 0);
        return;
    }
    // Bounds the copy to the room in handles, whatever count the stack reports.
    w->count = count > SdpQueryClient::kMaxRecords ? SdpQueryClient::kMaxRecords : count;
    memcpy(w->handles, handles, w->count * sizeof(uint32_t));
    // Each search of the query reuses the same handle list, so the walk starts again from the
    // first.
    w->index = 0;
    requestNextRecordLocked(q);
}

// The state moves only when the request was accepted; after a failure the query is still in its
// former state. The same result callback serves each search, and the state tells them apart.
OI_STATUS search(SdpQuery* q, const OI_DATAELEM* pattern, int state) {
    OI_STATUS s = OI_SDPClient_ServiceSearch(serviceSearchResult, SdpQueryClient::kMaxRecords, pattern);
    if (s == OI_OK) setState(q, state);
    return s;
}

void attributeResult(const OI_DATAELEM* seq, OI_BOOL more, OI_STATUS status);

// Asks for the record at index or, once the list is used up, moves to the next phase. With count
// 2, indexes 0 and 1 send a request and index 2 reaches the switch. A full query goes from all
// services to Device ID and then to the SDP server's own record.
void requestNextRecordLocked(SdpQuery* q) {
    WorkRecord* w = g().work;
    platform::log::logDefault(sdpLog(), "Issuing attribute request service-index [current %d, total %d], state %s",
                              int(w->index), int(w->count), sdpStateName(q->state()));
    if (w->index < w->count) {
        OI_STATUS s = OI_SDPClient_ServiceAttributeRequest(attributeResult, w->handles[w->index], &kAllAttributes);
        if (s != OI_OK) {
            platform::log::logError(sdpLog(), "Attribute request failed with status %u", unsigned(s));
            disconnectLocked(q, 1);
        }
        return;
    }
    OI_STATUS s;
    switch (q->state()) {
        case SDP_SEARCH_D2D_STATE:
            platform::log::logDefault(sdpLog(), "D2D look up complete");
            disconnectLocked(q, 0);
            break;
        case SDP_DATABASE_QUERY_STATE:
            platform::log::logDefault(sdpLog(), "Database state lookup complete");
            disconnectLocked(q, 0);
            break;
        case SDP_DID_STATE:
            platform::log::logDefault(sdpLog(), "DID complete, start service discovery class search");
            // Reading the SDP server's record last stores its attributes with the device. If
            // 0x0201 is among them, the next query can compare database states instead of
            // searching in full.
            s = search(q, &kSdpServerPattern, SDP_DATABASE_QUERY_STATE);
            if (s != OI_OK) {
                platform::log::logError(sdpLog(), "Failed to issue DID service search with status %u", unsigned(s));
                disconnectLocked(q, 1);
            }
            break;
        default:
            platform::log::logDefault(sdpLog(), "Found all services, starting DID while in state %s",
                                      sdpStateName(q->state()));
            s = search(q, &kDeviceIdPattern, SDP_DID_STATE);
            if (s != OI_OK) {
                platform::log::logError(sdpLog(), "Error while executing DID %u", unsigned(s));
                disconnectLocked(q, 1);
            }
            break;
    }
}

void attributeResult(const OI_DATAELEM* seq, OI_BOOL more, OI_STATUS status) {
    SdpQuery* q = current();
    WorkRecord* w = g().work;
    if (!q || !w) {
        platform::log::logError(sdpLog(), "Service Attribute response received on already freed SDP client");
        return;
    }
    platform::log::logDefault(sdpLog(), "Service attribute response, more %d, state is %s", int(more != FALSE),
                              sdpStateName(q->state()));
    ClientState& st = g();
    if (status != OI_OK) {
        platform::log::logError(sdpLog(), "Service attribute response error with status %u, need to disconnect",
                                unsigned(status));
        clearRecordRead();
        // The SDP server's record is the last one wanted and the others are already stored, so its
        // absence still ends the query with 0.
        if (status == OI_SDP_INVALID_SERVICE_RECORD_HANDLE && q->state() == SDP_DATABASE_QUERY_STATE) {
            disconnectLocked(q, 0);
            return;
        }
        // Records are dropped only while the cache version is 0; with another version the device
        // keeps what it has.
        if (q->device()->getSdpCacheVersion() == 0) q->device()->clearSdpRecords();
        disconnectLocked(q, 1);
        return;
    }
    // The list alternates attribute ID and value. With an odd count the pairs cannot be trusted to
    // line up, so this part is skipped as a whole, but the query goes on.
    if (seq->size % 2) {
        platform::log::logError(sdpLog(), "This is weird, there are an odd number of elements in this sdp query %d",
                                int(seq->size));
    } else {
        // A list of four elements gives the pairs (0, 1) and (2, 3).
        for (OI_UINT16 i = 0; i + 1 < seq->size; i += 2) {
            const OI_DATAELEM& id = seq->value.list[i];
            const OI_DATAELEM& value = seq->value.list[i + 1];
            if (id.type != OI_DATAELEM_UINT) {
                platform::log::logError(sdpLog(), "AttributeID wasn't a UINT, skipping");
                continue;
            }
            // 0x0001 is the service class list. Its UUIDs are kept apart from the other attributes
            // because the record is stored once under each of them. A value that is not a filled
            // sequence is treated as an ordinary attribute.
            if (id.value.uint == 0x0001 && value.type == OI_DATAELEM_SEQ && value.size > 0) {
                for (OI_UINT16 k = 0; k < value.size; ++k) {
                    const OI_DATAELEM& c = value.value.list[k];
                    if (c.type != OI_DATAELEM_UUID) continue;
                    OI_DATAELEM copy{};
                    // Copied because the record may arrive over several callbacks and is stored
                    // only after the last one.
                    if (!copySdpDataElement(&copy, &c)) continue;
                    platform::log::logDefault(sdpLog(), "Found service class %{public}s",
                                              OI_DataElement_UuidName(&copy));
                    st.classes.push_back(copy);
                }
                continue;
            }
            OI_DATAELEM copy{};
            if (!copySdpDataElement(&copy, &value)) continue;
            auto it = st.attributes.find(uint16_t(id.value.uint));
            if (it != st.attributes.end()) {
                // When an ID comes twice the later value wins; the earlier one must be freed,
                // since the assignment would lose its payload.
                freeSdpDataElement(&it->second);
                it->second = copy;
            } else {
                st.attributes.emplace(uint16_t(id.value.uint), copy);
            }
        }
    }
    // Nothing reaches the device until the last part is in. The answer to the continued request
    // comes back to this callback and adds to the same lists.
    if (more) {
        OI_STATUS s = OI_SDPClient_ContinueRequest();
        if (s != OI_OK) {
            // What was gathered of the record goes: it is incomplete.
            platform::log::logError(sdpLog(), "Attribute request failed with status %u", unsigned(s));
            clearRecordRead();
            disconnectLocked(q, 1);
        }
        return;
    }
    // A record with two service classes is stored under both with the same attributes; one without
    // a class UUID is not stored at all.
    for (const OI_DATAELEM& c : st.classes) q->device()->setSdpAttributes(c, st.attributes);
    clearRecordRead();
    // One record is enough in this state, so remaining handles are not asked for.
    if (q->state() == SDP_DATABASE_QUERY_STATE) {
        platform::log::logDefault(sdpLog(), "Database state lookup complete");
        disconnectLocked(q, 0);
        return;
    }
    ++w->index;
    requestNextRecordLocked(q);
}

// Depth first, children in order.
void parseDatabaseState(SdpQuery* q, const OI_DATAELEM* e) {
    // A small state machine over the flattened tree: the SDP server's class UUID, then the integer
    // 0x0201, then the next integer as the value. For [0x0001, [UUID 0x1000], 0x0201, 7] the
    // 0x0001 is ignored, the UUID and 0x0201 each advance the parser state, and 7 is stored before
    // the parser returns to idle. Integers above 4 bytes are passed over, as their value sits
    // behind a pointer.
    if (e->type == OI_DATAELEM_UUID) {
        if (OI_DataElement_UuidEqual(e, &kSdpServerClass32)) setParserState(q, SDP_PARSER_FOUND_SERVICE_CLASS_STATE);
    } else if (e->type == OI_DATAELEM_UINT && e->size <= 4) {
        if (q->parserState() == SDP_PARSER_FOUND_SERVICE_CLASS_STATE && e->value.uint == 0x0201) {
            setParserState(q, SDP_PARSER_FOUND_ATTRIBUTE_ID_STATE);
        } else if (q->parserState() == SDP_PARSER_FOUND_ATTRIBUTE_ID_STATE) {
            q->remoteDatabaseState = int(e->value.uint);
            setParserState(q, SDP_PARSER_IDLE_STATE);
        }
    } else if (e->type == OI_DATAELEM_SEQ || e->type == OI_DATAELEM_ALT) {
        for (OI_UINT16 i = 0; i < e->size; ++i) parseDatabaseState(q, &e->value.list[i]);
    }
}

// Restarts the search from the root queue instead of from inside the stack callback. The serial
// check drops the restart if the query has ended or reconnected in the meantime.
void postRestart() {
    const uint64_t serial = currentSerial();
    rootQueue().async([serial] {
        StackLockGuard lock;
        if (currentSerial() == serial) startStateMachineLocked();
    });
}

void databaseStateResult(const OI_DATAELEM* seq, OI_BOOL more, OI_STATUS status) {
    SdpQuery* q = current();
    if (!q || !g().work) {
        platform::log::logError(sdpLog(), "Service Attribute response received on already freed SDP client");
        return;
    }
    platform::log::logDefault(sdpLog(), "Service database state response with state %s, more %d, status %u",
                              sdpStateName(q->state()), int(more != FALSE), unsigned(status));
    if (status == OI_SDP_INVALID_SERVICE_RECORD_HANDLE && q->state() == SDP_DATABASE_QUERY_STATE) {
        platform::log::logDefault(sdpLog(), "Remote device does not support ServiceDataBaseState restarting full SDP");
        // This state is what forces the full search when the state machine starts again, even
        // though the device has a cached value for 0x0201.
        setState(q, SDP_DATABASE_CACHE_UPDATE_REQUIRED);
        postRestart();
        return;
    }
    if (status != OI_OK) {
        platform::log::logError(sdpLog(), "Service database state response error with status %u, need to disconnect",
                                unsigned(status));
        disconnectLocked(q, 1);
        return;
    }
    if (q->state() == SDP_DATABASE_QUERY_STATE) {
        platform::log::logDefault(sdpLog(), "Starting SDP database state matching");
        parseDatabaseState(q, seq);
        // -1 stands for no value found in the answer.
        if (q->remoteDatabaseState == -1) {
            setState(q, SDP_DATABASE_REMOTE_STATE_NOT_FOUND);
        } else {
            // Filled with elements that this function has to free again. If no usable integer is
            // found, the state stays SDP_DATABASE_QUERY_STATE, and the switch below turns that
            // into a full search.
            std::vector<OI_DATAELEM> cached;
            if (q->device()->getSdpAttribute(kSdpServerClass, 0x0201, cached) && !cached.empty() &&
                cached[0].type == OI_DATAELEM_UINT) {
                const uint32_t local = cached[0].value.uint;
                platform::log::logDefault(sdpLog(), "SdpServiceDataBaseState [local 0x%x, remote 0x%x]", local,
                                          unsigned(q->remoteDatabaseState));
                // Equal numbers, say 7 and 7, mean the cached records still hold; 7 against 8
                // means they have changed and are read again.
                setState(q, local == uint32_t(q->remoteDatabaseState) ? SDP_DATABASE_VERIFY_COMPLETE_STATE
                                                                       : SDP_DATABASE_CACHE_UPDATE_REQUIRED);
            }
            for (OI_DATAELEM& e : cached) freeSdpDataElement(&e);
        }
    }
    // Reset so that the next answer parsed for this query does not inherit the value.
    q->remoteDatabaseState = -1;
    switch (q->state()) {
        case SDP_DATABASE_QUERY_STATE:
            platform::log::logDefault(sdpLog(), "Local database state not found, but remote state exists, full SDP");
            setState(q, SDP_DATABASE_CACHE_UPDATE_REQUIRED);
            postRestart();
            return;
        case SDP_DATABASE_CACHE_UPDATE_REQUIRED:
            startStateMachineLocked();
            return;
        case SDP_DATABASE_REMOTE_STATE_NOT_FOUND:
        case SDP_DATABASE_VERIFY_COMPLETE_STATE:
            // The cached records are kept, and only the RFCOMM channels are asked for again, one
            // service at a time.
            setState(q, SDP_DATABASE_RFCOMM_UPDATE_STATE);
            break;
        default:
            platform::log::logError(sdpLog(), "Invalid SDP state: %s", sdpStateName(q->state()));
            return;
    }
    // The query owns these elements, so leftovers are released before the list is filled anew.
    for (OI_DATAELEM& e : q->uuids) freeSdpDataElement(&e);
    q->uuids.clear();
    const size_t n = q->device()->getRfcommServices(q->uuids);
    if (n == 0) {
        platform::log::logDefault(sdpLog(), "No RFCOMM services, we're done");
        disconnectLocked(q, 0);
        return;
    }
    platform::log::logDefault(sdpLog(), "Found %lu services supported RFCOMM, starting channel query",
                              static_cast<unsigned long>(n));
    // Shared by all queries, so it is cleared before each walk; otherwise an accessory service
    // seen on an earlier device would hide this one's.
    g().accessoryProtocol = false;
    queryNextRfcommServiceLocked(q);
}

bool isAccessoryUuid(const OI_DATAELEM& e) {
    for (const OI_UUID128& u : kAccessoryUuids) {
        const OI_DATAELEM a = OI_ELEMENT_UUID128(&u);
        if (OI_DataElement_UuidEqual(&e, &a)) return true;
    }
    return false;
}

bool skippedRfcommService(const OI_DATAELEM& e) {
    for (uint16_t u : kSkippedRfcommServices) {
        const OI_DATAELEM s = OI_ELEMENT_UUID16(u);
        if (OI_DataElement_UuidEqual(&e, &s)) return true;
    }
    // Once one accessory UUID has been asked for, the others are skipped: of a device that lists
    // both, only the first in the queue is queried.
    return g().accessoryProtocol && isAccessoryUuid(e);
}

// Every integer met once the RFCOMM UUID was seen is the channel; the last one wins.
void parseRfcommChannel(SdpQuery* q, const OI_DATAELEM* e) {
    // For [[UUID 0x0100], [UUID 0x0003, 5]] the L2CAP entry changes nothing, the RFCOMM UUID sets
    // the parser state and 5 becomes the channel. An integer that comes before the RFCOMM UUID is
    // ignored.
    if (e->type == OI_DATAELEM_UUID) {
        if (OI_DataElement_UuidEqual(e, &kRfcommUuid32)) setParserState(q, SDP_PARSER_FOUND_RFCOMM_UUID_STATE);
    } else if (e->type == OI_DATAELEM_UINT && e->size <= 4) {
        if (q->parserState() == SDP_PARSER_FOUND_RFCOMM_UUID_STATE) q->rfcommChannel = int(e->value.uint);
    } else if (e->type == OI_DATAELEM_SEQ || e->type == OI_DATAELEM_ALT) {
        for (OI_UINT16 i = 0; i < e->size; ++i) parseRfcommChannel(q, &e->value.list[i]);
    }
}

void rfcommServiceResult(const OI_DATAELEM* seq, OI_BOOL more, OI_STATUS status) {
    SdpQuery* q = current();
    if (!q || !g().work) {
        platform::log::logError(sdpLog(), "Service Attribute response received on already freed SDP client");
        return;
    }
    platform::log::logDefault(sdpLog(),
                              "RFCOMM service attribute response: more %d, status %u, state %s RFCOMM service size %lu",
                              int(more != FALSE), unsigned(status), sdpStateName(q->state()),
                              static_cast<unsigned long>(q->uuids.size()));
    if (status != OI_OK) {
        platform::log::logError(sdpLog(),
                                "Service Search+Attribute response error with status %u, need to disconnect",
                                unsigned(status));
        disconnectLocked(q, 1);
        return;
    }
    // Cleared for each answer, so a service that reports no channel does not get the one of the
    // service before it.
    q->rfcommChannel = -1;
    parseRfcommChannel(q, seq);
    // Otherwise the next service's answer would start as if its RFCOMM UUID had been seen, and an
    // earlier integer could pass for the channel.
    setParserState(q, SDP_PARSER_IDLE_STATE);
    if (q->rfcommChannel != -1 && !q->uuids.empty())
        q->device()->updateRfcommChannel(q->uuids.front(), uint32_t(q->rfcommChannel));
    if (more) {
        // The rest of this service's answer: a channel in it still counts.
        OI_STATUS s = OI_SDPClient_ContinueRequest();
        if (s != OI_OK) {
            platform::log::logError(sdpLog(), "Attribute request failed with status %u", unsigned(s));
            disconnectLocked(q, 1);
        }
        return;
    }
    // The front is the service that was asked about. It is removed only after its last part,
    // because each part's channel is stored under it.
    if (!q->uuids.empty()) {
        freeSdpDataElement(&q->uuids.front());
        q->uuids.pop_front();
    }
    queryNextRfcommServiceLocked(q);
}

void queryNextRfcommServiceLocked(SdpQuery* q) {
    if (q->state() != SDP_DATABASE_RFCOMM_UPDATE_STATE) {
        platform::log::logError(sdpLog(), "Invalid state while trying to update RFCOMM channel state %s",
                                sdpStateName(q->state()));
        return;
    }
    // Skipped services are freed as they leave the queue. The front that remains is the one to ask
    // for, and it stays there until its answer is complete.
    while (!q->uuids.empty() && skippedRfcommService(q->uuids.front())) {
        freeSdpDataElement(&q->uuids.front());
        q->uuids.pop_front();
    }
    if (q->uuids.empty()) {
        platform::log::logDefault(sdpLog(), "RFCOMM channel update complete");
        disconnectLocked(q, 0);
        return;
    }
    const OI_DATAELEM& uuid = q->uuids.front();
    if (isAccessoryUuid(uuid)) g().accessoryProtocol = true;
    platform::log::logDefault(sdpLog(), "Querying RFCOMM Service : %s", OI_DataElement_UuidName(&uuid));
    ClientState& s = g();
    // A plain struct copy: a 128-bit UUID still points into the queue's front element, so this
    // entry must not be freed.
    s.rfcommPattern[0] = uuid;
    // A record has to contain both UUIDs to match, which limits the answer to this service's
    // RFCOMM records.
    s.rfcommPattern[1] = OI_ELEMENT_UUID16(0x0003);
    const OI_DATAELEM pattern = OI_ELEMENT_SEQ(s.rfcommPattern, 2);
    OI_STATUS status = OI_SDPClient_ServiceSearchAttributeRequest(rfcommServiceResult, &pattern,
                                                                  &kProtocolListAttributes);
    if (status != OI_OK) {
        platform::log::logError(sdpLog(), "Service+RFCOMM search failed with %u", unsigned(status));
        disconnectLocked(q, 1);
    }
}

void startStateMachineLocked() {
    SdpQuery* q = current();
    if (!q) return;
    Device* d = q->device();
    const bool hasServer = d->hasSdpRecord(kSdpServerClass);
    // Without a cached 0x0201 there is nothing to compare the remote value with, so the short
    // check would be pointless.
    const bool hasState = hasServer && d->hasSdpAttribute(kSdpServerClass, 0x0201);
    const bool full = d->getFullSdpRequired();
    platform::log::logDefault(sdpLog(),
                              "Statemachine start: %s, d2d %d, isLocalServiceDiscoveryClassExist %d, ZelkoBT %d "
                              "isFullSDPRequired %d",
                              sdpStateName(q->state()), int(d->d2dSdp), int(hasServer), int(d->isZelkoDevice()),
                              int(full));
    OI_STATUS s;
    // The order matters: a device-to-device request goes first, then a full search if nothing
    // comparable is cached, if the comparison found a change or if the device demands one. The
    // short check is left for devices with a usable cache.
    if (d->d2dSdp) {
        // Good for one search only; later queries for the device take the normal choice again.
        d->d2dSdp = false;
        s = search(q, &kD2dPattern, SDP_SEARCH_D2D_STATE);
    } else if (!hasServer || !hasState || q->state() == SDP_DATABASE_CACHE_UPDATE_REQUIRED || full) {
        platform::log::logDefault(sdpLog(), "Executing full SDP");
        d->setFullSdpRequired(false);
        s = search(q, &kFullPattern, SDP_SEARCH_STATE);
    } else {
        platform::log::logDefault(sdpLog(), "Executing Service Database State lookup");
        // Handle 0 is the SDP server's own record by definition, so no search is needed to find
        // it.
        s = OI_SDPClient_ServiceAttributeRequest(databaseStateResult, 0, &kDatabaseStateAttributes);
        if (s == OI_OK) {
            setState(q, SDP_DATABASE_QUERY_STATE);
        } else {
            platform::log::logError(sdpLog(), "SDP Service database state search failed with %u", unsigned(s));
        }
    }
    if (s != OI_OK) {
        platform::log::logError(sdpLog(), "Service search request failed %u", unsigned(s));
        disconnectLocked(q, 1);
    }
}

// ---- Finishing ---------------------------------------------------------------------------------

bool inLegacyKeyboardRange(const BD_ADDR& a) {
    static const OI_BYTE low[6] = {0x00, 0x0A, 0x95, 0x39, 0xFF, 0xFF};
    static const OI_BYTE high[6] = {0x00, 0x0A, 0x95, 0x52, 0x00, 0x00};
    // The bytes are compared from the first on and both bounds are excluded: with the same first
    // three bytes, a fourth byte of 0x3A is inside, while the upper bound itself is not.
    return memcmp(a.addr, low, 6) > 0 && memcmp(a.addr, high, 6) < 0;
}

// Stack lock held unless the stack is stopping.
void finishQuery(SdpQuery* q, bool locked) {
    // Has two outcomes. Either the query stays current and connects again, or it ends: its work is
    // dropped, the next one becomes current, the owner is told, the query is deleted and the next
    // one connects.
    int result = q->result();
    WorkRecord* w = g().work;
    if (inLegacyKeyboardRange(q->device()->address()) && result == kConnectionTimeout) {
        platform::log::logError(sdpLog(), "Found an unsupported legacy keyboard %{private}s",
                                q->device()->description().c_str());
        result = kRejectedLegacyKeyboard;
        dropWork();
    } else if ((result == kAlreadyConnected || result == kConnectionTimeout) && w && w->attempts <= 1 &&
               !w->stopping) {
        // Reached with attempts at 0 or 1, so a query gets at most two retries: 0 becomes 1, 1
        // becomes 2, and 2 fails the test above.
        ++w->attempts;
        if (result == kAlreadyConnected) {
            const uint64_t serial = currentSerial();
            // When a connection already exists the retry is delayed, while after a timeout it
            // follows at once. The serial is checked again under the stack lock, since the query
            // may be gone by then.
            rootQueue().asyncAfter(500, [serial] {
                StackLockGuard lock;
                if (currentSerial() == serial) connectLocked();
            });
        } else if (locked) {
            connectLocked();
        }
        // The query is still current and its owner has heard nothing yet.
        return;
    } else {
        dropWork();
    }
    bool next = false;
    {
        // The old query is removed and the next one promoted in one step. With a gap between them,
        // enqueue could find no current query and start a second connection.
        std::lock_guard<std::recursive_mutex> l(g().queueLock);
        g().current = nullptr;
        if (!g().waiting.empty()) {
            g().current = g().waiting.front();
            g().waiting.pop_front();
            next = true;
        }
        // Work still posted for the finished query no longer matches and is dropped.
        ++g().serial;
    }
    // queueLock is released by now, but the stack lock is held when locked is true, so an owner
    // must not take it in queryFinished. The query is deleted right after, so the owner must not
    // keep the pointer.
    q->notifyOwner(result);
    delete q;
    if (next && locked) connectLocked();
}

void handleDisconnected(uint64_t serial) {
    SdpQuery* q = current();
    // A report of an attempt that has since ended or been replaced; acting on it would finish the
    // wrong query.
    if (!q || currentSerial() != serial) return;
    WorkRecord* w = g().work;
    platform::log::logDefault(sdpLog(), "SDP disconnected from %s with result %d, outstanding attempts %d, state %s",
                              q->device()->addressString().c_str(), q->result(), w ? w->attempts : 0,
                              sdpStateName(q->state()));
    const int state = q->state();
    // disconnectLocked would have set SDP_DISCONNECT_STATE, so one of these states here means that
    // the channel closed by itself in the middle of a search. What was stored so far is incomplete
    // and is cleared if the cache version is 0.
    if (state == SDP_SEARCH_STATE || state == SDP_SEARCH_D2D_STATE || state == SDP_DID_STATE) {
        const uint32_t version = q->device()->getSdpCacheVersion();
        platform::log::logDefault(sdpLog(), "SDP disconnected during query states, version %d", int(version));
        if (version == 0) q->device()->clearSdpRecords();
    }
    // Set before finishQuery, so a query that waits for its retry does not count as running.
    setState(q, SDP_IDLE_STATE);
    if (w && w->stopping) {
        platform::log::logDefault(sdpLog(), "SDPClient Disconnect dispatch called during system shut down, clean up");
        // False keeps finishQuery from connecting anything: neither a retry nor the next query may
        // start while the stack goes down.
        finishQuery(q, false);
        return;
    }
    StackLockGuard lock;
    finishQuery(q, true);
}

}  // namespace

// ---- SdpQuery ----------------------------------------------------------------------------------

const char* sdpStateName(int state) {
    return state >= 0 && state <= SDP_DISCONNECT_STATE ? kStateNames[state] : "unknown sdp state";
}

const char* sdpParserStateName(int state) {
    return state >= 0 && state <= SDP_PARSER_FOUND_RFCOMM_UUID_STATE ? kParserStateNames[state]
                                                                      : "unknown sdp parser state";
}

SdpQuery::~SdpQuery() {
    // UUIDs are left over when a query ends before each RFCOMM service has been asked for.
    for (OI_DATAELEM& e : uuids) freeSdpDataElement(&e);
}

SdpQueryOwner* SdpQuery::owner() {
    std::lock_guard<std::recursive_mutex> l(lock_);
    return owner_;
}
void SdpQuery::setOwner(SdpQueryOwner* owner) {
    std::lock_guard<std::recursive_mutex> l(lock_);
    owner_ = owner;
}
// Hands over the right to answer: reading and clearing under one lock means that two callers
// cannot both get the owner, and a later notifyOwner tells nobody.
SdpQueryOwner* SdpQuery::takeOwner() {
    std::lock_guard<std::recursive_mutex> l(lock_);
    SdpQueryOwner* o = owner_;
    owner_ = nullptr;
    return o;
}
void SdpQuery::notifyOwner(int result) {
    std::lock_guard<std::recursive_mutex> l(lock_);
    SdpQueryOwner* o = owner_;
    // Cleared before the call, so the owner hears one result at most. The call is made with lock_
    // held: being recursive, it lets the owner read the query, but the owner must not delete it.
    owner_ = nullptr;
    if (o) o->queryFinished(this, result);
}
int SdpQuery::result() {
    std::lock_guard<std::recursive_mutex> l(lock_);
    return result_;
}
void SdpQuery::setResult(int result) {
    std::lock_guard<std::recursive_mutex> l(lock_);
    result_ = result;
}
int SdpQuery::state() {
    std::lock_guard<std::recursive_mutex> l(lock_);
    return state_;
}
void SdpQuery::setState(int state) {
    std::lock_guard<std::recursive_mutex> l(lock_);
    state_ = state;
}
int SdpQuery::parserState() {
    std::lock_guard<std::recursive_mutex> l(lock_);
    return parserState_;
}
void SdpQuery::setParserState(int state) {
    std::lock_guard<std::recursive_mutex> l(lock_);
    parserState_ = state;
}

// ---- SdpQueryClient ----------------------------------------------------------------------------

void SdpQueryClient::enqueue(SdpQuery* query, SdpQueryOwner* owner) {
    {
        std::lock_guard<std::mutex> l(g().allowedLock);
        if (!g().allowed) {
            platform::log::logDefault(sdpLog(), "SDP query not allowed at this time");
            query->setOwner(owner);
            // A refused query is still answered, with 1. allowedLock is held during this call and
            // is not recursive, so the owner must not call enqueue or setQueriesAllowed from
            // queryFinished.
            query->notifyOwner(1);
            delete query;
            return;
        }
    }
    query->setOwner(owner);
    // The default if nothing sets a result later: a channel that drops in mid-search on the first
    // connection is reported as 1, not as a success.
    query->setResult(1);
    bool start = false;
    {
        std::lock_guard<std::recursive_mutex> l(g().queueLock);
        if (!g().current) {
            // Claimed under queueLock, so of two threads that enqueue at once only one starts
            // connecting and the other waits.
            g().current = query;
            ++g().serial;
            start = true;
        } else {
            g().waiting.push_back(query);
            platform::log::logDefault(sdpLog(), "Waiting for %zu queries ahead of us", g().waiting.size());
        }
    }
    // Connecting waits until queueLock is released, because the stack lock must not be taken while
    // that one is held.
    if (start) {
        StackLockGuard lock;
        connectLocked();
    }
}

void SdpQueryClient::clearQueue(bool keepCurrent) {
    std::deque<SdpQuery*> removed;
    {
        std::lock_guard<std::recursive_mutex> l(g().queueLock);
        // Swapped into a local so that the owners are called without queueLock held. Each of them
        // hears 308 before its query is deleted.
        removed.swap(g().waiting);
        if (!removed.empty())
            platform::log::logDefault(sdpLog(), "Clearing the client queue (had %lu queries)",
                                      static_cast<unsigned long>(removed.size()));
        if (!keepCurrent) {
            platform::log::logDefault(sdpLog(), "We don't want to keep the current query alive");
            // The query itself runs on to its end; only its owner is taken away, so nobody hears
            // the result.
            if (g().current) g().current->takeOwner();
        }
    }
    for (SdpQuery* q : removed) {
        q->notifyOwner(kCancelled);
        delete q;
    }
}

void SdpQueryClient::setQueriesAllowed(bool allowed) {
    std::lock_guard<std::mutex> l(g().allowedLock);
    g().allowed = allowed;
}

bool SdpQueryClient::isQueryRunning() {
    std::lock_guard<std::recursive_mutex> l(g().queueLock);
    SdpQuery* q = g().current;
    // A current query that is idle, as between two attempts, or that is already disconnecting does
    // not count.
    return q && q->state() != SDP_IDLE_STATE && q->state() != SDP_DISCONNECT_STATE;
}

namespace {
OI_BOOL admit(const BD_ADDR* addr) {
    // incomingConnection returns true on each of its paths, so only a null address is refused.
    return addr && SdpQueryClient::incomingConnection(*addr) ? TRUE : FALSE;
}
// Registered by pointer, so it has to exist for as long as the stack may call it.
const OI_SDP_SERVER_CALLBACKS kAdmission = {admit};
}  // namespace

void SdpQueryClient::registerStackCallbacks() {
    {
        std::lock_guard<std::recursive_mutex> l(g().queueLock);
        // A query of an earlier run is forgotten with its channel.
        g().current = nullptr;
        ++g().serial;
    }
    dropWork();
    // Nothing is current any more, so this only answers queries still waiting from before, with
    // 308.
    clearQueue(false);
    StackLockGuard lock;
    OI_STATUS s = OI_SDPServer_RegisterCallback(&kAdmission);
    if (s != OI_OK) platform::log::logError(sdpLog(), "Failed to register stack callbacks with %u", unsigned(s));
}

void SdpQueryClient::stackWillStop() {
    platform::log::logDefault(sdpLog(), "SDP Client stackWillStop");
    std::lock_guard<std::recursive_mutex> l(g().queueLock);
    // Only marks the work; the query ends when its disconnection is handled, and a connect that
    // has not created a work record yet is not marked.
    if (g().work) g().work->stopping = true;
}

// The SDP server's admission, on the stack thread with the stack lock held.
bool SdpQueryClient::incomingConnection(const BD_ADDR& address) {
    const std::string text = bdAddrToString(address);
    platform::log::logDefault(sdpLog(), "Incoming SDP request from %{private}s", text.c_str());
    SdpQuery* q = current();
    // The device is being queried already, so neither its link policy nor a query in return is
    // triggered.
    if (q && memcmp(q->device()->address().addr, address.addr, 6) == 0) {
        platform::log::logDefault(sdpLog(), "Already have outgoing SDP with %{private}s", text.c_str());
        return true;
    }
    SdpQueryClientPeers peers;
    {
        std::lock_guard<std::recursive_mutex> l(g().queueLock);
        // Copied so that the callbacks run without queueLock held.
        peers = g().peers;
    }
    if (peers.applyLinkPolicy) peers.applyLinkPolicy(address);
    const uint32_t cod = OI_DEVMGR_GetRemoteClassOfDevice(&address);
    // Keeps the major and minor device class and drops the service bits above and the format bits
    // below: 0x5A020C becomes 0x020C, a smartphone. 0x041C is portable audio.
    const uint32_t kind = cod & 0x1FFC;
    if (kind != 0x020C && kind != 0x041C) {
        // Other devices only get their class of device recorded. That is left to the root queue,
        // away from the stack callback, with address and class captured by value.
        rootQueue().async([address, cod] {
            DeviceManager* dm = DeviceManager::instance();
            Device* d = dm ? dm->getDevice(address, true) : nullptr;
            if (!d) {
                platform::log::logError(sdpLog(), "Device for addr %{private}s not found",
                                        bdAddrToString(address).c_str());
                return;
            }
            dm->setClassOfDevice(d, cod);
        });
        return true;
    }
    platform::log::logDefault(sdpLog(), "Incoming SDP may come from a phone or a media player: %{private}s",
                              text.c_str());
    if (peers.incomingSdp) peers.incomingSdp(address);
    return true;
}

void SdpQueryClient::setPeers(SdpQueryClientPeers peers) {
    std::lock_guard<std::recursive_mutex> l(g().queueLock);
    g().peers = std::move(peers);
}

SdpQueryClientPeers SdpQueryClient::peers() {
    std::lock_guard<std::recursive_mutex> l(g().queueLock);
    return g().peers;
}

SdpQueryOwner* SdpQueryClient::detachCurrent() {
    std::lock_guard<std::recursive_mutex> l(g().queueLock);
    // The query stays current and goes on without an owner; the caller now has to give the answer.
    // Null means that nothing is current or that the owner was already taken.
    return g().current ? g().current->takeOwner() : nullptr;
}

SdpQuery* SdpQueryClient::currentQuery() {
    return current();
}

// Drops everything without telling any owner, unlike clearQueue, so owners must be dealt with by
// the caller.
void SdpQueryClient::reset() {
    std::deque<SdpQuery*> waiting;
    SdpQuery* q = nullptr;
    {
        std::lock_guard<std::recursive_mutex> l(g().queueLock);
        waiting.swap(g().waiting);
        q = g().current;
        g().current = nullptr;
        // Tasks still on the root queue hold an older serial and will do nothing when they run.
        ++g().serial;
        // The callbacks may point into a manager of the run that ends here.
        g().peers = {};
    }
    dropWork();
    // Deleted after queueLock is released, when no other caller can reach these queries through
    // the shared state.
    for (SdpQuery* w : waiting) delete w;
    delete q;
    setQueriesAllowed(true);
}
