#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/objects/Value.h"
#include "platform/tavel/ObjectConnection.h"

// The client library's side of hosted routing: the interfaces spoken over the daemon's
// anonymous listeners, and the values they carry. Both the daemon and its clients use them,
// so both sides agree.

// A hosted discovery session (daemon) and its client.
namespace SVAVDistantRoutingDiscovery {
inline constexpr const char* kGetHasAvailableEndpoints = "getHasAvailableEndpointsWithCompletion:";
inline constexpr const char* kGetDiscoveryMode = "getDiscoveryModeWithCompletion:";
inline constexpr const char* kSetDiscoveryMode = "setDiscoveryMode:withCompletion:";
inline constexpr const char* kGetAvailableEndpoints = "getAvailableEndpointsWithCompletion:";
inline constexpr const char* kGetAvailableOutputDevices = "getAvailableOutputDevicesWithCompletion:";
inline constexpr const char* kAvailableEndpointsDidChange = "availableEndpointsDidChange:";
inline constexpr const char* kAvailableOutputDevicesDidChange = "availableOutputDevicesDidChange:";
// SVAVDistantRoutingDiscoveryServiceProtocol and its client interface.
platform::tavel::Interface serviceInterface();
platform::tavel::Interface clientInterface();
}  // namespace SVAVDistantRoutingDiscovery

// A hosted endpoint's external device (daemon) and a client of it.
namespace SVAVDistantExternalDevice {
inline constexpr const char* kSetRegisteredCallbacks = "setRegisteredCallbacks:";
inline constexpr const char* kSetNotifications = "setNotifications:";
inline constexpr const char* kGetExternalDeviceMetadata = "getExternalDeviceMetadataWithCompletion:";
inline constexpr const char* kGetCustomOriginData = "getCustomOriginDataWithCompletion:";
inline constexpr const char* kGetConnectionState = "getConnectionStateWithCompletion:";
inline constexpr const char* kConnectWithOptions = "connectWithOptions:";
inline constexpr const char* kDisconnect = "disconnect:";
inline constexpr const char* kUnpair = "unpair";
inline constexpr const char* kOutputDeviceVolume = "outputDeviceVolume:withCompletion:";
inline constexpr const char* kSetOutputDeviceVolume = "setOutputDeviceVolume:forOutputDevice:withCompletion:";
inline constexpr const char* kModifyOutputContext =
    "modifyOutputContextOfType:addingDeviceUIDs:removingDeviceUIDs:settingDeviceUIDs:completion:";
inline constexpr const char* kSendCustomData = "sendCustomData:withName:";
inline constexpr const char* kPingWithTimeout = "pingWithTimeout:callback:";
inline constexpr const char* kConnectionStateDidChange = "hostedExternalDeviceConnectionStateDidChange:withError:";
inline constexpr const char* kNameDidChange = "hostedExternalDeviceNameDidChange:";
inline constexpr const char* kDidReceiveCustomData = "hostedExternalDeviceDidReceiveCustomData:withName:";
inline constexpr const char* kVolumeDidChange =
    "hostedExternalDeviceVolumeDidChange:forEndpointWithIdentifier:forOutputDeviceWithIdentifier:";
// SVAVDistantExternalDeviceServiceProtocol and SVAVDistantExternalDeviceClientProtocol.
platform::tavel::Interface serviceInterface();
platform::tavel::Interface clientInterface();

// Callback flags a client registers.
enum : uint32_t {
    kCallbackConnectionState = 2,
    kCallbackName = 4,
    kCallbackCustomData = 16,
    kCallbackVolume = 32,
};
// Notification flags a client asks for.
enum : uint32_t {
    kNotificationNowPlaying = 1,
    kNotificationVolume = 2,
};
// Connection states.
enum : uint32_t {
    kConnectionStateNone = 0,
    kConnectionStateConnecting = 1,
    kConnectionStateConnected = 2,
    kConnectionStateDisconnected = 3,
};
std::string callbacksDescription(uint32_t flags);
std::string notificationsDescription(uint32_t flags);
std::string connectionStateDescription(uint32_t state);
}  // namespace SVAVDistantExternalDevice

// An endpoint as a client of hosted routing sees it: the discovered endpoint's descriptor and
// the endpoint of the listener through which its external device is reached (none without a
// device).
struct SVAVDistantEndpoint {
    platform::Value descriptor;
    std::shared_ptr<platform::tavel::Endpoint> externalDeviceListenerEndpoint;

    // A list of distant endpoints as one argument (endpoints ride along) and back.
    static platform::tavel::Argument argumentForEndpoints(const std::vector<SVAVDistantEndpoint>& endpoints);
    static std::vector<SVAVDistantEndpoint> endpointsFromArgument(const platform::tavel::Argument& argument);
};

// What the external device says of itself.
struct SVAVDistantExternalDeviceMetadata {
    std::optional<std::string> name;
    std::optional<std::string> hostName;
    int64_t hostPort = 0;
    platform::Value deviceInfo;
    platform::Value supportedMessages;
    bool paired = false;
    bool usingSystemPairing = false;

    platform::Value toValue() const;
    static SVAVDistantExternalDeviceMetadata fromValue(const platform::Value& value);
};

// The library's weak proxy: an exported object that forwards calls while its target lives and
// drops them after (a dropped call with a reply answers the caller with an error). The target
// also learns which connection each call came on.
template <class Target>
class SVWeakExportedProxy : public platform::tavel::ExportedObject {
  public:
    SVWeakExportedProxy(std::weak_ptr<Target> target, std::weak_ptr<platform::tavel::ObjectConnection> connection)
        : target_(std::move(target)), connection_(std::move(connection)) {}
    void invoke(const std::string& selector, platform::tavel::Arguments arguments,
                platform::tavel::ReplyBlock reply) override {
        if (auto target = target_.lock())
            target->invokeFromConnection(connection_.lock(), selector, std::move(arguments), std::move(reply));
    }

  private:
    std::weak_ptr<Target> target_;
    std::weak_ptr<platform::tavel::ObjectConnection> connection_;
};
