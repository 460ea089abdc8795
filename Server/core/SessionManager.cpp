/*
 * Gives each attached client a session handle whose low 16 bits are zero and numbers the client's
 * objects in the range above it. One map leads from every handle to its session handle, and a
 * second from there to the session, so a session can be looked up by either kind. Attaching checks
 * the limits, records the session and then tells the listeners; detaching tells the listeners
 * first and removes the session afterwards. Start-up, shutdown and listener calls run without the
 * manager's lock, and where both locks are held the manager's is taken before a session's.
 */
#include "Server/core/SessionManager.h"
#include "Server/core/SystemInfo.h"

#include <unistd.h>

#include <algorithm>

#include "Server/core/CallbackMgr.h"
#include "Server/core/Managers.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/Fatal.h"
#include "Server/platform/LogCategories.h"

namespace {

platform::log::Log* coreLog() {
    return logHandle(LogCategory::Core);
}

void* asPointer(uint32_t v) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(v));
}

// Multiplies by 33 and adds a byte at each step, keeping 16 bits: first the name, then the pid and
// the counter, high byte first. For name "A", pid 1 and counter 1 the steps give 46566, 29350,
// 51047, 46151 and 15656, which is 0x3D28, so the session handle becomes 0x3D280000.
uint16_t handleHash(const std::string& name, uint16_t pid, uint16_t counter) {
    uint32_t hash = 5381;
    auto step = [&hash](uint8_t byte) { hash = (hash * 33 + byte) & 0xFFFF; };
    for (char c : name) {
        if (c == '\0') break;
        step(static_cast<uint8_t>(c));
    }
    step(static_cast<uint8_t>(pid >> 8));
    step(static_cast<uint8_t>(pid));
    step(static_cast<uint8_t>(counter >> 8));
    step(static_cast<uint8_t>(counter));
    return static_cast<uint16_t>(hash);
}

void runInit(ManagerSlot slot) {
    auto hooks = managerHooks(slot);
    if (hooks.init) hooks.init();
}

void runShutdown(ManagerSlot slot) {
    auto hooks = managerHooks(slot);
    if (hooks.shutdown) hooks.shutdown();
}

}  // namespace

SessionManager* SessionManager::instance() {
    // The static initialiser runs once even when threads race here. The object is never deleted,
    // so the pointer captured by the state dump function stays valid.
    static SessionManager* manager = [] {
        auto* m = new SessionManager(static_cast<uint32_t>(::getpid()));
        setStatedumpFunction(StatedumpSlot::SessionManager, [m] { m->statedump(); });
        return m;
    }();
    return manager;
}

SessionManager::SessionManager(uint32_t daemonPid) : daemonPid_(static_cast<uint16_t>(daemonPid)) {
    // These entries make the fixed handles count as valid, but no session is stored under
    // kPseudoSession, so looking one up yields null.
    handleMap_[kPseudoSession] = kPseudoSession;
    handleMap_[kNoDeviceHandle] = kPseudoSession;
    handleMap_[kReservedHandle2] = kPseudoSession;
}

SessionManager::~SessionManager() {
    // Inside a destructor the virtual call reaches this class's shutdown, not an override in a
    // derived class, which must do its own clean-up.
    shutdown();
}

void SessionManager::init() {
    {
        MutexGuard g(lock_);
        if (initialized_) return;
        // Set before any manager starts, so a manager that calls back into init or attach during
        // start-up does not begin the sequence again.
        initialized_ = true;
    }
    // Without the lock: managers attach listeners and may call back into this manager.
    DebugSettings::setCapabilities({[] { return SystemInfo::instance()->supportsAntennaDiversity(); },
                                    [] { return SystemInfo::instance()->supportsFirmwareLogCapture(); }});
    DebugSettings::instance();
    CallbackMgr::instance()->init();
    // The numeric order of ManagerSlot is the start order, so moving an enumerator changes
    // start-up.
    for (int slot = 0; slot < static_cast<int>(ManagerSlot::Count); ++slot)
        runInit(static_cast<ManagerSlot>(slot));
    // Runs after every manager's init hook; a nonzero result is passed on as the restart reason.
    if (int reason = runReadRootKeys()) restartWithReason(static_cast<OI_STATUS>(reason));
}

