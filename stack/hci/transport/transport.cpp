/*
 * Picks one transport and one driver by name from two fixed tables, binds them, and forwards the
 * HCI layer's calls to the bound records. Selection reads an environment variable or, when that is
 * not set, the device tree. OI_HCIIfc_Init binds the pair before it initialises anything, because
 * the forwarding functions look at the bound records alone. A slot left null in a record gives a
 * fallback result instead of a call, and null records stand in until something is bound. The bound
 * pair, the capture driver and the copied options are shared state that HciTransport_ResetAll puts
 * back.
 */
#include "stack/hci/transport/transport.h"

#include <stdlib.h>
#include <string.h>

#include "platform/kdriver/DeviceTree.h"
#include "stack/hci/hci_api.h"
#include "stack/hci/hci_log.h"
#include "stack/hci/transport/byte_driver.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/seams.h"

namespace {

OI_STATUS nullStatus() {
    return OI_STATUS_NOT_IMPLEMENTED;
}
OI_UINT16 nullInfo(void*, void*, void*) {
    return 0;
}
OI_STATUS nullSend(OI_UINT8, OI_UINT16, OI_UINT16) {
    return OI_STATUS_NOT_IMPLEMENTED;
}
void nullDriverEvent(OI_BYTE*, OI_UINT16, OI_STATUS) {}
OI_UINT32 nullReceive(const OI_BYTE*, OI_UINT32) {
    return OI_STATUS_NOT_IMPLEMENTED;
}
OI_STATUS nullSendRaw(const OI_BYTE*, OI_UINT16) {
    return OI_STATUS_NOT_IMPLEMENTED;
}
OI_STATUS nullOpen(OI_UINT32, const char*) {
    return OI_STATUS_NOT_IMPLEMENTED;
}
OI_STATUS nullWrite(const OI_BYTE*, OI_UINT32) {
    return OI_STATUS_NOT_IMPLEMENTED;
}

// Bound while no transport is chosen, so boundTransport can be followed without a null check. Its
// last two slots, suspendRxRouting and reset, are null, so CALL_OR turns shutdown and reset into
// OI_OK, while init and send report OI_STATUS_NOT_IMPLEMENTED.
const HciTransport_t nullTransport = {1,           "NULL Transport", nullStatus,      nullStatus,  nullStatus,
                                      nullInfo,    nullSend,         nullDriverEvent, nullReceive, nullStatus,
                                      nullSendRaw, nullptr,          nullptr};
// The address of this record is the mark for "no driver bound": HciDriver_IsBound and ensureDriver
// compare against it. Its null slots, such as init and triggerCapture, become
// OI_STATUS_NOT_IMPLEMENTED in the callers.
HciDriver_t nullDriver = {1,       "NULL UART", "",      nullptr, nullOpen, nullptr, nullStatus, nullWrite,
                          nullptr, nullptr,     nullptr, nullptr, nullptr,  nullptr, nullptr};

// The closing nullptr ends the loop in findTransport, so a new record has to go before it.
const HciTransport_t* const transports[] = {&hciTransportUSB,     &hciTransportH4DS, &hciTransportH4BC,
                                            &hciTransportH4,   &hciTransportH5,   &hciTransportZelkoBT,
                                            &hciTransportVirt, nullptr};
// The order must match loadedOptions, because HciTransport_ResetAll pairs the two tables by index.
// The closing nullptr ends that loop and the search in OI_FindDriver.
HciDriver_t* const drivers[] = {&hciDriverUSB, &hciDriverPosix, &hciDriverZelkoBT, &hciDriverVirt, nullptr};
// The drivers' options as loaded: selection from BT_HCI_TRANSPORT replaces them.
const char* const loadedOptions[] = {hciDriverUSB.options, hciDriverPosix.options, hciDriverZelkoBT.options,
                                     hciDriverVirt.options};

const HciTransport_t* boundTransport = &nullTransport;
HciDriver_t* boundDriver = &nullDriver;
// Holds driver options taken from the environment, because the driver record keeps a pointer and
// the buffer in OI_SelectTransport is local. There is one copy, so a later selection with options
// overwrites the text of an earlier one.
char optionsCopy[256];

// The match is exact and case-sensitive; null means that no record has this name.
const HciTransport_t* findTransport(const char* name) {
    for (const HciTransport_t* const* t = transports; *t; ++t) {
        if (strcmp((*t)->name, name) == 0) return *t;
    }
    return nullptr;
}

void logText(const char* format, const char* text) {
    OI_DBGPRINT(OI_MODULE_HCI, format, text);
}

// Unpacks the block built by HciTransport_PostSendCompleted: the type in byte 0, the status from
// byte 1 on. The status is copied out because at offset 1 it need not be aligned for a direct
// read.
void postedSendCompleted(OI_DISPATCH_ARG* arg) {
    const OI_UINT8* p = (const OI_UINT8*)arg->data;
    OI_STATUS status;
    memcpy(&status, p + 1, sizeof status);
    OI_HCIIfc_SendCompleted(p[0], status);
}

}  // namespace

