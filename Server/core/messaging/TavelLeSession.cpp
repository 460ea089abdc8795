/*
 * Serves one client of the LE attribute service, from check-in to disconnection. An incoming
 * message is matched by its ID to a handler, which reads the arguments, checks them against the
 * client's permissions and then calls AppManager or a stack service, mostly inside a synchronous
 * block on the LE queue. Check-in comes first, since it registers the client and binds the Session
 * that later handlers pass along. GATT requests are kept in pendingGattRequests_, which owns them
 * until they complete, are flushed or the session is destroyed. Towards the end are the events
 * that go the other way, from the stack to the client.
 */
#include "Server/core/messaging/TavelLeSession.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "Server/core/Session.h"
#include "Server/core/WorkQueue.h"
#include "Server/core/apps/AppManager.h"
#include "Server/core/messaging/LeScanOptions.h"
#include "Server/core/messaging/TavelArgs.h"
#include "Server/core/messaging/TavelGattRequest.h"
#include "Server/core/messaging/TavelServer.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/LogCategories.h"
#include "platform/paths/paths.h"
#include "stack/runtime/fatal.h"

using platform::tavel::Object;

namespace {

platform::log::Log* tavelLog() {
    return logHandle(LogCategory::Tavel);
}

// Indexed by message ID, so the entries of the included list must stay in ID order, with a name
// for unused IDs too.
constexpr const char* kMessageNames[] = {
#include "Server/core/messaging/TavelLeMessageNames.inc"
};
// Ties the table to the bound in messageName: adding a name means changing 98 in both places.
static_assert(sizeof(kMessageNames) / sizeof(kMessageNames[0]) == 98);

// One bundle identifier per line; blank lines and lines starting with # are skipped. Listed
// clients get overrideRestrictedState at check-in.
constexpr const char* kPrivilegedClientsPath = "/etc/tethrad/privileged-clients";
// The bundle whose central session the DisableWatchConnection debug setting applies to.
constexpr const char* kIdentityServiceDaemon = "com.zelko.identityservicesd";

// Copies byte by byte between the two ID types, so a device ID must not be longer than UuidBytes.
Object uuidObject(const LeDeviceId& id) {
    platform::tavel::UuidBytes u;
    std::copy(id.begin(), id.end(), u.bytes.begin());
    return Object::uuid(u);
}

// Owned by root (or by us when we are not root) and writable by no one else.
bool trustworthy(const struct stat& st) {
    // Any group or world write bit disqualifies the file whoever owns it: mode 0644 passes, 0664
    // does not.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return false;
    uid_t me = ::geteuid();
    // Running as root, this accepts root's files alone. Running as another user, it accepts that
    // user's files as well, which lets a non-root daemon use a list of its own.
    return st.st_uid == 0 || (me != 0 && st.st_uid == me);
}

}  // namespace

TavelLeSession::TavelLeSession(uint64_t sessionNumber,
                               std::shared_ptr<platform::tavel::Connection> connection,
                               std::shared_ptr<platform::queue::Queue> clientQueue)
    : TavelManagerSession(sessionNumber, std::move(connection), std::move(clientQueue)) {
    // Permissions are settled once, from the entitlements of the connected process, and stay fixed
    // for the life of the session. Handlers consult these flags and do not look the entitlements
    // up again.
    permissions_.zelkoMfgDataScanner = hasEntitlement("com.zelko.Kavrix.zelkoMfgDataScanner");
    permissions_.allowQuickRSSIRead = hasEntitlement("com.zelko.Kavrix.allowQuickRSSIRead");
    permissions_.allowRestrictedServices = hasEntitlement("com.zelko.Kavrix.allowRestrictedServices");
    permissions_.zelkoMfgDataAdvertising = hasEntitlement("com.zelko.Kavrix.zelkoMfgDataAdvertising");
    permissions_.programmaticPairing = hasEntitlement("com.zelko.Kavrix.programmaticPairing");
    // System clients get all five flags without holding the entitlements. A flag added to the
    // struct needs its own true here, or system clients would go without it.
    if (accessLevel() >= kTavelAccessLevelSystem) permissions_ = {true, true, true, true, true};
}

// The sets hold raw pointers owned by the session, so requests still waiting for an answer are
// freed here, unanswered.
TavelLeSession::~TavelLeSession() {
    for (auto& [device, requests] : pendingGattRequests_)
        for (TavelGattRequest* r : requests) delete r;
    pendingGattRequests_.clear();
}

// Tells the server how to create sessions for this service. Connections to other services are not
// affected.
void TavelLeSession::install() {
    TavelServer::instance()->setSessionFactory(
        kTavelLeAttributeService,
        [](uint64_t n, std::shared_ptr<platform::tavel::Connection> c,
           std::shared_ptr<platform::queue::Queue> q) -> TavelSession* {
            return new TavelLeSession(n, std::move(c), std::move(q));
        });
}

// Returns the listed bundle identifiers, or an empty list if the file is missing or refused, so
// any failure means no privileges. Check-in calls this afresh for each identified client, so an
// edited file takes effect at the next check-in.
std::vector<std::string> TavelLeSession::privilegedClients() {
    std::vector<std::string> list;
    std::string path = platform::paths::resolve(kPrivilegedClientsPath);
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link; O_CLOEXEC
    // keeps the descriptor out of programs started later.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return list;
    struct stat st {};
    // The checks use the open descriptor, not the path, so they describe the very file that is
    // read below, even if the path is replaced meanwhile. The 64 KiB limit bounds the allocation.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !trustworthy(st) || st.st_size > 64 * 1024) {
        platform::log::logError(tavelLog(), "Ignoring privileged-client list %{public}s: owner, mode or size",
                                path.c_str());
        ::close(fd);
        return list;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    ssize_t n = ::read(fd, text.data(), text.size());
    ::close(fd);
    // Cuts the buffer to what was really read; an error (-1) leaves an empty text and so an empty
    // list.
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // On a line of blanks the search returns npos and the whole line is erased.
        line.erase(0, line.find_first_not_of(" \t"));
        // Taking \r as well handles files with CRLF line ends. If nothing else is left, npos + 1
        // wraps to 0 and the line becomes empty. For example, "  com.example.app \r" gives
        // "com.example.app".
        line.erase(line.find_last_not_of(" \t\r") + 1);
        if (!line.empty() && line[0] != '#') list.push_back(line);
    }
    return list;
}

