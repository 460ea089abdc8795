/*
 * Builds a service record in a heap block, adds it to the SDP database and sets the matching class
 * bit; deregistering undoes all of this. One static state holds the block and a registered flag,
 * so one record exists at a time. A failed database add frees the block again, which leaves the
 * state as it was before the call.
 */
#include "stack/profiles/a2dp_source.h"

#include "stack/classic/devmgr_settings.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/osport.h"

namespace {

// The record's constant elements.
const OI_DATAELEM kClasses[] = {OI_ELEMENT_UUID16(0x110A)};
// Here 0x0019 is the L2CAP PSM of AVDTP; in the next element the same number is the AVDTP protocol
// UUID.
const OI_DATAELEM kL2cap[] = {OI_ELEMENT_UUID16(0x0100), OI_ELEMENT_UINT16(0x0019)};
const OI_DATAELEM kAvdtp[] = {OI_ELEMENT_UUID16(0x0019), OI_ELEMENT_UINT16(0x0103)};
const OI_DATAELEM kProtocols[] = {OI_ELEMENT_SEQ(kL2cap, 2), OI_ELEMENT_SEQ(kAvdtp, 2)};
const OI_DATAELEM kProfile[] = {OI_ELEMENT_UUID16(0x110D), OI_ELEMENT_UINT16(0x0103)};
const OI_DATAELEM kProfiles[] = {OI_ELEMENT_SEQ(kProfile, 2)};

// Lives until deregistration, because the record handed to the database points into this array.
struct Holder {
    OI_UINT32 handle;
    OI_SDP_ATTRIBUTE attributes[4];
};

struct A2dpState {
    OI_BOOL registered = FALSE;
    Holder* holder = nullptr;
};
A2dpState g;

}  // namespace

OI_STATUS OI_A2DP_RegisterSource(OI_UINT16 features, const OI_SDP_ATTRIBUTE* extra, OI_UINT16 extraCount) {
    // A second record would leak the first and its class-bit reference.
    if (g.registered) return OI_STATUS_ALREADY_REGISTERED;
    if (extraCount && !extra) return OI_STATUS_INVALID_PARAMETERS;
    if (!g.holder) g.holder = static_cast<Holder*>(OI_Calloc(sizeof(Holder)));
    if (!g.holder) return OI_STATUS_OUT_OF_MEMORY;
    Holder* h = g.holder;
    h->attributes[0] = {0x0001, OI_ELEMENT_SEQ(kClasses, 1)};
    h->attributes[1] = {0x0004, OI_ELEMENT_SEQ(kProtocols, 2)};
    h->attributes[2] = {0x0009, OI_ELEMENT_SEQ(kProfiles, 1)};
    h->attributes[3] = {0x0311, OI_ELEMENT_UINT16(features)};
    // The features attribute sits last so that a count of 3 leaves it out when features is zero.
    const OI_SDP_SERVICE_RECORD record = {h->attributes, static_cast<OI_UINT16>(features ? 4 : 3), extra,
                                          extraCount};
    OI_STATUS status = OI_SDPDB_AddServiceRecord(&record, &h->handle);
    if (status != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_A2DP, status, "OI_SDPDB_AddServiceRecord failed %!", status);
        OI_Free(g.holder);
        g.holder = nullptr;
        return status;
    }
    OI_DEVMGR_AddServiceClass(OI_A2DP_SOURCE_SERVICE_CLASS_BIT);
    g.registered = TRUE;
    return OI_OK;
}

OI_STATUS OI_A2DP_DeregisterSource(void) {
    if (!g.registered) return OI_STATUS_NOT_INITIALIZED;
    OI_SDPDB_RemoveServiceRecord(g.holder->handle);
    OI_DEVMGR_RemoveServiceClass(OI_A2DP_SOURCE_SERVICE_CLASS_BIT);
    OI_Free(g.holder);
    g.holder = nullptr;
    g.registered = FALSE;
    return OI_OK;
}

OI_UINT32 OI_A2DP_SourceRecordHandle(void) { return g.registered ? g.holder->handle : 0; }

void OI_A2DP_ResetAll(void) { g = A2dpState{}; }
