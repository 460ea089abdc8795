/*
 * Lets a test drive the AVDTP API of a peer by text commands and follow its callbacks as text.
 * serveAvdtp() turns one "avdtp" command into an API call and puts the call's immediate result in
 * the reply, while the callbacks in kRecording write a line each to the shared recorder, apart
 * from an empty trace hook. The global answers links the two sides: commands set how indications
 * are answered, and the media callback leaves its counters there. The command handler is added
 * during static initialization, so linking this code in is enough to have it.
 */
#include "testing/stack/avdtp_peer.h"

#include <cstring>
#include <sstream>

#include "testing/stack/two_stack_fixture.h"

namespace avdtptest {

using l2captest::hex;
using l2captest::recorder;

// Written by the "answer" and "quiet" commands and by mediaDataInd(), read by the callbacks and by
// "count" and "last". No avdtp command clears the counters, so "count" gives running totals.
Answers answers;

namespace {

// The capability arrays point at these bytes without copying them, so they need static storage,
// and the length in each entry must equal the size of its array.
const OI_BYTE kSbcCodec[4] = {0xFF, 0xFF, 0x02, 0x35};
const OI_BYTE kSbcChosen[4] = {0x21, 0x15, 0x02, 0x35};
const OI_BYTE kSbcOther[4] = {0x11, 0x15, 0x02, 0x20};
// Differs from kSbcChosen in the first byte only.
const OI_BYTE kSbcStereo[4] = {0x22, 0x15, 0x02, 0x35};
const OI_AVDTP_CAPABILITY kSbcStereoConfig[2] = {
    {OI_AVDTP_CAT_MEDIA_TRANSPORT, 0, 0, 0, nullptr},
    {OI_AVDTP_CAT_MEDIA_CODEC, 0x00, 0x00, 4, kSbcStereo},
};
// MPEG-2 AAC LC, 44.1 kHz, two channels, 256 kbit/s.
const OI_BYTE kAacChosen[6] = {0x80, 0x01, 0x04, 0x83, 0xE8, 0x00};
const OI_AVDTP_CAPABILITY kAacConfig[2] = {
    {OI_AVDTP_CAT_MEDIA_TRANSPORT, 0, 0, 0, nullptr},
    {OI_AVDTP_CAT_MEDIA_CODEC, 0x00, 0x02, 6, kAacChosen},
};

void rec(const std::string& line) {
    // Only the log line is dropped. The prefix ends in a space, so it matches media packets and no
    // other event name.
    if (line.rfind("av.media ", 0) == 0 && answers.quietMedia) return;
    recorder.events.push_back(line);
}

std::string n(unsigned v) { return std::to_string(v); }

// Puts a space before each handle, so the result can follow a count directly and is empty for no
// handles.
std::string handlesText(const OI_AVDTP_STREAM_HANDLE* h, OI_UINT8 count) {
    std::string out;
    for (OI_UINT8 i = 0; i < count; ++i) out += " " + n(h[i]);
    return out;
}

void connectInd(const BD_ADDR* addr) {
    rec("av.connectInd");
    // With answers.connect off the request is recorded and left without a response from here.
    if (answers.connect) OI_AVDTP_ConnectResponse(addr, TRUE);
}
void connectCfm(const BD_ADDR*, OI_STATUS status) { rec("av.connectCfm " + n(status)); }
void disconnectInd(const BD_ADDR*, OI_STATUS reason) { rec("av.disconnectInd " + n(reason)); }
// The line gives the error before the count, the reverse of the parameter order. Label 3, no error
// and one endpoint with seid 1, not in use, media type 0 and tsep 1 read "av.discoverCfm 3 0 1
// 1:0:0:1".
void discoverCfm(OI_UINT8 label, const BD_ADDR*, const OI_AVDTP_SEP_INFO* seps, OI_UINT8 count, OI_UINT8 error) {
    std::string line = "av.discoverCfm " + n(label) + " " + n(error) + " " + n(count);
    for (OI_UINT8 i = 0; i < count; ++i)
        line += " " + n(seps[i].seid) + ":" + n(seps[i].inUse) + ":" + n(seps[i].mediaType) + ":" + n(seps[i].tsep);
    rec(line);
}
void getCapsCfm(OI_UINT8 label, const BD_ADDR*, OI_UINT8 seid, const OI_AVDTP_CAPABILITY* caps, OI_UINT8 count,
                OI_UINT8 result) {
    // The capabilities come last in such lines because their text contains spaces and varies in
    // length.
    rec("av.getCapsCfm " + n(label) + " " + n(seid) + " " + n(result) + " " + capsText(caps, count));
}
void getAllCapsCfm(OI_UINT8 label, const BD_ADDR*, OI_UINT8 seid, const OI_AVDTP_CAPABILITY* caps, OI_UINT8 count,
                   OI_UINT8 result) {
    rec("av.getAllCapsCfm " + n(label) + " " + n(seid) + " " + n(result) + " " + capsText(caps, count));
}
void setConfigInd(OI_UINT8 label, const BD_ADDR*, OI_UINT8 localSeid, OI_UINT8 remoteSeid,
                  OI_AVDTP_STREAM_HANDLE handle, const OI_AVDTP_CAPABILITY* caps, OI_UINT8 count) {
    rec("av.setConfigInd " + n(label) + " " + n(localSeid) + " " + n(remoteSeid) + " " + n(handle) + " " +
        capsText(caps, count));
    // Recorded before it is answered, so whatever the response sets off appears later in the log.
    if (answers.config) OI_AVDTP_SetConfigurationResponse(handle, label, 0, 0);
}
void setConfigCfm(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle, OI_UINT8 category, OI_UINT8 error) {
    rec("av.setConfigCfm " + n(label) + " " + n(handle) + " " + n(category) + " " + n(error));
}
void getConfigCfm(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle, const OI_AVDTP_CAPABILITY* caps, OI_UINT8 count,
                  OI_UINT8 result) {
    rec("av.getConfigCfm " + n(label) + " " + n(handle) + " " + n(result) + " " + capsText(caps, count));
}
void openCfm(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle, OI_UINT16 mtu, OI_UINT8 result) {
    rec("av.openCfm " + n(label) + " " + n(handle) + " " + n(mtu) + " " + n(result));
}
void openInd(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle) { rec("av.openInd " + n(label) + " " + n(handle)); }
void closeInd(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle) { rec("av.closeInd " + n(label) + " " + n(handle)); }
void closeCfm(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle, OI_UINT8 result) {
    rec("av.closeCfm " + n(label) + " " + n(handle) + " " + n(result));
}
void startInd(OI_UINT8 label, const OI_AVDTP_STREAM_HANDLE* h, OI_UINT8 count) {
    rec("av.startInd " + n(label) + " " + n(count) + handlesText(h, count));
}
// The failed handle and the result precede the list: label 4, nothing failed and handles 1 and 2
// read "av.startCfm 4 0 0 2 1 2".
void startCfm(OI_UINT8 label, const OI_AVDTP_STREAM_HANDLE* h, OI_UINT8 count, OI_AVDTP_STREAM_HANDLE failed,
              OI_UINT8 result) {
    rec("av.startCfm " + n(label) + " " + n(failed) + " " + n(result) + " " + n(count) + handlesText(h, count));
}
void suspendInd(OI_UINT8 label, const OI_AVDTP_STREAM_HANDLE* h, OI_UINT8 count) {
    rec("av.suspendInd " + n(label) + " " + n(count) + handlesText(h, count));
}
void suspendCfm(OI_UINT8 label, const OI_AVDTP_STREAM_HANDLE* h, OI_UINT8 count, OI_AVDTP_STREAM_HANDLE failed,
                OI_UINT8 result) {
    rec("av.suspendCfm " + n(label) + " " + n(failed) + " " + n(result) + " " + n(count) + handlesText(h, count));
}
void reconfigureInd(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle, const OI_AVDTP_CAPABILITY* caps, OI_UINT8 count) {
    rec("av.reconfigureInd " + n(label) + " " + n(handle) + " " + capsText(caps, count));
    // Shares the switch with setConfigInd(): "answer config off" leaves both kinds of request
    // open.
    if (answers.config) OI_AVDTP_ReconfigureResponse(handle, label, 0, 0);
}
void reconfigureCfm(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle, OI_UINT8 category, OI_UINT8 error) {
    rec("av.reconfigureCfm " + n(label) + " " + n(handle) + " " + n(category) + " " + n(error));
}
void securityInd(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle, const OI_BYTE* data, OI_UINT16 length) {
    rec("av.securityInd " + n(label) + " " + n(handle) + " " + hex(data, length));
}
void securityCfm(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle, const OI_BYTE* data, OI_UINT16 length,
                 OI_UINT8 error) {
    rec("av.securityCfm " + n(label) + " " + n(handle) + " " + n(error) + " " + hex(data, length));
}
void abortInd(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle) { rec("av.abortInd " + n(label) + " " + n(handle)); }
void abortCfm(OI_UINT8 label, OI_AVDTP_STREAM_HANDLE handle, OI_UINT8 result) {
    rec("av.abortCfm " + n(label) + " " + n(handle) + " " + n(result));
}
void mediaDataInd(OI_AVDTP_STREAM_HANDLE handle, OI_UINT16 sequence, OI_UINT32 timestamp, const OI_BYTE* data,
                  OI_UINT16 length, OI_UINT8 payloadType, OI_UINT8 marker, OI_BOOL error) {
    // Counting precedes rec(), so "count" and "last" work in quiet mode as well. A null data
    // pointer keeps the previous lastMedia, though its length is still added to the bytes.
    ++answers.mediaPackets;
    if (data) answers.lastMedia.assign(data, data + length);
    answers.mediaBytes += length;
    rec("av.media " + n(handle) + " " + n(sequence) + " " + n(timestamp) + " " + n(length) + " " + n(payloadType) +
        " " + n(marker) + " " + n(error));
}
// Records nothing, but the positional callback table needs an entry in this place.
void mediaTrace(void) {}
// Here the handle comes before the label, unlike in the other labelled callbacks, and the line
// keeps that order.
void delayReportInd(OI_AVDTP_STREAM_HANDLE handle, OI_UINT8 label, OI_UINT16 delay) {
    rec("av.delayReportInd " + n(handle) + " " + n(label) + " " + n(delay));
}
void mediaFlushInd(const BD_ADDR*, OI_HCI_CONNECTION*) { rec("av.flush"); }

// ---- The peer's commands -------------------------------------------------------------------

OI_L2CAP_CONNECT_PARAMS params(unsigned mtu) {
    // Value-initialized, so the members not set below are zero.
    OI_L2CAP_CONNECT_PARAMS p{};
    p.inMtu = static_cast<OI_UINT16>(mtu);
    p.flushTimeout = 0xFFFF;
    return p;
}

// Both outlive a single command: the packet and its payload stay in memory after serveAvdtp()
// returns, and the numbering runs on from one "send" to the next.
MediaPacket peerPacket;
OI_UINT16 peerSequence = 0;

// Handles one command line whose first word is already in verb. It returns false only for a verb
// other than "avdtp"; an unknown operation still counts as handled and gets a text reply.
bool serveAvdtp(const std::string& verb, std::istream& in, const BD_ADDR& target, std::vector<std::string>& out) {
    if (verb != "avdtp") return false;
    std::string op;
    in >> op;
    const BD_ADDR addr = target;
    // Reports only what the call itself returned; a confirmation arrives through a callback and
    // lands in the recorder.
    auto status = [&](OI_STATUS s) { out.push_back("status " + n(s)); };
    // Reads numbers to the end of the line or the first word that is not one: "start 1 2" gives
    // two handles.
    auto handles = [&]() {
        std::vector<OI_AVDTP_STREAM_HANDLE> h;
        unsigned v;
        while (in >> v) h.push_back(static_cast<OI_AVDTP_STREAM_HANDLE>(v));
        return h;
    };
    // Arguments missing at the end of the line keep the values set before reading, zero unless an
    // operation chooses another default.
    unsigned a = 0, b = 0, c = 0;
    if (op == "register") {
        in >> a >> b >> c;
        OI_AVDTP_RegisterDefaultConfig();
        // The second and third numbers are inbound MTUs. A zero passes a null pointer in place of
        // the parameters.
        const OI_L2CAP_CONNECT_PARAMS sp = params(b), mp = params(c);
        status(OI_AVDTP_Register(&kRecording, static_cast<OI_UINT8>(a), b ? &sp : nullptr, c ? &mp : nullptr));
    } else if (op == "endpoint") {
        std::string all;
        in >> a >> b >> all;
        OI_UINT8 seid = 0;
        // The counts 3 and 2 are the lengths of the two arrays; only "all" offers delay reporting.
        OI_STATUS s = all == "all" ? OI_AVDTP_RegisterEndpoint(0x00, static_cast<OI_UINT8>(a), kSbcCapsWithDelay, 3,
                                                               static_cast<OI_UINT8>(b), &seid)
                                   : OI_AVDTP_RegisterEndpoint(0x00, static_cast<OI_UINT8>(a), kSbcCaps, 2,
                                                               static_cast<OI_UINT8>(b), &seid);
        out.push_back(s == OI_OK ? "seid " + n(seid) : "status " + n(s));
    } else if (op == "connect") {
        status(OI_AVDTP_Connect(&addr));
    } else if (op == "disconnect") {
        status(OI_AVDTP_Disconnect(&addr));
    } else if (op == "discover") {
        status(OI_AVDTP_Discover(&addr, nullptr));
    } else if (op == "getcaps" || op == "getallcaps") {
        in >> a;
        status(op == "getcaps" ? OI_AVDTP_GetCapabilities(&addr, static_cast<OI_UINT8>(a), nullptr)
                               : OI_AVDTP_GetAllCapabilities(&addr, static_cast<OI_UINT8>(a), nullptr));
    } else if (op == "setconfig") {
        std::string mode;
        in >> a >> b >> mode;
        // Starts at 0, so the reply has a defined handle even when the call fails without setting
        // one.
        OI_AVDTP_STREAM_HANDLE h = 0;
        // Any mode but "stereo" and "aac", a missing one included, selects kSbcConfig. The three
        // arrays have two entries each, which the shared count of 2 relies on.
        OI_STATUS s = OI_AVDTP_SetConfiguration(&addr, static_cast<OI_UINT8>(a), static_cast<OI_UINT8>(b),
                                                mode == "stereo" ? kSbcStereoConfig
                                                : mode == "aac"  ? kAacConfig
                                                                 : kSbcConfig,
                                                2, nullptr, &h);
        out.push_back("status " + n(s) + " handle " + n(h));
    } else if (op == "open" || op == "close" || op == "abort") {
        in >> a;
        const auto h = static_cast<OI_AVDTP_STREAM_HANDLE>(a);
        status(op == "open" ? OI_AVDTP_Open(h, nullptr) : op == "close" ? OI_AVDTP_Close(h, nullptr)
                                                                       : OI_AVDTP_Abort(h, nullptr));
    } else if (op == "start" || op == "suspend") {
        std::vector<OI_AVDTP_STREAM_HANDLE> h = handles();
        const auto count = static_cast<OI_UINT8>(h.size());
        status(op == "start" ? OI_AVDTP_Start(h.data(), count, nullptr) : OI_AVDTP_Suspend(h.data(), count, nullptr));
    } else if (op == "delay") {
        in >> a >> b;
        status(OI_AVDTP_DelayReport(static_cast<OI_AVDTP_STREAM_HANDLE>(a), static_cast<OI_UINT16>(b), nullptr));
    } else if (op == "reconfig") {
        in >> a;
        status(OI_AVDTP_Reconfigure(static_cast<OI_AVDTP_STREAM_HANDLE>(a), kSbcReconfig, 1, nullptr));
    } else if (op == "send") {
        // Default payload size when the command gives none: 5 * 119 bytes, which build() marks as
        // five frames.
        c = 595;
        in >> a >> b >> c;
        OI_STATUS s = OI_OK;
        // Stops at the first packet that is refused and reports that status. With a count of 0
        // nothing is sent and the reply is OI_OK.
        for (unsigned i = 0; i < b && s == OI_OK; ++i) {
            // Advances before the send, so a refused packet uses up its number too. The 16-bit
            // counter wraps from 65535 to 0.
            ++peerSequence;
            // The timestamp moves 640 per packet and follows the sequence number: packet 1 has
            // 640, packet 7 has 4480. When the sequence wraps, the timestamp returns to 0 with it.
            peerPacket.build(peerSequence, peerSequence * 640u, static_cast<OI_UINT16>(c));
            s = OI_AVDTP_SendMediaPacket(static_cast<OI_AVDTP_STREAM_HANDLE>(a), &peerPacket.packet);
        }
        status(s);
    } else if (op == "quiet") {
        // There is no command to switch it back off.
        answers.quietMedia = true;
    } else if (op == "count") {
        out.push_back("media " + n(static_cast<unsigned>(answers.mediaPackets)) + " bytes " +
                      n(static_cast<unsigned>(answers.mediaBytes)));
    } else if (op == "last") {
        out.push_back("last " + hex(answers.lastMedia.data(), answers.lastMedia.size()));
    } else if (op == "answer") {
        // Any word but "config" means the connect switch, and any value but "on" turns the chosen
        // switch off.
        std::string what, onOff;
        in >> what >> onOff;
        (what == "config" ? answers.config : answers.connect) = onOff == "on";
    } else {
        out.push_back("unknown avdtp command");
    }
    return true;
}

// Its address is handed over below, so it has static storage.
const l2captest::PeerVerbs kVerbs = {nullptr, serveAvdtp};
// The variable exists for its initializer, which does the registration before any command is
// served.
const bool added = l2captest::addPeerVerbs(&kVerbs);

}  // namespace

// Filled by position, so the order must follow the members of OI_AVDTP_CALLBACKS. Several
// callbacks share a signature, openInd, closeInd and abortInd for example, and swapping those
// would still compile and record events under the wrong name.
const OI_AVDTP_CALLBACKS kRecording = {
    connectInd,  connectCfm,   disconnectInd, discoverCfm,    getCapsCfm,     setConfigInd, setConfigCfm,
    getConfigCfm, openCfm,     openInd,       closeInd,       closeCfm,       startInd,     startCfm,
    suspendInd,  suspendCfm,   reconfigureInd, reconfigureCfm, securityInd,   securityCfm,  abortInd,
    abortCfm,    mediaDataInd, mediaTrace,    getAllCapsCfm,  delayReportInd, mediaFlushInd,
};

const OI_AVDTP_CAPABILITY kSbcCaps[2] = {
    {OI_AVDTP_CAT_MEDIA_TRANSPORT, 0, 0, 0, nullptr},
    {OI_AVDTP_CAT_MEDIA_CODEC, 0x00, 0x00, 4, kSbcCodec},
};
// The same two entries as kSbcCaps with delay reporting added, so the two kinds of endpoint differ
// in that alone.
const OI_AVDTP_CAPABILITY kSbcCapsWithDelay[3] = {
    {OI_AVDTP_CAT_MEDIA_TRANSPORT, 0, 0, 0, nullptr},
    {OI_AVDTP_CAT_MEDIA_CODEC, 0x00, 0x00, 4, kSbcCodec},
    {OI_AVDTP_CAT_DELAY_REPORTING, 0, 0, 0, nullptr},
};
const OI_AVDTP_CAPABILITY kSbcConfig[2] = {
    {OI_AVDTP_CAT_MEDIA_TRANSPORT, 0, 0, 0, nullptr},
    {OI_AVDTP_CAT_MEDIA_CODEC, 0x00, 0x00, 4, kSbcChosen},
};
// Carries the codec entry alone, without media transport, which is why "reconfig" passes a count
// of 1.
const OI_AVDTP_CAPABILITY kSbcReconfig[1] = {
    {OI_AVDTP_CAT_MEDIA_CODEC, 0x00, 0x00, 4, kSbcOther},
};

// Writes each entry as category, param1, param2, length and data in hex, joined by colons, with a
// space between entries. An entry without data keeps its last colon: media transport ends in
// ":0:0:0:" after its category number. No entries give an empty string.
std::string capsText(const OI_AVDTP_CAPABILITY* caps, OI_UINT8 count) {
    std::string out;
    for (OI_UINT8 i = 0; i < count; ++i) {
        if (i) out += " ";
        out += n(caps[i].serviceCategory) + ":" + n(caps[i].param1) + ":" + n(caps[i].param2) + ":" +
               n(caps[i].length) + ":" + (caps[i].data ? hex(caps[i].data, caps[i].length) : "");
    }
    return out;
}

// Fills the packet in place, so each call overwrites the one before. packet.payload points into
// the payload vector and is valid only until that vector is resized or destroyed.
void MediaPacket::build(OI_UINT16 sequence, OI_UINT32 timestamp, OI_UINT16 length) {
    OI_BYTE* h = packet.mediaHeader;
    h[0] = 0x80;  // version 2, no CSRC
    h[1] = 0x60;  // payload type 96
    h[2] = static_cast<OI_BYTE>(sequence >> 8);
    h[3] = static_cast<OI_BYTE>(sequence);
    // Big-endian, like the sequence above: timestamp 640 becomes 00 00 02 80.
    for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<OI_BYTE>(timestamp >> (24 - 8 * i));
    h[8] = h[9] = h[10] = 0;
    h[11] = 1;  // SSRC
    // The content depends on the length alone, so it is made again only when the size changes.
    if (payload.size() != length) {
        payload.assign(length, 0);
        // Puts 0x9C at the start of every 119-byte frame, at 0, 119, 238, 357 and 476 for 595
        // bytes; the other bytes are the low eight bits of their index.
        for (OI_UINT16 i = 0; i < length; ++i) payload[i] = static_cast<OI_BYTE>(i % 119 == 0 ? 0x9C : i);
    }
    // 595 / 119 gives 5, while a payload shorter than one frame, such as 100 bytes, divides to 0
    // and is counted as 1.
    packet.payloadHeader = static_cast<OI_UINT8>(length / 119 ? length / 119 : 1);  // frames in the packet
    packet.extra = nullptr;
    packet.extraLength = 0;
    packet.payload = payload.data();
    packet.payloadLength = length;
}

}  // namespace avdtptest
