// The audio gateway's connection layer: the RFCOMM server channel and SDP record, one RFCOMM
// link and one SCO registration per hands-free unit, the disconnect sequence (audio first, then
// RFCOMM, with a forced ACL disconnect when either cannot be released) and the SCO callbacks.

#include <string.h>

#include "stack/classic/devmgr.h"
#include "stack/classic/devmgr_settings.h"
#include "stack/classic/sco.h"
#include "stack/profiles/hfp_ag_internal.h"
#include "stack/runtime/config.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/osport.h"

// Holds one table entry per hands-free unit and moves it through two state variables, one for
// RFCOMM and one for SCO audio. Requests from the application start a change, and the RFCOMM and
// SCO callbacks confirm it, look the entry up by handle, address or SCO connection and report
// events to the profile. Both ways of losing a link meet in HandsfreeAGLink_DisconnectStep, which
// is run again after callbacks and timeouts until both states are idle. An event handler may free
// or reuse an entry, so code that goes on after an event looks the entry up again by handle.
const OI_HANDSFREE_AG_CONFIG oi_default_config_HANDSFREE_AG = {8, 100, 100, 32};

// Shared by both halves of the gateway: the link table, the list of orphaned write texts and the
// profile state. The link pointer stays null until HandsfreeAGLink_Register has succeeded, and the
// lookups test it for that reason.
HFAG_MODULE hfag;

