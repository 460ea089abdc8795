#include "platform/machrpc/Message.h"

#include <atomic>

namespace platform::machrpc {

using platform::tavel::Connection;
using platform::tavel::ErrorKind;
using platform::tavel::Object;

namespace {
std::atomic<uint32_t> gNextName{0x1003};

uint32_t received(uint32_t disposition) {
    switch (disposition) {
        case kMoveSend:
        case kCopySend:
        case kMakeSend:
            return kMoveSend;
        case kMoveSendOnce:
        case kMakeSendOnce:
            return kMoveSendOnce;
        default:
            return 0;
    }
}
}  // namespace

Descriptor Descriptor::ofPort(std::shared_ptr<Port> port, uint32_t disposition) {
    Descriptor d;
    d.type = Type::Port;
    d.port = std::move(port);
    d.disposition = disposition;
    return d;
}

Descriptor Descriptor::ofData(std::vector<uint8_t> bytes) {
    Descriptor d;
    d.type = Type::OutOfLine;
    d.data = std::move(bytes);
    return d;
}

uint32_t Message::size() const {
    uint32_t n = kHeaderSize + static_cast<uint32_t>(body.size());
    if (isComplex()) n += 4 + kDescriptorSize * static_cast<uint32_t>(descriptors.size());
    return n;
}

Port::Port() : name_(gNextName.fetch_add(4)) {}

Port::~Port() {
    if (listener_) listener_->cancel();
    for (auto& s : senders_) s->cancel();
    if (connection_) connection_->cancel();
}

std::shared_ptr<Port> Port::createReceiveRight(std::shared_ptr<platform::queue::Queue> queue) {
    std::shared_ptr<Port> port(new Port());
    port->queue_ = queue ? std::move(queue) : platform::queue::Queue::createSerial("com.zelko.machrpc.port");
    port->listener_ = Connection::createAnonymousListener(port->queue_);
    std::weak_ptr<Port> weak = port;
    port->listener_->setEventHandler([weak](const Object& ev) {
        auto self = weak.lock();
        auto peer = ev.asConnection();
        if (!self || !peer) return;
        std::weak_ptr<Connection> weakPeer = peer;
        peer->setEventHandler([weak, weakPeer](const Object& msg) {
            auto self = weak.lock();
            if (!self) return;
            if (msg.isDictionary()) {
                Message m;
                if (!decodeMessage(msg, m)) return;
                if (auto p = weakPeer.lock()) m.auditTrailer = p->auditToken();
                std::shared_ptr<MessageHandler> h;
                {
                    std::lock_guard<std::mutex> lock(self->m_);
                    h = self->handler_;
                }
                if (h) (*h)(std::move(m));
            } else if (msg.asError() == ErrorKind::ConnectionInvalid) {
                std::lock_guard<std::mutex> lock(self->m_);
                auto p = weakPeer.lock();
                std::erase_if(self->senders_,
                              [&](const std::shared_ptr<Connection>& c) { return !p || c == p; });
            }
        });
        {
            std::lock_guard<std::mutex> lock(self->m_);
            self->senders_.push_back(peer);
        }
        peer->resume();
    });
    port->listener_->resume();
    return port;
}

std::shared_ptr<Port> Port::fromEndpoint(std::shared_ptr<platform::tavel::Endpoint> endpoint) {
    if (!endpoint) return nullptr;
    std::shared_ptr<Port> port(new Port());
    port->endpoint_ = std::move(endpoint);
    return port;
}

void Port::setMessageHandler(MessageHandler handler) {
    std::lock_guard<std::mutex> lock(m_);
    handler_ = handler ? std::make_shared<MessageHandler>(std::move(handler)) : nullptr;
}

std::shared_ptr<Port> Port::makeSendRight() {
    if (!listener_) return shared_from_this();
    return fromEndpoint(listener_->createEndpoint());
}

void Port::markDeadLocked() {
    if (dead_) return;
    dead_ = true;
    if (deadHandler_ && deadQueue_) deadQueue_->async(std::move(deadHandler_));
    deadHandler_ = nullptr;
}

std::shared_ptr<Connection> Port::sendConnectionLocked() {
    if (connection_ || dead_ || !endpoint_) return connection_;
    connection_ = Connection::createFromEndpoint(endpoint_);
    std::weak_ptr<Port> weak = weak_from_this();
    connection_->setEventHandler([weak](const Object& ev) {
        if (ev.asError() != ErrorKind::ConnectionInvalid) return;
        if (auto self = weak.lock()) {
            std::lock_guard<std::mutex> lock(self->m_);
            self->markDeadLocked();
        }
    });
    connection_->resume();
    return connection_;
}

bool Port::send(const Message& message) {
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard<std::mutex> lock(m_);
        if (listener_ || dead_) return false;
        conn = sendConnectionLocked();
    }
    if (!conn) return false;
    conn->send(encodeMessage(message));
    return !isDeadName();
}

