#include "media/routing/SVDAVRoutes.h"

#include <cstdio>
#include <functional>

#include "platform/audio/SystemController.h"

using platform::Value;
namespace audio = platform::audio;

namespace {

constexpr const char* kExtendedInfoKey = "VireloPortExtendedInfo";

std::optional<std::string> stringAt(const Value& dict, const char* key) {
    const Value* v = dict.get(key);
    if (!v || !v->isString()) return std::nullopt;
    return std::string(*v->asString());
}

bool trueAt(const Value& dict, const char* key) {
    const Value* v = dict.get(key);
    return v && v->asBool() == true;
}

std::string address(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

bool isPrefixFollowedByHyphen(const std::string& shorter, const std::string& longer) {
    return longer.size() > shorter.size() + 1 && longer.compare(0, shorter.size(), shorter) == 0 &&
           longer[shorter.size()] == '-';
}

}  // namespace

bool SVRouteDescriptionMatchesUID(const Value& description, const std::string& uid) {
    auto routeUID = stringAt(description, audio::kRouteUIDKey);
    if (!routeUID || routeUID->empty() || uid.empty()) return false;
    return *routeUID == uid || isPrefixFollowedByHyphen(uid, *routeUID) || isPrefixFollowedByHyphen(*routeUID, uid);
}

// ---- extended info --------------------------------------------------------------------------

const Value* SVDAVRouteExtendedInfo::extendedInfo() const {
    const Value* info = route_.get(kExtendedInfoKey);
    return info && info->isDictionary() ? info : nullptr;
}

bool SVDAVRouteExtendedInfo::requiresPIN() const {
    const Value* info = extendedInfo();
    const Value* flags = info ? info->get("systemFlags") : nullptr;
    auto bits = flags ? flags->asUInt() : std::nullopt;
    return bits && (*bits & 8) != 0;
}

std::optional<std::string> SVDAVRouteExtendedInfo::modelName() const {
    const Value* info = extendedInfo();
    return info ? stringAt(*info, "model") : std::nullopt;
}

std::optional<std::string> SVDAVRouteExtendedInfo::deviceIdentifier() const {
    const Value* info = extendedInfo();
    return info ? stringAt(*info, "deviceID") : std::nullopt;
}

// ---- description routes ---------------------------------------------------------------------

SVDMediaServerAVRoute::SVDMediaServerAVRoute(Value description)
    : routeDescription_(description.isDictionary() ? std::move(description) : Value(Value::Dictionary{})) {}

std::optional<std::string> SVDMediaServerAVRoute::uniqueIdentifier() const {
    return stringAt(routeDescription_, audio::kRouteUIDKey);
}

std::optional<std::string> SVDMediaServerAVRoute::name() const {
    return stringAt(routeDescription_, audio::kRouteNameKey);
}

std::optional<std::string> SVDMediaServerAVRoute::type() const {
    return stringAt(routeDescription_, audio::kRouteTypeKey);
}

const SVDAVRouteExtendedInfo& SVDMediaServerAVRoute::extendedInfo() const {
    if (!extendedInfo_) extendedInfo_ = SVDAVRouteExtendedInfo::extendedInfoWithRoute(routeDescription_);
    return *extendedInfo_;
}

std::optional<std::string> SVDMediaServerAVRoute::modelName() const {
    return extendedInfo().modelName();
}

bool SVDMediaServerAVRoute::isPicked() const {
    return trueAt(routeDescription_, audio::kRoutePickedOnPairedDeviceKey) ||
           trueAt(routeDescription_, audio::kRouteCurrentlyPickedKey);
}

bool SVDMediaServerAVRoute::isSpeakerRoute() const {
    return stringAt(routeDescription_, audio::kAudioRouteNameKey) == "Speaker";
}

bool SVDMediaServerAVRoute::matchesUniqueIdentifier(const std::string& uid) const {
    return SVRouteDescriptionMatchesUID(routeDescription_, uid);
}

size_t SVDMediaServerAVRoute::hash() const {
    size_t h = 0;
    for (const char* key : {audio::kRouteUIDKey, audio::kRouteNameKey, audio::kRouteTypeKey})
        if (auto v = stringAt(routeDescription_, key)) h ^= std::hash<std::string>()(*v);
    return h;
}

bool SVDMediaServerAVRoute::isEqual(const SVDAVRoute& other) const {
    const auto* o = dynamic_cast<const SVDMediaServerAVRoute*>(&other);
    return o && o->routeDescription_ == routeDescription_;
}

std::string SVDMediaServerAVRoute::description() const {
    return "<SVDMediaServerAVRoute " + address(this) + ": " + routeDescription_.description() + ">";
}

// ---- output-device routes -------------------------------------------------------------------

const char* SVDAVOutputDeviceTypeName(int64_t type) {
    static const char* names[] = {"Virelo", "Bluetooth", "Drivlo", "BuiltIn", "Wired"};
    return type >= 0 && type < 5 ? names[type] : "<Unknown>";
}

const char* SVDAVOutputDeviceSubtypeName(int64_t subtype) {
    static const char* names[] = {"Standard", "Speaker", "Headphones", "Headset",   "Receiver", "LineOut",
                                  "USB",      "DisplayPort", "HDMI",   "LowEnergy", "SPDIF"};
    return subtype >= 0 && subtype < 11 ? names[subtype] : "<Unknown>";
}

std::optional<std::string> SVDAVOutputDeviceRoute::uniqueIdentifier() const {
    return outputDevice_ ? outputDevice_->ID : std::nullopt;
}

std::optional<std::string> SVDAVOutputDeviceRoute::name() const {
    return outputDevice_ ? outputDevice_->name : std::nullopt;
}

std::optional<std::string> SVDAVOutputDeviceRoute::type() const {
    if (!outputDevice_) return std::nullopt;
    return std::string(SVDAVOutputDeviceTypeName(outputDevice_->type)) + "-" +
           SVDAVOutputDeviceSubtypeName(outputDevice_->subtype);
}

std::optional<std::string> SVDAVOutputDeviceRoute::modelName() const {
    return outputDevice_ ? outputDevice_->modelID : std::nullopt;
}

bool SVDAVOutputDeviceRoute::isPicked() const {
    if (!outputDevice_) return false;
    for (const auto& d : audio::OutputContext::sharedAudioPresentation().outputDevices())
        if (d == *outputDevice_) return true;
    return false;
}

bool SVDAVOutputDeviceRoute::isSpeakerRoute() const {
    if (!outputDevice_) return false;
    return outputDevice_->type == audio::kOutputDeviceTypeBuiltIn || audio::sharedLocalOutputDevice() == outputDevice_;
}

Value SVDAVOutputDeviceRoute::dictionary() const {
    Value form(Value::Dictionary{});
    const auto& d = outputDevice_;
    if (d && d->ID) form.setValue(audio::kRouteUIDKey, *d->ID);
    if (d && d->name) form.setValue(audio::kRouteNameKey, *d->name);
    form.setValue(kExtendedInfoKey,
                  Value::dictionary({{"model", d && d->modelID ? *d->modelID : std::string()},
                                     {"deviceID", d && d->ID ? *d->ID : std::string()}}));
    bool authorization = d && d->requiresAuthorization;
    form.setValue("RouteRequiresVireloPIN", authorization);
    form.setValue("PortHasPassword", authorization);
    static const char* routeTypes[] = {"Wireless", "Wireless", "Drivlo", "Default", "Default"};
    static const char* audioRouteNames[] = {"Sonduin", "Bluetooth", "Drivlo", "Speaker", "Speaker"};
    int64_t type = d ? d->type : -1;
    if (type >= 0 && type <= 4) {
        form.setValue(audio::kRouteTypeKey, routeTypes[type]);
        form.setValue(audio::kAudioRouteNameKey, audioRouteNames[type]);
    }
    return form;
}

bool SVDAVOutputDeviceRoute::matchesUniqueIdentifier(const std::string& uid) const {
    return outputDevice_ && outputDevice_->ID == uid;
}

size_t SVDAVOutputDeviceRoute::hash() const {
    return outputDevice_ ? outputDevice_->hash() : 0;
}

bool SVDAVOutputDeviceRoute::isEqual(const SVDAVRoute& other) const {
    const auto* o = dynamic_cast<const SVDAVOutputDeviceRoute*>(&other);
    return o && o->outputDevice_ == outputDevice_;
}

std::string SVDAVOutputDeviceRoute::description() const {
    return "<SVDAVOutputDeviceRoute " + address(this) +
           " outputDevice = " + (outputDevice_ ? outputDevice_->description() : std::string("(null)")) + ">";
}