namespace {

// Used for the server and for outgoing connections alike, so a change here affects both
// directions.
const OI_CONNECT_POLICY kAgPolicy = {{0, 0x111F}, 0, 0, 0, {0, 0, 0}, nullptr};
// How long finishOrWait lets a disconnect run before the ACL link is forced down.
constexpr OI_INTERVAL kDisconnectTimeout = 50;

void HandsfreeAGLink_ConnectCfm(OI_RFCOMM_LINK_HANDLE handle, OI_UINT16 frameSize, OI_STATUS status);
void HandsfreeAGLink_DisconnectInd(OI_RFCOMM_LINK_HANDLE handle, OI_STATUS reason);
void HandsfreeAGLink_DataInd(OI_RFCOMM_LINK_HANDLE handle, const OI_BYTE* data, OI_UINT16 length);
void HandsfreeAGLink_ScoConnectCfm(OI_STATUS status, OI_HCI_CONNECTION* sco, const BD_ADDR* addr);
void HandsfreeAGLink_ScoDisconnectCfm(OI_STATUS status, OI_HCI_CONNECTION* sco, OI_STATUS reason);
void HandsfreeAGLink_ScoConnectInd(const BD_ADDR* addr, OI_UINT32 classOfDevice);

// The same table serves accepted and outgoing links, so disconnects and data take one path
// whichever side connected.
const OI_RFCOMM_SERVER_CALLBACKS kRfcommCallbacks = {HandsfreeAGLink_DisconnectInd, HandsfreeAGLink_DataInd,
                                                     nullptr, nullptr, nullptr};
// Registered per peer address once its RFCOMM link is up, and withdrawn again in freeLink.
const OI_DEVMGR_SCO_CALLBACKS kScoCallbacks = {
    HandsfreeAGLink_ScoConnectCfm, HandsfreeAGLink_ScoDisconnectCfm, HandsfreeAGLink_ScoConnectInd};

// Indexed by the connection state value, so the order must follow the HFAG_CONN constants and a
// new state needs a name here.
const char* const kConnStates[] = {"IDLE",      "OUTGOING",      "INCOMING",
                                   "CONNECTED", "DISCONNECTING", "ACL_FORCED"};
// Indexed by the voice state value in the same way, in the order of the HFAG_VOICE constants.
const char* const kVoiceStates[] = {"IDLE", "REQUESTED", "CONNECTING", "CONNECTED", "DISCONNECTING"};

bool sameAddr(const BD_ADDR* a, const BD_ADDR* b) {
    return memcmp(a->addr, b->addr, sizeof(a->addr)) == 0;
}

// Gives the slot number for log lines; the pointer must point into the current link table.
int indexOf(const HFAG_LINK* link) {
    return static_cast<int>(link - hfag.link->links);
}

// Logs before it stores, because the message needs the old state. Both values index kConnStates,
// so a state beyond the table would read past its end.
void setConnState(HFAG_LINK* link, OI_UINT8 state) {
    OI_DBGPRINT(OI_MODULE_HANDSFREE_AG, "AG Connection[%d] State Change: %s -> %s\n", indexOf(link),
                kConnStates[link->connState], kConnStates[state]);
    link->connState = state;
}

void setVoiceState(HFAG_LINK* link, OI_UINT8 state) {
    OI_DBGPRINT(OI_MODULE_HANDSFREE_AG, "AG Voice[%d] State Change: %s -> %s\n", indexOf(link),
                kVoiceStates[link->voiceState], kVoiceStates[state]);
    link->voiceState = state;
}

// Finds the entry in use for a peer. Free slots are skipped, since their address field means
// nothing; an outgoing entry that has no RFCOMM handle yet is still found, which prevents a second
// connection to the same unit.
HFAG_LINK* byAddr(const BD_ADDR* addr) {
    if (!hfag.link || !addr) return nullptr;
    for (HFAG_LINK& l : hfag.link->links)
        if (l.rfcomm != HFAG_FREE_HANDLE && sameAddr(&l.peer, addr)) return &l;
    return nullptr;
}

// Finds the entry that owns a SCO connection. A null argument must be refused first: entries
// without audio hold a null pointer as well and would match it.
HFAG_LINK* bySco(const OI_HCI_CONNECTION* sco) {
    if (!hfag.link || !sco) return nullptr;
    for (HFAG_LINK& l : hfag.link->links)
        if (l.rfcomm != HFAG_FREE_HANDLE && l.sco == sco) return &l;
    return nullptr;
}

// Returns the first unused slot, or null when the table is full. Unlike the other lookups it does
// not test hfag.link, so the caller must know that the layer is registered.
HFAG_LINK* freeEntry() {
    for (HFAG_LINK& l : hfag.link->links)
        if (l.rfcomm == HFAG_FREE_HANDLE) return &l;
    return nullptr;
}

// Gives a slot back. The timer and the SCO registration are released first, because the reset
// wipes the timer handle and the peer address they need. Copy anything still wanted, such as the
// handle for an event, before calling this.
void freeLink(HFAG_LINK* link) {
    if (link->disconnectTimer) OI_Dispatch_CancelFunc(link->disconnectTimer);
    if (link->scoRegistered) {
        OI_STATUS s = OI_DEVMGR_DeregisterScoApplicationByAddr(&link->peer);
        if (s != OI_OK)
            OI_LOG_ERROR(OI_MODULE_HANDSFREE_AG, s, "DeregisterScoApplicationByAddr failed %!", s);
    }
    *link = HFAG_LINK{};
    // Must follow the reset, which overwrites the handle as well; this marker is what makes the
    // slot count as free.
    link->rfcomm = HFAG_FREE_HANDLE;
    if (hfag.link->count) --hfag.link->count;
}

// Passes an event without data to the profile layer. The event lives on the stack, and address
// arguments point at memory of this layer, so they hold for the length of the call.
void toProfile(OI_UINT32 code, OI_HANDSFREE_AG_HANDLE handle, OI_HANDSFREE_AG_ARG a1 = 0,
               OI_HANDSFREE_AG_ARG a2 = 0, OI_HANDSFREE_AG_ARG a3 = 0) {
    const OI_HANDSFREE_AG_EVENT e = {code, handle, a1, a2, a3};
    HandsfreeAG_LinkEvent(&e, nullptr, 0);
}

void forceDisconnect(HFAG_LINK* link);

// Step 3: an idle entry is done; otherwise the disconnect timer drives it on.
void finishOrWait(HFAG_LINK* link) {
    if (link->voiceState == HFAG_VOICE_IDLE && link->connState == HFAG_CONN_IDLE) {
        if (link->disconnectTimer) OI_Dispatch_CancelFunc(link->disconnectTimer);
        link->disconnectTimer = 0;
        // Copied out because freeLink wipes the entry before the event is sent.
        const OI_HANDSFREE_AG_HANDLE handle = link->rfcomm;
        const OI_STATUS reason = link->disconnectReason;
        // The slot is free before the event, so that the application may connect again from it.
        freeLink(link);
        toProfile(OI_HFAG_EVENT_DISCONNECTED, handle, static_cast<OI_HANDSFREE_AG_ARG>(reason));
        return;
    }
    // One timer per entry: a further step while it runs neither restarts nor extends it.
    if (link->disconnectTimer) return;
    OI_DISPATCH_ARG arg;
    OI_HANDSFREE_AG_HANDLE handle = link->rfcomm;
    // The timer carries the handle and not the entry pointer, since the slot may be freed and
    // given to another unit before it fires.
    Dispatch_SetArg(arg, handle);
    OI_STATUS s = OI_Dispatch_RegisterTimedFunc(
        [](OI_DISPATCH_ARG* a) {
            HFAG_LINK* l = HandsfreeAGLink_Find(Dispatch_GetArg(a, OI_HANDSFREE_AG_HANDLE));
            if (!l) return;
            const OI_HANDSFREE_AG_HANDLE h = l->rfcomm;
            // The timer has fired, so its handle is cleared first. Otherwise finishOrWait would
            // take it for a running timer and not start the next one.
            l->disconnectTimer = 0;
            forceDisconnect(l);
            // forceDisconnect may have ended the entry, hence the new lookup. If the entry is
            // still there, the step deals with remaining audio and starts the timer again, so
            // forcing is repeated until both states are idle.
            if ((l = HandsfreeAGLink_Find(h)) != nullptr) HandsfreeAGLink_DisconnectStep(l);
        },
        &arg, kDisconnectTimeout, &link->disconnectTimer);
    if (s != OI_OK) {
        link->disconnectTimer = 0;
        OI_LOG_ERROR(OI_MODULE_HANDSFREE_AG, s, "Register disconnect timeout handler failed %!\n", s);
    }
}

// A failed ACL disconnect leaves nothing that would drive the entry on: it ends here (with its
// disconnected event) once its audio is gone.
void forceDisconnect(HFAG_LINK* link) {
    setConnState(link, HFAG_CONN_ACL_FORCED);
    OI_STATUS s = OI_DEVMGR_Disconnect(&link->peer);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_HANDSFREE_AG, s,
                     "ForceDisconnect failed - %!, assuming already disconnected\n", s);
        // RFCOMM counts as gone from here. With audio still up the entry stays, and
        // HandsfreeAGLink_ScoDisconnectCfm resumes the sequence because the state is no longer
        // CONNECTED.
        setConnState(link, HFAG_CONN_IDLE);
        if (link->voiceState == HFAG_VOICE_IDLE) finishOrWait(link);
    }
}

