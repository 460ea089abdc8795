#include "platform/telephony/CallService.h"

#include <cstdio>

namespace platform::telephony {

using platform::tavel::Connection;
using platform::tavel::Object;

namespace {

std::optional<std::string> boundedText(const Object& o, const char* key) {
    auto v = o.getString(key);
    if (!v || v->size() > kMaxTextLength) return std::nullopt;
    return std::string(*v);
}

Object args1(const char* key, Object value) {
    Object a = Object::dictionary();
    a.set(key, std::move(value));
    return a;
}

}  // namespace

Object CallRecord::toObject() const {
    Object o = Object::dictionary();
    o.set("kUUID", Object::string(uuid));
    o.set("kStatus", Object::int64(status));
    o.set("kOutgoing", Object::boolean(outgoing));
    o.set("kConferenced", Object::boolean(conferenced));
    o.set("kConnected", Object::boolean(connected));
    o.set("kInvitationSent", Object::boolean(invitationSent));
    if (!handle.empty()) o.set("kHandle", Object::string(handle));
    if (!displayName.empty()) o.set("kName", Object::string(displayName));
    o.set("kCanHold", Object::boolean(supportsHolding));
    o.set("kCanGroup", Object::boolean(supportsGrouping));
    o.set("kCanUngroup", Object::boolean(supportsUngrouping));
    o.set("kCanDTMF", Object::boolean(supportsDTMF));
    return o;
}

std::optional<CallRecord> CallRecord::fromObject(const Object& o) {
    CallRecord r;
    auto uuid = boundedText(o, "kUUID");
    auto status = o.getInt64("kStatus");
    if (!uuid || uuid->empty() || !status) return std::nullopt;
    r.uuid = *uuid;
    r.status = *status;
    r.outgoing = o.getBool("kOutgoing").value_or(false);
    r.conferenced = o.getBool("kConferenced").value_or(false);
    r.connected = o.getBool("kConnected").value_or(false);
    r.invitationSent = o.getBool("kInvitationSent").value_or(false);
    for (auto [key, field] : {std::pair{"kHandle", &r.handle}, std::pair{"kName", &r.displayName}}) {
        if (!o.contains(key)) continue;
        auto text = boundedText(o, key);
        if (!text) return std::nullopt;
        *field = *text;
    }
    r.supportsHolding = o.getBool("kCanHold").value_or(false);
    r.supportsGrouping = o.getBool("kCanGroup").value_or(false);
    r.supportsUngrouping = o.getBool("kCanUngroup").value_or(false);
    r.supportsDTMF = o.getBool("kCanDTMF").value_or(false);
    return r;
}

// ---- CallServiceLink ---------------------------------------------------------------------

namespace {
// How long a broken link waits before it tries the service again.
constexpr std::chrono::milliseconds kRetryDelay{500};

}  // namespace

// Subscribes: the service pushes notifications to the clients that said hello. Its answer
// tells the handler that the link is up (again): what changed meanwhile was not pushed.
void CallServiceLink::sayHello(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Connection>& c) {
    Object hello = Object::dictionary();
    hello.set("kMsgId", Object::string("Hello"));
    std::weak_ptr<Shared> weak = shared;
    std::weak_ptr<Connection> weakConnection = c;
    c->sendWithReply(hello, nullptr, [weak, weakConnection](const Object& reply) {
        auto s = weak.lock();
        auto connection = weakConnection.lock();
        if (!s || !connection || !reply.isDictionary() || !connection->isEntitled(kServiceEntitlement))
            return;
        NotificationHandler handler;
        {
            std::lock_guard<std::mutex> lock(s->m);
            handler = s->handler;
        }
        if (handler) handler(kLinkUp, Object::dictionary());
    });
}

CallServiceLink::CallServiceLink(std::shared_ptr<platform::queue::Queue> queue, NotificationHandler handler)
    : shared_(std::make_shared<Shared>()) {
    shared_->handler = std::move(handler);
    shared_->queue = std::move(queue);
    std::lock_guard<std::mutex> lock(shared_->m);
    connect(shared_);
}

void CallServiceLink::retryLater(const std::weak_ptr<Shared>& weak, const Connection* broken, bool invalid) {
    auto s = weak.lock();
    if (!s) return;
    s->queue->after(kRetryDelay, [weak, broken, invalid] {
        auto s = weak.lock();
        if (!s) return;
        std::lock_guard<std::mutex> lock(s->m);
        if (s->invalidated || s->connection.get() != broken) return;
        if (invalid)
            connect(s);
        else
            sayHello(s, s->connection);
    });
}

// Called with the lock held.
void CallServiceLink::connect(const std::shared_ptr<Shared>& shared) {
    auto connection = Connection::createServiceConnection(kCallServiceName, shared->queue);
    std::weak_ptr<Shared> weakShared = shared;
    std::weak_ptr<Connection> weakConnection = connection;
    const Connection* raw = connection.get();
    connection->setEventHandler([weakShared, weakConnection, raw](const Object& event) {
        if (auto error = event.asError()) {
            if (*error == platform::tavel::ErrorKind::ConnectionInterrupted ||
                *error == platform::tavel::ErrorKind::ConnectionInvalid)
                retryLater(weakShared, raw, *error == platform::tavel::ErrorKind::ConnectionInvalid);
            return;
        }
        auto s = weakShared.lock();
        auto c = weakConnection.lock();
        if (!s || !c || !event.isDictionary()) return;
        // Calls and network state from anyone but the call service would be made up.
        if (!c->isEntitled(kServiceEntitlement)) return;
        if (event.getString("kMsgId").value_or("") != "Notification") return;
        const Object* args = event.get("kMsgArgs");
        if (!args) return;
        auto name = boundedText(*args, "kName");
        if (!name) return;
        const Object* info = args->get("kInfo");
        NotificationHandler handler;
        {
            std::lock_guard<std::mutex> lock(s->m);
            handler = s->handler;
        }
        if (handler) handler(*name, info && info->isDictionary() ? *info : Object::dictionary());
    });
    connection->resume();
    sayHello(shared, connection);
    shared->connection = std::move(connection);
}

CallServiceLink::~CallServiceLink() {
    invalidate();
}

void CallServiceLink::invalidate() {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard<std::mutex> lock(shared_->m);
        shared_->handler = nullptr;
        shared_->invalidated = true;
        connection = shared_->connection;
    }
    if (connection) connection->cancel();
}

