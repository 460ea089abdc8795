/*
 * Finds routing endpoints and output devices through platform::audio and talks to the device
 * behind an endpoint over a tavel connection. A session's start() turns system notifications into
 * change callbacks, after which a client can call availableEndpoints() for the current
 * SVAVConcreteEndpoint objects; an endpoint whose description holds an external device opens an
 * SVAVExternalDevice. Requests to a device pass through invoke(), and their replies come back
 * through deliver() on the caller's queue. Events from the device copy a callback slot under m_
 * and run it after the lock is released. Devices and sessions are made with create(), because
 * their setup needs weak_from_this().
 */
#include "media/routing/SVAVRoutingDiscoverySession.h"

#include <future>

#include "platform/audio/SystemController.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/notify/Notify.h"

using platform::Value;
using platform::tavel::Arguments;
using platform::tavel::Interface;
namespace audio = platform::audio;
namespace T = SVAVExternalDeviceTransport;

namespace SVAVExternalDeviceTransport {
// The numbers are argument counts and must match what the invoke() calls below pass. Entries
// marked false are the ones invoked with no reply block, so a new request that wants an answer
// must leave the flag out.
Interface deviceInterface() {
    return Interface("SVAVExternalDeviceTransport")
        .method(kConnect, 1)
        .method(kDisconnect, 1, false)
        .method(kUnpair, 0, false)
        .method(kVolume, 0)
        .method(kOutputDeviceVolume, 1)
        .method(kSetVolume, 1)
        .method(kSetOutputDeviceVolume, 2)
        .method(kModifyOutputContext, 4)
        .method(kSendCustomData, 2, false)
        .method(kPing, 1)
        .method(kSetConnectionRecoveryBehavior, 1, false)
        .method(kSetWantsNowPlayingNotifications, 1, false)
        .method(kSetWantsVolumeNotifications, 1, false);
}
// Messages the device's process sends to us. The counts match the arguments the handlers in open()
// read, and none of those handlers uses its reply block.
Interface hostInterface() {
    return Interface("SVAVExternalDeviceTransportHost")
        .method(kConnectionStateDidChange, 2, false)
        .method(kNameDidChange, 1, false)
        .method(kDidReceiveCustomData, 2, false)
        .method(kVolumeDidChange, 3, false);
}
}  // namespace SVAVExternalDeviceTransport

namespace {
// A missing argument and one of another kind both become the empty string, so a handler can't tell
// them from an empty string that was really sent.
std::string stringArg(const Arguments& a, size_t i) {
    const std::string* s = i < a.size() ? a[i].asString() : nullptr;
    return s ? *s : std::string();
}
// Falls back to 0.0 for a missing or non-numeric argument, so a malformed volume message reads as
// silence unless an error comes with it.
float floatArg(const Arguments& a, size_t i) {
    return i < a.size() ? static_cast<float>(a[i].asDouble().value_or(0.0)) : 0.0f;
}
// Anything that is not an error value becomes a null Value. Callers, changeState() among them, can
// therefore use isNull() alone to mean "no error".
Value errorArg(const Arguments& a, size_t i) {
    return i < a.size() && a[i].isError() ? Value(a[i]) : Value();
}
Value transportError(const platform::Error& e) {
    return Value(e);
}
// A reply on `queue` (or at once without one).
template <class F>
void deliver(const SVAVExternalDevice::Queue& queue, F work) {
    // Without a queue the work runs on the calling thread: the connection's for replies and
    // events, or the requester's own when invoke() fails at once for lack of a service.
    if (queue)
        queue->async(std::move(work));
    else
        work();
}
}  // namespace

// ---- external device --------------------------------------------------------------------

std::shared_ptr<SVAVExternalDevice> SVAVExternalDevice::create(const Value& description) {
    // The constructor is private, which rules out make_shared. open() has to wait until the
    // shared_ptr owns the object, since weak_from_this() would be empty inside the constructor.
    auto device = std::shared_ptr<SVAVExternalDevice>(new SVAVExternalDevice(description));
    // Written without m_ because no handler exists until open() runs. A name reported later by the
    // device replaces this one.
    if (const std::string* n = description.getString(audio::kExternalDeviceNameKey)) device->name_ = *n;
    device->open();
    return device;
}

// The handlers hold weak pointers that no longer lock at this point, so this invalidation reports
// no state change.
SVAVExternalDevice::~SVAVExternalDevice() {
    if (connection_) connection_->invalidate();
}