// ---- RFCOMM callbacks ----

void HandsfreeAGLink_ConnectInd(const BD_ADDR* addr, OI_UINT8, OI_UINT16 frameSize,
                                OI_RFCOMM_LINK_HANDLE handle) {
    // One entry per device: a second channel from a known peer is refused, which keeps the lookup
    // by address unambiguous.
    if (byAddr(addr)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_HANDSFREE_AG, "ERROR : We are already connected to this device %:", addr);
        OI_RFCOMM_Accept(nullptr, handle, FALSE);
        return;
    }
    HFAG_LINK* link = freeEntry();
    if (!link) {
        OI_LOG_ERROR_TEXT(OI_MODULE_HANDSFREE_AG, "ERROR : We are out of connection slots. %d",
                          hfag.link->count);
        OI_RFCOMM_Accept(nullptr, handle, FALSE);
        return;
    }
    *link = HFAG_LINK{};
    link->rfcomm = handle;
    link->peer = *addr;
    link->frameSize = frameSize;
    ++hfag.link->count;
    setConnState(link, HFAG_CONN_INCOMING);
    // The entry waits in INCOMING until OI_HandsfreeAG_ConnectResponse accepts or refuses it.
    toProfile(OI_HFAG_EVENT_CONNECT_IND, handle, reinterpret_cast<OI_HANDSFREE_AG_ARG>(&link->peer));
}

// Completes both directions: an outgoing connection, and an incoming one after it was accepted.
// Success needs the SCO registration too, and only then does the entry become CONNECTED.
void HandsfreeAGLink_ConnectCfm(OI_RFCOMM_LINK_HANDLE handle, OI_UINT16 frameSize, OI_STATUS status) {
    HFAG_LINK* link = HandsfreeAGLink_Find(handle);
    if (!link || (link->connState != HFAG_CONN_OUTGOING && link->connState != HFAG_CONN_INCOMING)) {
        OI_LOG_ERROR(OI_MODULE_HANDSFREE_AG, OI_HANDSFREE_NOT_CONNECTED, "Links do not match... %!",
                     OI_HANDSFREE_NOT_CONNECTED);
        // No entry wants this link, so one that did come up is closed instead of being left open
        // without an owner.
        if (status == OI_OK) OI_RFCOMM_Disconnect(handle);
        return;
    }
    // The failure path frees the entry before it reports, so the event needs its own copy of the
    // address.
    BD_ADDR peer = link->peer;
    if (status == OI_OK) {
        status = OI_DEVMGR_RegisterScoCallbacks(&kScoCallbacks, &link->peer);
        if (status != OI_OK) {
            OI_LOG_ERROR(OI_MODULE_HANDSFREE_AG, status, "Could not register sco for link %d : %!", handle,
                         status);
            // The entry goes when the link has: RFCOMM's disconnect indication ends it.
            setConnState(link, HFAG_CONN_DISCONNECTING);
            OI_RFCOMM_Disconnect(handle);
            toProfile(OI_HFAG_EVENT_CONNECT_COMPLETE, handle, reinterpret_cast<OI_HANDSFREE_AG_ARG>(&peer),
                      static_cast<OI_HANDSFREE_AG_ARG>(status), frameSize);
            return;
        }
        // Tells freeLink that there is a registration to withdraw; entries that never got this far
        // skip that step.
        link->scoRegistered = 1;
        link->frameSize = frameSize;
        setConnState(link, HFAG_CONN_CONNECTED);
        toProfile(OI_HFAG_EVENT_CONNECT_COMPLETE, handle, reinterpret_cast<OI_HANDSFREE_AG_ARG>(&link->peer),
                  OI_OK, frameSize);
        return;
    }
    // Freed before the event, so the slot is available if the application tries again from its
    // handler.
    freeLink(link);
    toProfile(OI_HFAG_EVENT_CONNECT_COMPLETE, handle, reinterpret_cast<OI_HANDSFREE_AG_ARG>(&peer),
              static_cast<OI_HANDSFREE_AG_ARG>(status), frameSize);
}

