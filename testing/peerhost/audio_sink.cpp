// The peer's audio-sink role: one SBC sink endpoint on AVDTP with its Audio Sink SDP record,
// answering a source's procedures itself (each answer can be turned off), driving its own
// procedures on command, and decoding every SBC frame it receives with libsbc so that a test
// can tell what arrived and whether it was real SBC.
//
// Events (all begin "sink "):
//   sink signalling up ADDR | sink signalling failed ADDR STATUS | sink signalling down ADDR REASON
//   sink discovered N SEID:INUSE:MEDIA:TSEP...      sink caps SEID RESULT CAPS
//   sink configured H LOCAL REMOTE CODECHEX          sink state H STATE (Open, Streaming, Idle, Aborted)
//   sink confirm OP H RESULT                         sink media H SEQ TIMESTAMP PT FRAMES  (first of a start)
//   sink reconfigure H CODECHEX                      sink security H HEX

#include <sbc/sbc.h>

#include <cstdio>
#include <cstring>
#include <istream>
#include <string>
#include <vector>

#include "stack/classic/devmgr.h"
#include "stack/profiles/avdtp.h"
#include "stack/profiles/sdp_db.h"
#include "testing/peerhost/PeerHost.h"

namespace peerhost {

namespace {

Host& host() {
    return Host::instance();
}
std::string n(unsigned v) {
    return std::to_string(v);
}

// Every SBC sampling rate, channel mode, block count, subband count and allocation; bitpool
// 2..53.
const OI_BYTE kSinkCodec[4] = {0xFF, 0xFF, 0x02, 0x35};
const OI_AVDTP_CAPABILITY kSinkCaps[3] = {
    {OI_AVDTP_CAT_MEDIA_TRANSPORT, 0, 0, 0, nullptr},
    {OI_AVDTP_CAT_MEDIA_CODEC, 0x00, 0x00, 4, kSinkCodec},
    {OI_AVDTP_CAT_DELAY_REPORTING, 0, 0, 0, nullptr},
};
// What "sink configure" proposes: 44.1 kHz stereo, 16 blocks, 8 subbands, loudness, bitpool
// 2..53 (the mode tethrad's source takes).
const OI_BYTE kProposedCodec[4] = {0x22, 0x15, 0x02, 0x35};
const OI_AVDTP_CAPABILITY kProposal[2] = {
    {OI_AVDTP_CAT_MEDIA_TRANSPORT, 0, 0, 0, nullptr},
    {OI_AVDTP_CAT_MEDIA_CODEC, 0x00, 0x00, 4, kProposedCodec},
};

// An Audio Sink record: class 0x110B, L2CAP PSM 25 and AVDTP 1.3, the A2DP 1.3 profile,
// features "headphone".
struct SinkRecord {
    const char* name = "Peer Watch audio sink";
    OI_DATAELEM classes[1] = {OI_ELEMENT_UUID16(0x110B)};
    OI_DATAELEM l2cap[2] = {OI_ELEMENT_UUID16(0x0100), OI_ELEMENT_UINT16(OI_AVDTP_PSM)};
    OI_DATAELEM avdtp[2] = {OI_ELEMENT_UUID16(0x0019), OI_ELEMENT_UINT16(0x0103)};
    OI_DATAELEM protocols[2] = {OI_ELEMENT_SEQ(l2cap, 2), OI_ELEMENT_SEQ(avdtp, 2)};
    OI_DATAELEM browse[1] = {OI_ELEMENT_UUID16(0x1002)};
    OI_DATAELEM a2dp[2] = {OI_ELEMENT_UUID16(0x110D), OI_ELEMENT_UINT16(0x0103)};
    OI_DATAELEM profiles[1] = {OI_ELEMENT_SEQ(a2dp, 2)};
    OI_SDP_ATTRIBUTE attributes[6];
    OI_SDP_SERVICE_RECORD record;
    OI_UINT32 handle = 0;
    SinkRecord() {
        attributes[0] = {0x0001, OI_ELEMENT_SEQ(classes, 1)};
        attributes[1] = {0x0004, OI_ELEMENT_SEQ(protocols, 2)};
        attributes[2] = {0x0005, OI_ELEMENT_SEQ(browse, 1)};
        attributes[3] = {0x0009, OI_ELEMENT_SEQ(profiles, 1)};
        attributes[4] = {0x0100, OI_ELEMENT_TEXT(name, OI_UINT16(std::strlen(name)))};
        attributes[5] = {0x0311, OI_ELEMENT_UINT16(0x0001)};
        record = {attributes, 6, nullptr, 0};
    }
};
SinkRecord sinkRecord;

// What the media channel carried since the last start (or "sink received reset").
struct Received {
    unsigned packets = 0, frames = 0, decoded = 0, errors = 0, gaps = 0, badCounts = 0;
    unsigned firstSequence = 0, lastSequence = 0, payloadType = 0;
    unsigned long long pcmBytes = 0;
    int rate = 0, channels = 0;
};

// Only the stack thread touches this, under the stack lock.
struct Sink {
    OI_UINT8 seid = 0;
    bool registered = false;
    bool answerConnect = true, answerConfig = true, answerStart = true;
    bool haveAddr = false, signalling = false;
    BD_ADDR addr{};
    OI_AVDTP_STREAM_HANDLE handle = 0;
    std::string state = "none";
    OI_BYTE codec[4] = {};
    bool haveCodec = false;
    Received rx;
    sbc_t sbc{};
    bool sbcReady = false;
};
Sink sink;

void setState(const std::string& state) {
    sink.state = state;
    host().event("sink state " + n(sink.handle) + " " + state);
}

void resetReceived() {
    sink.rx = Received{};
    if (sink.sbcReady) sbc_finish(&sink.sbc);
    sink.sbcReady = sbc_init(&sink.sbc, 0) == 0;
}

// A new signalling peer forgets the old stream.
void forgetStream() {
    sink.handle = 0;
    sink.haveCodec = false;
    sink.state = "none";
}

void connectInd(const BD_ADDR* addr) {
    if (!sink.answerConnect) return;
    OI_AVDTP_ConnectResponse(addr, TRUE);
}
void connectCfm(const BD_ADDR* addr, OI_STATUS status) {
    if (!addr) return;
    if (status != OI_OK) {
        host().event("sink signalling failed " + addressText(*addr) + " " + n(status));
        return;
    }
    sink.addr = *addr;
    sink.haveAddr = sink.signalling = true;
    forgetStream();
    host().event("sink signalling up " + addressText(*addr));
}
void disconnectInd(const BD_ADDR* addr, OI_STATUS reason) {
    sink.signalling = false;
    forgetStream();
    host().event("sink signalling down " + (addr ? addressText(*addr) : std::string("?")) + " " + n(reason));
}
void discoverCfm(OI_UINT8, const BD_ADDR*, const OI_AVDTP_SEP_INFO* seps, OI_UINT8 count, OI_UINT8 error) {
    std::string line = "sink discovered " + n(error ? 0 : count);
    for (OI_UINT8 i = 0; seps && !error && i < count; ++i)
        line += " " + n(seps[i].seid) + ":" + n(seps[i].inUse) + ":" + n(seps[i].mediaType) + ":" +
                n(seps[i].tsep);
    host().event(line);
}
std::string capsText(const OI_AVDTP_CAPABILITY* caps, OI_UINT8 count) {
    std::string out;
    for (OI_UINT8 i = 0; caps && i < count; ++i) {
        if (i) out += " ";
        out += n(caps[i].serviceCategory) + ":" + (caps[i].data ? hexText(caps[i].data, caps[i].length) : "");
    }
    return out;
}
void capsCfm(OI_UINT8, const BD_ADDR*, OI_UINT8 seid, const OI_AVDTP_CAPABILITY* caps, OI_UINT8 count,
             OI_UINT8 result) {
    host().event("sink caps " + n(seid) + " " + n(result) + " " + capsText(caps, count));
}
// The SBC element of a configuration, when it is one this sink can decode.
bool sbcElement(const OI_AVDTP_CAPABILITY* caps, OI_UINT8 count, OI_BYTE out[4]) {
    for (OI_UINT8 i = 0; caps && i < count; ++i)
        if (caps[i].serviceCategory == OI_AVDTP_CAT_MEDIA_CODEC && caps[i].param2 == 0x00 &&
            caps[i].length == 4 && caps[i].data) {
            std::memcpy(out, caps[i].data, 4);
            return true;
        }
    return false;
}
void setConfigInd(OI_UINT8 label, const BD_ADDR*, OI_UINT8 localSeid, OI_UINT8 remoteSeid,
                  OI_AVDTP_STREAM_HANDLE handle, const OI_AVDTP_CAPABILITY* caps, OI_UINT8 count) {
    if (!sink.answerConfig) return;
    OI_BYTE codec[4];
    if (!sbcElement(caps, count, codec)) {
        OI_AVDTP_SetConfigurationResponse(handle, label, OI_AVDTP_CAT_MEDIA_CODEC, 0x29);
        host().event("sink refused configuration " + capsText(caps, count));
        return;
    }
    if (OI_AVDTP_SetConfigurationResponse(handle, label, 0, 0) != OI_OK) return;
    sink.handle = handle;
    std::memcpy(sink.codec, codec, 4);
    sink.haveCodec = true;
    sink.state = "Configured";
    host().event("sink configured " + n(handle) + " " + n(localSeid) + " " + n(remoteSeid) + " " +
                 hexText(codec, 4));
}
void confirm(const char* op, OI_AVDTP_STREAM_HANDLE handle, unsigned result) {
    host().event(std::string("sink confirm ") + op + " " + n(handle) + " " + n(result));
}
void setConfigCfm(OI_UINT8, OI_AVDTP_STREAM_HANDLE handle, OI_UINT8, OI_UINT8 error) {
    if (error == 0) {
        sink.handle = handle;
        std::memcpy(sink.codec, kProposedCodec, 4);
        sink.haveCodec = true;
        sink.state = "Configured";
    }
    confirm("setconfig", handle, error);
}
void getConfigCfm(OI_UINT8, OI_AVDTP_STREAM_HANDLE handle, const OI_AVDTP_CAPABILITY*, OI_UINT8,
                  OI_UINT8 result) {
    confirm("getconfig", handle, result);
}
void openCfm(OI_UINT8, OI_AVDTP_STREAM_HANDLE handle, OI_UINT16 mtu, OI_UINT8 result) {
    confirm("open", handle, result);
    if (result == 0) {
        host().event("sink media channel mtu " + n(mtu));
        setState("Open");
    }
}
void openInd(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle) {
    if (OI_AVDTP_OpenResponse(label, handle, 0) == OI_OK) setState("Open");
}
void closeInd(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle) {
    OI_AVDTP_CloseResponse(label, handle, 0);
    setState("Idle");
}
void closeCfm(OI_UINT8, OI_AVDTP_STREAM_HANDLE handle, OI_UINT8 result) {
    confirm("close", handle, result);
    if (result == 0) setState("Idle");
}
void started() {
    resetReceived();
    setState("Streaming");
}
void startInd(OI_UINT8 label, const OI_AVDTP_STREAM_HANDLE* handles, OI_UINT8 count) {
    if (!sink.answerStart) return;
    if (OI_AVDTP_StartResponse(label, handles, count, 0, 0) == OI_OK) started();
}
void startCfm(OI_UINT8, const OI_AVDTP_STREAM_HANDLE* handles, OI_UINT8 count, OI_AVDTP_STREAM_HANDLE,
              OI_UINT8 result) {
    confirm("start", handles && count ? handles[0] : 0, result);
    if (result == 0) started();
}
void suspendInd(OI_UINT8 label, const OI_AVDTP_STREAM_HANDLE* handles, OI_UINT8 count) {
    if (OI_AVDTP_SuspendResponse(label, handles, count, 0, 0) == OI_OK) setState("Open");
}
void suspendCfm(OI_UINT8, const OI_AVDTP_STREAM_HANDLE* handles, OI_UINT8 count, OI_AVDTP_STREAM_HANDLE,
                OI_UINT8 result) {
    confirm("suspend", handles && count ? handles[0] : 0, result);
    if (result == 0) setState("Open");
}
void reconfigureInd(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle, const OI_AVDTP_CAPABILITY* caps,
                    OI_UINT8 count) {
    OI_BYTE codec[4];
    if (!sbcElement(caps, count, codec)) {
        OI_AVDTP_ReconfigureResponse(handle, label, OI_AVDTP_CAT_MEDIA_CODEC, 0x29);
        return;
    }
    if (OI_AVDTP_ReconfigureResponse(handle, label, 0, 0) != OI_OK) return;
    std::memcpy(sink.codec, codec, 4);
    host().event("sink reconfigure " + n(handle) + " " + hexText(codec, 4));
}
void reconfigureCfm(OI_UINT8, OI_AVDTP_STREAM_HANDLE handle, OI_UINT8, OI_UINT8 error) {
    confirm("reconfig", handle, error);
}
void securityInd(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle, const OI_BYTE* data, OI_UINT16 length) {
    OI_AVDTP_SecurityControlResponse(handle, label, data, length, 0);
    host().event("sink security " + n(handle) + " " + (data ? hexText(data, length) : ""));
}
void securityCfm(OI_UINT8, OI_AVDTP_STREAM_HANDLE handle, const OI_BYTE*, OI_UINT16, OI_UINT8 error) {
    confirm("security", handle, error);
}
void abortInd(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle) {
    OI_AVDTP_AbortResponse(label, handle);
    setState("Aborted");
}
void abortCfm(OI_UINT8, OI_AVDTP_STREAM_HANDLE handle, OI_UINT8 result) {
    confirm("abort", handle, result);
}

// One media packet: the SBC payload header (frame count in the low 4 bits), then the frames.
void mediaDataInd(OI_AVDTP_STREAM_HANDLE handle, OI_UINT16 sequence, OI_UINT32 timestamp,
                  const OI_BYTE* payload, OI_UINT16 length, OI_UINT8 payloadType, OI_UINT8, OI_BOOL error) {
    Received& rx = sink.rx;
    if (error || !payload || length < 1) {
        ++rx.errors;
        return;
    }
    const unsigned announced = payload[0] & 0x0F;
    if (rx.packets == 0) {
        rx.firstSequence = sequence;
        rx.payloadType = payloadType;
        host().event("sink media " + n(handle) + " " + n(sequence) + " " + n(timestamp) + " " +
                     n(payloadType) + " " + n(announced));
    } else if (OI_UINT16(rx.lastSequence + 1) != sequence) {
        ++rx.gaps;
    }
    rx.lastSequence = sequence;
    ++rx.packets;
    unsigned frames = 0;
    size_t off = 1;
    static OI_BYTE pcm[4096];
    while (off < length) {
        size_t written = 0;
        const ssize_t used =
            sink.sbcReady ? sbc_decode(&sink.sbc, payload + off, length - off, pcm, sizeof pcm, &written)
                          : -1;
        ++frames;
        if (used <= 0) {
            ++rx.errors;
            break;
        }
        ++rx.decoded;
        rx.pcmBytes += written;
        off += size_t(used);
    }
    rx.frames += frames;
    if (frames != announced) ++rx.badCounts;
    if (sink.sbcReady) {
        static const int kRates[4] = {16000, 32000, 44100, 48000};
        rx.rate = kRates[sink.sbc.frequency & 3];
        rx.channels = sink.sbc.mode == SBC_MODE_MONO ? 1 : 2;
    }
}
void mediaTrace(void) {}
void delayReportInd(OI_AVDTP_STREAM_HANDLE, OI_UINT8, OI_UINT16) {}
void mediaFlushInd(const BD_ADDR*, OI_HCI_CONNECTION*) {}

const OI_AVDTP_CALLBACKS kSinkCallbacks = {
    connectInd,   connectCfm,   disconnectInd,  discoverCfm,    capsCfm,        setConfigInd,  setConfigCfm,
    getConfigCfm, openCfm,      openInd,        closeInd,       closeCfm,       startInd,      startCfm,
    suspendInd,   suspendCfm,   reconfigureInd, reconfigureCfm, securityInd,    securityCfm,   abortInd,
    abortCfm,     mediaDataInd, mediaTrace,     capsCfm,        delayReportInd, mediaFlushInd,
};

bool sinkStart(Host&, std::string* error) {
    OI_AVDTP_RegisterDefaultConfig();
    OI_L2CAP_CONNECT_PARAMS sig{}, media{};
    sig.inMtu = media.inMtu = 1024;
    sig.flushTimeout = media.flushTimeout = 0xFFFF;
    OI_STATUS s = OI_AVDTP_Register(&kSinkCallbacks, 0, &sig, &media);
    if (s == OI_OK) s = OI_AVDTP_RegisterEndpoint(0x00, 1, kSinkCaps, 3, 1, &sink.seid);
    if (s == OI_OK) s = OI_SDPDB_AddServiceRecord(&sinkRecord.record, &sinkRecord.handle);
    if (s != OI_OK) {
        *error = "cannot start the audio sink: " + std::to_string(s);
        return false;
    }
    sink.registered = true;
    resetReceived();
    return true;
}

void sinkStatus(Host&, Lines& out) {
    out.push_back("sink seid " + n(sink.seid) + " signalling " + (sink.signalling ? "up" : "down") +
                  " handle " + n(sink.handle) + " state " + sink.state);
}

std::string receivedText() {
    const Received& rx = sink.rx;
    return "received packets " + n(rx.packets) + " frames " + n(rx.frames) + " decoded " + n(rx.decoded) +
           " errors " + n(rx.errors) + " gaps " + n(rx.gaps) + " badcounts " + n(rx.badCounts) + " first " +
           n(rx.firstSequence) + " last " + n(rx.lastSequence) + " pt " + n(rx.payloadType) + " rate " +
           std::to_string(rx.rate) + " channels " + std::to_string(rx.channels) + " pcm " +
           std::to_string(rx.pcmBytes);
}

// The signalling peer: the one given, else the one connected, else the last classic link.
bool target(std::istream& args, BD_ADDR* out, std::string* error) {
    std::string text;
    if (args >> text) {
        unsigned b[6];
        if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) !=
            6) {
            *error = "not an address: \"" + text + "\"";
            return false;
        }
        for (int i = 0; i < 6; ++i) out->addr[i] = OI_UINT8(b[i]);
        return true;
    }
    if (sink.haveAddr) {
        *out = sink.addr;
        return true;
    }
    if (lastClassicLink(out)) return true;
    *error = "no peer address known (give one)";
    return false;
}

