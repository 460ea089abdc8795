/*
 * Finds elements in an Extended Inquiry Response block and passes QoS requests and their handler
 * to the HCI layer. The name and UUID queries go through OI_DEVMGR_FindEirElement, which does the
 * bounds checking and returns pointers into the caller's block, so results last only as long as
 * that block.
 */
#include "stack/classic/devmgr_eir.h"

#include <cstring>

#include "stack/hci/hci_cmd.h"
#include "stack/runtime/config.h"

namespace {

// The Bluetooth Base UUID's first 12 bytes as they travel (little-endian).
const OI_BYTE baseUuidPrefix[12] = {0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00, 0x00};

// The casts come before the shifts so that a high top byte does not shift into an int's sign bit.
// Bytes 0B 11 00 00 give 0x110B.
OI_UINT32 le32(const OI_BYTE* p) {
    return (OI_UINT32)p[0] | (OI_UINT32)p[1] << 8 | (OI_UINT32)p[2] << 16 | (OI_UINT32)p[3] << 24;
}

}  // namespace

const OI_BYTE* OI_DEVMGR_FindEirElement(const OI_BYTE* eir, OI_UINT8 type, OI_UINT8* length) {
    if (!eir || !length) return NULL;
    OI_UINT32 pos = 0;
    while (pos < OI_EIR_BLOCK_SIZE) {
        const OI_UINT32 remaining = OI_EIR_BLOCK_SIZE - pos;
        const OI_UINT8 len = eir[pos];
        // Its type byte (and everything of the element) must lie inside the block.
        if (len == 0 || len >= remaining) return NULL;
        if (eir[pos + 1] == type) {
            *length = (OI_UINT8)(len - 1);
            return eir + pos + 2;
        }
        pos += (OI_UINT32)len + 1;
    }
    return NULL;
}

OI_STATUS OI_DEVMGR_GetEirElement(const OI_BYTE* eir, OI_UINT8 type, OI_UINT8* length, const OI_BYTE** data) {
    if (!length || !data) return OI_STATUS_INVALID_PARAMETERS;
    *data = OI_DEVMGR_FindEirElement(eir, type, length);
    return *data ? OI_OK : OI_STATUS_NOT_FOUND;
}

OI_STATUS OI_DEVMGR_GetEirLocalName(const OI_BYTE* eir, const OI_CHAR** name, OI_UINT8* length,
                                    OI_UINT8* complete) {
    if (!name || !length || !complete) return OI_STATUS_INVALID_PARAMETERS;
    const OI_BYTE* p = OI_DEVMGR_FindEirElement(eir, OI_EIR_COMPLETE_NAME, length);
    *complete = 1;
    if (!p) {
        p = OI_DEVMGR_FindEirElement(eir, OI_EIR_SHORT_NAME, length);
        *complete = 0;
    }
    if (!p) return OI_STATUS_NOT_FOUND;
    *name = (const OI_CHAR*)p;
    return OI_OK;
}

OI_STATUS OI_DEVMGR_EirContainsUuid(const OI_BYTE* eir, OI_UINT32 uuid, OI_UINT32* certainty) {
    if (!certainty) return OI_STATUS_INVALID_PARAMETERS;
    *certainty = OI_EIR_NO_UUID_LISTS;
    // Each complete list subtracts its own type, so 15 - 3 - 5 - 7 reaches 0 only when the three
    // are present.
    OI_INT32 completeMask = 15;  // 3 + 5 + 7 once complete lists of every size were seen
    for (OI_UINT8 type = OI_EIR_UUID16_INCOMPLETE; type <= OI_EIR_UUID128_COMPLETE; ++type) {
        OI_UINT8 len = 0;
        const OI_BYTE* data = OI_DEVMGR_FindEirElement(eir, type, &len);
        if (!data) continue;
        const bool is32 = type >= OI_EIR_UUID32_INCOMPLETE;
        const bool is128 = type >= OI_EIR_UUID128_INCOMPLETE;
        if ((len & 1) || (is32 && len % 4) || (is128 && len % 16)) {
            *certainty = OI_EIR_NO_UUID_LISTS;
            return OI_STATUS_DATA_ERROR;
        }
        // Even types are incomplete lists, and one of them overrides an earlier complete list; a
        // later complete list does not undo that.
        if ((type & 1) == 0) {
            *certainty = OI_EIR_INCOMPLETE_LIST;
        } else {
            completeMask -= type;
            if (*certainty == OI_EIR_NO_UUID_LISTS) *certainty = OI_EIR_SOME_COMPLETE_LISTS;
        }
        const OI_UINT8 step = is128 ? 16 : is32 ? 4 : 2;
        for (OI_UINT8 at = 0; at + step <= len; at = (OI_UINT8)(at + step)) {
            const OI_BYTE* e = data + at;
            OI_UINT32 value;
            if (is128) {
                // A 128-bit UUID outside the Base UUID range has no short form and cannot match.
                if (memcmp(e, baseUuidPrefix, sizeof baseUuidPrefix) != 0) continue;
                value = le32(e + 12);
            } else if (is32) {
                value = le32(e);
            } else {
                value = (OI_UINT32)e[0] | (OI_UINT32)e[1] << 8;
            }
            if (value == uuid) {
                *certainty = OI_EIR_DEFINITE;
                return OI_OK;
            }
        }
    }
    // Here OI_EIR_DEFINITE means definitely absent: three complete lists, no incomplete one and no
    // match.
    if (completeMask == 0 && *certainty == OI_EIR_SOME_COMPLETE_LISTS) *certainty = OI_EIR_DEFINITE;
    return OI_STATUS_NOT_FOUND;
}

OI_STATUS OI_HCIAPI_RegisterQosCallback(OI_HCI_QOS_SETUP_HOOK handler, OI_HCI_QOS_SETUP_HOOK* previous) {
    if (!OI_InitFlags_Get(OI_MODULE_HCI)) return OI_STATUS_NOT_INITIALIZED;
    // Read before the new handler is set, otherwise the caller would get its own handler back.
    if (previous) *previous = OI_HCI_GetQosSetupHook();
    OI_HCI_SetQosSetupHook(handler);
    return OI_OK;
}

OI_STATUS OI_DEVMGR_QosSetup(OI_HCI_CONNECTION* link, OI_UINT8 flags, OI_UINT8 serviceType,
                             OI_UINT32 tokenRate, OI_UINT32 peakBandwidth, OI_UINT32 latency,
                             OI_UINT32 delayVariation) {
    if (!OI_HCI_IsAclConnection(link)) return OI_STATUS_INVALID_PARAMETERS;
    return OI_HCI_SendEventCommand(OI_HCI_CMD_QOS_SETUP, &link->lmHandle, flags, serviceType, tokenRate,
                                   peakBandwidth, latency, delayVariation);
}
