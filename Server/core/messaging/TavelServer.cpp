/*
 * Accepts connections on the three message services and gives each a session object. listen() may
 * open the sockets early; start() takes those over or opens its own, and from then on listener
 * events lead to acceptConnection(), which finds the process's queue and builds the session. The
 * client map and session counter have no lock and belong to the server queue, while the factories
 * and the queue pointer are guarded by a mutex.
 */
#include "Server/core/messaging/TavelServer.h"

#include "Server/core/messaging/TavelSession.h"
#include "Server/platform/LogCategories.h"
#include "platform/launch/Launch.h"

using platform::tavel::Connection;
using platform::tavel::Object;

namespace {
platform::log::Log* tavelLog() {
    return logHandle(LogCategory::Tavel);
}
}  // namespace

// Created on first use and not destroyed, so the raw this held by listener handlers and queued
// blocks stays valid.
TavelServer* TavelServer::instance() {
    static TavelServer* s = new TavelServer();
    return s;
}

void TavelServer::setSessionFactory(const std::string& serviceName, SessionFactory factory) {
    std::lock_guard<std::mutex> lock(factoriesMutex_);
    factories_[serviceName] = std::move(factory);
}

void TavelServer::setQueue(std::shared_ptr<platform::queue::Queue> queue) {
    std::lock_guard<std::mutex> lock(factoriesMutex_);
    queue_ = std::move(queue);
}

// Falls back to the main queue until setQueue() is called. Listeners take the queue at the moment
// they are opened, so it has to be set before listen() or start(); otherwise they and the client
// map end up on different queues.
std::shared_ptr<platform::queue::Queue> TavelServer::queue() {
    std::lock_guard<std::mutex> lock(factoriesMutex_);
    return queue_ ? queue_ : platform::queue::Queue::main();
}

// The listeners are not resumed here. A repeated call skips those already held, and one that fails
// to open leaves no entry, so registerService() tries again.
void TavelServer::listen() {
    for (const char* name : {kTavelLeAttributeService, kTavelLePipeService, kTavelGeneralService})
        if (!held_.count(name))
            if (auto listener = platform::launch::checkIn(name, queue())) held_[name] = std::move(listener);
}

std::shared_ptr<Connection> TavelServer::takeHeld(const char* serviceName) {
    auto it = held_.find(serviceName);
    if (it == held_.end()) return nullptr;
    auto listener = std::move(it->second);
    held_.erase(it);
    return listener;
}

std::shared_ptr<Connection> TavelServer::registerService(const char* serviceName) {
    auto listener = takeHeld(serviceName);
    if (!listener) listener = platform::launch::checkIn(serviceName, queue());
    if (!listener) return nullptr;
    platform::log::logDefault(tavelLog(), "Registering Tavel service \"%{public}s\"", serviceName);
    std::string name = serviceName;
    // The handler is set before resume(), so the first event already finds it.
    listener->setEventHandler([this, name](const Object& event) { handleListenerEvent(event, name); });
    listener->resume();
    return listener;
}

// All three are attempted even if one fails, so a false result can still leave the others serving.
// Session numbers begin again at 1.
bool TavelServer::start() {
    leAttribute_ = registerService(kTavelLeAttributeService);
    lePipe_ = registerService(kTavelLePipeService);
    general_ = registerService(kTavelGeneralService);
    sessionCounter_ = 0;
    return leAttribute_ && lePipe_ && general_;
}

// Cancels listeners, both served and merely held. Client records stay until releaseClient() counts
// them down.
void TavelServer::stop() {
    for (auto* l : {&leAttribute_, &lePipe_, &general_}) {
        if (*l) (*l)->cancel();
        l->reset();
    }
    for (auto& [name, listener] : held_) listener->cancel();
    held_.clear();
}

void TavelServer::handleListenerEvent(const Object& event, const std::string& serviceName) {
    if (auto connection = event.asConnection()) {
        acceptConnection(connection, serviceName);
        return;
    }
    if (event.isError()) {
        platform::log::logError(tavelLog(), "Tavel service \"%{public}s\" server error: %{public}s",
                                serviceName.c_str(), event.description().c_str());
        return;
    }
    platform::log::logError(tavelLog(), "Unexpected Tavel service \"%{public}s\" server event: %{public}s",
                            serviceName.c_str(), event.description().c_str());
}

TavelServer::ClientRecord& TavelServer::clientQueueForConnection(
    const std::shared_ptr<Connection>& connection) {
    pid_t pid = connection->pid();
    // Creates an empty record for a new pid. The reference stays valid while other pids are added,
    // because std::map does not move its elements.
    ClientRecord& record = clients_[pid];
    if (!record.queue) {
        auto peer = connection->peer();
        // A peer without a bundle identifier and with pid 412 gets the queue label "Ostrakit-412".
        std::string bundle = peer && !peer->bundleIdentifier.empty() ? peer->bundleIdentifier : "Ostrakit";
        record.queue = platform::queue::Queue::createSerial(bundle + "-" + std::to_string(pid));
    }
    return record;
}

int32_t TavelServer::acceptConnection(const std::shared_ptr<Connection>& connection,
                                      const std::string& serviceName) {
    ClientRecord& record = clientQueueForConnection(connection);
    uint64_t number = ++sessionCounter_;
    // The factory is copied under the lock and called outside it, so a session constructor may
    // call queue() or setSessionFactory() without deadlocking on the mutex.
    SessionFactory factory;
    {
        std::lock_guard<std::mutex> lock(factoriesMutex_);
        auto it = factories_.find(serviceName);
        if (it != factories_.end()) factory = it->second;
    }
    if (factory)
        factory(number, connection, record.queue);
    else
        new TavelUnservedSession(number, connection, record.queue);  // owned by the connection
    record.count += 1;
    // Resumed last, when the session exists and is counted, so no message arrives ahead of its
    // receiver.
    connection->resume();
    return record.count;
}

// Balances one accepted connection. Going from 2 to 1 keeps the record; from 1 to 0 erases it, and
// the next connection of that pid gets a new queue. An unknown pid is ignored.
void TavelServer::releaseClient(pid_t pid) {
    queue()->async([this, pid] {
        auto it = clients_.find(pid);
        if (it == clients_.end()) return;
        if (--it->second.count <= 0) clients_.erase(it);
    });
}

int TavelServer::clientCount(pid_t pid) {
    int count = 0;
    queue()->sync([&] {
        auto it = clients_.find(pid);
        count = it == clients_.end() ? 0 : it->second.count;
    });
    return count;
}

// Returns an empty string when the process has no record.
std::string TavelServer::clientQueueLabel(pid_t pid) {
    std::string label;
    queue()->sync([&] {
        auto it = clients_.find(pid);
        if (it != clients_.end() && it->second.queue) label = it->second.queue->label();
    });
    return label;
}

uint64_t TavelServer::sessionCounter() {
    uint64_t n = 0;
    queue()->sync([&] { n = sessionCounter_; });
    return n;
}
