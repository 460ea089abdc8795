#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Server/core/Locks.h"
#include "platform/machrpc/Message.h"
#include "platform/queue/Queue.h"
#include "platform/tavel/PeerIdentity.h"

using BTSession = uint32_t;
using BTLocalDevice = uint32_t;
using BTDevice = uint32_t;
using BTDiscoveryAgent = uint32_t;
using BTPairingAgent = uint32_t;
using BTAccessoryManager = uint32_t;

// Keys of a session's word properties, compared by address.
extern const char* const kSessionPropertyReplyQueue;
extern const char* const kSessionPropertyDeathSource;
extern const char* const kSessionPropertyCallbackPort;

// One attached client. Created and deleted by the session manager.
class Session {
  public:
    explicit Session(std::string name) : name_(std::move(name)) {}

    std::string getName() const;
    void setName(std::string name);
    uint32_t getHandle() const;
    void setHandle(uint32_t handle);
    bool isDetached() const;
    void markDetached();
    void setProperty(const char* key, uint32_t word);
    uint32_t getProperty(const char* key) const;
    void removeProperty(const char* key);
    void statedump() const;

    // The RPC side: the client's callback port, the serial queue its callbacks are sent
    // from, and the connection that attached it. A session attached over RPC answers only
    // to that connection.
    bool isRpcClient() const;
    void setRpcClient(std::shared_ptr<const platform::tavel::PeerIdentity> owner);
    bool isOwnedBy(const platform::tavel::AuditToken& caller) const;
    void setCallbackPort(std::shared_ptr<platform::machrpc::Port> port,
                         std::shared_ptr<platform::queue::Queue> replyQueue);
    std::shared_ptr<platform::machrpc::Port> callbackPort() const;
    std::shared_ptr<platform::queue::Queue> replyQueue() const;
    // Drops the port and queue (the RPC detach procedure).
    void releaseRpcResources();

  private:
    mutable RecursiveMutex lock_;
    uint32_t handle_ = 0;
    bool detached_ = false;
    std::string name_;
    std::map<const char*, uint32_t> properties_;
    bool rpcClient_ = false;
    std::weak_ptr<const platform::tavel::PeerIdentity> owner_;
    std::shared_ptr<platform::machrpc::Port> callbackPort_;
    std::shared_ptr<platform::queue::Queue> replyQueue_;
};
