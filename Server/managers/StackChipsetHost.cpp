#include "Server/managers/StackChipsetHost.h"

#include <atomic>
#include <cstring>

#include "Server/core/ClassicServices.h"
#include "Server/core/MetricEvent.h"
#include "Server/core/SystemInfo.h"
#include "Server/core/apps/LeServices.h"
#include "Server/core/messaging/LeHelperServiceClient.h"
#include "Server/managers/StackEventListener.h"
#include "Server/managers/StackManager.h"
#include "Server/managers/StackManagerInternal.h"
#include "Server/platform/Chipset.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/LogCategories.h"
#include "stack/classic/devmgr.h"
#include "stack/hci/hci_connection.h"
#include "stack/runtime/stackwrapper.h"


namespace {

class StackChipsetHost : public ChipsetHost {
  public:
    bool isStackReady() override {
        StackManager* m = g_activeStackManager.load();
        return m && m->state() == STACK_READY;
    }
    OI_STATUS waitForVscCompletion(uint32_t index) override {
        StackManager* m = g_activeStackManager.load();
        return m ? static_cast<OI_STATUS>(m->waitForVscCompletion(index)) : OI_FAIL;
    }
    void requestControllerReset(OI_STATUS status, const std::string& reason) override {
        if (StackManager* m = g_activeStackManager.load()) m->requestControllerReset(status, reason.c_str());
    }
    void vscCommandComplete(OI_STATUS status, uint32_t index) override {
        StackManager::vscCommandComplete(status, index);
    }
    unsigned deviceModelCode() override { return getDeviceModelCode(); }
    int deviceClassCode() override { return SystemInfo::instance()->getClassOfDevice(); }
    // The LE connection manager finds the link's device and moves the event to its queue.
    void remoteSleepState(OI_HCI_CONNECTION* link, bool awake) override {
        leServices().connections->reportDeviceState(link, awake);
    }
    void rssiThresholdCrossed(OI_HCI_CONNECTION* link, bool low, int8_t rssi) override {
        leServices().connections->reportRssiThreshold(link, low, rssi);
    }
    bool leHandleOf(const std::array<uint8_t, 16>& device, uint16_t& handle) override {
        OI_HCI_CONNECTION* link = leServices().connections->linkOf(device);
        if (!link) return false;
        const bool held = OI_StackLock_HeldByCaller();
        if (!held) OI_StackLock();
        handle = link->lmHandle;
        if (!held) OI_StackUnlock();
        return true;
    }
    // The companion learns the controller's piconet clock through the LE helper.
    void piconetClock(uint32_t clock, uint32_t phase) override {
        LeHelperServiceClient::instance()->notifyPiconetClock(clock, phase);
    }
    // The controller's error byte of a failed transport switch: a firmware error of kind 2.
    void transportSwitchFailed(uint8_t status) override { StackManager::instance()->reportFirmwareError(status); }
    void qobLinkInfo(int kind, const uint8_t* record, uint16_t length) override {
        LinkInfoMetricRecord report;
        report.kind = kind;
        report.event = record;
        report.eventLength = length;
        submitLinkInfo(report);
    }
};

class DebugSettingsListener : public StackEventListener {
  public:
    void stackDidStart() override {
        std::string version;
        if (SystemInfo::instance()->getOSVersionString(version) == 0) DebugSettings::setSoftwareVersion(version);
        DebugSettings::instance()->stackDidStart();
    }
    void stackWillStop() override { DebugSettings::instance()->stackWillStop(); }
};

// What the client interfaces ask of the chipset (antenna diversity, Bluetooth sync, the raw
// RSSI of a classic link); 2 on a device without a known controller.
class ChipsetServices : public ChipsetApi {
  public:
    void startBluetoothSync(const LeDeviceId& peer, uint16_t period) override {
        Chipset* chipset = Chipset::instance();
        int r = chipset ? chipset->btSync(peer, period) : 2;
        if (r != 0) platform::log::logError(coreLog(), "Bluetooth sync with period %u failed: %d", period, r);
    }
    int antennaDiversity(const AntennaDiversityRequest& p, uint8_t* response, uint8_t& length, bool) override {
        Chipset* chipset = Chipset::instance();
        uint16_t n = length;
        length = 0;
        if (!chipset) return 2;
        int r = chipset->setAntennaDiversity(p.action, p.connHandle, p.antennaDiversityEnable, p.diversityRssiThreshold,
                                             p.rssiSwitchThreshold, p.switchDecisionDuration, p.deepFadingTimeout,
                                             p.packetOnFavorite, p.rssiFav, p.rssiBak, p.instantRssiFav,
                                             p.instantRssiBak, n, response);
        length = static_cast<uint8_t>(n);
        return r;
    }
    int readRawRssi(const BdAddr& address, int8_t& rssi) override {
        Chipset* chipset = Chipset::instance();
        if (!chipset) return 2;
        BD_ADDR bd;
        std::memcpy(bd.addr, address.data(), address.size());
        uint16_t handle = 0;
        {
            OI_StackLock();
            OI_HCI_CONNECTION* link = nullptr;
            OI_STATUS s = OI_DEVMGR_GetAclHandleFromAddr(&bd, &link);
            if (s == OI_OK && link) handle = link->lmHandle;
            OI_StackUnlock();
            if (s != OI_OK) return s;
            if (!link) return OI_STATUS_INVALID_PARAMETERS;
        }
        return chipset->readRawRssi(handle, rssi);
    }

  private:
    static platform::log::Log* coreLog() { return logHandle(LogCategory::Core); }
};

}  // namespace

void installStackChipsetHost() {
    static StackChipsetHost* host = new StackChipsetHost();
    ChipsetHost::install(host);
    static ChipsetServices* services = new ChipsetServices();
    installChipset(services);
}

StackEventListener* debugSettingsStackListener() {
    static DebugSettingsListener* listener = new DebugSettingsListener();
    return listener;
}
