#pragma once

#include "media/core/SVDDiagnostic.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/client/SVValues.h"
#include "media/core/SVDSonivoClient.h"
#include "platform/queue/Group.h"
#include "platform/queue/Queue.h"

class SVDTaskAssertion;
class SVDTransactionServer;

// Content-item identifier -> the playback-queue request id in its packet's key, if any.
using SVDContentItemRequestIDs = std::map<std::string, std::optional<std::string>>;
// The map of the packets' key identifiers to the request ids their user data names.
SVDContentItemRequestIDs SVDContentItemRequestIDsFromPackets(const std::vector<SVTransactionPacket>& packets);


// One transaction: content data that a client hands over in chunks the daemon grants.
// The daemon asks for each chunk with a request (id 0xf0c) on the client's connection; the
// client's reply carries the packets, or "SVTAVEL_TRANSACTION_ENDED".
class SVTransaction : public std::enable_shared_from_this<SVTransaction> {
  public:
    // A transaction the message's sender starts; nothing is asked of it before start().
    static std::shared_ptr<SVTransaction> initWithName(uint64_t name, const platform::tavel::Object& message,
                                                       const std::shared_ptr<SVDTransactionServer>& delegate,
                                                       const std::shared_ptr<SVDSonivoClient>& sender);
    // Asks the sender for the first chunk.
    void start(const platform::tavel::Object& message);
    // A send-only transaction made by the daemon.
    static std::shared_ptr<SVTransaction> initWithName(uint64_t name, SVPlayerPath playerPath);
    ~SVTransaction();

    void send(const std::vector<SVTransactionPacket>& packets, const std::shared_ptr<SVDSonivoClient>& client,
              std::function<void(uint64_t error)> completion);
    void cancel();
    static double outOfMemoryWaitDuration();

    uint64_t name() const { return name_; }
    // The client a transaction came from (none for the daemon's own).
    std::shared_ptr<SVDSonivoClient> sender() const { return sender_.lock(); }
    std::string describe() const;
    const SVPlayerPath& playerPath() const { return playerPath_; }

  private:
    SVTransaction(uint64_t name, SVPlayerPath playerPath) : playerPath_(std::move(playerPath)), name_(name) {}
    void query(const platform::tavel::Object& message);
    void processMessage(const platform::tavel::Object& answer);
    void transactionEnded();

    SVPlayerPath playerPath_;
    std::mutex mutex_;
    uint32_t bytesInUse_ = 0;
    bool ended_ = false;
    std::shared_ptr<SVDTaskAssertion> taskAssertion_;
    std::weak_ptr<SVDTransactionServer> delegate_;
    std::shared_ptr<platform::tavel::Connection> connection_;
    std::weak_ptr<SVDSonivoClient> sender_;
    const uint64_t name_;
};

// The live transactions from clients and the memory budget they share.
class SVDTransactionServer : public SVDTavelMessageHandling,
                             public std::enable_shared_from_this<SVDTransactionServer> {
  public:
    SVDTransactionServer();
    void handleTavelMessage(const platform::tavel::Object& message,
                            const std::shared_ptr<SVDSonivoClient>& client) override;

    uint32_t transactionRequestingMemorySize(const SVTransaction& transaction);
    // `received` is what the answer carried (already capped at the grant); `requested` the grant.
    void transactionDidReceivePackets(const std::shared_ptr<SVTransaction>& transaction,
                                      const std::vector<SVTransactionPacket>& packets, uint32_t received,
                                      uint32_t requested, std::shared_ptr<platform::queue::Queue> queue,
                                      std::function<void()> completion);
    void transactionDidEnd(const std::shared_ptr<SVTransaction>& transaction, uint32_t bytesRemaining);
    void adjustMemory(int32_t delta);

    void handleContentItemTransaction(const std::shared_ptr<SVTransaction>& transaction,
                                      const std::vector<SVTransactionPacket>& packets,
                                      const std::shared_ptr<platform::queue::Group>& group);
    void handlePlaybackQueueRequestTransaction(const std::shared_ptr<SVTransaction>& transaction,
                                               const std::vector<SVTransactionPacket>& packets,
                                               const std::shared_ptr<platform::queue::Group>& group);

    // Daemon-made content-item transactions: each item is cut into its kinds of content, one
    // packet per non-empty kind, forwarded to the clients subscribed to them.
    void sendContentItemTransactionWithPlaybackQueue(const std::optional<SVPlaybackQueue>& playbackQueue,
                                                     const std::optional<SVPlaybackQueueRequest>& request,
                                                     const SVPlayerPath& playerPath);
    void sendContentItemTransaction(const std::vector<SVContentItem>& contentItems,
                                    const std::optional<SVPlaybackQueueRequest>& request,
                                    const SVPlayerPath& playerPath);
    void collectDiagnostic(SVDDiagnostic& diagnostic) const;

    // Told of the local origin's transactions of `name` (content items 2 to 7, playback-queue
    // answers 9) beside their forwarding to clients; the chunk is not released until
    // `completion` ran. Null removes the callback.
    using TransactionCallback =
        std::function<void(const std::shared_ptr<SVTransaction>& transaction,
                           const std::vector<SVTransactionPacket>& packets, const SVPlayerPath& playerPath,
                           std::function<void()> completion)>;
    void setTransactionCallback(TransactionCallback callback, uint64_t name);

    int32_t usedMemory() const;
    int32_t allowedMemory() const { return allowedMemory_; }
    double transactionWaitDuration() const { return transactionWaitDuration_; }
    std::vector<std::shared_ptr<SVTransaction>> transactions() const;

    // Chunk granted per exchange for a name; 0 for names that carry nothing.
    static uint32_t chunkSize(uint64_t name);

  private:
    void _sendContentItemTransaction(const std::vector<SVContentItem>& contentItems,
                                     const std::optional<SVPlaybackQueueRequest>& request,
                                     const SVPlayerPath& playerPath);

    void runTransactionCallback(const std::shared_ptr<SVTransaction>& transaction,
                                const std::vector<SVTransactionPacket>& packets,
                                const std::shared_ptr<platform::queue::Group>& group);

    const std::shared_ptr<platform::queue::Queue> queue_;
    std::map<uint64_t, TransactionCallback> callbacks_;  // on queue_
    int32_t usedMemory_ = 0;
    const int32_t allowedMemory_;
    const double transactionWaitDuration_;
    std::vector<std::shared_ptr<SVTransaction>> transactions_;
};
