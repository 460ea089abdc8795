// The LE security manager's pairing flows with SMP: client-started pairing and the answers a
// client gives, the peer's security and pairing requests (only a pairing agent takes them), the
// stack's key requests answered from the stored keys, keys collected while a pairing runs and
// stored when it succeeds, encryption changes, and unpairing. Every handler runs on the LE queue;
// the stores are read and changed under the manager's mutex, the stack is called under the
// stack lock, and listeners hear of outcomes in tasks of their own.
#include <algorithm>
#include <cstring>
#include <optional>

#include "Server/core/Locks.h"
#include "Server/core/Signpost.h"
#include "Server/core/WorkQueue.h"
#include "Server/le/LeDeviceManager.h"
#include "Server/managers/LocalDevice.h"
#include "Server/pairing/KeychainStore.h"
#include "Server/pairing/LeSecurityManager.h"
#include "Server/pairing/LeSecurityTasks.h"
#include "Server/pairing/SecurityManager.h"
#include "Server/platform/Chipset.h"
#include "Server/platform/LogCategories.h"
#include "stack/hci/hci_connection.h"
#include "stack/le/le_roles.h"
#include "stack/le/le_adv.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_smp.h"

namespace {

platform::log::Log* securityLog() {
    return logHandle(LogCategory::Security);
}

std::array<OI_UINT8, OI_LE_ADDR_SIZE> raw(const LeDeviceAddress& a) {
    std::array<OI_UINT8, OI_LE_ADDR_SIZE> out{};
    out[0] = a.type;
    std::copy(a.bytes.begin(), a.bytes.end(), out.begin() + 1);
    return out;
}

// The address type is lost in this form, so the chipset calls pass it separately.
BD_ADDR bdAddrOf(const LeDeviceAddress& a) {
    BD_ADDR out{};
    std::copy(a.bytes.begin(), a.bytes.end(), out.addr);
    return out;
}

bool isNull(const LeDeviceId& id) {
    return std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; });
}

// Looks at the six bytes only, not the type. pairingCompleted reads an all-zero identity as no
// identity given.
bool isZero(const LeDeviceAddress& a) {
    return std::all_of(a.bytes.begin(), a.bytes.end(), [](uint8_t b) { return b == 0; });
}

// Without create an unknown address can yield the all-zero id, so callers test the result with
// isNull before using it.
LeDeviceId deviceOf(const LeDeviceAddress& address, bool create) {
    return LeDeviceManager::instance()->getDeviceForAddress(address, create, true);
}


std::string text(const LeDeviceId& device) {
    return leDeviceIdString(device);
}

// For log lines only. Any value without a case, 3 included, is named as out-of-band; the number
// itself goes to the agent unchanged.
const char* variantName(uint32_t variant) {
    switch (variant) {
    case 0: return "Just Works";
    case 1: return "Passkey Display";
    case 2: return "Passkey Entry";
    case 4: return "Numeric Comparison";
    default: return "Out-of-band";
    }
}


void writeRemotePublicAddress(const LeDeviceAddress& address) {
    if (Chipset* chipset = Chipset::instance()) (void)chipset->writeLeRemotePublicAddress(address.type, bdAddrOf(address), true);
}

}  // namespace

namespace lesecurity {

// Posted rather than called, because unpairDevice and pairingCompleted come here holding the
// manager's mutex and the chipset call should not run under it. The address is captured by value,
// and nothing happens when there is no chipset.
void postIrkListRemoval(const LeDeviceAddress& address) {
    lowEnergyQueue().async([address] {
        if (Chipset* chipset = Chipset::instance()) (void)chipset->leRemoveIrkFromList(address.type, bdAddrOf(address), true);
    });
}

// The captured buffer shares the refcounted bytes, so they outlive the caller's key map. Only a
// raw pointer reaches the chipset, so the caller must have checked that the IRK is 16 bytes long.
void postIrkListAddition(const LeDeviceAddress& address, const ByteBuffer& irk) {
    lowEnergyQueue().async([address, irk] {
        if (Chipset* chipset = Chipset::instance()) (void)chipset->leAddIrkToList(address.type, bdAddrOf(address), irk.bytes(), true);
    });
}

// The connection table is asked first, as it knows which device a live link belongs to whatever
// address it uses. The look-up by address is the fallback and creates no record, so the result may
// be the all-zero id.
LeDeviceId deviceOfLink(const LeDeviceAddress& address) {
    if (std::optional<LeDeviceId> linked = leServices().connections->deviceForAddress(address)) return *linked;
    return deviceOf(address, false);
}

bool isNullDevice(const LeDeviceId& device) {
    return isNull(device);
}

}  // namespace lesecurity