// Leaves connection_ null when the description names no service or the connection can't be made.
// The device still exists and answers its getters, but requests then fail in invoke().
void SVAVExternalDevice::open() {
    const std::string* service = description_.getString(audio::kExternalDeviceServiceKey);
    if (!service || service->empty()) return;
    connection_ = platform::tavel::ObjectConnection::createServiceConnection(*service);
    if (!connection_) return;
    connection_->setRemoteObjectInterface(T::deviceInterface());
    connection_->setExportedInterface(T::hostInterface());
    // The device owns the connection and the connection holds these handlers, so a strong pointer
    // here would form a cycle and the destructor would never run.
    std::weak_ptr<SVAVExternalDevice> weak = weak_from_this();
    auto table = std::make_shared<platform::tavel::MethodTable>();
    table->on(T::kConnectionStateDidChange,
              [weak](Arguments a, platform::tavel::ReplyBlock) {
                  if (auto self = weak.lock())
                      self->changeState(static_cast<uint32_t>(a[0].asUInt().value_or(0)), errorArg(a, 1));
              })
        .on(T::kNameDidChange,
            [weak](Arguments a, platform::tavel::ReplyBlock) {
                auto self = weak.lock();
                if (!self) return;
                std::string name = stringArg(a, 0);
                Slot<NameCallback> slot;
                {
                    std::lock_guard<std::mutex> lock(self->m_);
                    self->name_ = name;
                    // The slot is copied so that the callback runs without m_. The mutex is not
                    // recursive, and a callback that called name() or one of the setters under it
                    // would deadlock.
                    slot = self->nameCallback_;
                }
                if (slot.callback) deliver(slot.queue, [slot, name] { slot.callback(name); });
            })
        .on(T::kDidReceiveCustomData,
            [weak](Arguments a, platform::tavel::ReplyBlock) {
                auto self = weak.lock();
                if (!self) return;
                Slot<CustomDataCallback> slot;
                {
                    std::lock_guard<std::mutex> lock(self->m_);
                    slot = self->customDataCallback_;
                }
                Value data = a[0];
                std::string name = stringArg(a, 1);
                // The wire order is data then name, but the callback takes name first.
                if (slot.callback) deliver(slot.queue, [slot, name, data] { slot.callback(name, data); });
            })
        .on(T::kVolumeDidChange, [weak](Arguments a, platform::tavel::ReplyBlock) {
            auto self = weak.lock();
            if (!self) return;
            Slot<VolumeCallback> slot;
            {
                std::lock_guard<std::mutex> lock(self->m_);
                slot = self->volumeCallback_;
            }
            float volume = floatArg(a, 0);
            // The message carries volume, endpoint, output device; the callback takes the two
            // identifiers first and the volume last.
            std::string endpoint = stringArg(a, 1), outputDevice = stringArg(a, 2);
            if (slot.callback)
                deliver(slot.queue, [slot, endpoint, outputDevice, volume] { slot.callback(endpoint, outputDevice, volume); });
        });
    connection_->setExportedObject(table);
    // State 0 is skipped because nothing was reached, and 3 because it is already reported. The
    // check on 3 matters since changeState() passes on a repeated state when it carries an error,
    // as this call does.
    connection_->setInvalidationHandler([weak] {
        // The device's process went away: a device that was reached is disconnected.
        if (auto self = weak.lock(); self && self->state_ != 0 && self->state_ != 3)
            self->changeState(3, Value(platform::Error::make("SVAVExternalDeviceErrorDomain", 1,
                                                             "connection to the device's process ended")));
    });
    // Comes last so that the interfaces, the method table and the invalidation handler are in
    // place before any message can arrive.
    connection_->resume();
}

// Single way out for requests. With no connection, onError runs synchronously with code 2; a
// request sent without onError is then dropped silently.
void SVAVExternalDevice::invoke(const char* selector, Arguments arguments, platform::tavel::ReplyBlock reply,
                                platform::tavel::ErrorHandler onError) {
    if (!connection_) {
        if (onError) onError(platform::Error::make("SVAVExternalDeviceErrorDomain", 2, "the device has no service"));
        return;
    }
    // onError has been tested before it is moved, and picks the kind of proxy: requests without a
    // handler get no word of a transport failure.
    auto proxy = onError ? connection_->remoteObjectProxyWithErrorHandler(std::move(onError))
                         : connection_->remoteObjectProxy();
    proxy->invoke(selector, std::move(arguments), std::move(reply));
}