std::optional<Object> CallServiceLink::request(const char* name, Object args) {
    Object message = Object::dictionary();
    message.set("kMsgId", Object::string(name));
    message.set("kMsgArgs", std::move(args));
    std::shared_ptr<Connection> c;
    {
        std::lock_guard<std::mutex> lock(shared_->m);
        if (shared_->invalidated) return std::nullopt;
        c = shared_->connection;
    }
    Object reply = c->sendWithReplySync(message, kRequestTimeout);
    if (reply.asError() == platform::tavel::ErrorKind::ConnectionInvalid) {
        // Never reached (the service was not up yet) or gone for good: a new connection, once.
        {
            std::lock_guard<std::mutex> lock(shared_->m);
            if (shared_->invalidated) return std::nullopt;
            if (shared_->connection == c) connect(shared_);
            c = shared_->connection;
        }
        reply = c->sendWithReplySync(message, kRequestTimeout);
    }
    if (!reply.isDictionary() || !c->isEntitled(kServiceEntitlement)) return std::nullopt;
    if (reply.getInt64("kResult").value_or(-1) != 0) return std::nullopt;
    return reply;
}

// ---- CallCenter --------------------------------------------------------------------------

namespace {
const char* const kCallNotifications[] = {kCallStatusChanged, kCallInvitationSent, kCallConnected};
}

CallCenter::CallCenter(std::shared_ptr<platform::queue::Queue> queue, CallChangedHandler handler)
    : link_(std::move(queue), [handler = std::move(handler)](const std::string& name, const Object& info) {
          if (name == kLinkUp) {
              if (handler) handler(std::string());
              return;
          }
          for (const char* n : kCallNotifications) {
              if (name != n) continue;
              if (auto uuid = boundedText(info, "kUUID"); uuid && handler) handler(*uuid);
              return;
          }
      }) {}

std::optional<std::vector<CallRecord>> CallCenter::currentCalls() {
    auto reply = link_.request("CopyCalls");
    if (!reply) return std::nullopt;
    std::vector<CallRecord> calls;
    const Object* list = reply->get("kCalls");
    if (!list || !list->asArray()) return calls;
    for (const Object& item : *list->asArray())
        if (auto r = CallRecord::fromObject(item)) calls.push_back(std::move(*r));
    return calls;
}

std::optional<CallRecord> CallCenter::callWithUUID(const std::string& uuid) {
    for (auto& c : currentCalls().value_or(std::vector<CallRecord>{}))
        if (c.uuid == uuid) return c;
    return std::nullopt;
}

std::vector<CallRecord> CallCenter::callsWithStatus(int64_t status) {
    std::vector<CallRecord> out;
    for (auto& c : currentCalls().value_or(std::vector<CallRecord>{}))
        if (c.status == status) out.push_back(c);
    return out;
}

bool CallCenter::canHoldAndAnswer() {
    auto reply = link_.request("GetCapabilities");
    return reply && reply->getBool("kCanHoldAndAnswer").value_or(false);
}

bool CallCenter::simple(const char* name, Object args) {
    return link_.request(name, std::move(args)).has_value();
}

bool CallCenter::answer(const std::string& uuid, const std::string& sourceIdentifier, int64_t behavior) {
    Object a = args1("kUUID", Object::string(uuid));
    a.set("kSource", Object::string(sourceIdentifier));
    a.set("kBehavior", Object::int64(behavior));
    return simple("Answer", std::move(a));
}