using lesecurity::deviceOfLink;
using lesecurity::postIrkListAddition;
using lesecurity::postIrkListRemoval;

// Also used for general stack statuses, such as not connected, which end up as 1. A stack timeout
// (171) and a timeout waiting for the user (172) stay distinct for the client.
int LeSecurityManager::resultForStatus(uint16_t status) {
    switch (status) {
    case 0: return 0;
    case OI_LE_SECURITY_CONFIRM_VALUE_FAILED: return 170;
    case OI_LE_SECURITY_TIMEOUT: return 171;
    case OI_LE_SECURITY_ALREADY_PAIRED: return 168;
    case OI_LE_SECURITY_PASSKEY_ENTRY_FAILED: return 167;
    case OI_LE_SECURITY_DHKEY_CHECK_FAILED: return 173;
    case OI_LE_SECURITY_NUM_COMPARISON_FAILED: return 174;
    case OI_LE_SECURITY_ERROR_NO_CALLBACK: return 175;
    case OI_LE_SECURITY_ERROR_CRYPTO_FAILED: return 176;
    case OI_LE_SECURITY_TIMEOUT_USER_RSP: return 172;
    default: return 1;
    }
}

// ---- Client side ----

int LeSecurityManager::pairDevice(const LeDeviceId& device, bool useMitm, bool distributeIrk) {
    if (!isStarted()) return kLeResultPairingUnavailable;
    Signpost::instance()->traceDeviceEvent(static_cast<uint64_t>(SignpostEvent::PairingStart), nullptr, device);
    platform::log::logDefault(securityLog(), "Initiating pairing to device \"%s\" useMITM=%d distributeIRK=%d",
                              text(device).c_str(), useMitm ? 1 : 0, distributeIrk ? 1 : 0);
    OI_HCI_CONNECTION* link = leServices().connections->linkOf(device);
    if (!link) {
        platform::log::logError(securityLog(), "Device \"%s\" isn't connected!", text(device).c_str());
        return kLeResultNotConnected;
    }
    OI_STATUS status;
    {
        StackLockGuard lock;
        // The record may have gone between the look-up and the lock.
        if (!LE_GAP_IsLeLink(link)) {
            status = OI_STATUS_NOT_CONNECTED;
        } else {
            // Without the IRK the distribution setting is lowered to 1 for this one start and put
            // back to 3 whatever the start returned. Both changes happen within one hold of the
            // stack lock, so no other pairing can begin with the lowered value.
            if (!distributeIrk) LE_SMP_SetLocalKeyDistribution(1);
            status = LE_GAP_StartBonding(link, useMitm ? 1 : 0);
            LE_SMP_SetLocalKeyDistribution(3);
        }
    }
    if (status != OI_OK) {
        platform::log::logError(securityLog(), "Failed to pair device \"%s\" with result %{bluetooth:OI_STATUS}u",
                                text(device).c_str(), status);
        return resultForStatus(status);
    }
    // Zero means only that the pairing has started. Its outcome comes later through
    // pairingCompleted and the listeners.
    return 0;
}