// Runs the block on the LE queue and waits for it. The handlers depend on that waiting: their
// blocks capture locals by reference and store results that are read right after the call.
bool TavelLeSession::runOnLeQueue(const std::function<void()>& block) {
    return lowEnergyQueue().sync(block);
}

// Maps a message ID to a member function; an ID without a handler gives nullptr. The returned
// function holds a plain this pointer, so it must not be called after the session is gone.
TavelManagerSession::Handler TavelLeSession::handlerForMessage(uint16_t id) {
    Member m = nullptr;
    switch (id) {
        case 1:
            m = &TavelLeSession::handleCheckIn;
            break;
        case 2:
            m = &TavelLeSession::handleCheckOut;
            break;
        case 5:
            m = &TavelLeSession::handlePairingAgentRegistered;
            break;
        case 6:
            m = &TavelLeSession::handlePairingAgentUnregistered;
            break;
        case 7:
            m = &TavelLeSession::handleRetrievePairedDevices;
            break;
        case 8:
            m = &TavelLeSession::handlePairDevice;
            break;
        case 9:
            m = &TavelLeSession::handlePairingResponse;
            break;
        case 10:
            m = &TavelLeSession::handleUnpairDevice;
            break;
        case 11:
            m = &TavelLeSession::handleUseOOBPairing;
            break;
        case 12:
            m = &TavelLeSession::handleGetOOBData;
            break;
        case 16:
            m = &TavelLeSession::handleStartAdvertising;
            break;
        case 17:
            m = &TavelLeSession::handleStopAdvertising;
            break;
        case 18:
            m = &TavelLeSession::handleAddService;
            break;
        case 19:
            m = &TavelLeSession::handleRemoveService;
            break;
        case 20:
            m = &TavelLeSession::handleRemoveAllServices;
            break;
        case 21:
            m = &TavelLeSession::handleRespondToRequest;
            break;
        case 22:
            m = &TavelLeSession::handleUpdateValue;
            break;
        case 23:
            m = &TavelLeSession::handleSupportsMultipleAdvertising;
            break;
        case 24:
            m = &TavelLeSession::handleSetPrivateModeTimeout;
            break;
        case 25:
            m = &TavelLeSession::handlePublishL2CAPChannel;
            break;
        case 26:
            m = &TavelLeSession::handleUnpublishL2CAPChannel;
            break;
        // The three tag messages share a handler, which reads the ID again to tell them apart.
        case 63:
        case 64:
        case 65:
            m = &TavelLeSession::handlePeerTag;
            break;
        case 67:
            m = &TavelLeSession::handleOpenL2CAPChannel;
            break;
        case 68:
            m = &TavelLeSession::handleCloseL2CAPChannel;
            break;
        case 42:
            m = &TavelLeSession::handleRetrievePeripherals;
            break;
        case 43:
            m = &TavelLeSession::handleRetrieveConnectedPeripherals;
            break;
        case 44:
            m = &TavelLeSession::handleStartScan;
            break;
        case 45:
            m = &TavelLeSession::handleStopScan;
            break;
        case 46:
            m = &TavelLeSession::handleConnectPeripheral;
            break;
        case 47:
            m = &TavelLeSession::handleCancelConnection;
            break;
        case 56:
            m = &TavelLeSession::handleSetConnectionLatency;
            break;
        case 61:
            m = &TavelLeSession::handleReadRssi;
            break;
        case 66:
            m = &TavelLeSession::handleGetTimeSyncData;
            break;
        // All GATT client procedures go through one handler. An ID added here also needs a case in
        // handleGattRequest, whose default branch drops the message.
        case 62:
        case 74:
        case 75:
        case 78:
        case 79:
        case 81:
        case 82:
        case 88:
        case 89:
            m = &TavelLeSession::handleGattRequest;
            break;
        case 94:
            m = &TavelLeSession::handleRetrieveState;
            break;
        case 95:
            m = &TavelLeSession::handleDebugCommand;
            break;
        default:
            return nullptr;
    }
    return [this, m](const Object& message) { (this->*m)(message); };
}

// Messages accepted while the adapter is off: the paired-device list, out-of-band pairing,
// advertising, the add and remove requests for services, and the tag query. Changing a tag (63 and
// 64) is not among them.
bool TavelLeSession::allowedWhenOff(int64_t id) const {
    switch (id) {
        case 7:
        case 11:
        case 16:
        case 17:
        case 18:
        case 19:
        case 20:
        case 65:
            return true;
        default:
            return false;
    }
}

// Registering and unregistering a pairing agent, and asking for multiple advertising support, do
// not depend on the adapter's state.
bool TavelLeSession::allowedInAnyState(int64_t id) const {
    return id == 5 || id == 6 || id == 23;
}

const char* TavelLeSession::messageName(uint16_t id) const {
    // IDs run from 0 to 97; the test keeps a larger one sent by a client from reading past the
    // table.
    return id < 98 ? kMessageNames[id] : "Unknown";
}

