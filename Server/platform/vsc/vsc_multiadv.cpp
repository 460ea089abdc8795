// The advertising manager's vendor instance commands (stack/le) over the slot wrappers of the
// controller's family. The layer sends one vendor command at a time, so one completion of
// each shape waits at most.

#include "stack/le/le_multiadv.h"

#include <string.h>

#include "Server/platform/vsc/vsc.h"

namespace {

struct MultiAdvLink {
    LE_MULTIADV_CREATE_CB create;
    LE_MULTIADV_STATUS_CB status;
} g;

void created(OI_STATUS s, const BT_VSC_RESULT* r) {
    LE_MULTIADV_CREATE_CB cb = g.create;
    g.create = nullptr;
    if (cb) cb(s, r ? r->byte : 0);
}

void done(OI_STATUS s, const BT_VSC_RESULT*) {
    LE_MULTIADV_STATUS_CB cb = g.status;
    g.status = nullptr;
    if (cb) cb(s);
}

// A command that went out waits with its completion; one that did not leaves none behind.
OI_STATUS withStatus(LE_MULTIADV_STATUS_CB cb, OI_STATUS sent) {
    if (sent == OI_OK) g.status = cb;
    return sent;
}

BD_ADDR toBdAddr(const OI_UINT8* address7) {
    BD_ADDR a;
    memcpy(a.addr, address7 + 1, OI_BD_ADDR_BYTE_SIZE);
    return a;
}

const LE_MULTIADV_VENDOR_OPS kOps = {
    [](OI_UINT8 id, const OI_UINT8* address, LE_MULTIADV_CREATE_CB cb) {
        const BD_ADDR a = toBdAddr(address);
        OI_STATUS s = BT_VSC_LeCreateExtAdvInstance(id, &a, created);
        if (s == OI_OK) g.create = cb;
        return s;
    },
    [](OI_UINT8 handle) { return BT_VSC_LeRemoveExtAdvInstance(handle, nullptr); },
    [](OI_UINT8 handle, OI_UINT16 minInterval, OI_UINT16 maxInterval, OI_UINT8 type, OI_UINT8 map, OI_UINT8 filter,
       LE_MULTIADV_STATUS_CB cb) {
        return withStatus(cb, BT_VSC_LeSetExtAdvInstParams(handle, minInterval, maxInterval, type, map, filter, done));
    },
    [](OI_UINT8 handle, OI_UINT8 length, const OI_UINT8* data, LE_MULTIADV_STATUS_CB cb) {
        return withStatus(cb, BT_VSC_LeSetExtAdvInstData(handle, length, data, done));
    },
    [](OI_UINT8 handle, OI_UINT8 length, const OI_UINT8* data, LE_MULTIADV_STATUS_CB cb) {
        return withStatus(cb, BT_VSC_LeSetExtScanRspData(handle, length, data, done));
    },
    [](OI_UINT8 handle, OI_UINT8 enable, OI_UINT32 value, OI_UINT8 last, LE_MULTIADV_STATUS_CB cb) {
        return withStatus(cb, BT_VSC_LeSetExtAdvInstEnable(handle, enable, value, last, cb ? done : nullptr));
    },
    [](OI_UINT8 handle, const OI_UINT8* address, LE_MULTIADV_STATUS_CB cb) {
        const BD_ADDR a = toBdAddr(address);
        return withStatus(cb, BT_VSC_LeSetExtAdvInstRandomAddr(handle, address[0], &a, cb ? done : nullptr));
    },
};

}  // namespace

void BT_VSC_InstallMultiAdvertising(OI_BOOL install) {
    g = MultiAdvLink{};
    LE_SetMultiAdvVendorOps(install ? &kOps : nullptr);
}