int LeSecurityManager::respondToPairingRequest(const LeDeviceId& device, bool accept, uint32_t passkey) {
    if (!isStarted()) return kLeResultPairingUnavailable;
    const LeDeviceAddress address = LeDeviceManager::instance()->getDeviceAddress(device);
    const auto a = raw(address);
    // Taken after the address look-up and kept to the end, so a failed reply and the cancellation
    // that follows it are not split by another thread's stack call.
    StackLockGuard lock;
    if (accept) {
        // The passkey itself is never logged: only whether there is one.
        if (passkey != 0)
            platform::log::logDefault(securityLog(),
                                      "Accepting pairing request with passkey from device \"%s\" (%{private,bluetooth:BD_ADDR}.6P)",
                                      text(device).c_str(), address.bytes.data());
        else
            platform::log::logDefault(securityLog(),
                                      "Accepting pairing request from device \"%s\"(%{private,bluetooth:BD_ADDR}.6P)",
                                      text(device).c_str(), address.bytes.data());
        // The same call accepts variants that have no passkey, with 0 in its place. If it fails,
        // control runs on to the cancellation, so the pairing is not left waiting for an answer.
        const OI_STATUS status = LE_Security_PasskeyReply(a.data(), passkey);
        if (status == OI_OK) return 0;
        platform::log::logError(securityLog(),
                                "Failed to accept pairing for device \"%s\" with result %{bluetooth:OI_STATUS}u - cancelling...",
                                text(device).c_str(), status);
    } else {
        platform::log::logDefault(securityLog(), "Rejecting pairing request from device \"%s\"", text(device).c_str());
    }
    // The pairing's failure reaches the client through its completion.
    if (OI_STATUS s = LE_Security_CancelPairing(a.data()); s != OI_OK)
        platform::log::logError(securityLog(), "Failed to cancel pairing to device \"%s\" with result %{bluetooth:OI_STATUS}u",
                                text(device).c_str(), s);
    return 0;
}

bool LeSecurityManager::isPairingInProgress(const LeDeviceId& device) {
    // With the stack down there can be no pairing, and the stack is not called.
    if (!isStarted()) return false;
    const auto a = raw(LeDeviceManager::instance()->getDeviceAddress(device));
    StackLockGuard lock;
    return LE_Security_IsPairingInProgress(a.data());
}

int LeSecurityManager::unpairDevice(const LeDeviceId& device) {
    if (!isDevicePaired(device)) {
        platform::log::logDefault(securityLog(), "Device \"%s\" isn't paired", text(device).c_str());
        // The listeners still hear of it and leftover tags are cleared, but the link is left up.
        deviceUnpaired(device, false);
        return 0;
    }
    platform::log::logDefault(securityLog(), "Unpairing device \"%s\"", text(device).c_str());
    {
        // The mutex covers the removal from the stores and the keychain and is released before the
        // gateway is called, as the gateway reports back into this manager.
        MutexGuard guard(mutex_);
        const LeDeviceAddress address = LeDeviceManager::instance()->getDeviceAddress(device);
        // Keychain entries are filed by address, not by device. If records A and B both resolve to
        // one address, unpairing A drops A's keys from memory but must leave the keychain alone,
        // or B would lose its keys as well.
        bool shared = LeDeviceManager::instance()->hasDuplicatePairedDevices(device, address);
        for (const auto& [other, keys] : pairedKeys_)
            if (other != device && isPairedLocked(other) && LeDeviceManager::instance()->getDeviceAddress(other) == address)
                shared = true;
        if (hasStoredKeys(device)) {
            // The handle keeps the map alive past the erase below. An IRK in it means the
            // controller's list may hold an entry to take out.
            LeSecurityKeyMapHandle keys = pairedKeys_[device];
            if (isStarted()) {
                if (keys && keys->has(kLeKeyRemoteIrk)) postIrkListRemoval(address);
                removeFromResolvingCache(address);
            }
            pairedKeys_.erase(device);
        }
        if (shared) {
            platform::log::logError(securityLog(), "Found multiple paired devices referencing address \"%{private}s\" - leaving key(s)",
                                    leAddressToString(address).c_str());
        } else {
            (void)BTKCDeleteLEData(address);
            // The classic key derived from this pairing goes with it.
            BD_ADDR bd{};
            std::copy(address.bytes.begin(), address.bytes.end(), bd.addr);
            (void)SecurityManager::instance()->removeDerivedLinkKey(bd);
        }
    }
    // With 0 the gateway finishes later through deleteBondCompleted; with anything else no such
    // call is waited for and the last steps run at once. Either way a paired device ends in
    // deviceUnpaired with a disconnect.
    if (leServices().gattGateway->deleteBond(device, this) != 0) deviceUnpaired(device, true);
    return 0;
}

// Blocks until the LE queue has run unpairDevice. The bond deletion may still be open then, and
// its end is told to the listeners.
void LeSecurityManager::unpairDeviceSync(const LeDeviceId& device) {
    lowEnergyQueue().sync([this, device] { unpairDevice(device); });
}