void SessionManager::shutdown() {
    {
        MutexGuard g(lock_);
        if (!initialized_) return;
    }
    // Shutdown has its own order, which is not the reverse of start-up. The flag stays true until
    // the end, so detach still works while the managers stop.
    for (ManagerSlot slot :
         {ManagerSlot::PowerManager, ManagerSlot::LinkManager, ManagerSlot::StackManager,
          ManagerSlot::TelephonyManager, ManagerSlot::DiscoveryManager, ManagerSlot::ServiceManager,
          ManagerSlot::PairingManager, ManagerSlot::ConnectionManager, ManagerSlot::SecurityManager,
          ManagerSlot::DeviceManager, ManagerSlot::LocalDevice})
        runShutdown(slot);
    // A separately constructed manager leaves the shared callback manager running.
    if (this == instance()) CallbackMgr::instance()->shutdown();
    for (ManagerSlot slot :
         {ManagerSlot::AccessoryManager, ManagerSlot::LeObserver, ManagerSlot::LeDeviceManager})
        runShutdown(slot);
    MutexGuard g(lock_);
    initialized_ = false;
}

bool SessionManager::isInitialized() {
    MutexGuard g(lock_);
    return initialized_;
}

uint16_t SessionManager::sessionCount() {
    MutexGuard g(lock_);
    return counter_;
}

size_t SessionManager::attachedSessions() {
    MutexGuard g(lock_);
    return sessions_.size();
}

void SessionManager::setCounterForTesting(uint16_t counter) {
    MutexGuard g(lock_);
    counter_ = counter;
}

// Tries up to 255 counter values, because the hash may be reserved or already taken. The caller
// must hold the lock, since the counter and both maps change together.
uint32_t SessionManager::allocateSessionHandleLocked(const std::string& name) {
    for (int attempt = 0; attempt < 255; ++attempt) {
        // The counter goes from 0xFFFE straight to 0, so 0xFFFF is never hashed. It moves on for
        // each attempt, including those whose hash is rejected.
        counter_ = counter_ == 0xFFFF ? 0 : static_cast<uint16_t>(counter_ + 1);
        if (counter_ == 0xFFFF) counter_ = 0;
        uint16_t hash = handleHash(name, daemonPid_, counter_);
        // Hash 0 would produce handle 0, which means "none" throughout, and 0xFFFF would collide
        // with the pseudo-session range.
        if (hash == 0 || hash == 0xFFFE || hash == 0xFFFF) continue;
        uint32_t candidate = static_cast<uint32_t>(hash) << 16;
        if (handleMap_.count(candidate)) continue;
        // The session handle maps to itself, so lookups treat it like an external handle. The
        // cursor starts there too, which makes the first external handle the session handle plus
        // 1.
        handleMap_[candidate] = candidate;
        cursors_[candidate] = candidate;
        return candidate;
    }
    platform::log::logError(coreLog(), "Ran out of handles for session \"%{public}s\"!", name.c_str());
    return 0;
}

SessionManager::SessionOwner SessionManager::ownerOf(const platform::tavel::PeerIdentity& peer) {
    // Root, the daemon's own effective user and peers that report themselves privileged are exempt
    // from the per-user share, though not from the total limit.
    const bool privileged = peer.uid == 0 || peer.uid == ::geteuid() || peer.privileged();
    return SessionOwner{peer.uid, privileged};
}

