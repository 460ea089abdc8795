#include "Server/core/messaging/TavelGeneralSession.h"

#include <cstring>
#include <deque>

#include "Server/core/ClassicServices.h"
#include "Server/core/messaging/TavelArgs.h"
#include "Server/core/messaging/TavelServer.h"
#include "Server/platform/LogCategories.h"
#include "stack/hci/hci_api.h"
#include "stack/hci/hci_connection.h"
#include "stack/runtime/fatal.h"
#include "stack/runtime/stackwrapper.h"

using platform::tavel::Object;

namespace {

platform::log::Log* tavelLog() {
    return logHandle(LogCategory::Tavel);
}

const char* const kGeneralMessageNames[] = {
    "RKGeneralMsgIdInvalidMin",
    "RKGeneralMsgIdCheckIn",
    "RKGeneralMsgIdCheckOut",
    "RKGeneralMsgIdFinalized",
    "RKGeneralMsgIdStateUpdated",
    "RKGeneralMsgIdAntennaDiversity",
    "RKGeneralMsgIdReadRSSI",
    "RKGeneralMsgIdReadCurrentAntenna",
    "RKGeneralMsgIdDelayedWake",
    "RKGeneralMsgIdChangeConnectionPacketType",
    "RKGeneralMsgIdReadTxPowerLevel",
    "RKGeneralMsgIdSetTxPowerCap",
    "RKGeneralMsgIdCountryCode",
    "RKGeneralMsgIdCellularTransmitState",
    "RKGeneralMsgIdReadFactoryCalTable",
    "RKGeneralMsgIdDisableTpc",
    "RKGeneralMsgIdObrinthSet",
    "RKGeneralMsgIdInvalidDebug",
    "RKGeneralMsgIdInvalidMax",
};

const char* generalMessageName(uint16_t id) {
    return id < sizeof kGeneralMessageNames / sizeof kGeneralMessageNames[0] ? kGeneralMessageNames[id] : "Unknown";
}

void reply(const Object& request, const std::function<void(Object&)>& fill) {
    if (!request.expectsReply()) return;
    auto connection = request.remoteConnection();
    Object r = platform::tavel::createReply(request);
    if (!connection || r.isNull()) return;
    fill(r);
    connection->send(r);
}

// The answer of a request that did no work or failed: its result alone.
void replyResult(const Object& request, int64_t result) {
    reply(request, [result](Object& r) { r.set(kRKMsgArgResult, Object::int64(result)); });
}

// Transmit-power reads waiting for the controller, one per request and in the order they went
// out (commands of one kind complete in order); under the stack lock.
struct PendingTransmitPower {
    OI_HCI_CONNECTION* link;
    Object request;
};
std::deque<PendingTransmitPower>& pendingTransmitPower() {
    static std::deque<PendingTransmitPower> pending;
    return pending;
}

// The answer of one request (stack lock held).
void answerTransmitPower(const Object& request, OI_STATUS status, OI_UINT16 handle, OI_INT8 level) {
    reply(request, [&](Object& r) {
        r.set("kRKMsgArgStatus", Object::int64(status));
        r.set("kRKMsgArgConnHandle", Object::int64(handle));
        r.set("kRKMsgArgTransmitPowerLevel", Object::int64(level));
    });
}

void transmitPowerLevelRead(OI_STATUS status, OI_HCI_CONNECTION* connection, OI_INT8 level) {
    auto& pending = pendingTransmitPower();
    auto it = pending.begin();
    while (it != pending.end() && connection && it->link != connection) ++it;
    if (it == pending.end()) {
        platform::log::logError(tavelLog(), "Transmit power level read with no request waiting for it");
        return;
    }
    Object request = std::move(it->request);
    pending.erase(it);
    answerTransmitPower(request, status, connection ? connection->lmHandle : 0, level);
}

}  // namespace

int readTavelAddress(const Object& object, std::array<uint8_t, 6>& out) {
    TavelBytes bytes;
    int result = readDataOrNull(object, bytes);
    if (result != 0) return result;
    if (!bytes || bytes->size() != out.size()) return kTavelResultBadArgument;
    std::memcpy(out.data(), bytes->data(), out.size());
    return 0;
}

TavelGeneralSession::TavelGeneralSession(uint64_t sessionNumber, std::shared_ptr<platform::tavel::Connection> connection,
                                         std::shared_ptr<platform::queue::Queue> clientQueue)
    : TavelSession(sessionNumber, std::move(connection), std::move(clientQueue)),
      internalBuild_(OI_IsInternalBuild() != FALSE) {}

TavelGeneralSession::~TavelGeneralSession() {
    platform::log::logDebug(tavelLog(), "Destroying Tavel General Connection\n");
}

