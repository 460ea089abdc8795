#pragma once

// AVDTP on both stacks of the two-stack fixture: a callback table that writes every event
// into the fixture's recorder as one line ("av.<slot> fields..."), the endpoints' capability
// lists, and the peer commands "avdtp <op> ..." that drive the peer stack's AVDTP the same way.
//
// Peer commands (answers "status S" unless said otherwise):
//   avdtp register AUTO [SIGMTU [MEDIAMTU]]      OI_AVDTP_Register with the recording table
//   avdtp endpoint TSEP MAXSTREAMS [all]         an audio endpoint ("all": with delay
//                                                reporting)                      -> "seid N"
//   avdtp connect | disconnect                   to our stack
//   avdtp discover | getcaps SEID | getallcaps SEID
//   avdtp setconfig REMOTE LOCAL [stereo|aac]    SBC configuration (joint stereo, or
//                                                stereo), or AAC LC 44.1 kHz stereo
//                                                                    -> "status S handle H"
//   avdtp open H | close H | abort H | start H.. | suspend H.. | delay H D
//   avdtp reconfig H                             a new SBC configuration
//   avdtp send H N [LEN]                         N media packets of LEN payload bytes
//   avdtp quiet                                  count media packets instead of recording
//   avdtp count                                  -> "media N bytes B"
//   avdtp last                                   -> "last HEX", the last media payload
//   avdtp answer config|connect on|off           whether the peer answers those itself

#include <string>
#include <vector>

#include "stack/profiles/avdtp.h"

namespace avdtptest {

extern const OI_AVDTP_CALLBACKS kRecording;

// How the recording table answers indications by itself.
struct Answers {
    bool connect = true;  // OI_AVDTP_ConnectResponse accept
    bool config = true;   // OI_AVDTP_SetConfigurationResponse accept
    bool quietMedia = false;
    size_t mediaPackets = 0;
    size_t mediaBytes = 0;
    std::vector<OI_BYTE> lastMedia;  // the last media packet's payload, its payload header first
};
extern Answers answers;

// Audio endpoint capabilities: media transport and SBC, and the same with delay reporting.
extern const OI_AVDTP_CAPABILITY kSbcCaps[2];
extern const OI_AVDTP_CAPABILITY kSbcCapsWithDelay[3];
// A configuration of them, and another one (reconfiguration).
extern const OI_AVDTP_CAPABILITY kSbcConfig[2];
extern const OI_AVDTP_CAPABILITY kSbcReconfig[1];

// A capability list as text: "cat:p1:p2:len:hex" per element, space-separated.
std::string capsText(const OI_AVDTP_CAPABILITY* caps, OI_UINT8 count);

// A media packet of `length` payload bytes (SBC-sized frames behind a 12-byte RTP header).
struct MediaPacket {
    OI_AVDTP_MEDIA_PACKET packet{};
    std::vector<OI_BYTE> payload;
    void build(OI_UINT16 sequence, OI_UINT32 timestamp, OI_UINT16 length);
};

}  // namespace avdtptest
