// Reads of a remote device's features, version and clock offset: one outstanding read of
// each kind, its completion in a single slot.

#include "stack/classic/devmgr_internal.h"
#include "stack/hci/hci_cmd.h"

namespace {

void defaultFeaturesCb(OI_STATUS status, const BD_ADDR*, const OI_BYTE*) {
    if (status != OI_OK) DEVMGR_LOG_ERROR(status, "devmgrCommandCompleteCallback");
}

void defaultExtFeaturesCb(OI_STATUS status, const BD_ADDR*, OI_UINT8, OI_UINT8, const OI_BYTE*) {
    if (status != OI_OK) DEVMGR_LOG_ERROR(status, "devmgrCommandCompleteCallback");
}

template <typename Slot>
Slot takeSlot(Slot& slot) {
    Slot cb = slot;
    slot = NULL;
    return cb;
}

}  // namespace

OI_STATUS OI_DEVMGR_ReadRemoteFeatures(OI_DEVMGR_FEATURES_CB callback, const BD_ADDR* addr) {
    if (devmgr.featuresCallback) return OI_DEVMGR_BUSY;
    OI_HCI_CONNECTION* link;
    OI_STATUS s = OI_DEVMGR_GetAclHandleFromAddr(addr, &link);
    if (s != OI_OK) return s;
    s = OI_HCI_SendEventCommand(OI_HCI_CMD_READ_REMOTE_SUPPORTED_FEATURES, &link->lmHandle);
    if (s == OI_OK) devmgr.featuresCallback = callback ? callback : defaultFeaturesCb;
    return s;
}

OI_STATUS OI_DEVMGR_ReadRemoteExtendedFeatures(OI_DEVMGR_EXT_FEATURES_CB callback, const BD_ADDR* addr,
                                               OI_UINT8 page) {
    if (devmgr.extFeaturesCallback) return OI_DEVMGR_BUSY;
    OI_HCI_CONNECTION* link;
    OI_STATUS s = OI_DEVMGR_GetAclHandleFromAddr(addr, &link);
    if (s != OI_OK) return s;
    s = OI_HCI_SendEventCommand(OI_HCI_CMD_READ_REMOTE_EXTENDED_FEATURES, &link->lmHandle, page);
    if (s == OI_OK) devmgr.extFeaturesCallback = callback ? callback : defaultExtFeaturesCb;
    return s;
}

OI_STATUS OI_HCIEventHandler_ReadRemoteSupportedFeaturesComplete(OI_STATUS status, OI_HCI_CONNECTION* link,
                                                                 const OI_BYTE* features) {
    if (!devmgr.featuresCallback) {
        DEVMGR_LOG_ERROR(status, "orphan event - ReadRemoteSupportedFeaturesComplete");
        return OI_OK;
    }
    OI_DEVMGR_FEATURES_CB cb = takeSlot(devmgr.featuresCallback);
    if (!OI_HCI_IsAclConnection(link)) {
        DEVMGR_LOG("Device disconnected during the name request. Ignoring event.");
        return OI_OK;
    }
    const BD_ADDR addr = link->acl.bdAddr;
    cb(status, &addr, status == OI_OK ? features : NULL);
    return OI_OK;
}

OI_STATUS OI_HCIEventHandler_ReadRemoteExtendedFeaturesComplete(OI_STATUS status, OI_HCI_CONNECTION* link,
                                                                OI_UINT8 page, OI_UINT8 maxPage,
                                                                const OI_BYTE* features) {
    if (!OI_HCI_IsAclConnection(link)) {
        DEVMGR_LOG_ERROR(status, "NULL handle - OI_HCIEventHandler_ReadRemoteExtendedFeaturesComplete");
        devmgr.extFeaturesCallback = NULL;
        return OI_OK;
    }
    if (!devmgr.extFeaturesCallback) {
        DEVMGR_LOG_ERROR(status, "orphan event - OI_HCIEventHandler_ReadRemoteExtendedFeaturesComplete");
        return OI_OK;
    }
    OI_DEVMGR_EXT_FEATURES_CB cb = takeSlot(devmgr.extFeaturesCallback);
    const BD_ADDR addr = link->acl.bdAddr;
    cb(status, &addr, page, maxPage, status == OI_OK ? features : NULL);
    return OI_OK;
}

OI_STATUS OI_HCIEventHandler_ReadRemoteVersionInformationComplete(OI_STATUS status, OI_HCI_CONNECTION* link,
                                                                  OI_UINT8 version, OI_UINT16 manufacturer,
                                                                  OI_UINT16 subversion) {
    if (!devmgr.versionCallback) {
        DEVMGR_LOG_ERROR(status, "orphan event - ReadRemoteVersionInformationComplete");
        return OI_OK;
    }
    OI_DEVMGR_VERSION_CB cb = takeSlot(devmgr.versionCallback);
    if (!OI_HCI_IsAclConnection(link)) {
        DEVMGR_LOG("Device disconnected during the version request. Ignoring event.");
        return OI_OK;
    }
    const BD_ADDR addr = link->acl.bdAddr;
    cb(status, &addr, version, manufacturer, subversion);
    return OI_OK;
}

OI_STATUS OI_HCIEventHandler_ReadClockOffsetComplete(OI_STATUS status, OI_HCI_CONNECTION* link,
                                                     OI_UINT16 clockOffset) {
    if (!devmgr.clockOffsetCallback) {
        DEVMGR_LOG_ERROR(status, "orphan event - ReadClockOffsetComplete");
        return OI_OK;
    }
    OI_DEVMGR_CLOCK_OFFSET_CB cb = takeSlot(devmgr.clockOffsetCallback);
    BD_ADDR addr{};
    if (OI_HCI_IsAclConnection(link)) addr = link->acl.bdAddr;
    cb(status, &addr, clockOffset);
    return OI_OK;
}
