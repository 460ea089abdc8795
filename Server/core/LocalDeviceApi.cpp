/*
 * Sends the BTLocalDevice calls to whichever implementation is current, the installed one or a
 * built-in fallback created on first use. The fallback ties a handle to each session that asks for
 * one, and later calls start from the handle and look up its session. Power state and power-down
 * go to the hooks when those are set, and to a state kept here otherwise. A power change is turned
 * into one posted task per registration, and a detached session takes its handle and registrations
 * with it. Result codes are 0 for success, 3 for a null argument, 7 for an unknown session or
 * handle, and 1 for other failures.
 */
#include "Server/core/LocalDeviceApi.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "Server/core/CallbackMgr.h"
#include "Server/core/SessionManager.h"

namespace {

std::mutex g_hooksMutex;
LocalDevicePowerHooks g_powerHooks;

// Returns a copy, so a hook runs without g_hooksMutex held and may itself replace the hooks
// without deadlock.
LocalDevicePowerHooks powerHooks() {
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    return g_powerHooks;
}

class StandInLocalDevice : public LocalDeviceApi, public SessionEventListener {
  public:
    // Listens for detached sessions, which is how their entries leave the map and the registration
    // list.
    StandInLocalDevice() { SessionManager::instance()->addListener(this); }

    // Repeated calls for one session give the same handle; the first allocates it. A failed
    // allocation stores nothing, so a later call tries again.
    int getDefault(BTSession session, BTLocalDevice* out) override {
        if (!out) return 3;
        if (!SessionManager::instance()->sessionForHandle(session)) return 7;
        std::lock_guard<std::mutex> lock(m_);
        auto it = devices_.find(session);
        if (it == devices_.end()) {
            uint32_t h = SessionManager::instance()->allocateExternalHandle(session);
            if (h == 0) return 1;
            it = devices_.emplace(session, h).first;
        }
        *out = it->second;
        return 0;
    }

    int addCallbacks(BTLocalDevice device, const BTLocalDeviceCallbacks& callbacks,
                     BTContext context) override {
        // Looked up before m_ is taken, because sessionOf locks the same non-recursive mutex.
        BTSession session = sessionOf(device);
        if (session == 0) return 7;
        std::lock_guard<std::mutex> lock(m_);
        registrations_.push_back({session, device, callbacks, context});
        return 0;
    }

    int removeCallbacks(BTLocalDevice device, const BTLocalDeviceCallbacks& callbacks) override {
        if (sessionOf(device) == 0) return 7;
        std::lock_guard<std::mutex> lock(m_);
        // Matches on the device and the status callback; the other callbacks and the context play
        // no part. Several matching entries go at once, and finding none still answers 0.
        std::erase_if(registrations_, [&](const Registration& r) {
            return r.device == device && r.callbacks.statusCallback == callbacks.statusCallback;
        });
        return 0;
    }

    int powerDown(BTLocalDevice device) override {
        if (sessionOf(device) == 0) return 7;
        if (auto hooks = powerHooks(); hooks.requestShutdown) return hooks.requestShutdown();
        // Stored before the notification, so a callback that asks for the power state already
        // reads the shut-down value.
        state_.store(kBTPowerStateShutdown);
        powerStateChanged();
        return 0;
    }

    void powerStateChanged() override {
        std::vector<Registration> copy;
        {
            // Posting works from a copy, so m_ is not held while the callback manager is called.
            std::lock_guard<std::mutex> lock(m_);
            copy = registrations_;
        }
        for (const auto& r : copy) {
            if (!r.callbacks.statusCallback) continue;
            // The task captures its registration by value and so does not depend on the local
            // copy, which ends with this method.
            CallbackMgr::instance()->post(new CallbackTask(r.session, r.device, [r] {
                InvokeBTLocalDeviceStatusCallback(r.session, r.callbacks.statusCallback, r.device, 0, 0,
                                                  r.context);
            }));
        }
    }

