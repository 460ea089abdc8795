// The pairing manager's hold on the agent, and the client API over it.
#include <algorithm>
#include <variant>

#include "Server/core/RpcInterface.h"
#include "Server/core/apps/LeServices.h"
#include "Server/managers/Device.h"
#include "Server/managers/DeviceManager.h"
#include "Server/pairing/PairingAgent.h"
#include "Server/pairing/PairingManager.h"
#include "Server/pairing/SecurityManager.h"
#include "Server/platform/LogCategories.h"

namespace {

using platform::machrpc::CallContext;
using platform::machrpc::FieldValues;

platform::log::Log* securityLog() {
    return logHandle(LogCategory::Security);
}

std::string sessionName(uint32_t sessionOrHandle) {
    Session* s = SessionManager::instance()->sessionForHandle(sessionOrHandle);
    return s ? s->getName() : std::string("(NULL)");
}

// The agent handle's session owns the device handle. The handle table alone would take any
// live handle, also another client's, and let one session answer or delete another's pairing.
bool sameSession(BTPairingAgent agent, uint32_t deviceHandle) {
    auto* sm = SessionManager::instance();
    uint32_t session = sm->sessionHandleForExternalHandle(agent);
    return session != 0 && sm->sessionHandleForExternalHandle(deviceHandle) == session;
}

Device* agentDevice(BTPairingAgent agent, BTDevice deviceHandle) {
    if (!sameSession(agent, deviceHandle)) return nullptr;
    return DeviceManager::instance()->deviceFromHandle(deviceHandle);
}

// What the pairing manager holds of the agent: its own owner of the shared agent, so the agent
// lives while either side uses it.
class AgentLink : public PairingAgentInterface {
  public:
    explicit AgentLink(std::shared_ptr<PairingAgent> agent) : agent_(std::move(agent)) {}
    int pairingAttemptStarted(Device* device) override { return agent_->pairingAttemptStarted(device); }
    int pairingAttemptComplete(int result) override { return agent_->pairingAttemptComplete(result); }
    int sendPincodeRequest() override { return agent_->sendPincodeRequest(); }
    int sendUserConfirmationRequest(uint32_t passkey, bool numericComparison) override {
        return agent_->sendUserConfirmationRequest(passkey, numericComparison);
    }
    int sendPasskeyDisplayRequest(uint32_t passkey) override { return agent_->sendPasskeyDisplayRequest(passkey); }
    int getCachedPincode(Device* device, PinCode& pin) override { return agent_->getCachedPincode(device, pin); }
    int getPincodeUseCount(Device* device, const PinCode& pin) override {
        return agent_->getPincodeUseCount(device, pin);
    }
    void countPincodeUse(Device* device, const PinCode& pin) override { agent_->countPincodeUse(device, pin); }
    void removeClient(uint32_t handle) override { agent_->removeClient(handle); }
    void statedump(std::string& out) override { agent_->statedump(out); }

  private:
    std::shared_ptr<PairingAgent> agent_;
};

}  // namespace

// ---- The holder -------------------------------------------------------------------------

PairingAgentHolder* PairingAgentHolder::instance() {
    static PairingAgentHolder* holder = new PairingAgentHolder();
    return holder;
}

int PairingAgentHolder::createAgent(uint32_t session, const BTPairingAgentCallbacks& callbacks, BTContext context,
                                    uint32_t* outHandle) {
    std::shared_ptr<PairingAgent> agent;
    uint32_t handle = 0;
    {
        MutexGuard g(agentLock_);
        if (!agent_) {
            agent_ = std::make_shared<PairingAgent>();
            PairingManager::instance()->setAgent(std::make_unique<AgentLink>(agent_));
        }
        handle = SessionManager::instance()->allocateExternalHandle(session);
        if (handle == 0) return kPairingAgentUnknownHandle;
        agentHandles_.push_back(handle);
        std::string name = sessionName(session);
        platform::log::logDefault(securityLog(), "Creating pairing agent for session %{public}s", name.c_str());
        agent = agent_;
        // Registered before the lock goes, so agentForHandle never finds a handle without it.
        agent->addClient(handle, callbacks, context);
    }
    *outHandle = handle;
    return 0;
}

std::shared_ptr<PairingAgent> PairingAgentHolder::releaseLocked(uint32_t handle) {
    if (agent_) agent_->removeClient(handle);
    SessionManager::instance()->releaseExternalHandle(handle);
    std::erase(agentHandles_, handle);
    if (!agentHandles_.empty()) return nullptr;
    PairingManager::instance()->setAgent(nullptr);
    return std::move(agent_);
}

