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

CallServiceLink::CallServiceLink(std::shared_ptr<platform::queue::Queue> queue, NotificationHandler handler)
    : shared_(std::make_shared<Shared>()) {
    shared_->handler = std::move(handler);
    connection_ = Connection::createServiceConnection(kCallServiceName, queue);
    std::weak_ptr<Shared> weakShared = shared_;
    std::weak_ptr<Connection> weakConnection = connection_;
    connection_->setEventHandler([weakShared, weakConnection](const Object& event) {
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
    connection_->resume();
    // Subscribes: the service pushes notifications to the clients that said hello.
    Object hello = Object::dictionary();
    hello.set("kMsgId", Object::string("Hello"));
    connection_->send(hello);
}

CallServiceLink::~CallServiceLink() {
    invalidate();
}

void CallServiceLink::invalidate() {
    {
        std::lock_guard<std::mutex> lock(shared_->m);
        shared_->handler = nullptr;
    }
    if (connection_) connection_->cancel();
}

std::optional<Object> CallServiceLink::request(const char* name, Object args) {
    Object message = Object::dictionary();
    message.set("kMsgId", Object::string(name));
    message.set("kMsgArgs", std::move(args));
    Object reply = connection_->sendWithReplySync(message, kRequestTimeout);
    if (!reply.isDictionary() || !connection_->isEntitled(kServiceEntitlement)) return std::nullopt;
    if (reply.getInt64("kResult").value_or(-1) != 0) return std::nullopt;
    return reply;
}

// ---- CallCenter --------------------------------------------------------------------------

namespace {
const char* const kCallNotifications[] = {kCallStatusChanged, kCallInvitationSent, kCallConnected};
}

CallCenter::CallCenter(std::shared_ptr<platform::queue::Queue> queue, CallChangedHandler handler)
    : link_(std::move(queue), [handler = std::move(handler)](const std::string& name, const Object& info) {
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

CellularConnection::CellularConnection(std::shared_ptr<platform::queue::Queue> queue, NotificationHandler handler)
    : link_(std::move(queue), [handler = std::move(handler)](const std::string& name, const Object& info) {
          for (const char* n : kCallNotifications)
              if (name == n) return;
          if (handler) handler(name, info);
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
    auto rssi = reply->getInt64("kRSSI"), bars = reply->getInt64("kBars"), graded = reply->getInt64("kGraded");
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