bool LeSecurityManager::unpairDeviceWithHelvarIdentifier(const std::string& identifier) {
    // An empty identifier would match the first paired device that has none recorded, and unpair
    // it.
    if (identifier.empty()) return false;
    // Works on a returned list, so unpairDevice may change the store during the loop. Only the
    // first match is unpaired.
    for (const LeDeviceId& device : getPairedDevices()) {
        if (LeDeviceManager::instance()->getHelvarIdentifier(device) != identifier) continue;
        unpairDevice(device);
        return true;
    }
    platform::log::logError(securityLog(), "Unable to find locally paired device with Helvar identifier \"%s\"",
                            identifier.c_str());
    return false;
}

void LeSecurityManager::deleteBondCompleted(const LeDeviceId& device) {
    deviceUnpaired(device, true);
}

// The common end of every unpairing. The disconnect comes last, after the tags have been dealt
// with.
void LeSecurityManager::deviceUnpaired(const LeDeviceId& device, bool disconnect) {
    notifyDeviceUnpaired(device);
    LeDeviceManager* devices = LeDeviceManager::instance();
    if (devices->hasTag(device, "PrivateModeDevice")) {
        platform::log::logDefault(securityLog(),
                                  "Device being unpaired is tagged with private mode. Restart rotation of random address");
        {
            StackLockGuard lock;
            // The hold is one for the whole stack, so unpairing any tagged device ends it for all
            // of them, even with time left.
            LE_GAP_HoldPrivateAddress(FALSE);
        }
        // The hold is over: a later request starts a fresh one, and the old timer does nothing.
        endPrivateMode();
        devices->removeTag(device, "PrivateModeDevice");
    }
    if (crossTransportKeyDerivation() && devices->hasTag(device, kLeHasDerivedLinkKeyTag)) devices->removeTag(device, kLeHasDerivedLinkKeyTag);
    if (disconnect) (void)leServices().connections->disconnect(device);
}

// ---- Stack side ----

bool LeSecurityManager::matchLocalLtk(const LeSecurityKeyMap& keys, const std::array<uint8_t, 8>& rand,
                                      uint16_t ediv, uint8_t* size, uint8_t* type) {
    *size = *type = 0;
    // Rand and EDIV identify a legacy key. EDIV is stored low byte first: stored bytes 34 12 match
    // a request with 0x1234.
    const ByteBuffer storedRand = keys.get(kLeKeyLocalRand), storedEdiv = keys.get(kLeKeyLocalEdiv);
    const ByteBuffer storedType = keys.get(kLeKeyLocalLtkType);
    const bool haveType = !storedType.isNull() && storedType.length() > 0;
    // Stays false when only one of the two values is stored, since neither branch below takes that
    // case.
    bool match = false;
    if (storedRand.isNull() && storedEdiv.isNull()) {
        // A Secure Connections key has neither; a legacy key without them matches only zeros.
        const bool zeroRand = std::all_of(rand.begin(), rand.end(), [](uint8_t b) { return b == 0; });
        // The 0 is a filler for a missing type; haveType keeps it from being taken for a real one.
        // With a Secure Connections type the request's Rand and EDIV are not compared.
        const uint8_t t = haveType ? storedType.byteAt(0) : 0;
        match = (haveType && (t == LE_KEY_SC_UNAUTHENTICATED || t == LE_KEY_SC_AUTHENTICATED)) ||
                (ediv == 0 && zeroRand);
    } else if (!storedRand.isNull() && !storedEdiv.isNull()) {
        // Stored values of the wrong length never match, rather than being read past their end.
        match = storedEdiv.length() == 2 && storedRand.length() == 8 &&
                static_cast<uint16_t>(storedEdiv.byteAt(0) | (storedEdiv.byteAt(1) << 8)) == ediv &&
                std::equal(rand.begin(), rand.end(), storedRand.bytes());
    }
    // A key that matches but has no stored type is reported as no match, with size and type left
    // at 0.
    if (!match || !haveType) return false;
    *type = storedType.byteAt(0);
    // A missing length does not undo the match: the result is true with size 0.
    const ByteBuffer length = keys.get(kLeKeyLocalLtkLength);
    *size = length.isNull() || length.length() == 0 ? 0 : length.byteAt(0);
    return true;
}

