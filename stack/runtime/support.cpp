// Time arithmetic, string parsing, UUID names and the version texts.

#include "stack/runtime/support.h"

#include <stdio.h>
#include <string.h>

#include "stack/runtime/debug.h"
#include "stack/runtime/osport.h"

// The result is 32 bits wide and wraps after about 49.7 days' worth of milliseconds.
OI_UINT32 OI_Time_ToMs(const OI_TIME* time) { return time->seconds * 1000u + time->mseconds; }

// Seconds decide first and milliseconds only break a tie, which orders times correctly as long as
// mseconds stays below 1000.
OI_INT OI_Time_Compare(const OI_TIME* a, const OI_TIME* b) {
    if (a->seconds != b->seconds) return a->seconds < b->seconds ? -1 : 1;
    if (a->mseconds != b->mseconds) return a->mseconds < b->mseconds ? -1 : 1;
    return 0;
}

namespace {
// later - earlier as seconds and milliseconds; false (after an assertion) when later is
// before earlier.
bool difference(const OI_TIME* earlier, const OI_TIME* later, OI_UINT32* seconds, OI_UINT32* ms) {
    if (OI_Time_Compare(later, earlier) < 0) {
        // Times in the wrong order are reported, then both outputs are zeroed. The callers ignore
        // the return value and so compute a difference of 0.
        OI_AssertCapture();
        *seconds = *ms = 0;
        return false;
    }
    OI_UINT32 s = later->seconds - earlier->seconds;
    // The subtraction is signed so that a borrow shows up as a negative value. From 3.900 to
    // 5.200, s is 2 and m is -700; the borrow turns that into 1 second and 300 ms.
    OI_INT32 m = static_cast<OI_INT32>(later->mseconds) - earlier->mseconds;
    if (m < 0) {
        m += 1000;
        --s;
    }
    *seconds = s;
    *ms = static_cast<OI_UINT32>(m);
    return true;
}
}  // namespace

OI_UINT16 OI_Time_DiffTicks(const OI_TIME* earlier, const OI_TIME* later) {
    OI_UINT32 s, ms;
    difference(earlier, later, &s, &ms);
    // A tick is a tenth of a second, and the millisecond part is rounded using a division by 1024
    // in place of 1000. For 1 s 300 ms this is 10 + (3000 + 512) / 1024 = 13. The cast keeps the
    // low 16 bits, so the count wraps at 65536 ticks, a little over 109 minutes.
    return static_cast<OI_UINT16>(s * 10 + (ms * 10 + 512) / 1024);
}

OI_UINT32 OI_Time_DiffMs(const OI_TIME* earlier, const OI_TIME* later) {
    OI_UINT32 s, ms;
    difference(earlier, later, &s, &ms);
    return s * 1000 + ms;
}

OI_BOOL OI_Time_HasExpired(const OI_TIME* time) {
    OI_TIME now;
    OI_Time_Now(&now);
    // A deadline equal to the current time already counts as expired.
    return OI_Time_Compare(&now, time) >= 0 ? TRUE : FALSE;
}

OI_UINT16 OI_WideStrLen(const OI_CHAR16* text) {
    OI_UINT16 n = 0;
    // A null text has length 0, like an empty one.
    if (text)
        while (text[n]) ++n;
    return n;
}

namespace {
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // The terminating NUL also lands here, so digit loops stop at the end of the string without a
    // separate check.
    return -1;
}
const char* skipBlanks(const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}
}  // namespace

// Returns the position after the number, or text itself when there is no number, in which case
// value is left unwritten. Blanks and one minus sign may come first: " -0x1F;" stores -31 and
// returns a pointer to the semicolon.
const OI_CHAR* OI_ParseInt(const OI_CHAR* text, OI_INT32* value) {
    if (!text) return text;
    const char* p = skipBlanks(text);
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    if (*p < '0' || *p > '9') return text;
    // Accumulating unsigned makes an overlong number wrap modulo 2^32, where signed overflow would
    // be undefined.
    OI_UINT32 v = 0;
    // The prefix counts only with a lower-case x and a hex digit after it. Otherwise "0xg" is read
    // as decimal 0 and parsing stops at the x.
    if (p[0] == '0' && p[1] == 'x' && hexDigit(p[2]) >= 0) {
        p += 2;
        for (int d; (d = hexDigit(*p)) >= 0; ++p) v = v * 16 + static_cast<OI_UINT32>(d);
    } else {
        for (; *p >= '0' && *p <= '9'; ++p) v = v * 10 + static_cast<OI_UINT32>(*p - '0');
    }
    // Negating while still unsigned lets "-2147483648" come out right, since its magnitude does
    // not fit a signed 32-bit value.
    if (value) *value = negative ? static_cast<OI_INT32>(0u - v) : static_cast<OI_INT32>(v);
    return p;
}

