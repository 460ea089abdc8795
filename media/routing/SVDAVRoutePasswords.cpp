// The user-facing side of the routing server: saved route passwords, the audio system's
// authorization requests, password and PIN prompts, and alerts for routes that cannot be
// reached. Everything runs on the main queue; passwords go to the keychain, to the device and
// to entitled clients asking for them, never to a log.
#include <algorithm>
#include <cctype>

#include "media/client/SVDefines.h"
#include "media/client/SVLocalization.h"
#include "media/core/SVDLog.h"
#include "media/core/SVDSonivoServer.h"
#include "media/core/SVDTavel.h"
#include "media/routing/SVDAVRoutes.h"
#include "media/routing/SVDAVRoutingServer.h"
#include "platform/audio/SystemController.h"
#include "platform/keychain/Keychain.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/notify/Notify.h"

using platform::Value;
using platform::tavel::Object;
namespace audio = platform::audio;
namespace dialogs = platform::dialogs;

namespace {

constexpr int64_t kInputTypePassword = 1;
constexpr int64_t kInputTypePIN = 3;

platform::keychain::Item passwordItem(const std::string& account) {
    return {SVDLocalAVRoutingServer::kRoutePasswordService, account, SVDLocalAVRoutingServer::kRoutePasswordAccessGroup};
}

const char* authorizationStatusName(int64_t status) {
    switch (status) {
        case 0:
            return "RequestingAuthorizationToken";
        case 1:
            return "ReceivedAuthorizationToken";
        case 2:
            return "Retried";
        case 3:
            return "Completed";
        case 4:
            return "Cancelled";
        case 5:
            return "Failed";
    }
    return "(null)";
}

// The common presentation of prompts and alerts.
dialogs::Dialog presented(dialogs::Dialog d) {
    d.topmost = true;
    d.forcedModalAppearance = true;
    d.showOnLockScreen = true;
    d.dismissesLockScreenOverlays = false;
    return d;
}

std::optional<std::string> stringOf(const Object& message, const char* key) {
    auto v = message.getString(key);
    if (!v) return std::nullopt;
    return std::string(*v);
}

std::string nameOf(const SVDAVRoute* route) {
    auto name = route ? route->name() : std::nullopt;
    return name ? *name : "<Unknown>";
}

}  // namespace

// ---- keychain ---------------------------------------------------------------------------

std::optional<std::string> SVDLocalAVRoutingServer::savedPasswordForAccount(const std::string& account) {
    if (account.empty()) return std::nullopt;
    return platform::keychain::SecItemCopySecret(passwordItem(account), nullptr);
}

bool SVDLocalAVRoutingServer::setSavedPasswordForAccount(const std::string& account,
                                                         const std::optional<std::string>& password) {
    if (account.empty()) return false;
    platform::Error error;
    bool ok = password ? platform::keychain::SecItemUpdate(passwordItem(account), *password, &error)
                       : platform::keychain::SecItemDelete(passwordItem(account), &error);
    if (!ok)
        platform::log::logError(SVDLogGeneral(), "[AVRoutingServer] Could not %{public}s the saved password of %{public}s: %{public}s",
                                password ? "store" : "delete", account.c_str(), error.description().c_str());
    return ok;
}

std::string SVDLocalAVRoutingServer::existingKeychainAccountForOutputDevice(const audio::OutputDevice& device,
                                                                            std::optional<std::string>* password) {
    std::vector<std::string> accounts;
    if (device.name) accounts.push_back(*device.name);
    if (device.ID) accounts.push_back(*device.ID);
    if (device.hardwareAddress && device.hardwareAddress->size() >= 6) {
        std::string text = audio::formatHardwareAddress(*device.hardwareAddress);
        accounts.push_back(text);
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        accounts.push_back(text);
    }
    std::string last;
    for (const auto& account : accounts) {
        last = account;
        if (auto saved = savedPasswordForAccount(account)) {
            if (password) *password = std::move(saved);
            return account;
        }
    }
    if (password) password->reset();
    return last;
}

void SVDLocalAVRoutingServer::clearPasswordForOutputDevice(const audio::OutputDevice& device) {
    setSavedPasswordForAccount(existingKeychainAccountForOutputDevice(device, nullptr), std::nullopt);
}

void SVDLocalAVRoutingServer::handleGetSavedAVRoutePassword(const Object& message, const Client&) {
    auto name = stringOf(message, kSVTavelRouteNameKey);
    auto password = name ? savedPasswordForAccount(*name) : std::nullopt;
    SVDTavelSendReplyWithValue(message, kSVTavelRoutePasswordKey, kSVDTavelValueString,
                               SVDTavelValue{0, password ? &*password : nullptr, nullptr});
}