// Called from the state event, the connect reply and the invalidation handler, possibly on
// different threads.
void SVAVExternalDevice::changeState(uint32_t state, const Value& error) {
    // The exchange stores and compares in one step, so two threads reporting the same new state
    // pass only once. A repeat is dropped unless it brings an error: 2 then 2 with null stops
    // here, 2 then 2 with an error goes on.
    if (state_.exchange(state) == state && error.isNull()) return;
    Slot<StateCallback> slot;
    {
        std::lock_guard<std::mutex> lock(m_);
        slot = stateCallback_;
    }
    if (slot.callback) deliver(slot.queue, [slot, state, error] { slot.callback(state, error); });
    // Posted from the calling thread after the callback was handed over, even when no callback is
    // set. With a queue, observers may hear of the change before the callback has run.
    platform::notify::NotificationCenter::defaultCenter().post(kSVExternalDeviceConnectionStateDidChangeNotification,
                                                               this);
}

// Needs the lock because the name event can rewrite name_ at any time. The getters below read
// description_, which does not change after construction.
std::optional<std::string> SVAVExternalDevice::name() const {
    std::lock_guard<std::mutex> lock(m_);
    return name_;
}
std::optional<std::string> SVAVExternalDevice::hostName() const {
    const std::string* s = description_.getString(audio::kExternalDeviceHostNameKey);
    return s ? std::optional<std::string>(*s) : std::nullopt;
}
// A missing or non-integer port reads as 0.
int64_t SVAVExternalDevice::port() const { return description_.getInt(audio::kExternalDevicePortKey).value_or(0); }
Value SVAVExternalDevice::deviceInfo() const { return description_[audio::kExternalDeviceInfoKey]; }
Value SVAVExternalDevice::supportedMessages() const { return description_[audio::kExternalDeviceSupportedMessagesKey]; }
bool SVAVExternalDevice::isPaired() const { return description_.getBool(audio::kExternalDevicePairedKey).value_or(false); }
bool SVAVExternalDevice::usesSystemPairing() const {
    return description_.getBool(audio::kExternalDeviceUsesSystemPairingKey).value_or(false);
}
// A missing key and a stored null both count as no origin. SVDAVHostedEndpoint answers that case
// with an error.
std::optional<Value> SVAVExternalDevice::customOrigin() const {
    const Value* origin = description_.get(audio::kExternalDeviceCustomOriginKey);
    if (!origin || origin->isNull()) return std::nullopt;
    return *origin;
}

// Sent without reply or error handler, so the caller learns nothing of a failure, and nothing is
// remembered for later.
void SVAVExternalDevice::setConnectionRecoveryBehavior(int64_t behavior) {
    invoke(T::kSetConnectionRecoveryBehavior, {Value(behavior)}, nullptr, nullptr);
}

// Blocks the calling thread until the reply, a transport error or kConnectWait (5000 ms),
// whichever comes first. The result is not returned: callers read connectionState() afterwards.
// With no service, invoke() fails at once and there is no wait.
void SVAVExternalDevice::connectWithOptions(uint64_t options) {
    // Shared with the reply blocks because a reply may come after the wait has timed out, when
    // this stack frame is gone.
    auto reached = std::make_shared<std::promise<void>>();
    auto done = reached->get_future();
    std::weak_ptr<SVAVExternalDevice> weak = weak_from_this();
    // Setting a promise twice throws, so the reply and the error handler share one flag and the
    // second to arrive does nothing.
    auto once = std::make_shared<std::once_flag>();
    auto finish = [reached, once] { std::call_once(*once, [&] { reached->set_value(); }); };
    invoke(
        T::kConnect, {Value(options)},
        [weak, finish](Arguments a) {
            // A reply without a numeric state leaves the state alone instead of resetting it to 0.
            // A late reply still lands here and updates it.
            if (auto self = weak.lock(); self && !a.empty() && a[0].asUInt())
                self->changeState(static_cast<uint32_t>(*a[0].asUInt()), errorArg(a, 1));
            // Must follow changeState(), so that the woken caller already sees the new
            // connectionState().
            finish();
        },
        [finish](const platform::Error&) { finish(); });
    // The device's process answers at once; a stuck one is not waited for longer.
    done.wait_for(kConnectWait);
}

