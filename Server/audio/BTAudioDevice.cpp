/*
 * Connects one audio device to the audio plug-in, which runs in another process. Messages on a
 * Tavel connection carry the device's properties, commands and shared-memory regions, while a
 * socket pair, watched by a thread of its own, carries the 'data' signals. The device is
 * introduced by a Publish message with all properties set so far, repeated when the plug-in comes
 * back. Audio starts when regions arrive and are attached as rings; a stop runs the profile's hook
 * before they are released. Closing ends with the connection and the thread each reporting their
 * end, and the last report makes the device delete itself.
 */
#include "Server/audio/BTAudioDevice.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "Server/core/ClassicServices.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/LogCategories.h"
#include "platform/audio/BluetoothAudioPlugin.h"
#include "platform/log/Log.h"
#include "platform/tavel/ValueBridge.h"

namespace btaudio = platform::audio::btaudio;
using platform::tavel::Object;

namespace {

platform::log::Log* audioLog() { return logHandle(LogCategory::Audio); }

// These strings are the keys of the property dictionary and go to the plug-in as they are, so both
// sides must use the same spelling.
constexpr const char* kPropertyDeviceUID = "kBTAudioMsgPropertyDeviceUID";
constexpr const char* kPropertyName = "kBTAudioMsgPropertyName";
constexpr const char* kPropertyVolumeIsAbsolute = "kBTAudioMsgPropertyVolumeIsAbsolute";
constexpr const char* kPropertyVolumeScalar = "kBTAudioMsgPropertyVolumeScalar";
constexpr const char* kPropertyLatency = "kBTAudioMsgPropertyLatency";
constexpr const char* kPropertyIsZelkoAudioDevice = "kBTAudioMsgPropertyIsZelkoAudioDevice";
constexpr const char* kPropertyInEarDetection = "kBTAudioMsgPropertyInEarDetection";
constexpr const char* kPropertyInEarEnabled = "kBTAudioMsgPropertyInEarEnabled";
constexpr const char* kPropertyInEarStatusPrimary = "kBTAudioMsgPropertyInEarStatusPrimary";
constexpr const char* kPropertyInEarStatusSecondary = "kBTAudioMsgPropertyInEarStatusSecondary";
constexpr const char* kPropertyPrimaryBudSide = "kBTAudioMsgPropertyPrimaryBudSide";
constexpr const char* kPropertyFixedMicRole = "kBTAudioMsgPropertyFixedMicRole";
constexpr const char* kPropertyRemoteStreamState = "kBTAudioMsgPropertyRemoteStreamState";
constexpr const char* kPropertyOwnershipStateChanged = "kBTAudioMsgPropertyOwnershipStateChanged";
constexpr const char* kPropertyOwnershipStateAddr = "kBTAudioMsgPropertyOwnershipStateAddr";
constexpr const char* kPropertyOwnershipState = "kBTAudioMsgPropertyOwnershipState";
constexpr const char* kDebugEnableAudioCaptures = "kBTAudioDebugEnableAudioCaptures";

// Resetting to -1 makes a second close harmless: the signalling thread closes its ends when it
// finishes, and the destructor goes over them again.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Datagrams keep each signal a message of its own, so one recv gives one signal. On failure a and
// b keep their old values.
bool makeDatagramPair(int& a, int& b) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    a = sv[0];
    b = sv[1];
    return true;
}

}  // namespace

// ---- the plug-in connection ------------------------------------------------------------

TavelAudioPluginConnection::TavelAudioPluginConnection(BTAudioDevice* owner,
                                                       const std::shared_ptr<platform::queue::Queue>& queue)
    : Thread("com.zelko.Harbolt.TavelAudioPluginConnection", false), owner_(owner), queue_(queue) {
    if (!makeDatagramPair(portEnd_, pluginEnd_) || !makeDatagramPair(stopReceive_, stopSend_))
        platform::log::logError(audioLog(), "Cannot create the signalling port: %{public}s", std::strerror(errno));
    connect();
    if (!start()) {
        platform::log::logError(audioLog(), "Cannot start the audio plug-in connection thread");
        // run() will never report its end, so it is counted here; without this the device would
        // never be deleted.
        finishedOne();
    }
}

