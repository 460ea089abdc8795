/*
 * Connects the daemon to a coexistence manager service in both directions. Incoming messages pass
 * handleEvent, which checks the connection and the server's entitlement, and dispatchMessage,
 * which turns the message number into a call on the stack, the power manager or the chipset.
 * Outgoing ones, such as registration, power state, connection, audio and antenna reports, go
 * through sendMessage. connection_ is the shared pivot: while it is empty, outgoing messages are
 * dropped silently, and events of a connection it no longer holds are ignored. The constructor
 * connects; init then registers and starts listening.
 */
#include "Server/platform/clients/CoexManagerClient.h"

#include <algorithm>

#include "Server/core/Locks.h"
#include "Server/core/SystemInfo.h"
#include "Server/managers/Device.h"
#include "Server/managers/DeviceAddress.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/PowerManager.h"
#include "Server/managers/StackManager.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/LogCategories.h"
#include "Server/platform/clients/CoexMessages.h"
#include "platform/codesign/TrustStore.h"
#include "platform/paths/paths.h"
#include "platform/plist/PropertyList.h"
#include "stack/classic/devmgr.h"
#include "stack/hci/hci_api.h"

using platform::tavel::Object;

namespace {

platform::log::Log* coreLog() {
    return logHandle(LogCategory::Core);
}

// Whether the platform runs a coexistence manager: the configuration's key, read only from a
// file that root (or the daemon's own user) owns and nobody else may write.
bool frameworkPresent() {
    std::string path = platform::paths::resolve(CoexManagerClient::kConfigurationPath);
    if (!platform::codesign::isTrustedFile(path)) return false;
    std::optional<platform::Value> config = platform::plist::readFile(path);
    if (!config) return false;
    const platform::Value* enabled = config->get("QRBEnabled");
    return enabled && enabled->asBool().value_or(false);
}

Object numbers(std::initializer_list<std::pair<const char*, uint64_t>> entries) {
    Object d = Object::dictionary();
    for (const auto& [key, value] : entries) d.set(key, Object::uint64(value));
    return d;
}

// Completion callback of the request made in setAfhMap; the status is only logged, and nothing is
// retried.
void afhMapSent(OI_STATUS status) {
    platform::log::logDefault(coreLog(), "AFH map from the coexistence manager set with status %u",
                              static_cast<unsigned>(status));
}

}  // namespace

CoexManagerClient* CoexManagerClient::createInstance() {
    return new CoexManagerClient();
}

CoexManagerClient* CoexManagerClient::instance() {
    // Created on first use and never destroyed, so the raw this held by event handlers and delayed
    // tasks stays valid.
    static CoexManagerClient* client = createInstance();
    return client;
}

// Both early returns leave connection_ empty. init may still run afterwards: the listeners are
// registered as usual, and sendMessage discards what they produce.
CoexManagerClient::CoexManagerClient() : queue_(platform::queue::Queue::createSerial("BT CoexMgr")) {
    bool disable = false;
    if (DebugSettings::instance()->getBool("CoexManager", "Disable", disable) && disable) {
        platform::log::logDefault(coreLog(), "Disabling QRB interface because of override default");
        return;
    }
    if (!frameworkPresent()) return;
    enabled_ = true;
    connect();
}

CoexManagerClient::~CoexManagerClient() {
    if (auto c = connection_.exchange(nullptr)) c->cancel();
}

void CoexManagerClient::connect() {
    auto c = platform::tavel::Connection::createServiceConnection(kServiceName, queue_);
    // The handler holds the connection weakly, since a strong reference inside the connection's
    // own handler would form a cycle and could keep it alive for ever. lock() then gives
    // handleEvent a strong reference for the length of the call.
    std::weak_ptr<platform::tavel::Connection> weak = c;
    c->setEventHandler([this, weak](const Object& event) {
        if (auto self = weak.lock()) handleEvent(self, event);
    });
    c->resume();
    connection_.store(std::move(c));
}

void CoexManagerClient::init() {
    // The manager is told of this process before init sends anything else. Listening starts before
    // the state is sent, so a power change in between produces its own message instead of being
    // missed.
    sendRegistration();
    ServiceManager::instance()->addServiceEventListener(this);
    PowerManager::instance()->addListener(this);
    sendLocalDeviceState();
}

void CoexManagerClient::shutdown() {
    // Ends the listening but leaves the connection open, so incoming messages are still handled.
    listenToChipset(false);
    ServiceManager::instance()->removeServiceEventListener(this);
    PowerManager::instance()->removeListener(this);
}

