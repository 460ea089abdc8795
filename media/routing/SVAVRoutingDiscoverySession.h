#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/Endpoints.h"
#include "platform/audio/OutputDevices.h"
#include "platform/objects/Value.h"
#include "platform/queue/Queue.h"
#include "platform/tavel/ObjectConnection.h"

// The client library's routing discovery: the endpoints the audio system finds, each with an
// optional external device (the remote-control connection to the device behind it), and a
// discovery session that reports changes.

// Posted (object: the device) whenever an external device's connection state changes.
inline constexpr const char* kSVExternalDeviceConnectionStateDidChangeNotification =
    "SVExternalDeviceConnectionStateDidChangeNotification";

// The transport between an external device and the device's own process: the device process
// serves it under the service name its endpoint names, and calls back on the same connection.
namespace SVAVExternalDeviceTransport {
inline constexpr const char* kConnect = "connectWithOptions:";  // reply: the state reached at once
inline constexpr const char* kDisconnect = "disconnect:";
inline constexpr const char* kUnpair = "unpair";
inline constexpr const char* kVolume = "volume";                            // reply: volume, error
inline constexpr const char* kOutputDeviceVolume = "outputDeviceVolume:";   // reply: volume, error
inline constexpr const char* kSetVolume = "setVolume:";                     // reply: error
inline constexpr const char* kSetOutputDeviceVolume = "setOutputDeviceVolume:forOutputDevice:";  // reply: error
inline constexpr const char* kModifyOutputContext = "modifyOutputContextOfType:adding:removing:setting:";
inline constexpr const char* kSendCustomData = "sendCustomData:withName:";
inline constexpr const char* kPing = "pingWithTimeout:";  // reply: result
inline constexpr const char* kSetConnectionRecoveryBehavior = "setConnectionRecoveryBehavior:";
inline constexpr const char* kSetWantsNowPlayingNotifications = "setWantsNowPlayingNotifications:";
inline constexpr const char* kSetWantsVolumeNotifications = "setWantsVolumeNotifications:";
// From the device process.
inline constexpr const char* kConnectionStateDidChange = "connectionStateDidChange:error:";
inline constexpr const char* kNameDidChange = "nameDidChange:";
inline constexpr const char* kDidReceiveCustomData = "didReceiveCustomData:withName:";
inline constexpr const char* kVolumeDidChange = "volumeDidChange:forEndpoint:forOutputDevice:";
platform::tavel::Interface deviceInterface();
platform::tavel::Interface hostInterface();
}  // namespace SVAVExternalDeviceTransport

class SVAVExternalDevice : public std::enable_shared_from_this<SVAVExternalDevice> {
  public:
    using Queue = std::shared_ptr<platform::queue::Queue>;
    using VolumeCompletion = std::function<void(float volume, platform::Value error)>;
    using ErrorCompletion = std::function<void(platform::Value error)>;
    using ResultCallback = std::function<void(platform::Value result)>;
    using StateCallback = std::function<void(uint32_t state, platform::Value error)>;
    using NameCallback = std::function<void(std::string name)>;
    using CustomDataCallback = std::function<void(std::string name, platform::Value data)>;
    using VolumeCallback = std::function<void(std::string endpointID, std::string outputDeviceID, float volume)>;

    // `description` is the endpoint's external-device dictionary.
    static std::shared_ptr<SVAVExternalDevice> create(const platform::Value& description);
    ~SVAVExternalDevice();

    std::optional<std::string> name() const;
    std::optional<std::string> hostName() const;
    int64_t port() const;
    platform::Value deviceInfo() const;
    platform::Value supportedMessages() const;
    bool isPaired() const;
    bool usesSystemPairing() const;
    // The custom origin's external representation, when the device has one.
    std::optional<platform::Value> customOrigin() const;
    uint32_t connectionState() const { return state_.load(); }
    bool wantsNowPlayingNotifications() const { return wantsNowPlaying_.load(); }
    bool wantsVolumeNotifications() const { return wantsVolume_.load(); }

    void setConnectionRecoveryBehavior(int64_t behavior);
    // Waits (bounded) for the state the device reaches at once.
    void connectWithOptions(uint64_t options);
    void disconnect(const platform::Value& error);
    void unpair();
    void getVolume(Queue queue, VolumeCompletion completion);
    void getOutputDeviceVolume(const std::string& uid, Queue queue, VolumeCompletion completion);
    void setVolume(float volume, Queue queue, ErrorCompletion completion);
    void setOutputDeviceVolume(float volume, const std::string& uid, Queue queue, ErrorCompletion completion);
    void modifyOutputContext(int64_t type, const platform::Value& adding, const platform::Value& removing,
                             const platform::Value& setting, Queue queue, ErrorCompletion completion);
    void sendCustomData(const platform::Value& data, const std::string& name);
    void ping(double timeout, Queue queue, ResultCallback callback);
    void setWantsNowPlayingNotifications(bool wants);
    void setWantsVolumeNotifications(bool wants);

