// The ATT client's parsing of a peer's responses: requests of every kind go out on our
// master link's bearer, and the peer's PDUs, the 30 s limit, LE security's outcomes and the
// link's end come in between. Every record the callbacks get is read whole, so that a record
// pointing past the received PDU shows.
//
// Input: records of [kind][length][bytes]; kind % 4 is 0 "we send the request bytes[0] % 11
// with handles and values from the rest", 1 "a PDU from the peer", 2 "31 s pass", 3 "LE
// security reports (bytes[0] & 3: a pairing with status bytes[1], an encryption change, the
// link going down and a new one coming up)".

#include <cstddef>
#include <cstdint>

#include "stack/le/fuzz/le_link_harness.h"
#include "stack/le/le_att_client.h"
#include "testing/fuzz/records.h"

namespace {

volatile unsigned sink;

void touch(const OI_BYTE* p, size_t n) {
    unsigned sum = 0;
    for (size_t i = 0; i < n; ++i) sum += p[i];
    sink = sink + sum;
}

void onMtu(LE_ATT_BEARER*, OI_UINT8, OI_UINT16 mtu, void*) {
    sink = sink + mtu;
}

void onInfo(LE_ATT_BEARER*, OI_UINT8, const LE_ATT_FIND_INFO_RECORD* r, OI_UINT16 count, void*) {
    for (OI_UINT16 i = 0; i < count; ++i) sink = sink + r[i].handle + r[i].type.size;
}

void onByType(LE_ATT_BEARER*, OI_UINT8, const OI_BYTE* pairs, OI_UINT16 count, void*) {
    if (pairs) touch(pairs, count * 4u);
}

void onRead(LE_ATT_BEARER*, OI_UINT8, const OI_BYTE* value, OI_UINT16 length, void*) {
    if (value) touch(value, length);
}

void onType(LE_ATT_BEARER*, OI_UINT8, const LE_ATT_READ_BY_TYPE_RECORD* r, OI_UINT16 count, OI_UINT8 pair, void*) {
    for (OI_UINT16 i = 0; i < count; ++i) touch(r[i].value, pair - 2u);
}

void onGroup(LE_ATT_BEARER*, OI_UINT8, const LE_ATT_READ_BY_GROUP_RECORD* r, OI_UINT16 count, OI_UINT8 pair,
             void*) {
    for (OI_UINT16 i = 0; i < count; ++i) touch(r[i].value, pair - 4u);
}

void onWrite(LE_ATT_BEARER*, OI_UINT8 status, void*) {
    sink = sink + status;
}

void onPrepare(LE_ATT_BEARER*, OI_UINT8, OI_UINT16, OI_UINT16, const OI_BYTE* value, OI_UINT16 length, void*) {
    if (value) touch(value, length);
}

OI_UINT16 at16(const uint8_t* p, size_t n, size_t i) {
    return static_cast<OI_UINT16>((i < n ? p[i] : 0) | (i + 1 < n ? p[i + 1] : 0) << 8);
}

void request(LE_ATT_BEARER* b, const uint8_t* p, size_t n) {
    if (!b || n == 0) return;
    const OI_UINT16 h1 = at16(p, n, 1), h2 = at16(p, n, 3);
    const OI_BYTE* value = n > 5 ? p + 5 : nullptr;
    const OI_UINT16 length = static_cast<OI_UINT16>(n > 5 ? n - 5 : 0);
    LE_UUID type{};
    type.size = p[0] & 0x80 ? 16 : 2;
    type.value.uuid32 = 0x2803;
    switch (p[0] % 11) {
        case 0: LE_ATT_ExchangeMtuRequest(b, onMtu, h1, nullptr); break;
        case 1: LE_ATT_FindInformationRequest(b, onInfo, h1, h2, nullptr); break;
        case 2: LE_ATT_FindByTypeValueRequest(b, onByType, 0x2800, h1, h2, value, length, nullptr); break;
        case 3: {
            const LE_ATT_READ_BY_TYPE_PARAMS params{0x08, h1, h2, type};
            LE_ATT_ReadByTypeRequest(b, onType, &params, nullptr);
            break;
        }
        case 4: {
            const LE_ATT_READ_BY_TYPE_PARAMS params{0x10, h1, h2, type};
            LE_ATT_ReadByGroupTypeRequest(b, onGroup, &params, nullptr);
            break;
        }
        case 5: LE_ATT_ReadRequest(b, onRead, h1, nullptr); break;
        case 6: LE_ATT_ReadBlobRequest(b, onRead, h1, h2, nullptr); break;
        case 7:
        case 8: {
            const LE_ATT_WRITE_PARAMS params{static_cast<OI_UINT8>(p[0] % 11 == 7 ? 0x12 : 0x52), h1, length, value};
            LE_ATT_WriteRequest(b, p[0] % 11 == 7 ? onWrite : nullptr, &params, nullptr);
            break;
        }
        case 9: LE_ATT_PrepareWriteRequest(b, onPrepare, h1, h2, value, length, nullptr); break;
        default: LE_ATT_ExecuteWriteRequest(b, onWrite, static_cast<OI_UINT8>(h1), nullptr); break;
    }
}

LE_ATT_BEARER* bearer() {
    OI_HCI_CONNECTION* c = lefuzz::link();
    if (!c) return nullptr;
    LE_ATT_BEARER* b = LE_ATT_FindBearer(c);
    return b ? b : LE_ATT_CreateBearer(c, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lefuzz::start(true);
    lefuzz::connect(0);
    static const OI_UINT8 kPeer[OI_LE_ADDR_SIZE] = {0, 1, 2, 3, 4, 5, 6};
    for (const fuzzrecords::Record& r : fuzzrecords::Records(data, size)) {
        const size_t length = r.length;
        const uint8_t* p = r.bytes;
        switch (r.kind % 4) {
            case 0: request(bearer(), p, length); break;
            case 1:
                if (lefuzz::link() && bearer())
                    LE_ATT_Receive(lefuzz::link(), length ? p : nullptr, static_cast<OI_UINT16>(length));
                break;
            case 2: lefuzz::harness().advanceMs(31000); break;
            default: {
                const uint8_t what = length ? p[0] & 3 : 0;
                const OI_STATUS status = length > 1 ? p[1] : 0;
                if (what == 0) LE_ATT_ClientPairingCompleted(kPeer, nullptr, status);
                else if (what == 1 && lefuzz::link())
                    LE_ATT_ClientEncryptionChanged(lefuzz::link(), status, status == 0);
                else if (what == 2) {
                    lefuzz::disconnect();
                    lefuzz::connect(0);
                }
                break;
            }
        }
        lefuzz::harness().runDispatcher();
    }
    lefuzz::stop(true);
    return 0;
}
