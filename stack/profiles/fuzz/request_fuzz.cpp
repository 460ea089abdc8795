// The SDP server's request path: request PDUs from a peer are outside input that reaches the
// element parser, the pattern and attribute-list checks, the continuation-state check and the
// resumed marshalling of the database's records. The input is a response limit and then a run
// of requests on one channel; a request may carry the continuation state of the response before
// it, so that continued answers are reached without guessing the state the server issued.
//
// Input: byte 0 sets the response limit (16 + byte). Then items of [kind][length][bytes]:
// kind & 7 is 1 ServiceSearch, 2 ServiceAttribute, 3 ServiceSearchAttribute (the bytes are the
// parameters before the continuation state; a header is put before them), anything else the
// bytes as a whole PDU. kind & 8 appends the last response's continuation state, kind & 16 an
// empty one; with neither the bytes end as they are.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "stack/profiles/device_id.h"
#include "stack/profiles/fuzz/zone_allocations.h"
#include "stack/profiles/sdp_server_internal.h"
#include "stack/runtime/config.h"
#include "stack/runtime/osport.h"
#include "testing/fuzz/records.h"

namespace {

// Records with every kind of element the marshaller writes.
const OI_UUID128 kLongUuid = {0x3F96C5C1,
                              {0x52, 0x90, 0x41, 0x47, 0x8F, 0xC2, 0x1A, 0x4A, 0x87, 0xC3, 0x7D, 0x02}};
const OI_UINT32 kWords[4] = {1, 2, 3, 4};
const OI_CHAR16 kUnits[3] = {0x48, 0x69, 0x263A};
const OI_DATAELEM kClass[2] = {OI_ELEMENT_UUID128(&kLongUuid), OI_ELEMENT_UUID16(0x1101)};
const OI_DATAELEM kL2cap[2] = {OI_ELEMENT_UUID16(0x0100), OI_ELEMENT_UINT16(0x0003)};
const OI_DATAELEM kRfcomm[2] = {OI_ELEMENT_UUID32(0x0003), OI_ELEMENT_UINT8(5)};
const OI_DATAELEM kProtocols[2] = {OI_ELEMENT_SEQ(kL2cap, 2), OI_ELEMENT_SEQ(kRfcomm, 2)};
const OI_DATAELEM kAlternatives[2] = {OI_ELEMENT_SEQ(kProtocols, 2), OI_ELEMENT_SEQ(kL2cap, 2)};
const char kLongText[] =
    "A service name long enough that its encoding needs a two-byte length field, so that the "
    "marshaller splits it across PDUs and resumes inside it; the words say nothing more than "
    "that, and then go on a little longer still, past two hundred and fifty-five bytes in all.";
const OI_SDP_ATTRIBUTE kAttributes[] = {
    {0x0001, OI_ELEMENT_SEQ(kClass, 2)},
    {0x0004, {OI_DATAELEM_ALT, 2, {.list = kAlternatives}}},
    {0x0100, OI_ELEMENT_TEXT(kLongText, sizeof kLongText - 1)},
    {0x0200, {OI_DATAELEM_UINT, 16, {.words = kWords}}},
    {0x0201, {OI_DATAELEM_SINT, 8, {.words = kWords}}},
    {0x0202, {OI_DATAELEM_TEXT16, 3, {.text16 = kUnits}}},
    {0x0203, {OI_DATAELEM_NULL, 0, {.uint = 0}}},
    {0x0204, OI_ELEMENT_URL("http://x.invalid/", 17)},
    {0xFFFF, OI_ELEMENT_BOOL(TRUE)},
};
const OI_SDP_SERVICE_RECORD kRecord = {kAttributes, OI_UINT16(OI_ARRAYSIZE(kAttributes)), nullptr, 0};

// The continuation state of a response of ours: after the handles (ServiceSearch) or after the
// attribute bytes.
std::vector<OI_BYTE> stateOf(const OI_BYTE* pdu, OI_UINT16 length) {
    size_t at = pdu[0] == 0x03 ? 9 + 4 * size_t(pdu[7] << 8 | pdu[8]) : 7 + size_t(pdu[5] << 8 | pdu[6]);
    if (at >= length) abort();  // a response of ours always ends with its state
    if (length - at != size_t(pdu[at]) + 1) abort();
    return {pdu + at, pdu + length};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        OI_MEMMGR_Init(nullptr);
        OI_SDPServer_RegisterDefaultConfig();
        OI_ConfigTable_Init();
        if (OI_SDPDB_Init() != OI_OK) abort();
        OI_DEVICE_ID_INFO info{};
        info.vendorId = 76;
        info.vendorIdSource = 1;
        info.serviceDescription = "PnP Information";
        for (int i = 0; i < 6; ++i)
            if (OI_SDPDB_AddServiceRecord(&kRecord, nullptr) != OI_OK) abort();
        if (OI_DI_Register(&info, nullptr) != OI_OK) abort();
        return true;
    }();
    (void)ready;
    if (size < 1) return 0;
    const size_t before = profilefuzz::zoneAllocations();
    SdpServerClient client{};
    client.inUse = TRUE;
    client.cid = 0x0040;
    client.responseLimit = OI_UINT16(16 + data[0]);
    std::vector<OI_BYTE> state = {0x00};
    OI_UINT16 tid = 0;
    for (const fuzzrecords::Record& r : fuzzrecords::Records(data + 1, size - 1)) {
        std::vector<OI_BYTE> request;
        const OI_UINT8 type = r.kind & 7;
        if (type >= 1 && type <= 3) {
            request = {OI_BYTE(type * 2), OI_BYTE(tid >> 8), OI_BYTE(tid), 0, 0};
            request.insert(request.end(), r.bytes, r.bytes + r.length);
            if (r.kind & 8) request.insert(request.end(), state.begin(), state.end());
            if (r.kind & 16) request.push_back(0x00);
            const size_t params = request.size() - 5;
            request[3] = OI_BYTE(params >> 8);
            request[4] = OI_BYTE(params);
        } else {
            request.assign(r.bytes, r.bytes + r.length);
        }
        ++tid;
        OI_BYTE* pdu = nullptr;
        OI_UINT16 pduLength = 0;
        if (SDPServer_Answer(&client, request.data(), OI_UINT16(request.size()), &pdu, &pduLength)) {
            // Every response fits the limit, and every byte of it was written.
            if (pduLength > client.responseLimit || pduLength < 7) abort();
            volatile OI_BYTE sink = 0;
            for (OI_UINT16 i = 0; i < pduLength; ++i) sink = OI_BYTE(sink ^ pdu[i]);
            if (pdu[0] != 0x01) state = stateOf(pdu, pduLength);
            if (pdu[0] == 0x01 && pduLength != 7) abort();
            OI_Free(pdu);
        }
    }
    SDPServer_ForgetClient(&client);
    // Nothing of a request outlives it.
    if (profilefuzz::zoneAllocations() != before) abort();
    return 0;
}