void SVAVExternalDevice::disconnect(const Value& error) { invoke(T::kDisconnect, {error}, nullptr, nullptr); }
void SVAVExternalDevice::unpair() { invoke(T::kUnpair, {}, nullptr, nullptr); }

// The reply holds volume then error: {0.5, null} completes with 0.5 and a null error. A transport
// failure completes with 0.0 and the error, so the error has to be looked at before the volume.
void SVAVExternalDevice::getVolume(Queue queue, VolumeCompletion completion) {
    invoke(
        T::kVolume, {},
        [queue, completion](Arguments a) {
            float v = floatArg(a, 0);
            Value e = errorArg(a, 1);
            deliver(queue, [completion, v, e] { completion(v, e); });
        },
        [queue, completion](const platform::Error& e) {
            deliver(queue, [completion, e] { completion(0.0f, transportError(e)); });
        });
}

// Works like getVolume() but for the one output device named by uid.
void SVAVExternalDevice::getOutputDeviceVolume(const std::string& uid, Queue queue, VolumeCompletion completion) {
    invoke(
        T::kOutputDeviceVolume, {Value(uid)},
        [queue, completion](Arguments a) {
            float v = floatArg(a, 0);
            Value e = errorArg(a, 1);
            deliver(queue, [completion, v, e] { completion(v, e); });
        },
        [queue, completion](const platform::Error& e) {
            deliver(queue, [completion, e] { completion(0.0f, transportError(e)); });
        });
}

namespace {
// For requests whose reply is just an error. An empty reply gives a null Value, which the
// completion reads as success.
platform::tavel::ReplyBlock errorReply(const SVAVExternalDevice::Queue& queue,
                                       const SVAVExternalDevice::ErrorCompletion& completion) {
    return [queue, completion](Arguments a) {
        Value e = errorArg(a, 0);
        deliver(queue, [completion, e] { completion(e); });
    };
}
// Counterpart of errorReply() for a request that never got its answer; both end in the same
// completion, so callers handle one kind of error.
platform::tavel::ErrorHandler errorFailure(const SVAVExternalDevice::Queue& queue,
                                           const SVAVExternalDevice::ErrorCompletion& completion) {
    return [queue, completion](const platform::Error& e) {
        deliver(queue, [completion, e] { completion(transportError(e)); });
    };
}
}  // namespace

// Passes the volume on as given. SVDAVHostedEndpoint holds it to 0..1 before calling.
void SVAVExternalDevice::setVolume(float volume, Queue queue, ErrorCompletion completion) {
    invoke(T::kSetVolume, {Value(static_cast<double>(volume))}, errorReply(queue, completion),
           errorFailure(queue, completion));
}

void SVAVExternalDevice::setOutputDeviceVolume(float volume, const std::string& uid, Queue queue,
                                               ErrorCompletion completion) {
    invoke(T::kSetOutputDeviceVolume, {Value(static_cast<double>(volume)), Value(uid)}, errorReply(queue, completion),
           errorFailure(queue, completion));
}

void SVAVExternalDevice::modifyOutputContext(int64_t type, const Value& adding, const Value& removing,
                                             const Value& setting, Queue queue, ErrorCompletion completion) {
    invoke(T::kModifyOutputContext, {Value(type), adding, removing, setting}, errorReply(queue, completion),
           errorFailure(queue, completion));
}

void SVAVExternalDevice::sendCustomData(const Value& data, const std::string& name) {
    invoke(T::kSendCustomData, {data, Value(name)}, nullptr, nullptr);
}

// Result and failure share one callback argument: a transport failure arrives as an error Value,
// so the callback has to check which kind it got.
void SVAVExternalDevice::ping(double timeout, Queue queue, ResultCallback callback) {
    invoke(
        T::kPing, {Value(timeout)},
        [queue, callback](Arguments a) {
            Value result = a.empty() ? Value() : Value(a[0]);
            deliver(queue, [callback, result] { callback(result); });
        },
        [queue, callback](const platform::Error& e) {
            deliver(queue, [callback, e] { callback(transportError(e)); });
        });
}