// Runs when either side ends the link. RFCOMM is marked idle at once, and the step then releases
// audio that is still up; the entry and its DISCONNECTED event wait for that.
void HandsfreeAGLink_DisconnectInd(OI_RFCOMM_LINK_HANDLE handle, OI_STATUS reason) {
    HFAG_LINK* link = HandsfreeAGLink_Find(handle);
    if (!link) return;
    link->disconnectReason = reason;
    setConnState(link, HFAG_CONN_IDLE);
    HandsfreeAGLink_DisconnectStep(link);
}

void HandsfreeAGLink_DataInd(OI_RFCOMM_LINK_HANDLE handle, const OI_BYTE* data, OI_UINT16 length) {
    HFAG_LINK* link = HandsfreeAGLink_Find(handle);
    if (!link) {
        OI_LOG_ERROR_TEXT(OI_MODULE_HANDSFREE_AG,
                          "Ignoring received data, we are not connected to this device ... %d", handle);
        return;
    }
    // Once a disconnect has begun, commands still arriving are dropped so that they start no new
    // work on a link being closed.
    if (link->connState == HFAG_CONN_DISCONNECTING || link->connState == HFAG_CONN_ACL_FORCED) {
        OI_LOG_ERROR_TEXT(OI_MODULE_HANDSFREE_AG, "Ignoring received data while in state %s",
                          kConnStates[link->connState]);
        return;
    }
    // Every packet goes to the parser, whatever its size: AT input arrives in fragments of any size.
    const OI_HANDSFREE_AG_EVENT e = {OI_HFAG_EVENT_DATA, handle, 0, 0, 0};
    HandsfreeAG_LinkEvent(&e, data, length);
}

void HandsfreeAGLink_WriteCfm(OI_RFCOMM_LINK_HANDLE handle, const OI_BYTE* data, OI_UINT16,
                              OI_STATUS status) {
    // A write may complete after the layer has been shut down; there is nothing left to update
    // then.
    if (!hfag.link) return;
    // A text whose connection ended while RFCOMM was still using it waits in this list. It is
    // freed here, and no connection is told, because its response was already given up.
    for (OI_LIST_ELEM* e = hfag.orphans.next; e && e != &hfag.orphans; e = e->next) {
        auto* o = reinterpret_cast<HFAG_ORPHAN*>(e);
        // Compares the pointers, not the characters: the buffer address identifies the write.
        if (reinterpret_cast<const OI_BYTE*>(o->text) != data) continue;
        OI_List_Remove(&o->elem);
        OI_Free(const_cast<OI_CHAR*>(o->text));
        OI_Free(o);
        return;
    }
    HFAG_LINK* link = HandsfreeAGLink_Find(handle);
    // Cleared before HandsfreeAG_ResponseWritten, which sends the next queued response at once;
    // with the flag still set that write would fail with OI_BUSY_FAIL.
    if (link) link->writeBusy = 0;
    HandsfreeAG_ResponseWritten(handle, status);
}

// ---- SCO callbacks ----

void HandsfreeAGLink_ScoConnectInd(const BD_ADDR* addr, OI_UINT32) {
    HFAG_LINK* link = byAddr(addr);
    // Audio is accepted only on a connected link. CONNECTING is let through as well, so a request
    // from the unit that crosses the gateway's own attempt is taken up as REQUESTED.
    if (!link || link->connState != HFAG_CONN_CONNECTED ||
        (link->voiceState != HFAG_VOICE_IDLE && link->voiceState != HFAG_VOICE_CONNECTING)) {
        OI_DEVMGR_ScoConnectAccept(addr, FALSE);
        return;
    }
    setVoiceState(link, HFAG_VOICE_REQUESTED);
    HandsfreeAG_AudioRequested(link->rfcomm);
}

