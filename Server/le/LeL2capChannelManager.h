#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Server/core/apps/LeServices.h"
#include "Server/managers/StackEventListener.h"

// The sockets through which client processes exchange the data of their LE credit-based
// channels: each channel is a pipe of the pipe platform (PipePlatform, kind 1) whose pipe ID
// is the channel ID. What the client writes goes out in SDUs of at most the channel's
// outgoing MTU, one SDU in flight at a time (so a channel out of credits stops reading its
// socket and the client's writes wait), and every SDU received is written to the socket in order.
class LeL2capChannelPipes {
  public:
    static LeL2capChannelPipes* instance();

    // The client's end of a new pipe for the channel, or -1. The caller owns the descriptor.
    int createChannelSocketPipe(uint16_t cid, uint16_t outMtu, int pid = 0);
    // Queues received bytes for the channel's client; any thread (the stack's, with its lock).
    void receiveFromStack(uint16_t cid, const uint8_t* data, size_t length);
    void destroyPipe(uint16_t cid);
    bool hasPipe(uint16_t cid);
    // Closes every pipe. For tests.
    void shutdownForTesting();

  private:
    LeL2capChannelPipes() = default;
};

// The daemon's LE L2CAP channel manager: sessions publish LE PSMs (every incoming channel on
// one is accepted and reported to the session) and open channels to PSMs of connected LE
// devices; each connected channel reaches its client as a socket (LeL2capChannelPipes).
// Requests and all bookkeeping run on the LE work queue; calls into the stack hold the stack
// lock, and the stack's callbacks only post work to the LE queue, except the data path, which
// goes straight to the channel's pipe.
class LeL2capChannelManager : public LeL2capChannelManagerApi, public StackEventListener {
  public:
    static LeL2capChannelManager* instance();

    // Joins the stack manager's listeners.
    void init();

    void publishPsm(Session* session, LeL2capChannelEvents* events, int pid, uint16_t psm,
                    bool requiresEncryption, const LeL2capChannelOptions& options) override;
    void unpublishPsm(Session* session, LeL2capChannelEvents* events, uint16_t psm) override;
    void connect(Session* session, LeL2capChannelEvents* events, int pid, uint16_t psm,
                 const LeL2capChannelOptions& options, const LeDeviceId& device) override;
    void disconnect(Session* session, LeL2capChannelEvents* events, uint16_t psm,
                    const LeDeviceId& device) override;
    void removeSession(Session* session) override;
    // Devices with a connected channel, each once.
    std::vector<LeDeviceId> devicesWithChannels();
    std::vector<LeDeviceId> slaveChannelDevices() override;
    void statedump();

    void stackDidStart() override;
    void stackWillStop() override;

    // Forgets every session and endpoint (nothing is asked of the stack). For tests.
    void resetForTesting();

    // Result codes of this manager.
    static constexpr int kDelayed = 10;
    static constexpr int kAlreadyPublished = 103;
    static constexpr int kStackNotStarted = 111;
    static constexpr int kInvalidPsm = 1100;
    static constexpr int kPsmInUse = 1101;
    static constexpr int kNoResources = 1102;
    static constexpr int kAlreadyConnected = 1103;
    static constexpr int kNotConnected = 1104;
    static constexpr int kPipeFailed = 1105;

    // The endpoint's channel parameters after the defaults. For tests.
    struct Params {
        uint16_t inMtu = 0;
        uint16_t inMps = 0;
        uint8_t requiresAuth = 0;
        uint16_t creditSignalDelta = 0;
        uint16_t initialCredits = 0;
        int32_t maxLatencyMs = -1;
    };
    static Params withDefaults(const LeL2capChannelOptions& options, bool requiresAuth);
    // The MTU unit of a link (stack lock held): 0 for no LE link, 1024 as slave, else what one
    // connection event carries less the L2CAP header.
    static uint16_t linkMtuUnit(const void* link);
    // The smallest multiple of the unit above 1024, within what L2CAP takes.
    static uint16_t incomingMtu(uint16_t unit);

  private:
    struct Channel {
        uint16_t cid = 0;
        LeDeviceId device{};
        uint8_t state = 0;  // 0 opening, 1 connected
        uint16_t inMtu = 0;
        uint16_t outMtu = 0;
    };
    struct Endpoint {
        bool unregistering = false;
        uint16_t psm = 0;
        bool outgoing = false;
        Params params;
        std::vector<Channel> channels;
    };
    struct SessionRecord {
        LeL2capChannelEvents* client = nullptr;
        std::vector<std::unique_ptr<Endpoint>> endpoints;
        bool detached = false;
        int pid = 0;
        Session* session = nullptr;
    };
    struct PendingRegistration {
        Session* session = nullptr;
        uint16_t psm = 0;
        LeL2capChannelEvents* client = nullptr;
        bool requiresEncryption = false;
        int pid = 0;
        LeL2capChannelOptions options;
    };

    LeL2capChannelManager() = default;
    SessionRecord* sessionRecord(Session* session, LeL2capChannelEvents* events, int pid, bool create);
    // 0 when done, 10 when channels still have to go first.
    int unregisterEndpoint(Endpoint& endpoint);
    // The channel's record and its endpoint and session (null when none), among the sessions'
    // endpoints and then the orphans'.
    bool findChannel(uint16_t cid, SessionRecord** session, Endpoint** endpoint, size_t* index);
    void eraseEndpoint(SessionRecord& session, Endpoint* endpoint);
    void removeSessionIfEmpty(Session* session);

    // The stack's callbacks (stack thread, stack lock held) and their work on the LE queue.
    friend struct LeL2capCallbacks;
    void incomingConnection(uint16_t psm, const LeDeviceAddress& address, uint16_t cid);
    void channelConnected(uint16_t cid, uint16_t inMtu, uint16_t outMtu, int status);
    void channelDisconnected(uint16_t cid, int reason);

    // Stack lock held.
    void stopAwaitingPipe(uint16_t cid);

    std::recursive_mutex lock_;
    bool stackStarted_ = false;
    std::map<Session*, std::unique_ptr<SessionRecord>> sessions_;
    std::vector<PendingRegistration> pendingRegistrations_;
    std::vector<std::unique_ptr<Endpoint>> orphanEndpoints_;
    // Guarded by the stack lock: channels L2CAP reported connected whose pipe does not exist
    // yet, with the data that came for them meanwhile.
    std::map<uint16_t, std::vector<std::vector<uint8_t>>> channelsAwaitingPipe_;
};