// Sends only when the value changes. The flag starts false, so a first call with false sends
// nothing, and true twice sends one message. Callers can repeat their wish freely.
void SVAVExternalDevice::setWantsNowPlayingNotifications(bool wants) {
    if (wantsNowPlaying_.exchange(wants) != wants) invoke(T::kSetWantsNowPlayingNotifications, {Value(wants)}, nullptr, nullptr);
}
void SVAVExternalDevice::setWantsVolumeNotifications(bool wants) {
    if (wantsVolume_.exchange(wants) != wants) invoke(T::kSetWantsVolumeNotifications, {Value(wants)}, nullptr, nullptr);
}

// Callback and queue are replaced together, so an event never pairs a new callback with an old
// queue. An event that copied the slot earlier can still run the old callback after this returns,
// which holds for all four setters.
void SVAVExternalDevice::setConnectionStateCallback(StateCallback callback, Queue queue) {
    std::lock_guard<std::mutex> lock(m_);
    stateCallback_ = {std::move(callback), std::move(queue)};
}
void SVAVExternalDevice::setNameCallback(NameCallback callback, Queue queue) {
    std::lock_guard<std::mutex> lock(m_);
    nameCallback_ = {std::move(callback), std::move(queue)};
}
void SVAVExternalDevice::setCustomDataCallback(CustomDataCallback callback, Queue queue) {
    std::lock_guard<std::mutex> lock(m_);
    customDataCallback_ = {std::move(callback), std::move(queue)};
}
void SVAVExternalDevice::setVolumeCallback(VolumeCallback callback, Queue queue) {
    std::lock_guard<std::mutex> lock(m_);
    volumeCallback_ = {std::move(callback), std::move(queue)};
}
bool SVAVExternalDevice::hasNameCallback() const {
    std::lock_guard<std::mutex> lock(m_);
    return bool(nameCallback_.callback);
}
bool SVAVExternalDevice::hasCustomDataCallback() const {
    std::lock_guard<std::mutex> lock(m_);
    return bool(customDataCallback_.callback);
}
bool SVAVExternalDevice::hasVolumeCallback() const {
    std::lock_guard<std::mutex> lock(m_);
    return bool(volumeCallback_.callback);
}

// Takes m_ through name(), so it must not be called with the lock held.
std::string SVAVExternalDevice::description() const {
    auto n = name();
    return "<SVAVExternalDevice " + n.value_or("(unnamed)") + " state=" + std::to_string(connectionState()) + ">";
}

// ---- endpoints and the discovery session ------------------------------------------------

SVAVConcreteEndpoint::SVAVConcreteEndpoint(audio::RoutingEndpoint endpoint) : endpoint_(std::move(endpoint)) {
    // Building an endpoint whose description is a dictionary also opens a connection to the
    // device. That is why availableEndpoints() reuses endpoints where it can.
    if (endpoint_.externalDevice.isDictionary()) externalDevice_ = SVAVExternalDevice::create(endpoint_.externalDevice);
}

std::string SVAVConcreteEndpoint::shortDescription() const {
    return "<" + endpoint_.name.value_or("(unnamed)") + " " + endpoint_.instanceID + " group=" +
           endpoint_.uniqueID.value_or("(none)") + ">";
}

std::shared_ptr<SVAVRoutingDiscoverySession> SVAVRoutingDiscoverySession::create(uint32_t endpointFeatures,
                                                                                 bool alwaysAllowUpdates) {
    // start() runs only after the shared_ptr exists, because its handlers are built from
    // weak_from_this().
    auto session = std::shared_ptr<SVAVRoutingDiscoverySession>(
        new SVAVRoutingDiscoverySession(endpointFeatures, alwaysAllowUpdates));
    session->start();
    return session;
}

SVAVRoutingDiscoverySession::~SVAVRoutingDiscoverySession() {
    // The tokens belong to the notify service and would stay registered without this. A handler
    // already queued finds its weak pointer empty.
    for (int token : notifyTokens_) platform::notify::cancel(token);
}

