#pragma once

#include <cstdint>
#include <string>

#include "Server/core/ListenerList.h"
#include "Server/core/Locks.h"
#include "Server/managers/StackEventListener.h"
#include "Server/managers/SystemMonitor.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

enum StackState : uint32_t {
    STACK_OFF = 0,
    STACK_READY = 1,
    STACK_BUSY = 2,
};

// "STACK_OFF", "STACK_READY", "STACK_BUSY"; "Unknown State" for any other value.
const char* stackStateText(uint32_t state);

// Client result codes of start and stop.
constexpr int kStackResultCoreStackFailed = 110;
constexpr int kStackResultNotReady = 111;

// Brings the host stack up and down (only the power manager starts and stops it), owns the
// stack's state, its listeners and the local controller's identity, and installs the daemon's
// hooks into the lower layers while the stack starts.
//
// Locks: stateLock may be held while the stack lock is taken; identityLock is taken while the
// stack lock is held. Getters that take stateLock must not be called from stack callbacks.
class StackManager : public HostnameListener, public PowerManagementListener {
  public:
    static StackManager* instance();
    // A manager of its own (tests); the daemon's is instance().
    StackManager();
    ~StackManager() override;
    StackManager(const StackManager&) = delete;
    StackManager& operator=(const StackManager&) = delete;

    // The session manager's calls: the stack's lifetime follows start and stop alone.
    void init() {}
    void shutdown() {}

    // 0; 110 when the core stack could not be brought up or it already runs; 111 while busy.
    virtual int start();
    // 0 (also when already stopped); 111 while busy.
    virtual int stop();

    void addListener(StackEventListener* listener) { stackListeners_.addListener(listener); }
    void removeListener(StackEventListener* listener) { stackListeners_.removeListener(listener); }

    uint32_t state();
    // 0, or 111 (logged) while not STACK_READY. The address is most significant byte first.
    int getLocalAddress(BD_ADDR& out);
    int getLocalName(std::string& out);
    bool isBlacklistModeEnabled();

    // A stack status as a client result code: the fixed code of a known status, 0 for 0,
    // else status + offset.
    static int resultFromStatus(OI_STATUS status, int offset);

    // Host name and tethering changes; applied at the next start while the stack is not ready.
    void hostnameChanged(std::string name) override;
    void tetheringChanged(bool active, int hostCount, int maxHosts);
    bool canSystemSleep() override { return true; }
    void systemWillSleep() override {}
    void systemHasPoweredOn() override {}

    // Scan modes, local name and EIR (the scan-mode machinery builds on these).
    int setLocalName(const std::string& name);
    void updateConnectable();
    void setBlacklistMode(bool on);

    // The device-configuration step the stack runs while it starts (on the stack thread).
    static OI_STATUS configureDevice(void (*completion)(OI_STATUS), void* context);

  private:
    // STACK_READY, else logs "Stack is not ready"; takes and releases stateLock.
    bool isReady();
    void setState(uint32_t newState);
    int initCoreStack();
    void terminateCoreStack();
    void applyControllerDebugOptions();
    void applyPendingSettings();

    // The configuration chain's stages, each the completion of the one before.
    static void staticSettingsWritten(OI_STATUS status, const void* settings);
    static void localNameWritten(OI_STATUS status);
    static void eirWritten(OI_STATUS status);
    static void completeConfiguration(OI_STATUS status);

    uint32_t state_ = STACK_OFF;
    ListenerList<StackEventListener> stackListeners_;
    RecursiveMutex stateLock_;
    bool scanChangeInProgress_ = false;
    bool settingsPending_ = false;
    bool dutMode_ = false;
    bool leTestMode_ = false;
    // The scan-mode votes and pending writes join these with the scan-mode machinery.
    bool discoverable_ = false;
    bool connectable_ = false;
    bool lmpRouting_ = true;
    bool blacklistMode_ = false;
    RecursiveMutex identityLock_;
    BD_ADDR localAddress_{};
    std::string localName_;
    uint32_t deviceIdHandle_ = 0;
    bool hostnameListening_ = false;
};

// The class-of-device code of the platform as the link layer's (major, minor) pair; false for
// a code whose class is left untouched.
bool classOfDeviceForCode(int code, uint32_t& major, uint32_t& minor);

// The process-wide name sent to the controller (at most 248 bytes), "Korvel" at first.
std::string stackLocalNameBuffer();
