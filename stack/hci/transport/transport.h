#pragma once

// The transport and driver below the HCI layer: both chosen once at start-up from fixed
// registries, both reached only through the bound records and the dispatch functions here.

#include "stack/hci/hci_api.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

typedef struct {
    OI_UINT8 id;  // 0 USB, 1 H4, 2 H4DS, 3 H4BC, 4 H5, 5 ZELKOBT, 6 VIRT
    const char* name;
    OI_STATUS (*init)(void);
    OI_STATUS (*pollInit)(void);
    OI_STATUS (*terminate)(void);
    OI_UINT16 (*getTransportInfo)(void* aclFlow, void* scoFlow, void* leFlow);
    OI_STATUS (*send)(OI_UINT8 type, OI_UINT16 header, OI_UINT16 length);
    void (*driverEvent)(OI_BYTE* buffer, OI_UINT16 size, OI_STATUS status);
    OI_UINT32 (*driverReceive)(const OI_BYTE* bytes, OI_UINT32 count);
    OI_STATUS (*willSleep)(void);
    OI_STATUS (*sendRaw)(const OI_BYTE* bytes, OI_UINT16 count);
    OI_STATUS (*suspendRxRouting)(void);
    OI_STATUS (*reset)(void);
} HciTransport_t;

typedef struct {
    OI_UINT8 id;  // 0 USB, 1 POSIX, 2 ZELKOBT, 3 VIRT
    const char* name;
    const char* options;
    OI_STATUS (*init)(const char* options);
    OI_STATUS (*open)(OI_UINT32 argument, const char* options);
    OI_STATUS (*openVirtual)(const char* options);
    OI_STATUS (*close)(void);
    OI_STATUS (*write)(const OI_BYTE* bytes, OI_UINT32 count);
    OI_STATUS (*setTraceMode)(OI_UINT32 mode);
    OI_STATUS (*setTraceLevel)(OI_UINT32 level);
    OI_STATUS (*setTraceMask)(const OI_BYTE* mask);
    OI_STATUS (*setCaptureTimeout)(OI_UINT32 timeout);
    OI_STATUS (*triggerCapture)(OI_UINT32 argument);
    OI_STATUS (*enableTapToFixlog)(OI_BOOL enable);
    OI_STATUS (*generalDebug)(OI_UINT32 code, const OI_BYTE* data, OI_UINT32 length);
} HciDriver_t;

enum : OI_UINT8 {
    HCI_TRANSPORT_USB = 0,
    HCI_TRANSPORT_H4 = 1,
    HCI_TRANSPORT_H4DS = 2,
    HCI_TRANSPORT_H4BC = 3,
    HCI_TRANSPORT_H5 = 4,
    HCI_TRANSPORT_ZELKOBT = 5,
    HCI_TRANSPORT_VIRT = 6,
};

// The records each transport and driver module defines.
extern const HciTransport_t hciTransportUSB;
extern const HciTransport_t hciTransportH4;
extern const HciTransport_t hciTransportH4DS;
extern const HciTransport_t hciTransportH4BC;
extern const HciTransport_t hciTransportH5;
extern const HciTransport_t hciTransportVirt;
extern const HciTransport_t hciTransportZelkoBT;
extern HciDriver_t hciDriverUSB;
extern HciDriver_t hciDriverPosix;
extern HciDriver_t hciDriverVirt;
extern HciDriver_t hciDriverZelkoBT;

// Selection: from BT_HCI_TRANSPORT, else from the device tree. Does not bind.
OI_STATUS OI_SelectTransport(HciDriver_t** driver, const HciTransport_t** transport);
HciDriver_t* OI_FindDriver(const char* name);
OI_UINT32 OI_GetTransportEncoding(void);
OI_STATUS OI_ReadTransportEncoding(OI_UINT32* number, const char* node);
OI_UINT32 OI_GetTransportSpeed(void);

// The bound records (the null records until OI_HCIIfc_Init).
const HciTransport_t* HciTransport_Bound(void);
HciDriver_t* HciDriver_Bound(void);
// Whether a real driver (not the null record) is bound.
OI_BOOL HciDriver_IsBound(void);
// Binds the records directly (tests, and the start-up of a chosen pair); NULL rebinds the null
// records.
void HciTransport_Bind(const HciTransport_t* transport, HciDriver_t* driver);

// Returns the binding, the capture driver, the drivers' options and the transports' records to
// their state when the program was loaded (OI_Stack_ResetAll).
void HciTransport_ResetAll(void);
// The transports that keep records in the stack's memory zone forget them without freeing them
// (part of HciTransport_ResetAll, which may come after the zone is gone).
void HciTransport_H4ForgetAll(void);
void HciTransport_H4DSForgetAll(void);

// Gives the stack's assertion hook the controller driver's capture (HCI initialisation).
void HciTransport_RegisterDriverSeam(void);

// Dispatch functions.
OI_STATUS OI_HCIIfc_Init(void);
OI_STATUS OI_HCIIfc_PollInit(void);
OI_STATUS OI_HCIIfc_Terminate(void);
OI_STATUS OI_HCIIfc_Shutdown(void);
OI_STATUS OI_HCIIfc_StackResetHCITransport(void* record, OI_UINT32 argument);
OI_STATUS OI_HCIIfc_Send(OI_UINT8 type, OI_UINT16 header, OI_UINT16 length);
OI_UINT16 OI_HCIIfc_GetTransportInfo(void* aclFlow, void* scoFlow, void* leFlow);
OI_STATUS OI_HCIIfc_Sleep(void);
void HciTransport_DriverEvent(OI_BYTE* buffer, OI_UINT16 size, OI_STATUS status);
OI_UINT32 HciTransport_DriverReceive(const OI_BYTE* bytes, OI_UINT32 count);
void HciTransport_DriverEventVirtual(OI_BYTE* buffer, OI_UINT16 size, OI_STATUS status);
OI_STATUS HciDriver_Init(void);
OI_STATUS HciDriver_Open(OI_UINT32 argument);
OI_STATUS HciDriver_OpenVirtual(void);
OI_STATUS HciDriver_Close(void);
OI_STATUS HciDriver_CloseVirtual(void);
OI_STATUS HciDriver_Write(const OI_BYTE* bytes, OI_UINT32 count);
OI_STATUS HciDriver_WriteVirtual(const OI_BYTE* bytes, OI_UINT32 count);

// The callbacks of the transports into the HCI layer (OI_HCIIfc_DataReceived and the others)
// are declared in stack/hci/hci_api.h.

// Posts OI_HCIIfc_SendCompleted(type, status) through the dispatcher (transports whose driver
// finishes writes on its own thread).
void HciTransport_PostSendCompleted(OI_UINT8 type, OI_STATUS status);