// Undoes the registration made at check-in. It can run twice, once for a check-out and again when
// the connection really closes; the second call finds no bound session and returns.
void TavelLeSession::connectionClosed(bool) {
    Session* session = boundSession();
    if (!session) return;
    runOnLeQueue([&] {
        // The channels go first, while the Session is still registered with AppManager.
        leServices().l2cap->removeSession(session);
        AppManager::instance()->unregisterSession(session, false);
    });
    // Unbinding comes last, because the block above still needs the pointer. Afterwards a new
    // check-in on this connection no longer counts as a duplicate.
    bindSession(nullptr);
}

// Reads who the client is and what it wants, registers it with AppManager and sends it its first
// state. It ends in one of three ways: registered and told the state, told Unsupported because
// nothing is bound, or, for a repeated check-in, left as it was.
void TavelLeSession::handleCheckIn(const Object& message) {
    const Object* args = tavelMessageArgs(message);
    std::string name;
    int64_t type = 0, version = 0;
    const Object* options = nullptr;
    bool argsOk = readMessageArgs(args, true,
                                  {tavelArg("kRKMsgArgName", readName, name),
                                   tavelArg("kRKMsgArgType", readInt64, type),
                                   tavelArg("kRKMsgArgVersion", readInt64, version),
                                   tavelArg("kRKMsgArgOptions", readObject, options)}) == 0;
    Session* bound = nullptr;
    if (argsOk) {
        // Defaults for options the client leaves out. The read result below is ignored, so a bad
        // option does not stop the check-in.
        int64_t showPowerAlert = 0, receiveSystem = 0, receiveActivity = 0, powerModule = 1,
                needsRestricted = 0;
        std::string restoreIdentifier;
        (void)readMessageArgs(
            options, false,
            {tavelArg("kRKInitOptionShowPowerAlert", readInt64, showPowerAlert),
             tavelArg("kRKInitOptionRestoreIdentifier", readName, restoreIdentifier),
             tavelArg("kRKInitOptionReceiveSystemEvents", readInt64, receiveSystem),
             tavelArg("kRKInitOptionReceiveApplicationActivityEvents", readInt64, receiveActivity),
             tavelArg("kRKInitOptionPowerModule", readInt64, powerModule),
             tavelArg("kRKManagerNeedsRestrictedStateOperation", readInt64, needsRestricted)});

        // Who the peer is comes from the kernel and the root-owned registry, never from the
        // message: a peer without a signing identifier is named by what it sent, but nothing
        // that name would grant (privilege, another app's records) is given to it.
        std::string bundle = name;
        const std::string& signingId = peer().signingIdentifier;
        bool identified = !signingId.empty();
        if (identified)
            bundle = signingId.substr(0, 255);
        else
            platform::log::logError(
                tavelLog(), "Failed to retrieve signing ID - using framework-provided bundle identifier!");

        // Applies to the central session of this one daemon, and just if its name comes from the
        // signature. handleConnectPeripheral then drops its connection requests.
        if (type == 0 && identified && bundle == kIdentityServiceDaemon) {
            bool disabled = false;
            if (DebugSettings::instance()->getBool("Fennix", "DisableWatchConnection", disabled) && disabled)
                watchConnectionsDisabled_ = true;
        }
        // Type 0 is a central, any other a peripheral. For example, process 412 with session
        // number 7 gives "com.example.app-central-412-7"; the number keeps several sessions of one
        // process apart.
        setSessionName(bundle + "-" + (type == 0 ? "central-" : "peripheral-") + std::to_string(pid()) + "-" +
                       std::to_string(sessionNumber()));
        platform::log::logDefault(tavelLog(), "Received Tavel check-in from session \"%{public}s\"",
                                  sessionName().c_str());
        // Can turn the flag on but not off. With it set, device descriptions include pairing and
        // connection state, and connectionStateUpdated sends its events.
        if (receiveSystem != 0) {
            receiveSystemEvents_ = true;
            platform::log::logDefault(tavelLog(), "System events will be forwarded to session \"%{public}s\"",
                                      sessionName().c_str());
        }
        // Activity events tell one app what others are doing, so a client below system level that
        // asks for them is ignored and not refused.
        if (accessLevel() >= kTavelAccessLevelSystem && receiveActivity != 0) {
            receiveApplicationActivityEvents_ = true;
            platform::log::logDefault(tavelLog(),
                                      "Application activity events will be sent to session \"%{public}s\"",
                                      sessionName().c_str());
        }
        // Working in the restricted state takes system level or the programmatic pairing
        // permission. Others have the flag forced to false, whatever they asked for, and check in
        // normally.
        if (accessLevel() >= kTavelAccessLevelSystem || permissions_.programmaticPairing) {
            platform::log::logDefault(tavelLog(), "Setting fNeedsRestrictedState operation : %lld",
                                      static_cast<long long>(needsRestricted));
            needsRestrictedState_ = needsRestricted != 0;
        } else {
            platform::log::logDefault(tavelLog(),
                                      "Access level is less than kTavelAccessLevelSystem for session "
                                      "\"%{public}s\". Restricted state operation not allowed",
                                      sessionName().c_str());
            needsRestrictedState_ = false;
        }
        bool privileged = false;
        if (identified) {
            auto list = privilegedClients();
            // The whole name must match a line of the list exactly; there are no prefixes or
            // wildcards.
            privileged = std::find(list.begin(), list.end(), bundle) != list.end();
            if (privileged)
                platform::log::logDefault(tavelLog(), "Override restricted state operation for bundle : %s",
                                          bundle.c_str());
        }
        if (!identified && !restoreIdentifier.empty()) {
            platform::log::logError(tavelLog(),
                                    "Ignoring restore identifier of session \"%{public}s\" without a signing "
                                    "identifier",
                                    sessionName().c_str());
            // Clearing the identifier lets the check-in go on as that of a client without state to
            // restore.
            restoreIdentifier.clear();
        }

        // Both are filled in by registerSession and keep these values if no registration takes
        // place.
        int32_t powerState = 0;
        bool blacklist = false;
        // Must be noted before the registration below, which binds a session and would make every
        // first check-in look like a repeat.
        bool duplicate = boundSession() != nullptr;
        if (duplicate) {
            platform::log::logFault(tavelLog(), "Duplicate Tavel check-in from session \"%{public}s\"",
                                    sessionName().c_str());
        } else if (version != kTavelLeClientVersion) {
            platform::log::logFault(tavelLog(), "Ostrakit version %d differs from tethrad version %d",
                                    static_cast<int>(version), static_cast<int>(kTavelLeClientVersion));
        } else {
            // Gathered completely before the switch to the LE queue, so the block hands AppManager
            // one finished record.
            AppManager::Registration r;
            r.leSession = this;
            r.pid = pid();
            r.bundleIdentifier = bundle;
            r.sessionName = sessionName();
            r.kind = static_cast<uint32_t>(type);
            r.restoreIdentifier = restoreIdentifier;
            r.showPowerAlert = showPowerAlert != 0;
            r.programmaticPairing = permissions_.programmaticPairing;
            r.needsRestrictedState = needsRestrictedState_;
            r.overrideRestrictedState = privileged;
            r.identified = identified;
            // The owner is worked out from the peer of the connection, not from the name in the
            // message.
            r.owner = SessionManager::ownerOf(peer());
            Session* s = nullptr;
            runOnLeQueue([&] { s = AppManager::instance()->registerSession(r, powerState, blacklist); });
            // If registration fails, s is still null. Nothing is then bound, and the client is
            // told Unsupported at the end.
            bindSession(s);
        }
        // Null after bad arguments, a version mismatch or a failed registration. After a duplicate
        // check-in it is the session bound earlier.
        bound = boundSession();
        // A second check-in changes nothing: telling the client "Off" (the zero power state a
        // duplicate would carry) would cut a working session off.
        if (bound && !duplicate) {
            LePowerApi* power = leServices().power;
            // A client able to work in the restricted state learns, with the power on, whether it
            // is Restricted or On. Others, and all clients while the power is not on, get the
            // plain power state.
            if (needsRestrictedState_ && power->powerState() == 1)
                runOnLeQueue([&] { restrictedStateChanged(blacklist); });
            else
                runOnLeQueue([&] { powerStateChanged(powerState); });
            // The address is also sent under the blacklist, where the client may have been told
            // Restricted instead of On. advertisingAddressChanged itself leaves out clients below
            // system level.
            if (powerState == 1 || blacklist) {
                LeDeviceAddress address = leServices().connections->localAddress();
                runOnLeQueue([&] { advertisingAddressChanged(address); });
            }
            // Queued without waiting, so the block runs after this function may have returned. It
            // therefore captures the pointer by value, unlike the blocks passed to runOnLeQueue.
            if (receiveApplicationActivityEvents_)
                lowEnergyQueue().async([bound] { AppManager::instance()->sendApplicationActivity(bound); });
        }
    }
    if (!bound) setState(kTavelManagerStateUnsupported);
}

