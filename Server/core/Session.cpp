/*
 * Keeps one client's state behind a recursive mutex that every method here takes for itself.
 * Getters hand out copies or shared pointers, so a result stays usable after another thread
 * changes the session. The callback port, the reply queue and three word properties describing
 * them are set and dropped together. Nothing here calls the session manager, which is why the
 * manager may take a session's lock while holding its own.
 */
#include "Server/core/Session.h"

#include "Server/platform/LogCategories.h"

const char* const kSessionPropertyReplyQueue = "ReplyQueue";
const char* const kSessionPropertyDeathSource = "DeathSource";
const char* const kSessionPropertyCallbackPort = "CallbackPort";

std::string Session::getName() const {
    MutexGuard g(lock_);
    return name_;
}

void Session::setName(std::string name) {
    MutexGuard g(lock_);
    name_ = std::move(name);
}

uint32_t Session::getHandle() const {
    MutexGuard g(lock_);
    return handle_;
}

void Session::setHandle(uint32_t handle) {
    MutexGuard g(lock_);
    handle_ = handle;
}

bool Session::isDetached() const {
    MutexGuard g(lock_);
    return detached_;
}

// Clears the handle as well, so a caller that still needs the number must copy it first, as
// SessionManager::detach does.
void Session::markDetached() {
    MutexGuard g(lock_);
    detached_ = true;
    handle_ = 0;
}

void Session::setProperty(const char* key, uint32_t word) {
    MutexGuard g(lock_);
    properties_[key] = word;
}

uint32_t Session::getProperty(const char* key) const {
    MutexGuard g(lock_);
    auto it = properties_.find(key);
    // A key that was never set and a key holding 0 read the same.
    return it == properties_.end() ? 0 : it->second;
}

void Session::removeProperty(const char* key) {
    MutexGuard g(lock_);
    properties_.erase(key);
}

void Session::statedump() const {
    MutexGuard g(lock_);
    auto* log = logHandle(LogCategory::Core);
    platform::log::logDefault(log, "statedump: \"%{public}s\"", name_.c_str());
    platform::log::logDefault(log, "statedump:    Status: %{public}s", detached_ ? "Detached" : "Attached");
    platform::log::logDefault(log, "statedump:    Handle: %p",
                              reinterpret_cast<void*>(static_cast<uintptr_t>(handle_)));
}

bool Session::isRpcClient() const {
    MutexGuard g(lock_);
    return rpcClient_;
}

void Session::setRpcClient(std::shared_ptr<const platform::tavel::PeerIdentity> owner) {
    MutexGuard g(lock_);
    rpcClient_ = true;
    owner_ = owner;
}

bool Session::isOwnedBy(const platform::tavel::AuditToken& caller) const {
    MutexGuard g(lock_);
    if (!rpcClient_ || !caller) return false;
    // The weak reference yields null once the connection's record is gone, so a later record at
    // the same address cannot pass for the owner.
    auto owner = owner_.lock();
    // Each connection has its own identity record, so the record names the connection.
    return owner && owner.get() == caller.get();
}

void Session::setCallbackPort(std::shared_ptr<platform::machrpc::Port> port,
                              std::shared_ptr<platform::queue::Queue> replyQueue) {
    MutexGuard g(lock_);
    callbackPort_ = std::move(port);
    replyQueue_ = std::move(replyQueue);
    // The properties mirror the two pointers under the same lock. A null port or queue leaves its
    // keys present with 0, whereas releaseRpcResources erases them.
    properties_[kSessionPropertyCallbackPort] = callbackPort_ ? callbackPort_->name() : 0;
    properties_[kSessionPropertyReplyQueue] = replyQueue_ ? 1 : 0;
    properties_[kSessionPropertyDeathSource] = callbackPort_ ? 1 : 0;
}

std::shared_ptr<platform::machrpc::Port> Session::callbackPort() const {
    MutexGuard g(lock_);
    return callbackPort_;
}

std::shared_ptr<platform::queue::Queue> Session::replyQueue() const {
    MutexGuard g(lock_);
    return replyQueue_;
}

// Leaves the RPC flag and the owner alone, so isOwnedBy still recognises the connection
// afterwards.
void Session::releaseRpcResources() {
    MutexGuard g(lock_);
    replyQueue_.reset();
    callbackPort_.reset();
    properties_.erase(kSessionPropertyReplyQueue);
    properties_.erase(kSessionPropertyDeathSource);
    properties_.erase(kSessionPropertyCallbackPort);
}
