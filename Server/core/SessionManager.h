#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Server/core/ListenerList.h"
#include "Server/core/Locks.h"
#include "Server/core/Session.h"

class SessionEventListener {
  public:
    virtual ~SessionEventListener() = default;
    virtual void sessionAttached(uint32_t handle) = 0;
    virtual void sessionDetached(uint32_t handle) = 0;
};

// Hands out session handles and, per session, external handles for the objects a client
// uses; owns the fixed start-up order of every manager.
class SessionManager {
  public:
    static constexpr uint32_t kPseudoSession = 0xFFFF0000;
    static constexpr uint32_t kNoDeviceHandle = 0xFFFF0001;
    static constexpr uint32_t kReservedHandle2 = 0xFFFF0002;

    static SessionManager* instance();
    // A manager for a given daemon pid (tests; the process-wide one takes its own pid).
    explicit SessionManager(uint32_t daemonPid);
    virtual ~SessionManager();

    virtual void init();
    virtual void shutdown();

    // Sessions in all, and per calling connection (RPC clients), unless the debug settings'
    // "Server" section says otherwise ("MaxSessions", "MaxSessionsPerConnection").
    static constexpr int64_t kDefaultMaxSessions = 256;
    static constexpr int64_t kDefaultMaxSessionsPerConnection = 16;
    int64_t maxSessions();
    int64_t maxSessionsPerConnection();
    // A client that is neither root, this daemon's own user nor known to the entitlement
    // registry shares the table with the rest of its user: at most "MaxSessionsPerUser"
    // sessions per user, and such clients together never take the last "ReservedSessions"
    // of the table, which stay for the system and entitled clients.
    static constexpr int64_t kDefaultMaxSessionsPerUser = 32;
    static constexpr int64_t kDefaultReservedSessions = 64;
    int64_t maxSessionsPerUser();
    int64_t reservedSessions();

    // Who a session is attached for; no owner is the daemon itself.
    struct SessionOwner {
        uid_t uid = 0;
        bool privileged = true;
    };
    static SessionOwner ownerOf(const platform::tavel::PeerIdentity& peer);

    // 0, or 100 on any failure (the cap on sessions in all and the owner's share included).
    int attach(const std::string& name, uint32_t* outHandle, std::optional<SessionOwner> owner = std::nullopt);
    // 0; 1 before initialisation; 7 for an invalid handle or no session.
    int detach(uint32_t handle);
    Session* sessionForHandle(uint32_t handle);
    // The same session, kept alive for the holder even if it detaches meanwhile (callers on
    // other queues than the one that detaches).
    std::shared_ptr<Session> sessionRefForHandle(uint32_t handle);
    // At most kMaxHandlesPerSession at once: past that 0 at once (logged once per session),
    // and the search for a free one never passes more than that many taken ones.
    static constexpr uint32_t kMaxHandlesPerSession = 1024;
    uint32_t allocateExternalHandle(uint32_t sessionHandle);
    bool isValidExternalHandle(uint32_t handle);
    uint32_t sessionHandleForExternalHandle(uint32_t handle);
    void releaseExternalHandle(uint32_t handle);
    void statedump();
    // RPC sessions whose owner is this connection's identity record.
    size_t sessionsOwnedBy(const std::shared_ptr<const platform::tavel::PeerIdentity>& owner);

    void addListener(SessionEventListener* listener) { listeners_.addListener(listener); }
    void removeListener(SessionEventListener* listener) { listeners_.removeListener(listener); }
    bool isInitialized();
    uint16_t sessionCount();
    // Sessions attached now.
    size_t attachedSessions();

    // For the session manager's own tests: the counter's next value.
    void setCounterForTesting(uint16_t counter);

  private:
    uint32_t allocateSessionHandleLocked(const std::string& name);
    std::string sessionNameLocked(uint32_t handle);

    ListenerList<SessionEventListener> listeners_;
    RecursiveMutex lock_;
    uint16_t daemonPid_;
    uint16_t counter_ = 0;
    bool initialized_ = false;
    std::map<std::string, std::shared_ptr<Session>> sessions_;
    std::map<uint32_t, std::shared_ptr<Session>> byHandle_;  // the same sessions, by session handle
    std::map<uint32_t, uint32_t> handleMap_;
    std::map<uint32_t, uint32_t> cursors_;
    struct HandleUse {
        uint32_t count = 0;
        bool capLogged = false;
    };
    std::map<uint32_t, HandleUse> handleUse_;  // by session handle
    std::map<uint32_t, uid_t> sharedOwners_;   // unprivileged sessions' users, by session handle
    std::set<uid_t> shareRefusalLogged_;       // users refused since their share was last free
};

// The client-API entry points of sessions.
int BTSessionAttach(const char* name, BTSession* outHandle);
int BTSessionDetach(BTSession* handle);
// 7 for an unknown session, else the global state dump with reason 3700.
int statedumpForSession(BTSession session);
// 7 for an unknown session, else the debug settings reload themselves.
int reloadDebugSettingsForSession(BTSession session);