// Unregisters first and confirms with message 3 afterwards, so a client that sees the confirmation
// knows its session is gone. The connection itself is not closed here.
void TavelLeSession::handleCheckOut(const Object&) {
    connectionClosed(true);
    sendMessage(3, Object());
}

void TavelLeSession::handleRetrieveState(const Object& message) {
    // The state names the adapter's address and settings: system clients only.
    Object reply = platform::tavel::createReply(message);
    auto c = connection();
    if (reply.isNull() || !c) return;
    // A client without the right gets an explicit error in the reply, so it does not wait for an
    // answer in vain.
    if (accessLevel() < kTavelAccessLevelSystem) {
        platform::log::logError(tavelLog(), "Session \"%{public}s\" may not retrieve the local state",
                                sessionName().c_str());
        reply.set(kRKMsgArgResult, Object::int64(kTavelResultBadArgument));
        c->send(reply);
        return;
    }
    Object entry = Object::dictionary();
    entry.set("Local Device", Object::string(leServices().localDevice->stateDescription()));
    // The arguments of this reply are an array holding one dictionary, unlike the plain dictionary
    // other replies use.
    reply.set(kRKMsgArgs, Object::array({std::move(entry)}));
    c->send(reply);
}

// Works when two conditions hold together: the client has internal access and the daemon is an
// internal build. Otherwise the message is ignored without a log line.
void TavelLeSession::handleDebugCommand(const Object& message) {
    if (accessLevel() < kTavelAccessLevelInternal || !OI_IsInternalBuild()) return;
    const Object* args = tavelMessageArgs(message);
    if (!args) return;
    // The command number sits inside the arguments under the same key as a message ID. A missing
    // number becomes 0, which ends in the unknown-command branch.
    int64_t command = args->getInt64(kRKMsgId).value_or(0);
    platform::log::logDefault(tavelLog(), "Handling debug command %llu",
                              static_cast<unsigned long long>(command));
    ControllerDebugApi* debug = leServices().controllerDebug;
    switch (command) {
        case 1:
            debug->requestControllerReset(3703);
            break;
        case 2: {
            int64_t state = 0;
            // The command's own arguments are nested one level deeper. If they or the state are
            // missing, the state counts as 0 and false is written.
            if (const Object* nested = args->get(kRKMsgArgs))
                state = nested->getInt64("kRKMsgArgState").value_or(0);
            debug->remoteApWriteLocalState(state != 0);
            break;
        }
        case 3:
            debug->readFwMemoryStatistics();
            break;
        default:
            platform::log::logError(tavelLog(), "Unknown debug command with ID %llu",
                                    static_cast<unsigned long long>(command));
    }
}

