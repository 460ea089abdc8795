#include "Server/core/messaging/ScalablePipeApi.h"

#include <atomic>
#include <map>
#include <set>

#include "Server/core/MetricEvent.h"
#include "Server/core/Session.h"
#include "Server/core/SessionManager.h"

namespace {

// Sessions and endpoints as clients registered them; every call comes on the LE queue.
class StandInScalablePipeManager : public ScalablePipeManagerApi {
  public:
    Session* checkInSession(ScalablePipeSessionListener* listener, const std::string& clientName,
                            const std::string& sessionName, int) override {
        for (const auto& [l, record] : sessions_)
            if (record.clientName == clientName) return nullptr;
        uint32_t handle = 0;
        if (SessionManager::instance()->attach(sessionName, &handle, listener->sessionOwner()) != 0) return nullptr;
        Session* session = SessionManager::instance()->sessionForHandle(handle);
        if (!session) return nullptr;
        sessions_[listener] = Record{clientName, session, {}};
        return session;
    }
    void unregisterSession(ScalablePipeSessionListener* listener) override {
        auto it = sessions_.find(listener);
        if (it == sessions_.end()) return;
        SessionManager::instance()->detach(it->second.session->getHandle());
        sessions_.erase(it);
    }
    int registerEndpoint(Session* session, const std::string& name, int64_t, int64_t, int64_t, bool) override {
        Record* r = find(session);
        if (!r) return kPipeResultNotFound;
        return r->endpoints.insert(name).second ? 0 : kPipeResultAlreadyRegistered;
    }
    int unregisterEndpoint(Session* session, const std::string& name) override {
        Record* r = find(session);
        if (!r || r->endpoints.erase(name) == 0) return kPipeResultNotFound;
        return 0;
    }
    void setLinkRequirements(Session*, const LeDeviceId&, uint32_t, uint32_t, uint32_t) override {}
    void setLinkRequirementsLatency(Session*, const LeDeviceId&, uint32_t, uint32_t, uint32_t) override {}
    std::vector<LeDeviceId> connectedDeviceUuids() override { return {}; }
    void powerStateChanged(int32_t state) override {
        for (const auto& [listener, record] : sessions_) listener->powerStateChanged(state);
    }
    // No companion link exists without the pipe manager: the link is reported inactive.
    void readLeRssi() override { submitMetricEvent(MetricEvent::fennixState(false, 0, 0, 0, 0, 0)); }

  private:
    struct Record {
        std::string clientName;
        Session* session;
        std::set<std::string> endpoints;
    };
    Record* find(Session* session) {
        for (auto& [l, record] : sessions_)
            if (record.session == session) return &record;
        return nullptr;
    }
    std::map<ScalablePipeSessionListener*, Record> sessions_;
};

std::atomic<ScalablePipeManagerApi*> g_installed{nullptr};

}  // namespace

ScalablePipeManagerApi* scalablePipeManager() {
    static StandInScalablePipeManager standIn;
    ScalablePipeManagerApi* m = g_installed.load();
    return m ? m : &standIn;
}

void installScalablePipeManager(ScalablePipeManagerApi* m) {
    g_installed = m;
}