void SVDLocalAVRoutingServer::handleSetSavedAVRoutePassword(const Object& message, const Client&) {
    auto name = stringOf(message, kSVTavelRouteNameKey);
    if (!name || name->empty()) {
        SVDTavelSendReplyWithErrorCode(message, kSVErrorCodeSendFailed);
        return;
    }
    setSavedPasswordForAccount(*name, stringOf(message, kSVTavelRoutePasswordKey));
    SVDTavelSendReplyWithErrorCode(message, kSVErrorCodeNoError);
}

// ---- the ignore set ---------------------------------------------------------------------

bool SVDLocalAVRoutingServer::routeUIDMatchesIgnoreEntry(const std::string& entry, const std::string& uid) {
    // An entry without a UID (a route that had none) would otherwise contain every UID.
    if (entry.empty() || uid.empty()) return false;
    if (entry.size() == uid.size()) return entry == uid;
    const std::string& longer = entry.size() > uid.size() ? entry : uid;
    const std::string& shorter = entry.size() > uid.size() ? uid : entry;
    return longer.find(shorter) != std::string::npos;
}

bool SVDLocalAVRoutingServer::shouldIgnorePortStatusFailureForRouteWithUID(const std::optional<std::string>& uid,
                                                                           std::string* previouslyCachedRouteUID) const {
    if (!uid) return false;
    for (const auto& entry : routeUIDsToIgnorePortStatusFailures_)
        if (routeUIDMatchesIgnoreEntry(entry, *uid)) {
            if (previouslyCachedRouteUID) *previouslyCachedRouteUID = entry;
            return true;
        }
    return false;
}

// ---- dialogs ----------------------------------------------------------------------------

dialogs::Dialog SVDLocalAVRoutingServer::passwordDialogForRouteWithName(const std::string& name, int64_t inputType) {
    bool pin = inputType == kInputTypePIN;
    dialogs::Dialog d;
    d.header = SVLocalizedString(pin ? "VIRELO_PIN_ALERT_TITLE" : "VIRELO_PASSWORD_ALERT_TITLE");
    d.message = SVLocalizedStringWithFormat(
        pin ? "VIRELO_PIN_ALERT_MESSAGE_FORMAT_%@" : "VIRELO_PASSWORD_ALERT_MESSAGE_FORMAT_%@", name);
    d.defaultButton = SVLocalizedString("OK");
    d.alternateButton = SVLocalizedString("CANCEL");
    d.textFields = {{SVLocalizedString(pin ? "VIRELO_PASSCODE_ALERT_PLACEHOLDER" : "VIRELO_PASSWORD_ALERT_PLACEHOLDER"),
                     true, inputType}};
    return presented(std::move(d));
}

dialogs::Dialog SVDLocalAVRoutingServer::alertForErrorStatus(int32_t status, const SVDAVRoute* route) {
    const char* header = "VIRELO_GENERIC_ERROR_ALERT_TITLE";
    const char* message = "VIRELO_GENERIC_ALERT_MESSAGE_FORMAT_%@";
    if (status == 3) {
        auto model = route ? SVDAVRouteExtendedInfo::extendedInfoWithRoute(route->dictionary())->modelName()
                           : std::nullopt;
        header = model && model->rfind("ZelkoTV", 0) == 0 ? "VIRELO_BUSY_ZTV_ALERT_TITLE" : "VIRELO_BUSY_ALERT_TITLE";
        message = "VIRELO_BUSY_ALERT_MESSAGE_FORMAT_%@";
    } else if (status == 4) {
        message = "VIRELO_OUT_OF_RANGE_ALERT_MESSAGE_FORMAT_%@";
    }
    dialogs::Dialog d;
    d.header = SVLocalizedString(header);
    d.message = SVLocalizedStringWithFormat(message, nameOf(route));
    d.defaultButton = SVLocalizedString("OK");
    return presented(std::move(d));
}

void SVDLocalAVRoutingServer::setActivePasswordDialog(std::shared_ptr<dialogs::PresentedDialog> dialog) {
    passwordDialogShown_ = dialog != nullptr;
    activePasswordDialog_ = std::move(dialog);
}

// ---- route status -----------------------------------------------------------------------

void SVDLocalAVRoutingServer::postRouteStatusDidChangeNotification(const std::shared_ptr<SVDAVRoute>& route,
                                                                   int32_t status) {
    Value info = Value::dictionary({{kSVSonivoRouteStatusUserInfoKey, int64_t{status}}});
    if (route) info.setValue(kSVSonivoRouteDescriptionUserInfoKey, route->dictionary());
    SVDSonivoServer::server()->postClientNotificationNamed(kSVSonivoRouteStatusDidChangeNotification, std::nullopt,
                                                           std::move(info));
}