void CoexManagerClient::sendMessage(uint64_t id, Object arguments) {
    // The loaded copy keeps the connection alive for this call even if a reconnect replaces
    // connection_ meanwhile.
    std::shared_ptr<platform::tavel::Connection> c = connection_.load();
    if (!c) return;
    Object message = Object::dictionary();
    message.set("kMessageId", Object::uint64(id));
    message.set("kMessageArgs", std::move(arguments));
    c->send(message);
}

void CoexManagerClient::sendRegistration() {
    sendMessage(coex::kRegister, numbers({{"kQRBRegisterProcess_ProcessId", 4}}));
}

void CoexManagerClient::sendLocalDeviceState() {
    int state = PowerManager::instance()->getPowerState() == kPowerOn ? 1 : 0;
    platform::log::logDefault(coreLog(), "SendLocalDeviceState with state %d", state);
    sendMessage(coex::kLocalDeviceState, numbers({{"kQRBBTLocalDeviceState", static_cast<uint64_t>(state)}}));
}

void CoexManagerClient::powerStateChanged() {
    sendLocalDeviceState();
}

void CoexManagerClient::listenToChipset(bool on) {
    Chipset* chipset = Chipset::instance();
    if (!chipset) return;
    if (on)
        chipset->addListener(this);
    else
        chipset->removeListener(this);
    listeningToChipset_.store(on);
}

void CoexManagerClient::handleEvent(const std::shared_ptr<platform::tavel::Connection>& connection,
                                    const Object& event) {
    if (connection != connection_.load()) return;  // a connection given up on
    if (event.isDictionary()) {
        std::optional<uint64_t> id = coex::number(event.get("kMessageId"));
        if (!id) return;
        // A numbered message shows that the service is answering, so the back-off returns to its
        // first step even when the entitlement check below then drops the message.
        reconnectDelayMs_ = kFirstReconnectDelayMs;
        // Checked for every numbered message and before dispatch, because the handlers change
        // radio power, channel maps and link roles.
        if (!connection->isEntitled(kEntitlement)) {
            platform::log::logError(coreLog(),
                                    "Ignoring coexistence message %llu: the server lacks the %{public}s entitlement",
                                    static_cast<unsigned long long>(*id), kEntitlement);
            return;
        }
        dispatchMessage(*id, event);
        return;
    }
    if (auto error = event.asError()) {
        // The connection object is kept here; registration and state are sent again because the
        // service at the other end may have restarted without them.
        if (*error == platform::tavel::ErrorKind::ConnectionInterrupted) {
            sendRegistration();
            sendLocalDeviceState();
        } else {
            platform::log::logError(coreLog(), "Tavel connection error: %{public}s",
                                    platform::tavel::errorDescription(*error));
            // Here a name nobody serves ends the connection (the platform's service manager
            // would have held it while the manager restarted): a new connection registers
            // again once the manager is back.
            if (*error == platform::tavel::ErrorKind::ConnectionInvalid) {
                // The wait used now is the current delay d; the next one is 2d, capped at
                // kLongestReconnectDelayMs. Repeated failures thus wait d, 2d, 4d and so on until
                // a numbered message arrives.
                uint64_t delay = reconnectDelayMs_;
                reconnectDelayMs_ = std::min<uint64_t>(2 * reconnectDelayMs_, kLongestReconnectDelayMs);
                queue_->after(platform::queue::durationFromMs(delay), [this, connection] {
                    // The task may run after another connection has taken over, and then must not
                    // open a second. Holding the old one strongly until here also keeps its
                    // address from being reused, so the comparison cannot match by accident.
                    if (connection != connection_.load()) return;
                    connect();
                    sendRegistration();
                    sendLocalDeviceState();
                });
            }
        }
        return;
    }
    platform::log::logError(coreLog(), "Unexpected Tavel connection event: %{public}s", event.description().c_str());
}