    // A null callback clears it.
    void setConnectionStateCallback(StateCallback callback, Queue queue);
    void setNameCallback(NameCallback callback, Queue queue);
    void setCustomDataCallback(CustomDataCallback callback, Queue queue);
    void setVolumeCallback(VolumeCallback callback, Queue queue);
    // Which callbacks are set now (for the device's owner to check).
    bool hasNameCallback() const;
    bool hasCustomDataCallback() const;
    bool hasVolumeCallback() const;

    std::string description() const;

    static constexpr std::chrono::milliseconds kConnectWait{5000};

  private:
    explicit SVAVExternalDevice(platform::Value description) : description_(std::move(description)) {}
    void open();
    void invoke(const char* selector, platform::tavel::Arguments arguments, platform::tavel::ReplyBlock reply,
                platform::tavel::ErrorHandler onError);
    void changeState(uint32_t state, const platform::Value& error);
    template <class F>
    struct Slot {
        F callback;
        Queue queue;
    };

    platform::Value description_;
    std::shared_ptr<platform::tavel::ObjectConnection> connection_;
    std::atomic<uint32_t> state_{0};
    std::atomic<bool> wantsNowPlaying_{false};
    std::atomic<bool> wantsVolume_{false};
    mutable std::mutex m_;
    std::optional<std::string> name_;
    Slot<StateCallback> stateCallback_;
    Slot<NameCallback> nameCallback_;
    Slot<CustomDataCallback> customDataCallback_;
    Slot<VolumeCallback> volumeCallback_;
};

// A discovered endpoint. A change of its published description makes a new object.
class SVAVConcreteEndpoint {
  public:
    explicit SVAVConcreteEndpoint(platform::audio::RoutingEndpoint endpoint);
    const std::string& instanceIdentifier() const { return endpoint_.instanceID; }
    const std::optional<std::string>& uniqueIdentifier() const { return endpoint_.uniqueID; }
    const std::vector<std::string>& outputDeviceUIDs() const { return endpoint_.outputDeviceUIDs; }
    const platform::Value& descriptor() const { return endpoint_.descriptor; }
    const std::shared_ptr<SVAVExternalDevice>& externalDevice() const { return externalDevice_; }
    std::string shortDescription() const;

  private:
    platform::audio::RoutingEndpoint endpoint_;
    std::shared_ptr<SVAVExternalDevice> externalDevice_;
};

// The library's concrete routing discovery session over the audio system's endpoints and
// output devices. Change callbacks run on the session's own queue.
class SVAVRoutingDiscoverySession : public std::enable_shared_from_this<SVAVRoutingDiscoverySession> {
  public:
    using Callback = std::function<void()>;
    static std::shared_ptr<SVAVRoutingDiscoverySession> create(uint32_t endpointFeatures, bool alwaysAllowUpdates);
    ~SVAVRoutingDiscoverySession();

    uint32_t endpointFeatures() const { return endpointFeatures_; }
    bool alwaysAllowUpdates() const { return alwaysAllowUpdates_; }
    uint32_t discoveryMode() const;
    void setDiscoveryMode(uint32_t mode);
    bool hasAvailableEndpoints();
    std::vector<std::shared_ptr<SVAVConcreteEndpoint>> availableEndpoints();
    std::vector<platform::audio::OutputDevice> availableOutputDevices();

    uint64_t addEndpointsChangedCallback(Callback callback);
    uint64_t addOutputDevicesChangedCallback(Callback callback);
    void removeCallback(uint64_t token);

  private:
    SVAVRoutingDiscoverySession(uint32_t features, bool alwaysAllowUpdates)
        : endpointFeatures_(features), alwaysAllowUpdates_(alwaysAllowUpdates) {}
    void start();
    void fire(bool endpoints);

    uint32_t endpointFeatures_;
    bool alwaysAllowUpdates_;
    std::shared_ptr<platform::queue::Queue> queue_ =
        platform::queue::Queue::createSerial("SVAVRoutingDiscoverySession");
    std::mutex m_;
    std::map<std::string, std::shared_ptr<SVAVConcreteEndpoint>> endpointCache_;
    std::map<uint64_t, std::pair<bool, Callback>> callbacks_;  // token -> (endpoints?, callback)
    uint64_t nextToken_ = 1;
    std::vector<int> notifyTokens_;
};
