#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Server/core/SessionManager.h"
#include "Server/core/apps/LeServices.h"

class Session;

// What the LE pipe service needs of the scalable-pipe manager (a manager above the daemon
// core, which installs itself when it starts). Until it does, a stand-in keeps the sessions
// and endpoints clients register and the link requirements they state, and answers as the
// manager would, but no pipe ever connects.

// Results of the endpoint operations.
constexpr int kPipeResultPending = 10;            // the endpoint is being unregistered; an event follows
constexpr int kPipeResultAlreadyRegistered = 103;
// Unknown session, endpoint not registered, or the companion link refused it.
constexpr int kPipeResultNotFound = 1;

// A pipe session's side of the manager: events for one checked-in client.
class ScalablePipeSessionListener {
  public:
    virtual ~ScalablePipeSessionListener() = default;
    virtual void pipeConnected(const std::string& endpoint, const LeDeviceId& device, int64_t type, int64_t priority,
                               int socketDescriptor) = 0;
    virtual void pipeConnected(const std::string& endpoint, const LeDeviceId& device, int64_t type, int64_t priority,
                               const LeDeviceId& pipeIdentifier) = 0;
    virtual void pipeDisconnected(const std::string& endpoint, const LeDeviceId& device) = 0;
    virtual void endpointAdded(const std::string& endpoint, int64_t result) = 0;
    virtual void endpointRemoved(const std::string& endpoint) = 0;
    virtual void powerStateChanged(int32_t state) = 0;
    virtual void hostStateUpdated(const std::string& endpoint, const LeDeviceId& device, bool isActive) = 0;
    // Whose share of the session table the listener's session takes; none is the daemon's own.
    virtual std::optional<SessionManager::SessionOwner> sessionOwner() const { return std::nullopt; }
};

// All operations run on the LE work queue.
class ScalablePipeManagerApi {
  public:
    virtual ~ScalablePipeManagerApi() = default;
    // The manager-side session, or null when refused (one session per client).
    virtual Session* checkInSession(ScalablePipeSessionListener* listener, const std::string& clientName,
                                    const std::string& sessionName, int pid) = 0;
    // Unregisters the session's endpoints and drops it.
    virtual void unregisterSession(ScalablePipeSessionListener* listener) = 0;
    virtual int registerEndpoint(Session* session, const std::string& name, int64_t type, int64_t priority,
                                 int64_t options, bool requiresEncryption) = 0;
    virtual int unregisterEndpoint(Session* session, const std::string& name) = 0;
    virtual void setLinkRequirements(Session* session, const LeDeviceId& device, uint32_t packetsPerSecond,
                                     uint32_t inputBytesPerSecond, uint32_t outputBytesPerSecond) = 0;
    virtual void setLinkRequirementsLatency(Session* session, const LeDeviceId& device, uint32_t latencyMs,
                                            uint32_t inputBytesPerSecond, uint32_t outputBytesPerSecond) = 0;
    virtual std::vector<LeDeviceId> connectedDeviceUuids() = 0;
    // The power manager's state changed: the manager tells its sessions.
    virtual void powerStateChanged(int32_t state) = 0;
    // Queries the companion LE link (its RSSI only while it is active) and hands the result
    // to the metrics component as a FennixState metric event. Called from any queue.
    virtual void readLeRssi() = 0;
};

// The installed manager, or the stand-in. Installing null brings the stand-in back.
ScalablePipeManagerApi* scalablePipeManager();
void installScalablePipeManager(ScalablePipeManagerApi*);
