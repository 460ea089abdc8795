// Remotes' volume and output-context requests, and the volume changes pushed to them.
#include <algorithm>
#include <cmath>

#include "media/client/SVDefines.h"
#include "media/core/SVDLog.h"
#include "media/core/SVDVolumeController.h"
#include "media/routing/SVDAVRoutingServer.h"
#include "media/routing/SVDLocalExternalDeviceRemoteServer.h"
#include "platform/audio/OutputDevices.h"
#include "platform/audio/SystemController.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/notify/Notify.h"

namespace {

using platform::audio::OutputContext;
using platform::audio::OutputDevice;

// How long a modify request waits for the devices it names.
constexpr double kDeviceSearchSeconds = 5.0;
// Most devices one modify request may name.
constexpr size_t kMaxRequestedDevices = 64;

// A remote's volume: refused when it is no number at all, else kept within what a volume is.
bool sanitizedVolume(float volume, float& out) {
    if (!std::isfinite(volume)) return false;
    out = std::clamp(volume, 0.0f, 1.0f);
    return true;
}

// The device of `context` that `uid` names and whose volume can be set.
std::optional<OutputDevice> volumeDevice(const OutputContext& context, const std::string& uid) {
    for (const auto& d : context.outputDevices())
        if (d.ID == uid) return d.canSetVolume ? std::optional(d) : std::nullopt;
    return std::nullopt;
}

// Waits (bounded) until the audio system found every device named, then hands over those it
// found: none found is no error. Ends exactly once.
class OutputDeviceSearch : public std::enable_shared_from_this<OutputDeviceSearch> {
  public:
    using Completion = std::function<void(std::vector<OutputDevice> found, std::optional<int64_t> error)>;
    explicit OutputDeviceSearch(std::vector<std::string> uids) : uids_(std::move(uids)) {}
    ~OutputDeviceSearch() {
        if (token_ >= 0) platform::notify::cancel(token_);
    }
    void beginSearchWithTimeout(double seconds, Completion completion) {
        completion_ = std::move(completion);
        auto queue = platform::queue::Queue::global();
        std::weak_ptr<OutputDeviceSearch> weak = weak_from_this();
        platform::notify::registerDispatch(
            platform::audio::SystemController::notificationName(platform::audio::kOutputDevicesAttribute), token_,
            queue, [weak](int) {
                if (auto self = weak.lock()) self->look(false);
            });
        queue->after(std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)), [weak] {
            if (auto self = weak.lock()) self->look(true);
        });
        queue->async([weak] {
            if (auto self = weak.lock()) self->look(false);
        });
    }

  private:
    void look(bool timedOut) {
        std::vector<OutputDevice> found;
        for (const auto& d : platform::audio::availableOutputDevices())
            if (d.ID && std::find(uids_.begin(), uids_.end(), *d.ID) != uids_.end()) found.push_back(d);
        if (found.size() < uids_.size() && !timedOut) return;
        Completion completion;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            completion.swap(completion_);
        }
        if (completion) completion(std::move(found), std::nullopt);
    }

    std::vector<std::string> uids_;
    int token_ = -1;
    std::mutex mutex_;
    Completion completion_;
};

SVProtocolMessage getVolumeResult(const SVProtocolMessage& request, float volume, int64_t error) {
    sonivo::protocol::GetVolumeResult result;
    result.set_volume(volume);
    SVProtocolMessage reply(kSVProtocolMessageTypeGetVolumeResult, result, request.identifier);
    reply.error = error;
    return reply;
}

}  // namespace