// The result is the shared, writable record from the table, so a change to its options is seen by
// everyone who uses that driver.
HciDriver_t* OI_FindDriver(const char* name) {
    logText("Searching for driver: \"%s\"\n", name);
    for (HciDriver_t* const* d = drivers; *d; ++d) {
        if (strcmp((*d)->name, name) == 0) return *d;
    }
    HCI_LOG_ERROR(OI_STATUS_NONE, "FATAL ERROR - HCI Driver\t %s could not be matched.\n", name);
    return nullptr;
}

// In the environment branch a failure leaves both outputs untouched. The device tree branch
// returns OI_OK even when a lookup gave null, so the caller must check both pointers as well.
OI_STATUS OI_SelectTransport(HciDriver_t** driverOut, const HciTransport_t** transportOut) {
    const char* env = getenv("BT_HCI_TRANSPORT");
    // Once the variable is set it decides alone: an empty or unmatched value is an error and does
    // not fall back to the device tree.
    if (env) {
        char buffer[256];
        strncpy(buffer, env, 255);
        buffer[255] = 0;
        char* fields[3] = {nullptr, nullptr, nullptr};
        char* rest = buffer;
        for (int i = 0; i < 3 && rest; ++i) {
            fields[i] = rest;
            // The first two colons split the text and later ones stay in the options:
            // "H4:POSIX:a:b" becomes "H4", "POSIX" and "a:b".
            char* colon = i < 2 ? strchr(rest, ':') : nullptr;
            if (colon) {
                *colon = 0;
                rest = colon + 1;
            } else {
                rest = nullptr;
            }
        }
        if (!fields[0] || !*fields[0]) return OI_PLTF_INIT_ERROR;
        logText("Searching for transport: \"%s\"\n", fields[0]);
        const HciTransport_t* t = findTransport(fields[0]);
        if (!t) {
            HCI_LOG_ERROR(OI_STATUS_NONE, "FATAL ERROR - HCI Transport\t%s could not be matched.\n",
                          fields[0]);
            return OI_PLTF_INIT_ERROR;
        }
        // Without a driver field the transport's own name is looked up, so "USB" alone finds the
        // USB driver. An empty field, as in "USB::x", counts as given and is looked up as an empty
        // name.
        HciDriver_t* d = OI_FindDriver(fields[1] ? fields[1] : t->name);
        if (!d) return OI_PLTF_INIT_ERROR;
        if (fields[1] && fields[2]) {
            strncpy(optionsCopy, fields[2], sizeof optionsCopy - 1);
            optionsCopy[sizeof optionsCopy - 1] = 0;
            // This changes the driver's record although nothing is bound yet, and it lasts until
            // HciTransport_ResetAll, even through a later selection that names no options.
            d->options = optionsCopy;
        }
        *driverOut = d;
        *transportOut = t;
        return OI_OK;
    }
    OI_DBGPRINT(OI_MODULE_HCI, "BT_HCI_TRANSPORT not set - Attempting to read from plist.\n");
    const char* transport = "USB";
    const char* driver = "USB";
    const char* log = "HCI Transport is unknown - Setting to USB\n";
    // These numbers are the device tree's encoding, not the ids in HciTransport_t: ZELKOBT is 6
    // here but has id 5. A value outside 0 to 6 keeps the USB pair set above.
    switch (OI_GetTransportEncoding()) {
        case 0:
            log = "HCI Transport is set to USB\n";
            break;
        case 1:
            transport = "H4", driver = "POSIX", log = "HCI Transport is set to H4\n";
            break;
        case 2:
            transport = "H4DS", driver = "POSIX", log = "HCI Transport is set to H4DS\n";
            break;
        case 3:
            transport = "H4BC", driver = "POSIX", log = "HCI Transport is set to H4BC\n";
            break;
        case 4:
            transport = "H5", driver = "POSIX", log = "HCI Transport is set to H5\n";
            break;
        case 5:
            log = "BCSP Transport not supported - Setting to USB\n";
            break;
        case 6:
            transport = "ZELKOBT", driver = "ZELKOBT", log = "HCI Transport is set to ZELKOBT\n";
            break;
        default:
            break;
    }
    OI_DBGPRINT(OI_MODULE_HCI, "%s", log);
    *transportOut = findTransport(transport);
    *driverOut = OI_FindDriver(driver);
    return OI_OK;
}