// Ends an audio setup from either side. The event carries the status, so a failed setup is
// reported with the same code as a successful one.
void HandsfreeAGLink_ScoConnectCfm(OI_STATUS status, OI_HCI_CONNECTION* sco, const BD_ADDR* addr) {
    HFAG_LINK* link = byAddr(addr);
    if (!link) return;
    if (status != OI_OK) {
        if (link->voiceState == HFAG_VOICE_CONNECTED) return;  // the link that is up stays
        setVoiceState(link, HFAG_VOICE_IDLE);
    } else {
        link->sco = sco;
        setVoiceState(link, HFAG_VOICE_CONNECTED);
    }
    const OI_HANDSFREE_AG_HANDLE handle = link->rfcomm;
    // Taken before the event on purpose. If the handler itself calls HandsfreeAGLink_Disconnect,
    // that call has run its own step, and the old CONNECTED value keeps this function from running
    // another.
    const OI_UINT8 connState = link->connState;
    HandsfreeAG_SendEvent(OI_HFAG_EVENT_AUDIO_CONNECTED, handle, static_cast<OI_HANDSFREE_AG_ARG>(status));
    link = HandsfreeAGLink_Find(handle);
    // Audio came up, or failed, while the link was already going down: another step releases it or
    // finishes the entry.
    if (link && (connState == HFAG_CONN_IDLE || connState == HFAG_CONN_DISCONNECTING ||
                 connState == HFAG_CONN_ACL_FORCED))
        HandsfreeAGLink_DisconnectStep(link);
}

void HandsfreeAGLink_ScoDisconnectCfm(OI_STATUS status, OI_HCI_CONNECTION* sco, OI_STATUS) {
    HFAG_LINK* link = bySco(sco);
    if (!link) {
        OI_LOG_ERROR_TEXT(OI_MODULE_HANDSFREE_AG, "Could not find sco handle for device %d",
                          sco ? sco->lmHandle : 0);
        return;
    }
    // On failure the connection pointer and the voice state stay as they were, since the audio
    // link was not reported as released.
    if (status != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_HANDSFREE_AG, status, "SCO disconnect failed for handle %d, %!", link->rfcomm,
                     status);
        return;
    }
    // Cleared so that bySco no longer matches this connection.
    link->sco = nullptr;
    setVoiceState(link, HFAG_VOICE_IDLE);
    const OI_HANDSFREE_AG_HANDLE handle = link->rfcomm;
    HandsfreeAG_SendEvent(OI_HFAG_EVENT_AUDIO_DISCONNECTED, handle, 0);
    link = HandsfreeAGLink_Find(handle);
    // A disconnect that was waiting for its audio goes on from here; on a connected link only the
    // audio ends.
    if (link && link->connState != HFAG_CONN_CONNECTED) HandsfreeAGLink_DisconnectStep(link);
}

}  // namespace

// ---- Operations ----

void OI_HandsfreeAG_RegisterDefaultConfig(void) {
    OI_ConfigTable_RegisterDefault(OI_MODULE_HANDSFREE_AG, &oi_default_config_HANDSFREE_AG);
}

// Looks up an entry by its RFCOMM handle. The free marker is refused because it would match the
// first unused slot. The pointer is good only until the entry is freed, so look it up again after
// an event.
HFAG_LINK* HandsfreeAGLink_Find(OI_HANDSFREE_AG_HANDLE handle) {
    if (!hfag.link || handle == HFAG_FREE_HANDLE) return nullptr;
    for (HFAG_LINK& l : hfag.link->links)
        if (l.rfcomm == handle) return &l;
    return nullptr;
}

// Builds the table, registers the RFCOMM server and publishes the state in hfag.link only when
// that worked. On failure the memory is released and hfag.link is left unchanged.
OI_STATUS HandsfreeAGLink_Register(void) {
    auto* state = static_cast<HFAG_LINK_STATE*>(OI_Calloc(sizeof(HFAG_LINK_STATE)));
    if (!state) return OI_STATUS_OUT_OF_MEMORY;
    for (HFAG_LINK& l : state->links) l.rfcomm = HFAG_FREE_HANDLE;
    const auto* cfg =
        static_cast<const OI_HANDSFREE_AG_CONFIG*>(OI_ConfigTable_GetConfig(OI_MODULE_HANDSFREE_AG));
    // The configured channel, or 8 without a configuration. RFCOMM gets the address of this field,
    // and the stored value is the one used to deregister.
    state->channel = cfg ? cfg->preferredChannel : 8;
    state->frameSize = HFAG_FRAME_SIZE;
    state->bufferBytes = 0;
    OI_STATUS s = OI_RFCOMM_RegisterServer(HandsfreeAGLink_ConnectInd, &kRfcommCallbacks, state->frameSize,
                                           state->bufferBytes, &state->channel, &kAgPolicy);
    if (s != OI_OK) {
        OI_Free(state);
        return s;
    }
    state->registered = 1;
    hfag.link = state;
    OI_List_Init(&hfag.orphans);
    return OI_OK;
}