// Describes a device for a client. The name is left out when it is not known, and pairing and
// connection state are added for clients that receive system events.
Object leDeviceArgs(const LeDeviceId& device, bool withSystemEvents) {
    Object d = Object::dictionary();
    d.set("kRKMsgArgDeviceUUID", uuidObject(device));
    std::string name = leServices().devices->getName(device);
    if (!name.empty()) d.set("kRKMsgArgName", Object::string(name));
    if (withSystemEvents) {
        d.set("kRKMsgArgPairingState", Object::int64(lePairingStateForDevice(device)));
        // The key is set for a connected device and left out otherwise, so its absence means not
        // connected.
        if (leServices().connections->isConnected(device))
            d.set("kRKMsgArgConnectionState", Object::boolean(true));
    }
    return d;
}

// Returns 0 for an unpaired device, 1 for a paired one and 2 for a paired one that also has a
// Helvar identifier. The identifier is not looked at unless the device is paired.
int lePairingStateForDevice(const LeDeviceId& device) {
    if (!leServices().security->isDevicePaired(device)) return 0;
    return leServices().devices->getHelvarIdentifier(device).empty() ? 1 : 2;
}

// This and pairingStateForDevice forward to the free functions above, so code without a session at
// hand describes devices the same way.
Object TavelLeSession::makeDeviceArgs(const LeDeviceId& device, bool withSystemEvents) {
    return leDeviceArgs(device, withSystemEvents);
}

int TavelLeSession::pairingStateForDevice(const LeDeviceId& device) {
    return lePairingStateForDevice(device);
}

// Returns 0 if the session may use the handle, and otherwise the error to send back. A nonzero
// answer from checkHandleAccess marks the handle as restricted on that device.
int64_t TavelLeSession::checkRestrictedHandle(const LeDeviceId& device, int64_t handle) {
    if (permissions_.allowRestrictedServices) return 0;
    // Cut to 16 bits exactly as handleGattRequest cuts the handles it passes on, so the handle
    // checked is the handle used: 0x10005 is checked and used as 0x0005.
    if (!leServices().gattGateway->checkHandleAccess(device, static_cast<uint16_t>(handle))) return 0;
    platform::log::logFault(
        tavelLog(),
        "Session \"%{public}s\" isn't entitled to access restricted handle 0x%04x on device "
        "\"%s\"! ಠ_ಠ",
        sessionName().c_str(), static_cast<unsigned>(handle & 0xFFFF), leDeviceIdString(device).c_str());
    return kTavelResultRestrictedHandle;
}

// Adds up the sets of all devices, since the map has one entry per device and not per request.
size_t TavelLeSession::pendingGattRequestCount() const {
    size_t n = 0;
    for (const auto& [d, set] : pendingGattRequests_) n += set.size();
    return n;
}

// Shared by the three retrieve handlers. The devices are moved into the reply; without a reply
// object or a connection they are dropped.
void TavelLeSession::replyWithDevices(const Object& message, Object devices) {
    Object reply = platform::tavel::createReply(message);
    auto c = connection();
    if (reply.isNull() || !c) return;
    Object args = Object::dictionary();
    args.set("kRKMsgArgDevices", std::move(devices));
    reply.set(kRKMsgArgs, std::move(args));
    c->send(reply);
}

// Returns the known ones among the requested devices, in the order asked for, and skips the rest
// silently. Bad arguments give an empty list, so the client gets a reply either way.
void TavelLeSession::handleRetrievePeripherals(const Object& message) {
    std::vector<TavelUuid> ids;
    Object devices = Object::array();
    if (readMessageArgs(tavelMessageArgs(message), true, {tavelArg("kRKMsgArgUUIDs", readUuidArray, ids)}) ==
        0) {
        // Comes before the lookups, so that they can find whatever this call loads.
        leServices().devices->tryLoadProtectedCache();
        for (const auto& id : ids)
            if (leServices().devices->isKnownDevice(id))
                devices.append(makeDeviceArgs(id, receiveSystemEvents_));
    }
    replyWithDevices(message, std::move(devices));
}

void TavelLeSession::handleRetrieveConnectedPeripherals(const Object& message) {
    std::vector<BluetoothUUID> uuids;
    int64_t state = 0;
    Object devices = Object::array();
    if (readMessageArgs(tavelMessageArgs(message), true,
                        {tavelArg("kRKMsgArgUUIDs", readBluetoothUuidArray, uuids),
                         tavelArg("kRKMsgArgState", readInt64, state)}) == 0) {
        runOnLeQueue([&] {
            for (const auto& d : leServices().connections->getConnectedDevices()) {
                // A nonzero state with no UUIDs lists all connected devices. In the other cases a
                // device must have at least one of the given services, and the state makes no
                // difference.
                bool include =
                    (state != 0 && uuids.empty()) || leServices().gattGateway->deviceHasAnyService(d, uuids);
                if (include) devices.append(makeDeviceArgs(d, receiveSystemEvents_));
            }
        });
    }
    replyWithDevices(message, std::move(devices));
}

