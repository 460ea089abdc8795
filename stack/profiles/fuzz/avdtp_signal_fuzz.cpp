// AVDTP's signalling receive path: packets from a peer reach the reassembly of fragments,
// the dispatcher, every signal's handler in both directions (commands, accepts, rejects,
// general rejects) and the capability parser. The acceptor answers through auto-respond and
// the table below, so streams are configured, opened, started, reconfigured and closed by the
// input itself; what AVDTP sends back goes nowhere (there is no L2CAP channel).
//
// Input: byte 0 is the signalling channel's out MTU (48 + byte); then packets of
// [length][bytes]. Every input ends with the channel's disconnection, after which nothing of
// the memory zone may be left.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "stack/l2cap/chanman.h"
#include "stack/profiles/avdtp_internal.h"
#include "stack/profiles/fuzz/zone_allocations.h"
#include "stack/runtime/config.h"
#include "stack/runtime/osport.h"

namespace {

constexpr OI_UINT16 kCid = 0x0040;

const OI_BYTE kCodec[4] = {0xFF, 0xFF, 0x02, 0x35};
const OI_AVDTP_CAPABILITY kCaps[4] = {
    {OI_AVDTP_CAT_MEDIA_TRANSPORT, 0, 0, 0, nullptr},
    {OI_AVDTP_CAT_MEDIA_CODEC, 0x00, 0x00, 4, kCodec},
    {OI_AVDTP_CAT_DELAY_REPORTING, 0, 0, 0, nullptr},
    {OI_AVDTP_CAT_RECOVERY, 1, 2, 3, nullptr},
};

// Answers that keep the procedures going.
void connectInd(const BD_ADDR*) {}
void connectCfm(const BD_ADDR*, OI_STATUS) {}
void disconnectInd(const BD_ADDR*, OI_STATUS) {}
void discoverCfm(OI_UINT8, const BD_ADDR*, const OI_AVDTP_SEP_INFO* seps, OI_UINT8 count, OI_UINT8) {
    volatile OI_UINT8 sum = 0;
    for (OI_UINT8 i = 0; i < count; ++i) sum = static_cast<OI_UINT8>(sum + seps[i].seid);
}
void capsCfm(OI_UINT8, const BD_ADDR*, OI_UINT8, const OI_AVDTP_CAPABILITY* caps, OI_UINT8 count, OI_UINT8) {
    volatile OI_UINT8 sum = 0;
    for (OI_UINT8 i = 0; i < count; ++i)
        for (OI_UINT8 k = 0; caps[i].data && k < caps[i].length; ++k) sum = static_cast<OI_UINT8>(sum + caps[i].data[k]);
}
void setConfigInd(OI_UINT8 label, const BD_ADDR*, OI_UINT8, OI_UINT8, OI_AVDTP_STREAM_HANDLE handle,
                  const OI_AVDTP_CAPABILITY*, OI_UINT8 count) {
    OI_AVDTP_SetConfigurationResponse(handle, label, 0, count & 1 ? 0 : 0x29);
}
void setConfigCfm(OI_UINT8, OI_AVDTP_STREAM_HANDLE, OI_UINT8, OI_UINT8) {}
void getConfigCfm(OI_UINT8, OI_AVDTP_STREAM_HANDLE, const OI_AVDTP_CAPABILITY*, OI_UINT8, OI_UINT8) {}
void openCfm(OI_UINT8, OI_AVDTP_STREAM_HANDLE, OI_UINT16, OI_UINT8) {}
void openInd(OI_UINT8, OI_AVDTP_STREAM_HANDLE) {}
void closeInd(OI_UINT8, OI_AVDTP_STREAM_HANDLE) {}
void closeCfm(OI_UINT8, OI_AVDTP_STREAM_HANDLE, OI_UINT8) {}
void startInd(OI_UINT8, const OI_AVDTP_STREAM_HANDLE*, OI_UINT8) {}
void listCfm(OI_UINT8, const OI_AVDTP_STREAM_HANDLE*, OI_UINT8, OI_AVDTP_STREAM_HANDLE, OI_UINT8) {}
void suspendInd(OI_UINT8, const OI_AVDTP_STREAM_HANDLE*, OI_UINT8) {}
void reconfigureInd(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle, const OI_AVDTP_CAPABILITY*, OI_UINT8 count) {
    OI_AVDTP_ReconfigureResponse(handle, label, 0, count & 1 ? 0 : 0x29);
}
void reconfigureCfm(OI_UINT8, OI_AVDTP_STREAM_HANDLE, OI_UINT8, OI_UINT8) {}
void securityInd(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle, const OI_BYTE* data, OI_UINT16 length) {
    OI_AVDTP_SecurityControlResponse(handle, label, data, length, 0);
}
void securityCfm(OI_UINT8, OI_AVDTP_STREAM_HANDLE, const OI_BYTE*, OI_UINT16, OI_UINT8) {}
void abortInd(OI_UINT8, OI_AVDTP_STREAM_HANDLE) {}
void abortCfm(OI_UINT8, OI_AVDTP_STREAM_HANDLE, OI_UINT8) {}
void mediaDataInd(OI_AVDTP_STREAM_HANDLE, OI_UINT16, OI_UINT32, const OI_BYTE*, OI_UINT16, OI_UINT8, OI_UINT8,
                  OI_BOOL) {}
void mediaTrace(void) {}
void delayReportInd(OI_AVDTP_STREAM_HANDLE handle, OI_UINT8 label, OI_UINT16 delay) {
    OI_AVDTP_DelayReportResponse(handle, label, delay & 1, 0x31);
}

const OI_AVDTP_CALLBACKS kTable = {
    connectInd,  connectCfm,   disconnectInd,  discoverCfm,    capsCfm,     setConfigInd, setConfigCfm,
    getConfigCfm, openCfm,     openInd,        closeInd,       closeCfm,    startInd,     listCfm,
    suspendInd,  listCfm,      reconfigureInd, reconfigureCfm, securityInd, securityCfm,  abortInd,
    abortCfm,    mediaDataInd, mediaTrace,     capsCfm,        delayReportInd, nullptr,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        OI_MEMMGR_Init(nullptr);
        OI_L2CAP_RegisterDefaultConfig();
        OI_AVDTP_RegisterDefaultConfig();
        OI_ConfigTable_Init();
        if (OI_AVDTP_Register(&kTable, 1, nullptr, nullptr) != OI_OK) abort();
        OI_UINT8 seid = 0;
        if (OI_AVDTP_RegisterEndpoint(0x00, 0, kCaps, 4, 1, &seid) != OI_OK) abort();
        if (OI_AVDTP_RegisterEndpoint(0x00, 1, kCaps, 2, 2, &seid) != OI_OK) abort();
        return true;
    }();
    (void)ready;
    if (size < 1) return 0;
    const size_t before = profilefuzz::zoneAllocations();
    // The peer's signalling channel, as an accepted connection leaves it.
    AvdtpSignalling* s = &avdtp.st->signalling[0];
    *s = AvdtpSignalling{};
    s->cid = kCid;
    s->addr = BD_ADDR{{1, 2, 3, 4, 5, 6}};
    s->outstanding = AVDTP_NONE;
    s->outMtu = static_cast<OI_UINT16>(48 + data[0]);
    size_t at = 1;
    while (at < size) {
        const size_t n = data[at++];
        const size_t take = n < size - at ? n : size - at;
        Avdtp_SignallingData(kCid, data + at, static_cast<OI_UINT16>(take));
        at += take;
    }
    Avdtp_SignallingDisconnectInd(kCid, 0);
    if (avdtp.st->signalling[0].cid != 0) abort();
    for (OI_UINT8 i = 0; i < avdtp.st->numStreams; ++i)
        if (avdtp.st->streams[i].remoteSeid) abort();
    if (profilefuzz::zoneAllocations() != before) abort();
    return 0;
}
