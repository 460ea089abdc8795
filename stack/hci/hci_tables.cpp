#include "stack/hci/hci_tables.h"

#include "stack/hci/hci_log.h"

// Row builders: CC for a command answered by Command Complete, EV for an event command
// (answered by Command Status, completed by its own event), CUSTOM for a Command Complete
// row whose parameters are laid out by its own routine. Bit ANY marks the vendor row.
#define ANY 0xFF
#define MASK(bit) ((OI_UINT8)((bit) == ANY ? 0xFF : (1u << ((bit) & 7))))
#define CC(op, octet, bit, len, fmt, kind, cached) \
    { op, MASK(bit), octet, len, fmt, 0, 0, kind, OI_HCI_KEY_NONE, 0, 0, cached }
#define CUSTOM(op, octet, bit, len, kind) \
    { op, MASK(bit), octet, len, NULL, 1, 0, kind, OI_HCI_KEY_NONE, 0, 0, 0 }
#define EV(op, octet, bit, len, fmt, ev, ev2, key) \
    { op, MASK(bit), octet, len, fmt, 0, 1, 0, OI_HCI_##key, ev, ev2, 0 }

// clang-format off
static const OI_HCI_CMD_DESC cmdTable[OI_HCI_NUM_COMMANDS] = {
    /*   0 Inquiry */ EV(0x0401, 0, 0, 5, "3l1", 0x01, 0, KEY_NONE),
    /*   1 Inquiry Cancel */ CC(0x0402, 0, 1, 0, NULL, 0, 0),
    /*   2 Periodic Inquiry Mode */ CC(0x0403, 0, 2, 9, "22311", 0, 0),
    /*   3 Exit Periodic Inquiry Mode */ CC(0x0404, 0, 3, 0, NULL, 0, 0),
    /*   4 Create Connection */ EV(0x0405, 0, 4, 13, "a21121", 0x03, 0, KEY_BDADDR),
    /*   5 Disconnect */ EV(0x0406, 0, 5, 3, "h1", 0x05, 0, KEY_HANDLE),
    /*   6 Add SCO Connection */ EV(0x0407, 0, 6, 4, "h2", 0x03, 0, KEY_BDADDR),
    /*   7 Create Connection Cancel */ CC(0x0408, 0, 7, 6, "a", 9, 0),
    /*   8 Accept Connection Request */ EV(0x0409, 1, 0, 7, "a1", 0x03, 0, KEY_BDADDR),
    /*   9 Reject Connection Request */ EV(0x040A, 1, 1, 7, "a1", 0x03, 0, KEY_BDADDR),
    /*  10 Link Key Request Reply */ CC(0x040B, 1, 2, 22, "ak", 9, 0),
    /*  11 Link Key Request Negative Reply */ CC(0x040C, 1, 3, 6, "a", 9, 0),
    /*  12 PIN Code Request Reply */ CC(0x040D, 1, 4, 23, "a1p", 9, 0),
    /*  13 PIN Code Request Negative Reply */ CC(0x040E, 1, 5, 6, "a", 9, 0),
    /*  14 Change Connection Packet Type */ EV(0x040F, 1, 6, 4, "h2", 0x1D, 0, KEY_HANDLE),
    /*  15 Authentication Requested */ EV(0x0411, 1, 7, 2, "h", 0x06, 0, KEY_HANDLE),
    /*  16 Set Connection Encryption */ EV(0x0413, 2, 0, 3, "h1", 0x08, 0, KEY_HANDLE),
    /*  17 Change Connection Link Key */ EV(0x0415, 2, 1, 2, "h", 0x09, 0, KEY_HANDLE),
    /*  18 Master Link Key */ EV(0x0417, 2, 2, 1, "1", 0x0A, 0, KEY_NONE),
    /*  19 Remote Name Request */ EV(0x0419, 2, 3, 10, "a112", 0x07, 0, KEY_BDADDR),
    /*  20 Remote Name Request Cancel */ CC(0x041A, 2, 4, 6, "a", 9, 0),
    /*  21 Read Remote Supported Features */ EV(0x041B, 2, 5, 2, "h", 0x0B, 0, KEY_HANDLE),
    /*  22 Read Remote Extended Features */ EV(0x041C, 2, 6, 3, "h1", 0x23, 0, KEY_HANDLE),
    /*  23 Read Remote Version Information */ EV(0x041D, 2, 7, 2, "h", 0x0C, 0, KEY_HANDLE),
    /*  24 Read Clock Offset */ EV(0x041F, 3, 0, 2, "h", 0x1C, 0, KEY_HANDLE),
    /*  25 Read LMP Handle */ CC(0x0420, 3, 1, 2, "h", 10, 0),
    /*  26 Setup Synchronous Connection */ EV(0x0428, 16, 3, 17, "h442212", 0x2C, 0, KEY_BDADDR),
    /*  27 Setup Synchronous Connection (change of an existing link) */ EV(0x0428, 16, 3, 17, "h442212", 0x2D, 0, KEY_HANDLE),
    /*  28 Accept Synchronous Connection Request */ EV(0x0429, 16, 4, 21, "a442212", 0x2C, 0, KEY_BDADDR),
    /*  29 Reject Synchronous Connection Request */ EV(0x042A, 16, 5, 7, "a1", 0x2C, 0, KEY_BDADDR),
    /*  30 IO Capability Request Reply */ CC(0x042B, 18, 7, 9, "a111", 9, 0),
    /*  31 User Confirmation Request Reply */ CC(0x042C, 19, 0, 6, "a", 9, 0),
    /*  32 User Confirmation Request Negative Reply */ CC(0x042D, 19, 1, 6, "a", 9, 0),
    /*  33 User Passkey Request Reply */ CC(0x042E, 19, 2, 10, "a4", 9, 0),
    /*  34 User Passkey Request Negative Reply */ CC(0x042F, 19, 3, 6, "a", 9, 0),
    /*  35 Remote OOB Data Request Reply */ CC(0x0430, 19, 4, 38, "akk", 9, 0),
    /*  36 Remote OOB Data Request Negative Reply */ CC(0x0433, 19, 7, 6, "a", 9, 0),
    /*  37 IO Capability Request Negative Reply */ CC(0x0434, 20, 3, 7, "a1", 9, 0),
    /*  38 Flow Spec Modify */ EV(0x043C, 21, 7, 34, "hdd", 0x47, 0, KEY_HANDLE),
    /*  39 Hold Mode */ EV(0x0801, 4, 1, 6, "h22", 0x14, 0, KEY_HANDLE),
    /*  40 Sniff Mode */ EV(0x0803, 4, 2, 10, "h2222", 0x14, 0, KEY_HANDLE),
    /*  41 Exit Sniff Mode */ EV(0x0804, 4, 3, 2, "h", 0x14, 0, KEY_HANDLE),
    /*  42 Park State */ EV(0x0805, 4, 4, 6, "h22", 0x14, 0, KEY_HANDLE),
    /*  43 Exit Park State */ EV(0x0806, 4, 5, 2, "h", 0x14, 0, KEY_HANDLE),
    /*  44 QoS Setup */ EV(0x0807, 4, 6, 20, "h114444", 0x0D, 0, KEY_HANDLE),
    /*  45 Role Discovery */ CC(0x0809, 4, 7, 2, "h", 7, 0),
    /*  46 Switch Role */ EV(0x080B, 5, 0, 7, "a1", 0x12, 0, KEY_BDADDR),
    /*  47 Read Link Policy Settings */ CC(0x080C, 5, 1, 2, "h", 8, 0),
    /*  48 Write Link Policy Settings */ CC(0x080D, 5, 2, 4, "h2", 6, 0),
    /*  49 Read Default Link Policy Settings */ CC(0x080E, 5, 3, 0, NULL, 2, 0),
    /*  50 Write Default Link Policy Settings */ CC(0x080F, 5, 4, 2, "2", 0, 1),
    /*  51 Flow Spec */ EV(0x0810, 5, 5, 21, "h1114444", 0x21, 0, KEY_HANDLE),
    /*  52 Sniff Subrating */ CC(0x0811, 17, 4, 8, "h222", 6, 0),
    /*  53 Set Event Mask */ CC(0x0C01, 5, 6, 8, "e", 0, 0),
    /*  54 Reset */ CC(0x0C03, 5, 7, 0, NULL, 0, 0),
    /*  55 Set Event Filter */ CUSTOM(0x0C05, 6, 0, 9, 0),
    /*  56 Flush */ CC(0x0C08, 6, 1, 2, "h", 6, 0),
    /*  57 Read PIN Type */ CC(0x0C09, 6, 2, 0, NULL, 1, 0),
    /*  58 Write PIN Type */ CC(0x0C0A, 6, 3, 1, "1", 0, 1),
    /*  59 Create New Unit Key */ CC(0x0C0B, 6, 4, 0, NULL, 0, 0),
    /*  60 Read Stored Link Key */ CC(0x0C0D, 6, 5, 7, "a1", 4, 0),
    /*  61 Write Stored Link Key */ CUSTOM(0x0C11, 6, 6, 23, 1),
    /*  62 Delete Stored Link Key */ CC(0x0C12, 6, 7, 7, "a1", 2, 0),
    /*  63 Write Local Name */ CC(0x0C13, 7, 0, 248, "n", 0, 0),
    /*  64 Read Local Name */ CC(0x0C14, 7, 1, 0, NULL, 10, 0),
    /*  65 Read Connection Accept Timeout */ CC(0x0C15, 7, 2, 0, NULL, 2, 0),
    /*  66 Write Connection Accept Timeout */ CC(0x0C16, 7, 3, 2, "2", 0, 1),
    /*  67 Read Page Timeout */ CC(0x0C17, 7, 4, 0, NULL, 2, 0),
    /*  68 Write Page Timeout */ CC(0x0C18, 7, 5, 2, "2", 0, 1),
    /*  69 Read Scan Enable */ CC(0x0C19, 7, 6, 0, NULL, 1, 0),
    /*  70 Write Scan Enable */ CC(0x0C1A, 7, 7, 1, "1", 0, 1),
    /*  71 Read Page Scan Activity */ CC(0x0C1B, 8, 0, 0, NULL, 4, 0),
    /*  72 Write Page Scan Activity */ CC(0x0C1C, 8, 1, 4, "22", 0, 1),
    /*  73 Read Inquiry Scan Activity */ CC(0x0C1D, 8, 2, 0, NULL, 4, 0),
    /*  74 Write Inquiry Scan Activity */ CC(0x0C1E, 8, 3, 4, "22", 0, 1),
    /*  75 Read Authentication Enable */ CC(0x0C1F, 8, 4, 0, NULL, 1, 0),
    /*  76 Write Authentication Enable */ CC(0x0C20, 8, 5, 1, "1", 0, 1),
    /*  77 Read Encryption Mode */ CC(0x0C21, 8, 6, 0, NULL, 1, 0),
    /*  78 Write Encryption Mode */ CC(0x0C22, 8, 7, 1, "1", 0, 1),
    /*  79 Read Class of Device */ CC(0x0C23, 9, 0, 0, NULL, 10, 0),
    /*  80 Write Class of Device */ CC(0x0C24, 9, 1, 3, "3", 0, 1),
    /*  81 Read Voice Setting */ CC(0x0C25, 9, 2, 0, NULL, 2, 0),
    /*  82 Write Voice Setting */ CC(0x0C26, 9, 3, 2, "2", 0, 1),
    /*  83 Read Automatic Flush Timeout */ CC(0x0C27, 9, 4, 2, "h", 8, 0),
    /*  84 Write Automatic Flush Timeout */ CC(0x0C28, 9, 5, 4, "h2", 6, 0),
    /*  85 Read Num Broadcast Retransmissions */ CC(0x0C29, 9, 6, 0, NULL, 1, 0),
    /*  86 Write Num Broadcast Retransmissions */ CC(0x0C2A, 9, 7, 1, "1", 0, 1),
    /*  87 Read Hold Mode Activity */ CC(0x0C2B, 10, 0, 0, NULL, 1, 0),
    /*  88 Write Hold Mode Activity */ CC(0x0C2C, 10, 1, 1, "1", 0, 1),
    /*  89 Read Transmit Power Level */ CC(0x0C2D, 10, 2, 3, "h1", 11, 0),
    /*  90 Read Synchronous Flow Control Enable */ CC(0x0C2E, 10, 3, 0, NULL, 1, 0),
    /*  91 Write Synchronous Flow Control Enable */ CC(0x0C2F, 10, 4, 1, "1", 0, 1),
    /*  92 Set Controller To Host Flow Control */ CC(0x0C31, 10, 5, 1, "1", 0, 0),
    /*  93 Host Buffer Size */ CC(0x0C33, 10, 6, 7, "2122", 0, 0),
    /*  94 Host Number Of Completed Packets */ CUSTOM(0x0C35, 10, 7, 5, 10),
    /*  95 Read Link Supervision Timeout */ CC(0x0C36, 11, 0, 2, "h", 8, 0),
    /*  96 Write Link Supervision Timeout */ CC(0x0C37, 11, 1, 4, "h2", 6, 0),
    /*  97 Read Number Of Supported IAC */ CC(0x0C38, 11, 2, 0, NULL, 1, 0),
    /*  98 Read Current IAC LAP */ CC(0x0C39, 11, 3, 0, NULL, 10, 0),
    /*  99 Write Current IAC LAP */ CUSTOM(0x0C3A, 11, 4, 255, 0),
    /* 100 Read Page Scan Period Mode */ CC(0x0C3B, 11, 5, 0, NULL, 1, 0),
    /* 101 Write Page Scan Period Mode */ CC(0x0C3C, 11, 6, 1, "1", 0, 1),
    /* 102 Read Page Scan Mode */ CC(0x0C3D, 11, 7, 0, NULL, 1, 0),
    /* 103 Write Page Scan Mode */ CC(0x0C3E, 12, 0, 1, "1", 0, 1),
    /* 104 Set AFH Host Channel Classification */ CC(0x0C3F, 12, 1, 10, "c", 0, 1),
    /* 105 Read Inquiry Scan Type */ CC(0x0C42, 12, 4, 0, NULL, 1, 0),
    /* 106 Write Inquiry Scan Type */ CC(0x0C43, 12, 5, 1, "1", 0, 1),
    /* 107 Read Inquiry Mode */ CC(0x0C44, 12, 6, 0, NULL, 1, 0),
    /* 108 Write Inquiry Mode */ CC(0x0C45, 12, 7, 1, "1", 0, 1),
    /* 109 Read Page Scan Type */ CC(0x0C46, 13, 0, 0, NULL, 1, 0),
    /* 110 Write Page Scan Type */ CC(0x0C47, 13, 1, 1, "1", 0, 1),
    /* 111 Read AFH Channel Assessment Mode */ CC(0x0C48, 13, 2, 0, NULL, 1, 0),
    /* 112 Write AFH Channel Assessment Mode */ CC(0x0C49, 13, 3, 1, "1", 0, 1),
    /* 113 Read Extended Inquiry Response */ CC(0x0C51, 17, 0, 0, NULL, 10, 0),
    /* 114 Write Extended Inquiry Response */ CC(0x0C52, 17, 1, 241, "1i", 0, 1),
    /* 115 Refresh Encryption Key */ EV(0x0C53, 17, 2, 2, "h", 0x30, 0, KEY_HANDLE),
    /* 116 Read Simple Pairing Mode */ CC(0x0C55, 17, 5, 0, NULL, 1, 0),
    /* 117 Write Simple Pairing Mode */ CC(0x0C56, 17, 6, 1, "1", 0, 1),
    /* 118 Read Local OOB Data */ CC(0x0C57, 17, 7, 0, NULL, 10, 0),
    /* 119 Read Inquiry Response Transmit Power Level */ CC(0x0C58, 18, 0, 0, NULL, 10, 0),
    /* 120 Write Inquiry Transmit Power Level */ CC(0x0C59, 18, 1, 1, "1", 0, 1),
    /* 121 Send Keypress Notification */ CC(0x0C60, 20, 2, 7, "a1", 9, 0),
    /* 122 Read Default Erroneous Data Reporting */ CC(0x0C5A, 18, 2, 0, NULL, 1, 0),
    /* 123 Write Default Erroneous Data Reporting */ CC(0x0C5B, 18, 3, 1, "1", 0, 1),
    /* 124 Enhanced Flush */ EV(0x0C5F, 19, 6, 3, "h1", 0x39, 0, KEY_HANDLE),
    /* 125 Set Event Mask Page 2 */ CC(0x0C63, 22, 2, 8, "e", 0, 0),
    /* 126 Read Flow Control Mode */ CC(0x0C66, 23, 0, 0, NULL, 1, 0),
    /* 127 Write Flow Control Mode */ CC(0x0C67, 23, 1, 1, "1", 0, 0),
    /* 128 Read Enhanced Transmit Power Level */ CC(0x0C68, 24, 0, 3, "h1", 10, 0),
    /* 129 Read LE Host Support */ CC(0x0C6C, 24, 5, 0, NULL, 10, 0),
    /* 130 Write LE Host Support */ CC(0x0C6D, 24, 6, 2, "11", 0, 0),
    /* 131 Set MWS Channel Parameters */ CUSTOM(0x0C6E, 29, 6, 10, 1),
    /* 132 Set External Frame Configuration */ CUSTOM(0x0C6F, 29, 7, 28, 1),
    /* 133 Set MWS Signaling */ CUSTOM(0x0C70, 30, 0, 30, 1),
    /* 134 Set MWS Transport Layer */ CUSTOM(0x0C71, 30, 1, 9, 1),
    /* 135 Set MWS Scan Frequency Table */ CUSTOM(0x0C72, 30, 2, 256, 1),
    /* 136 Read Secure Connections Host Support */ CC(0x0C79, 32, 2, 0, NULL, 1, 0),
    /* 137 Write Secure Connections Host Support */ CC(0x0C7A, 32, 3, 1, "1", 0, 0),
    /* 138 Read Authenticated Payload Timeout */ CC(0x0C7B, 32, 4, 2, "h", 8, 0),
    /* 139 Write Authenticated Payload Timeout */ CC(0x0C7C, 32, 5, 4, "h2", 6, 0),
    /* 140 Read Local Version Information */ CC(0x1001, 14, 3, 0, NULL, 10, 0),
    /* 141 Read Local Supported Commands */ CC(0x1002, 14, 4, 0, NULL, 10, 0),
    /* 142 Read Local Supported Features */ CC(0x1003, 14, 5, 0, NULL, 10, 0),
    /* 143 Read Local Extended Features */ CC(0x1004, 14, 6, 1, "1", 10, 0),
    /* 144 Read Buffer Size */ CC(0x1005, 14, 7, 0, NULL, 10, 0),
    /* 145 Read Country Code */ CC(0x1007, 15, 0, 0, NULL, 1, 0),
    /* 146 Read BD_ADDR */ CC(0x1009, 15, 1, 0, NULL, 9, 0),
    /* 147 Read Data Block Size */ CC(0x100A, 23, 2, 0, NULL, 10, 0),
    /* 148 Read Failed Contact Counter */ CC(0x1401, 15, 2, 2, "h", 8, 0),
    /* 149 Reset Failed Contact Counter */ CC(0x1402, 15, 3, 2, "h", 6, 0),
    /* 150 Read Link Quality */ CC(0x1403, 15, 4, 2, "h", 7, 0),
    /* 151 Read RSSI */ CC(0x1405, 15, 5, 2, "h", 11, 0),
    /* 152 Read AFH Channel Map */ CC(0x1406, 15, 6, 2, "h", 10, 0),
    /* 153 Read Clock */ CC(0x1407, 15, 7, 3, "h1", 10, 0),
    /* 154 Read Encryption Key Size */ CC(0x1408, 20, 4, 2, "h", 10, 0),
    /* 155 Read Loopback Mode */ CC(0x1801, 16, 0, 0, NULL, 1, 0),
    /* 156 Write Loopback Mode */ CC(0x1802, 16, 1, 1, "1", 0, 0),
    /* 157 Enable Device Under Test Mode */ CC(0x1803, 16, 2, 0, NULL, 0, 0),
    /* 158 Write Simple Pairing Debug Mode */ CC(0x1804, 19, 5, 1, "1", 0, 0),
    /* 159 LE Set Event Mask */ CC(0x2001, 25, 0, 8, "e", 0, 0),
    /* 160 LE Read Buffer Size */ CC(0x2002, 25, 1, 0, NULL, 10, 0),
    /* 161 LE Read Local Supported Features */ CC(0x2003, 25, 2, 0, NULL, 10, 0),
    /* 162 LE Set Random Address */ CC(0x2005, 25, 4, 6, "a", 0, 0),
    /* 163 LE Set Advertising Parameters */ CC(0x2006, 25, 5, 15, "22111a11", 0, 0),
    /* 164 LE Read Advertising Channel Tx Power */ CC(0x2007, 25, 6, 0, NULL, 1, 0),
    /* 165 LE Set Advertising Data */ CC(0x2008, 25, 7, 32, "1b", 0, 0),
    /* 166 LE Set Scan Response Data */ CC(0x2009, 26, 0, 32, "1b", 0, 0),
    /* 167 LE Set Advertise Enable */ CC(0x200A, 26, 1, 1, "1", 0, 0),
    /* 168 LE Set Scan Parameters */ CC(0x200B, 26, 2, 7, "12211", 0, 0),
    /* 169 LE Set Scan Enable */ CC(0x200C, 26, 3, 2, "11", 0, 0),
    /* 170 LE Create Connection */ EV(0x200D, 26, 4, 25, "221za1222222", 0x3E, 0, KEY_LEADDR),
    /* 171 LE Create Connection Cancel */ CC(0x200E, 26, 5, 0, NULL, 0, 0),
    /* 172 LE Read White List Size */ CC(0x200F, 26, 6, 0, NULL, 1, 0),
    /* 173 LE Clear White List */ CC(0x2010, 26, 7, 0, NULL, 0, 0),
    /* 174 LE Add Device To White List */ CC(0x2011, 27, 0, 7, "1a", 0, 0),
    /* 175 LE Remove Device From White List */ CC(0x2012, 27, 1, 7, "1a", 0, 0),
    /* 176 LE Connection Update */ EV(0x2013, 27, 2, 14, "h222222", 0x3E, 0, KEY_HANDLE),
    /* 177 LE Set Host Channel Classification */ CC(0x2014, 27, 3, 5, "m", 0, 0),
    /* 178 LE Read Channel Map */ CC(0x2015, 27, 4, 2, "h", 10, 0),
    /* 179 LE Read Remote Used Features */ EV(0x2016, 27, 5, 2, "h", 0x3E, 0, KEY_HANDLE),
    /* 180 LE Encrypt */ CC(0x2017, 27, 6, 32, "dd", 10, 0),
    /* 181 LE Rand */ CC(0x2018, 27, 7, 0, NULL, 10, 0),
    /* 182 LE Start Encryption */ EV(0x2019, 28, 0, 28, "h82d", 0x08, 0x30, KEY_HANDLE),
    /* 183 LE Long Term Key Request Reply */ CC(0x201A, 28, 1, 18, "hd", 6, 0),
    /* 184 LE Long Term Key Request Negative Reply */ CC(0x201B, 28, 2, 2, "h", 6, 0),
    /* 185 LE Read Supported States */ CC(0x201C, 28, 3, 0, NULL, 10, 0),
    /* 186 LE Receiver Test */ CC(0x201D, 28, 4, 1, "1", 0, 0),
    /* 187 LE Transmitter Test */ CC(0x201E, 28, 5, 3, "111", 0, 0),
    /* 188 LE Test End */ CC(0x201F, 28, 6, 0, NULL, 2, 0),
    /* 189 LE Set Data Length */ CC(0x2022, 33, 6, 6, "h22", 6, 0),
    /* 190 LE Read Suggested Default Data Length */ CC(0x2023, 33, 7, 0, NULL, 4, 0),
    /* 191 LE Write Suggested Default Data Length */ CC(0x2024, 34, 0, 4, "22", 0, 0),
    /* 192 LE Read Maximum Data Length */ CC(0x202F, 35, 3, 0, NULL, 5, 0),
    /* 193 LE Read PHY */ CC(0x2030, 35, 4, 2, "h", 12, 0),
    /* 194 LE Set Default PHY */ CC(0x2031, 35, 5, 3, "111", 0, 0),
    /* 195 LE Set PHY */ CC(0x2032, 35, 6, 7, "h1112", 0, 0),
    /* 196 Vendor-specific command (0xFC00 to 0xFFFF) */ CUSTOM(0xFC00, 0, ANY, 255, 10),
};

static const OI_HCI_EVENT_DESC eventTable[OI_HCI_NUM_EVENTS] = {
    /*  0 Inquiry Complete */ {0x01, 0, 1, 1, "s", 2, OI_HCI_KEY_NONE},
    /*  1 Inquiry Result */ {0x02, 1, 0, 0, NULL, 3, OI_HCI_KEY_NONE},
    /*  2 Connection Complete */ {0x03, 1, 11, 5, "sha11", 4, OI_HCI_KEY_BDADDR},
    /*  3 Connection Request */ {0x04, 0, 10, 3, "a31", 3, OI_HCI_KEY_NONE},
    /*  4 Disconnection Complete */ {0x05, 1, 4, 3, "shs", 4, OI_HCI_KEY_HANDLE},
    /*  5 Authentication Complete */ {0x06, 0, 3, 2, "sh", 4, OI_HCI_KEY_HANDLE},
    /*  6 Remote Name Request Complete */ {0x07, 0, 255, 3, "san", 2, OI_HCI_KEY_BDADDR},
    /*  7 Encryption Change */ {0x08, 0, 4, 3, "sh1", 4, OI_HCI_KEY_HANDLE},
    /*  8 Change Connection Link Key Complete */ {0x09, 0, 3, 2, "sh", 2, OI_HCI_KEY_HANDLE},
    /*  9 Master Link Key Complete */ {0x0A, 0, 4, 3, "sh1", 4, OI_HCI_KEY_NONE},
    /* 10 Read Remote Supported Features Complete */ {0x0B, 0, 11, 3, "shf", 2, OI_HCI_KEY_HANDLE},
    /* 11 Read Remote Version Information Complete */ {0x0C, 0, 8, 5, "sh122", 2, OI_HCI_KEY_HANDLE},
    /* 12 QoS Setup Complete */ {0x0D, 0, 21, 8, "sh114444", 4, OI_HCI_KEY_HANDLE},
    /* 13 Command Complete */ {0x0E, 1, 0, 0, NULL, 3, OI_HCI_KEY_NONE},
    /* 14 Command Status */ {0x0F, 1, 4, 3, "s12", 3, OI_HCI_KEY_NONE},
    /* 15 Hardware Error */ {0x10, 0, 1, 1, "1", 3, OI_HCI_KEY_NONE},
    /* 16 Flush Occurred */ {0x11, 0, 2, 1, "h", 3, OI_HCI_KEY_NONE},
    /* 17 Role Change */ {0x12, 0, 8, 3, "sa1", 4, OI_HCI_KEY_BDADDR},
    /* 18 Number Of Completed Packets */ {0x13, 1, 0, 0, NULL, 3, OI_HCI_KEY_NONE},
    /* 19 Mode Change */ {0x14, 0, 6, 4, "sh12", 4, OI_HCI_KEY_HANDLE},
    /* 20 Return Link Keys */ {0x15, 1, 0, 0, NULL, 3, OI_HCI_KEY_NONE},
    /* 21 PIN Code Request */ {0x16, 0, 6, 1, "a", 3, OI_HCI_KEY_NONE},
    /* 22 Link Key Request */ {0x17, 0, 6, 1, "a", 3, OI_HCI_KEY_NONE},
    /* 23 Link Key Notification */ {0x18, 0, 23, 3, "akt", 3, OI_HCI_KEY_NONE},
    /* 24 Loopback Command */ {0x19, 1, 0, 0, NULL, 3, OI_HCI_KEY_NONE},
    /* 25 Data Buffer Overflow */ {0x1A, 0, 1, 1, "1", 3, OI_HCI_KEY_NONE},
    /* 26 Max Slots Change */ {0x1B, 0, 3, 2, "h1", 3, OI_HCI_KEY_NONE},
    /* 27 Read Clock Offset Complete */ {0x1C, 0, 5, 3, "sh2", 2, OI_HCI_KEY_HANDLE},
    /* 28 Connection Packet Type Changed */ {0x1D, 0, 5, 3, "sh2", 4, OI_HCI_KEY_HANDLE},
    /* 29 QoS Violation */ {0x1E, 0, 2, 1, "h", 3, OI_HCI_KEY_NONE},
    /* 30 Page Scan Mode Change */ {0x1F, 0, 7, 2, "a1", 3, OI_HCI_KEY_NONE},
    /* 31 Page Scan Repetition Mode Change */ {0x20, 0, 7, 2, "a1", 3, OI_HCI_KEY_NONE},
    /* 32 Flow Spec Complete */ {0x21, 0, 22, 9, "sh1114444", 2, OI_HCI_KEY_HANDLE},
    /* 33 Inquiry Result with RSSI */ {0x22, 1, 0, 0, NULL, 3, OI_HCI_KEY_NONE},
    /* 34 Read Remote Extended Features Complete */ {0x23, 0, 13, 5, "sh11f", 2, OI_HCI_KEY_HANDLE},
    /* 35 Synchronous Connection Complete */ {0x2C, 1, 17, 9, "sha111221", 4, OI_HCI_KEY_BDADDR},
    /* 36 Synchronous Connection Changed */ {0x2D, 0, 9, 6, "sh1122", 4, OI_HCI_KEY_HANDLE},
    /* 37 Sniff Subrating */ {0x2E, 0, 11, 6, "sh2222", 3, OI_HCI_KEY_NONE},
    /* 38 Extended Inquiry Result */ {0x2F, 1, 0, 0, NULL, 3, OI_HCI_KEY_NONE},
    /* 39 Encryption Key Refresh Complete */ {0x30, 0, 3, 2, "sh", 4, OI_HCI_KEY_HANDLE},
    /* 40 IO Capability Request */ {0x31, 0, 6, 1, "a", 3, OI_HCI_KEY_NONE},
    /* 41 IO Capability Response */ {0x32, 0, 9, 4, "a111", 3, OI_HCI_KEY_NONE},
    /* 42 User Confirmation Request */ {0x33, 0, 10, 2, "a4", 3, OI_HCI_KEY_NONE},
    /* 43 User Passkey Request */ {0x34, 0, 6, 1, "a", 3, OI_HCI_KEY_NONE},
    /* 44 Remote OOB Data Request */ {0x35, 0, 6, 1, "a", 3, OI_HCI_KEY_NONE},
    /* 45 Simple Pairing Complete */ {0x36, 0, 7, 2, "sa", 3, OI_HCI_KEY_NONE},
    /* 46 Link Supervision Timeout Changed */ {0x38, 0, 4, 2, "h2", 3, OI_HCI_KEY_NONE},
    /* 47 Enhanced Flush Complete */ {0x39, 0, 2, 1, "h", 2, OI_HCI_KEY_HANDLE},
    /* 48 User Passkey Notification */ {0x3B, 0, 10, 2, "a4", 3, OI_HCI_KEY_NONE},
    /* 49 Keypress Notification */ {0x3C, 0, 7, 2, "a1", 3, OI_HCI_KEY_NONE},
    /* 50 Remote Host Supported Features Notification */ {0x3D, 0, 14, 2, "a8", 3, OI_HCI_KEY_NONE},
    /* 51 LE Meta */ {0x3E, 1, 0, 0, NULL, 3, OI_HCI_KEY_NONE},
    /* 52 Flow Spec Modify Complete */ {0x47, 0, 3, 2, "sh", 2, OI_HCI_KEY_HANDLE},
    /* 53 Number Of Completed Data Blocks */ {0x48, 1, 0, 0, NULL, 3, OI_HCI_KEY_NONE},
    /* 54 Authenticated Payload Timeout Expired */ {0x57, 0, 2, 1, "h", 3, OI_HCI_KEY_NONE},
    /* 55 event 0xFE */ {0xFE, 1, 0, 0, NULL, 3, OI_HCI_KEY_NONE},
    /* 56 Vendor-specific */ {0xFF, 1, 0, 0, NULL, 3, OI_HCI_KEY_NONE},
};
// clang-format on

const OI_HCI_CMD_DESC* OI_HCI_GetCmdDescriptor(OI_UINT8 index) {
    return index < OI_HCI_NUM_COMMANDS ? &cmdTable[index] : NULL;
}

OI_UINT8 OI_HCI_GetCmdIndex(const OI_HCI_CMD_DESC* desc) {
    return (OI_UINT8)(desc - cmdTable);
}

// Rows are sorted by code; the row follows from the range the code lies in.
static constexpr int eventRow(OI_UINT8 code) {
    if (code >= 0x01 && code <= 0x23) return code - 1;
    if (code >= 0x2C && code <= 0x36) return code - 9;
    if (code >= 0x38 && code <= 0x39) return code - 10;
    if (code >= 0x3B && code <= 0x3E) return code - 11;
    if (code >= 0x47 && code <= 0x48) return code - 19;
    if (code == 0x57) return 54;
    if (code == 0xFE) return 55;
    if (code == 0xFF) return 56;
    return -1;
}

// The rows by code, worked out once: every received event looks its row up.
struct EventRows {
    OI_INT8 row[256];
};
static constexpr EventRows makeEventRows() {
    EventRows r{};
    for (int code = 0; code < 256; ++code) r.row[code] = (OI_INT8)eventRow((OI_UINT8)code);
    return r;
}
static constexpr EventRows eventRows = makeEventRows();

const OI_HCI_EVENT_DESC* OI_HCI_GetEventDescriptor(OI_UINT8 code) {
    int row = eventRows.row[code];
    if (row >= 0 && eventTable[row].code == code) {
        return &eventTable[row];
    }
    HCI_LOG_ERROR(OI_STATUS_NONE, "Unrecognized Event (%d) index is %d\n", code, row);
    return NULL;
}

OI_STATUS OI_HCI_ErrorToStatus(OI_UINT8 error) {
    if (error == 0) return OI_OK;
    if (error > 0x3F || error == 0x2B || error == 0x31 || error == 0x33) {
        return OI_HCIERR_UNKNOWN_ERROR;
    }
    return (OI_STATUS)(700 + error);
}

const char* OI_HCI_OpcodeText(OI_UINT16 opcode) {
    (void)opcode;
    return "";
}

OI_UINT16 OI_HCI_CmdParamLetterSize(char letter) {
    switch (letter) {
        case '1':
        case 'l':
        case 'z':
            return 1;
        case '2':
        case 'h':
            return 2;
        case '3':
            return 3;
        case '4':
            return 4;
        case '8':
        case 'e':
            return 8;
        case 'a':
            return 6;
        case 'b':
            return 31;
        case 'c':
            return 10;
        case 'd':
        case 'k':
        case 'p':
            return 16;
        case 'i':
            return 240;
        case 'n':
            return 248;
        default:
            return 0;
    }
}
