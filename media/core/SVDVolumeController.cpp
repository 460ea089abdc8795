#include "media/core/SVDVolumeController.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "media/client/SVDefines.h"
#include "media/core/SVDLog.h"
#include "platform/audio/SystemController.h"
#include "platform/devprops/DeviceProperties.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/notify/Notify.h"

namespace audio = platform::audio;

namespace {

std::string stringAt(const platform::Value& dict, const char* key) {
    const platform::Value* v = dict.get(key);
    return v && v->isString() ? std::string(*v->asString()) : std::string();
}

}  // namespace

std::shared_ptr<SVDVolumeController> SVDVolumeController::create(std::shared_ptr<SVDAVRoutingDataSource> dataSource,
                                                                 std::shared_ptr<platform::queue::Queue> queue) {
    return SVDMediaServerVolumeController::create(std::move(dataSource), std::move(queue));
}

bool SVDVolumeController::setVolume(float, std::optional<uint64_t>*) {
    return false;
}

bool SVDVolumeController::adjustVolumeWithStepAmount(float step, std::optional<uint64_t>* error) {
    return setVolume(currentVolume() + step, error);
}

std::shared_ptr<SVDMediaServerVolumeController> SVDMediaServerVolumeController::create(
    std::shared_ptr<SVDAVRoutingDataSource> dataSource, std::shared_ptr<platform::queue::Queue> queue) {
    auto controller = std::shared_ptr<SVDMediaServerVolumeController>(
        new SVDMediaServerVolumeController(std::move(dataSource), std::move(queue)));
    controller->setUpNotifications();
    return controller;
}

SVDMediaServerVolumeController::~SVDMediaServerVolumeController() {
    tearDownNotifications();
}

void SVDMediaServerVolumeController::initializeVolumeLimitDataIfNecessary() {
    if (volumeLimitDataInitialized_) return;
    auto& controller = audio::SystemController::shared();
    volumeValue_ = volumeFromAVController();
    volumeLimit_ = static_cast<float>(controller.attribute(audio::kEUVolumeLimitAttribute).asDouble().value_or(1.0));
    volumeWarningEnabled_ = platform::devprops::boolAnswer(platform::devprops::kRegionalBehaviorEUVolumeLimit) == true;
    warningState_ = controller.attribute(audio::kEUVolumeLimitEnforcedAttribute).asBool() == true
                        ? kSVDVolumeWarningArmed
                        : kSVDVolumeWarningNotEnforced;
    volumeLimitDataInitialized_ = true;
}

float SVDMediaServerVolumeController::currentVolume() {
    initializeVolumeLimitDataIfNecessary();
    return volumeValue_;
}

bool SVDMediaServerVolumeController::volumeWarningEnabled() {
    initializeVolumeLimitDataIfNecessary();
    return volumeWarningEnabled_;
}

float SVDMediaServerVolumeController::volumeLimit() {
    initializeVolumeLimitDataIfNecessary();
    return volumeLimit_;
}

uint32_t SVDMediaServerVolumeController::warningState() {
    initializeVolumeLimitDataIfNecessary();
    return warningState_;
}

bool SVDMediaServerVolumeController::setVolume(float request, std::optional<uint64_t>* error) {
    initializeVolumeLimitDataIfNecessary();
    // A value that is no number would slip through every comparison below.
    if (!std::isfinite(request)) {
        if (error) *error = kSVErrorCodeInvalidArgument;
        return false;
    }
    uint64_t code = kSVErrorCodeNoError;
    if (volumeWarningEnabled_) {
        if (warningState_ == kSVDVolumeWarningArmed && volumeValue_ <= volumeLimit_ && request > volumeLimit_) {
            request = volumeLimit_;
            warningState_ = kSVDVolumeWarningHeldAtLimit;
            code = kSVErrorCodeVolumeAtLimit;
        } else if (warningState_ == kSVDVolumeWarningHeldAtLimit) {
            request = volumeLimit_;
            code = kSVErrorCodeVolumeAtLimit;
        }
    }
    const float epsilon = FLT_EPSILON;
    bool write = true;
    float target = request;
    if (request < 0) {
        target = 0;
        if (std::fabs(volumeValue_ - 0.0f) <= epsilon) code = kSVErrorCodeVolumeAtMinimum, write = false;
    } else if (request >= 1) {
        target = 1;
        if (std::fabs(volumeValue_ - 1.0f) <= epsilon) code = kSVErrorCodeVolumeAtMaximum, write = false;
    } else if (request <= epsilon) {
        if (std::fabs(volumeValue_ - request) <= epsilon) code = kSVErrorCodeVolumeAtMinimum, write = false;
    }
    if (code != kSVErrorCodeNoError && error) *error = code;
    if (write) internalSetVolumeValue(target);
    return code == kSVErrorCodeNoError;
}

void SVDMediaServerVolumeController::internalSetVolumeValue(float value) {
    if (value == volumeValue_) return;
    volumeValue_ = value;
    platform::Value route;
    if (routingDataSource_)
        if (auto picked = routingDataSource_->pickedRouteForCategory(std::string(kSVDAVRoutingCategoryMedia)))
            route = picked->dictionary();
    platform::Error error;
    if (!audio::SystemController::shared().setVolumeForRoute(
            audio::kMediaPlaybackCategory, value, stringAt(route, audio::kAudioRouteNameKey),
            stringAt(route, audio::kRouteUIDKey), stringAt(route, audio::kRouteSubtypeKey), &error))
        platform::log::logError(SVDLogGeneral(), "Failed to set the system volume: %{public}s",
                                error.description().c_str());
}