// Starts a scan without telling the client of a failure: errors from parsing the options or from
// AppManager meet in the log line at the end, and a message with missing keys is dropped.
void TavelLeSession::handleStartScan(const Object& message) {
    LeScanOptions options;
    const Object* scanOptions = nullptr;
    int result = readMessageArgs(tavelMessageArgs(message), true,
                                 {tavelArg("kRKMsgArgUUIDs", readBluetoothUuidArray, options.services),
                                  tavelArg("kRKMsgArgOptions", readObject, scanOptions)});
    if (result != 0) return;
    LeOptionRights rights{accessLevel(), permissions_.zelkoMfgDataScanner,
                          permissions_.zelkoMfgDataAdvertising, permissions_.programmaticPairing};
    // The pointer can be dereferenced because kRKMsgArgOptions was read as a required key, so a
    // message without it has already returned.
    result = parseScanOptions(rights, *scanOptions, options);
    if (result == 0) {
        leServices().devices->tryLoadProtectedCache();
        // The reload reaches beyond this client's scan, so the option has no effect below system
        // level; the scan itself still starts.
        if (options.reloadMigratableItems && accessLevel() >= kTavelAccessLevelSystem) {
            platform::log::logDefault(tavelLog(), "Trying to reload paired devices from the synced keychain");
            leServices().security->reloadSynchronizedKeychain();
        }
        // Refreshes what is known of the calling process before AppManager decides on the scan.
        leServices().appInteraction->updateApplicationState(pid());
        Session* s = boundSession();
        runOnLeQueue([&] { result = AppManager::instance()->startScan(s, options); });
    }
    if (result != 0) platform::log::logError(tavelLog(), "Failed to start scan with error %d", result);
}

void TavelLeSession::handleStopScan(const Object&) {
    Session* s = boundSession();
    runOnLeQueue([&] { AppManager::instance()->stopScan(s); });
}

// Errors found here are answered with message 49, the same one connectionCompleted sends, so the
// client finds failures and outcomes in one place. When the request is passed on, this handler
// sends nothing itself.
void TavelLeSession::handleConnectPeripheral(const Object& message) {
    if (watchConnectionsDisabled_)
        platform::log::logError(tavelLog(),
                                "Ignoring connection attempts due to Fennix -- DisableWatchConnection");
    TavelUuid device{};
    const Object* options = nullptr;
    int result = readMessageArgs(tavelMessageArgs(message), true,
                                 {tavelArg("kRKMsgArgDeviceUUID", readUuid, device),
                                  tavelArg("kRKMsgArgOptions", readObject, options)});
    if (result != 0) {
        sendReply(49, message, result);
        return;
    }
    // Checked after the arguments, so malformed requests still get their error. Well-formed ones
    // are dropped without an answer, having been logged at the top.
    if (watchConnectionsDisabled_) return;
    int64_t onConnection = 0, onDisconnection = 0, onNotification = 0, delay = 0;
    // Options are optional by key but not by type: a missing one means 0, while a failed read
    // refuses the whole request.
    result = readMessageArgs(options, false,
                             {tavelArg("kRKConnectOptionNotifyOnConnection", readInt64, onConnection),
                              tavelArg("kRKConnectOptionNotifyOnDisconnection", readInt64, onDisconnection),
                              tavelArg("kRKConnectOptionNotifyOnNotification", readInt64, onNotification),
                              tavelArg("kRKConnectOptionStartDelay", readInt64, delay)});
    if (result != 0) {
        sendReply(49, message, result);
        return;
    }
    // A negative delay means no delay: -5 becomes 0.
    if (delay < 0) delay = 0;
    Session* s = boundSession();
    // The log takes true for a connection request and false for a cancellation, as below. The
    // session can be null if the client has not checked in, hence the empty name.
    leServices().powerLog->leConnectionRequest(s ? s->getName() : std::string(), true, device);
    runOnLeQueue([&] {
        AppManager::instance()->connectPeripheral(s, device, onConnection != 0, onDisconnection != 0,
                                                  onNotification != 0, delay);
    });
}

// Mirrors handleConnectPeripheral, with message 50 for argument errors. The state is passed on as
// a flag, any nonzero value being true.
void TavelLeSession::handleCancelConnection(const Object& message) {
    TavelUuid device{};
    int64_t state = 0;
    int result = readMessageArgs(
        tavelMessageArgs(message), true,
        {tavelArg("kRKMsgArgDeviceUUID", readUuid, device), tavelArg("kRKMsgArgState", readInt64, state)});
    if (result != 0) {
        sendReply(50, message, result);
        return;
    }
    Session* s = boundSession();
    leServices().powerLog->leConnectionRequest(s ? s->getName() : std::string(), false, device);
    runOnLeQueue([&] { AppManager::instance()->cancelPeripheralConnection(s, device, state != 0); });
}

void TavelLeSession::handleSetConnectionLatency(const Object& message) {
    TavelUuid device{};
    int64_t latency = 0;
    // A message lacking the device or the latency is dropped without an answer.
    if (readMessageArgs(tavelMessageArgs(message), true,
                        {tavelArg("kRKMsgArgDeviceUUID", readUuid, device),
                         tavelArg("kRKMsgArgConnectionLatency", readInt64, latency)}) != 0)
        return;
    Session* s = boundSession();
    runOnLeQueue([&] { AppManager::instance()->setConnectionLatency(s, device, static_cast<int>(latency)); });
}

// Sends message 71 for a failure alone; a request that was accepted gets nothing from here.
void TavelLeSession::handleReadRssi(const Object& message) {
    TavelUuid device{};
    int result =
        readMessageArgs(tavelMessageArgs(message), true, {tavelArg("kRKMsgArgDeviceUUID", readUuid, device)});
    if (result == 0) {
        Session* s = boundSession();
        runOnLeQueue([&] {
            // The permission goes along as a flag, so a client without it is not refused here;
            // AppManager takes it into account.
            result = AppManager::instance()->requestRssi(s, device, permissions_.allowQuickRSSIRead);
        });
    }
    if (result != 0) sendReply(71, message, result);
}

void TavelLeSession::handleGetTimeSyncData(const Object& message) {
    TavelUuid device{};
    int result =
        readMessageArgs(tavelMessageArgs(message), true, {tavelArg("kRKMsgArgDeviceUUID", readUuid, device)});
    if (result == 0) {
        Session* s = boundSession();
        runOnLeQueue([&] { result = AppManager::instance()->requestTimeSync(s, device); });
        // Results 0 and 10 both end without a message from here. Any other, including an argument
        // error, is sent as message 73.
        if (result == 0 || result == 10) return;
    }
    sendReply(73, message, result);
}