void CoexManagerClient::dispatchMessage(uint64_t id, const Object& message) {
    // Used when a message has no arguments, so the readers below get an object that holds nothing
    // and need no null check.
    static const Object kNone{};
    const Object* found = message.get("kMessageArgs");
    const Object& args = found ? *found : kNone;
    StackManager* stack = StackManager::instance();
    Chipset* chipset = Chipset::instance();
    switch (id) {
        case coex::kSetPower: {
            // The arguments are the number itself, not a dictionary. Only 0 switches off: a
            // missing or unreadable number becomes 1 and switches on.
            uint64_t on = coex::number(&args).value_or(1);
            if (on == 0)
                PowerManager::instance()->setPowerOff();
            else
                PowerManager::instance()->setPowerOn();
            return;
        }
        case coex::kPreferredRole: {
            // Read from the message's top level rather than from its arguments. Role 0, also taken
            // when the entry is missing, makes master preferred; any other value does not.
            uint64_t role = coex::number(message.get("kQRBBTPreferredRole")).value_or(0);
            platform::log::logDefault(coreLog(), "Setting preferred role to : %d", static_cast<int>(role));
            StackLockGuard lock;
            OI_DEVMGR_SetMasterPreferred(role == 0);
            return;
        }
        case coex::kAfhMap:
            setAfhMap(args);
            return;
        case coex::kMwsChannelParameters: {
            platform::log::logDefault(coreLog(), "Received MWS Channel Parameters");
            // Without a value the reader's error text is logged and the message dropped, so the
            // setter is not called with partly read parameters. The cases below follow the same
            // pattern, except for the scan frequency table.
            auto r = coex::readChannelParameters(args);
            if (!r.value) {
                platform::log::logError(coreLog(), "%{public}s", r.error.c_str());
                return;
            }
            stack->setMwsChannelParameters(*r.value);
            return;
        }
        case coex::kMwsExternalFrameConfig: {
            platform::log::logDefault(coreLog(), "Received MWS External Frame Config");
            auto r = coex::readExternalFrameConfig(args);
            if (!r.value) {
                platform::log::logError(coreLog(), "%{public}s", r.error.c_str());
                return;
            }
            stack->setMwsExternalFrameConfig(*r.value);
            return;
        }
        case coex::kMwsSignaling: {
            platform::log::logDefault(coreLog(), "Received MWS Signaling Command");
            auto r = coex::readSignaling(args);
            if (!r.value) {
                platform::log::logError(coreLog(), "%{public}s", r.error.c_str());
                return;
            }
            stack->setMwsSignaling(*r.value);
            return;
        }
        case coex::kScanFrequencyTable: {
            platform::log::logDefault(coreLog(), "Received MWS Set Scan Freq Table");
            auto r = coex::readScanFrequencyTable(args);
            // An error here does not rule out a value: a table can have its error logged and still
            // be applied. In the other cases the error is read only when there is no value.
            if (!r.error.empty()) platform::log::logError(coreLog(), "%{public}s", r.error.c_str());
            if (r.value) stack->setMwsScanFrequencyTable(*r.value);
            return;
        }
        case coex::kWci2Mode:
        case coex::kWci2Trigger: {
            // Both messages yield a pair, so they share the parsing and the error path; the number
            // picks the reader here and the chipset call below.
            auto r = id == coex::kWci2Mode ? coex::readWci2Mode(args) : coex::readWci2Trigger(args);
            if (!r.value) {
                platform::log::logError(coreLog(), "%{public}s", r.error.c_str());
                return;
            }
            if (!chipset) return;
            if (id == coex::kWci2Mode)
                chipset->enableWci2(r.value->first, r.value->second);
            else
                chipset->triggerWci2(r.value->first, r.value->second);
            return;
        }
        case coex::kIgnoredString:
            return;
        case coex::kLinkQuality:
            setLinkQuality(args);
            return;
        case coex::kSleepMode: {
            uint64_t value = coex::number(&args).value_or(0);
            platform::log::logDefault(coreLog(), "Setting sleep mode to %{public}s", value != 0 ? "Enabled" : "Disabled");
            if (chipset) chipset->writeSleepModeParam(static_cast<uint16_t>(value));
            return;
        }
        case coex::kAntennaPreference:
            setAntennaPreference(args);
            return;
        case coex::kDiversityAfhMaps:
            setDiversityMaps(args);
            return;
        default:
            return;  // numbers without a handler
    }
}

void CoexManagerClient::setAfhMap(const Object& args) {
    // Ten bytes give 80 bits, enough for one bit for each of the 79 classic Bluetooth channels.
    std::optional<std::array<uint8_t, 10>> map = coex::readAfhMap(args);
    if (!map) return;
    // A map that arrives while the power is not on is dropped, not stored for later.
    if (PowerManager::instance()->getPowerState() != kPowerOn) return;
    StackLockGuard lock;
    if (OI_HCI_SetAfhHostChannelClassification(afhMapSent, map->data()) != OI_OK)
        platform::log::logError(coreLog(), "Failed to set AFH map.");
}

