#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "installation/client/ProvisiaInstallerProtocol.h"
#include "platform/objects/Error.h"
#include "platform/objects/Value.h"
#include "platform/tavel/ObjectConnection.h"


// The daemon's side of one client connection: who the client is, whether it may call an
// operation, and the messages that go back to it before an operation's reply.
class PVClientConnection : public std::enable_shared_from_this<PVClientConnection> {
  public:
    explicit PVClientConnection(const std::shared_ptr<platform::tavel::ObjectConnection>& connection = nullptr)
        : tavelConnection_(connection) {}

    // Nil once the connection is gone.
    std::shared_ptr<platform::tavel::ObjectConnection> tavelConnection() const { return tavelConnection_.lock(); }
    void setTavelConnection(const std::shared_ptr<platform::tavel::ObjectConnection>& c) { tavelConnection_ = c; }
    // Never goes down; shared by every installation of the connection.
    uint32_t percentComplete() const { return percentComplete_.load(); }
    // "<executable name> (pid N)"; "Unknown client" without a connection.
    std::string clientName() const;

    // Code 2 ("NotEntitled") unless the client's entitlement allows the operation.
    std::optional<platform::Error> validateEntitlement(const std::string& spiName) const;

    void sendProgressWithStatus(const std::string& status, uint32_t percentComplete);
    void sendProgressWithStatus(const std::string& status);
    void sendProgressWithDictionary(const platform::Value& dictionary);
    void sendDelegateMessagesComplete();
    // Runs the block once every message sent so far has reached the client.
    void _callBlockAfterDelegateMessagesSend(std::function<void()> block);
    // The delivery of a reply after the operation's messages: delivery-complete, then the block.
    void deliverAfterMessages(std::function<void()> reply);

  private:
    std::weak_ptr<platform::tavel::ObjectConnection> tavelConnection_;
    std::atomic<uint32_t> percentComplete_{0};
};

// The entitlement check of one connection (nil-safe).
std::optional<platform::Error> _ValidateEntitlement(const std::shared_ptr<platform::tavel::ObjectConnection>& c,
                                                    const std::string& clientName, const std::string& spiName);