int SessionManager::attach(const std::string& name, uint32_t* outHandle, std::optional<SessionOwner> owner) {
    if (name.empty()) {
        platform::log::logError(coreLog(), "Session attach for \"%{public}s\" failed", name.c_str());
        return 100;
    }
    MutexGuard g(lock_);
    if (!initialized_) {
        // Released because init calls into other managers. The name and limit checks come after
        // the lock is retaken, so they see any session attached in between.
        g.unlock();
        init();
        g.lock();
    }
    if (sessions_.count(name)) {
        platform::log::logError(coreLog(), "Session \"%{public}s\" already attached", name.c_str());
        return 100;
    }
    if (static_cast<int64_t>(sessions_.size()) >= maxSessions()) {
        platform::log::logError(coreLog(), "Session \"%{public}s\" refused: %zu sessions are attached",
                                name.c_str(), sessions_.size());
        return 100;
    }
    // Without an owner the session belongs to the daemon itself and skips the share checks.
    const bool shared = owner && !owner->privileged;
    if (shared) {
        int64_t ofUser = 0;
        for (const auto& [h, uid] : sharedOwners_) ofUser += uid == owner->uid;
        // With the defaults a user is refused at 32 sessions, and unprivileged clients together at
        // 256 - 64 = 192, which six full users reach. The maximum with 0 covers a reserve set
        // larger than the table.
        const bool userFull = ofUser >= maxSessionsPerUser();
        const bool sharedFull =
            static_cast<int64_t>(sharedOwners_.size()) >= std::max<int64_t>(0, maxSessions() - reservedSessions());
        if (userFull || sharedFull) {
            // One line per user until its sessions fall below the share again.
            if (shareRefusalLogged_.insert(owner->uid).second)
                platform::log::logError(coreLog(),
                                        "Sessions of user %u refused: %lld of theirs are attached, %zu of "
                                        "unentitled clients in all",
                                        static_cast<unsigned>(owner->uid), static_cast<long long>(ofUser),
                                        sharedOwners_.size());
            return 100;
        }
    }
    uint32_t handle = allocateSessionHandleLocked(name);
    if (handle == 0) return 100;
    if (shared) sharedOwners_[handle] = owner->uid;
    auto session = std::make_shared<Session>(name);
    session->setHandle(handle);
    byHandle_[handle] = session;
    sessions_[name] = std::move(session);
    // The session is already in both maps, so a listener can look it up, and it may call the
    // manager without the lock being held. The caller's handle is written only after the listeners
    // return.
    g.unlock();
    platform::log::logDefault(coreLog(), "Sending 'session attached' event for session \"%{public}s\"",
                              name.c_str());
    listeners_.notify([handle](SessionEventListener* l) { l->sessionAttached(handle); });
    if (outHandle) *outHandle = handle;
    return 0;
}

int SessionManager::detach(uint32_t handle) {
    {
        MutexGuard g(lock_);
        if (!initialized_) {
            platform::log::logError(coreLog(), "SessionManager not initialized!");
            return 1;
        }
    }
    if (handle == 0) {
        platform::log::logError(coreLog(), "Invalid session handle");
        return 7;
    }
    // An external handle is accepted too: 0x3D280001 leads to session 0x3D280000, and the
    // session's own handle is used from here on.
    auto session = sessionRefForHandle(handle);
    if (!session) {
        platform::log::logError(coreLog(), "No session found");
        return 7;
    }
    // Name and handle are copied now, since markDetached zeroes the handle and the clean-up below
    // is keyed by it.
    std::string name = session->getName();
    uint32_t sessionHandle = session->getHandle();
    platform::log::logDefault(coreLog(), "Sending 'session detached' event for session \"%{public}s\"",
                              name.c_str());
    // Still fully attached here: listeners look the session up and release their handles.
    listeners_.notify([sessionHandle](SessionEventListener* l) { l->sessionDetached(sessionHandle); });
    std::shared_ptr<Session> owned;
    {
        MutexGuard g(lock_);
        auto it = sessions_.find(name);
        // A session renamed since it attached (a restored app's) is found by itself.
        if (it == sessions_.end() || it->second != session)
            it = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& e) { return e.second == session; });
        // The lock was free while listeners ran, so another thread may have finished the same
        // detach; only one caller gets 0.
        if (it == sessions_.end()) return 7;  // detached meanwhile
        owned = std::move(it->second);
        sessions_.erase(it);
        byHandle_.erase(sessionHandle);
        owned->markDetached();
        handleMap_.erase(sessionHandle);
        // External handles still held by the client stay in the map with owner 0. They no longer
        // reach a session, and their numbers are not given out again until releaseExternalHandle
        // removes them.
        for (auto& [h, owner] : handleMap_)
            if (owner == sessionHandle) owner = 0;
        cursors_.erase(sessionHandle);
        handleUse_.erase(sessionHandle);
        auto shared = sharedOwners_.find(sessionHandle);
        if (shared != sharedOwners_.end()) {
            // Frees a place in the user's share, so the next refusal is logged again.
            shareRefusalLogged_.erase(shared->second);
            sharedOwners_.erase(shared);
        }
    }
    return 0;
}

