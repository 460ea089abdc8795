#include "Server/core/Composition.h"

#include <algorithm>
#include <vector>

#include "Server/accessory/AccessoryManager.h"
#include "Server/accessory/AppInteraction.h"
#include "Server/audio/A2DPProfile.h"
#include "Server/audio/A2DPService.h"
#include "Server/audio/RemoteClient.h"
#include "Server/core/Locks.h"
#include "Server/core/WorkQueue.h"
#include "Server/core/apps/AppManager.h"
#include "Server/core/apps/AppsComponent.h"
#include "Server/core/apps/LeServices.h"
#include "Server/core/apps/LeStackEvents.h"
#include "Server/core/messaging/ScalablePipeApi.h"
#include "Server/gatt/GattGateway.h"
#include "Server/gatt/GattServer.h"
#include "Server/handsfree/HandsfreeService.h"
#include "Server/handsfree/HidService.h"
#include "Server/handsfree/TelephonyManager.h"
#include "Server/le/LeBroadcaster.h"
#include "Server/le/LeObserver.h"
#include "Server/le/RestorationUnlockListener.h"
#include "Server/links/BTLinkManager.h"
#include "Server/links/ScalablePipe.h"
#include "Server/managers/Device.h"
#include "Server/managers/ManagersComponent.h"
#include "Server/managers/PowerManager.h"
#include "Server/managers/StackManager.h"
#include "Server/pairing/KeyStore.h"
#include "Server/pairing/LeSecurityManager.h"
#include "Server/pairing/PairingAgent.h"
#include "Server/pairing/QuaspPairingManager.h"
#include "Server/pairing/SecurityManager.h"
#include "Server/platform/clients/PlatformClients.h"
#include "Server/serial/BrailleService.h"

namespace {

// The power manager as the LE side sees it, and its state changes carried to the
// application manager and the scalable-pipe manager on the LE queue.
class LePowerBridge : public LePowerApi, public PowerEventListener {
  public:
    int32_t powerState() override { return PowerManager::instance()->getPowerState(); }
    bool isBlacklistModeEnabled() override { return StackManager::instance()->isBlacklistModeEnabled(); }
    void powerEvent(int32_t kind, int32_t state) override {
        lowEnergyQueue().sync([kind, state] {
            AppManager::instance()->powerStateChanged(kind, state);
            scalablePipeManager()->powerStateChanged(state);
        });
    }
};

// The stack's LE events that reach the apps directly, registered for each run of the stack.
class LeStackEventsBridge : public StackEventListener {
  public:
    void stackWillStart() override {
        StackLockGuard lock;
        registerLeStackEvents();
    }
    void stackWillStop() override {
        StackLockGuard lock;
        unregisterLeStackEvents();
    }
};

void listenToTelephony(TelephonyEventListener* listener, bool add) {
    TelephonyManager* t = TelephonyManager::instance();
    add ? t->addListener(listener) : t->removeListener(listener);
}

}  // namespace

void installTethradComponents() {
    installManagersComponent();
    installA2DPComponent();
    installRemoteComponent();
    // Offered only where the service set (or the debug setting ServiceSettings/handsfree) holds bit 0x1.
    installHandsfreeComponent();
    // Offered only where the service set (or ServiceSettings/hid) holds bit 0x20.
    installHidComponent();
    // Offered only where the service set (or ServiceSettings/braille) holds bit 0x2000.
    installBrailleComponent();
    installAppsComponent();
    installAppInteractionComponent();
    installAccessoryComponent();
    installRestorationUnlockListener();
    // The LE security owner: root keys, the stack's SMP tables, the LE keys and the resolving cache.
    installLeSecurityManagerComponent();
    // Where the security managers will keep their keys; its state dump shows what the keychain holds.
    installKeyStore();
    // The classic security and pairing managers; the Quasp pairing manager joins their slot.
    installClassicPairing();
    // Dormant unless the device kind or the debug setting LE/QuaspPairing turns it on.
    installQuaspPairingManager();
    // Clients take part in classic pairing through the shared pairing agent.
    installPairingAgentRoutines();
    installPlatformClientsComponent();
    // Telephony comes up with its first listener; the slot starts the metrics link.
    TelephonyManager::installComponent();
    // The A2DP transmit power and the controller's coexistence (where a cellular radio is) follow
    // the cellular transmitter through the telephony manager.
    A2DPProfile::setTelephonyListenerHook(listenToTelephony);
    StackManager::setTelephonyLink({listenToTelephony, [](bool* started) {
                                        return TelephonyManager::instance()->getTransmitState(started);
                                    }});
    installLeComponent();
    // The earbuds' payload keys, read for the observer at each stack start.
    LeObserver::instance()->setPayloadKeySource([] {
        std::vector<LeObserver::PayloadKeyRead> reads;
        std::vector<Device*> devices;
        KeyStore::instance()->getPairedDevices(devices);
        for (Device* d : devices) {
            if (!d) continue;
            LeObserver::PayloadKeyRead read;
            std::copy(d->address().addr, d->address().addr + 6, read.address.bytes.begin());
            read.result = KeyStore::instance()->readQuaspKeys(d, 3, read.key.data());
            reads.push_back(read);
        }
        return reads;
    });
    installGattComponent();
    // Applications' pipes to the companion; the manager joins the stack's listeners at start-up.
    installScalablePipeComponent();
    // Audio links: diversity, link-quality reports, the adaptive bitrate, the power targets.
    installLinkManagerComponent();
    StackManager::instance()->addListener(GattGateway::instance());
    // The gateway and the server share the ATT layer: whichever starts first brings it up and
    // the other finds it up, so their order does not matter.
    installGattServerComponent();
    static LePowerBridge* power = new LePowerBridge();
    installLePower(power);
    PowerManager::instance()->addListener(power);
    static LeStackEventsBridge* leEvents = new LeStackEventsBridge();
    StackManager::instance()->addListener(leEvents);
}