void Port::watchDeadName(std::shared_ptr<platform::queue::Queue> queue, std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(m_);
    deadQueue_ = queue ? std::move(queue) : platform::queue::Queue::global();
    deadHandler_ = std::move(handler);
    if (dead_) {
        markDeadLocked();
        return;
    }
    // The channel is opened now, so that the receiver's end is noticed without traffic.
    sendConnectionLocked();
}

bool Port::isDeadName() const {
    std::lock_guard<std::mutex> lock(m_);
    return dead_;
}

Object encodeMessage(const Message& m) {
    Object o = Object::dictionary();
    o.set("bits", Object::uint64(m.bits));
    o.set("id", Object::uint64(m.id));
    o.set("body", Object::data(m.body));
    Object descs = Object::array();
    for (const auto& d : m.descriptors) {
        Object e = Object::dictionary();
        e.set("type", Object::uint64(static_cast<uint32_t>(d.type)));
        if (d.type == Descriptor::Type::Port) {
            e.set("disposition", Object::uint64(d.disposition));
            std::shared_ptr<Port> send = d.port ? d.port->makeSendRight() : nullptr;
            if (send && send->endpoint()) e.set("port", Object::endpoint(send->endpoint()));
        } else {
            e.set("data", Object::data(d.data));
        }
        descs.append(std::move(e));
    }
    o.set("descriptors", std::move(descs));
    return o;
}

bool decodeMessage(const Object& o, Message& m) {
    m = Message();
    auto bits = o.getUInt64("bits");
    auto id = o.getUInt64("id");
    const auto* body = o.getData("body");
    const Object* descs = o.get("descriptors");
    if (!bits || !id || !body || !descs || !descs->asArray() || *bits > UINT32_MAX || *id > UINT32_MAX)
        return false;
    m.bits = static_cast<uint32_t>(*bits);
    m.id = static_cast<uint32_t>(*id);
    m.body = *body;
    for (const auto& e : *descs->asArray()) {
        auto type = e.getUInt64("type");
        if (!type) return false;
        Descriptor d;
        if (*type == static_cast<uint32_t>(Descriptor::Type::Port)) {
            auto disp = e.getUInt64("disposition");
            // A receiver sees what the kernel would hand it: a send or send-once right.
            uint32_t seen = disp && *disp <= UINT32_MAX ? received(static_cast<uint32_t>(*disp)) : 0;
            if (!seen) return false;
            d.type = Descriptor::Type::Port;
            d.disposition = seen;
            const Object* ep = e.get("port");
            if (ep && ep->asEndpoint()) d.port = Port::fromEndpoint(ep->asEndpoint());
        } else if (*type == static_cast<uint32_t>(Descriptor::Type::OutOfLine)) {
            const auto* data = e.getData("data");
            if (!data) return false;
            d.type = Descriptor::Type::OutOfLine;
            d.data = *data;
        } else {
            return false;
        }
        m.descriptors.push_back(std::move(d));
    }
    return true;
}

}  // namespace platform::machrpc