// The temporary reference ends with this call, so the pointer lasts only while something else
// keeps the session. Code that may race with detach needs sessionRefForHandle.
Session* SessionManager::sessionForHandle(uint32_t handle) {
    return sessionRefForHandle(handle).get();
}

std::shared_ptr<Session> SessionManager::sessionRefForHandle(uint32_t handle) {
    if (handle == 0) return nullptr;
    MutexGuard g(lock_);
    auto it = handleMap_.find(handle);
    if (it == handleMap_.end() || it->second == 0) return nullptr;
    auto s = byHandle_.find(it->second);
    return s == byHandle_.end() ? nullptr : s->second;
}

std::string SessionManager::sessionNameLocked(uint32_t handle) {
    auto s = byHandle_.find(handle);
    return s == byHandle_.end() ? "(NULL)" : s->second->getName();
}

namespace {
int64_t sessionLimit(const char* key, int64_t fallback) {
    int32_t v = 0;
    // An unset, zero or negative setting falls back to the default, so a limit cannot be switched
    // off by setting it to 0.
    return DebugSettings::instance()->getInt("Server", key, v) && v > 0 ? v : fallback;
}
}  // namespace

int64_t SessionManager::maxSessions() {
    return sessionLimit("MaxSessions", kDefaultMaxSessions);
}

int64_t SessionManager::maxSessionsPerConnection() {
    return sessionLimit("MaxSessionsPerConnection", kDefaultMaxSessionsPerConnection);
}

int64_t SessionManager::maxSessionsPerUser() {
    return sessionLimit("MaxSessionsPerUser", kDefaultMaxSessionsPerUser);
}

int64_t SessionManager::reservedSessions() {
    return sessionLimit("ReservedSessions", kDefaultReservedSessions);
}

// Sessions attached without RPC never match, because isOwnedBy is false for them.
size_t SessionManager::sessionsOwnedBy(const std::shared_ptr<const platform::tavel::PeerIdentity>& owner) {
    if (!owner) return 0;
    MutexGuard g(lock_);
    size_t n = 0;
    for (auto& [handle, session] : byHandle_) n += session->isOwnedBy(owner);
    return n;
}