TavelAudioPluginConnection::~TavelAudioPluginConnection() {
    closeFd(pluginEnd_);
    closeFd(portEnd_);
    closeFd(stopSend_);
    closeFd(stopReceive_);
}

void TavelAudioPluginConnection::connect() {
    connection_ = platform::tavel::Connection::createServiceConnection(btaudio::kServiceName, queue_);
    connection_->setContext(this);
    // The connection's end is one of the reports that finishedOne counts; finalizerArmed_ records
    // whether it will come from here or has to be made up by tearDown.
    connection_->setFinalizer([](void* context) { static_cast<TavelAudioPluginConnection*>(context)->finishedOne(); });
    finalizerArmed_ = true;
    // Events of a connection that was given up for a newer one are not this device's any more.
    const platform::tavel::Connection* current = connection_.get();
    connection_->setEventHandler([this, current](const Object& event) {
        if (connection_.get() == current) handleEvent(event);
    });
    connection_->resume();
    invalid_ = false;
}

void TavelAudioPluginConnection::replaceConnection() {
    // The old connection must not count as the device's end, so its finalizer goes first. It is
    // cancelled only after connect() has made the new one current, which makes the handler drop
    // whatever events the cancellation causes.
    connection_->setFinalizer({});
    finalizerArmed_ = false;
    auto old = connection_;
    connect();
    old->cancel();
}

void TavelAudioPluginConnection::reconnectLater() {
    std::weak_ptr<char> alive = lifetime_;
    queue_->after(platform::queue::durationFromMs(kReconnectIntervalMs), [this, alive] {
        // The token is tested before anything else because the object may have been deleted while
        // the timer ran. If the new connection turns invalid too, handleEvent schedules the next
        // attempt, so this repeats until the plug-in serves its name or the device closes.
        if (alive.expired() || closing_ || tornDown_ || !invalid_) return;
        connect();
        // A plug-in that restarted gets the device again, with everything set so far.
        if (connection_->peer() && published_) owner_->sendPublish();
    });
}

void TavelAudioPluginConnection::finishedOne() {
    // Only the call that takes the counter from 1 to 0 goes on. The counter is atomic since the
    // signalling thread and the connection's finalizer both get here.
    if (pendingFinishes_.fetch_sub(1) != 1) return;
    BTAudioDevice* owner = owner_;
    // Deletion is left to the queue, as callers are still inside methods of the object being
    // deleted.
    queue_->async([owner] { owner->connectionFinalized(); });
}

bool TavelAudioPluginConnection::peerIsPlugin() const {
    auto peer = connection_->peer();
    return peer && peer->isEntitled(btaudio::kPluginEntitlement);
}

void TavelAudioPluginConnection::send(int64_t id, const Object& arguments) {
    platform::log::logDebug(audioLog(), "Sending Tavel message %{public}s", btaudio::messageName(id));
    Object message = Object::dictionary();
    message.set(btaudio::kMsgIdKey, Object::int64(id));
    if (!arguments.isNull()) message.set(btaudio::kMsgArgsKey, arguments);
    connection_->send(message);
}