void LeSecurityManager::ltkRequested(const LeDeviceAddress& address, const std::array<uint8_t, 8>& rand,
                                     uint16_t ediv) {
    const LeDeviceId device = deviceOf(address, true);
    uint8_t size = 0, type = 0;
    // Without a paired entry or a match both values stay 0, and the reply is sent all the same so
    // that the stack is not left waiting. The handle keeps the map alive although the mutex is no
    // longer held.
    if (LeSecurityKeyMapHandle keys = pairedKeys(device)) (void)matchLocalLtk(*keys, rand, ediv, &size, &type);
    const auto a = raw(address);
    StackLockGuard lock;
    LE_Security_LongTermKeyRequestReply(a.data(), rand.data(), ediv, size, type);
}

void LeSecurityManager::keysRequested(const LeDeviceAddress& address) {
    const LeDeviceId device = deviceOf(address, true);
    // Zeroed first: an unknown or unpaired device is answered with an empty set of keys rather
    // than with no answer. The keys are fetched before the stack lock is taken, because fetching
    // needs the manager's mutex and that comes first in the lock order.
    LE_SECURITY_KEYS keys{};
    if (!isNull(device)) getKeysForDevice(device, keys);
    const auto a = raw(address);
    StackLockGuard lock;
    LE_Security_KeysReply(a.data(), &keys);
}

void LeSecurityManager::keyGenerated(const LeDeviceAddress& address, uint8_t keyType, const ByteBuffer& data) {
    const LeDeviceId device = deviceOfLink(address);
    if (isNull(device)) return;
    // The key's bytes never reach the log.
    platform::log::logDefault(securityLog(), "Key of type %u (%u bytes) generated for %{private,bluetooth:BD_ADDR}.6P",
                              keyType, data.length(), address.bytes.data());
    MutexGuard guard(mutex_);
    // Keys wait here until pairingCompleted moves them to the paired store or drops them, so keys
    // from an earlier pairing stay in force if this one fails. The stack's type number is used
    // directly as the map key and therefore has to agree with LeKeyType.
    LeSecurityKeyMapHandle& keys = inProgressKeys_[device];
    if (!keys) keys = std::make_shared<LeSecurityKeyMap>();
    keys->set(keyType, data);
}

void LeSecurityManager::securityRequested(const LeDeviceAddress& address, bool mitm) {
    const LeDeviceId device = deviceOf(address, false);
    // Stays zeroed unless an agent accepts, so a refusal hands no stored key to the stack.
    LE_SECURITY_KEYS keys{};
    bool accept = false;
    if (!isNull(device)) {
        platform::log::logDefault(securityLog(), "Security (%s man-in-the-middle) was requested by device \"%s\"",
                                  mitm ? "with" : "without", text(device).c_str());
        LePairingAgent* agent = pairingAgent();
        // The agent is asked whether it acts for this device; one that is installed but has no
        // session for the device counts as a refusal.
        if (agent && agent->isPairingAgentFor(device, nullptr)) {
            platform::log::logDefault(securityLog(), "Accepting security request from device \"%s\"", text(device).c_str());
            getKeysForDevice(device, keys);
            accept = true;
        } else {
            platform::log::logDefault(securityLog(), "Ignoring security request as %s",
                                      agent ? "there are no sessions that support it!" : "there is no listener");
        }
    }
    const auto a = raw(address);
    StackLockGuard lock;
    LE_Security_SecurityRequestReply(a.data(), accept ? 1 : 0, &keys);
}

void LeSecurityManager::pairingRequested(const LeDeviceAddress& address) {
    // Creates a record when there is none, unlike securityRequested: a peer may ask to pair before
    // it is known, and the agent needs a device to decide on.
    const LeDeviceId device = deviceOf(address, true);
    bool accept = false;
    if (!isNull(device)) {
        platform::log::logDefault(securityLog(), "Received a pairing request from device \"%s\"", text(device).c_str());
        LePairingAgent* agent = pairingAgent();
        accept = agent && agent->isPairingAgentFor(device, nullptr);
        if (!accept)
            platform::log::logError(securityLog(),
                                    "Denying pairing request from device \"%s\" as there's no one to handle the request",
                                    text(device).c_str());
    }
    const auto a = raw(address);
    StackLockGuard lock;
    // Without the peer's flags no reply can be composed, so the handler returns. Otherwise 0x04 is
    // the MITM bit and 0x01 is bonding: a peer value of 0x0D gives (0x0D & 0x04) | 1 = 0x05 when
    // accepted and 0x04 when refused.
    OI_UINT8 peerAuth = 0;
    if (LE_Security_GetPeerAuthReq(a.data(), &peerAuth) != OI_OK) return;
    // The peer's MITM bit mirrored, with bonding when we take the pairing.
    LE_Security_PairingRequestReply(a.data(), accept ? 1 : 0, static_cast<OI_UINT8>((peerAuth & 0x04) | (accept ? 1 : 0)));
}

