// The SDP server's continued answers.
//
// BM_ContinuedServiceSearchAttribute: a ServiceSearchAttribute over every registered record
// (32 service records and the Device ID record, about 5 KB of attribute lists) answered in
// 256-byte PDUs, following every continuation state to the end. The server keeps nothing
// between PDUs, so each one searches the database again and re-encodes from the start,
// skipping what was sent.
//
// BM_SinglePassEncode: the same bytes encoded once into one buffer, the floor of the above;
// run.sh prints the ratio.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "stack/profiles/device_id.h"
#include "stack/profiles/sdp_server_internal.h"
#include "stack/runtime/config.h"
#include "stack/runtime/osport.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

// A profile-style record: two classes, an L2CAP and RFCOMM protocol list, a profile
// descriptor and a service name.
struct Record {
    std::string name;
    OI_DATAELEM classes[2] = {OI_ELEMENT_UUID16(0x111F), OI_ELEMENT_UUID16(0x1203)};
    OI_DATAELEM l2cap[1] = {OI_ELEMENT_UUID16(0x0100)};
    OI_DATAELEM rfcomm[2] = {OI_ELEMENT_UUID16(0x0003), OI_ELEMENT_UINT8(3)};
    OI_DATAELEM protocols[2] = {OI_ELEMENT_SEQ(l2cap, 1), OI_ELEMENT_SEQ(rfcomm, 2)};
    OI_DATAELEM profile[2] = {OI_ELEMENT_UUID16(0x111E), OI_ELEMENT_UINT16(0x0107)};
    OI_DATAELEM profiles[1] = {OI_ELEMENT_SEQ(profile, 2)};
    OI_SDP_ATTRIBUTE attributes[5];
    OI_SDP_SERVICE_RECORD record;
    explicit Record(int n) : name("Hands-free voice gateway " + std::to_string(n)) {
        attributes[0] = {0x0001, OI_ELEMENT_SEQ(classes, 2)};
        attributes[1] = {0x0004, OI_ELEMENT_SEQ(protocols, 2)};
        attributes[2] = {0x0009, OI_ELEMENT_SEQ(profiles, 1)};
        attributes[3] = {0x0100, OI_ELEMENT_TEXT(name.c_str(), OI_UINT16(name.size()))};
        attributes[4] = {0x0311, OI_ELEMENT_UINT16(0x0009)};
        record = {attributes, 5, nullptr, 0};
    }
};

struct Database {
    zelko::testing::ScratchRoot root;
    std::deque<Record> records;
    bool ok = false;
    Database() {
        OI_MEMMGR_Init(nullptr);
        OI_SDPServer_RegisterDefaultConfig();
        OI_ConfigTable_Init();
        if (OI_SDPDB_Init() != OI_OK) return;
        OI_DEVICE_ID_INFO info{};
        info.vendorId = 76;
        info.vendorIdSource = 1;
        info.serviceDescription = "PnP Information";
        if (OI_DI_Register(&info, nullptr) != OI_OK) return;
        for (int i = 0; i < 32; ++i) {
            records.emplace_back(i);
            if (OI_SDPDB_AddServiceRecord(&records.back().record, nullptr) != OI_OK) return;
        }
        ok = true;
    }
};

Database& database() {
    static Database db;
    return db;
}

// ServiceSearchAttribute for the public browse root, every attribute, up to 0xFFFF bytes,
// and the continuation state given.
std::vector<OI_BYTE> request(const std::vector<OI_BYTE>& state) {
    std::vector<OI_BYTE> r = {0x06, 0x00, 0x01, 0x00, 0x00, 0x35, 0x03, 0x19, 0x10, 0x02,
                              0xFF, 0xFF, 0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF};
    r.insert(r.end(), state.begin(), state.end());
    r[4] = OI_BYTE(r.size() - 5);
    return r;
}

// Every PDU of the answer, continuation after continuation; the attribute bytes they carry are
// appended to `joined` when given. The number of PDUs, 0 when an answer was refused or was no
// ServiceSearchAttribute response.
size_t continuedAnswer(SdpServerClient* client, size_t* bytes, std::vector<OI_BYTE>* joined = nullptr) {
    std::vector<OI_BYTE> cont = {0x00};
    for (size_t pdus = 1;; ++pdus) {
        std::vector<OI_BYTE> r = request(cont);
        OI_BYTE* pdu = nullptr;
        OI_UINT16 length = 0;
        if (!SDPServer_Answer(client, r.data(), OI_UINT16(r.size()), &pdu, &length)) return 0;
        if (pdu[0] != 0x07) {
            OI_Free(pdu);
            return 0;
        }
        size_t count = size_t(pdu[5] << 8 | pdu[6]);
        if (joined) joined->insert(joined->end(), pdu + 7, pdu + 7 + count);
        cont.assign(pdu + 7 + count, pdu + length);
        *bytes += count;
        OI_Free(pdu);
        if (cont.size() == 1) return pdus;
    }
}

