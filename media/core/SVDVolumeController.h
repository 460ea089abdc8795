#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "media/core/SVDAVRouting.h"
#include "platform/queue/Queue.h"

inline constexpr const char* kSVDVolumeControllerVolumeDidChangeNotification =
    "SVDVolumeControllerVolumeDidChangeNotification";
inline constexpr const char* kSVDVolumeControllerVolumeUserInfoKey = "SVDVolumeControllerVolumeUserInfoKey";

// Warning states of the regional volume limit.
enum SVDVolumeWarningState : uint32_t {
    kSVDVolumeWarningNotEnforced = 0,
    kSVDVolumeWarningArmed = 1,
    kSVDVolumeWarningHeldAtLimit = 2,
    kSVDVolumeWarningOverridden = 3,
    kSVDVolumeWarningDeclined = 4,
};

// The device's media volume as the daemon's clients see it. This base keeps its fields and
// changes nothing; create() hands out the one over the audio system's controller.
class SVDVolumeController {
  public:
    explicit SVDVolumeController(std::shared_ptr<SVDAVRoutingDataSource> dataSource)
        : routingDataSource_(std::move(dataSource)) {}
    virtual ~SVDVolumeController() = default;
    static std::shared_ptr<SVDVolumeController> create(std::shared_ptr<SVDAVRoutingDataSource> dataSource,
                                                       std::shared_ptr<platform::queue::Queue> queue =
                                                           platform::queue::Queue::main());

    virtual float currentVolume() { return currentVolume_; }
    virtual bool volumeWarningEnabled() { return volumeWarningEnabled_; }
    virtual float volumeLimit() { return volumeLimit_; }
    virtual uint32_t warningState() { return warningState_; }
    virtual void setWarningState(uint32_t state) { warningState_ = state; }
    // False with `error` (a media-remote error number) when the request was held at the limit
    // (17), the volume is already at its maximum (19) or minimum (20), or the value is not a
    // number (5); false without an error when nothing can be set.
    virtual bool setVolume(float volume, std::optional<uint64_t>* error);
    bool adjustVolumeWithStepAmount(float step, std::optional<uint64_t>* error);

  protected:
    bool volumeWarningEnabled_ = false;
    std::shared_ptr<SVDAVRoutingDataSource> routingDataSource_;
    float currentVolume_ = 0;
    float volumeLimit_ = 1;
    uint32_t warningState_ = 0;
};

// Over the audio system's controller: a cached volume, the regional limit and its warning,
// writes on the picked media route, and one in-process notification per change. Runs on
// `queue` (the main queue in the daemon).
class SVDMediaServerVolumeController : public SVDVolumeController,
                                       public std::enable_shared_from_this<SVDMediaServerVolumeController> {
  public:
    static std::shared_ptr<SVDMediaServerVolumeController> create(std::shared_ptr<SVDAVRoutingDataSource> dataSource,
                                                                  std::shared_ptr<platform::queue::Queue> queue);
    ~SVDMediaServerVolumeController() override;

    float currentVolume() override;
    bool volumeWarningEnabled() override;
    float volumeLimit() override;
    uint32_t warningState() override;
    bool setVolume(float volume, std::optional<uint64_t>* error) override;

  private:
    SVDMediaServerVolumeController(std::shared_ptr<SVDAVRoutingDataSource> dataSource,
                                   std::shared_ptr<platform::queue::Queue> queue)
        : SVDVolumeController(std::move(dataSource)), queue_(std::move(queue)) {}
    void initializeVolumeLimitDataIfNecessary();
    float volumeFromAVController();
    void internalSetVolumeValue(float value);
    void setUpNotifications();
    void tearDownNotifications();
    void systemVolumeDidChange();
    void systemMuteDidChange();
    void euVolumeLimitDidChange();
    void euVolumeLimitEnforcedDidChange();
    void postVolumeDidChange(float volume);

    std::shared_ptr<platform::queue::Queue> queue_;
    float volumeValue_ = 0;
    bool volumeLimitDataInitialized_ = false;
    std::vector<int> tokens_;
};
