// The LE security manager's out-of-band pairing data and its private address mode. OOB bundles
// are kept per client session and device; their key pairs stay here and are wiped when freed.
// The private mode holds the stack's random address for a client-given period, with one timer
// whose generation says whether it still belongs to the current hold.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "Server/core/Locks.h"
#include "Server/core/Session.h"
#include "Server/core/WorkQueue.h"
#include "Server/le/LeDeviceManager.h"
#include "Server/pairing/LeSecurityManager.h"
#include "Server/platform/LogCategories.h"
#include "stack/le/le_adv.h"
#include "stack/le/le_security.h"
#include "stack/le/le_smp.h"

namespace {

// deviceUnpaired tests for the same tag text as a literal of its own. The two must stay equal, or
// unpairing a tagged device would no longer end the hold.
constexpr const char* kPrivateModeTag = "PrivateModeDevice";

platform::log::Log* securityLog() {
    return logHandle(LogCategory::Security);
}

bool isAllDevices(const LeDeviceId& id) {
    return std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; });
}

std::string text(const LeDeviceId& device) {
    return leDeviceIdString(device);
}

std::string sessionText(Session* session) {
    return session ? session->getName() : std::string("NULL");
}

// The device's resolved address in the stack's 7-byte form.
std::array<OI_UINT8, OI_LE_ADDR_SIZE> stackAddress(const LeDeviceId& device, LeDeviceAddress* out = nullptr) {
    const LeDeviceAddress a = LeDeviceManager::instance()->getDeviceAddress(device);
    if (out) *out = a;
    // Byte 0 is the address type and the six address bytes follow in their stored order: type 1
    // with C0 11 22 33 44 55 becomes 01 C0 11 22 33 44 55.
    std::array<OI_UINT8, OI_LE_ADDR_SIZE> raw{};
    raw[0] = a.type;
    std::copy(a.bytes.begin(), a.bytes.end(), raw.begin() + 1);
    return raw;
}

// The all-zero device has no address to look up, so the stack gets a null pointer for it. Any
// other device is passed by its resolved address.
OI_STATUS setOobPairing(const LeDeviceId& device, bool enable) {
    if (isAllDevices(device)) return LE_Security_SetOobPairing(nullptr, enable ? 1 : 0);
    const auto a = stackAddress(device);
    return LE_Security_SetOobPairing(a.data(), enable ? 1 : 0);
}

}  // namespace

// ---- Out-of-band pairing ----

void LeSecurityManager::OobBundleWiper::operator()(LE_SMP_OOB_BUNDLE* bundle) const {
    if (!bundle) return;
    // A plain memset just before the delete could be dropped by the optimiser as a dead store;
    // OPENSSL_cleanse is not.
    OPENSSL_cleanse(bundle, sizeof *bundle);
    delete bundle;
}

// Takes no lock itself, so the caller holds the mutex. With 20 entries a new device is refused,
// while a device that already has an entry may generate or enable again. The all-devices entry
// counts as one of the 20.
bool LeSecurityManager::oobRoomFor(Session* session, const LeDeviceId& device) {
    auto s = oobSessions_.find(session);
    if (s == oobSessions_.end() || s->second.count(device) || s->second.size() < kMaxOobEntriesPerSession)
        return true;
    platform::log::logError(securityLog(), "Session \"%s\" already has out-of-band data for %zu devices",
                            sessionText(session).c_str(), s->second.size());
    return false;
}

std::optional<LeOOBData> LeSecurityManager::generateOOBData(Session* session, const LeDeviceId& device) {
    MutexGuard guard(mutex_);
    // Checked before the map is touched, because the operator[] further down would itself create
    // the entry being counted.
    if (!oobRoomFor(session, device)) return std::nullopt;
    std::unique_ptr<LE_SMP_OOB_BUNDLE, OobBundleWiper> bundle(new LE_SMP_OOB_BUNDLE{});
    OI_STATUS status;
    {
        StackLockGuard lock;
        status = LE_Security_GenerateOobData(bundle.get());
    }
    // Up to here the session's map is unchanged, so a failed generation leaves an earlier bundle
    // for this device usable.
    if (status != OI_OK) {
        platform::log::logError(securityLog(),
                                "Failed to generate OOB data for device \"%s\" with result %{bluetooth:OI_STATUS}u",
                                text(device).c_str(), status);
        return std::nullopt;
    }
    // Finds or creates the entry. Its enabled flag stays as it was: generating data does not
    // switch OOB pairing on, and generating again does not switch it off.
    LeOobEntry& entry = oobSessions_[session][device];
    if (entry.bundle)
        platform::log::logError(securityLog(), "Overwriting previously generated OOB data for device \"%s\" on session \"%s\"",
                                text(device).c_str(), sessionText(session).c_str());
    platform::log::logDefault(securityLog(), "Generated OOB data for device \"%s\" on session \"%s\"",
                              text(device).c_str(), sessionText(session).c_str());
    // The client gets only r and c. They are copied before the move below, after which the local
    // pointer is null; the whole bundle stays in the map for acceptOOBPairing.
    LeOOBData out;
    out.present = true;
    std::copy_n(bundle->r, 16, out.random.begin());
    std::copy_n(bundle->c, 16, out.confirm.begin());
    entry.bundle = std::move(bundle);  // the old bundle is wiped here
    return out;
}