void CoexManagerClient::setLinkQuality(const Object& args) {
    platform::log::logDefault(coreLog(), "Setting LTE Link Quality Mode");
    auto r = coex::readLinkQuality(args);
    if (!r.value) {
        platform::log::logError(coreLog(), "%{public}s", r.error.c_str());
        return;
    }
    // Mode 0 ends the listening before the address is looked at, so it works without one.
    if (r.value->mode == 0) {
        listenToChipset(false);
        return;
    }
    // No device is made up for an address that does not parse.
    if (!r.value->address) {
        platform::log::logError(coreLog(), "Invalid device address for LTE Link Quality Mode");
        return;
    }
    Device* device = DeviceManager::instance()->getDevice(*r.value->address, true);
    Chipset* chipset = Chipset::instance();
    if (!device || !chipset) return;
    listenToChipset(true);
    std::array<uint8_t, 8> block = r.value->block();
    chipset->setLteCoexLinkQualityMetrics(block.data(), static_cast<uint8_t>(block.size()), device->address());
}

void CoexManagerClient::setAntennaPreference(const Object& args) {
    auto r = coex::readAntennaPreference(args);
    if (!r.value) {
        platform::log::logError(coreLog(), "%{public}s", r.error.c_str());
        return;
    }
    const coex::AntennaPreference& a = *r.value;
    platform::log::logDefault(coreLog(), "Sending antenna preference action %llu",
                              static_cast<unsigned long long>(a.action));
    // Zero-filled, so a byte that the chipset does not deliver reads as 0.
    uint8_t result[16] = {};
    uint16_t length = sizeof result;
    Chipset* chipset = Chipset::instance();
    if (chipset)
        chipset->setAntennaPreference(a.action == 0 ? 0x0FFF : 0, static_cast<uint8_t>(a.action), a.configuration,
                                      a.parameter1, a.parameter2, length, result);
    else
        length = 0;
    Object reply = Object::dictionary();
    // Length 0 covers both a missing chipset and an empty answer, and is reported as status 255.
    if (length == 0) {
        reply.set("kQRBBTStatus", Object::uint64(255));
    } else {
        // For action 1 and an answer of 0, 2, 1 with length 3, the reply has status 0, current
        // antenna 2 and previous antenna 1. With action 0 and the same answer the previous antenna
        // is left out.
        reply.set("kQRBBTStatus", Object::uint64(result[0]));
        if (a.action <= 2) reply.set("kQRBBTCurrentAntenna", Object::uint64(result[1]));
        if (length >= 3 && (a.action == 1 || a.action == 2))
            reply.set("kQRBBTPreviousAntenna", Object::uint64(result[2]));
        // Action 3 decides about listening to the chipset: configuration 1 with status 0 starts
        // it, and any other combination, a refused request included, stops it. The check after
        // this branch stops it for an empty answer too. setLinkQuality uses the same registration,
        // so the latest request decides.
        if (a.action == 3) listenToChipset(a.configuration == 1 && result[0] == 0);
    }
    if (length == 0 && a.action == 3) listenToChipset(false);
    // Failures are answered too, so the manager hears back on each request that could be read,
    // with the action repeated to tell which one is meant.
    reply.set("kQRBBTAntennaAction", Object::uint64(a.action));
    sendMessage(coex::kAntennaPreferenceReply, std::move(reply));
}

void CoexManagerClient::antennaSelectionEvent(int handle, int antenna) {
    platform::log::logDefault(coreLog(), "Received antenna selection event for connection handle %d to antenna %d",
                              handle, antenna);
    sendMessage(coex::kAntennaSelection, numbers({{"kQRBBTCurrentAntenna", static_cast<uint64_t>(antenna)},
                                                  {"kQRBBTConnectionHandle", static_cast<uint64_t>(handle)}}));
}

void CoexManagerClient::setDiversityMaps(const Object& args) {
    // This check and the next come before parsing, so an ignored message causes no parse error in
    // the log.
    if (!SystemInfo::instance()->supportsLinkDiversity()) {
        platform::log::logDefault(
            coreLog(), "Diversity not supported on this platform: host assisted AFH maps from coex manager ignored");
        return;
    }
    if (DebugSettings::instance()->areDiversityHaaMapsApplied()) {
        platform::log::logDefault(coreLog(),
                                  "Diversity host assisted AFH maps overridden: maps from coex manager ignored");
        return;
    }
    auto r = coex::readDiversityMaps(args);
    if (!r.value) {
        platform::log::logError(coreLog(), "%{public}s", r.error.c_str());
        return;
    }
    platform::log::logDefault(coreLog(), "Sending diversity host assisted AFH maps");
    if (Chipset* chipset = Chipset::instance()) chipset->setDiversityAfhMaps(4, r.value->data());
}