void SVDLocalAVRoutingServer::handleRouteStatusDidChange(const platform::notify::Notification& n) {
    const Value* description = n.userInfo.get(kSVDAVRoutingDataSourceAVRouteUserInfoKey);
    auto route = std::make_shared<SVDMediaServerAVRoute>(description ? *description : Value());
    int32_t status = static_cast<int32_t>(n.userInfo.getInt(kSVDAVRoutingDataSourceRouteStatusUserInfoKey).value_or(0));
    if (status == 1 || status == 2) {
        if (shouldIgnorePortStatusFailureForRouteWithUID(route->uniqueIdentifier()))
            platform::log::logDefault(SVDLogGeneral(), "[AVRoutingServer] Ignoring VAD port authentication failure.");
        else
            handleAuthenticationFailureForRoute(route, 0);
    } else if (status != 0) {
        handleErrorStatus(status, route, 0);
    }
    mostRecentStatus_ = status;
    postRouteStatusDidChangeNotification(route, status);
}

void SVDLocalAVRoutingServer::handleAuthenticationFailureForRoute(const std::shared_ptr<SVDAVRoute>& route,
                                                                  uint32_t options) {
    if (auto name = route->name()) setSavedPasswordForAccount(*name, std::nullopt);
    if (!activePasswordDialog_) presentPasswordDialogForRoute(route, options);
}

void SVDLocalAVRoutingServer::presentPasswordDialogForRoute(const std::shared_ptr<SVDAVRoute>& route, uint32_t options) {
    SVDSonivoServer::server()->postClientNotificationNamed(kSVSonivoWillPresentRouteAuthenticationPromptNotification);
    std::string name = route->name().value_or("");
    bool pin = SVDAVRouteExtendedInfo::extendedInfoWithRoute(route->dictionary())->requiresPIN();
    std::weak_ptr<SVDLocalAVRoutingServer> weak = weak_from_this();
    auto dataSource = routingDataSource_;
    // Marked before it can be on screen: the session may ask about retries at once.
    passwordDialogShown_ = true;
    setActivePasswordDialog(dialogs::present(
        passwordDialogForRouteWithName(name, pin ? kInputTypePIN : kInputTypePassword), platform::queue::Queue::main(),
        [weak, route, name, options, dataSource](const dialogs::Response& response) {
            auto self = weak.lock();
            if (!self) return;
            if (response.button == dialogs::kButtonDefault) {
                const std::string text = response.texts.empty() ? std::string() : response.texts[0];
                if (!text.empty()) {
                    if (self->setPickedRoute(route->dictionary(), text, options)) setSavedPasswordForAccount(name, text);
                } else {
                    dataSource->userCancelledPickingRoute(route);
                    platform::notify::post(kPasswordAlertDidCancelNotification);
                }
            }
            self->setActivePasswordDialog(nullptr);
        }));
}

void SVDLocalAVRoutingServer::handleErrorStatus(int32_t status, const std::shared_ptr<SVDAVRoute>& route, uint32_t) {
    auto uid = route ? route->uniqueIdentifier() : std::nullopt;
    if (status != mostRecentStatus_ && !shouldIgnorePortStatusFailureForRouteWithUID(uid)) {
        auto alert = alertForErrorStatus(status, route.get());
        platform::log::logDefault(SVDLogGeneral(), "[AVRoutingServer] Virelo Error %d: %{public}s: %{public}s", status,
                                  alert.header.c_str(), alert.message.c_str());
        dialogs::present(alert, platform::queue::Queue::main(), [](const dialogs::Response&) {});
        return;
    }
    platform::log::logDefault(SVDLogGeneral(),
                              "[AVRoutingServer] Virelo Error %d: Ignoring because error for \"%{public}s\" because the status code has not changed and already prompted user.",
                              mostRecentStatus_, uid.value_or("(null)").c_str());
    std::string ignored = "(";
    for (const auto& entry : routeUIDsToIgnorePortStatusFailures_) ignored += "\n    " + entry + ",";
    ignored += "\n)";
    platform::log::logDefault(SVDLogGeneral(), "[AVRoutingServer] RouteUIDs ignored for port status failures: %{public}s",
                              ignored.c_str());
}

