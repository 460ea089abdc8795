#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/core/SVDAVRouting.h"
#include "media/routing/SVDAVRoutes.h"
#include "platform/audio/OutputDevices.h"
#include "platform/queue/Queue.h"

// Route status numbers: 0 OK, 1 and 2 a password is needed, 3 busy, 4 out of range, 5 other.
int32_t SVDAVRouteStatusForPortStatus(int64_t portStatus);

// How a picked route's UID names an output device: the UID less a known context suffix
// ("-virelo", "-tacl", "-tsco": system audio, type 2; "-screen": system screen, type 3), else
// the whole UID with context type 0.
struct SVDAVOutputDeviceUID {
    std::string deviceUID;
    int contextType = 0;
};
SVDAVOutputDeviceUID SVDAVSplitRouteUID(const std::string& uid);
// "Unknown", "SharedAudioPresentation", "SharedSystemAudio", "SharedSystemScreen",
// "JubrelAudio", "Auxiliary", else "<Unknown>".
const char* SVDAVOutputContextTypeName(int type);

// Merges the discovery modes of every data source into the audio system's one mode.
class SVDMediaServerStateCoordinator {
  public:
    static SVDMediaServerStateCoordinator& sharedCoordinator();
    void setDiscoveryMode(uint32_t mode, const SVDAVRoutingDataSource* dataSource);
    void clearDiscoveryMode(const SVDAVRoutingDataSource* dataSource);
    uint32_t currentDiscoveryMode() const { return 0; }

  private:
    SVDMediaServerStateCoordinator();
    void updateSystemDiscoveryMode();  // on the queue
    std::shared_ptr<platform::queue::Queue> serialQueue_;
    std::map<uintptr_t, uint32_t> modes_;
};

// A search for output devices by UID, bounded in time: it looks at the devices the audio system
// has and at each change of them, and ends once, with the devices found or an error (26 when
// the time ran out, 25 when cancelled). Callbacks run on the queue it was begun with.
class SVAVReconnaissanceSession : public std::enable_shared_from_this<SVAVReconnaissanceSession> {
  public:
    using Completion = std::function<void(std::vector<platform::audio::OutputDevice>, std::optional<uint64_t> error)>;
    static std::shared_ptr<SVAVReconnaissanceSession> create(std::vector<std::string> outputDeviceUIDs,
                                                             uint32_t features);
    ~SVAVReconnaissanceSession();
    // Weak matching also takes a device whose ID differs only in letter case.
    void setUseWeakMatching(bool weak) { weakMatching_ = weak; }
    void begin(double timeoutSeconds, std::shared_ptr<platform::queue::Queue> queue, Completion completion);
    void cancel();

  private:
    SVAVReconnaissanceSession() = default;
    void look();
    void finish(std::vector<platform::audio::OutputDevice> devices, std::optional<uint64_t> error);
    bool matches(const platform::audio::OutputDevice& device) const;

    std::vector<std::string> uids_;
    bool weakMatching_ = false;
    bool running_ = false;
    int token_ = -1;
    uint64_t generation_ = 0;
    std::shared_ptr<platform::queue::Queue> queue_;
    Completion completion_;
};

// Picks routes by setting output devices on the audio system's output contexts.
class SVDOutputDeviceRoutingDataSource : public SVDAVRoutingDataSource,
                                         public std::enable_shared_from_this<SVDOutputDeviceRoutingDataSource> {
  public:
    using SVDAVRoutingDataSource::pickableRoutesForCategory;
    using SVDAVRoutingDataSource::pickedRouteForCategory;
    using SVDAVRoutingDataSource::setPickedRoute;
    explicit SVDOutputDeviceRoutingDataSource(std::shared_ptr<platform::queue::Queue> queue);
    Routes pickableRoutesForCategory(const std::optional<std::string>& category, uint32_t source) override;
    std::shared_ptr<SVDAVRoute> pickedRoute() override;
    std::shared_ptr<SVDAVRoute> pickedRouteForCategory(const std::optional<std::string>& category,
                                                       uint32_t source) override;
    bool setPickedRoute(const std::shared_ptr<SVDAVRoute>& route, const std::optional<std::string>& password,
                        uint32_t source) override;
    bool setPickedSystemRoute(const std::shared_ptr<SVDAVRoute>& route, const std::optional<std::string>& password,
                              uint32_t source) override;
    bool resetPickedRouteForSource(uint32_t source) override;
    bool resetPickedSystemRouteForSource(uint32_t source) override;
    bool unpickVireloRoutes() override;
    uint32_t discoveryMode() override;
    void setDiscoveryMode(uint32_t mode) override;
    uint32_t externalScreenType() override { return 0; }
    bool currentRouteSupportsVolumeControl() override;
    size_t activeSearchCount() const { return activeSearches_.size(); }

  private:
    std::shared_ptr<platform::queue::Queue> queue_;
    std::vector<std::shared_ptr<SVAVReconnaissanceSession>> activeSearches_;
};

// The device's routes as the audio system's controller reports them; picks go through an
// output-device source. The controller's notifications are handled on `queue`.
class SVDMediaServerAVRoutingDataSource : public SVDAVRoutingDataSource,
                                          public std::enable_shared_from_this<SVDMediaServerAVRoutingDataSource> {
  public:
    using SVDAVRoutingDataSource::pickableRoutesForCategory;
    using SVDAVRoutingDataSource::pickedRouteForCategory;
    using SVDAVRoutingDataSource::setPickedRoute;
    static std::shared_ptr<SVDMediaServerAVRoutingDataSource> create(
        std::shared_ptr<platform::queue::Queue> queue = platform::queue::Queue::main());
    ~SVDMediaServerAVRoutingDataSource() override;

    Routes pickableRoutesForCategory(const std::optional<std::string>& category, uint32_t source) override;
    std::shared_ptr<SVDAVRoute> pickedRoute() override;
    std::shared_ptr<SVDAVRoute> pickedRouteForCategory(const std::optional<std::string>& category,
                                                       uint32_t source) override;
    bool setPickedRoute(const std::shared_ptr<SVDAVRoute>& route, const std::optional<std::string>& password,
                        uint32_t source) override;
    bool setPickedSystemRoute(const std::shared_ptr<SVDAVRoute>& route, const std::optional<std::string>& password,
                              uint32_t source) override;
    bool resetPickedRouteForSource(uint32_t source) override;
    bool resetPickedSystemRouteForSource(uint32_t source) override;
    bool unpickVireloRoutes() override;
    void setDiscoveryMode(uint32_t mode) override;
    uint32_t externalScreenType() override;
    bool currentRouteSupportsVolumeControl() override;
    const std::shared_ptr<SVDOutputDeviceRoutingDataSource>& oddsShimDataSource();

  private:
    explicit SVDMediaServerAVRoutingDataSource(std::shared_ptr<platform::queue::Queue> queue)
        : queue_(std::move(queue)) {}
    void startObserving();
    void stopObserving();
    void post(const char* name, platform::Value userInfo = {});
    void portStatusDidChange();
    void mediaServicesWereReset();

    std::shared_ptr<platform::queue::Queue> queue_;
    std::vector<int> tokens_;
    bool registeredWithCoordinator_ = false;
    std::shared_ptr<SVDOutputDeviceRoutingDataSource> oddsShimDataSource_;
};