OI_STATUS HandsfreeAGLink_Deregister(void) {
    if (!hfag.link) return OI_STATUS_INVALID_STATE;
    // Every slot must be free first, since entries live inside the state that is released below.
    if (hfag.link->count) return OI_STATUS_STILL_CONNECTED;
    OI_STATUS s = OI_RFCOMM_DeregisterServer(hfag.link->channel);
    if (s != OI_OK) return s;
    // Texts whose write was never confirmed are released here; after this point WriteCfm returns
    // early and would not free them.
    while (hfag.orphans.next && !OI_List_IsEmpty(&hfag.orphans)) {
        auto* o = reinterpret_cast<HFAG_ORPHAN*>(OI_List_RemoveHead(&hfag.orphans));
        OI_Free(const_cast<OI_CHAR*>(o->text));
        OI_Free(o);
    }
    OI_Free(hfag.link);
    hfag.link = nullptr;
    return OI_OK;
}

void HandsfreeAGLink_Terminate(void) {
    OI_Free(hfag.link);
    // With the pointer cleared, HandsfreeAGLink_Find returns null and late write confirmations are
    // ignored.
    hfag.link = nullptr;
}

// Starts one write; a second one before HandsfreeAGLink_WriteCfm gets OI_BUSY_FAIL. The text is
// handed over by pointer, so it must stay in place until the confirmation. On an error the caller
// still owns it.
OI_STATUS HandsfreeAGLink_Write(OI_HANDSFREE_AG_HANDLE handle, const OI_CHAR* text, OI_UINT16 length) {
    HFAG_LINK* link = HandsfreeAGLink_Find(handle);
    if (!link || link->connState != HFAG_CONN_CONNECTED) return OI_STATUS_INVALID_STATE;
    if (link->writeBusy) return OI_BUSY_FAIL;
    OI_STATUS s =
        OI_RFCOMM_Write(HandsfreeAGLink_WriteCfm, handle, reinterpret_cast<const OI_BYTE*>(text), length);
    if (s == OI_OK) link->writeBusy = 1;
    return s;
}

// One pass of the disconnect sequence, written to be run repeatedly. It releases audio according
// to the voice state, then RFCOMM unless that is already gone, and lets finishOrWait end the entry
// or start the timer. The entry may be freed on return, so callers must not use the pointer
// afterwards.
void HandsfreeAGLink_DisconnectStep(HFAG_LINK* link) {
    bool audioFailed = false;
    if (link->voiceState != HFAG_VOICE_IDLE && link->voiceState != HFAG_VOICE_DISCONNECTING) {
        OI_STATUS s;
        if (link->voiceState == HFAG_VOICE_REQUESTED) {
            // The unit's request was not answered yet, so refusing it is enough and no audio link
            // needs closing.
            s = OI_DEVMGR_ScoConnectAccept(&link->peer, FALSE);
            setVoiceState(link, HFAG_VOICE_IDLE);
        } else if (link->voiceState == HFAG_VOICE_CONNECTING && !link->sco) {
            // Setup is under way without a connection to close, so the attempt is cancelled and
            // the voice state becomes idle without waiting for a callback.
            OI_DEVMGR_ScoCancelCreateConnection();
            setVoiceState(link, HFAG_VOICE_IDLE);
        } else if ((s = OI_DEVMGR_ScoDisconnect(link->sco)) == OI_OK) {
            setVoiceState(link, HFAG_VOICE_DISCONNECTING);
        } else {
            OI_LOG_ERROR(OI_MODULE_HANDSFREE_AG, s,
                         "ScoDisconnect failed - %!, setting as disconnected, State %d\n", s,
                         link->connState);
            // The audio is treated as gone: an entry left in CONNECTED here would make the next
            // step try the same release again.
            link->sco = nullptr;
            setVoiceState(link, HFAG_VOICE_IDLE);
            audioFailed = true;
        }
    }
    if (link->connState == HFAG_CONN_IDLE || link->connState == HFAG_CONN_ACL_FORCED) {
        // The ACL link is already being forced and the audio could not be released either, so the
        // ACL disconnect is requested again. With RFCOMM idle, the entry simply finishes below.
        if (audioFailed && link->connState != HFAG_CONN_IDLE) {
            forceDisconnect(link);
            return;
        }
    } else {
        OI_STATUS s = OI_RFCOMM_Disconnect(link->rfcomm);
        if (s != OI_OK) {
            OI_LOG_ERROR(OI_MODULE_HANDSFREE_AG, s,
                         "RFCOMM_Disconnect failed - %!, forcing disconnect!, state %d\n", s,
                         link->connState);
            forceDisconnect(link);
            return;
        }
        if (link->connState != HFAG_CONN_DISCONNECTING) setConnState(link, HFAG_CONN_DISCONNECTING);
    }
    finishOrWait(link);
}

