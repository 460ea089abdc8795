/*
 * Records callback deliveries as text, so that a test can compare whole event sequences.
 * EventSession registers the callbacks under a session of its own, and they append to one
 * process-wide list under its mutex. Reading through events() first drains the callback queue, so
 * deliveries already queued are included. The list is shared and each new EventSession clears it,
 * so two sessions alive together would mix their events.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "Server/core/CallbackMgr.h"
#include "Server/core/SessionManager.h"
#include "Server/managers/LocalDevice.h"

namespace local_device_test {

// The events an in-process session's status callback received, as "event:value".
struct Received {
    std::mutex m;
    std::vector<std::string> events;
};
inline Received& received() {
    // Allocated once and never deleted, so a callback that runs during process exit still finds a
    // valid mutex and list.
    static Received* r = new Received();
    return *r;
}
inline void statusCallback(uint32_t, uint32_t event, uint32_t value, void*) {
    std::lock_guard<std::mutex> l(received().m);
    received().events.push_back(std::to_string(event) + ":" + std::to_string(value));
}
inline void leTestStoppedCallback(uint32_t, uint32_t status, uint32_t packets, void*) {
    std::lock_guard<std::mutex> l(received().m);
    received().events.push_back("le " + std::to_string(status) + ":" + std::to_string(packets));
}
// The prefix tells this callback's deliveries from those of statusCallback: event 3 with value 1
// gives "other 3:1" here and "3:1" there.
inline void otherCallback(uint32_t, uint32_t event, uint32_t value, void*) {
    std::lock_guard<std::mutex> l(received().m);
    received().events.push_back("other " + std::to_string(event) + ":" + std::to_string(value));
}

// One in-process session with a local-device handle and the status callback registered; the
// callback manager runs for it.
class EventSession {
  public:
    explicit EventSession(LocalDevice& local, const char* name = "local-device-test") {
        CallbackMgr::instance()->init();
        {
            std::lock_guard<std::mutex> l(received().m);
            received().events.clear();
        }
        SessionManager::instance()->attach(name, &session);
        handle = local.getHandle(session);
        BTLocalDeviceCallbacks callbacks;
        // The cast hides the real signature from the compiler, so a change to the callback's
        // parameters must be matched by hand to what the slot is called with.
        callbacks.statusCallback = reinterpret_cast<BTCallback>(&statusCallback);
        callbacks.leTestStoppedCallback = reinterpret_cast<BTCallback>(&leTestStoppedCallback);
        local.addCallbacks(handle, callbacks, 0);
    }
    ~EventSession() {
        // Delivers what is queued while the session is still attached; the second drain runs what
        // the detach itself posted.
        drain();
        if (session) SessionManager::instance()->detach(session);
        drain();
    }
    // What the callback manager has delivered so far.
    std::vector<std::string> events() {
        drain();
        std::lock_guard<std::mutex> l(received().m);
        return received().events;
    }
    static void drain() {
        // The second pass runs work that was posted by the first.
        for (int i = 0; i < 2; ++i) CallbackMgr::instance()->queue().sync([] {});
    }
    uint32_t session = 0;
    uint32_t handle = 0;
};

}  // namespace local_device_test