// Takes the session handle itself, as cursors are keyed by it; an external handle is refused with
// 0. The search moves forward from the last number given, so a released handle is not reused until
// the range wraps.
uint32_t SessionManager::allocateExternalHandle(uint32_t h) {
    if (h == 0) return 0;
    MutexGuard g(lock_);
    auto c = cursors_.find(h);
    uint32_t cursor = c == cursors_.end() ? 0 : c->second;
    if (cursor == 0) {
        platform::log::logError(coreLog(), "Invalid session handle");
        return 0;
    }
    HandleUse& use = handleUse_[h];
    if (use.count >= kMaxHandlesPerSession) {
        if (!use.capLogged)
            platform::log::logError(coreLog(), "Ran out of handles for session %{public}s!", sessionNameLocked(h).c_str());
        use.capLogged = true;
        return 0;
    }
    // Fewer than kMaxHandlesPerSession are taken: one of that many places after the cursor
    // (round the range) is free.
    auto take = [&](uint32_t v) {
        handleMap_[v] = h;
        ++use.count;
        return v;
    };
    // For session 0x3D280000 the range is 0x3D280001 to 0x3D28FFFE; the top value is never handed
    // out.
    uint32_t top = h | 0xFFFF;
    for (uint32_t v = cursor + 1; v < top; ++v) {
        if (!handleMap_.count(v)) {
            c->second = v;
            return take(v);
        }
    }
    platform::log::logDebug(coreLog(), "Handles for session %{public}s wrapped!", sessionNameLocked(h).c_str());
    // The second pass starts at the bottom of the range and leaves the cursor where it was.
    for (uint32_t v = h + 1; v < cursor; ++v)
        if (!handleMap_.count(v)) return take(v);
    platform::log::logError(coreLog(), "Ran out of handles for session %{public}s!", sessionNameLocked(h).c_str());
    return 0;
}

bool SessionManager::isValidExternalHandle(uint32_t handle) {
    if (handle == 0) return false;
    MutexGuard g(lock_);
    // True as well for session handles, for the fixed handles and for external handles whose
    // session has detached.
    return handleMap_.count(handle) != 0;
}

uint32_t SessionManager::sessionHandleForExternalHandle(uint32_t handle) {
    if (handle == 0) {
        platform::log::logError(coreLog(), "Handle was NULL");
        return 0;
    }
    MutexGuard g(lock_);
    auto it = handleMap_.find(handle);
    return it == handleMap_.end() ? 0 : it->second;
}

void SessionManager::releaseExternalHandle(uint32_t handle) {
    if (handle == 0) return;
    MutexGuard g(lock_);
    auto it = handleMap_.find(handle);
    if (it == handleMap_.end()) return;
    // A handle left over from a detached session has owner 0 and no use record, so it is simply
    // erased. Otherwise the count drops and reaching the cap may be logged once more.
    auto use = handleUse_.find(it->second);
    if (use != handleUse_.end() && use->second.count > 0) {
        --use->second.count;
        use->second.capLogged = false;
    }
    handleMap_.erase(it);
}

void SessionManager::statedump() {
    MutexGuard g(lock_);
    auto* log = coreLog();
    platform::log::logDefault(log, "statedump: ------------------ Session Manager ------------------");
    platform::log::logDefault(log, "statedump: Session count (lifetime): %d", static_cast<int>(counter_));
    platform::log::logDefault(log, "statedump: Current sessions:");
    // Each session takes its own lock while the manager's is held, the same order as elsewhere.
    for (auto& [name, session] : sessions_) session->statedump();
    platform::log::logDefault(log, "statedump: External handle map:");
    for (auto& [h, owner] : handleMap_)
        platform::log::logDefault(log, "statedump:    %p → %p", asPointer(h), asPointer(owner));
}

int BTSessionAttach(const char* name, BTSession* outHandle) {
    // Passes no owner, so only the total limit applies, not the per-user share.
    return SessionManager::instance()->attach(name ? name : "", outHandle);
}

int BTSessionDetach(BTSession* handle) {
    if (!handle) return 7;
    int result = SessionManager::instance()->detach(*handle);
    // The caller's variable is cleared only on success; after a failure it keeps its value.
    if (result == 0) *handle = 0;
    return result;
}

int statedumpForSession(BTSession session) {
    // The session only admits the caller; the dump that follows covers the whole daemon.
    if (!SessionManager::instance()->sessionForHandle(session)) return 7;
    statedumpAll(BD_DEBUG_DUMP);
    return 0;
}

int reloadDebugSettingsForSession(BTSession session) {
    if (!SessionManager::instance()->sessionForHandle(session)) return 7;
    DebugSettings::instance()->reload();
    return 0;
}