OI_INT32 OI_atoi(const OI_CHAR* text) {
    // This stays the result when no number can be parsed, so a failure looks the same as a parsed
    // 0.
    OI_INT32 v = 0;
    OI_ParseInt(text, &v);
    return v;
}

OI_INT OI_StrCaseCmp(const OI_CHAR* a, const OI_CHAR* b) {
    // Only the ASCII letters A to Z are folded, so the order does not depend on the locale.
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
    for (;; ++a, ++b) {
        unsigned char x = lower(static_cast<unsigned char>(*a)), y = lower(static_cast<unsigned char>(*b));
        if (x != y) return x < y ? -1 : 1;
        // Both characters are equal at this point, so a NUL in one means both strings have ended.
        if (!x) return 0;
    }
}

// Reads exactly six bytes of two hex digits each, first byte first, and returns the position after
// them. On failure it returns text itself, and anything after the sixth byte is left for the
// caller to judge.
const OI_CHAR* OI_ParseHex(const OI_CHAR* text, OI_UINT8 out[6]) {
    if (!text) return text;
    const char* p = skipBlanks(text);
    // Bytes are gathered here first so that out is untouched when a later digit turns out to be
    // bad.
    OI_UINT8 bytes[6];
    for (int i = 0; i < 6; ++i) {
        int hi = hexDigit(p[0]);
        // The second digit is looked at only when the first is valid, so a string that ends early
        // is never read past its terminator.
        int lo = hi >= 0 ? hexDigit(p[1]) : -1;
        if (hi < 0 || lo < 0) return text;
        bytes[i] = static_cast<OI_UINT8>(hi << 4 | lo);
        p += 2;
        // The colon is optional after each of the first five bytes, so "001A7D" and "00:1A:7D"
        // start the same address. One after the sixth byte is not consumed.
        if (i < 5 && *p == ':') ++p;
    }
    memcpy(out, bytes, 6);
    return p;
}

// A null text comes back unchanged from OI_ParseHex and therefore gives FALSE.
OI_BOOL OI_TryParseHex(const OI_CHAR* text, OI_UINT8 out[6]) { return OI_ParseHex(text, out) != text ? TRUE : FALSE; }