void TavelGeneralSession::install() {
    TavelServer::instance()->setSessionFactory(
        kTavelGeneralService,
        [](uint64_t n, std::shared_ptr<platform::tavel::Connection> c,
           std::shared_ptr<platform::queue::Queue> q) -> TavelSession* {
            return new TavelGeneralSession(n, std::move(c), std::move(q));
        });
}

size_t TavelGeneralSession::pendingTransmitPowerRequests() {
    OI_StackLock();
    size_t n = pendingTransmitPower().size();
    OI_StackUnlock();
    return n;
}

TavelGeneralSession::Handler TavelGeneralSession::handlerForMessage(uint16_t id) const {
    switch (id) {
        case 5:
            return &TavelGeneralSession::handleAntennaDiversity;
        case 6:
            return &TavelGeneralSession::handleReadRSSI;
        case 10:
            return &TavelGeneralSession::handleReadTransmitPowerLevel;
        case 7:
        case 8:
        case 9:
        case 11:
        case 12:
        case 13:
        case 14:
        case 15:
        case 16:
            return &TavelGeneralSession::acceptWithoutWork;
        default:
            return nullptr;
    }
}

void TavelGeneralSession::handleMessage(const Object& message) {
    std::optional<uint16_t> id = tavelMessageId(message);
    Handler handler = id ? handlerForMessage(*id) : nullptr;
    if (!handler) {
        answerUnhandledTavelMessage(message, this);
        return;
    }
    platform::log::logDebug(tavelLog(), "Received General Tavel message \"%{public}s\" from session \"%{public}s\"",
                            generalMessageName(*id), sessionName().c_str());
    // Every request of this service is for system clients: the check comes before any work,
    // so a refused client that waits is always told.
    if (!mayUseService(message)) return;
    (this->*handler)(message);
}

void TavelGeneralSession::acceptWithoutWork(const Object& message) {
    replyResult(message, 0);
}

bool TavelGeneralSession::mayUseService(const Object& message) {
    if (accessLevel() >= kTavelAccessLevelSystem) return true;
    if (logsUnwantedMessage())
        platform::log::logError(tavelLog(), "Process %d may not use \"%{public}s\": it is not a system client",
                                static_cast<int>(pid()), generalMessageName(tavelMessageId(message).value_or(0)));
    replyResult(message, kTavelResultBadArgument);
    return false;
}

void TavelGeneralSession::handleAntennaDiversity(const Object& message) {
    // The vendor command exists on internal builds only.
    if (!internalBuild_) {
        replyResult(message, kTavelResultUnknownMessage);
        return;
    }
    const Object* args = tavelMessageArgs(message);
    auto read = [&](const char* key) -> int64_t {
        return args ? args->getInt64(key).value_or(0) : 0;
    };
    AntennaDiversityRequest p;
    p.action = static_cast<uint8_t>(read("kRKMsgArgAction"));
    p.connHandle = static_cast<uint8_t>(read("kRKMsgArgConnHandle"));
    p.antennaDiversityEnable = static_cast<uint8_t>(read("kRKMsgArgAntennaDiversityEnable"));
    p.diversityRssiThreshold = static_cast<int8_t>(read("kRKMsgArgDiversityRSSIThreshold"));
    p.rssiSwitchThreshold = static_cast<int8_t>(read("kRKMsgArgRssiSwitchThreshold"));
    p.switchDecisionDuration = static_cast<uint8_t>(read("kRKMsgArgSwitchDecisionDuration"));
    p.deepFadingTimeout = static_cast<uint8_t>(read("kRKMsgArgDeepFadingTimeout"));
    p.packetOnFavorite = static_cast<uint8_t>(read("kRKMsgArgPacketOnFavorite"));
    p.rssiFav = static_cast<int8_t>(read("kRKMsgArgRssiFav"));
    p.rssiBak = static_cast<int8_t>(read("kRKMsgArgRssiBak"));
    p.instantRssiFav = static_cast<int8_t>(read("kRKMsgArgInstantRssiFav"));
    p.instantRssiBak = static_cast<int8_t>(read("kRKMsgArgInstantRssiBak"));
    platform::log::logDebug(tavelLog(),
                            "Args received : \naction : %u\nconnHandle : %u\nantennaDiversityEnable : %u\n"
                            "diversityRSSITHreshold : %d\nrssiSwitchThreshold : %d\nswitchDecisionDuration : %u\n"
                            "deepFadingTimeout : %u\npacketOnFavorite : %u\nrssiFav : %d\nrssiBak : %d\n"
                            "instantRSSIFav : %d\ninstantRSSIBak : %d\n",
                            p.action, p.connHandle, p.antennaDiversityEnable, p.diversityRssiThreshold,
                            p.rssiSwitchThreshold, p.switchDecisionDuration, p.deepFadingTimeout, p.packetOnFavorite,
                            p.rssiFav, p.rssiBak, p.instantRssiFav, p.instantRssiBak);
    std::array<uint8_t, 26> response{};
    uint8_t length = static_cast<uint8_t>(response.size());
    int result = classicServices().chipset->antennaDiversity(p, response.data(), length, internalBuild_);
    if (result != 0)
        platform::log::logDefault(tavelLog(), "Response : %d", result);
    else
        platform::log::logDebug(tavelLog(), "Response to BCM4350:antennaDiversity registered successfully\n");
    if (length < 2) {
        replyResult(message, result != 0 ? result : kTavelResultBadArgument);
        return;
    }
    if (length > response.size()) length = static_cast<uint8_t>(response.size());
    std::string bytes;
    for (uint8_t i = 0; i < length; ++i) {
        char t[8];
        std::snprintf(t, sizeof t, "%x\t", response[i]);
        bytes += t;
    }
    platform::log::logDebug(tavelLog(), "%{public}s\n", bytes.c_str());
    auto u8 = [&](size_t i) { return Object::uint64(response[i]); };
    auto u16 = [&](size_t i) { return Object::uint64(static_cast<uint64_t>(response[i] | response[i + 1] << 8)); };
    reply(message, [&](Object& r) {
        r.set("kRKMsgArgStatus", u8(3));
        r.set("kRKMsgArgConnHandle", u16(4));
        r.set("kRKMsgArgCurrProposedAntenna", u8(6));
        r.set("kRKMsgArgRssiFav", u8(7));
        r.set("kRKMsgArgRssiBak", u8(8));
        r.set("kRKMsgArgInstantRssiFav", u8(9));
        r.set("kRKMsgArgInstantRssiBak", u8(10));
        r.set("kRKMsgArgLinkQualityA", u8(11));
        r.set("kRKMsgArgLinkQualityB", u8(12));
        r.set("kRKMsgArgAutoModeEnable", u8(13));
        r.set("kRKMsgArgCurrPowerCap", u8(14));
        r.set("kRKMsgArgCurrPowerControlIndex", u8(15));
        r.set("kRKMsgArgRxCounterOnActive", u16(16));
        r.set("kRKMsgArgAntennaSwap0to1Counter", u16(18));
        r.set("kRKMsgArgAntennaSwap1to0Counter", u16(20));
        r.set("kRKMsgArgDeepFadingCount", u16(22));
        r.set("kRKMsgArgAntCmp", u16(24));
    });
}