OI_STATUS OI_ReadTransportEncoding(OI_UINT32* number, const char* node) {
    std::optional<uint32_t> v = platform::kdriver::nodePropertyU32(node, "transport-encoding");
    // The output stays as it was when the property is missing; OI_GetTransportEncoding relies on
    // that for its default.
    if (!v) return 1;
    *number = *v;
    OI_DBGPRINT(OI_MODULE_HCI, "DeviceTree transport = 0x%08x\n", *v);
    return OI_OK;
}

OI_UINT32 OI_GetTransportEncoding(void) {
    // This value stands when neither node has the property, so selection then ends at H4BC over
    // POSIX and not at the USB default of its switch. "tesslar-bt" wins when both nodes have one.
    OI_UINT32 number = 3;
    if (OI_ReadTransportEncoding(&number, "tesslar-bt") != OI_OK)
        OI_ReadTransportEncoding(&number, "bluetooth");
    return number;
}

OI_UINT32 OI_GetTransportSpeed(void) {
    // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal. The lower bound applied to
    // the device tree's speed does not apply here, and text that is no number gives 0.
    if (const char* env = getenv("BT_BAUDRATE")) return (OI_UINT32)strtoul(env, nullptr, 0);
    std::optional<uint32_t> v = platform::kdriver::nodePropertyU32("bluetooth", "transport-speed");
    if (!v) return 0;
    OI_DBGPRINT(OI_MODULE_HCI, "DeviceTree speed = %d\n", *v);
    // A speed below 115200 is reported like a missing property: 115200 passes, 9600 becomes 0.
    return *v > 115199 ? *v : 0;
}

const HciTransport_t* HciTransport_Bound(void) {
    return boundTransport;
}
HciDriver_t* HciDriver_Bound(void) {
    return boundDriver;
}
OI_BOOL HciDriver_IsBound(void) {
    return boundDriver != &nullDriver;
}

// Each argument falls back to its null record independently, so a transport can be bound without a
// driver. The hook table is static, so its address stays valid after the call.
void HciTransport_Bind(const HciTransport_t* transport, HciDriver_t* driver) {
    static const OI_HCI_TRANSPORT_HOOKS hooks = {OI_HCIIfc_GetTransportInfo, OI_HCIIfc_StackResetHCITransport,
                                                 HciTransport_RegisterDriverSeam, ByteDriver_HoldWrites};
    boundTransport = transport ? transport : &nullTransport;
    boundDriver = driver ? driver : &nullDriver;
    // A null transport withdraws the send function from the HCI layer instead of leaving it a
    // route to nullSend.
    OI_HCIIfc_SetTransportSend(transport ? OI_HCIIfc_Send : nullptr);
    OI_HCIIfc_SetTransportHooks(&hooks);
}

