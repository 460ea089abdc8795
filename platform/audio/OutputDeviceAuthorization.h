#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/audio/OutputDevices.h"
#include "platform/objects/Value.h"
#include "platform/queue/Queue.h"
#include "platform/tavel/ObjectConnection.h"

// The audio system's output-device authorization session: when a device asks for a password
// or PIN, the audio system asks the session's delegate for a token and says whether the device
// took it. The audio system (or a test standing in for it) serves
// "com.zelko.audio.outputdevice-authorization"; the delegate's process connects to it and is
// called back on that connection. Tokens travel only in those calls.
//
// The audio system also reports devices it could not connect: the attribute
// "OutputDeviceConnectionFailure" (a dictionary with the device under "OutputDevice", when
// known, and the reason under "Reason"), announced by its notification.
namespace platform::audio {

inline constexpr const char* kOutputDeviceAuthorizationServiceName = "com.zelko.audio.outputdevice-authorization";
inline constexpr const char* kAuthorizationTokenTypePIN = "PIN";
inline constexpr const char* kAuthorizationTokenTypePassword = "Password";

inline constexpr const char* kOutputDeviceConnectionFailureAttribute = "OutputDeviceConnectionFailure";
inline constexpr const char* kConnectionFailureOutputDeviceKey = "OutputDevice";
inline constexpr const char* kConnectionFailureReasonKey = "Reason";
inline constexpr const char* kConnectionFailureReasonDeviceInUse = "DeviceInUse";
inline constexpr const char* kConnectionFailureReasonOutOfRange = "OutOfRange";

// The transport between the audio system and the session's delegate.
namespace authorization {
inline constexpr const char* kDidProvideRequest = "didProvideAuthorizationRequest:";                 // to the delegate
inline constexpr const char* kShouldRetryRequest = "shouldRetryAuthorizationRequest:reason:";        // -> (BOOL)
inline constexpr const char* kRespondToRequest = "respondToAuthorizationRequest:withToken:";         // -> (accepted)
inline constexpr const char* kCancelRequest = "cancelAuthorizationRequest:";
platform::tavel::Interface serviceInterface();
platform::tavel::Interface delegateInterface();
}  // namespace authorization

// One request for a device's token.
class AuthorizationRequest {
  public:
    // Request dictionary keys.
    static constexpr const char* kIdentifierKey = "ID";
    static constexpr const char* kOutputDeviceKey = "OutputDevice";
    static constexpr const char* kTokenTypeKey = "TokenType";
    static constexpr const char* kStatusKey = "Status";

    AuthorizationRequest(platform::Value description, std::weak_ptr<platform::tavel::ObjectConnection> connection);
    std::string identifier() const;
    std::optional<OutputDevice> outputDevice() const;
    std::string tokenType() const;
    int64_t status() const;
    // The request without any secret, for logs.
    std::string description() const;

    // Hands the device the token; `completion` learns whether the device took it (false also
    // when the audio system does not answer).
    void respondWithToken(const std::string& token, std::function<void(bool accepted)> completion);
    void cancel();

  private:
    platform::Value description_;
    std::weak_ptr<platform::tavel::ObjectConnection> connection_;
};

class AuthorizationSessionDelegate {
  public:
    virtual ~AuthorizationSessionDelegate() = default;
    virtual void outputDeviceAuthorizationSessionDidProvideAuthorizationRequest(
        const std::shared_ptr<AuthorizationRequest>& request) = 0;
    // Asked on the transport's thread.
    virtual bool outputDeviceAuthorizationSessionShouldRetryAuthorizationRequest(const AuthorizationRequest& request,
                                                                                 const std::string& reason) = 0;
};

class OutputDeviceAuthorizationSession {
  public:
    static OutputDeviceAuthorizationSession& shared();
    // Requests reach the delegate on `queue`. A null delegate lets go of the audio system.
    void setDelegate(std::weak_ptr<AuthorizationSessionDelegate> delegate, std::shared_ptr<platform::queue::Queue> queue);

  private:
    OutputDeviceAuthorizationSession() = default;
    std::mutex m_;
    std::weak_ptr<AuthorizationSessionDelegate> delegate_;
    std::shared_ptr<platform::queue::Queue> queue_;
    std::shared_ptr<platform::tavel::ObjectConnection> connection_;
};

// "AA:BB:CC:DD:EE:FF" of the first six bytes; empty for fewer.
std::string formatHardwareAddress(const std::vector<uint8_t>& bytes);

}  // namespace platform::audio