// Handles all GATT client messages in three steps: choose the kind and its required keys by ID,
// check the handles against the session's permissions, then call the gateway with a
// TavelGattRequest that remembers what to answer.
void TavelLeSession::handleGattRequest(const Object& message) {
    using Kind = TavelGattRequest::Kind;
    uint16_t id = tavelMessageId(message).value_or(0);
    const Object* args = tavelMessageArgs(message);
    TavelUuid device{};
    int64_t start = 0, end = 0, handle = 0, valueHandle = 0, type = 0, state = 0;
    std::vector<BluetoothUUID> uuids;
    TavelBytes data;
    auto dev = tavelArg("kRKMsgArgDeviceUUID", readUuid, device);
    auto chr = tavelArg("kRKMsgArgCharacteristicHandle", readInt64, handle);
    auto val = tavelArg("kRKMsgArgCharacteristicValueHandle", readInt64, valueHandle);
    // Writes to the same variable as chr: no message uses both, so handle means the characteristic
    // or the descriptor depending on the kind.
    auto desc = tavelArg("kRKMsgArgDescriptorHandle", readInt64, handle);
    auto range = std::vector<TavelArg>{dev, tavelArg("kRKMsgArgServiceStartHandle", readInt64, start),
                                       tavelArg("kRKMsgArgServiceEndHandle", readInt64, end),
                                       tavelArg("kRKMsgArgUUIDs", readBluetoothUuidArray, uuids)};
    std::vector<TavelArg> wanted;
    Kind kind = Kind::DiscoverServices;
    switch (id) {
        case 62:
            kind = Kind::DiscoverServices;
            wanted = {dev, tavelArg("kRKMsgArgUUIDs", readBluetoothUuidArray, uuids)};
            break;
        case 74:
            kind = Kind::DiscoverIncludedServices;
            wanted = range;
            break;
        case 75:
            kind = Kind::DiscoverCharacteristics;
            wanted = range;
            break;
        case 78:
            kind = Kind::ReadCharacteristic;
            wanted = {dev, chr, val};
            break;
        case 79:
            kind = Kind::WriteCharacteristic;
            // Type 0 asks for a write with response, any other value for one without. The data
            // must be present but may be null, which writes an empty value.
            wanted = {dev, chr, val, tavelArg("kRKMsgArgData", readDataOrNull, data),
                      tavelArg("kRKMsgArgType", readInt64, type)};
            break;
        case 81:
            kind = Kind::SetNotify;
            wanted = {dev, chr, val, tavelArg("kRKMsgArgState", readInt64, state)};
            break;
        case 82:
            kind = Kind::DiscoverDescriptors;
            wanted = {dev, chr};
            break;
        case 88:
            kind = Kind::ReadDescriptor;
            wanted = {dev, desc};
            break;
        case 89:
            kind = Kind::WriteDescriptor;
            wanted = {dev, desc, tavelArg("kRKMsgArgData", readDataOrNull, data)};
            break;
        default:
            return;
    }
    // The answer's ID is known to the request object, which does not exist yet, so a message with
    // missing keys is dropped without an answer.
    if (readMessageArgs(args, true, wanted) != 0) return;
    Session* s = boundSession();
    runOnLeQueue([&] {
        // Held by unique_ptr until the gateway has accepted it, so a request refused on the way is
        // freed when the block ends.
        auto request = std::make_unique<TavelGattRequest>(kind, device);
        request->startHandle = start;
        request->endHandle = end;
        request->handle = handle;
        request->uuidFilter = uuids;
        request->restrictedAllowed = permissions_.allowRestrictedServices;
        request->withResponse = type == 0;
        request->enable = state != 0;
        // Every handle the procedure reaches is checked, not only the one the answer names.
        std::vector<int64_t> accessed;
        switch (kind) {
            case Kind::DiscoverCharacteristics:
                accessed = {start, end};
                break;
            case Kind::ReadCharacteristic:
            case Kind::WriteCharacteristic:
            case Kind::SetNotify:
                // Both handles come from the client and need not belong together, so each is
                // checked by itself.
                accessed = {handle, valueHandle};
                break;
            case Kind::DiscoverDescriptors:
            case Kind::ReadDescriptor:
            case Kind::WriteDescriptor:
                accessed = {handle};
                break;
            default:
                break;
        }
        int64_t result = 0;
        // Stops at the first refused handle and keeps its error in result, which skips the gateway
        // call below.
        for (int64_t h : accessed)
            if ((result = checkRestrictedHandle(device, h)) != 0) break;
        if (result == 0) {
            GattGatewayApi* g = leServices().gattGateway;
            TavelGattRequest* r = request.get();
            // Keeps the low 16 bits, the size of an ATT handle.
            auto h16 = [](int64_t v) { return static_cast<uint16_t>(v & 0xFFFF); };
            std::vector<uint8_t> bytes = data.value_or(std::vector<uint8_t>{});
            switch (kind) {
                case Kind::DiscoverServices:
                    // An empty filter means all primary services; otherwise the search is limited
                    // to the given UUIDs.
                    result = uuids.empty() ? g->findAllPrimaryServices(s, device, r)
                                           : g->findPrimaryServicesByUuid(s, device, uuids, r);
                    break;
                case Kind::DiscoverIncludedServices:
                    result = g->findIncludedServices(s, device, h16(start), h16(end), r);
                    break;
                case Kind::DiscoverCharacteristics:
                    result = g->findCharacteristics(s, device, h16(start), h16(end), r);
                    break;
                case Kind::ReadCharacteristic:
                    result = g->readCharacteristicValue(s, device, h16(handle), h16(valueHandle), r);
                    break;
                case Kind::WriteCharacteristic:
                    result = g->writeCharacteristicValue(s, device, type == 0, h16(handle), h16(valueHandle),
                                                         bytes, r);
                    break;
                case Kind::SetNotify:
                    result = g->setNotifyValue(s, device, h16(handle), state != 0, r);
                    break;
                case Kind::DiscoverDescriptors:
                    result = g->findDescriptors(s, device, h16(handle), r);
                    break;
                case Kind::ReadDescriptor:
                    result = g->readDescriptorValue(s, device, h16(handle), r);
                    break;
                case Kind::WriteDescriptor:
                    result = g->writeDescriptorValue(s, device, h16(handle), bytes, r);
                    break;
            }
        }
        if (result == 0) {
            // From here the set owns the request, and gattRequestCompleted must find it there to
            // answer and free it. A completion therefore has to arrive after this insertion.
            pendingGattRequests_[device].insert(request.release());
        } else {
            // The error goes out under the ID a successful answer would have had, so the client
            // can match it to its request.
            sendReply(request->replyId(), message, result);
        }
    });
}