OI_STATUS OI_HCIIfc_Init(void) {
    HciDriver_t* d = nullptr;
    const HciTransport_t* t = nullptr;
    if (OI_SelectTransport(&d, &t) != OI_OK || !d || !t) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "FATAL ERROR - no hci driver was found\n");
        return OI_STATUS_NOT_IMPLEMENTED;
    }
    // Binding comes first because HciDriver_Init reaches the driver through boundDriver. The pair
    // stays bound even if the transport's init then fails.
    HciTransport_Bind(t, d);
    // The USB transport's own init does not call its driver record, so the driver is initialised
    // here.
    if (t->id == HCI_TRANSPORT_USB) HciDriver_Init();
    OI_STATUS s = t->init ? t->init() : OI_STATUS_NOT_IMPLEMENTED;
    // A pending start is not logged as a failure; the caller receives that status and can tell it
    // from OI_OK.
    if (s != OI_OK && s != OI_STATUS_INITIALIZATION_PENDING) {
        HCI_LOG_ERROR(s, "Failed to initialize transport %s\n", t->name);
    }
    return s;
}

// Calls a slot of the bound transport, or yields the second argument when the slot is null. That
// argument therefore decides whether a missing operation counts as success or as an error.
#define CALL_OR(slot, otherwise, ...) (boundTransport->slot ? boundTransport->slot(__VA_ARGS__) : (otherwise))

OI_STATUS OI_HCIIfc_PollInit(void) {
    return CALL_OR(pollInit, OI_STATUS_NOT_IMPLEMENTED);
}
OI_STATUS OI_HCIIfc_Terminate(void) {
    return CALL_OR(terminate, OI_STATUS_NOT_IMPLEMENTED);
}
OI_STATUS OI_HCIIfc_Shutdown(void) {
    // A transport without this slot counts as shut down. hciTransportUSB has neither this slot nor
    // reset, so both calls succeed for it without doing anything.
    return CALL_OR(suspendRxRouting, OI_OK);
}
OI_STATUS OI_HCIIfc_StackResetHCITransport(void*, OI_UINT32) {
    return CALL_OR(reset, OI_OK);
}
OI_STATUS OI_HCIIfc_Send(OI_UINT8 type, OI_UINT16 header, OI_UINT16 length) {
    return CALL_OR(send, OI_STATUS_NOT_IMPLEMENTED, type, header, length);
}
OI_UINT16 OI_HCIIfc_GetTransportInfo(void* a, void* b, void* c) {
    return CALL_OR(getTransportInfo, (OI_UINT16)0, a, b, c);
}
OI_STATUS OI_HCIIfc_Sleep(void) {
    return CALL_OR(willSleep, OI_STATUS_NOT_IMPLEMENTED);
}
void HciTransport_DriverEvent(OI_BYTE* buffer, OI_UINT16 size, OI_STATUS status) {
    if (boundTransport->driverEvent) boundTransport->driverEvent(buffer, size, status);
}
void HciTransport_DriverEventVirtual(OI_BYTE* buffer, OI_UINT16 size, OI_STATUS status) {
    HciTransport_DriverEvent(buffer, size, status);
}
OI_UINT32 HciTransport_DriverReceive(const OI_BYTE* bytes, OI_UINT32 count) {
    return CALL_OR(driverReceive, (OI_UINT32)0, bytes, count);
}

// Returns from the function that uses it, so code placed after it would not run. A null slot
// yields OI_STATUS_NOT_IMPLEMENTED, and any status other than OI_OK is logged.
#define DRIVER_CALL(slot, ...)                                                                         \
    do {                                                                                               \
        OI_STATUS s_ = boundDriver->slot ? boundDriver->slot(__VA_ARGS__) : OI_STATUS_NOT_IMPLEMENTED; \
        if (s_ != OI_OK) HCI_LOG_ERROR(s_, "Failed to initialize driver %s\n", boundDriver->name);     \
        return s_;                                                                                     \
    } while (0)

