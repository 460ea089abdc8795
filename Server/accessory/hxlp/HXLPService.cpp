#include <functional>
#include <mutex>

#include "Server/accessory/hxlp/HXLPProfile.h"
#include "Server/accessory/hxlp/HXLPProfileInternal.h"
#include "Server/audio/EarbudState.h"
#include "Server/core/ClassicServices.h"
#include "Server/core/SystemInfo.h"
#include "Server/managers/ServiceManager.h"
#include "Server/pairing/QuaspPairingManager.h"
#include "Server/platform/Fatal.h"

using namespace hxlp_internal;

namespace {

constexpr uint16_t kProtocolDescriptorList = 0x0004;

// What the companion link and the audio plug-in reach the profile through (the daemon core
// does not link the accessory code).
class HxlpProfileBridge : public HxlpProfileApi {
  public:
    void setUnpairInitiatedByCompanion(const BdAddr&) override {
        HXLPProfile::instance()->setUnpairInitiatedByCompanion(true);
    }
    void classicPairStateReceived(const BdAddr& a, uint8_t state) override {
        if (Device* d = device(a)) HXLPProfile::instance()->handlePairStateResponse(d, state);
    }
    void storeLinkKeyResultReceived(const BdAddr& a, uint8_t result) override {
        if (Device* d = device(a)) HXLPProfile::instance()->handleLinkKeyStoreResult(d, result);
    }
    void primaryBudSideReceived(const BdAddr& a, uint8_t side) override {
        if (Device* d = device(a)) HXLPProfile::instance()->handlePrimaryBudSideFromCompanion(d, side);
    }
    void companionLinkChanged(const LeDeviceId& peer, bool up) override {
        if (up)
            HXLPProfile::instance()->companionLinkConnected(peer);
        else
            HXLPProfile::instance()->companionLinkDisconnected(peer);
    }
    void setInEarDetection(const BdAddr& a, bool enabled) override {
        if (Device* d = device(a)) HXLPProfile::instance()->setInEarDetection(d, enabled);
    }
    void setMicMode(const BdAddr& a, uint8_t mode) override {
        if (Device* d = device(a)) HXLPProfile::instance()->setMicMode(d, mode);
    }
    void setDoubleTapAction(const BdAddr& a, uint32_t action) override {
        if (Device* d = device(a)) HXLPProfile::instance()->setDoubleTapAction(d, action);
    }
    void setConnectionOwnership(const std::string& address, bool owns) override {
        HXLPProfile::instance()->setConnectionOwnership(address, owns);
    }

  private:
    static Device* device(const BdAddr& a) {
        BD_ADDR address{};
        std::copy(a.begin(), a.end(), address.addr);
        return DeviceManager::instance()->getDevice(address, true);
    }
};

// The cloud's settings and keys for an accessory. They arrive with the Quasp pairing manager's
// lock held, which the profile's own sends take after its mutex and the stack lock: run on the
// service's queue instead, so the locks are never taken in the other order.
void onServiceQueue(std::function<void(HXLPProfile&)> body) {
    HXLPService::instance()->getWorkQueue()->async([body = std::move(body)] { body(*HXLPProfile::instance()); });
}

QuaspProfilePeers quaspPeers() {
    QuaspProfilePeers p;
    p.supportsDevice = [](Device* d) { return HXLPProfile::instance()->supportsDevice(d); };
    p.updateQuaspKeys = [](Device* d) { onServiceQueue([d](HXLPProfile& h) { h.updateQuaspKeys(d); }); };
    p.setDoubleTapAction = [](Device* d, uint32_t v) {
        onServiceQueue([d, v](HXLPProfile& h) { h.setDoubleTapAction(d, v); });
    };
    p.setDoubleTapActionEx = [](Device* d, uint32_t left, uint32_t right) {
        onServiceQueue([d, left, right](HXLPProfile& h) {
            h.setDoubleTapActionEx(d, static_cast<uint8_t>(left), static_cast<uint8_t>(right));
        });
    };
    p.setMicMode = [](Device* d, uint32_t v) {
        onServiceQueue([d, v](HXLPProfile& h) { h.setMicMode(d, static_cast<uint8_t>(v)); });
    };
    p.setInEarDetection = [](Device* d, bool v) { onServiceQueue([d, v](HXLPProfile& h) { h.setInEarDetection(d, v); }); };
    return p;
}

}  // namespace

HXLPService* HXLPService::instance() {
    static std::once_flag once;
    static HXLPService* service = nullptr;
    std::call_once(once, [] { service = new HXLPService(); });
    return service;
}

HXLPService::HXLPService() : Service("HXLPService", kServiceMask), profile_(HXLPProfile::instance()) {
    registerProfile(profile_);
}

HXLPService::~HXLPService() = default;

int HXLPService::start() {
    platform::log::logDefault(hxlpLog(), "HXLPService start");
    return Service::start();
}

int HXLPService::stop() {
    platform::log::logDefault(hxlpLog(), "HXLPService stop");
    return Service::stop();
}

void HXLPService::updateServiceSupport(Device* device) {
    if (!device) return;
    int32_t level = kServiceSupportUnknown;
    if (device->hasSdpRecords())
        level = device->hasSdpAttribute(hxlpServiceElement(), kProtocolDescriptorList) ? kServiceSupportSupported
                                                                                        : kServiceSupportUnsupported;
    device->setServiceSupport(kServiceMask, level, PropertyTime::now());
}

int HXLPService::hasServiceRecord(Device* device, bool& found) {
    found = false;
    if (!device || !device->hasSdpRecords()) return 0;
    if (!device->hasSdpAttribute(hxlpServiceElement(), kProtocolDescriptorList)) return 0;
    found = true;
    return 1;
}

void installHXLPProfileComponent() {
    // The service manager logs "Supporting service HXLP Client" when it takes the service.
    if (SystemInfo::instance()->isServiceSupported(HXLPService::kServiceMask))
        if (ServiceManager* services = ServiceManager::instance()) services->addService(HXLPService::instance());
    setStatedumpFunction(StatedumpSlot::HXLPProfile, [] { HXLPProfile::instance()->statedump(); });
    static HxlpProfileBridge bridge;
    installHxlpProfile(&bridge);
    // The audio profiles read the buds' in-ear state for their audio devices.
    EarbudStateSource earbuds;
    earbuds.supportsInEarDetection = [](Device* d) { return HXLPProfile::instance()->supportsInEarDetection(d); };
    earbuds.isInEarDetectionEnabled = [](Device* d) { return HXLPProfile::instance()->isInEarDetectionEnabled(d); };
    earbuds.primaryInEarStatus = [](Device* d) { return HXLPProfile::instance()->getPrimaryInEarStatus(d); };
    earbuds.secondaryInEarStatus = [](Device* d) { return HXLPProfile::instance()->getSecondaryInEarStatus(d); };
    earbuds.primaryBudSide = [](Device* d) { return HXLPProfile::instance()->getPrimaryBudSide(d); };
    earbuds.remoteStreamState = [](Device* d) { return HXLPProfile::instance()->getRemoteStreamState(d); };
    setEarbudStateSource(earbuds);
    setQuaspProfilePeers(quaspPeers());
}
