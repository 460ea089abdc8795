// ATT PDUs from a peer reach the bearer's routing and the ATT server, which answers them
// against a small database whose read and write functions answer at once or leave the request
// pending; the daemon's late answers, timeouts, the link's end and our own value updates come
// in between. Each input starts from a fresh stack with one slave LE link.
//
// Input: records of [kind][length][bytes]; kind % 5 is 0 "an ATT PDU from the peer", 1 "the
// daemon answers the oldest pending request (status, then data)", 2 "10.5 s pass", 3 "the link
// goes down and a new one comes up", 4 "we send a notification or an indication".

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "stack/le/fuzz/le_link_harness.h"
#include "stack/le/le_att.h"
#include "stack/le/le_att_server.h"
#include "stack/le/le_gatt_db.h"
#include "testing/fuzz/records.h"

namespace {

struct Pending {
    OI_UINT32 id;
    LE_GATT_READ_COMPLETE read;
    LE_GATT_WRITE_COMPLETE write;
    LE_GATT_EXECUTE_COMPLETE execute;
};
std::vector<Pending> pending;
bool lazy = false;  // read and write functions leave requests pending
OI_BYTE stored[40];

OI_UINT8 readValue(LE_GATT_ATTRIBUTE*, OI_UINT16 offset, OI_BYTE* buffer, OI_UINT16 size, OI_UINT16* length,
                   OI_UINT32 id, LE_ATT_SERVER_SESSION*, LE_GATT_READ_COMPLETE completion) {
    if (lazy) {
        pending.push_back({id, completion, nullptr, nullptr});
        return LE_ATT_STATUS_PENDING;
    }
    if (offset > sizeof stored) return 0x07;
    const OI_UINT16 n = static_cast<OI_UINT16>(OI_MIN(sizeof stored - offset, size));
    memcpy(buffer, stored + offset, n);
    *length = n;
    return 0;
}

OI_UINT8 writeValue(LE_GATT_ATTRIBUTE*, OI_UINT8, OI_UINT16, const OI_BYTE* value, OI_UINT16 length, OI_UINT32 id,
                    LE_ATT_SERVER_SESSION*, LE_GATT_WRITE_COMPLETE completion) {
    memcpy(stored, value, OI_MIN(length, sizeof stored));
    if (lazy && completion) {
        pending.push_back({id, nullptr, completion, nullptr});
        return LE_ATT_STATUS_PENDING;
    }
    return 0;
}

const LE_GATT_SERVER_CALLBACKS kCallbacks = {
    [](const LE_UUID* t) -> OI_UINT8 { return LE_GATT_IsUuid16(t, 0x2800) || LE_GATT_IsUuid16(t, 0x2801); },
    [](OI_UINT32) {},
    [](LE_ATT_SERVER_SESSION*) {},
    [](LE_ATT_SERVER_SESSION*) {},
    [](OI_UINT32 id, LE_ATT_SERVER_SESSION*, OI_UINT8, LE_GATT_EXECUTE_COMPLETE completion) {
        if (completion) pending.push_back({id, nullptr, nullptr, completion});
    },
    [](LE_GATT_ATTRIBUTE*, LE_ATT_SERVER_SESSION*) {},
    [](LE_ATT_SERVER_SESSION*, OI_UINT16) {},
};

struct Database {
    LE_GATT_ATTRIBUTE service, decl, value, ccc, decl2, value2, description, service2;
} db;

LE_UUID uuid16(OI_UINT16 v) {
    LE_UUID u{};
    u.size = 2;
    u.value.uuid32 = v;
    return u;
}

void build() {
    db = Database{};
    LE_UUID wide{};
    wide.size = 16;
    for (int i = 0; i < 16; ++i) wide.value.uuid128[i] = static_cast<OI_UINT8>(i);
    const LE_UUID s = uuid16(0x180F), c = uuid16(0x2A19), ccc = uuid16(0x2902), d = uuid16(0x2901),
                  s2 = uuid16(0x1801);
    static const OI_BYTE kDescription[] = {'l', 'e', 'v', 'e', 'l'};
    LE_GATT_DB_AddService(&db.service, 1, &s, 8);
    db.value.permissions = LE_GATT_PERM_READ | LE_GATT_PERM_WRITE;
    LE_GATT_DB_AddCharacteristic(db.service.handle, &db.decl, 0x3E, 2, &db.value, &c, readValue, writeValue);
    LE_GATT_DB_AddDescriptor(&db.ccc, db.decl.handle, 0, &ccc, readValue, writeValue);
    db.value2.permissions = LE_GATT_PERM_READ | LE_GATT_PERM_WRITE_ENCRYPTED;
    LE_GATT_DB_AddCharacteristic(db.service.handle, &db.decl2, 0x0A, 2, &db.value2, &wide, readValue, writeValue);
    db.description.value.bytes.data = kDescription;
    db.description.value.bytes.length = sizeof kDescription;
    LE_GATT_DB_AddDescriptor(&db.description, db.decl2.handle, LE_GATT_PERM_READ, &d, nullptr, nullptr);
    LE_GATT_DB_AddService(&db.service2, 0, &s2, 0);
}

void answer(const uint8_t* p, size_t n) {
    if (pending.empty()) return;
    const Pending x = pending.front();
    pending.erase(pending.begin());
    const OI_UINT8 status = n > 0 ? p[0] : 0;
    if (x.read) x.read(x.id, status, n > 1 ? p + 1 : nullptr, static_cast<OI_UINT16>(n > 1 ? n - 1 : 0));
    if (x.write) x.write(x.id, status);
    if (x.execute) x.execute(x.id, status, status ? &db.value : nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lefuzz::start();
    LE_GATT_DB_RegisterCallbacks(&kCallbacks);
    build();
    pending.clear();
    memset(stored, 0x11, sizeof stored);
    lefuzz::connect();

    for (const fuzzrecords::Record& r : fuzzrecords::Records(data, size)) {
        lazy = (r.kind & 0x80) != 0;
        const size_t length = r.length;
        const uint8_t* p = r.bytes;
        OI_HCI_CONNECTION* link = lefuzz::link();
        switch (r.kind % 5) {
            case 0:
                if (link) LE_ATT_Receive(link, length ? p : nullptr, static_cast<OI_UINT16>(length));
                break;
            case 1: answer(p, length); break;
            case 2: lefuzz::harness().advanceMs(10500); break;
            case 3:
                lefuzz::disconnect();
                lefuzz::connect();
                break;
            default:
                if (link && length > 0)
                    LE_GATT_SendCharValUpdate(LE_ATT_FindServerSession(link), p[0] & 2 ? &db.decl2 : &db.decl,
                                              p[0] & 1, p + 1, static_cast<OI_UINT16>(length - 1));
                break;
        }
        lefuzz::harness().runDispatcher();
    }
    lefuzz::harness().advanceMs(31000);  // indication and transaction timeouts
    // Late answers after the link and every transaction may be gone.
    while (!pending.empty()) answer(nullptr, 0);
    lefuzz::stop();
    return 0;
}