OI_STATUS HciDriver_Init(void) {
    DRIVER_CALL(init, boundDriver->options);
}
OI_STATUS HciDriver_Open(OI_UINT32 argument) {
    DRIVER_CALL(open, argument, boundDriver->options);
}
OI_STATUS HciDriver_OpenVirtual(void) {
    DRIVER_CALL(openVirtual, boundDriver->options);
}
OI_STATUS HciDriver_Close(void) {
    // Close and write do not go through DRIVER_CALL, so a failure is returned without a log entry.
    return boundDriver->close ? boundDriver->close() : OI_STATUS_NOT_IMPLEMENTED;
}
OI_STATUS HciDriver_CloseVirtual(void) {
    return HciDriver_Close();
}
OI_STATUS HciDriver_Write(const OI_BYTE* bytes, OI_UINT32 count) {
    return boundDriver->write ? boundDriver->write(bytes, count) : OI_STATUS_NOT_IMPLEMENTED;
}
OI_STATUS HciDriver_WriteVirtual(const OI_BYTE* bytes, OI_UINT32 count) {
    return HciDriver_Write(bytes, count);
}

// Packs both values into one byte block, since the dispatcher takes a pointer and a size. The
// layout has to agree with postedSendCompleted.
void HciTransport_PostSendCompleted(OI_UINT8 type, OI_STATUS status) {
    OI_UINT8 block[1 + sizeof(OI_STATUS)];
    block[0] = type;
    memcpy(block + 1, &status, sizeof status);
    OI_DISPATCH_ARG arg = {(OI_INT16)sizeof block, block};
    OI_STATUS s = OI_Dispatch_RegisterFunc(postedSendCompleted, &arg, nullptr);
    if (s != OI_OK) HCI_LOG_ERROR(s, "OI_Dispatch_RegisterFunc failed %!", s);
}

namespace {

// The assertion hook's view of the controller driver: the bound one, or, before the transport
// started, the one selection would choose (not bound).
HciDriver_t* captureDriver;

// Looks again on each call, so a driver bound later replaces an earlier choice. Selecting here can
// rewrite the chosen driver's options, as in any selection. On FALSE captureDriver keeps its
// previous value.
OI_BOOL ensureDriver() {
    if (boundDriver != &nullDriver) {
        captureDriver = boundDriver;
        return TRUE;
    }
    const HciTransport_t* t = nullptr;
    HciDriver_t* d = nullptr;
    if (OI_SelectTransport(&d, &t) != OI_OK || !d) return FALSE;
    captureDriver = d;
    return TRUE;
}

OI_STATUS triggerCapture(OI_UINT32 argument) {
    // If ensureDriver has not chosen a driver the bound one is used; for the null driver that ends
    // in OI_STATUS_NOT_IMPLEMENTED.
    HciDriver_t* d = captureDriver ? captureDriver : boundDriver;
    return d->triggerCapture ? d->triggerCapture(argument) : OI_STATUS_NOT_IMPLEMENTED;
}

}  // namespace

void HciTransport_RegisterDriverSeam(void) {
    static const OI_SEAM_DRIVER seam = {ensureDriver, triggerCapture};
    OI_Seam_SetDriver(&seam);
}

void HciTransport_ResetAll(void) {
    boundTransport = &nullTransport;
    boundDriver = &nullDriver;
    captureDriver = nullptr;
    optionsCopy[0] = 0;
    // Clearing optionsCopy is not enough: a record may still point into it, so each driver gets
    // back the pointer it was loaded with.
    for (size_t i = 0; drivers[i]; ++i) drivers[i]->options = loadedOptions[i];
    HciTransport_H4ForgetAll();
    HciTransport_H4DSForgetAll();
}