// Answers the client and frees the request. The answer is built before the erase and delete,
// because both the reply ID and the arguments come from the request.
void TavelLeSession::gattRequestCompleted(const LeDeviceId& device, int64_t result, const GattResult& payload,
                                          TavelGattRequest* request) {
    auto it = pendingGattRequests_.find(device);
    // Looks the pointer up without following it, so a completion for a request already flushed or
    // finished is ignored instead of touching freed memory.
    if (it == pendingGattRequests_.end() || !it->second.count(request)) return;
    if (request->isAnswered()) sendMessage(request->replyId(), request->replyArguments(result, payload));
    it->second.erase(request);
    // Empty sets are removed, so the map holds just devices with requests outstanding.
    if (it->second.empty()) pendingGattRequests_.erase(it);
    delete request;
}

// Frees a device's requests without answering them. Completions that still arrive for them are
// ignored by the lookup in gattRequestCompleted.
void TavelLeSession::flushGattRequests(const LeDeviceId& device) {
    auto it = pendingGattRequests_.find(device);
    if (it == pendingGattRequests_.end()) return;
    for (TavelGattRequest* r : it->second) delete r;
    pendingGattRequests_.erase(it);
}

// Sends the outcome of a connection attempt as message 49. A failure carries the device and the
// error alone, because role, MTU and encryption describe an existing link.
void TavelLeSession::connectionCompleted(const LeDeviceId& device, int64_t result) {
    platform::log::logDefault(
        tavelLog(), "Sending 'connection completed' event for device \"%s\" to session \"%{public}s\"",
        leDeviceIdString(device).c_str(), sessionName().c_str());
    Object d = Object::dictionary();
    d.set("kRKMsgArgDeviceUUID", uuidObject(device));
    d.set("kRKMsgArgResult", Object::int64(result));
    if (result == 0) {
        d.set("kRKMsgArgConnectionRole", Object::int64(leServices().connections->getConnectionRole(device)));
        d.set("kRKMsgArgATTMTU", Object::int64(leServices().gattServer->getAttMtu(device)));
        if (receiveSystemEvents_)
            d.set("kRKMsgArgIsLinkEncrypted",
                  Object::boolean(leServices().connections->isLinkEncrypted(device)));
    }
    sendMessage(49, d);
}

void TavelLeSession::connectionStateUpdated(const LeDeviceId& device, bool connected) {
    // Clients that did not ask for system events, and did not register a pairing agent, leave here
    // without an event.
    if (!receiveSystemEvents_) return;
    platform::log::logDefault(
        tavelLog(), "Sending 'connection state updated' event for device \"%s\" to session \"%{public}s\"",
        leDeviceIdString(device).c_str(), sessionName().c_str());
    Object d = makeDeviceArgs(device, true);
    // Set after makeDeviceArgs, which may have put in the state it looked up itself. The event's
    // own value has to win, and a disconnection must appear as an explicit false.
    d.set("kRKMsgArgConnectionState", Object::boolean(connected));
    sendMessage(51, d);
}

void TavelLeSession::advertisingAddressChanged(const LeDeviceAddress& address) {
    // The adapter's address is for system clients, so callers can report a change to any session
    // and leave the filtering to this test.
    if (accessLevel() < kTavelAccessLevelSystem) return;
    Object d = Object::dictionary();
    d.set("kRKAdvDataDeviceAddress", Object::data(address.bytes.data(), address.bytes.size()));
    d.set("kRKAdvDataDeviceAddressType", Object::int64(address.type));
    sendMessage(37, d);
}

// 1 gives On, and anything outside 1 to 4 gives Off. The values 2 to 4 change nothing, so the
// client keeps the last state it was told: 0 and 5 mean Off, while 3 sends no state at all.
void TavelLeSession::powerStateChanged(int32_t powerState) {
    if (powerState == 1)
        setState(kTavelManagerStateOn);
    else if (powerState < 2 || powerState > 4)
        setState(kTavelManagerStateOff);
}

// Used at check-in for clients that can work in the restricted state, and called there with the
// power on, which is why the alternative to Restricted is On and not Off.
void TavelLeSession::restrictedStateChanged(bool restricted) {
    setState(restricted ? kTavelManagerStateRestricted : kTavelManagerStateOn);
}

void TavelLeSession::applicationActivity(const std::string& bundleIdentifier, bool active) {
    // The flag is set at check-in for system clients that asked for these events, so no access
    // check is needed again here.
    if (!receiveApplicationActivityEvents_) return;
    Object d = Object::dictionary();
    d.set("kRKMsgArgName", Object::string(bundleIdentifier));
    d.set("kRKMsgArgState", Object::int64(active ? 1 : 0));
    sendMessage(54, d);
}