void PairingAgentHolder::destroyAgent(uint32_t handle) {
    std::string name = sessionName(handle);
    platform::log::logDefault(securityLog(), "Destroying pairing agent for session %{public}s", name.c_str());
    std::shared_ptr<PairingAgent> gone;
    {
        MutexGuard g(agentLock_);
        if (std::find(agentHandles_.begin(), agentHandles_.end(), handle) == agentHandles_.end()) return;
        gone = releaseLocked(handle);
    }
    // Stopped outside agentLock_: the cancel takes the pairing manager's state lock, which
    // comes before agentLock_.
    if (gone) gone->stopAll();
}

std::shared_ptr<PairingAgent> PairingAgentHolder::agentForHandle(uint32_t handle) {
    MutexGuard g(agentLock_);
    if (std::find(agentHandles_.begin(), agentHandles_.end(), handle) == agentHandles_.end()) return nullptr;
    return agent_;
}

std::shared_ptr<PairingAgent> PairingAgentHolder::agent() {
    MutexGuard g(agentLock_);
    return agent_;
}

void PairingAgentHolder::shutdown() {
    std::shared_ptr<PairingAgent> gone;
    {
        MutexGuard g(agentLock_);
        for (uint32_t handle : agentHandles_) {
            if (agent_) agent_->removeClient(handle);
            SessionManager::instance()->releaseExternalHandle(handle);
        }
        agentHandles_.clear();
        if (agent_) PairingManager::instance()->setAgent(nullptr);
        gone = std::move(agent_);
    }
    if (gone) gone->stopAll();
}

void PairingAgentHolder::sessionDetached(uint32_t session) {
    std::shared_ptr<PairingAgent> gone;
    {
        MutexGuard g(agentLock_);
        auto* sm = SessionManager::instance();
        std::vector<uint32_t> theirs;
        for (uint32_t h : agentHandles_)
            if (sm->sessionHandleForExternalHandle(h) == session) theirs.push_back(h);
        for (uint32_t h : theirs)
            if (auto a = releaseLocked(h)) gone = std::move(a);
    }
    if (gone) gone->stopAll();
}

// ---- The client API ---------------------------------------------------------------------

int BTPairingAgentCreate(BTSession session, const BTPairingAgentCallbacks* callbacks, BTContext context,
                         BTPairingAgent* outAgent) {
    if (!outAgent) return kPairingAgentUnknownHandle;
    *outAgent = 0;
    BTPairingAgentCallbacks table = callbacks ? *callbacks : BTPairingAgentCallbacks{};
    return PairingAgentHolder::instance()->createAgent(session, table, context, outAgent);
}

int BTPairingAgentDestroy(BTPairingAgent* agent) {
    if (!agent) return 0;
    PairingAgentHolder::instance()->destroyAgent(*agent);
    *agent = 0;
    return 0;
}

int BTPairingAgentStart(BTPairingAgent agent) {
    auto a = PairingAgentHolder::instance()->agentForHandle(agent);
    return a ? a->start(agent) : kPairingAgentUnknownHandle;
}

int BTPairingAgentStop(BTPairingAgent agent) {
    auto a = PairingAgentHolder::instance()->agentForHandle(agent);
    return a ? a->stop(agent) : kPairingAgentUnknownHandle;
}

int BTPairingAgentCancelPairing(BTPairingAgent agent) {
    auto a = PairingAgentHolder::instance()->agentForHandle(agent);
    return a ? a->cancelPairing() : kPairingAgentUnknownHandle;
}

int BTPairingAgentSetPincode(BTPairingAgent agent, BTDevice device, const char* pin) {
    auto a = PairingAgentHolder::instance()->agentForHandle(agent);
    Device* d = a ? agentDevice(agent, device) : nullptr;
    if (!d) return kPairingAgentUnknownHandle;
    return a->setPincode(d, PinCode::fromText(pin ? pin : ""));
}

int BTPairingAgentAcceptSSP(BTPairingAgent agent, BTDevice device, int error) {
    auto a = PairingAgentHolder::instance()->agentForHandle(agent);
    Device* d = a ? agentDevice(agent, device) : nullptr;
    if (!d) return kPairingAgentUnknownHandle;
    return a->acceptSSP(d, error);
}