void LeSecurityManager::pairingConfirmationRequested(const LeDeviceAddress& address, uint32_t variant,
                                                     const std::array<uint8_t, 16>& data) {
    const LeDeviceId device = deviceOf(address, false);
    // The first four bytes are a little-endian number: 40 E2 01 00 is 0x0001E240, or 123456. Each
    // byte is widened before the shift, since shifting a promoted int by 24 would reach its sign
    // bit for bytes from 0x80 up.
    const uint32_t number = static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
                            (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24);
    if (!isNull(device)) {
        LePairingAgent* agent = pairingAgent();
        if (agent && agent->isPairingAgentFor(device, nullptr)) {
            platform::log::logDefault(securityLog(), "Received \"%s\" pairing request for device \"%s\"",
                                      variantName(variant), text(device).c_str());
            // Nothing is told to the stack yet. The pairing stays open until the client's answer
            // comes back through respondToPairingRequest or acceptOOBPairing.
            agent->pairingRequest(device, variant, number);
            return;
        }
        platform::log::logError(securityLog(),
                                "Couldn't find pairing agent to handle request for device \"%s\" - cancelling pairing",
                                text(device).c_str());
    }
    // Reached for an unknown device as well as for a missing agent: with no one to answer, the
    // pairing is cancelled instead of being left to time out.
    const auto a = raw(address);
    StackLockGuard lock;
    if (OI_STATUS s = LE_Security_CancelPairing(a.data()); s != OI_OK)
        platform::log::logError(securityLog(), "Failed to cancel pairing to device \"%s\" with result %{bluetooth:OI_STATUS}u",
                                text(device).c_str(), s);
}

void LeSecurityManager::encryptionChanged(const LeDeviceAddress& address, uint16_t status, bool encrypted,
                                          bool isPairing) {
    const LeDeviceId device = deviceOf(address, false);
    platform::log::logDefault(securityLog(),
                              "Encryption is now %s for device \"%{public}s\" (%{private,bluetooth:BD_ADDR}.6P)",
                              encrypted ? "enabled" : "disabled", text(device).c_str(), address.bytes.data());
    if (isNull(device)) return;
    // During a first pairing this is still false, because the keys enter the paired store only in
    // pairingCompleted. That is why isPairing is tested before the encryption is called
    // unexpected.
    const bool paired = isDevicePaired(device);
    if (encrypted) {
        if (paired) {
            writeRemotePublicAddress(address);
        } else if (!isPairing) {
            // Encryption that no pairing of ours brought and no stored key explains.
            platform::log::logError(securityLog(),
                                    "Unexpected encryption state for device \"%s\" (%{private,bluetooth:BD_ADDR}.6P), disconnecting",
                                    text(device).c_str(), address.bytes.data());
            (void)leServices().connections->disconnect(device);
        }
    }
    // An encryption failure with a paired peer makes its cached GATT database doubtful, so the
    // cache is dropped. The listeners are told afterwards in every case, including after the
    // disconnect above.
    if (status != 0 && paired) leServices().gattGateway->clearDatabaseCache(device);
    notifyEncryptionChanged(device, encrypted);
}