void TavelGeneralSession::handleReadRSSI(const Object& message) {
    std::array<uint8_t, 6> address{};
    if (readMessageArgs(tavelMessageArgs(message), true, {tavelArg("kRKMsgArgBTAddr", readTavelAddress, address)}) !=
        0) {
        platform::log::logError(tavelLog(), "Error parsing Tavel Args");
        replyResult(message, kTavelResultBadArgument);
        return;
    }
    int8_t rssi = 0;
    int status = classicServices().chipset->readRawRssi(address, rssi);
    if (status != 0) {
        platform::log::logError(tavelLog(), "Unable to read RSSI : %u", static_cast<unsigned>(status));
        replyResult(message, status);
        return;
    }
    reply(message, [&](Object& r) { r.set("kRKMsgArgRawRSSI", Object::int64(rssi)); });
}

void TavelGeneralSession::handleReadTransmitPowerLevel(const Object& message) {
    int64_t type = 0;
    std::array<uint8_t, 6> address{};
    if (readMessageArgs(tavelMessageArgs(message), true,
                        {tavelArg("kRKMsgArgTransmitPowerLevelType", readInt64, type),
                         tavelArg("kRKMsgArgBTAddr", readTavelAddress, address)}) != 0) {
        replyResult(message, kTavelResultBadArgument);
        return;
    }
    BD_ADDR bd;
    std::memcpy(bd.addr, address.data(), address.size());
    OI_StackLock();
    OI_HCI_CONNECTION* link = OI_HCI_AclConnectionFromAddr(&bd);
    if (!link) {
        platform::log::logError(tavelLog(), "Error retrieving connection handle\n");
        answerTransmitPower(message, OI_STATUS_INVALID_HANDLE, 0, 0);
        OI_StackUnlock();
        return;
    }
    // Each request keeps its own place: the answer goes to the request it belongs to.
    pendingTransmitPower().push_back({link, message});
    OI_STATUS result = OI_HCI_ReadTransmitPowerLevel(transmitPowerLevelRead, link, static_cast<OI_UINT8>(type & 0xFF));
    if (result != OI_OK) {
        pendingTransmitPower().pop_back();
        platform::log::logError(tavelLog(), "Error in HCI_ReadTransmitPowerLevel : %d", static_cast<int>(result));
        answerTransmitPower(message, result, link->lmHandle, 0);
    } else {
        platform::log::logDefault(tavelLog(), "Response to Tavel ReadTransmitPowerLevel registered successfully");
    }
    OI_StackUnlock();
}
