/*
 * Moves two kinds of LE event from the stack's callbacks onto the LE queue, where AppManager
 * handles them. A link parameter update carries the peer's address, which the LE connection
 * manager turns into a device identifier on that queue. A change of the local address needs no
 * such lookup and goes straight to AppManager.
 */
#include "Server/core/apps/LeStackEvents.h"

#include <algorithm>

#include "Server/core/WorkQueue.h"
#include "Server/core/apps/AppManager.h"
#include "Server/core/apps/LeServices.h"
#include "Server/platform/LogCategories.h"
#include "stack/hci/hci_connection.h"
#include "stack/hci/le_host.h"
#include "stack/le/le_adv.h"
#include "stack/le/le_events.h"

namespace {

platform::log::Log* coreLog() {
    return logHandle(LogCategory::Core);
}

// Splits the stack's flat form, type byte first, into type and address bytes. The bytes keep their
// order, and OI_LE_ADDR_SIZE - 1 of them must fit the six of LeDeviceAddress.
LeDeviceAddress addressOf(const OI_UINT8* address7) {
    LeDeviceAddress a;
    a.type = address7[0];
    std::copy(address7 + 1, address7 + OI_LE_ADDR_SIZE, a.bytes.begin());
    return a;
}

// On the LE queue: the event for the device the LE connection manager knows by that address.
template <typename F>
void forDevice(const LeDeviceAddress& address, F deliver) {
    // Address and functor are captured by value because the task outlives the callback. The lookup
    // can find nothing by then, and the event is dropped.
    lowEnergyQueue().async([address, deliver] {
        auto device = leServices().connections->deviceForAddress(address);
        if (!device) {
            platform::log::logDebug(coreLog(), "Dropping an LE event of a link without a known device");
            return;
        }
        deliver(*device);
    });
}

// The slots are positional, so the nulls keep the handler in the fourth.
const LE_GAP_CALLBACKS kGapTable = {
    nullptr,
    nullptr,
    nullptr,
    [](OI_HCI_CONNECTION* link, OI_UINT16 interval, OI_UINT16 latency, OI_UINT16 timeout, OI_UINT16) {
        forDevice(addressOf(link->le.leAddress), [=](const LeDeviceId& d) {
            AppManager::instance()->connectionParametersUpdated(d, interval, latency, timeout);
        });
    },
    nullptr,
};

// The local address rotated (stack thread): its new value goes to the apps that may see it.
void localAddressChanged() {
    OI_UINT8 current[OI_LE_ADDR_SIZE];
    LE_GAP_GetLocalAddress(current);
    LeDeviceAddress address = addressOf(current);
    lowEnergyQueue().async([address] { AppManager::instance()->localAddressChanged(address); });
}

}  // namespace

void registerLeStackEvents() {
    // Both registrations are attempted even when the first fails, and one log line reports both
    // results.
    OI_STATUS gap = LE_GAP_RegisterCallbacks(&kGapTable);
    OI_STATUS address = LE_GAP_RegisterAddressChangeCallback(localAddressChanged);
    if (gap != OI_OK || address != OI_OK)
        platform::log::logError(coreLog(), "Failed to register for LE stack events: %d %d", static_cast<int>(gap),
                                static_cast<int>(address));
}

void unregisterLeStackEvents() {
    LE_GAP_UnregisterAddressChangeCallback(localAddressChanged);
    LE_GAP_UnregisterCallbacks(&kGapTable);
}
