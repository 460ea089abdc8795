#pragma once

#include <memory>
#include <optional>
#include <string>

#include "media/core/SVDAVRouting.h"
#include "platform/audio/OutputDevices.h"

// The streaming-specific part of a route description ("VireloPortExtendedInfo").
class SVDAVRouteExtendedInfo {
  public:
    explicit SVDAVRouteExtendedInfo(platform::Value route) : route_(std::move(route)) {}
    static std::shared_ptr<SVDAVRouteExtendedInfo> extendedInfoWithRoute(const platform::Value& route) {
        return std::make_shared<SVDAVRouteExtendedInfo>(route);
    }
    const platform::Value& route() const { return route_; }
    // Bit 3 (8) of "systemFlags".
    bool requiresPIN() const;
    std::optional<std::string> modelName() const;
    std::optional<std::string> deviceIdentifier() const;
    bool canBeDefaultRoute() const { return false; }
    bool canBeSystemDefaultRoute() const { return false; }
    bool inputRoute() const { return false; }
    bool outputRoute() const { return false; }

  private:
    const platform::Value* extendedInfo() const;
    platform::Value route_;
};

// A route given by its description, as the audio system reports it.
class SVDMediaServerAVRoute : public SVDAVRoute {
  public:
    explicit SVDMediaServerAVRoute(platform::Value description);
    std::optional<std::string> uniqueIdentifier() const override;
    std::optional<std::string> name() const override;
    std::optional<std::string> type() const override;
    std::optional<std::string> modelName() const override;
    bool isPicked() const override;
    bool isSpeakerRoute() const override;
    platform::Value dictionary() const override { return routeDescription_; }
    bool matchesUniqueIdentifier(const std::string& uid) const override;
    size_t hash() const override;
    bool isEqual(const SVDAVRoute& other) const override;
    std::string description() const override;
    const SVDAVRouteExtendedInfo& extendedInfo() const;

  private:
    platform::Value routeDescription_;
    mutable std::shared_ptr<SVDAVRouteExtendedInfo> extendedInfo_;
};

// A route given by one of the audio system's output devices.
class SVDAVOutputDeviceRoute : public SVDAVRoute {
  public:
    explicit SVDAVOutputDeviceRoute(std::optional<platform::audio::OutputDevice> device)
        : outputDevice_(std::move(device)) {}
    const std::optional<platform::audio::OutputDevice>& outputDevice() const { return outputDevice_; }
    std::optional<std::string> uniqueIdentifier() const override;
    std::optional<std::string> name() const override;
    std::optional<std::string> type() const override;
    std::optional<std::string> modelName() const override;
    bool isPicked() const override;
    bool isSpeakerRoute() const override;
    platform::Value dictionary() const override;
    bool matchesUniqueIdentifier(const std::string& uid) const override;
    size_t hash() const override;
    bool isEqual(const SVDAVRoute& other) const override;
    std::string description() const override;
    std::shared_ptr<SVDAVRouteExtendedInfo> extendedInfo() const {
        return SVDAVRouteExtendedInfo::extendedInfoWithRoute(dictionary());
    }

  private:
    std::optional<platform::audio::OutputDevice> outputDevice_;
};

// Names of the output-device types and subtypes ("<Unknown>" for others).
const char* SVDAVOutputDeviceTypeName(int64_t type);
const char* SVDAVOutputDeviceSubtypeName(int64_t subtype);

// Whether a route description names the route of `uid`: its route UID equals it, or one of the
// two is the other followed by "-" and a suffix (a device UID beside the UID of one of its
// routes, such as "<device>-screen").
bool SVRouteDescriptionMatchesUID(const platform::Value& description, const std::string& uid);