void CoexManagerClient::serviceEvent(Device* device, uint32_t mask, int event, int result) {
    if (!device) return;
    const BD_ADDR address = device->address();
    if (event == 11 || event == 12) {
        platform::log::logDefault(coreLog(), "Sending Connection Config to QRB, connection state %d, result %d",
                                  static_cast<int>(mask), result);
        // Filled only for event 11 with result 0. For event 12 or a failed result no link is
        // queried, and the device type, role, mode and timing entries go out as 0.
        OI_DEVMGR_LINK_INFO info{};
        if (event == 11 && result == 0) {
            StackLockGuard lock;
            OI_STATUS s = OI_DEVMGR_GetLinkInfo(&address, &info);
            if (s != OI_OK) {
                // Releases the stack lock before logging; on the normal path the scope ends it
                // before the message is built, so the lock covers just the query.
                lock.unlock();
                platform::log::logError(coreLog(), "Failed to get connection handle %d", static_cast<int>(s));
                return;
            }
        }
        Object args = Object::dictionary();
        const std::string p = "kQRBBTConnectionConfiguration_";
        args.set(p + "Address", Object::string(bdAddrToString(address)));
        args.set(p + "ServiceId", Object::uint64(mask));
        args.set(p + "EventId", Object::uint64(static_cast<uint64_t>(event)));
        // Widened with its sign first: a result of -1 goes out as 18446744073709551615, which
        // reads as -1 again when taken as a signed 64-bit number.
        args.set(p + "Result", Object::uint64(static_cast<uint64_t>(static_cast<int64_t>(result))));
        args.set(p + "DeviceType", Object::uint64(info.edrAcl));
        args.set(p + "Role", Object::uint64(info.role));
        args.set(p + "Mode", Object::uint64(info.mode));
        args.set(p + "ConnTo", Object::uint64(info.supervisionTimeout));
        args.set(p + "ConnIntrvl", Object::uint64(info.modeInterval));
        args.set(p + "Latncy", Object::uint64(0));
        sendMessage(coex::kConnectionConfiguration, std::move(args));
        return;
    }
    uint64_t type, state;
    // Event 201, for instance, is sent as type 2 with state 1, and 202 as type 2 with state 0.
    // Numbers outside these four end the method before the stack is asked.
    switch (event) {
        case 101: type = 1, state = 1; break;
        case 102: type = 1, state = 0; break;
        case 201: type = 2, state = 1; break;
        case 202: type = 2, state = 0; break;
        default: return;
    }
    platform::log::logDefault(coreLog(), "Sending Audio Config to QRB");
    OI_DEVMGR_LINK_INFO info{};
    OI_UINT8 packetType = 0;
    {
        // Both queries run under one hold of the lock, so no other holder can change the link
        // between them. If either fails, no audio message is sent, not even for the events with
        // state 0.
        StackLockGuard lock;
        OI_STATUS s = OI_DEVMGR_GetLinkInfo(&address, &info);
        if (s != OI_OK) {
            lock.unlock();
            platform::log::logError(coreLog(), "Failed to get ACL connection info, status %d", static_cast<int>(s));
            return;
        }
        s = OI_DEVMGR_GetLinkPolicy(&address, &packetType);
        if (s != OI_OK) {
            lock.unlock();
            platform::log::logError(coreLog(), "Failed to get Voice connection info, status %d", static_cast<int>(s));
            return;
        }
    }
    const std::string p = "kQRBBTAudioConfiguration_";
    Object args = Object::dictionary();
    args.set(p + "Codec", Object::uint64(0));
    args.set(p + "Datarate", Object::uint64(0));
    args.set(p + "Role", Object::uint64(info.role));
    args.set(p + "PacketType", Object::uint64(packetType));
    args.set(p + "ConnectionState", Object::uint64(state));
    args.set(p + "Type", Object::uint64(type));
    args.set(p + "Address", Object::string(bdAddrToString(address)));
    sendMessage(coex::kAudioConfiguration, std::move(args));
}

void startCoexManagerClient() {
    CoexManagerClient::instance()->init();
}