SdpServerClient newClient() {
    SdpServerClient client{};
    client.inUse = TRUE;
    client.responseLimit = 256;
    return client;
}

void BM_ContinuedServiceSearchAttribute(benchmark::State& state) {
    if (!database().ok) return state.SkipWithError("the database could not be filled");
    SdpServerClient client = newClient();
    size_t pdus = 0, bytes = 0;
    for (auto _ : state) {
        const size_t answered = continuedAnswer(&client, &bytes);
        if (answered == 0) {
            state.SkipWithError("a request was not answered");
            break;
        }
        pdus += answered;
    }
    SDPServer_ForgetClient(&client);
    state.counters["pdus"] = benchmark::Counter(double(pdus) / double(state.iterations()));
    state.counters["bytes"] = benchmark::Counter(double(bytes) / double(state.iterations()));
}
BENCHMARK(BM_ContinuedServiceSearchAttribute);

// The same attribute lists in one pass: one search, each attribute encoded once.
void BM_SinglePassEncode(benchmark::State& state) {
    if (!database().ok) return state.SkipWithError("the database could not be filled");
    std::vector<OI_BYTE> out(16384);
    const OI_DATAELEM browse = OI_ELEMENT_UUID16(0x1002);
    const OI_DATAELEM all = OI_ELEMENT_UINT32(0x0000FFFF);
    size_t bytes = 0;
    const char* error = nullptr;
    for (auto _ : state) {
        OI_BYTE_STREAM s;
        OI_ByteStream_InitWrite(&s, out.data(), OI_UINT16(out.size()));
        s.position = 3;  // the outer header, filled in at the end
        OI_UINT16 position = 0;
        OI_UINT32 handle;
        while (OI_SDPDB_ServiceSearch(&browse, 1, &position, &handle) == OI_OK) {
            const OI_UINT16 header = s.position;
            s.position = OI_UINT16(s.position + 3);
            OI_UINT32 at = 0;
            const OI_SDP_ATTRIBUTE* a;
            while (AttributeSearch(handle, &all, 1, &at, &a) == OI_OK) {
                OI_DATAELEM id = OI_ELEMENT_UINT16(a->id);
                if (!OI_DataElement_Marshal(&s, &id) || !OI_DataElement_Marshal(&s, &a->value))
                    error = "an attribute did not fit";
            }
            // The record's header in its short form when the list allows, as the server writes it.
            const OI_UINT16 content = OI_UINT16(s.position - header - 3);
            if (content <= 255) {
                memmove(out.data() + header + 2, out.data() + header + 3, content);
                out[header] = 0x35;
                out[header + 1] = OI_BYTE(content);
                s.position = OI_UINT16(header + 2 + content);
            } else {
                out[header] = 0x36;
                out[header + 1] = OI_BYTE(content >> 8);
                out[header + 2] = OI_BYTE(content);
            }
        }
        const OI_UINT16 end = s.position;
        s.position = 0;
        OI_ByteStream_PutUINT8(&s, 0x36);
        OI_ByteStream_PutUINT16(&s, OI_UINT16(end - 3));
        bytes += end;
        benchmark::DoNotOptimize(out.data());
        if (bytes == end) {
            // The first pass is checked against the continued answer: the same bytes.
            SdpServerClient client = newClient();
            std::vector<OI_BYTE> joined;
            size_t count = 0;
            if (continuedAnswer(&client, &count, &joined) == 0) error = "a request was not answered";
            SDPServer_ForgetClient(&client);
            if (joined != std::vector<OI_BYTE>(out.begin(), out.begin() + end))
                error = "the single pass differs from the continued answer";
        }
        if (error) {
            state.SkipWithError(error);
            break;
        }
    }
    state.counters["bytes"] = benchmark::Counter(double(bytes) / double(state.iterations()));
}
BENCHMARK(BM_SinglePassEncode);

}  // namespace

BENCHMARK_MAIN();