bool sinkServe(Host&, const std::string& verb, std::istream& args, Lines& out, std::string* error) {
    if (verb != "sink") return false;
    std::string op;
    args >> op;
    auto status = [&](OI_STATUS s) {
        if (s == OI_OK) return;
        *error = "sink " + op + " failed: " + std::to_string(s);
    };
    auto needStream = [&]() {
        if (sink.handle) return true;
        *error = "no stream configured";
        return false;
    };
    BD_ADDR addr{};
    if (op == "connect") {
        if (target(args, &addr, error)) status(OI_AVDTP_Connect(&addr));
    } else if (op == "disconnect") {
        if (target(args, &addr, error)) status(OI_AVDTP_Disconnect(&addr));
    } else if (op == "discover") {
        if (target(args, &addr, error)) status(OI_AVDTP_Discover(&addr, nullptr));
    } else if (op == "getcaps") {
        unsigned seid = 0;
        if (!(args >> seid) || seid == 0 || seid > 0x3E) {
            *error = "sink getcaps needs a SEID 1..62";
        } else if (target(args, &addr, error)) {
            status(OI_AVDTP_GetAllCapabilities(&addr, OI_UINT8(seid), nullptr));
        }
    } else if (op == "configure") {
        unsigned seid = 0;
        if (!(args >> seid) || seid == 0 || seid > 0x3E) {
            *error = "sink configure needs the source's SEID 1..62";
        } else if (target(args, &addr, error)) {
            OI_AVDTP_STREAM_HANDLE h = 0;
            status(OI_AVDTP_SetConfiguration(&addr, OI_UINT8(seid), sink.seid, kProposal, 2, nullptr, &h));
            if (error->empty()) out.push_back("handle " + n(h));
        }
    } else if (op == "open" || op == "start" || op == "suspend" || op == "close" || op == "abort") {
        if (!needStream()) return true;
        const OI_AVDTP_STREAM_HANDLE h = sink.handle;
        if (op == "open") status(OI_AVDTP_Open(h, nullptr));
        if (op == "start") status(OI_AVDTP_Start(&h, 1, nullptr));
        if (op == "suspend") status(OI_AVDTP_Suspend(&h, 1, nullptr));
        if (op == "close") status(OI_AVDTP_Close(h, nullptr));
        if (op == "abort") status(OI_AVDTP_Abort(h, nullptr));
    } else if (op == "delay") {
        unsigned tenths = 0;
        if (!(args >> tenths) || tenths > 0xFFFF) {
            *error = "sink delay needs 1/10 ms 0..65535";
        } else if (needStream()) {
            status(OI_AVDTP_DelayReport(sink.handle, OI_UINT16(tenths), nullptr));
        }
    } else if (op == "answer") {
        std::string what, onOff;
        args >> what >> onOff;
        bool* flag = what == "connect"  ? &sink.answerConnect
                     : what == "config" ? &sink.answerConfig
                     : what == "start"  ? &sink.answerStart
                                        : nullptr;
        if (!flag || (onOff != "on" && onOff != "off"))
            *error = "sink answer needs connect|config|start and on|off";
        else
            *flag = onOff == "on";
    } else if (op == "received") {
        std::string reset;
        args >> reset;
        out.push_back(receivedText());
        if (reset == "reset") resetReceived();
    } else if (op == "codec") {
        if (!sink.haveCodec) {
            *error = "no stream configured";
        } else {
            out.push_back("codec sbc " + hexText(sink.codec, 4) + " bitpool " + n(sink.codec[2]) + ".." +
                          n(sink.codec[3]));
        }
    } else {
        *error = "unknown sink command \"" + op + "\"";
    }
    return true;
}

const Module kAudioSink = {
    "sink",
    "sink connect [ADDR] | disconnect | discover | getcaps SEID   AVDTP signalling of the audio sink\n"
    "sink configure SEID | open | start | suspend | close | abort | delay TENTHS_MS   its stream\n"
    "sink answer connect|config|start on|off   whether it answers those itself (on)\n"
    "sink received [reset] | codec   what its media channel carried and decoded\n",
    sinkStart,
    sinkStatus,
    sinkServe,
    nullptr,
    nullptr,
};

}  // namespace

const Module& audioSinkModule() {
    return kAudioSink;
}

}  // namespace peerhost