void SVDLocalAVRoutingServer::handleOutputDeviceConnectionFailure() {
    Value failure = audio::SystemController::shared().attribute(audio::kOutputDeviceConnectionFailureAttribute);
    if (!failure.isDictionary()) return;
    platform::log::logError(SVDLogGeneral(), "[AVRoutingServer] Output device connection failure: %{public}s",
                            failure.description().c_str());
    std::shared_ptr<SVDAVRoute> route;
    if (const Value* device = failure.get(audio::kConnectionFailureOutputDeviceKey))
        if (auto d = audio::OutputDevice::fromValue(*device)) route = std::make_shared<SVDAVOutputDeviceRoute>(*d);
    const std::string* reason = failure.getString(audio::kConnectionFailureReasonKey);
    int32_t status = 5;
    if (reason && *reason == audio::kConnectionFailureReasonDeviceInUse)
        status = 3;
    else if (reason && *reason == audio::kConnectionFailureReasonOutOfRange)
        status = 4;
    handleErrorStatus(status, route, 0);
    postRouteStatusDidChangeNotification(route, status);
}

// ---- authorization requests -------------------------------------------------------------

bool SVDLocalAVRoutingServer::outputDeviceAuthorizationSessionShouldRetryAuthorizationRequest(
    const audio::AuthorizationRequest&, const std::string&) {
    return !passwordDialogShown_;
}

void SVDLocalAVRoutingServer::outputDeviceAuthorizationSessionDidProvideAuthorizationRequest(
    const std::shared_ptr<audio::AuthorizationRequest>& request) {
    platform::log::logDefault(SVDLogGeneral(),
                              "[AVRoutingServer] Received output device authorization request: %{public}s (status = %{public}s)",
                              request->description().c_str(), authorizationStatusName(request->status()));
    auto device = request->outputDevice().value_or(audio::OutputDevice{});
    postRouteStatusDidChangeNotification(std::make_shared<SVDAVOutputDeviceRoute>(device), 1);
    const std::string deviceName = device.name.value_or("");
    std::weak_ptr<SVDLocalAVRoutingServer> weak = weak_from_this();

    std::optional<std::string> saved;
    existingKeychainAccountForOutputDevice(device, &saved);
    if (saved) {
        platform::log::logDefault(SVDLogGeneral(), "[AVRoutingServer] Using saved password for %{public}s", deviceName.c_str());
        request->respondWithToken(*saved, [device, deviceName](bool accepted) {
            if (accepted) return;
            platform::queue::Queue::main()->async([device, deviceName] {
                platform::log::logError(SVDLogGeneral(), "[AVRoutingServer] Authorization token failed for %{public}s.",
                                        deviceName.c_str());
                // A refused password is not offered again: the next request asks the user.
                setSavedPasswordForAccount(existingKeychainAccountForOutputDevice(device, nullptr), std::nullopt);
            });
        });
        return;
    }
    if (activePasswordDialog_) {
        platform::log::logError(SVDLogGeneral(),
                                "[AVRoutingServer] Ignoring authorization request because a password dialog is already being shown.");
        request->cancel();
        return;
    }
    if (shouldIgnorePortStatusFailureForRouteWithUID(device.ID)) {
        platform::log::logError(SVDLogGeneral(),
                                "[AVRoutingServer] Ignoring authorization request because the request to pick indicated that we should ignore authorization failures.");
        request->cancel();
        return;
    }
    int64_t inputType = request->tokenType() == audio::kAuthorizationTokenTypePIN ? kInputTypePIN : kInputTypePassword;
    passwordDialogShown_ = true;
    setActivePasswordDialog(dialogs::present(
        passwordDialogForRouteWithName(deviceName, inputType), platform::queue::Queue::main(),
        [weak, request, deviceName](const dialogs::Response& response) {
            const std::string text = response.texts.empty() ? std::string() : response.texts[0];
            if (response.button == dialogs::kButtonDefault && !text.empty()) {
                platform::log::logDefault(SVDLogGeneral(), "[AVRoutingServer] Responding to authorization request with password");
                request->respondWithToken(text, [deviceName, text](bool accepted) {
                    if (accepted) {
                        platform::log::logDefault(SVDLogGeneral(),
                                                  "[AVRoutingServer] Authorization token accepted for %{public}s. Updating keychain with new passcode.",
                                                  deviceName.c_str());
                        setSavedPasswordForAccount(deviceName, text);
                    } else {
                        platform::log::logError(SVDLogGeneral(), "[AVRoutingServer] Authorization token failed for %{public}s",
                                                deviceName.c_str());
                    }
                });
            } else {
                platform::log::logDefault(SVDLogGeneral(), "[AVRoutingServer] User cancelled authorization request for %{public}s",
                                          deviceName.c_str());
                request->cancel();
                platform::notify::post(kPasswordAlertDidCancelNotification);
            }
            if (auto self = weak.lock()) self->setActivePasswordDialog(nullptr);
        }));
}