void SVDLocalExternalDeviceRemoteServer::handleGetVolume(SVDExternalDeviceServerClientConnection& client,
                                                         const SVProtocolMessage& message) {
    sonivo::protocol::GetVolume request;
    if (!message.decode(request)) {
        sendToClient(client, getVolumeResult(message, 0, kSVErrorCodeInvalidArgument));
        return;
    }
    platform::log::logDefault(SVDLogGeneral(), "[ExternalDeviceServer] Received get volume message: %{public}s",
                              message.description().c_str());
    const OutputContext context = OutputContext::sharedAudioPresentation();
    float volume = 0;
    int64_t error = 0;
    auto systemVolume = [&] {
        volume = volumeController_ ? volumeController_->currentVolume() : 0;
        platform::log::logDefault(SVDLogGeneral(),
                                  "[ExternalDeviceServer] Replying to get volume message with the system volume %f.",
                                  static_cast<double>(volume));
    };
    if (request.has_output_device_uid()) {
        if (auto device = volumeDevice(context, request.output_device_uid())) {
            volume = device->volume;
            platform::log::logDefault(SVDLogGeneral(),
                                      "[ExternalDeviceServer] Replying to volume message with the output device volume %f.",
                                      static_cast<double>(volume));
        } else if (request.output_device_uid() == SVDLocalAVRoutingServer::localReceiverPairingIdentity()) {
            systemVolume();
        } else {
            error = kSVErrorCodeNoVolumeControl;
        }
    } else if (context.isVolumeControlAvailable()) {
        volume = context.volume();
        platform::log::logDefault(SVDLogGeneral(),
                                  "[ExternalDeviceServer] Replying to get volume message with the output context volume %f.",
                                  static_cast<double>(volume));
    } else {
        systemVolume();
    }
    sendToClient(client, getVolumeResult(message, volume, error));
}

void SVDLocalExternalDeviceRemoteServer::handleSetVolume(SVDExternalDeviceServerClientConnection& client,
                                                         const SVProtocolMessage& message) {
    sonivo::protocol::SetVolume request;
    float volume = 0;
    if (!message.decode(request) || !sanitizedVolume(request.volume(), volume)) {
        platform::log::logError(SVDLogGeneral(), "[ExternalDeviceServer] Refusing set volume message: %{public}s",
                                message.description().c_str());
        sendToClient(client, SVProtocolMessage::reply(message, kSVErrorCodeInvalidArgument));
        return;
    }
    platform::log::logDefault(SVDLogGeneral(), "[ExternalDeviceServer] Received set volume message: %{public}s",
                              message.description().c_str());
    OutputContext context = OutputContext::sharedAudioPresentation();
    int64_t error = 0;
    auto systemVolume = [&] {
        platform::log::logDefault(SVDLogGeneral(), "[ExternalDeviceServer] Setting volume on volume controller.");
        std::optional<uint64_t> failure;
        if (!volumeController_)
            error = kSVErrorCodeUnsupportedOperation;
        else if (!volumeController_->setVolume(volume, &failure) && failure)
            error = static_cast<int64_t>(*failure);
    };
    if (request.has_output_device_uid()) {
        if (volumeDevice(context, request.output_device_uid())) {
            platform::log::logDefault(SVDLogGeneral(), "[ExternalDeviceServer] Setting volume on output device.");
            context.setVolumeOfOutputDevice(request.output_device_uid(), volume);
        } else if (request.output_device_uid() == SVDLocalAVRoutingServer::localReceiverPairingIdentity()) {
            systemVolume();
        } else {
            error = kSVErrorCodeNoVolumeControl;
        }
    } else if (context.isVolumeControlAvailable()) {
        platform::log::logDefault(SVDLogGeneral(), "[ExternalDeviceServer] Setting volume on output context.");
        context.setVolume(volume);
    } else {
        systemVolume();
    }
    sendToClient(client, SVProtocolMessage::reply(message, error));
}

