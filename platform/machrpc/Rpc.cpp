/*
 * Carries the routine tables over connections. On the server, the listener's handler sets up each
 * new peer, whose dictionaries go to handle, which decodes, runs demux and sends the reply. On the
 * client, call packs, waits in sendReceive and unpacks. The server's handlers hold weak references
 * and the client's holds only the shared handler record, so no connection keeps its owner alive.
 */
#include "platform/machrpc/Rpc.h"

namespace platform::machrpc {

using platform::tavel::Connection;
using platform::tavel::ErrorKind;
using platform::tavel::Object;

std::shared_ptr<Server> Server::create(std::shared_ptr<Connection> listener,
                                       std::shared_ptr<const Subsystem> subsystem,
                                       std::shared_ptr<platform::queue::Queue> queue, void* context) {
    // A null listener or subsystem gives null, while a null queue is replaced by a private serial
    // one. Nothing is resumed here; the caller does that through resume().
    if (!listener || !subsystem) return nullptr;
    std::shared_ptr<Server> s(new Server());
    s->listener_ = std::move(listener);
    s->subsystem_ = std::move(subsystem);
    s->queue_ = queue ? std::move(queue) : platform::queue::Queue::createSerial("com.zelko.machrpc.server");
    s->context_ = context;
    s->listener_->setTargetQueue(s->queue_);
    std::weak_ptr<Server> weak = s;
    s->listener_->setEventHandler([weak](const Object& ev) {
        auto self = weak.lock();
        auto peer = ev.asConnection();
        if (!self || !peer) return;
        // The peer owns its handler, so a strong reference to the peer inside it would be a cycle.
        // clients_ holds the strong one.
        std::weak_ptr<Connection> weakPeer = peer;
        peer->setTargetQueue(self->queue_);
        peer->setEventHandler([weak, weakPeer](const Object& msg) {
            auto self = weak.lock();
            auto from = weakPeer.lock();
            if (!self || !from) return;
            if (msg.isDictionary()) {
                self->handle(msg, from);
            } else if (msg.asError() == ErrorKind::ConnectionInvalid) {
                std::lock_guard<std::mutex> lock(self->m_);
                std::erase(self->clients_, from);
            }
        });
        {
            std::lock_guard<std::mutex> lock(self->m_);
            self->clients_.push_back(peer);
        }
        // Comes last, once the peer's queue, handler and entry in clients_ are in place.
        peer->resume();
    });
    return s;
}

void Server::resume() {
    listener_->resume();
}

void Server::cancel() {
    listener_->cancel();
    std::vector<std::shared_ptr<Connection>> clients;
    {
        std::lock_guard<std::mutex> lock(m_);
        // The list is taken under the lock but cancelled outside it, so an event handler that
        // needs m_ is not blocked by this loop.
        clients.swap(clients_);
    }
    for (auto& c : clients) c->cancel();
}

void Server::handle(const Object& request, const std::shared_ptr<Connection>& from) {
    Message req;
    Message reply;
    // A failed decode still yields a reply id: the sender's "id" plus the offset, or the bare
    // offset when that key is absent.
    if (!decodeMessage(request, req)) {
        // Not even a message: answer as a malformed request when the sender waits.
        req.id = static_cast<uint32_t>(request.getUInt64("id").value_or(0));
        reply.id = req.id + kReplyIdOffset;
        reply.body.assign(kNdrRecord, kNdrRecord + 8);
        int32_t code = kMigBadArguments;
        for (int i = 0; i < 4; ++i)
            reply.body.push_back(static_cast<uint8_t>(static_cast<uint32_t>(code) >> (8 * i)));
    } else {
        // The caller's identity is the kernel's record of the connection, never message data.
        req.auditTrailer = from->auditToken();
        // The return value is not needed, as an unknown id also leaves a reply to send.
        subsystem_->demux(req, reply, context_);
    }
    // Tested only now, so a one-way request still runs its routine.
    if (!request.expectsReply()) return;
    Object r = platform::tavel::createReply(request);
    Object body = encodeMessage(reply);
    // The reply object is tied to its request, so the encoded entries are copied into it instead
    // of sending body itself.
    for (const auto& [k, v] : *body.asDictionary()) r.set(k, v);
    from->send(r);
}

std::shared_ptr<Client> Client::create(std::string_view serviceName) {
    auto c = std::make_shared<Client>();
    c->connection_ = Connection::createServiceConnection(serviceName);
    c->connection_->setEventHandler([gone = c->gone_](const Object& event) {
        if (!event.isError()) return;
        std::function<void()> handler;
        {
            std::lock_guard<std::mutex> lock(gone->m);
            // Copied under the lock and run without it, so the handler may itself call
            // setServerGoneHandler.
            handler = gone->handler;
        }
        if (handler) handler();
    });
    c->connection_->resume();
    return c;
}

void Client::setServerGoneHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(gone_->m);
    gone_->handler = std::move(handler);
}

Client::~Client() {
    connection_->cancel();
}

// Connection errors, timeouts and undecodable replies share one code, so that code does not tell
// whether the routine ran.
int32_t Client::sendReceive(const Message& request, Message& reply,
                            std::optional<std::chrono::milliseconds> timeout) {
    Object r = connection_->sendWithReplySync(encodeMessage(request), timeout);
    if (r.isError() || !decodeMessage(r, reply)) return kMigServerDied;
    return 0;
}

// out is untouched when packing or sending fails and cleared once a reply is unpacked, so read it
// only after a result of 0.
int32_t Client::call(const Subsystem& subsystem, uint32_t id, const FieldValues& in, FieldValues& out,
                     std::optional<std::chrono::milliseconds> timeout) {
    Message request, reply;
    if (!subsystem.packRequest(id, in, request)) return kMigBadArguments;
    int32_t kr = sendReceive(request, reply, timeout);
    if (kr != 0) return kr;
    return subsystem.unpackReply(id, reply, out);
}

}  // namespace platform::machrpc