namespace {

// The keys a cloud pairing may hand over, each exactly its stored size: a short value would be
// read past its end when it reaches the stack or the keychain.
bool cloudKeysUsable(const LeSecurityKeyMap& keys, std::string* reason) {
    // Left out are the CSRKs, the two extra types, the derive bit and the no-keys marker; a map
    // with any of them is refused as a whole.
    static constexpr int kAllowed[] = {kLeKeyRemoteLtk, kLeKeyRemoteLtkLength, kLeKeyRemoteLtkType, kLeKeyRemoteEdiv,
                                       kLeKeyRemoteRand, kLeKeyLocalLtk, kLeKeyLocalLtkLength, kLeKeyLocalLtkType,
                                       kLeKeyLocalEdiv, kLeKeyLocalRand, kLeKeyRemoteIrk, kLeKeyRemoteAddress};
    for (const auto& [type, value] : keys.keys()) {
        if (std::find(std::begin(kAllowed), std::end(kAllowed), type) == std::end(kAllowed)) {
            *reason = "key type " + std::to_string(type) + " is not a cloud pairing key";
            return false;
        }
        // The length is checked before anything is read from the value, so byteAt(0) below has a
        // byte to read. A 15-byte LTK, for instance, is refused here.
        if (value.isNull() || !leKeyValueFits(type, value.length())) {
            *reason = "key type " + std::to_string(type) + " has " + std::to_string(value.isNull() ? 0 : value.length()) +
                      " bytes";
            return false;
        }
        // An LTK may be 7 to 16 bytes long. The value is stored in 16 bytes regardless, so this
        // byte alone tells how much of it counts.
        if ((type == kLeKeyRemoteLtkLength || type == kLeKeyLocalLtkLength) &&
            (value.byteAt(0) < 7 || value.byteAt(0) > 16)) {
            *reason = "key type " + std::to_string(type) + " gives an LTK length of " + std::to_string(value.byteAt(0));
            return false;
        }
    }
    // An LTK on either side needs its length; the map must carry something to pair with.
    if ((keys.has(kLeKeyRemoteLtk) && !keys.has(kLeKeyRemoteLtkLength)) ||
        (keys.has(kLeKeyLocalLtk) && !keys.has(kLeKeyLocalLtkLength))) {
        *reason = "an LTK without its length";
        return false;
    }
    // An IRK alone is enough, as it lets the peer's address be resolved. EDIV and Rand without an
    // LTK are not.
    if (!keys.has(kLeKeyRemoteLtk) && !keys.has(kLeKeyLocalLtk) && !keys.has(kLeKeyRemoteIrk)) {
        *reason = "neither an LTK nor an IRK";
        return false;
    }
    return true;
}

}  // namespace

bool LeSecurityManager::addCloudPairedDevice(LeDeviceId* out, const LeDeviceAddress& address, const std::string& name,
                                             const LeSecurityKeyMap& keys, const std::string& cloudIdentifier) {
    std::string reason;
    // All checks on the input come before the first change, so a refusal leaves no name, record or
    // key behind.
    if (!cloudKeysUsable(keys, &reason)) {
        platform::log::logError(securityLog(), "Cloud paired device not added: %s", reason.c_str());
        return false;
    }
    // unpairDeviceWithHelvarIdentifier refuses an empty identifier, so a device stored without one
    // could not be found by it again.
    if (cloudIdentifier.empty()) {
        platform::log::logError(securityLog(), "Cloud paired device not added: no cloud identifier");
        return false;
    }
    LeDeviceId device;
    {
        MutexGuard guard(mutex_);
        LeDeviceManager* devices = LeDeviceManager::instance();
        device = devices->getDeviceForAddress(address, true, false);
        if (isNull(device)) {
            platform::log::logError(securityLog(), "Cloud paired device not added: the device manager has no record for it");
            return false;
        }
        if (!name.empty()) devices->setName(device, name, kLeNameGap);
        // A copy of the caller's map, put where pairingCompleted looks for the keys of a finished
        // pairing. Any keys still collecting for this device are replaced.
        inProgressKeys_[device] = std::make_shared<LeSecurityKeyMap>(keys);
    }
    // As an SMP pairing completes: the completion takes the mutex for its own steps and tells
    // the GATT gateway and the listeners without it.
    pairingCompleted(address, address, 0, cloudIdentifier);
    // pairingCompleted returns nothing, so the store is read back to learn whether the device was
    // really recorded. The caller's id is written only then, and may be null.
    if (!pairedKeys(device)) return false;
    if (out) *out = device;
    return true;
}

