#pragma once

#include <functional>

// The managers the session manager starts, in the fixed start-up order. Each manager's
// component installs its hooks when it is built (its accessor creates the manager; init and
// shutdown start and stop it); a slot without hooks is skipped. The debug settings and the
// callback manager are started by the session manager itself.
enum class ManagerSlot {
    LocalDevice,
    SecurityManager,
    PairingManager,
    DeviceManager,
    ConnectionManager,
    ServiceManager,
    DiscoveryManager,
    TelephonyManager,
    CoexistenceFacade,
    StackManager,
    AccessoryManager,
    SdpManager,
    LeDeviceManager,
    LeSecurityNotifications,
    LeConnectionManager,
    LeBroadcaster,
    LeObserver,
    GattGapService,
    ApplicationManager,
    ScalablePipeManager,
    LeL2capChannelManager,
    LinkManager,
    PowerManager,
    Count
};

struct ManagerHooks {
    std::function<void()> init;
    std::function<void()> shutdown;
};

void setManagerHooks(ManagerSlot slot, ManagerHooks hooks);
ManagerHooks managerHooks(ManagerSlot slot);

// The last start-up step: the root keys are read (Server/pairing/RootKeys installs the read);
// a non-zero result is a restart reason. Without a hook installed the step answers 0.
void setReadRootKeysHook(std::function<int()> hook);
int runReadRootKeys();

// Whether the device charges wirelessly, as the link manager last saw it (the profiles read
// it when they set the controller's power mode at stream start). False without a query.
void setWirelessChargingQuery(std::function<bool()> query);
bool isWirelessCharging();
bool hasWirelessChargingQuery();
