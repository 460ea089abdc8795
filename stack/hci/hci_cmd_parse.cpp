#include <cstring>
#include <tuple>
#include <utility>

#include "stack/hci/hci_api.h"
#include "stack/hci/hci_cmd_internal.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/mbuf.h"
#include "stack/runtime/osport.h"

namespace {

struct Reader {
    const OI_BYTE* p;
    OI_UINT16 size;
    OI_UINT16 pos = 0;
    OI_UINT8 u8() { return p[pos++]; }
    OI_UINT16 u16() {
        OI_UINT16 v = (OI_UINT16)(p[pos] | p[pos + 1] << 8);
        pos += 2;
        return v;
    }
    OI_UINT32 u24() {
        OI_UINT32 v = p[pos] | p[pos + 1] << 8 | (OI_UINT32)p[pos + 2] << 16;
        pos += 3;
        return v;
    }
    OI_UINT32 u32() {
        OI_UINT32 v = u24();
        return v | (OI_UINT32)u8() << 24;
    }
    const OI_BYTE* bytes(OI_UINT16 n) {
        const OI_BYTE* b = p + pos;
        pos += n;
        return b;
    }
};

// Needs n bytes: when they are missing a success becomes 605 and the fields stay zero.
bool enough(OI_STATUS* status, const OI_HCI_RETURN_PARAMS* params, OI_UINT16 n) {
    if (params && params->size >= n) return true;
    if (*status == OI_OK) *status = OI_HCI_EVENT_UNDERRUN;
    return false;
}

template <typename F>
F as(OI_HCI_CMD_CB cb) {
    return OI_HCI_CallbackAs<F>(cb);
}

// The fields of return parameters, read in order by parseFields. Each has its type, its size
// on the wire and its reading; `more` turns false when the fields after it are to stay zero.
template <typename V, OI_UINT16 N, V (*Read)(Reader&)>
struct Field {
    using T = V;
    static constexpr OI_UINT16 size = N;
    static T read(Reader& r, OI_STATUS*, bool*) { return Read(r); }
    static T pass(T v) { return v; }
};
OI_UINT8 readU8(Reader& r) {
    return r.u8();
}
OI_INT8 readS8(Reader& r) {
    return (OI_INT8)r.u8();
}
OI_UINT16 readU16(Reader& r) {
    return r.u16();
}
OI_UINT32 readU32(Reader& r) {
    return r.u32();
}
template <OI_UINT16 N>
const OI_BYTE* readBytes(Reader& r) {
    return r.bytes(N);
}
using U8 = Field<OI_UINT8, 1, readU8>;
using S8 = Field<OI_INT8, 1, readS8>;
using U16 = Field<OI_UINT16, 2, readU16>;
using U32 = Field<OI_UINT32, 4, readU32>;
template <OI_UINT16 N>
using Bytes = Field<const OI_BYTE*, N, readBytes<N>>;

// The connection of the returned handle. Strict: a handle that no record has turns success
// into 601 and the fields after it into 0.
template <bool Strict>
struct Conn {
    using T = OI_HCI_CONNECTION*;
    static constexpr OI_UINT16 size = 2;
    static T read(Reader& r, OI_STATUS* status, bool* more) {
        OI_HCI_CONNECTION* c = OI_HCI_ConnectionFromHandle(r.u16());
        if (!c && Strict) {
            if (*status == OI_OK) *status = OI_HCI_NO_SUCH_CONNECTION;
            *more = false;
        }
        return c;
    }
    static T pass(T v) { return v; }
};

// An address, handed over by pointer (valid during the call).
struct Addr {
    using T = BD_ADDR;
    static constexpr OI_UINT16 size = OI_BD_ADDR_BYTE_SIZE;
    static T read(Reader& r, OI_STATUS*, bool*) {
        BD_ADDR a{};
        OI_MemCopyReverse(a.addr, r.bytes(OI_BD_ADDR_BYTE_SIZE), OI_BD_ADDR_BYTE_SIZE);
        return a;
    }
    static const BD_ADDR* pass(const T& v) { return &v; }
};

template <typename... F, size_t... I>
void readFields(Reader& r, OI_STATUS* status, std::tuple<typename F::T...>& v, std::index_sequence<I...>) {
    bool more = true;
    ((more ? (void)(std::get<I>(v) = F::read(r, status, &more)) : (void)0), ...);
}

template <typename... F, size_t... I>
void callWith(OI_STATUS status, OI_HCI_CMD_CB cb, const std::tuple<typename F::T...>& v,
              std::index_sequence<I...>) {
    as<void (*)(OI_STATUS, decltype(F::pass(std::get<I>(v)))...)>(cb)(status, F::pass(std::get<I>(v))...);
}

// One parser for every layout that is a row of fields: the callback gets the status and the
// fields, all zero when the parameters are shorter than the fields.
template <typename... F>
void parseFields(OI_STATUS s, OI_HCI_CMD_CB cb, const OI_HCI_RETURN_PARAMS* p) {
    std::tuple<typename F::T...> v{};
    if constexpr (sizeof...(F) > 0) {
        if (enough(&s, p, (F::size + ...))) {
            Reader r{p->data, p->size};
            readFields<F...>(r, &s, v, std::index_sequence_for<F...>{});
        }
    }
    callWith<F...>(s, cb, v, std::index_sequence_for<F...>{});
}

// ---- Own layouts (kind 10) that are not a row of fields ----------------------------------

void parseReadClassOfDevice(OI_STATUS s, OI_HCI_CMD_CB cb, const OI_HCI_RETURN_PARAMS* p) {
    OI_UINT32 cod = 0;
    if (enough(&s, p, 3)) cod = Reader{p->data, p->size}.u24();
    as<OI_HCI_CB_READ_CLASS_OF_DEVICE>(cb)(s, cod, (OI_UINT8)(cod >> 16));
}

void parseReadIacLap(OI_STATUS s, OI_HCI_CMD_CB cb, const OI_HCI_RETURN_PARAMS* p) {
    if (s != OI_OK || !enough(&s, p, 1)) {
        as<OI_HCI_CB_READ_IAC_LAP>(cb)(s, 0, NULL);
        return;
    }
    Reader r{p->data, p->size};
    OI_UINT8 n = r.u8();
    if (!enough(&s, p, (OI_UINT16)(1 + 3 * n))) {
        as<OI_HCI_CB_READ_IAC_LAP>(cb)(s, 0, NULL);
        return;
    }
    OI_UINT32* laps = n ? (OI_UINT32*)OI_Malloc(n * sizeof(OI_UINT32)) : NULL;
    if (n && !laps) {
        as<OI_HCI_CB_READ_IAC_LAP>(cb)(OI_STATUS_OUT_OF_MEMORY, 0, NULL);
        return;
    }
    for (OI_UINT8 i = 0; i < n; ++i) laps[i] = r.u24();
    as<OI_HCI_CB_READ_IAC_LAP>(cb)(s, n, laps);
    OI_Free(laps);
}

void parseReadLocalVersion(OI_STATUS s, OI_HCI_CMD_CB cb, const OI_HCI_RETURN_PARAMS* p) {
    OI_HCI_LOCAL_VERSION v{};
    const OI_HCI_LOCAL_VERSION* out = NULL;
    if (enough(&s, p, 8)) {
        Reader r{p->data, p->size};
        v.hciVersion = r.u8();
        v.hciRevision = r.u16();
        v.lmpVersion = r.u8();
        v.manufacturer = r.u16();
        v.lmpSubversion = r.u16();
        out = &v;
    }
    as<OI_HCI_CB_READ_LOCAL_VERSION>(cb)(s, out);
}

void parseReadSupportedCommands(OI_STATUS s, OI_HCI_CMD_CB cb, const OI_HCI_RETURN_PARAMS* p) {
    const OI_BYTE* b = NULL;
    if (enough(&s, p, 64)) {
        b = p->data;
        if (s == OI_OK) HciCmd_StoreSupportedCommands(b);
    }
    as<OI_HCI_CB_BYTES>(cb)(s, b);
}

OI_HCI_CMD_PARSER ownParser(OI_UINT8 index) {
    switch (index) {
        case OI_HCI_CMD_READ_LMP_HANDLE:
            return parseFields<Conn<false>, U8, U32>;
        case OI_HCI_CMD_READ_LOCAL_NAME:
            return OI_HCI_ParseReadLocalName;
        case OI_HCI_CMD_READ_CLASS_OF_DEVICE:
            return parseReadClassOfDevice;
        case OI_HCI_CMD_HOST_NUM_COMPLETED_PACKETS:
            return HciCmd_ParseNothing;  // never answered by the controller
        case OI_HCI_CMD_READ_CURRENT_IAC_LAP:
            return parseReadIacLap;
        case OI_HCI_CMD_READ_EIR:
            return parseFields<U8, Bytes<240>>;
        case OI_HCI_CMD_READ_LOCAL_OOB_DATA:
            return parseFields<Bytes<16>, Bytes<16>>;
        case OI_HCI_CMD_READ_INQUIRY_RESPONSE_TX_POWER:
            return parseFields<S8>;
        case OI_HCI_CMD_READ_LOCAL_VERSION:
            return parseReadLocalVersion;
        case OI_HCI_CMD_READ_LOCAL_SUPPORTED_COMMANDS:
            return parseReadSupportedCommands;
        case OI_HCI_CMD_READ_LOCAL_SUPPORTED_FEATURES:
            return parseFields<Bytes<8>>;
        case OI_HCI_CMD_READ_LOCAL_EXTENDED_FEATURES:
            return parseFields<U8, U8, Bytes<8>>;
        case OI_HCI_CMD_READ_BUFFER_SIZE:
            return parseFields<U16, U8, U16, U16>;
        case OI_HCI_CMD_READ_AFH_CHANNEL_MAP:
            return parseFields<Conn<false>, U8, Bytes<10>>;
        case OI_HCI_CMD_READ_CLOCK:
            return parseFields<Conn<false>, U32, U16>;
        case OI_HCI_CMD_READ_ENCRYPTION_KEY_SIZE:
            return parseFields<Conn<true>, U8>;  // the link and its encryption key size
        case OI_HCI_CMD_LE_READ_BUFFER_SIZE:
            return parseFields<U16, U8>;
        case OI_HCI_CMD_LE_READ_LOCAL_SUPPORTED_FEATURES:
            return parseFields<Bytes<8>>;
        case OI_HCI_CMD_LE_READ_CHANNEL_MAP:
            return parseFields<U16, Bytes<5>>;
        case OI_HCI_CMD_LE_ENCRYPT:
            return parseFields<Bytes<16>>;
        case OI_HCI_CMD_LE_RAND:
            return parseFields<Bytes<8>>;
        case OI_HCI_CMD_LE_READ_SUPPORTED_STATES:
            return parseFields<Bytes<8>>;
        default:
            return parseFields<>;  // rows without a layout of their own hand over the status
    }
}

}  // namespace

void HciCmd_ParseNothing(OI_STATUS, OI_HCI_CMD_CB, const OI_HCI_RETURN_PARAMS*) {}

OI_HCI_CMD_PARSER HciCmd_ParserFor(const OI_HCI_CMD_DESC* d, OI_UINT8 index) {
    // By result kind (OI_HCI_RESULT_*); kind 10 is the row's own layout.
    static const OI_HCI_CMD_PARSER kinds[] = {
        parseFields<>,
        parseFields<U8>,
        parseFields<U16>,
        parseFields<U16, U8>,
        parseFields<U16, U16>,
        parseFields<U16, U16, U16, U16>,
        parseFields<Conn<false>>,
        parseFields<Conn<true>, U8>,
        parseFields<Conn<false>, U16>,
        parseFields<Addr>,
        NULL,
        parseFields<Conn<true>, S8>,
        parseFields<Conn<true>, U8, U8>,
    };
    if (d->resultKind == OI_HCI_RESULT_OWN) return ownParser(index);
    return d->resultKind < OI_ARRAYSIZE(kinds) ? kinds[d->resultKind] : parseFields<>;
}