void LeSecurityManager::pairingCompleted(const LeDeviceAddress& address, const LeDeviceAddress& identity,
                                         uint16_t status, const std::string& helvarIdentifier) {
    LeDeviceId device = deviceOfLink(address);
    // The link may be gone or its address unknown by now; the identity the peer gave is the second
    // way to find its record. No record is created here.
    if (isNull(device) && !isZero(identity)) device = deviceOf(identity, false);
    if (isNull(device)) {
        platform::log::logDebug(securityLog(),
                                "Device \"%{private}s\" finished pairing with status  %{bluetooth:OI_STATUS}u but wasn't being tracked by device manager, ignoring this event",
                                leAddressToString(address).c_str(), status);
        return;
    }
    LeDeviceManager* devices = LeDeviceManager::instance();
    const int result = resultForStatus(status);
    {
        MutexGuard guard(mutex_);
        auto it = inProgressKeys_.find(device);
        // The handle is copied before the erase, which keeps the map alive. The entry goes
        // whatever the outcome, so the next pairing never starts with keys from this one.
        LeSecurityKeyMapHandle keys = it == inProgressKeys_.end() ? nullptr : it->second;
        if (it != inProgressKeys_.end()) inProgressKeys_.erase(it);
        // A failure leaves the paired store untouched: a device that was paired before keeps its
        // old keys.
        if (status != 0) {
            platform::log::logError(securityLog(), "Pairing failed to device \"%s\" with error %{bluetooth:OI_STATUS}u",
                                    text(device).c_str(), status);
            // The peer is already paired under its identity: the two records are one device.
            if (status == OI_LE_SECURITY_ALREADY_PAIRED && !isZero(identity)) {
                const LeDeviceId known = deviceOf(identity, false);
                if (!isNull(known) && known != device) devices->setOriginalIdentifier(device, known);
            }
        } else {
            platform::log::logDefault(securityLog(), "Pairing succeeded to device \"%s\"", text(device).c_str());
            devices->setHelvarIdentifier(device, helvarIdentifier);
            devices->setLastConnectionTime(device, true);
            // No key arrived although the pairing succeeded. The marker gives the device a paired
            // entry that is not empty. This branch posts no keychain write, so the entry lives in
            // memory only.
            if (!keys) {
                keys = std::make_shared<LeSecurityKeyMap>();
                const uint8_t one = 1;
                keys->set(kLeKeyNoKeysDistributed, &one, 1);
                pairedKeys_[device] = keys;
            } else {
                const ByteBuffer irk = keys->get(kLeKeyRemoteIrk);
                // Both the controller list and the resolving cache receive the IRK as a bare
                // pointer and read 16 bytes, so one of another length is treated as absent.
                const bool hasIrk = !irk.isNull() && irk.length() == 16;
                if (!isZero(identity)) {
                    // Has to come before getDeviceAddress below, so that the keys are filed in the
                    // keychain under the identity and not under a passing random address.
                    devices->setResolvedAddress(device, identity);
                    if (isStarted()) {
                        if (devices->hasTag(device, kLeWristDeviceTag)) {
                            devices->removeDuplicatesOf(device, identity);
                            // Posted before the addition below, so that an old entry for this
                            // identity goes first and the new one stays.
                            postIrkListRemoval(identity);
                        }
                        if (hasIrk) postIrkListAddition(identity, irk);
                        writeRemotePublicAddress(address);
                    }
                }
                // Replaces the whole map of an earlier pairing; old and new keys are not mixed.
                pairedKeys_[device] = keys;
                if (isStarted() && hasIrk) {
                    // The stored value is seven bytes: byte 0 is the type, bytes 1 to 6 the
                    // address. With any other length the resolving cache is left as it is.
                    const ByteBuffer remote = keys->get(kLeKeyRemoteAddress);
                    if (!remote.isNull() && remote.length() == OI_LE_ADDR_SIZE) {
                        LeDeviceAddress remoteAddress;
                        remoteAddress.type = remote.byteAt(0);
                        remote.copyRange(remoteAddress.bytes.data(), 1, 6);
                        addToResolvingCache(remoteAddress, irk.bytes());
                    }
                }
                // The keychain write is a task of its own: completion does not wait for it.
                const LeDeviceAddress stored = devices->getDeviceAddress(device);
                // The task shares the key map by handle, so the keys stay alive until it has run.
                // The address is captured now and does not follow a later change of the record.
                lowEnergyQueue().async([this, stored, device, keys] { writeKeysToDisk(stored, device, *keys); });
                // Uses the same address as the keychain write. A false result is ignored, as a
                // pairing is complete without a classic key.
                if (isStarted()) (void)deriveLinkKey(stored, *keys);
            }
        }
    }
    (void)leServices().gattGateway->beginGapNameUpdate(device);
    // Success and failure both reach this point, with the mutex already released, so the listeners
    // and the local device hear of either.
    notifyPairingCompleted(device, result);
    lowEnergyQueue().async([result] { LocalDevice::instance()->pairingChanged(result); });
}
