#pragma once

// The local LE address and LE GAP's advertising: the address table (public, static random,
// non-resolvable and resolvable private), the address in use and its automatic rotation with
// its hold, LE GAP's initialisation for the daemon's broadcaster, the Flags value at the head
// of every advertisement, and starting and stopping one or two instances on top of the
// advertising manager (le_multiadv.h). Stack thread, stack lock held.

#include "stack/hci/le_host.h"
#include "stack/le/le_multiadv.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

enum : OI_UINT8 {
    LE_ADDR_PUBLIC = 0,
    LE_ADDR_STATIC_RANDOM = 1,
    LE_ADDR_NON_RESOLVABLE = 2,
    LE_ADDR_RESOLVABLE = 3,
};

// The private address in use rotates this often (dispatcher ticks of 100 ms: 15 minutes).
#define LE_GAP_ADDRESS_ROTATION_TICKS 9000
// A limited-discoverable instance advertises this long (30 s).
#define LE_GAP_LIMITED_ADV_TICKS 300

// One advertising instance as the caller describes it.
typedef struct {
    OI_UINT8 limited;          // 0 general discoverable, else limited (stops after 30 s)
    OI_UINT8 advertisingType;  // 0 connectable undirected, 1 connectable directed, 2 scannable, 3 non-connectable
    OI_UINT16 interval;        // 0.625 ms units, minimum and maximum; 0 the default; 0x4000 or more: skipped
    OI_UINT8 includeTxPower;   // 1 adds the Tx Power Level structure
    OI_UINT8 advData[31];      // AD structures
    OI_UINT8 advDataLength;
    OI_UINT8 scanRspData[31];
    OI_UINT8 scanRspDataLength;
} LE_ADV_INSTANCE_PARAMS;

// ---- addresses ----
// Fills the address table at LE GAP's enable: public from the controller, a fresh static
// random address, a non-resolvable private one, the public one in use.
void LE_GAP_AddressesInit(const OI_UINT8 publicAddress[6]);
// Fills the table entry of type; 4043 above 3; a resolvable address needs the local IRK.
OI_STATUS LE_GAP_GenerateAddress(OI_UINT8 type);
// A fresh non-resolvable private address (7 bytes, type random) that is neither all zeros
// nor all ones in its random part nor the public address.
void LE_GAP_MakeNonResolvableAddress(OI_UINT8 out[7]);
void LE_GAP_GetLocalAddress(OI_UINT8 out[7]);
void LE_GAP_GetPublicAddress(OI_UINT8 out[7]);
// The address table entry of a type (0 to 3), or null.
const OI_UINT8* LE_GAP_AddressEntry(OI_UINT8 type);
OI_UINT8 LE_GAP_GetCurrentAddressType(void);
OI_BOOL LE_GAP_PeripheralPrivacyEnabled(void);
// Rotation of the private address: held while hold is 1; hold 0 rotates at once.
void LE_GAP_HoldPrivateAddress(OI_UINT8 hold);
void LE_GAP_RefreshPrivateAddress(void);
// Where random bytes come from (null: the platform's generator); for tests.
typedef void (*LE_GAP_RANDOM_FUNC)(OI_UINT8* buffer, OI_UINT16 length);
void LE_GAP_SetRandomSource(LE_GAP_RANDOM_FUNC source);

// ---- initialisation for the daemon's broadcaster ----
// addressType 0 to 3 (4035 above); autoRefresh rotates private addresses; multiAdvertising 1
// creates the two vendor instances first. initCallback(status, handles, count) follows a 0.
OI_STATUS LE_GAP_Init(OI_UINT8 addressType, OI_UINT8 autoRefresh, OI_UINT8 multiAdvertising,
                      LE_MULTIADV_INIT_CB initCallback);

// ---- advertising ----
OI_UINT8 LE_GAP_GetADFlags(void);
void LE_GAP_SetADFlags(OI_UINT8 flags);
// Behind LE_GAP_SetAdvertisingTxPower (le_host.h): the level read at initialisation.
void LE_GAP_StoreAdvertisingTxPower(OI_UINT8 level);
OI_INT8 LE_GAP_GetAdvertisingTxPower(void);
// mode 0 none, 1 limited, 2 general; a non-zero mode needs the peripheral role (4028).
OI_STATUS LE_GAP_SetDiscoverableMode(OI_UINT8 mode);
// Starts count (1 or 2) instances; completion(status, context) ends the start of all of them
// and of the next stop. peerAddress (7 bytes) for directed advertising.
OI_STATUS LE_GAP_StartAdvertising(const LE_ADV_INSTANCE_PARAMS* instances, OI_UINT8 count,
                                  const OI_UINT8* peerAddress, LE_ADV_COMPLETE_CB completion, void* context);
// 103 when LE GAP is not enabled; clears the discoverable bits and stops every instance.
OI_STATUS LE_GAP_StopAdvertising(void);
OI_UINT8 LE_GAP_GetNumAdvertisingInstances(void);
void LE_GAP_ResetAdvertising(void);
void LE_GAP_DumpState(void);

// LE GAP's termination: rotation, advertising and the manager end.
void LE_Adv_Terminate(void);
// Device Under Test mode: advertising stops, its run state and the address in use go back to
// their start, the manager forgets its instances.
void LE_Adv_DeviceUnderTest(void);
void LE_Adv_ResetAll(void);
