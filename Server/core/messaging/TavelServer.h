#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/queue/Queue.h"
#include "platform/tavel/Connection.h"

class TavelSession;

constexpr const char* kTavelLeAttributeService = "com.zelko.server.bluetooth.le.att.tavel";
constexpr const char* kTavelLePipeService = "com.zelko.server.bluetooth.le.pipe.tavel";
constexpr const char* kTavelGeneralService = "com.zelko.server.bluetooth.general.tavel";

// Owns the three message-service listeners; gives every client process one serial queue
// and every accepted connection one session object.
class TavelServer {
  public:
    using SessionFactory =
        std::function<TavelSession*(uint64_t number, std::shared_ptr<platform::tavel::Connection>,
                                    std::shared_ptr<platform::queue::Queue> clientQueue)>;

    static TavelServer* instance();
    // The session class of a service; the LE attribute, pipe and general sessions install
    // theirs. Until then connections get a session that serves no message.
    void setSessionFactory(const std::string& serviceName, SessionFactory factory);
    // The queue the listeners, the client map and the session counter belong to (the main
    // queue in the daemon).
    void setQueue(std::shared_ptr<platform::queue::Queue> queue);
    std::shared_ptr<platform::queue::Queue> queue();

    // Opens the three services' sockets without serving them yet, as a service manager holds
    // a daemon's sockets before it runs: a client started during the daemon's start-up (an app
    // relaunched from the restoration file) connects and waits for start() instead of finding
    // no service. Optional; start() opens what is not open yet.
    void listen();
    // True only when all three listeners exist.
    bool start();
    void stop();
    void releaseClient(pid_t pid);

    // For tests: live sessions of a process (0 when it has none) and its queue's label.
    int clientCount(pid_t pid);
    std::string clientQueueLabel(pid_t pid);
    uint64_t sessionCounter();

  private:
    struct ClientRecord {
        int32_t count = 0;
        std::shared_ptr<platform::queue::Queue> queue;
    };
    std::shared_ptr<platform::tavel::Connection> registerService(const char* serviceName);
    std::shared_ptr<platform::tavel::Connection> takeHeld(const char* serviceName);
    void handleListenerEvent(const platform::tavel::Object& event, const std::string& serviceName);
    ClientRecord& clientQueueForConnection(const std::shared_ptr<platform::tavel::Connection>& connection);
    int32_t acceptConnection(const std::shared_ptr<platform::tavel::Connection>& connection,
                             const std::string& serviceName);

    std::mutex factoriesMutex_;
    std::map<std::string, SessionFactory> factories_;
    std::shared_ptr<platform::queue::Queue> queue_;
    // Main-queue state.
    std::map<pid_t, ClientRecord> clients_;
    std::shared_ptr<platform::tavel::Connection> leAttribute_, lePipe_, general_;
    // Opened by listen(), by service name, until start() serves them.
    std::map<std::string, std::shared_ptr<platform::tavel::Connection>> held_;
    uint64_t sessionCounter_ = 0;
};
