#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Server/core/messaging/ScalablePipeApi.h"
#include "Server/core/messaging/TavelManagerSession.h"

// The session of one connection to the LE pipe service: a client registers named
// scalable-pipe endpoints, states the link it needs towards a peer, and hears the pipe
// manager's events (endpoints added and removed, pipes connected with their socket or
// disconnected, host state changes).
class TavelPipeSession : public TavelManagerSession, public ScalablePipeSessionListener {
  public:
    using TavelManagerSession::TavelManagerSession;
    ~TavelPipeSession() override;

    // Installs the session class on the LE pipe service.
    static void install();
    // The key of the pipe manager's one-session-per-client rule: the signing identifier the
    // registry gives the peer; a peer without one is keyed by its process and the name it
    // sent, so that it can never take the place of a signed client.
    std::string clientKey(const std::string& sentName) const;

    // ScalablePipeSessionListener
    void pipeConnected(const std::string& endpoint, const LeDeviceId& device, int64_t type, int64_t priority,
                       int socketDescriptor) override;
    void pipeConnected(const std::string& endpoint, const LeDeviceId& device, int64_t type, int64_t priority,
                       const LeDeviceId& pipeIdentifier) override;
    void pipeDisconnected(const std::string& endpoint, const LeDeviceId& device) override;
    void endpointAdded(const std::string& endpoint, int64_t result) override;
    void endpointRemoved(const std::string& endpoint) override;
    void powerStateChanged(int32_t state) override;
    void hostStateUpdated(const std::string& endpoint, const LeDeviceId& device, bool isActive) override;
    std::optional<SessionManager::SessionOwner> sessionOwner() const override { return SessionManager::ownerOf(peer()); }

  protected:
    void connectionClosed(bool onCheckOut) override;
    Handler handlerForMessage(uint16_t id) override;
    bool allowedWhenOff(int64_t id) const override { return id == 5 || id == 6; }
    // While the stack is still starting (no state told yet), endpoints pass as when off: the
    // manager keeps them and registers them once the stack is up. Dropped, they went unanswered.
    bool allowedInAnyState(int64_t id) const override {
        return state() == kTavelManagerStateNone && allowedWhenOff(id);
    }
    const char* messageName(uint16_t id) const override;

  private:
    void handleCheckIn(const platform::tavel::Object& message);
    void handleCheckOut(const platform::tavel::Object& message);
    void handleRegisterEndpoint(const platform::tavel::Object& message);
    void handleUnregisterEndpoint(const platform::tavel::Object& message);
    void handleSetLinkRequirements(const platform::tavel::Object& message, bool withLatency);
    platform::tavel::Object pipeArgs(const std::string& endpoint, const LeDeviceId& device);
    void sendPipeConnected(const std::string& endpoint, const LeDeviceId& device, int64_t type, int64_t priority,
                           platform::tavel::Object socket);
};
