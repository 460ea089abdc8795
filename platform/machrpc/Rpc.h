#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/machrpc/Message.h"
#include "platform/machrpc/Routine.h"

namespace platform::machrpc {

// Serves a subsystem on a listener (from the service manager's check-in): every request of
// every client runs through the demultiplexer on `queue`, one at a time, and is answered.
class Server : public std::enable_shared_from_this<Server> {
  public:
    static std::shared_ptr<Server> create(std::shared_ptr<platform::tavel::Connection> listener,
                                          std::shared_ptr<const Subsystem> subsystem,
                                          std::shared_ptr<platform::queue::Queue> queue,
                                          void* context = nullptr);
    void resume();
    void cancel();

  private:
    Server() = default;
    void handle(const platform::tavel::Object& request,
                const std::shared_ptr<platform::tavel::Connection>& from);
    std::shared_ptr<platform::tavel::Connection> listener_;
    std::shared_ptr<const Subsystem> subsystem_;
    std::shared_ptr<platform::queue::Queue> queue_;
    void* context_ = nullptr;
    std::mutex m_;
    std::vector<std::shared_ptr<platform::tavel::Connection>> clients_;
};

// A client of a numbered RPC service.
class Client {
  public:
    // Connects on first use; a name nobody serves makes every call fail with kMigServerDied.
    static std::shared_ptr<Client> create(std::string_view serviceName);
    ~Client();

    // Sends a request and waits for its reply; kMigServerDied when the server is gone (or
    // the wait timed out), else the reply.
    int32_t sendReceive(const Message& request, Message& reply,
                        std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // Packs, sends and unpacks one routine of `subsystem`.
    int32_t call(const Subsystem& subsystem, uint32_t id, const FieldValues& in, FieldValues& out,
                 std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    pid_t serverPid() const { return connection_->pid(); }
    // Runs `handler` (on the connection's queue) each time the server goes away after a
    // connection was made: it ended, restarted, or the connection broke.
    void setServerGoneHandler(std::function<void()> handler);

  private:
    struct GoneHandler {
        std::mutex m;
        std::function<void()> handler;
    };
    std::shared_ptr<platform::tavel::Connection> connection_;
    std::shared_ptr<GoneHandler> gone_ = std::make_shared<GoneHandler>();
};

}  // namespace platform::machrpc