int LeSecurityManager::enableOOBPairing(const LeDeviceId& device, Session* session, bool enable) {
    MutexGuard guard(mutex_);
    if (!enable) {
        auto s = oobSessions_.find(session);
        if (s != oobSessions_.end()) {
            auto e = s->second.find(device);
            if (e != s->second.end()) {
                // The flag must be cleared before disableOOBPairing runs, since that scans these
                // flags and would otherwise take this session's own entry as a reason to keep the
                // stack setting.
                e->second.enabled = false;
                // An entry with neither a flag nor a bundle has no more use and would only take up
                // room under the limit. One with a bundle is kept, because acceptOOBPairing can
                // still need it.
                if (!e->second.bundle) s->second.erase(e);
            }
            if (s->second.empty()) oobSessions_.erase(s);
        }
        disableOOBPairing(device);
        return 0;
    }
    // This status has no case of its own in resultForStatus, so the client receives 1.
    if (!oobRoomFor(session, device)) return resultForStatus(OI_STATUS_NO_RESOURCES);
    oobSessions_[session][device].enabled = true;
    if (isAllDevices(device))
        platform::log::logDefault(securityLog(), "Enabling out-of-band pairing for all devices");
    else
        platform::log::logDefault(securityLog(), "Enabling out-of-band pairing for device \"%s\"", text(device).c_str());
    OI_STATUS status;
    {
        StackLockGuard lock;
        status = setOobPairing(device, true);
    }
    // A refusal by the stack is logged but the call still returns 0. The entry stays enabled, so
    // rebuildOobTable will try the setting again.
    if (status != OI_OK)
        platform::log::logError(securityLog(), "Failed to enable OOB pairing for device \"%s\"", text(device).c_str());
    return 0;
}

void LeSecurityManager::disableOOBPairing(const LeDeviceId& device) {
    MutexGuard guard(mutex_);
    // The stack holds one setting per device while several sessions may want it. If sessions A and
    // B both enabled a device, A's disabling finds B's flag and stops here; B's later one goes
    // through to the stack. Only the same key counts: an enabled all-devices entry does not keep a
    // single device's setting alive.
    for (const auto& [session, entries] : oobSessions_) {
        auto e = entries.find(device);
        if (e != entries.end() && e->second.enabled) return;
    }
    StackLockGuard lock;
    if (isAllDevices(device))
        platform::log::logDefault(securityLog(), "Disabling out-of-band pairing for all devices");
    else
        platform::log::logDefault(securityLog(), "Disabling out-of-band pairing for device \"%s\"", text(device).c_str());
    if (setOobPairing(device, false) != OI_OK)
        platform::log::logError(securityLog(), "Failed to disable OOB pairing for device \"%s\"", text(device).c_str());
}

