#pragma once

// A profile-style service record for the SDP tests: its class 0x1101, a protocol list naming
// L2CAP and a service name "<prefix><n>".

#include <string>

#include "stack/profiles/sdp_db.h"

struct SdpTestRecord {
    std::string name;
    OI_DATAELEM classes[1] = {OI_ELEMENT_UUID16(0x1101)};
    OI_DATAELEM l2cap[2] = {OI_ELEMENT_UUID16(0x0100), OI_ELEMENT_UINT16(0x1001)};
    OI_DATAELEM protocol[1] = {OI_ELEMENT_SEQ(l2cap, 2)};
    OI_SDP_ATTRIBUTE attributes[3];
    OI_SDP_SERVICE_RECORD record;
    SdpTestRecord(const std::string& prefix, int n) : name(prefix + std::to_string(n)) {
        attributes[0] = {0x0001, OI_ELEMENT_SEQ(classes, 1)};
        attributes[1] = {0x0004, OI_ELEMENT_SEQ(protocol, 1)};
        attributes[2] = {0x0100, OI_ELEMENT_TEXT(name.c_str(), OI_UINT16(name.size()))};
        record = {attributes, 3, nullptr, 0};
    }
    SdpTestRecord(const SdpTestRecord&) = delete;
    SdpTestRecord& operator=(const SdpTestRecord&) = delete;
};