bool CallCenter::disconnect(const std::string& uuid) {
    return simple("Disconnect", args1("kUUID", Object::string(uuid)));
}
bool CallCenter::disconnectCurrentCallAndActivateHeld() {
    return simple("DisconnectCurrentAndActivateHeld", Object::dictionary());
}
bool CallCenter::hold(const std::string& uuid) {
    return simple("Hold", args1("kUUID", Object::string(uuid)));
}
bool CallCenter::unhold(const std::string& uuid) {
    return simple("Unhold", args1("kUUID", Object::string(uuid)));
}
bool CallCenter::swap() {
    return simple("Swap", Object::dictionary());
}
bool CallCenter::group(const std::string& uuid, const std::string& withUuid) {
    Object a = args1("kUUID", Object::string(uuid));
    a.set("kOther", Object::string(withUuid));
    return simple("Group", std::move(a));
}
bool CallCenter::ungroup(const std::string& uuid) {
    return simple("Ungroup", args1("kUUID", Object::string(uuid)));
}
bool CallCenter::playDTMF(const std::string& uuid, uint8_t key) {
    Object a = args1("kUUID", Object::string(uuid));
    a.set("kKey", Object::int64(key));
    return simple("PlayDTMF", std::move(a));
}
bool CallCenter::dial(const std::string& destination, const std::string& audioSource,
                      const std::string& providerIdentifier) {
    Object a = args1("kHandle", Object::string(destination));
    a.set("kAudioSource", Object::string(audioSource));
    a.set("kProvider", Object::string(providerIdentifier));
    return simple("Dial", std::move(a));
}

// ---- CellularConnection ------------------------------------------------------------------

CellularConnection::CellularConnection(std::shared_ptr<platform::queue::Queue> queue,
                                       NotificationHandler handler)
    : link_(std::move(queue), [handler = std::move(handler)](const std::string& name, const Object& info) {
          for (const char* n : kCallNotifications)
              if (name == n) return;
          if (handler && name != kLinkUp) handler(name, info);
      }) {}

std::optional<std::string> CellularConnection::text(const char* request, const char* key) {
    auto reply = link_.request(request);
    if (!reply) return std::nullopt;
    return boundedText(*reply, key);
}

std::optional<CellularConnection::Operator> CellularConnection::operatorStatus() {
    auto reply = link_.request("GetOperatorStatus");
    if (!reply) return std::nullopt;
    Operator op;
    if (reply->contains("kName")) {
        auto name = boundedText(*reply, "kName");
        if (!name) return std::nullopt;
        op.name = *name;
    }
    op.manualSelection = reply->getString("kSelectionMode").value_or("") == "manual";
    return op;
}

std::optional<std::string> CellularConnection::registrationStatus() {
    return text("GetRegistrationStatus", "kStatus");
}

std::optional<CellularConnection::Signal> CellularConnection::signalStrength() {
    auto reply = link_.request("GetSignalStrength");
    if (!reply) return std::nullopt;
    auto rssi = reply->getInt64("kRSSI"), bars = reply->getInt64("kBars"),
         graded = reply->getInt64("kGraded");
    if (!rssi || !bars || !graded) return std::nullopt;
    return Signal{*rssi, *bars, *graded};
}

std::optional<std::string> CellularConnection::phoneNumber(int slot) {
    auto reply = link_.request("GetPhoneNumber", args1("kIndex", Object::int64(slot)));
    if (!reply) return std::nullopt;
    if (!reply->contains("kNumber")) return std::string();
    return boundedText(*reply, "kNumber");
}

std::optional<std::string> CellularConnection::subscriberId() {
    return text("GetMobileEquipmentInfo", "kSubscriberId");
}
std::optional<std::string> CellularConnection::mobileId() {
    return text("GetMobileEquipmentInfo", "kMobileId");
}

std::optional<std::pair<std::string, std::string>> CellularConnection::countryCode() {
    auto reply = link_.request("GetCountryCode");
    if (!reply) return std::nullopt;
    auto mcc = boundedText(*reply, "kMCC"), iso = boundedText(*reply, "kISO");
    if (!mcc || !iso) return std::nullopt;
    return std::pair{*mcc, *iso};
}

std::optional<bool> CellularConnection::transmitStarted() {
    auto state = text("GetTransmitState", "kState");
    if (!state) return std::nullopt;
    return *state == "started";
}

std::optional<std::string> CellularConnection::conferenceCallType() {
    return text("GetSystemCapabilities", "kConferenceCallType");
}

bool CellularConnection::setEchoCancellationNoiseReduction(bool on) {
    return link_.request("SetECNR", args1("kOn", Object::boolean(on))).has_value();
}

}  // namespace platform::telephony