int LeSecurityManager::acceptOOBPairing(Session* session, const LeDeviceId& device, bool accept,
                                        const LeOOBData& remote) {
    if (!isStarted()) return 0;
    LeDeviceAddress address;
    const auto a = stackAddress(device, &address);
    OI_STATUS status = OI_OK;
    if (accept) {
        // Held until the stack has its data, because the pointer taken below points into the map
        // and another thread could replace or wipe that bundle.
        MutexGuard guard(mutex_);
        const LE_SMP_OOB_BUNDLE* local = nullptr;
        if (auto s = oobSessions_.find(session); s != oobSessions_.end()) {
            // A bundle generated for this very device wins over one the session generated for all
            // devices.
            for (const LeDeviceId& key : {device, LeDeviceId{}}) {
                auto e = s->second.find(key);
                if (e != s->second.end() && e->second.bundle) {
                    local = e->second.bundle.get();
                    break;
                }
            }
        }
        // A local bundle takes precedence: the values in the remote argument are then not looked
        // at, even when they are present.
        if (local) {
            platform::log::logDefault(securityLog(),
                                      "Accepting out-of-band pairing request from device \"%s\" (%{private,bluetooth:BD_ADDR}.6P) "
                                      "with locally generated key bundle",
                                      text(device).c_str(), address.bytes.data());
            LE_SMP_OOB_BUNDLE copy = *local;
            {
                StackLockGuard lock;
                status = LE_Security_SetRemoteOobData(a.data(), nullptr, nullptr, &copy);
            }
            // The copy contains the key pair too, so it is wiped as soon as the stack call returns
            // instead of lingering in the frame.
            OPENSSL_cleanse(&copy, sizeof copy);
        } else if (remote.present) {
            platform::log::logDefault(securityLog(),
                                      "Accepting out-of-band pairing request from device \"%s\" (%{private,bluetooth:BD_ADDR}.6P) "
                                      "with remote keys",
                                      text(device).c_str(), address.bytes.data());
            StackLockGuard lock;
            status = LE_Security_SetRemoteOobData(a.data(), remote.random.data(), remote.confirm.data(), nullptr);
        } else {
            // Neither side's data: nothing can confirm this pairing.
            platform::log::logError(securityLog(),
                                    "No out-of-band data for device \"%s\" (%{private,bluetooth:BD_ADDR}.6P)",
                                    text(device).c_str(), address.bytes.data());
            status = OI_STATUS_INVALID_PARAMETERS;
        }
        // Any other status falls through to the cancellation below, which a rejection shares. The
        // client gets 0 either way.
        if (status == OI_OK) return 0;
        platform::log::logError(securityLog(),
                                "Failed to accept pairing for device \"%s\" (%{private,bluetooth:BD_ADDR}.6P) with result "
                                "%{bluetooth:OI_STATUS}u - cancelling...",
                                text(device).c_str(), address.bytes.data(), status);
    } else {
        platform::log::logDefault(securityLog(),
                                  "Rejecting out-of-band pairing request from device \"%s\" (%{private,bluetooth:BD_ADDR}.6P)",
                                  text(device).c_str(), address.bytes.data());
    }
    StackLockGuard lock;
    if (OI_STATUS s = LE_Security_CancelPairing(a.data()); s != OI_OK)
        platform::log::logError(securityLog(),
                                "Failed to cancel pairing to device \"%s\" (%{private,bluetooth:BD_ADDR}.6P) with result "
                                "%{bluetooth:OI_STATUS}u",
                                text(device).c_str(), address.bytes.data(), s);
    return 0;
}

// Sessions are keyed by their bare pointer, so this has to run before a session is freed;
// otherwise a new session at the same address would inherit the old one's entries.
void LeSecurityManager::removeSessionOOBData(Session* session) {
    MutexGuard guard(mutex_);
    auto s = oobSessions_.find(session);
    if (s == oobSessions_.end()) return;
    // The ids are copied first because the erase destroys the entries. Disabling has to come after
    // the erase, or the scan in disableOOBPairing would still find this session's flags and leave
    // the stack settings on.
    std::vector<LeDeviceId> devices;
    for (const auto& [device, entry] : s->second) devices.push_back(device);
    oobSessions_.erase(s);  // wipes every bundle of the session
    for (const LeDeviceId& device : devices) disableOOBPairing(device);
}

size_t LeSecurityManager::oobEntryCount(Session* session) {
    MutexGuard guard(mutex_);
    auto s = oobSessions_.find(session);
    return s == oobSessions_.end() ? 0 : s->second.size();
}

std::optional<LeOOBData> LeSecurityManager::oobBundleOf(Session* session, const LeDeviceId& device) {
    MutexGuard guard(mutex_);
    auto s = oobSessions_.find(session);
    if (s == oobSessions_.end()) return std::nullopt;
    auto e = s->second.find(device);
    // An entry that was enabled without any data generated exists but has no bundle, and gives no
    // value here.
    if (e == s->second.end() || !e->second.bundle) return std::nullopt;
    LeOOBData out;
    out.present = true;
    std::copy_n(e->second.bundle->r, 16, out.random.begin());
    std::copy_n(e->second.bundle->c, 16, out.confirm.begin());
    return out;
}