void SVDLocalExternalDeviceRemoteServer::handleModifyOutputContextRequest(
    SVDExternalDeviceServerClientConnection& client, const SVProtocolMessage& message) {
    sonivo::protocol::ModifyOutputContextRequest request;
    if (!message.decode(request)) {
        sendToClient(client, SVProtocolMessage::reply(message, kSVErrorCodeInvalidArgument));
        return;
    }
    platform::log::logDefault(SVDLogGeneral(),
                              "[ExternalDeviceServer] Received request to modify output context: %{public}s",
                              message.description().c_str());
    std::optional<OutputContext> context;
    switch (request.context_type()) {
        case 1:
        case 2:
        case 3:
            context = OutputContext::shared(static_cast<int>(request.context_type()));
            break;
        case 4:
            platform::log::logError(SVDLogGeneral(),
                                    "[ExternalDeviceServer] Invalid context type for modify request: JubrelAudio");
            break;
        case 5:
            platform::log::logError(SVDLogGeneral(),
                                    "[ExternalDeviceServer] Invalid context type for modify request: Auxiliary");
            break;
        default:
            break;
    }
    if (!context) {
        sendToClient(client, SVProtocolMessage::reply(message, kSVErrorCodeNoOutputContext));
        return;
    }
    std::vector<std::string> adding(request.adding_output_device_uids().begin(),
                                    request.adding_output_device_uids().end());
    std::vector<std::string> removing(request.removing_output_device_uids().begin(),
                                      request.removing_output_device_uids().end());
    std::vector<std::string> setting(request.setting_output_device_uids().begin(),
                                     request.setting_output_device_uids().end());
    std::vector<std::string> uids = adding;
    uids.insert(uids.end(), removing.begin(), removing.end());
    uids.insert(uids.end(), setting.begin(), setting.end());
    if (uids.size() > kMaxRequestedDevices) {
        platform::log::logError(SVDLogGeneral(), "[ExternalDeviceServer] Modify request names %zu devices; refused",
                                uids.size());
        sendToClient(client, SVProtocolMessage::reply(message, kSVErrorCodeLimitReached));
        return;
    }
    auto search = std::make_shared<OutputDeviceSearch>(uids);
    bool busy = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // One search per remote at a time, so a remote cannot pile them up.
        for (const auto& held : _activeReconSessions)
            if (held.client == &client) busy = true;
        if (!busy) _activeReconSessions.push_back({&client, search});
    }
    // Answered outside the lock: a send may end the connection, whose removal takes the lock.
    if (busy) {
        sendToClient(client, SVProtocolMessage::reply(message, kSVErrorCodeLimitReached));
        return;
    }
    std::weak_ptr<SVDLocalExternalDeviceRemoteServer> weakSelf = weak_from_this();
    std::weak_ptr<SVDExternalDeviceServerClientConnection> weakClient = registered(client);
    std::weak_ptr<OutputDeviceSearch> weakSearch = search;
    const std::string identifier = message.identifier;
    auto finish = [weakSelf, weakClient, weakSearch, identifier](int64_t error) {
        auto reply = SVProtocolMessage();
        reply.identifier = identifier;
        reply.type = kSVProtocolMessageTypeModifyOutputContextRequest;
        reply.error = error;
        if (auto c = weakClient.lock()) sendToClient(*c, std::move(reply));
        if (auto self = weakSelf.lock()) {
            auto held = weakSearch.lock();
            std::lock_guard<std::mutex> lock(self->mutex_);
            std::erase_if(self->_activeReconSessions,
                          [&](const ReconSession& entry) { return entry.search == held; });
        }
    };
    OutputContext target = *context;
    search->beginSearchWithTimeout(kDeviceSearchSeconds, [adding, removing, setting, target, finish](
                                                             std::vector<OutputDevice> found,
                                                             std::optional<int64_t> searchError) mutable {
        if (searchError) {
            platform::log::logError(
                SVDLogGeneral(),
                "[ExternalDeviceServer] Failed to search for devices pertinent to output context modification: %lld",
                static_cast<long long>(*searchError));
            finish(*searchError);
            return;
        }
        auto contains = [](const std::vector<std::string>& list, const std::optional<std::string>& uid) {
            return uid && std::find(list.begin(), list.end(), *uid) != list.end();
        };
        std::vector<OutputDevice> toAdd, toRemove, toSet;
        for (const auto& d : found) {
            if (contains(adding, d.ID))
                toAdd.push_back(d);
            else if (contains(removing, d.ID))
                toRemove.push_back(d);
            else if (contains(setting, d.ID))
                toSet.push_back(d);
        }
        if (found.empty())
            // Nothing to change is success, as remotes expect; the log keeps it visible.
            platform::log::logDefault(SVDLogGeneral(),
                                      "[ExternalDeviceServer] None of the requested output devices was found");
        platform::Error addError, removeError, setError;
        bool added = true, removed = true, set = true;
        if (!toSet.empty()) {
            set = target.setOutputDevices(toSet, &setError);
        } else {
            if (!toAdd.empty()) added = target.addOutputDevices(toAdd, &addError);
            if (!toRemove.empty()) removed = target.removeOutputDevices(toRemove, &removeError);
        }
        int64_t error = 0;
        if (!added) {
            platform::log::logError(SVDLogGeneral(),
                                    "[ExternalDeviceServer] Error adding devices to output context: %{public}s",
                                    addError.description().c_str());
            error = kSVErrorCodeSendFailed;
        } else if (!removed) {
            platform::log::logError(SVDLogGeneral(),
                                    "[ExternalDeviceServer] Error removing devices from output context: %{public}s",
                                    removeError.description().c_str());
            error = kSVErrorCodeSendFailed;
        } else if (!set) {
            platform::log::logError(SVDLogGeneral(),
                                    "[ExternalDeviceServer] Error setting devices on output context: %{public}s",
                                    setError.description().c_str());
            error = kSVErrorCodeSendFailed;
        } else {
            platform::log::logDefault(SVDLogGeneral(),
                                      "[ExternalDeviceServer] Successfully executed output context modification.");
        }
        finish(error);
    });
}

