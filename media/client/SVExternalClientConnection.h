#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media/client/SVProtocolMessage.h"
#include "platform/runloop/RunLoop.h"
#include "platform/streams/Streams.h"

class SVExternalClientConnection;

class SVExternalClientConnectionDelegate {
  public:
    virtual ~SVExternalClientConnectionDelegate() = default;
    // A message that answers no request of ours, on the streams' loop thread.
    virtual void clientConnectionDidReceiveMessage(SVExternalClientConnection&, const SVProtocolMessage&) {}
    // Once, when the connection ended for any reason but close(): the peer closed, the stream
    // failed, the peer sent what is no frame, or it stopped reading while we wrote.
    virtual void clientConnectionDidDisconnect(SVExternalClientConnection&, int64_t /*error*/) {}
};

// What seals and opens the payloads of encrypted messages once pairing made a session.
class SVCryptoSession {
  public:
    virtual ~SVCryptoSession() = default;
    virtual bool isValid() const = 0;
    virtual std::optional<std::string> seal(const std::string& plain) = 0;
    virtual std::optional<std::string> open(const std::string& sealed) = 0;
    // The identifier of the peer that pairing proved; none until the session is valid.
    virtual std::optional<std::string> peerIdentifier() const { return std::nullopt; }
};

// One stream connection of the external-device protocol, either end: frames in and out of a
// TCP stream pair on a run loop, requests paired with their replies by identifier, and the
// encryption slot. Sending never blocks: frames wait in a bounded output queue, and a peer that
// lets it overflow is dropped.
class SVExternalClientConnection : public std::enable_shared_from_this<SVExternalClientConnection> {
  public:
    using ReplyHandler = std::function<void(std::optional<SVProtocolMessage> reply, int64_t error)>;
    static constexpr size_t kMaxQueuedOutputBytes = 4 * (kSVProtocolMaxFrameSize + kSVProtocolFrameHeaderSize);

    SVExternalClientConnection(platform::streams::StreamPair streams, std::shared_ptr<platform::runloop::RunLoop> loop);
    virtual ~SVExternalClientConnection();
    SVExternalClientConnection(const SVExternalClientConnection&) = delete;
    SVExternalClientConnection& operator=(const SVExternalClientConnection&) = delete;

    // Schedules and opens the streams; false when they cannot be.
    bool start();
    // Ends the connection without telling the delegate; waiting requests get error 1.
    void close();
    bool isConnected() const;

    void setDelegate(std::weak_ptr<SVExternalClientConnectionDelegate> delegate);

    // False when the connection is closed, the message is over the frame maximum, or the output
    // queue would overflow (the connection is then dropped).
    bool sendMessage(SVProtocolMessage message);
    // Sends with an identifier (a fresh one when the message has none) and calls `handler` once:
    // with the message of the same identifier, else with error 8 after `timeout`, or error 1
    // when the connection ends first.
    void sendMessage(SVProtocolMessage message, std::chrono::milliseconds timeout, ReplyHandler handler);

    // Whether encrypted messages (encryption type 1) are sealed by the session. On by default.
    bool cryptoEnabled() const;
    void setCryptoEnabled(bool enabled);
    std::shared_ptr<SVCryptoSession> cryptoSession() const;
    void setCryptoSession(std::shared_ptr<SVCryptoSession> session);

    // The recording state last asked of the remote's microphone.
    uint32_t voiceRecordingState() const;
    void setVoiceRecordingState(uint32_t state);

    std::string peerAddress() const { return peerAddress_; }
    size_t queuedOutputBytes() const;
    std::string description() const;

  protected:
    // Where a line about this connection's end (`why`) goes: true logs it here; an owner that
    // reports the connection in a summary of its own keeps the reason and answers false.
    virtual bool logsEnd(const char* /*why*/) { return true; }

  private:
    void handleInput();
    void flushLocked(std::unique_lock<std::mutex>& lock, bool& failed);
    void drop(int64_t error, const char* why);
    // A peer that let the output queue overflow: ended now, its delegate told on the loop.
    void dropFromSend();
    void endLocked(std::map<std::string, ReplyHandler>& pending);
    bool enqueueLocked(SVProtocolMessage& message, std::unique_lock<std::mutex>& lock, bool& overflow);

    const std::shared_ptr<platform::streams::InputStream> input_;
    const std::shared_ptr<platform::streams::OutputStream> output_;
    const std::shared_ptr<platform::runloop::RunLoop> loop_;
    const std::string peerAddress_;

    mutable std::mutex mutex_;
    bool started_ = false;
    bool ended_ = false;
    std::weak_ptr<SVExternalClientConnectionDelegate> delegate_;
    std::string output_buffer_;
    size_t outputOffset_ = 0;
    SVProtocolFrameReader reader_;
    std::vector<uint8_t> readBuffer_;  // the loop thread's
    std::map<std::string, ReplyHandler> pending_;
    uint64_t nextIdentifier_ = 0;
    bool cryptoEnabled_ = true;
    std::shared_ptr<SVCryptoSession> cryptoSession_;
    uint32_t voiceRecordingState_ = 0;
};

// A thread of its own that serves one run loop, for connections of a server.
class SVRunLoopThread {
  public:
    explicit SVRunLoopThread(std::string name);
    ~SVRunLoopThread();
    SVRunLoopThread(const SVRunLoopThread&) = delete;
    SVRunLoopThread& operator=(const SVRunLoopThread&) = delete;
    const std::shared_ptr<platform::runloop::RunLoop>& loop() const { return loop_; }

  private:
    std::shared_ptr<platform::runloop::RunLoop> loop_;
    std::thread thread_;
};