// Sends the enabled flags kept in the map to the stack again. A device enabled by two sessions is
// simply set twice, and one failure does not stop the rest.
void LeSecurityManager::rebuildOobTable() {
    MutexGuard guard(mutex_);
    for (const auto& [session, entries] : oobSessions_)
        for (const auto& [device, entry] : entries) {
            if (!entry.enabled) continue;
            StackLockGuard lock;
            if (setOobPairing(device, true) != OI_OK)
                platform::log::logError(securityLog(), "Failed to enable OOB pairing for device \"%s\"", text(device).c_str());
        }
}

// ---- Private address mode ----

void LeSecurityManager::setTimerScheduler(TimerScheduler scheduler) {
    // Affects timers armed from now on; an empty function brings back the LE queue.
    MutexGuard guard(mutex_);
    timerScheduler_ = std::move(scheduler);
}

void LeSecurityManager::armPrivateModeTimer(uint16_t seconds) {
    // The task carries the generation it was armed with. If the counter goes from 5 to 6 here, an
    // older task holding 5 finds a mismatch when it fires and returns. Callers hold the mutex,
    // which guards the counter.
    const uint64_t generation = ++privateModeGeneration_;
    auto fire = [this, generation] { privateModeTimerFired(generation); };
    const uint64_t ms = static_cast<uint64_t>(seconds) * 1000;
    if (timerScheduler_)
        timerScheduler_(ms, std::move(fire));
    else
        (void)lowEnergyQueue().asyncAfter(ms, std::move(fire));
}

int LeSecurityManager::renewPrivateMode(uint16_t seconds) {
    MutexGuard guard(mutex_);
    // Zero seconds with no renewal pending is the idle state, and only from there is the hold
    // taken and a timer armed.
    if (privateModeSeconds_ == 0 && !privateModeRenewPending_) {
        privateModeSeconds_ = seconds;
        {
            StackLockGuard lock;
            LE_GAP_HoldPrivateAddress(TRUE);
        }
        armPrivateModeTimer(seconds);
        return 0;
    }
    // The running period's timer starts the renewed one; a second timer would end it early.
    platform::log::logError(securityLog(), "Request to renew private mode by : %d seconds", static_cast<int>(seconds));
    // For example, 60 seconds asked at time 0 and 120 seconds asked at time 30: the first timer
    // fires at 60, arms 120 more, and the hold ends at 180. Of several requests within one period,
    // the last one's length counts.
    privateModeRenewPending_ = true;
    privateModeSeconds_ = seconds;
    return 0;
}

void LeSecurityManager::privateModeTimerFired(uint64_t generation) {
    {
        MutexGuard guard(mutex_);
        if (generation != privateModeGeneration_) return;
        if (privateModeRenewPending_) {
            platform::log::logDefault(securityLog(), "Renew private mode.");
            // Cleared before arming, so the next expiry ends the hold unless another request
            // arrives. The stack's hold is not released in between, and the address stays fixed
            // across the renewal.
            privateModeRenewPending_ = false;
            armPrivateModeTimer(privateModeSeconds_);
            return;
        }
        platform::log::logDefault(securityLog(), "Disable private mode.");
        privateModeSeconds_ = 0;
        // Leaves no task with a matching generation, so a late or repeated firing cannot release a
        // hold that a new request has just taken.
        ++privateModeGeneration_;
    }
    // The device manager's tags are changed outside the mutex: it calls back into this manager.
    LeDeviceManager* devices = LeDeviceManager::instance();
    for (const LeDeviceId& device : getPairedDevices())
        if (devices->hasTag(device, kPrivateModeTag)) devices->removeTag(device, kPrivateModeTag);
    StackLockGuard lock;
    LE_GAP_HoldPrivateAddress(FALSE);
}

// Only the bookkeeping is reset; the caller releases the stack's hold itself. The outstanding
// timer is not cancelled but made stale by the new generation.
void LeSecurityManager::endPrivateMode() {
    MutexGuard guard(mutex_);
    privateModeSeconds_ = 0;
    privateModeRenewPending_ = false;
    ++privateModeGeneration_;
}

uint16_t LeSecurityManager::privateModeSeconds() {
    MutexGuard guard(mutex_);
    return privateModeSeconds_;
}

bool LeSecurityManager::privateModeRenewPending() {
    MutexGuard guard(mutex_);
    return privateModeRenewPending_;
}