namespace {
// Shared by OI_UUID16Text and OI_UUIDName, so a text from either is overwritten by the next one
// formatted on the same thread. Twelve bytes are enough for "0x", the eight digits of a full
// 32-bit value and the terminator.
thread_local char t_uuidText[12];

struct UuidName {
    OI_UINT16 value;
    const char* name;
};
// Searched from front to back, so the order of entries matters only if a value appears twice, when
// the first one wins.
const UuidName kUuidNames[] = {
    {0x0000, "NULL"}, {0x0001, "SDP"}, {0x0002, "UDP"}, {0x0003, "RFCOMM"}, {0x0004, "TCP"}, {0x0005, "TCS_BIN"},
    {0x0006, "TCS_AT"}, {0x0008, "OBEX"}, {0x0009, "IP"}, {0x000A, "FTP"}, {0x000C, "HTTP"}, {0x000E, "WSP"},
    {0x000F, "BNEP"}, {0x0010, "UPNP"}, {0x0011, "HIDP"}, {0x0012, "HardcopyControlChannel"},
    {0x0014, "HardcopyDataChannel"}, {0x0016, "HardcopyNotification"}, {0x0017, "AVCTP"}, {0x0019, "AVDTP"},
    {0x0100, "L2CAP"}, {0x1000, "ServiceDiscoveryServerServiceClassID"},
    {0x1001, "BrowseGroupDescriptorServiceClassID"}, {0x1002, "PublicBrowseGroup"}, {0x1101, "SerialPort"},
    {0x1102, "LANAccessUsingPPP"}, {0x1103, "DialupNetworking"}, {0x1104, "IrMCSync"}, {0x1105, "OBEXObjectPush"},
    {0x1106, "OBEXFileTransfer"}, {0x1107, "IrMCSyncCommand"}, {0x1108, "Headset"}, {0x1109, "CordlessTelephony"},
    {0x110A, "AudioSource"}, {0x110B, "AudioSink"}, {0x110C, "AV_RemoteControlTarget"},
    {0x110D, "AdvancedAudioDistribution"}, {0x110E, "AV_RemoteControl"}, {0x110F, "AV_RemoteControlController"},
    {0x1110, "Intercom"}, {0x1111, "Fax"}, {0x1112, "HeadsetAudioGateway"}, {0x1113, "WAP"}, {0x1114, "WAP_CLIENT"},
    {0x1115, "PANU"}, {0x1116, "NAP"}, {0x1117, "GN"}, {0x1118, "DirectPrinting"}, {0x1119, "ReferencePrinting"},
    {0x111A, "Imaging"}, {0x111B, "ImagingResponder"}, {0x111C, "ImagingAutomaticArchive"},
    {0x111D, "ImagingReferencedObjects"}, {0x111E, "Handsfree"}, {0x111F, "HandsfreeAudioGateway"},
    {0x1120, "DirectPrintingReferenceObjectsService"}, {0x1121, "ReflectedUI"}, {0x1122, "BasicPrinting"},
    {0x1123, "PrintingStatus"}, {0x1124, "HumanInterfaceDeviceService"}, {0x1125, "HardcopyCableReplacement"},
    {0x1126, "HCR_Print"}, {0x1127, "HCR_Scan"}, {0x1128, "Common_ISDN_Access"}, {0x1129, "VideoConferencingGW"},
    {0x112A, "UID_MT"}, {0x112B, "UID_TA"}, {0x112C, "Audio_Video"}, {0x112D, "SIM_Access"},
    {0x112E, "PhonebookAccessClient"}, {0x112F, "PhonebookAccessServer"}, {0x1130, "PhonebookAccess"},
    {0x1131, "Headset_HS"}, {0x1132, "Message_Access_Server"}, {0x1133, "OI_UUID_Message_Notification_Server"},
    {0x1134, "OI_UUID_Message_Access_Profile"}, {0x1200, "PnPInformation"}, {0x1201, "GenericNetworking"},
    {0x1202, "GenericFileTransfer"}, {0x1203, "GenericAudio"}, {0x1204, "GenericTelephony"},
    {0x1205, "UPNP_Service"}, {0x1206, "UPNP_IP_Service"}, {0x1300, "ESDP_UPNP_IP_PAN"},
    {0x1301, "ESDP_UPNP_IP_LAP"}, {0x1302, "ESDP_UPNP_IP_L2CAP"}, {0x1303, "VideoSource"}, {0x1304, "VideoSink"},
    {0x1305, "VideoDistribution"}, {0x1400, "Health_Device_Profile"}, {0x1401, "Health_Device_Profile_Source"},
    {0x1402, "Health_Device_Profile_Sink"},
};

struct Uuid128Name {
    const char* name;
    OI_UINT8 bytes[16];
};
// Bytes are stored most significant first, matching the array that OI_UUID128Name builds for the
// comparison.
const Uuid128Name kUuid128Names[] = {
    {"SyncMLServer", {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x02, 0xEE, 0x00, 0x00, 0x02}},
    {"SyncMLClient", {0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x02, 0xEE, 0x00, 0x00, 0x02}},
    {"D2D", {0x00, 0x00, 0x00, 0x00, 0xDE, 0xCA, 0xCA, 0xFE, 0xDE, 0xCA, 0xCA, 0xFE, 0xDE, 0xCA, 0xCA, 0xFE}},
    {"WRuloGateWay", {0x00, 0x00, 0x00, 0x00, 0xDE, 0xCA, 0xFA, 0xDE, 0xDE, 0xCA, 0xDE, 0xAF, 0xDE, 0xCA, 0xCA, 0xFE}},
    {"WRuloSink", {0x00, 0x00, 0x00, 0x00, 0xDE, 0xCA, 0xFA, 0xDE, 0xDE, 0xCA, 0xDE, 0xAF, 0xDE, 0xCA, 0xCA, 0xFF}},
    {"WRuloGateWay_v2", {0xC3, 0x27, 0xED, 0x08, 0x1D, 0x19, 0x41, 0x5F, 0x86, 0xF2, 0x22, 0xA2, 0x10, 0x6A, 0x0A, 0x77}},
    {"WRuloSink_v2", {0xC3, 0x27, 0xED, 0x08, 0x1D, 0x19, 0x41, 0x5F, 0x86, 0xF2, 0x22, 0xA2, 0x10, 0x6A, 0x0A, 0x78}},
    {"HxpServer", {0x74, 0xEC, 0x21, 0x72, 0x0B, 0xAD, 0x4D, 0x01, 0x8F, 0x77, 0x99, 0x7B, 0x2B, 0xE0, 0x72, 0x2A}},
    {"HxpService", {0x4B, 0x7C, 0x6F, 0x4B, 0x07, 0xF4, 0x49, 0xDE, 0xB0, 0xB9, 0xAB, 0x43, 0x04, 0x72, 0x8F, 0x29}},
    {"HxpClient", {0x36, 0x19, 0xF3, 0x1F, 0x57, 0x2E, 0x4B, 0x36, 0xA2, 0xBF, 0xB2, 0x40, 0x9B, 0x1A, 0xA6, 0xF4}},
    {"Fennix", {0x1E, 0x0D, 0xE1, 0x04, 0x00, 0xB1, 0x43, 0x2A, 0xB7, 0x64, 0xDD, 0xBA, 0x98, 0x3A, 0xF9, 0x41}},
    {"Drivlo", {0x48, 0x43, 0x88, 0xEC, 0xCD, 0x41, 0x40, 0xA2, 0x97, 0x27, 0x57, 0x5D, 0x50, 0xBF, 0x1F, 0xD3}},
    {"DrivloGateway", {0x66, 0x24, 0x8D, 0x2D, 0xE1, 0x4D, 0x45, 0x1C, 0x88, 0xBC, 0x73, 0x01, 0xAB, 0xEA, 0x29, 0x1A}},
};

// Compared with the twelve bytes that follow the leading 32 bits; a match means those 32 bits
// alone identify the UUID.
const OI_UINT8 kBaseUuid[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
}  // namespace

const OI_CHAR* OI_UUID16Text(OI_UINT16 value) {
    snprintf(t_uuidText, sizeof t_uuidText, "0x%04X", value);
    return t_uuidText;
}

// Takes 32 bits although the table holds 16-bit values: anything above 0xFFFF matches no entry and
// is returned as hex. A name from the table is a constant, while the hex text lives in the
// per-thread buffer.
const OI_CHAR* OI_UUIDName(OI_UINT32 value) {
    for (const UuidName& n : kUuidNames)
        if (n.value == value) return n.name;
    snprintf(t_uuidText, sizeof t_uuidText, "0x%04X", value);
    return t_uuidText;
}

const OI_CHAR* OI_UUID128Name(const OI_UUID128* uuid) {
    if (!uuid) return "invalid";
    // The leading word is laid out in big-endian order whatever the host's byte order: 0x0000110B
    // becomes 00 00 11 0B.
    OI_UINT8 bytes[16] = {static_cast<OI_UINT8>(uuid->ms32bits >> 24), static_cast<OI_UINT8>(uuid->ms32bits >> 16),
                          static_cast<OI_UINT8>(uuid->ms32bits >> 8), static_cast<OI_UINT8>(uuid->ms32bits)};
    memcpy(bytes + 4, uuid->base, 12);
    for (const Uuid128Name& n : kUuid128Names)
        if (memcmp(n.bytes, bytes, 16) == 0) return n.name;
    // Only reached when no full 128-bit entry matched. With this base a leading word of 0x0000110B
    // is named "AudioSink", and one without a name is shown as hex, not as "unknown".
    if (memcmp(uuid->base, kBaseUuid, 12) == 0) return OI_UUIDName(uuid->ms32bits);
    return "unknown";
}

const OI_CHAR* OI_StackVersion(void) { return "5.0"; }

const OI_CHAR* OI_StackCopyright(void) { return "Zelko host stack"; }

OI_STATUS OI_GetExternalTransports(OI_UINT8* count, const void** list) {
    // Either output may be null. Those given are set to an empty list, so a caller that ignores
    // the status still finds no transports.
    if (count) *count = 0;
    if (list) *list = nullptr;
    return OI_STATUS_NOT_IMPLEMENTED;
}

namespace {
// The platform's support hook; Linux has nothing to prepare.
void supportPlatformInit() {}
}  // namespace

OI_STATUS OI_Support_Init(void) {
    supportPlatformInit();
    return OI_OK;
}