// Starts a disconnect; its end arrives as OI_HFAG_EVENT_DISCONNECTED. A repeated call gets
// OI_STATUS_PENDING, and an entry still being set up counts as not connected.
OI_STATUS HandsfreeAGLink_Disconnect(OI_HANDSFREE_AG_HANDLE handle) {
    HFAG_LINK* link = HandsfreeAGLink_Find(handle);
    if (!link) return OI_HANDSFREE_NOT_CONNECTED;
    if (link->connState == HFAG_CONN_DISCONNECTING || link->connState == HFAG_CONN_ACL_FORCED)
        return OI_STATUS_PENDING;
    if (link->connState != HFAG_CONN_CONNECTED) return OI_HANDSFREE_NOT_CONNECTED;
    // Set before the step, so that callbacks and calls made meanwhile already see the link as
    // closing.
    setConnState(link, HFAG_CONN_DISCONNECTING);
    HandsfreeAGLink_DisconnectStep(link);
    return OI_OK;
}

OI_STATUS OI_HandsfreeAG_Connect(const BD_ADDR* addr, OI_UINT8 channel) {
    if (!hfag.ag || !hfag.link) return OI_HANDSFREE_AG_SERVICE_NOT_STARTED;
    if (!addr) return OI_STATUS_INVALID_PARAMETERS;
    // A peer that already has an entry gets no second one. That case and a full table both end in
    // the error below.
    HFAG_LINK* link = byAddr(addr) ? nullptr : freeEntry();
    if (!link) {
        OI_LOG_ERROR_TEXT(OI_MODULE_HANDSFREE_AG, "Could not create raw device addr %:, state %d", addr,
                          byAddr(addr) ? byAddr(addr)->connState : 0);
        return OI_STATUS_ALREADY_CONNECTED;
    }
    *link = HFAG_LINK{};
    link->peer = *addr;
    link->rfcomm = HFAG_FREE_HANDLE - 1;  // taken, until RFCOMM names the link
    ++hfag.link->count;
    setConnState(link, HFAG_CONN_OUTGOING);
    OI_RFCOMM_LINK_HANDLE handle = 0;
    OI_STATUS s = OI_RFCOMM_Connect(HandsfreeAGLink_ConnectCfm, &kRfcommCallbacks, addr, channel,
                                    hfag.link->frameSize, hfag.link->bufferBytes, &handle, &kAgPolicy);
    if (s != OI_OK) {
        freeLink(link);
        return s;
    }
    // From here on the confirmation, which arrives with this handle, can find the entry.
    link->rfcomm = handle;
    return OI_OK;
}

// Answers a CONNECT_IND event. Refusing frees the slot at once and sends no event; accepting
// leaves the entry in INCOMING until HandsfreeAGLink_ConnectCfm reports the result.
OI_STATUS OI_HandsfreeAG_ConnectResponse(OI_HANDSFREE_AG_HANDLE handle, OI_BOOL accept) {
    if (!hfag.ag || !hfag.link) return OI_STATUS_INVALID_STATE;
    HFAG_LINK* link = HandsfreeAGLink_Find(handle);
    if (!link) return OI_HANDSFREE_NOT_CONNECTED;
    if (link->connState != HFAG_CONN_INCOMING) return OI_STATUS_INVALID_STATE;
    if (!accept) {
        OI_STATUS s = OI_RFCOMM_Accept(nullptr, handle, FALSE);
        freeLink(link);
        return s;
    }
    OI_STATUS s = OI_RFCOMM_Accept(HandsfreeAGLink_ConnectCfm, handle, TRUE);
    if (s != OI_OK) {
        OI_LOG_ERROR_TEXT(OI_MODULE_HANDSFREE_AG, "OI_RFCOMM_Accept failed: %! %d\n", s, handle);
        freeLink(link);
    }
    return s;
}

// Returns a pointer into the entry, not a copy: once the link is freed the slot may hold another
// unit's address.
const BD_ADDR* OI_HandsfreeAG_GetRemoteAddress(OI_HANDSFREE_AG_HANDLE handle) {
    HFAG_LINK* link = HandsfreeAGLink_Find(handle);
    return link ? &link->peer : nullptr;
}