void SVAVRoutingDiscoverySession::start() {
    std::weak_ptr<SVAVRoutingDiscoverySession> weak = weak_from_this();
    // Registers one notification and ties it to one group of callbacks: true for endpoints, false
    // for output devices.
    auto watch = [&](const char* attribute, bool endpoints) {
        platform::notify::Token token = -1;
        if (platform::notify::registerDispatch(audio::SystemController::notificationName(attribute), token, queue_,
                                               [weak, endpoints](platform::notify::Token) {
                                                   if (auto self = weak.lock()) self->fire(endpoints);
                                               }) == platform::notify::kStatusOK)
            notifyTokens_.push_back(token);
    };
    watch(audio::kRoutingEndpointsAttribute, true);
    // What is found depends on the mode.
    watch(audio::kEndpointDiscoveryModeAttribute, true);
    // The mode is watched a second time for output devices because availableOutputDevices() is
    // empty in mode 0, so leaving or entering that mode changes its result too.
    watch(audio::kEndpointDiscoveryModeAttribute, false);
    watch(audio::kOutputDevicesAttribute, false);
}

// Copies the matching callbacks under the lock and calls them after it, in token order. A callback
// may thus call availableEndpoints() or removeCallback(), which lock m_. One removed after the
// copy still runs this last time.
void SVAVRoutingDiscoverySession::fire(bool endpoints) {
    std::vector<Callback> toCall;
    {
        std::lock_guard<std::mutex> lock(m_);
        for (const auto& [token, entry] : callbacks_)
            if (entry.first == endpoints) toCall.push_back(entry.second);
    }
    for (const auto& c : toCall) c();
}

// The mode is kept by the audio system, not by the session, so sessions hold no value of their own
// that could go stale.
uint32_t SVAVRoutingDiscoverySession::discoveryMode() const { return audio::endpointDiscoveryMode(); }

void SVAVRoutingDiscoverySession::setDiscoveryMode(uint32_t mode) { audio::setEndpointDiscoveryMode(mode); }

// Does the full work of availableEndpoints(), including refreshing the cache and possibly opening
// devices.
bool SVAVRoutingDiscoverySession::hasAvailableEndpoints() { return !availableEndpoints().empty(); }

std::vector<std::shared_ptr<SVAVConcreteEndpoint>> SVAVRoutingDiscoverySession::availableEndpoints() {
    // Read under the lock: readers on several queues must not leave an older list cached.
    std::lock_guard<std::mutex> lock(m_);
    auto found = audio::discoveredRoutingEndpoints();
    // A fresh map is filled and later swapped in, so endpoints that are no longer found drop out
    // of the cache.
    std::map<std::string, std::shared_ptr<SVAVConcreteEndpoint>> cache;
    std::vector<std::shared_ptr<SVAVConcreteEndpoint>> out;
    for (auto& e : found) {
        if (cache.count(e.instanceID)) continue;  // one endpoint per instance
        auto it = endpointCache_.find(e.instanceID);
        std::shared_ptr<SVAVConcreteEndpoint> endpoint;
        // An unchanged descriptor keeps the same object, and with it the external device, its
        // connection and its callbacks. With A cached and A and B found, A is returned again and B
        // is built; if A's descriptor differs, A is rebuilt as well.
        if (it != endpointCache_.end() && it->second->descriptor() == e.descriptor)
            endpoint = it->second;
        else
            endpoint = std::make_shared<SVAVConcreteEndpoint>(std::move(e));
        // The key comes from the endpoint because e may have been moved from just above.
        cache[endpoint->instanceIdentifier()] = endpoint;
        out.push_back(endpoint);
    }
    endpointCache_ = std::move(cache);
    return out;
}

std::vector<audio::OutputDevice> SVAVRoutingDiscoverySession::availableOutputDevices() {
    // Mode 0 gives an empty list without asking the audio system.
    if (discoveryMode() == 0) return {};
    return audio::availableOutputDevices();
}

// Returns the token for removeCallback(). Tokens count up from 1 and are not reused after a
// removal, so 0 can serve a caller as "none".
uint64_t SVAVRoutingDiscoverySession::addEndpointsChangedCallback(Callback callback) {
    std::lock_guard<std::mutex> lock(m_);
    callbacks_[nextToken_] = {true, std::move(callback)};
    return nextToken_++;
}

// Draws on the same counter as the endpoint callbacks, which lets removeCallback() work without
// knowing the kind.
uint64_t SVAVRoutingDiscoverySession::addOutputDevicesChangedCallback(Callback callback) {
    std::lock_guard<std::mutex> lock(m_);
    callbacks_[nextToken_] = {false, std::move(callback)};
    return nextToken_++;
}

// An unknown or already removed token is ignored.
void SVAVRoutingDiscoverySession::removeCallback(uint64_t token) {
    std::lock_guard<std::mutex> lock(m_);
    callbacks_.erase(token);
}
