/*
 * Puts a scripted ATT peer on one side of a virtual LE link and a small GATT database on the
 * other, for the ATT tests to build on. The peer sends whatever PDUs it is told to and records
 * those it receives as "att" events, which the fixture's helpers wait for. On our side the
 * database callbacks serve two test values, log what happens in one shared list and park
 * completions in another, so a test decides when a delayed answer goes out. SetUp resets these
 * shared lists before the stack starts, and TearDown stops ATT and the database before the stacks
 * go down.
 */
#include "stack/le/tests/le_att_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <istream>

#include "stack/hci/hci_connection.h"
#include "stack/l2cap/chanman.h"
#include "stack/l2cap/l2cap_api.h"
#include "stack/le/le_gap.h"
#include "stack/le/tests/le_connect.h"
#include "stack/runtime/mbuf.h"
#include "stack/runtime/stackwrapper.h"

namespace atttest {

std::vector<std::string> heard;
// Each entry carries the id and exactly one completion, for a read, a write or an execute; the
// other two are null.
std::vector<Pending> pending;

namespace {

// Lets the plain callback functions reach the running test's values. It is null outside SetUp and
// TearDown.
AttAir* current = nullptr;
std::vector<std::pair<OI_UINT16, Bytes>> prepared;  // the daemon's prepared-write queue

// ---- The raw ATT peer ---------------------------------------------------------------------

void peerReceive(OI_HCI_CONNECTION*, const OI_BYTE* data, OI_UINT16 length) {
    // The "att " prefix is what nextAtPeer waits for and strips.
    l2captest::recorder.events.push_back("att " + l2captest::hex(data, length));
}

void peerSetUp() {
    OI_L2CAP_CHANNEL* channel = nullptr;
    // The channel pointer is valid only on success. Its MTU is raised to the ATT maximum so that
    // it does not limit what a test sends.
    if (OI_ChanMan_AllocateFixedChannel(LE_ATT_CID, 2, 16, 3, &channel, peerReceive) == OI_OK)
        channel->fixed->mtu = LE_ATT_MAX_MTU;
}

// Returning false leaves the verb to other handlers. Each word is one PDU and adds one status to
// the reply, and without a link each gets "not connected".
bool peerServe(const std::string& verb, std::istream& in, const BD_ADDR& target, std::vector<std::string>& out) {
    if (verb != "att") return false;
    const std::vector<OI_UINT8> a = l2captest::leAddressOf(target);
    OI_HCI_CONNECTION* le = OI_HCI_LeConnectionFromAddr(a.data());
    std::string word;
    std::string line = "status";
    while (in >> word) {
        Bytes pdu = l2captest::unhex(word);
        OI_STATUS s = OI_STATUS_NOT_CONNECTED;
        if (le) {
            // The bytes are copied because pdu lives only for this round of the loop. The buffer
            // is freed here whatever the write returned.
            OI_MBUF* mbuf = OI_MBUF_Wrap(pdu.data(), static_cast<OI_UINT16>(pdu.size()), MBUF_COPY);
            s = OI_L2CAP_WriteMBUF(nullptr, LE_ATT_CID, le, mbuf, FALSE);
            OI_MBUF_Free(mbuf);
        }
        line += " " + std::to_string(s);
    }
    out.push_back(line);
    return true;
}

const l2captest::PeerVerbs kPeerVerbs = {peerSetUp, peerServe};
const bool kRegistered = l2captest::addPeerVerbs(&kPeerVerbs);

// ---- Our daemon side ----------------------------------------------------------------------

Value* valueOf(const LE_GATT_ATTRIBUTE* a) {
    // An attribute is recognised by its address inside the current fixture, so any other attribute
    // yields null and the callers answer 0x0E.
    if (!current) return nullptr;
    if (a == &current->value1) return &current->store1;
    if (a == &current->value2) return &current->store2;
    return nullptr;
}

OI_UINT8 readValue(LE_GATT_ATTRIBUTE* a, OI_UINT16 offset, OI_BYTE* buffer, OI_UINT16 size, OI_UINT16* length,
                   OI_UINT32 id, LE_ATT_SERVER_SESSION*, LE_GATT_READ_COMPLETE completion) {
    Value* v = valueOf(a);
    if (!v) return 0x0E;
    // A set error wins over a delayed read, and both come before the offset check.
    if (v->readError) return v->readError;
    if (v->pendingReads) {
        pending.push_back({id, completion, nullptr, nullptr});
        return LE_ATT_STATUS_PENDING;
    }
    // An offset equal to the size is allowed and reads zero bytes. With the 40-byte value, offset
    // 22 and room for 22, the result is the last 18 bytes.
    if (offset > v->bytes.size()) return 0x07;
    const size_t n = std::min<size_t>(v->bytes.size() - offset, size);
    std::memcpy(buffer, v->bytes.data() + offset, n);
    *length = static_cast<OI_UINT16>(n);
    return 0;
}

OI_UINT8 writeValue(LE_GATT_ATTRIBUTE* a, OI_UINT8 isPrepare, OI_UINT16 offset, const OI_BYTE* value,
                    OI_UINT16 length, OI_UINT32 id, LE_ATT_SERVER_SESSION*, LE_GATT_WRITE_COMPLETE completion) {
    Value* v = valueOf(a);
    if (!v) return 0x0E;
    // A prepare only joins the queue; the value stays as it was until applyPrepared runs.
    if (isPrepare) {
        prepared.push_back({offset, Bytes(value, value + length)});
        return 0;
    }
    v->bytes.assign(value, value + length);
    // A write without a completion expects no answer, so it is logged as a command and never
    // parked.
    heard.push_back("write " + l2captest::hex(value, length) + (completion ? "" : " command"));
    // The value is already stored and logged at this point; only the answer is held back.
    if (v->pendingWrites && completion) {
        pending.push_back({id, nullptr, completion, nullptr});
        return LE_ATT_STATUS_PENDING;
    }
    return 0;
}

OI_UINT8 cccValue[2] = {0, 0};

OI_UINT8 readCcc(LE_GATT_ATTRIBUTE*, OI_UINT16 offset, OI_BYTE* buffer, OI_UINT16, OI_UINT16* length, OI_UINT32,
                 LE_ATT_SERVER_SESSION*, LE_GATT_READ_COMPLETE) {
    // Offset 2 is just past the end and reads as empty, while anything above is refused as an
    // invalid offset.
    if (offset > 2) return 0x07;
    std::memcpy(buffer, cccValue + offset, 2u - offset);
    *length = static_cast<OI_UINT16>(2 - offset);
    return 0;
}

OI_UINT8 writeCcc(LE_GATT_ATTRIBUTE*, OI_UINT8, OI_UINT16, const OI_BYTE* value, OI_UINT16 length, OI_UINT32,
                  LE_ATT_SERVER_SESSION*, LE_GATT_WRITE_COMPLETE) {
    if (length != 2) return 0x0D;
    std::memcpy(cccValue, value, 2);
    return 0;
}

const LE_GATT_SERVER_CALLBACKS kCallbacks = {
    [](const LE_UUID* t) -> OI_UINT8 { return LE_GATT_IsUuid16(t, 0x2800) || LE_GATT_IsUuid16(t, 0x2801); },
    [](OI_UINT32 id) { heard.push_back("timeout " + std::to_string(id)); },
    [](LE_ATT_SERVER_SESSION*) { heard.push_back("indicated"); },
    [](LE_ATT_SERVER_SESSION* s) { heard.push_back(std::string("ready ") + (s ? "session" : "none")); },
    [](OI_UINT32 id, LE_ATT_SERVER_SESSION*, OI_UINT8 flags, LE_GATT_EXECUTE_COMPLETE completion) {
        heard.push_back("execute " + std::to_string(id) + " " + std::to_string(flags));
        // Without a completion nobody waits for a result, so the queue is dropped at once.
        // Otherwise it is kept, for the test to apply before it completes the request.
        if (!completion) {
            prepared.clear();
            return;
        }
        pending.push_back({id, nullptr, nullptr, completion});
    },
    nullptr,
    [](LE_ATT_SERVER_SESSION*, OI_UINT16 mtu) { heard.push_back("mtu " + std::to_string(mtu)); },
};

void notified(OI_HCI_CONNECTION*, OI_UINT16 handle, const OI_BYTE* value, OI_UINT16 length, void*) {
    heard.push_back("notify " + std::to_string(handle) + " " + l2captest::hex(value, length));
}

void queueEmpty() {
    heard.push_back("empty");
}

LE_UUID uuid16(OI_UINT16 v) {
    LE_UUID u{};
    u.size = 2;
    u.value.uuid32 = v;
    return u;
}

}  // namespace

// Applies prepared writes in order onto the value they name (the daemon's execute).
void applyPrepared(Value& v) {
    // Later pieces overwrite earlier ones where they overlap, and growth fills gaps with zeros: 64
    // with aabb at offset 2 becomes 6400aabb.
    for (auto& [offset, bytes] : prepared) {
        if (v.bytes.size() < offset + bytes.size()) v.bytes.resize(offset + bytes.size());
        std::memcpy(v.bytes.data() + offset, bytes.data(), bytes.size());
    }
    prepared.clear();
}

void AttAir::SetUp() {
    (void)kRegistered;
    heard.clear();
    pending.clear();
    prepared.clear();
    cccValue[0] = cccValue[1] = 0;
    current = this;
    TwoStackFixture::SetUp();
    if (HasFatalFailure()) return;
    store1.bytes = {0x64};
    store2.bytes.clear();
    // Forty bytes exceed the 22 that one read response can carry at the default MTU, so reading
    // the whole value takes a further blob read.
    for (int i = 0; i < 40; ++i) store2.bytes.push_back(static_cast<OI_BYTE>(i));
    OI_StackLock();
    EXPECT_EQ(LE_ATT_Init(), OI_OK);
    EXPECT_EQ(LE_GATT_DB_Init(), OI_OK);
    EXPECT_EQ(LE_GATT_DB_RegisterCallbacks(&kCallbacks), OI_OK);
    EXPECT_EQ(LE_ATT_RegisterNotificationCallback(notified, nullptr), OI_OK);
    EXPECT_EQ(LE_ATT_RegisterQueueEmptyCallback(queueEmpty), OI_OK);
    const LE_UUID battery = uuid16(0x180F), level = uuid16(0x2A19), cccType = uuid16(0x2902), gatt = uuid16(0x1801);
    LE_UUID wide{};
    wide.size = 16;
    for (int i = 0; i < 16; ++i) wide.value.uuid128[i] = static_cast<OI_UINT8>(0xA0 + i);
    // The six handles are the service declaration, two characteristics of two handles each, and
    // one descriptor. The service comes first because the later calls use the handle it is given
    // here.
    EXPECT_EQ(LE_GATT_DB_AddService(&service, 1, &battery, 6), OI_OK);
    value1.permissions = LE_GATT_PERM_READ | LE_GATT_PERM_WRITE;
    // Properties 0x3A are read, write, notify and indicate, which is why this characteristic has a
    // 0x2902 descriptor. The second has 0x0A, read and write only.
    EXPECT_EQ(LE_GATT_DB_AddCharacteristic(service.handle, &decl1, 0x3A, 2, &value1, &level, readValue, writeValue),
              OI_OK);
    EXPECT_EQ(LE_GATT_DB_AddDescriptor(&ccc, decl1.handle, 0, &cccType, readCcc, writeCcc), OI_OK);
    value2.permissions = LE_GATT_PERM_READ | LE_GATT_PERM_WRITE;
    EXPECT_EQ(LE_GATT_DB_AddCharacteristic(service.handle, &decl2, 0x0A, 1, &value2, &wide, readValue, writeValue),
              OI_OK);
    EXPECT_EQ(LE_GATT_DB_AddService(&service2, 0, &gatt, 0), OI_OK);
    OI_StackUnlock();
}

void AttAir::TearDown() {
    OI_StackLock();
    LE_ATT_Terminate();
    LE_GATT_DB_Reset();
    OI_StackUnlock();
    TwoStackFixture::TearDown();
    // Cleared last, so a callback during the shutdown still finds its values.
    current = nullptr;
}

OI_STATUS AttAir::locked(const std::function<OI_STATUS()>& f) {
    OI_StackLock();
    OI_STATUS s = f();
    OI_StackUnlock();
    return s;
}

OI_HCI_CONNECTION* AttAir::connect(OI_UINT8 ourRole) {
    // The link is also kept in the member, where session() looks for it.
    link = letest::connectLe(*this, ourRole, 10000);
    return link;
}

std::string AttAir::nextAtPeer(int realMs) {
    const std::string l = waitPeer("att ", realMs);
    return l.empty() ? "" : l.substr(4);
}

std::string AttAir::ask(const std::string& pdu, int realMs) {
    // The exact comparison means one PDU per call, since two would give "status 0 0".
    const std::vector<std::string> r = peer("att " + pdu);
    EXPECT_EQ(r, (std::vector<std::string>{"status 0"})) << pdu;
    return nextAtPeer(realMs);
}

LE_ATT_SERVER_SESSION* AttAir::session() {
    return LE_ATT_FindServerSession(link);
}

}  // namespace atttest
