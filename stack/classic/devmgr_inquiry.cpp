// Inquiry and the cache of the last responders' page parameters.

#include "stack/classic/devmgr_internal.h"
#include "stack/hci/hci_cmd.h"
#include "stack/runtime/osport.h"

namespace {

void inquiryCancelDone(OI_STATUS status) {
    auto cb = devmgr.inquiryCancelCallback;
    devmgr.inquiryCancelCallback = NULL;
    if (cb) cb(status, devmgr.inquiryCancelContext);
}

// An inquiry started without a complete callback still ends, so the next one can start.
void reportInquiryEnd(OI_STATUS status) {
    if (!devmgr.inquiryState) return;
    devmgr.inquiryState = 0;
    if (devmgr.inquiryCompleteCallback) devmgr.inquiryCompleteCallback(status, devmgr.inquiryContext);
}

// An inquiry the controller never ended: its cancel's completion ends it (reported as it is,
// even a time-out of the cancel itself, so that no second cancel follows).
void timedOutCancelDone(OI_STATUS status) {
    if (devmgr.initialized) reportInquiryEnd(status);
}

}  // namespace

void devmgrInquiryInit(void) {
    const OI_UINT16 size = devmgrConfig()->inquiryCacheSize;
    devmgr.inquiryCache =
        size ? (OI_DEVMGR_INQUIRY_CACHE_ENTRY*)OI_Calloc(sizeof(OI_DEVMGR_INQUIRY_CACHE_ENTRY) * size) : NULL;
    devmgr.inquiryCacheNext = 0;
    devmgr.inquiryCacheUsed = 0;
}

OI_STATUS OI_DEVMGR_StartInquiry(OI_UINT32 lap, OI_UINT8 length, OI_UINT8 numResponses,
                                 OI_DEVMGR_INQUIRY_RESULT_CB resultCallback,
                                 OI_DEVMGR_INQUIRY_COMPLETE_CB completeCallback, OI_UINT32 context) {
    if (!devmgr.initialized) return OI_STATUS_NOT_INITIALIZED;
    if (devmgr.inquiryState) return OI_DEVMGR_INQUIRY_IN_PROGRESS;
    devmgr.inquiryResultCallback = resultCallback;
    devmgr.inquiryCompleteCallback = completeCallback;
    devmgr.inquiryContext = context;
    devmgr.inquiryState = 1;
    OI_STATUS s = OI_HCI_SendEventCommand(OI_HCI_CMD_INQUIRY, lap, length, numResponses);
    if (s != OI_OK) devmgr.inquiryState = 0;
    return s;
}

OI_STATUS OI_DEVMGR_CancelInquiry(OI_DEVMGR_INQUIRY_COMPLETE_CB callback, OI_UINT32 context) {
    if (!devmgr.initialized) return OI_STATUS_NOT_INITIALIZED;
    if (!devmgr.inquiryState) return OI_DEVMGR_NO_INQUIRIES_ACTIVE;
    devmgr.inquiryCancelCallback = callback;
    devmgr.inquiryCancelContext = context;
    OI_STATUS s = OI_HCI_SendCommand(OI_HCI_CMD_INQUIRY_CANCEL, inquiryCancelDone);
    devmgr.inquiryState = 0;
    return s;
}

void OI_HCIEventHandler_InquiryResult(const OI_HCI_INQUIRY_RESPONSE* r) {
    if (!devmgr.initialized || !devmgr.inquiryState || !devmgr.inquiryResultCallback || !r) return;
    devmgr.inquiryResultCallback(r, devmgr.inquiryContext);
    const OI_UINT16 size = devmgrConfig()->inquiryCacheSize;
    if (!devmgr.inquiryCache || size == 0) return;
    OI_DEVMGR_INQUIRY_CACHE_ENTRY& e = devmgr.inquiryCache[devmgr.inquiryCacheNext];
    e.addr = r->addr;
    e.classOfDevice = r->classOfDevice;
    e.pageScanRepetitionMode = r->pageScanRepetitionMode;
    e.pageScanMode = r->reserved2;
    e.clockOffset = r->clockOffset;
    devmgr.inquiryCacheNext = (OI_UINT16)((devmgr.inquiryCacheNext + 1) % size);
    if (devmgr.inquiryCacheUsed < size) ++devmgr.inquiryCacheUsed;
}

void OI_HCIEventHandler_InquiryComplete(OI_STATUS status) {
    if (!devmgr.initialized) return;
    if (status == OI_HCI_EXPECTED_EVENT_TIMEOUT) {
        DEVMGR_INQ_LOG_ERROR(status, "Inquiry not finished in time... Cancelling.");
        OI_STATUS s = OI_HCI_SendCommand(OI_HCI_CMD_INQUIRY_CANCEL, timedOutCancelDone);
        if (s == OI_OK) return;
        status = s;
    }
    reportInquiryEnd(status);
}

OI_BOOL OI_DEVMGR_GetInquiryCacheEntry(const BD_ADDR* addr, OI_DEVMGR_INQUIRY_CACHE_ENTRY* entry) {
    if (!devmgr.initialized || !addr || !devmgr.inquiryCache) return FALSE;
    const OI_UINT16 size = devmgrConfig()->inquiryCacheSize;
    // Newest first: a device that answered again has fresher page parameters.
    for (OI_UINT16 n = 1; n <= devmgr.inquiryCacheUsed; ++n) {
        const OI_DEVMGR_INQUIRY_CACHE_ENTRY& e =
            devmgr.inquiryCache[(devmgr.inquiryCacheNext + size - n) % size];
        if (devmgrSameAddr(&e.addr, addr)) {
            if (entry) *entry = e;
            return TRUE;
        }
    }
    return FALSE;
}