void TavelAudioPluginConnection::tearDown() {
    // Several paths may end here (Closed, the Close timeout, a lost connection); the first one
    // does the work.
    if (tornDown_) return;
    tornDown_ = true;
    connection_->cancel();
    // A connection given up for a new one no longer reports its end: count it here.
    if (!finalizerArmed_) finishedOne();
    // The thread is woken through its own socket pair, since it sleeps in poll without a timeout;
    // it reports its end once it has stopped.
    auto stop = btaudio::encodeSignal(btaudio::kSignalStop);
    if (stopSend_ < 0 || ::send(stopSend_, stop.data(), stop.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(stop.size()))
        platform::log::logError(audioLog(), "Cannot stop the audio plug-in connection thread");
}

void TavelAudioPluginConnection::run() {
    setPriority(63);
    uint8_t buffer[64];
    for (;;) {
        pollfd fds[2] = {{portEnd_, POLLIN, 0}, {stopReceive_, POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            platform::log::logError(audioLog(), "Signalling port failed: %{public}s", std::strerror(errno));
            break;
        }
        // Stop is looked at before data, so a data signal that arrives together with it is not
        // delivered.
        if (fds[1].revents & POLLIN) {
            ssize_t got = ::recv(stopReceive_, buffer, sizeof buffer, MSG_DONTWAIT);
            auto code = got > 0 ? btaudio::decodeSignal(buffer, static_cast<size_t>(got)) : std::nullopt;
            if (code == btaudio::kSignalStop) break;
        }
        if (fds[0].revents & POLLIN) {
            ssize_t got = ::recv(portEnd_, buffer, sizeof buffer, MSG_DONTWAIT);
            auto code = got > 0 ? btaudio::decodeSignal(buffer, static_cast<size_t>(got)) : std::nullopt;
            // Only 'data' means anything from the plug-in; the thread ends on this process's word alone.
            if (code == btaudio::kSignalData) owner_->receiveDataSignal();
        }
    }
    closeFd(portEnd_);
    closeFd(pluginEnd_);
    // Comes last: once the final report is in, the queue may delete the device and this object
    // with it, so no member may be used after it.
    finishedOne();
}

void TavelAudioPluginConnection::handleEvent(const Object& event) {
    if (auto kind = event.asError()) {
        switch (*kind) {
            case platform::tavel::ErrorKind::ConnectionInterrupted:
                platform::log::logDefault(audioLog(), "Audio Plugin Tavel connection interrupted");
                // While closing, the answer to Close is not waited for any longer; otherwise the
                // device stays and is published afresh.
                if (closing_)
                    tearDown();
                else
                    owner_->pluginInterrupted();
                return;
            case platform::tavel::ErrorKind::ConnectionInvalid:
                platform::log::logDefault(audioLog(), "Tavel connection closing");
                // close() reads this flag and does not wait for an answer on a dead connection; a
                // pending reconnect reads it to see whether it is still needed.
                invalid_ = true;
                // Nobody is left to answer a Close.
                if (closing_) {
                    tearDown();
                    return;
                }
                // The plug-in's name is gone while the plug-in is (re)starting: this
                // connection will never recover, so a new one is tried until it serves again.
                if (!tornDown_) {
                    // If this finalizer stayed armed, the loss of one connection would use up a
                    // report meant for the device's end. With it disarmed, tearDown makes that
                    // report instead.
                    connection_->setFinalizer({});
                    finalizerArmed_ = false;
                    reconnectLater();
                }
                return;
            default:
                platform::log::logError(audioLog(), "Tavel connection error: %{public}s",
                                        platform::tavel::errorDescription(*kind));
                return;
        }
    }
    if (!event.isDictionary()) {
        platform::log::logError(audioLog(), "Unexpected Tavel connection event: %{public}s", event.description().c_str());
        return;
    }
    if (!peerIsPlugin()) {
        auto peer = connection_->peer();
        platform::log::logError(audioLog(), "Dropping a message from pid %d, which is not the audio plug-in",
                                peer ? static_cast<int>(peer->pid) : -1);
        return;
    }
    owner_->handlePluginMessage(event);
}

// ---- the device --------------------------------------------------------------------------

BTAudioDevice::BTAudioDevice(uint32_t transportCode, WorkQueue& queue)
    : transportCode_(transportCode), connection_(this, queue.queue()) {}

BTAudioDevice::~BTAudioDevice() { unmapRegions(); }

void BTAudioDevice::publish() {
    DebugSettings* settings = DebugSettings::instance();
    bool captures = false;
    // The capture property is set only on internal builds with the setting turned on, and it has
    // to be there before Publish, which carries the whole dictionary.
    if (settings->isInternalBuild() && settings->getBool(kPluginSettingsSection, "EnableAudioCaptures", captures) &&
        captures)
        properties_.set(kDebugEnableAudioCaptures, Object::boolean(true));
    // A refused publish leaves the device unpublished, so close() will not wait for a plug-in that
    // has never heard of it.
    if (sendPublish()) connection_.setPublished();
}

bool BTAudioDevice::sendPublish() {
    auto peer = connection_.connection_->peer();
    if (peer && !peer->isEntitled(btaudio::kPluginEntitlement)) {
        // Logged once per process: the retries below may meet the same pid again, and refusedPeer_
        // keeps them quiet until a publish goes through.
        if (peer->pid != refusedPeer_)
            platform::log::logError(audioLog(), "The audio plug-in's service is held by pid %d, which is not the audio "
                                                "plug-in: not publishing", static_cast<int>(peer->pid));
        refusedPeer_ = peer->pid;
        // Right after a restart the identity may still be that of a process that went away:
        // a device that was published tries again, so the plug-in gets it once it is there.
        if (connection_.published()) {
            std::weak_ptr<char> alive = connection_.lifetime_;
            // The retry calls sendPublish again, which schedules another one while the wrong
            // process still answers, so it goes on until the plug-in is there or the device
            // closes.
            connection_.queue_->after(platform::queue::durationFromMs(TavelAudioPluginConnection::kReconnectIntervalMs),
                                      [this, alive] {
                                          if (alive.expired() || connection_.closing() || connection_.tornDown_) return;
                                          // A fresh connection, so that the process serving the
                                          // name is identified anew.
                                          connection_.replaceConnection();
                                          sendPublish();
                                      });
        }
        return false;
    }
    refusedPeer_ = -1;
    Object args = Object::dictionary();
    args.set(btaudio::kArgDeviceType, Object::int64(transportCode_));
    args.set(btaudio::kArgDeviceProperties, properties_);
    // Each Publish hands over the same port, so a restarted plug-in signals the thread that is
    // already polling it.
    args.set(btaudio::kArgDeviceSignalingPort, Object::fileDescriptorCopy(connection_.signallingPortForPlugin()));
    connection_.send(btaudio::kMsgPublish, args);
    return true;
}

void BTAudioDevice::close() {
    connection_.setClosing();
    // Without a publish the plug-in has no device to close, and over an invalid connection no
    // answer can come, so both cases end at once.
    if (!connection_.published() || connection_.invalid()) {
        connection_.tearDown();
        return;
    }
    connection_.send(btaudio::kMsgClose);
    // A plug-in that never answers must not keep the device (and its thread) forever.
    std::weak_ptr<char> alive = connection_.lifetime_;
    connection_.queue_->after(platform::queue::durationFromMs(TavelAudioPluginConnection::kCloseAnswerTimeoutMs),
                              [this, alive] {
                                  // If Closed came in time, the device may be gone by now, and the
                                  // expired token keeps this from touching it. If it is still
                                  // being torn down, the second tearDown returns at once.
                                  if (alive.expired()) return;
                                  platform::log::logError(audioLog(), "The audio plug-in did not answer Close");
                                  connection_.tearDown();
                              });
}

void BTAudioDevice::handlePluginMessage(const Object& event) {
    auto id = event.getInt64(btaudio::kMsgIdKey);
    if (!id) {
        platform::log::logError(audioLog(), "Tavel message without a message number");
        return;
    }
    platform::log::logDebug(audioLog(), "Received Tavel message %{public}s", btaudio::messageName(*id));
    const Object* args = event.get(btaudio::kMsgArgsKey);
    const platform::tavel::Dictionary* entries = args ? args->asDictionary() : nullptr;
    switch (*id) {
        case btaudio::kMsgPropertyChanged:
            if (!entries) {
                platform::log::logError(audioLog(), "Property update without properties");
                return;
            }
            for (const auto& [name, value] : *entries) receiveProperty(name, value);
            return;
        case btaudio::kMsgClosed:
            // A device torn down unasked would vanish under its profile.
            if (!connection_.closing_) {
                platform::log::logError(audioLog(), "Ignoring Closed for a device that is not closing");
                return;
            }
            connection_.tearDown();
            return;
        case btaudio::kMsgStartAudio: receiveStartAudio(args); return;
        case btaudio::kMsgAudioAvailable: receiveAudioAvailable(); return;
        case btaudio::kMsgStopAudio: receiveStopAudio(); return;
        case btaudio::kMsgSelectCodec:
        case btaudio::kMsgAudioContentType:
        case btaudio::kMsgSelectScoDataSource:
            // These commands are passed on with a dictionary in any case: an empty one replaces
            // missing arguments.
            receiveCommand(*id, entries ? platform::tavel::toValue(*args) : platform::Value(platform::Value::Dictionary{}));
            return;
        default:
            platform::log::logError(audioLog(), "Unhandled Tavel message: %u", static_cast<unsigned>(*id));
            return;
    }
}

// Requires that the device was created with new and that nobody else deletes it or uses it
// afterwards; this runs on the queue once the last end has been reported.
void BTAudioDevice::connectionFinalized() { delete this; }

void BTAudioDevice::setDeviceUID(const std::string& uid) {
    uid_ = uid;
    setStringProperty(kPropertyDeviceUID, uid);
}

// The property setters from here on go through sendPropertyIfChanged: the value is stored for
// later Publish messages, and the plug-in hears of it only if it differs from the stored one.
void BTAudioDevice::setName(const std::string& name) { setStringProperty(kPropertyName, name); }
void BTAudioDevice::sendTransportReady() { connection_.send(btaudio::kMsgTransportReady); }
void BTAudioDevice::setVolumeIsAbsolute(bool absolute) { setBoolProperty(kPropertyVolumeIsAbsolute, absolute); }
void BTAudioDevice::setVolumeScalar(float volume) { setFloatProperty(kPropertyVolumeScalar, volume); }
bool BTAudioDevice::getVolumeScalar(float& volume) { return getFloatProperty(kPropertyVolumeScalar, volume); }
void BTAudioDevice::setLatency(int32_t latency) { setIntProperty(kPropertyLatency, latency); }
void BTAudioDevice::setIsZelkoAudioDevice(bool value) { setBoolProperty(kPropertyIsZelkoAudioDevice, value); }
void BTAudioDevice::setInEarDetection(bool value) { setBoolProperty(kPropertyInEarDetection, value); }
void BTAudioDevice::setInEarEnabled(bool value) { setBoolProperty(kPropertyInEarEnabled, value); }
void BTAudioDevice::setInEarStatusPrimary(int32_t status) { setIntProperty(kPropertyInEarStatusPrimary, status); }
void BTAudioDevice::setInEarStatusSecondary(int32_t status) { setIntProperty(kPropertyInEarStatusSecondary, status); }
void BTAudioDevice::setPrimaryBudSide(int32_t side) { setIntProperty(kPropertyPrimaryBudSide, side); }
void BTAudioDevice::setFixedMicRole(int32_t role) { setIntProperty(kPropertyFixedMicRole, role); }
void BTAudioDevice::setRemoteStreamState(int32_t state) { setIntProperty(kPropertyRemoteStreamState, state); }

// False for an equal value, which stops echoes: when the plug-in reports volume 0.5, it is stored,
// and a profile that answers with setVolumeScalar(0.5) sends nothing.
bool BTAudioDevice::setPropertyIfChanged(const std::string& name, const Object& value) {
    const Object* current = properties_.get(name);
    if (current && *current == value) return false;
    properties_.set(name, value);
    return true;
}

void BTAudioDevice::sendPropertyIfChanged(const std::string& name, const Object& value) {
    if (!setPropertyIfChanged(name, value)) return;
    Object entry = Object::dictionary();
    entry.set(name, value);
    connection_.send(btaudio::kMsgPropertyChanged, entry);
}

void BTAudioDevice::setBoolProperty(const std::string& name, bool value) {
    sendPropertyIfChanged(name, Object::boolean(value));
}
void BTAudioDevice::setIntProperty(const std::string& name, int32_t value) {
    sendPropertyIfChanged(name, Object::int64(value));
}
void BTAudioDevice::setFloatProperty(const std::string& name, float value) {
    sendPropertyIfChanged(name, Object::real(value));
}
void BTAudioDevice::setStringProperty(const std::string& name, const std::string& value) {
    sendPropertyIfChanged(name, Object::string(value));
}

bool BTAudioDevice::getProperty(const std::string& name, Object& value) const {
    const Object* v = properties_.get(name);
    if (!v) return false;
    value = *v;
    return true;
}

bool BTAudioDevice::getBoolProperty(const std::string& name, bool& value) const {
    auto v = properties_.getBool(name);
    if (!v) return false;
    value = *v;
    return true;
}

bool BTAudioDevice::getIntProperty(const std::string& name, int32_t& value) const {
    auto v = properties_.getInt64(name);
    // A value that does not fit is refused, not cut off: 3000000000 gives false and leaves `value`
    // as it was.
    if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) return false;
    value = static_cast<int32_t>(*v);
    return true;
}

bool BTAudioDevice::getFloatProperty(const std::string& name, float& value) const {
    const Object* v = properties_.get(name);
    if (!v) return false;
    // The plug-in's updates are stored with the number type they came in, so a whole number is
    // accepted too: an integer 1 is returned as 1.0.
    if (auto d = v->asDouble()) {
        value = static_cast<float>(*d);
        return true;
    }
    if (auto i = v->asInt64()) {
        value = static_cast<float>(*i);
        return true;
    }
    return false;
}

// Stores without sending anything back, unlike the setters. An update equal to the stored value is
// dropped, so a repeated ownership state does not reach the handler.
void BTAudioDevice::receiveProperty(const std::string& name, const Object& value) {
    if (setPropertyIfChanged(name, value)) handlePropertyUpdate(name, value);
}

void BTAudioDevice::handlePropertyUpdate(const std::string& name, const Object& value) {
    if (name == kPropertyVolumeScalar) {
        if (auto d = value.asDouble())
            onVolumeChanged(static_cast<float>(*d));
        else if (auto i = value.asInt64())
            onVolumeChanged(static_cast<float>(*i));
        return;
    }
    if (name == kPropertyOwnershipStateChanged) {
        std::string address(value.getString(kPropertyOwnershipStateAddr).value_or(""));
        bool owned = value.getBool(kPropertyOwnershipState).value_or(false);
        platform::log::logDefault(audioLog(), "Got ownership state change of %{public}s for device %{private}s",
                                  owned ? "true" : "false", address.c_str());
        classicServices().hxlp->setConnectionOwnership(address, owned);
        return;
    }
    platform::log::logError(audioLog(), "Unhandled property update: %{public}s", name.c_str());
}

void BTAudioDevice::receiveCommand(int64_t id, const platform::Value& arguments) { handleCommand(id, arguments); }

void BTAudioDevice::handleCommand(int64_t id, const platform::Value&) {
    platform::log::logError(audioLog(), "Unhandled command: %u", static_cast<unsigned>(id));
}

void BTAudioDevice::receiveStartAudio(const Object* arguments) {
    // A second StartAudio replaces the regions: the profile hears the old audio stop first,
    // so that no sender still reads a region that is about to go.
    if (inputRegion_ || outputRegion_) receiveStopAudio();
    // Takes over one region if it is large enough for a ring header, small enough for a 32-bit
    // size, and mapped. A missing or unusable one leaves the address null and the size 0, which
    // receiveSharedMemory skips.
    auto take = [&](const char* key, std::shared_ptr<platform::tavel::SharedMemory>& pending, uint8_t*& address,
                    uint32_t& size) {
        const Object* o = arguments ? arguments->get(key) : nullptr;
        if (!o) return;
        auto region = o->asSharedMemory();
        if (!region || region->size() < btaudio::kRingHeaderSize ||
            region->size() > std::numeric_limits<uint32_t>::max() || !region->data()) {
            platform::log::logError(audioLog(), "StartAudio: %{public}s is no usable shared memory (%{public}s)", key,
                                    o->typeName());
            return;
        }
        pending = std::move(region);
        address = pending->data();
        size = static_cast<uint32_t>(pending->size());
    };
    uint8_t* inAddress = nullptr;
    uint8_t* outAddress = nullptr;
    uint32_t inSize = 0, outSize = 0;
    // The keys cross over: what the message calls output becomes the input here, and the other way
    // round.
    take(btaudio::kArgSharedMemoryOutput, pendingInput_, inAddress, inSize);
    take(btaudio::kArgSharedMemoryInput, pendingOutput_, outAddress, outSize);
    receiveSharedMemory(inAddress, inSize, outAddress, outSize);
    // Called whatever became of the regions; a ring that was not attached simply transfers
    // nothing.
    onAudioStarted();
}

void BTAudioDevice::receiveSharedMemory(uint8_t* inputAddress, uint32_t inputSize, uint8_t* outputAddress,
                                        uint32_t outputSize) {
    auto record = [](const char* which, uint8_t* address, uint32_t size, std::shared_ptr<platform::tavel::SharedMemory>& pending,
                     std::shared_ptr<platform::tavel::SharedMemory>& region, uint8_t*& keptAddress, uint32_t& keptSize,
                     BT::AudioRingBuffer& ring) {
        // Moving first empties `pending` on each path, and the reference to a refused region is
        // dropped when `mapping` goes out of scope.
        auto mapping = std::move(pending);
        if (!address || size == 0) return;
        if (!ring.attach(address, size)) {
            platform::log::logError(audioLog(), "The %{public}s region is not an audio ring; not used", which);
            return;
        }
        // The ring holds plain pointers, so this reference has to keep the memory mapped for as
        // long as the ring is attached.
        region = std::move(mapping);
        keptAddress = address;
        keptSize = size;
    };
    record("input", inputAddress, inputSize, pendingInput_, inputRegion_, inputAddress_, inputSize_, inputRing_);
    record("output", outputAddress, outputSize, pendingOutput_, outputRegion_, outputAddress_, outputSize_, outputRing_);
}

void BTAudioDevice::receiveAudioAvailable() { onAudioAvailable(); }
// Called on the signalling thread at priority 63, unlike the message handlers, so onDataAvailable
// holds up later signals while it runs.
void BTAudioDevice::receiveDataSignal() { onDataAvailable(); }

void BTAudioDevice::receiveStopAudio() {
    // The hook runs while the rings are still attached, so that a sender can be stopped before its
    // memory goes.
    onAudioStopped();
    unmapRegions();
}

void BTAudioDevice::unmapRegions() {
    // Each ring is detached before its region is let go, so that it does not point into released
    // memory. With nothing mapped this changes nothing, which the destructor relies on.
    inputRing_.detach();
    inputRegion_.reset();
    inputAddress_ = nullptr;
    inputSize_ = 0;
    outputRing_.detach();
    outputRegion_.reset();
    outputAddress_ = nullptr;
    outputSize_ = 0;
}

void BTAudioDevice::pluginInterrupted() {
    // Order matters: audio from the lost plug-in is stopped first, then the profile learns of the
    // restart, and then Publish brings the new plug-in all properties again.
    if (inputRegion_ || outputRegion_) receiveStopAudio();
    onPluginRestarted();
    sendPublish();
}