// ---- Audio ----

OI_UINT8 HandsfreeAGLink_VoiceState(OI_HANDSFREE_AG_HANDLE handle) {
    // An unknown handle reads as idle, so callers can ask without checking the connection first.
    HFAG_LINK* link = HandsfreeAGLink_Find(handle);
    return link ? link->voiceState : static_cast<OI_UINT8>(HFAG_VOICE_IDLE);
}

// Only starts the setup; HandsfreeAGLink_ScoConnectCfm reports the outcome. The state changes
// after the request was taken, so a refused request leaves the link idle and free to try again.
OI_STATUS HandsfreeAGLink_ConnectAudio(OI_HANDSFREE_AG_HANDLE handle) {
    HFAG_LINK* link = HandsfreeAGLink_Find(handle);
    if (!link || link->connState != HFAG_CONN_CONNECTED) return OI_HANDSFREE_NOT_CONNECTED;
    if (link->voiceState != HFAG_VOICE_IDLE) return OI_HANDSFREE_AUDIO_ALREADY_CONNECTED;
    OI_STATUS s = OI_DEVMGR_ScoCreateConnection(&link->peer);
    if (s != OI_OK) return s;
    setVoiceState(link, HFAG_VOICE_CONNECTING);
    return OI_OK;
}

OI_STATUS HandsfreeAGLink_AcceptAudio(OI_HANDSFREE_AG_HANDLE handle, OI_BOOL accept) {
    if (!hfag.link) return OI_STATUS_INVALID_STATE;
    HFAG_LINK* link = HandsfreeAGLink_Find(handle);
    if (!link) return OI_HANDSFREE_NOT_CONNECTED;
    if (link->voiceState != HFAG_VOICE_REQUESTED) return OI_HANDSFREE_AUDIO_NOT_CONNECTED;
    OI_STATUS s = OI_DEVMGR_ScoConnectAccept(&link->peer, accept);
    // Accepting leads to CONNECTING, since the audio is up only after the SCO confirmation. A
    // refusal or a failed call returns to idle.
    setVoiceState(link, s == OI_OK && accept ? HFAG_VOICE_CONNECTING : HFAG_VOICE_IDLE);
    return s;
}

// Closes audio that is up, or cancels a setup. In the first case the idle state comes with the SCO
// callback, in the second it is set here.
OI_STATUS HandsfreeAGLink_DisconnectAudio(OI_HANDSFREE_AG_HANDLE handle) {
    HFAG_LINK* link = HandsfreeAGLink_Find(handle);
    if (!link) return OI_HANDSFREE_NOT_CONNECTED;
    if (link->voiceState == HFAG_VOICE_CONNECTED) {
        OI_STATUS s = OI_DEVMGR_ScoDisconnect(link->sco);
        if (s != OI_OK) return s;
        setVoiceState(link, HFAG_VOICE_DISCONNECTING);
        return OI_OK;
    }
    if (link->voiceState == HFAG_VOICE_CONNECTING) {
        OI_STATUS s = OI_DEVMGR_ScoCancelCreateConnection();
        setVoiceState(link, HFAG_VOICE_IDLE);
        // Nothing to cancel is reported in the profile's own terms, as audio that is not
        // connected.
        return s == OI_DEVMGR_NO_CONNECTION ? OI_HANDSFREE_AUDIO_NOT_CONNECTED : s;
    }
    return OI_HANDSFREE_AUDIO_NOT_CONNECTED;
}

namespace {

// Turns a lookup result into a handle; 0 stands for not found and is logged.
OI_HANDSFREE_AG_HANDLE handleOrLog(const HFAG_LINK* link, const OI_HCI_CONNECTION* sco) {
    if (link) return link->rfcomm;
    OI_LOG_ERROR_TEXT(OI_MODULE_HANDSFREE_AG, "Could not find sco hfp handle for sco hci connection handle %d",
                      sco ? sco->lmHandle : 0);
    return 0;
}

}  // namespace

OI_HANDSFREE_AG_HANDLE OI_HandsfreeAG_GetHandleFromScoLink(const OI_HCI_CONNECTION* sco) {
    return handleOrLog(bySco(sco), sco);
}

// Goes through the peer address of the underlying ACL link, so it also works before the SCO
// connection has been stored in the entry.
OI_HANDSFREE_AG_HANDLE OI_HandsfreeAG_GetHandleFromAddr(const OI_HCI_CONNECTION* sco) {
    return handleOrLog(sco && sco->sco.aclLink ? byAddr(&sco->sco.aclLink->acl.bdAddr) : nullptr, sco);
}