float SVDMediaServerVolumeController::volumeFromAVController() {
    auto& controller = audio::SystemController::shared();
    if (controller.attribute(audio::kFullMuteAttribute).asBool() == true) return 0;
    return controller.volume(audio::kMediaPlaybackCategory).value_or(0);
}

void SVDMediaServerVolumeController::setUpNotifications() {
    std::weak_ptr<SVDMediaServerVolumeController> weak = weak_from_this();
    auto watch = [&](const std::string& name, void (SVDMediaServerVolumeController::*handler)()) {
        platform::notify::Token token = -1;
        if (platform::notify::registerDispatch(name, token, queue_, [weak, handler](platform::notify::Token) {
                if (auto self = weak.lock()) ((*self).*handler)();
            }) == platform::notify::kStatusOK)
            tokens_.push_back(token);
    };
    using C = audio::SystemController;
    watch(C::notificationName(audio::kSystemVolumeChangeAttribute), &SVDMediaServerVolumeController::systemVolumeDidChange);
    watch(C::notificationName(audio::kFullMuteAttribute), &SVDMediaServerVolumeController::systemMuteDidChange);
    watch(C::notificationName(audio::kEUVolumeLimitAttribute), &SVDMediaServerVolumeController::euVolumeLimitDidChange);
    watch(C::notificationName(audio::kEUVolumeLimitEnforcedAttribute),
          &SVDMediaServerVolumeController::euVolumeLimitEnforcedDidChange);
    platform::notify::Token token = -1;
    if (platform::notify::registerDispatch(audio::kMediaServicesWereResetNotification, token, queue_,
                                           [weak](platform::notify::Token) {
                                               auto self = weak.lock();
                                               if (!self) return;
                                               platform::log::logDefault(SVDLogGeneral(),
                                                                         "[VolumeController] Media services were "
                                                                         "reset; registering for notifications again.");
                                               // Not from inside the registration being cancelled.
                                               self->queue_->async([weak] {
                                                   if (auto again = weak.lock()) {
                                                       again->tearDownNotifications();
                                                       again->setUpNotifications();
                                                   }
                                               });
                                           }) == platform::notify::kStatusOK)
        tokens_.push_back(token);
}

void SVDMediaServerVolumeController::tearDownNotifications() {
    for (int token : tokens_) platform::notify::cancel(token);
    tokens_.clear();
}

void SVDMediaServerVolumeController::systemVolumeDidChange() {
    initializeVolumeLimitDataIfNecessary();
    platform::Value change = audio::SystemController::shared().attribute(audio::kSystemVolumeChangeAttribute);
    const platform::Value* volume = change.get(audio::kVolumeChangeVolumeKey);
    auto raw = volume ? volume->asDouble() : std::nullopt;
    if (!raw || std::isnan(*raw)) return;
    float v = std::clamp(static_cast<float>(*raw), 0.0f, 1.0f);
    std::string category = stringAt(change, audio::kVolumeChangeCategoryKey);
    if (volumeWarningEnabled_) {
        if (stringAt(change, audio::kVolumeChangeReasonKey) == audio::kVolumeChangeReasonCannotExceedEULimit) {
            warningState_ = kSVDVolumeWarningDeclined;
            internalSetVolumeValue(volumeLimit_);
            return;
        }
        if (v > volumeLimit_) warningState_ = kSVDVolumeWarningOverridden;
    }
    // Also while the limit applies: a cache that missed the change would compare later
    // requests with a volume the device no longer has.
    if (category == audio::kMediaPlaybackCategory || category == audio::kAudioVideoCategory) {
        volumeValue_ = v;
        postVolumeDidChange(v);
    }
}

void SVDMediaServerVolumeController::systemMuteDidChange() {
    initializeVolumeLimitDataIfNecessary();
    float v = volumeFromAVController();
    if (volumeWarningEnabled_ && warningState_ != kSVDVolumeWarningNotEnforced && v != volumeValue_)
        warningState_ = kSVDVolumeWarningArmed;
    volumeValue_ = v;
    postVolumeDidChange(v);
}

void SVDMediaServerVolumeController::euVolumeLimitDidChange() {
    initializeVolumeLimitDataIfNecessary();
    if (auto limit = audio::SystemController::shared().attribute(audio::kEUVolumeLimitAttribute).asDouble();
        limit && std::isfinite(*limit))
        volumeLimit_ = std::clamp(static_cast<float>(*limit), 0.0f, 1.0f);
}

void SVDMediaServerVolumeController::euVolumeLimitEnforcedDidChange() {
    initializeVolumeLimitDataIfNecessary();
    bool enforced = audio::SystemController::shared().attribute(audio::kEUVolumeLimitEnforcedAttribute).asBool() == true;
    if (!enforced)
        warningState_ = kSVDVolumeWarningNotEnforced;
    else if (warningState_ == kSVDVolumeWarningNotEnforced || warningState_ == kSVDVolumeWarningOverridden)
        warningState_ = kSVDVolumeWarningArmed;
}

void SVDMediaServerVolumeController::postVolumeDidChange(float volume) {
    platform::notify::NotificationCenter::defaultCenter().post(
        kSVDVolumeControllerVolumeDidChangeNotification, nullptr,
        platform::Value::dictionary({{kSVDVolumeControllerVolumeUserInfoKey, static_cast<double>(volume)}}));
}