int BTPairingAgentDeletePairing(BTPairingAgent agent, BTDevice device) {
    auto a = PairingAgentHolder::instance()->agentForHandle(agent);
    if (!a || !sameSession(agent, device)) return kPairingAgentUnknownHandle;
    LeDeviceId le{};
    bool hasLe = leServices().devices->identifierForHandle(device, le) &&
                 std::any_of(le.begin(), le.end(), [](uint8_t b) { return b != 0; });
    Device* classic = DeviceManager::instance()->deviceFromHandle(device);
    Session* session = SessionManager::instance()->sessionForHandle(agent);
    if (classic && session && classic->isConnected()) {
        std::string name = session->getName(), description = classic->description();
        platform::log::logInfo(logHandle(LogCategory::Privacy),
                               "Session \"%{public}s\" is asking to delete pairing for device \"%{private}s\"",
                               name.c_str(), description.c_str());
    }
    if (classic) {
        a->forgetDevice(classic);
        return pairingAgentPeers().unpairDevice(classic);
    }
    if (!hasLe) return kPairingAgentUnknownHandle;
    leServices().security->unpairDevice(le);
    return 0;
}

int BTPairingAgentSetIOCapability(BTPairingAgent agent, uint32_t capability) {
    auto a = PairingAgentHolder::instance()->agentForHandle(agent);
    if (!a) return kPairingAgentUnknownHandle;
    if (capability > 3) return 3;
    return pairingAgentPeers().setIOCapability(capability);
}

// ---- The RPC routines -------------------------------------------------------------------

namespace {

uint32_t word(const FieldValues& in, size_t i) {
    return i < in.size() && std::holds_alternative<uint32_t>(in[i]) ? std::get<uint32_t>(in[i]) : 0;
}

void setBody(const char* name, platform::machrpc::RoutineBody body) {
    if (uint32_t id = rpc::routineId(name)) rpc::setRoutineBody(id, std::move(body));
}

}  // namespace

void installPairingAgentRoutines() {
    SessionManager::instance()->addListener(PairingAgentHolder::instance());
    setBody("BTPairingAgentCreate", [](const FieldValues& in, FieldValues& out, const CallContext&) {
        std::vector<uint32_t> words = in.size() > 1 && std::holds_alternative<std::vector<uint32_t>>(in[1])
                                          ? std::get<std::vector<uint32_t>>(in[1])
                                          : std::vector<uint32_t>{};
        words.resize(5, 0);
        BTPairingAgentCallbacks table{words[0], words[1], words[2], words[3], words[4]};
        BTPairingAgent agent = 0;
        int r = BTPairingAgentCreate(word(in, 0), &table, word(in, 2), &agent);
        out = {words, agent};
        return int32_t{r};
    });
    setBody("BTPairingAgentDestroy", [](const FieldValues& in, FieldValues& out, const CallContext&) {
        out = {};
        BTPairingAgent agent = word(in, 0);
        return int32_t{BTPairingAgentDestroy(&agent)};
    });
    setBody("BTPairingAgentStart", [](const FieldValues& in, FieldValues& out, const CallContext&) {
        out = {};
        return int32_t{BTPairingAgentStart(word(in, 0))};
    });
    setBody("BTPairingAgentStop", [](const FieldValues& in, FieldValues& out, const CallContext&) {
        out = {};
        return int32_t{BTPairingAgentStop(word(in, 0))};
    });
    setBody("BTPairingAgentCancelPairing", [](const FieldValues& in, FieldValues& out, const CallContext&) {
        out = {};
        return int32_t{BTPairingAgentCancelPairing(word(in, 0))};
    });
    setBody("BTPairingAgentSetPincode", [](const FieldValues& in, FieldValues& out, const CallContext&) {
        out = {};
        std::string pin = in.size() > 2 && std::holds_alternative<std::string>(in[2]) ? std::get<std::string>(in[2])
                                                                                        : std::string();
        return int32_t{BTPairingAgentSetPincode(word(in, 0), word(in, 1), pin.c_str())};
    });
    setBody("BTPairingAgentAcceptSSP", [](const FieldValues& in, FieldValues& out, const CallContext&) {
        out = {};
        return int32_t{BTPairingAgentAcceptSSP(word(in, 0), word(in, 1), static_cast<int>(word(in, 2)))};
    });
    setBody("BTPairingAgentDeletePairing", [](const FieldValues& in, FieldValues& out, const CallContext&) {
        out = {};
        return int32_t{BTPairingAgentDeletePairing(word(in, 0), word(in, 1))};
    });
    setBody("BTPairingAgentSetIOCapability", [](const FieldValues& in, FieldValues& out, const CallContext&) {
        out = {};
        return int32_t{BTPairingAgentSetIOCapability(word(in, 0), word(in, 1))};
    });
}