size_t SVDLocalExternalDeviceRemoteServer::activeReconSessionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return _activeReconSessions.size();
}

// ---- pushing volume changes ------------------------------------------------------------------

void SVDLocalExternalDeviceRemoteServer::handleVolumeDidChange(
    float volume, const std::optional<std::string>& endpointIdentifier,
    const std::optional<std::string>& outputDeviceIdentifier) {
    sonivo::protocol::VolumeDidChange change;
    change.set_volume(volume);
    if (endpointIdentifier) change.set_endpoint_identifier(*endpointIdentifier);
    if (outputDeviceIdentifier) change.set_output_device_identifier(*outputDeviceIdentifier);
    SVProtocolMessage message(kSVProtocolMessageTypeVolumeDidChange, change);
    sendStateUpdateMessageFromSource(kSourceVolume, [&] { return std::optional(message); });
}

void SVDLocalExternalDeviceRemoteServer::handleSystemVolumeDidChangeNotification(
    const platform::notify::Notification& notification) {
    auto volume = notification.userInfo.get(kSVDVolumeControllerVolumeUserInfoKey);
    if (!volume || !volume->asDouble()) return;
    handleVolumeDidChange(static_cast<float>(*volume->asDouble()), SVDLocalAVRoutingServer::localReceiverPairingIdentity(),
                          std::nullopt);
}

void SVDLocalExternalDeviceRemoteServer::handleVolumeOutputContextVolumeDidChange() {
    platform::Value change = OutputContext::sharedAudioPresentation().lastVolumeChange();
    const auto* volume = change.get(platform::audio::kOutputContextVolumeChangeVolumeKey);
    if (!volume || !volume->asDouble()) return;
    std::optional<std::string> context, device;
    if (const std::string* s = change.getString(platform::audio::kOutputContextVolumeChangeContextKey)) context = *s;
    if (const std::string* s = change.getString(platform::audio::kOutputContextVolumeChangeDeviceKey)) device = *s;
    handleVolumeDidChange(static_cast<float>(*volume->asDouble()), context, device);
}

void SVDLocalExternalDeviceRemoteServer::observeVolumes() {
    std::weak_ptr<SVDLocalExternalDeviceRemoteServer> weak = weak_from_this();
    observers_.push_back(platform::notify::NotificationCenter::defaultCenter().addObserver(
        kSVDVolumeControllerVolumeDidChangeNotification, nullptr, platform::queue::Queue::main(),
        [weak](const platform::notify::Notification& n) {
            if (auto self = weak.lock()) self->handleSystemVolumeDidChangeNotification(n);
        }));
    observers_.push_back(platform::notify::NotificationCenter::defaultCenter().addObserver(
        kSVDeviceInfoDidChangeNotification, nullptr, nullptr, [weak](const platform::notify::Notification& n) {
            if (auto self = weak.lock()) self->handleDeviceInfoChangedNotification(n);
        }));
    platform::notify::registerDispatch(OutputContext::sharedAudioPresentation().volumeChangeNotificationName(),
                                       volumeChangeToken_, platform::queue::Queue::global(), [weak](int) {
                                           if (auto self = weak.lock())
                                               self->handleVolumeOutputContextVolumeDidChange();
                                       });
}

void SVDLocalExternalDeviceRemoteServer::stopObservingVolumes() {
    for (uint64_t token : observers_) platform::notify::NotificationCenter::defaultCenter().removeObserver(token);
    observers_.clear();
    if (volumeChangeToken_ >= 0) platform::notify::cancel(volumeChangeToken_);
    volumeChangeToken_ = -1;
}