    int getPowerState(BTLocalDevice device, uint32_t* state) override {
        if (!state) return 3;
        if (sessionOf(device) == 0) return 7;
        // A hook value of 1 stores kBTPowerStateOn and answers 0; a value of 5 answers 1 and
        // leaves *state as it was.
        if (auto hooks = powerHooks(); hooks.powerState) return apiPowerStateFor(hooks.powerState(), *state) ? 0 : 1;
        *state = state_.load();
        return 0;
    }

    bool isLocalDevice(BTLocalDevice device) override { return sessionOf(device) != 0; }

    void sessionAttached(uint32_t) override {}
    void sessionDetached(uint32_t session) override {
        uint32_t handle = 0;
        {
            std::lock_guard<std::mutex> lock(m_);
            auto it = devices_.find(session);
            if (it != devices_.end()) {
                handle = it->second;
                devices_.erase(it);
            }
            std::erase_if(registrations_, [session](const Registration& r) { return r.session == session; });
        }
        // Released after m_ is let go, so the session manager is not entered with this lock held.
        if (handle) SessionManager::instance()->releaseExternalHandle(handle);
    }

  private:
    struct Registration {
        BTSession session;
        BTLocalDevice device;
        BTLocalDeviceCallbacks callbacks;
        BTContext context;
    };
    // The session whose local-device handle this is; 0 for any other handle.
    BTSession sessionOf(BTLocalDevice device) {
        // Takes m_ itself, so a caller must not hold it.
        std::lock_guard<std::mutex> lock(m_);
        for (auto& [session, handle] : devices_)
            if (handle == device) return session;
        return 0;
    }
    std::mutex m_;
    std::map<BTSession, BTLocalDevice> devices_;
    std::vector<Registration> registrations_;
    std::atomic<uint32_t> state_{kBTPowerStateOff};
};

std::atomic<LocalDeviceApi*> g_api{nullptr};

}  // namespace

bool apiPowerStateFor(int powerManagerState, uint32_t& out) {
    static constexpr uint32_t kValues[] = {kBTPowerStateOff, kBTPowerStateOn, kBTPowerStateBusy,
                                           kBTPowerStateInitFailed, kBTPowerStateShutdown};
    // Must come before the table access: 4 is the last index of kValues. On false, out is not
    // written.
    if (powerManagerState < 0 || powerManagerState > 4) return false;
    out = kValues[powerManagerState];
    return true;
}

void setLocalDevicePowerHooks(LocalDevicePowerHooks hooks) {
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    g_powerHooks = std::move(hooks);
}

LocalDeviceApi* localDeviceApi() {
    if (LocalDeviceApi* api = g_api.load()) return api;
    // Built once even when threads race here, and not deleted, so the listener pointer given to
    // the session manager stays valid.
    static LocalDeviceApi* standIn = new StandInLocalDevice();
    LocalDeviceApi* expected = nullptr;
    g_api.compare_exchange_strong(expected, standIn);
    return g_api.load();
}

void installLocalDeviceApi(LocalDeviceApi* api) {
    g_api.store(api);
}

int BTLocalDeviceGetDefault(BTSession session, BTLocalDevice* out) {
    return localDeviceApi()->getDefault(session, out);
}

int BTLocalDeviceAddCallbacks(BTLocalDevice device, const BTLocalDeviceCallbacks* callbacks,
                              BTContext context) {
    if (!callbacks) return 3;
    return localDeviceApi()->addCallbacks(device, *callbacks, context);
}

int BTLocalDeviceRemoveCallbacks(BTLocalDevice device, const BTLocalDeviceCallbacks* callbacks) {
    if (!callbacks) return 3;
    return localDeviceApi()->removeCallbacks(device, *callbacks);
}

int BTLocalDevicePowerDown(BTLocalDevice device) {
    return localDeviceApi()->powerDown(device);
}

int BTLocalDeviceGetPowerState(BTLocalDevice device, uint32_t* state) {
    return localDeviceApi()->getPowerState(device, state);
}
