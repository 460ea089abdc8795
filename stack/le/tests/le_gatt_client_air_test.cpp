// Our GATT client against our GATT server, two stacks over the virtual air: the peer stack
// runs the ATT server with a database built by a peer verb, our stack runs the client's
// procedures. MTU exchange, discovery of every kind, reads up to 512 bytes, writes with and
// without response, a reliable long write, notifications and indications after subscribing,
// and a read refused for missing security that pairs and is sent again.
//
// Peer verbs: "gattserver" (the peer's ATT server and database, in place of the raw ATT peer
// of le_att_fixture) -> "status S"; "gattupdate NOTIFY HEX" (a notification (1) or an
// indication (0) of the level value) -> "status S". Peer events: "write HANDLE HEX" (with
// " command" for a Write Command), "execute FLAGS", "indicated".

#include <gtest/gtest.h>

#include <cstring>
#include <istream>
#include <sstream>

#include "stack/l2cap/chanman.h"
#include "stack/le/le_att.h"
#include "stack/le/le_att_server.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_gatt_client.h"
#include "stack/le/le_gatt_db.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/le_security_owner.h"
#include "testing/stack/stack_lock.h"
#include "testing/stack/two_stack_fixture.h"

namespace gattair {
namespace {

using l2captest::Bytes;
using l2captest::hex;

// The size field tells which union member is valid, so a 2-byte UUID sits in uuid32 with size 2.
// The empty braces zero everything else.
LE_UUID uuid16(OI_UINT16 v) {
    LE_UUID u{};
    u.size = 2;
    u.value.uuid32 = v;
    return u;
}

// A 16-byte UUID with bytes 0xB0 to 0xBF. The peer registers it and the test builds its
// expectation from it, so both sides must keep calling this one function.
LE_UUID wideUuid() {
    LE_UUID u{};
    u.size = 16;
    for (int i = 0; i < 16; ++i) u.value.uuid128[i] = static_cast<OI_UINT8>(0xB0 + i);
    return u;
}

// ---- The peer's GATT server ---------------------------------------------------------------

struct Database {
    // A secondary service, then the primary one that includes it, then three small primaries.
    LE_GATT_ATTRIBUTE secondary, secondaryDecl, secondaryValue;
    // In registration order these take handles 4 to 12: service 4, include 5, level 6 and 7, its
    // ccc 8, long value 9 and 10, secret 11 and 12. The tests hard-code these numbers, so an
    // attribute added in the middle shifts the later ones.
    LE_GATT_ATTRIBUTE battery, include, levelDecl, level, ccc, longDecl, longValue, secretDecl, secret;
    LE_GATT_ATTRIBUTE extra[3];
    Bytes levelBytes, longBytes, secretBytes, counterBytes;
    // Value-initialising Database zeroes this, so a client that reads it before subscribing gets
    // 00 00.
    OI_BYTE cccBytes[2];
    // Offset and bytes of each prepared part, in arrival order, held until an execute applies or
    // drops them. The attribute is not recorded; the execute callback writes the parts to
    // longBytes.
    std::vector<std::pair<OI_UINT16, Bytes>> prepared;
};
// Null until the first "gattserver" verb. The attribute callbacks use it unchecked because they
// are registered only after it is set; peerServe does check it.
Database* db = nullptr;

// Matches by address, so the attributes must stay inside the one Database that was registered.
// Declarations and the ccc have no store here and give nullptr, which the callers turn into error
// 0x0E.
Bytes* storeOf(const LE_GATT_ATTRIBUTE* a) {
    if (a == &db->level) return &db->levelBytes;
    if (a == &db->longValue) return &db->longBytes;
    if (a == &db->secret) return &db->secretBytes;
    if (a == &db->secondaryValue) return &db->counterBytes;
    return nullptr;
}

// Answers at once through the return value and *length, so the completion argument goes unused. An
// offset equal to the size is a success with no bytes; only an offset beyond it gives 0x07,
// Invalid Offset. A long read needs that when the value ends exactly on a full response.
OI_UINT8 readValue(LE_GATT_ATTRIBUTE* a, OI_UINT16 offset, OI_BYTE* buffer, OI_UINT16 size, OI_UINT16* length,
                   OI_UINT32, LE_ATT_SERVER_SESSION*, LE_GATT_READ_COMPLETE) {
    const Bytes* v = storeOf(a);
    if (!v) return 0x0E;
    if (offset > v->size()) return 0x07;
    // The offset check above keeps this subtraction from wrapping. For 512 bytes read at offset
    // 506 with room for 22, n is 6.
    const size_t n = std::min<size_t>(v->size() - offset, size);
    if (n) std::memcpy(buffer, v->data() + offset, n);
    *length = static_cast<OI_UINT16>(n);
    return 0;
}

// A prepared part is only queued and leaves the value unchanged until the execute. A plain write
// replaces the whole value, ignores the offset and records an event the test can wait for.
OI_UINT8 writeValue(LE_GATT_ATTRIBUTE* a, OI_UINT8 isPrepare, OI_UINT16 offset, const OI_BYTE* value,
                    OI_UINT16 length, OI_UINT32, LE_ATT_SERVER_SESSION*, LE_GATT_WRITE_COMPLETE completion) {
    Bytes* v = storeOf(a);
    if (!v) return 0x0E;
    if (isPrepare) {
        // The bytes are copied into the queue because the execute that uses them comes in a later
        // callback.
        db->prepared.push_back({offset, Bytes(value, value + length)});
        return 0;
    }
    v->assign(value, value + length);
    // Without a completion there is nobody to answer, which marks a Write Command; the line then
    // ends in " command", as in "write 7 43 command".
    l2captest::recorder.events.push_back("write " + std::to_string(a->handle) + " " + hex(value, length) +
                                         (completion ? "" : " command"));
    return 0;
}

OI_UINT8 readCcc(LE_GATT_ATTRIBUTE*, OI_UINT16 offset, OI_BYTE* buffer, OI_UINT16, OI_UINT16* length, OI_UINT32,
                 LE_ATT_SERVER_SESSION*, LE_GATT_READ_COMPLETE) {
    // Offsets 0, 1 and 2 return two, one and no bytes; anything larger would make the length below
    // negative.
    if (offset > 2) return 0x07;
    std::memcpy(buffer, db->cccBytes + offset, 2u - offset);
    *length = static_cast<OI_UINT16>(2 - offset);
    return 0;
}

OI_UINT8 writeCcc(LE_GATT_ATTRIBUTE* a, OI_UINT8, OI_UINT16, const OI_BYTE* value, OI_UINT16 length, OI_UINT32,
                  LE_ATT_SERVER_SESSION*, LE_GATT_WRITE_COMPLETE) {
    // The value is exactly two bytes, and any other length is refused with 0x0D, Invalid Attribute
    // Value Length, before the copy into the fixed array.
    if (length != 2) return 0x0D;
    std::memcpy(db->cccBytes, value, 2);
    l2captest::recorder.events.push_back("write " + std::to_string(a->handle) + " " + hex(value, length));
    return 0;
}

// What the delayed answer needs. It travels by value inside the dispatcher argument, so nothing
// has to outlive the callback that queued it.
struct Execute {
    OI_UINT32 id;
    LE_GATT_EXECUTE_COMPLETE completion;
};

// The daemon's answer to an Execute Write comes later, from the dispatcher.
void executeLater(OI_DISPATCH_ARG* arg) {
    const Execute e = Dispatch_GetArg(arg, Execute);
    e.completion(e.id, 0, nullptr);
}

// The entries are positional and must follow the order of the fields in LE_GATT_SERVER_CALLBACKS.
// The lambdas capture nothing, which lets them convert to plain function pointers, so their state
// lives in db and the recorder. The first entry accepts the primary (0x2800) and secondary
// (0x2801) service types as groups.
const LE_GATT_SERVER_CALLBACKS kServerCallbacks = {
    [](const LE_UUID* t) -> OI_UINT8 { return LE_GATT_IsUuid16(t, 0x2800) || LE_GATT_IsUuid16(t, 0x2801); },
    [](OI_UINT32) {},
    [](LE_ATT_SERVER_SESSION*) { l2captest::recorder.events.push_back("indicated"); },
    [](LE_ATT_SERVER_SESSION*) {},
    [](OI_UINT32 id, LE_ATT_SERVER_SESSION*, OI_UINT8 flags, LE_GATT_EXECUTE_COMPLETE completion) {
        l2captest::recorder.events.push_back("execute " + std::to_string(flags));
        // Flags 1 commits the queued parts; any other value discards them through the clear below.
        if (flags == 1) {
            for (auto& [offset, bytes] : db->prepared) {
                // The value grows when a part reaches past its end but never shrinks, so 300 bytes
                // written over 512 leave the last 212 as they were.
                if (db->longBytes.size() < offset + bytes.size()) db->longBytes.resize(offset + bytes.size());
                std::memcpy(db->longBytes.data() + offset, bytes.data(), bytes.size());
            }
        }
        // Cleared after a commit and a cancel alike; otherwise the next long write would apply
        // these parts again.
        db->prepared.clear();
        if (!completion) return;
        Execute e{id, completion};
        OI_DISPATCH_ARG arg;
        Dispatch_SetArg(arg, e);
        // Returns to the stack first and completes from the dispatcher, which exercises the
        // server's path for an answer that is not immediate.
        OI_Dispatch_RegisterFunc(executeLater, &arg, nullptr);
    },
    nullptr,
    nullptr,
};

OI_STATUS buildServer() {
    // The raw ATT peer of the other tests holds CID 4 in this process: the server takes it.
    OI_L2CAP_CHANNEL* raw = nullptr;
    // The channel has to be released before LE_ATT_Init below, which claims the same CID.
    if (OI_ChanMan_GetChannel(LE_ATT_CID, &raw) == OI_OK && raw) OI_ChanMan_FreeChannel(raw);
    // A repeated "gattserver" starts again from the initial values, with an empty queue and a
    // zeroed ccc.
    delete db;
    db = new Database{};
    db->levelBytes = {0x64};
    // The low byte of i * 7 repeats only every 256 bytes, so a part that is lost or misplaced by
    // less than that shows up in the comparison. The read test builds the same pattern and must
    // change with this one.
    for (int i = 0; i < 512; ++i) db->longBytes.push_back(static_cast<OI_BYTE>(i * 7));
    db->secretBytes = {'s', 'e', 'c', 'r', 'e', 't'};
    db->counterBytes = {0x01, 0x02};
    OI_STATUS s = LE_ATT_Init();
    if (s == OI_OK) s = LE_GATT_DB_Init();
    if (s == OI_OK) s = LE_GATT_DB_RegisterCallbacks(&kServerCallbacks);
    if (s != OI_OK) return s;
    const LE_UUID secondaryType = uuid16(0x1234), counter = uuid16(0x2A5A), battery = uuid16(0x180F),
                  level = uuid16(0x2A19), cccType = uuid16(0x2902), wide = wideUuid(), secret = uuid16(0x2A1A);
    // Braced initialisers are evaluated left to right, so the registrations run in the order
    // written. That order matters: it fixes the handles, and later entries read handles set by
    // earlier ones. The comma expressions set the permissions before the attribute is added.
    const struct {
        OI_STATUS s;
    } steps[] = {
        {LE_GATT_DB_AddService(&db->secondary, 0, &secondaryType, 2)},
        {(db->secondaryValue.permissions = LE_GATT_PERM_READ,
          LE_GATT_DB_AddCharacteristic(db->secondary.handle, &db->secondaryDecl, LE_GATT_PROP_READ, 1,
                                       &db->secondaryValue, &counter, readValue, writeValue))},
        {LE_GATT_DB_AddService(&db->battery, 1, &battery, 9)},
        {LE_GATT_DB_AddIncludedService(&db->include, db->battery.handle, &db->secondary)},
        {(db->level.permissions = LE_GATT_PERM_READ | LE_GATT_PERM_WRITE,
          LE_GATT_DB_AddCharacteristic(db->battery.handle, &db->levelDecl, 0x3E, 2, &db->level, &level, readValue,
                                       writeValue))},
        {LE_GATT_DB_AddDescriptor(&db->ccc, db->levelDecl.handle, LE_GATT_PERM_READ | LE_GATT_PERM_WRITE, &cccType,
                                  readCcc, writeCcc)},
        {(db->longValue.permissions = LE_GATT_PERM_READ | LE_GATT_PERM_WRITE,
          LE_GATT_DB_AddCharacteristic(db->battery.handle, &db->longDecl, LE_GATT_PROP_READ | LE_GATT_PROP_WRITE, 1,
                                       &db->longValue, &wide, readValue, writeValue))},
        {(db->secret.permissions = LE_GATT_PERM_READ_ENCRYPTED,
          LE_GATT_DB_AddCharacteristic(db->battery.handle, &db->secretDecl, LE_GATT_PROP_READ, 1, &db->secret,
                                       &secret, readValue, writeValue))},
    };
    // All the calls above have already run by now, even after a failure; this reports the first
    // status that was not OI_OK.
    for (const auto& step : steps)
        if (step.s != OI_OK) return step.s;
    // Each service is a lone declaration, at handles 14, 15 and 16. With the battery service that
    // makes four primaries, while a response at MTU 23 holds three 6-byte entries, so discovering
    // them all takes more than one request.
    for (int i = 0; i < 3; ++i) {
        const LE_UUID u = uuid16(static_cast<OI_UINT16>(0x1810 + i));
        s = LE_GATT_DB_AddService(&db->extra[i], 1, &u, 0);
        if (s != OI_OK) return s;
    }
    return OI_OK;
}

// Returns false for a verb it does not know, and true once it has put its reply in out, even when
// the status in that reply is an error.
bool peerServe(const std::string& verb, std::istream& in, const BD_ADDR& target, std::vector<std::string>& out) {
    if (verb == "gattserver") {
        out.push_back("status " + std::to_string(buildServer()));
        return true;
    }
    if (verb != "gattupdate") return false;
    int notify = 0;
    std::string text;
    in >> notify >> text;
    const std::vector<OI_UINT8> a = l2captest::leAddressOf(target);
    OI_HCI_CONNECTION* le = OI_HCI_LeConnectionFromAddr(a.data());
    const Bytes value = l2captest::unhex(text);
    // Stands as the answer when there is no LE link to the target or no database yet.
    OI_STATUS s = OI_STATUS_NOT_CONNECTED;
    // The update names the characteristic by its declaration, yet the client sees the value
    // handle, 7. The bytes sent are not stored in levelBytes, so a later read still returns the
    // old level.
    if (le && db)
        s = LE_GATT_SendCharValUpdate(LE_ATT_FindServerSession(le), &db->levelDecl, static_cast<OI_UINT8>(notify),
                                      value.data(), static_cast<OI_UINT16>(value.size()));
    out.push_back("status " + std::to_string(s));
    return true;
}

const l2captest::PeerVerbs kVerbs = {nullptr, peerServe};
// Runs during static initialisation, so the verbs are in place before any test starts. The &&
// registers the second set only if the first was accepted.
const bool kRegistered = l2captest::addPeerVerbs(&kVerbs) && leowner::registerPeerVerbs();

// ---- Our side -----------------------------------------------------------------------------

// Our callbacks' and notifications' lines (stack lock held).
std::vector<std::string> lines;

std::string uuidText(const LE_UUID& u) {
    OI_BYTE b[16];
    // Other sizes give "-", which also keeps the conversion within the 16-byte buffer.
    if (u.size != 2 && u.size != 16) return "-";
    // Gives the bytes in the order they have on the air, low byte first: 0x180F becomes "0f18".
    // The expected strings in the tests are written that way.
    LE_GAP_UuidToBytes(b, &u, 1);
    return hex(b, u.size);
}

// The result of the latest procedure. A callback replaces only its own list or value along with
// the status, so the other members keep what earlier procedures left.
struct Found {
    std::vector<LE_GATT_SERVICE> services;
    std::vector<LE_GATT_INCLUDED_SERVICE> includes;
    std::vector<LE_GATT_CHARACTERISTIC> characteristics;
    std::vector<LE_GATT_DESCRIPTOR> descriptors;
    Bytes value;
    OI_STATUS status = 0;
    // Raised last in each callback, after the results are stored; procedure() waits on it.
    int calls = 0;
} found;

void onServices(OI_STATUS s, const LE_GATT_SERVICE* r, OI_UINT16 n, void*) {
    found.status = s;
    found.services.assign(r, r + n);
    ++found.calls;
}
void onIncludes(OI_STATUS s, const LE_GATT_INCLUDED_SERVICE* r, OI_UINT16 n, void*) {
    found.status = s;
    found.includes.assign(r, r + n);
    ++found.calls;
}
void onCharacteristics(OI_STATUS s, const LE_GATT_CHARACTERISTIC* r, OI_UINT16 n, void*) {
    found.status = s;
    found.characteristics.assign(r, r + n);
    ++found.calls;
}
void onDescriptors(OI_STATUS s, const LE_GATT_DESCRIPTOR* r, OI_UINT16 n, void*) {
    found.status = s;
    found.descriptors.assign(r, r + n);
    ++found.calls;
}
void onRead(OI_STATUS s, const OI_BYTE* v, OI_UINT16 n, void*) {
    found.status = s;
    // A null pointer yields an empty value whatever length comes with it.
    found.value.assign(v, v + (v ? n : 0));
    ++found.calls;
}
void onStatus(OI_STATUS s, void*) {
    found.status = s;
    ++found.calls;
}
void onMtu(OI_STATUS s, OI_UINT16 mtu, void*) {
    found.status = s;
    // Stored low byte first so that one Bytes member serves here too: an MTU of 185 becomes {185,
    // 0}.
    found.value = {static_cast<OI_BYTE>(mtu), static_cast<OI_BYTE>(mtu >> 8)};
    ++found.calls;
}

// Serves notifications and indications alike, and the line does not tell them apart; the peer's
// "indicated" event does.
void notified(OI_HCI_CONNECTION*, OI_UINT16 handle, const OI_BYTE* value, OI_UINT16 length, void*) {
    lines.push_back("update " + std::to_string(handle) + " " + hex(value, length));
}

class GattAir : public l2captest::TwoStackFixture {
  public:
    // Set in the constructor because the base SetUp, which starts the two stacks, runs after it.
    GattAir() { withLe = true; }
    void SetUp() override {
        (void)kRegistered;
        // State left by an earlier test is cleared before the stacks start, so no callback of this
        // test can be wiped out.
        OI_StackLock();
        lines.clear();
        found = Found{};
        leowner::state() = leowner::OwnerState{};
        OI_StackUnlock();
        TwoStackFixture::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so the failure has
        // to be checked for here.
        if (HasFatalFailure()) return;
        ASSERT_EQ(peer("gattserver"), (std::vector<std::string>{"status 0"}));
        OI_StackLock();
        // EXPECT rather than ASSERT while the lock is held by hand: an ASSERT that failed would
        // return without unlocking.
        EXPECT_EQ(LE_ATT_Init(), OI_OK);
        EXPECT_EQ(LE_GATT_DB_Init(), OI_OK);
        EXPECT_EQ(LE_ATT_RegisterNotificationCallback(notified, nullptr), OI_OK);
        OI_StackUnlock();
        // The peer has to be advertising before our side asks for the connection, and its database
        // is already built, so the link never sees a half-filled server.
        ASSERT_EQ(peer("adv on"), (std::vector<std::string>{"status 0"}));
        const std::vector<OI_UINT8> a = l2captest::leAddressOf(peerAddr);
        OI_StackLock();
        EXPECT_EQ(LE_GAP_CreateConnection(a.data(), 0x60, 0x30, 24, 0, 12), OI_OK);
        OI_StackUnlock();
        ASSERT_TRUE(waitOurs("leready ", 10000));
        // Both ends must report the link ready before a session is made on it; the peer's updates
        // look up their own connection too.
        ASSERT_FALSE(waitPeer("leready ", 10000).empty());
        OI_StackLock();
        session = LE_GATT_CreateSession(OI_HCI_LeConnectionFromAddr(a.data()));
        OI_StackUnlock();
        ASSERT_NE(session, 0);
    }
    // GoogleTest calls this even when SetUp failed part way, so it must cope with a link or
    // session that never came up. Our ATT and database go before the base tears down the stacks
    // beneath them.
    void TearDown() override {
        OI_StackLock();
        leowner::leaveOwner();
        LE_ATT_Terminate();
        LE_GATT_DB_Reset();
        OI_StackUnlock();
        TwoStackFixture::TearDown();
    }
    // Starts a procedure and waits for its one callback.
    void procedure(const std::function<OI_STATUS()>& start, int realMs = 10000) {
        // The count is taken before the start and under the same lock, so a callback that arrives
        // at once, even inside start(), is still counted.
        OI_StackLock();
        const int before = found.calls;
        const OI_STATUS s = start();
        OI_StackUnlock();
        ASSERT_EQ(s, OI_OK);
        // Exactly one more callback is expected. A failure here leaves only this helper; the test
        // body carries on and checks whatever found held before.
        ASSERT_TRUE(waitOursUntil([&] { return found.calls == before + 1; }, realMs));
    }
    // Zero means no session, which SetUp treats as a failure.
    OI_UINT16 session = 0;
};

TEST_F(GattAir, TheClientExchangesTheMtuAndDiscoversEveryKindOfAttribute) {
    const OI_UINT16 h = session;
    // Discovery at the default MTU first, so that every procedure needs several requests.
    procedure([h] { return LE_GATT_DiscoverAllPrimaryServices(h, onServices, nullptr); });
    EXPECT_EQ(found.status, 0);
    std::vector<std::string> services;
    for (const auto& s : found.services)
        services.push_back(std::to_string(s.startHandle) + "-" + std::to_string(s.endHandle) + ":" + uuidText(s.uuid));
    // The secondary service (1-3) is not listed; the battery service spans its nine handles.
    EXPECT_EQ(services, (std::vector<std::string>{"4-13:0f18", "14-14:1018", "15-15:1118", "16-16:1218"}));

    const LE_UUID battery = uuid16(0x180F), level = uuid16(0x2A19);
    procedure([&] { return LE_GATT_DiscoverPrimaryServiceByUuid(h, onServices, &battery, nullptr); });
    ASSERT_EQ(found.services.size(), 1u);
    EXPECT_EQ(found.services[0].startHandle, 4);
    EXPECT_EQ(found.services[0].endHandle, 13);

    // The include declaration at handle 5 points back to the secondary service, which shows that
    // service is reachable although primary discovery skips it.
    procedure([h] { return LE_GATT_FindIncludedServices(h, onIncludes, 4, 13, nullptr); });
    ASSERT_EQ(found.includes.size(), 1u);
    EXPECT_EQ(found.includes[0].handle, 5);
    EXPECT_EQ(found.includes[0].startHandle, 1);
    EXPECT_EQ(found.includes[0].endHandle, 3);
    EXPECT_EQ(uuidText(found.includes[0].uuid), "3412");

    // Entries in one Read By Type response share one length, so the 128-bit characteristic between
    // two 16-bit ones splits the answer. Its entry of 21 bytes just fits a response at MTU 23.
    procedure([h] { return LE_GATT_DiscoverAllCharacteristics(h, onCharacteristics, 4, 13, nullptr); });
    std::vector<std::string> chars;
    for (const auto& c : found.characteristics)
        chars.push_back(std::to_string(c.declarationHandle) + "/" + std::to_string(c.properties) + "/" +
                        std::to_string(c.valueHandle) + ":" + uuidText(c.uuid));
    LE_UUID wide = wideUuid();
    OI_BYTE wideBytes[16];
    LE_GAP_UuidToBytes(wideBytes, &wide, 1);
    // Each text is declaration handle, properties, value handle and UUID. Properties are decimal:
    // 0x3E gives 62, read with write gives 10, read alone 2.
    EXPECT_EQ(chars, (std::vector<std::string>{"6/62/7:192a", "9/10/10:" + hex(wideBytes, 16), "11/2/12:1a2a"}));

    procedure([&] { return LE_GATT_DiscoverCharacteristicsByUuid(h, onCharacteristics, &level, 4, 13, nullptr); });
    ASSERT_EQ(found.characteristics.size(), 1u);
    EXPECT_EQ(found.characteristics[0].valueHandle, 7);

    // The range 8 to 8 is what lies between the level's value at 7 and the next declaration at 9.
    procedure([h] { return LE_GATT_DiscoverAllDescriptors(h, onDescriptors, 8, 8, nullptr); });
    ASSERT_EQ(found.descriptors.size(), 1u);
    EXPECT_EQ(found.descriptors[0].handle, 8);
    EXPECT_EQ(uuidText(found.descriptors[0].type), "0229");

    procedure([h] { return LE_GATT_ExchangeMtu(h, onMtu, 185, nullptr); });
    EXPECT_EQ(found.status, 0);
    EXPECT_EQ(found.value, (Bytes{185, 0})) << "the peripheral offers more; ours stands";
    OI_StackLock();
    OI_UINT16 mtu = 0;
    EXPECT_EQ(LE_GATT_GetMtu(session, &mtu), OI_OK);
    EXPECT_EQ(mtu, 185);
    OI_StackUnlock();
}

TEST_F(GattAir, ValuesAreReadWholeUpTo512BytesAndWrittenEveryWay) {
    const OI_UINT16 h = session;
    Bytes expected;
    for (int i = 0; i < 512; ++i) expected.push_back(static_cast<OI_BYTE>(i * 7));
    // One response at MTU 23 carries 22 bytes, so 23 full ones give 506 and the last brings 6. The
    // client joins them before its single callback.
    procedure([h] { return LE_GATT_ReadCharacteristicValue(h, onRead, 10, nullptr); });
    EXPECT_EQ(found.value, expected) << "24 requests at MTU 23";
    EXPECT_EQ(found.status, 0);
    // Starting at offset 500 leaves the last 12 bytes.
    procedure([h] { return LE_GATT_ReadLongCharacteristicValue(h, onRead, 10, 500, nullptr); });
    EXPECT_EQ(found.value, Bytes(expected.begin() + 500, expected.end()));
    procedure([h] { return LE_GATT_ReadCharacteristicDescriptor(h, onRead, 8, nullptr); });
    EXPECT_EQ(found.value, (Bytes{0, 0}));

    const OI_BYTE one[1] = {0x42};
    procedure([&] { return LE_GATT_WriteCharacteristicValue(h, onStatus, 7, one, 1, nullptr); });
    EXPECT_EQ(found.status, 0);
    EXPECT_EQ(waitPeer("write ", 5000), "write 7 42");
    const OI_BYTE two[1] = {0x43};
    OI_StackLock();
    // A null callback selects the write without response. There is no completion to wait for, so
    // procedure() cannot be used, and the peer's event is the only evidence of arrival.
    EXPECT_EQ(LE_GATT_WriteCharacteristicValue(h, nullptr, 7, two, 1, nullptr), OI_OK);
    OI_StackUnlock();
    EXPECT_EQ(waitPeer("write ", 5000), "write 7 43 command");

    // A reliable long write of 300 bytes at MTU 23 (18 bytes a part), read back whole.
    Bytes written;
    for (int i = 0; i < 300; ++i) written.push_back(static_cast<OI_BYTE>(255 - i));
    // 300 bytes at 18 a part make 17 prepared writes, 16 full and one of 12, followed by the
    // execute; hence the longer wait.
    procedure([&] { return LE_GATT_WriteLongCharacteristicValue(h, onStatus, 10, 0, written.data(), 300, nullptr); },
              20000);
    EXPECT_EQ(found.status, 0);
    EXPECT_EQ(waitPeer("execute ", 5000), "execute 1");
    Bytes after = written;
    // Bytes 300 to 511 keep the original pattern, because the server overwrites only the range
    // that was sent.
    after.insert(after.end(), expected.begin() + 300, expected.end());
    procedure([h] { return LE_GATT_ReadCharacteristicValue(h, onRead, 10, nullptr); });
    EXPECT_EQ(found.value, after);
}

TEST_F(GattAir, ASubscribedClientHearsNotificationsAndIndications) {
    const OI_UINT16 h = session;
    // The two-byte value is little-endian: bit 0 turns on notifications, bit 1 indications.
    const OI_BYTE notifications[2] = {0x01, 0x00}, indications[2] = {0x02, 0x00};
    procedure([&] { return LE_GATT_WriteCharacteristicDescriptor(h, onStatus, 8, notifications, 2, nullptr); });
    EXPECT_EQ(found.status, 0);
    EXPECT_EQ(peer("gattupdate 1 abcd"), (std::vector<std::string>{"status 0"}));
    // Waits for the notification before the subscription is changed, so the order of the two lines
    // is fixed.
    EXPECT_TRUE(waitOursUntil([] { return !lines.empty(); }));
    procedure([&] { return LE_GATT_WriteCharacteristicDescriptor(h, onStatus, 8, indications, 2, nullptr); });
    EXPECT_EQ(peer("gattupdate 0 ef"), (std::vector<std::string>{"status 0"}));
    EXPECT_EQ(waitPeer("indicated", 5000), "indicated") << "our bearer confirmed it";
    OI_StackLock();
    EXPECT_EQ(lines, (std::vector<std::string>{"update 7 abcd", "update 7 ef"}));
    OI_StackUnlock();
}

TEST_F(GattAir, AReadRefusedForMissingSecurityPairsAndIsSentAgain) {
    {
        // The lock is tied to this block: the ASSERT may return from inside it, and it is released
        // before the call to the peer below.
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(leowner::becomeOwner(1, 16, 1, 1), OI_OK);
    }
    ASSERT_EQ(peer("owner 1 16 1 65"), (std::vector<std::string>{"status 0"}));
    const OI_UINT16 h = session;
    // Handle 12 needs an encrypted link and this one starts without. procedure() accepts exactly
    // one callback, so the refusal, the pairing and the second request must all stay inside the
    // client. The wait is longer to cover the pairing.
    procedure([h] { return LE_GATT_ReadCharacteristicValue(h, onRead, 12, nullptr); }, 30000);
    EXPECT_EQ(found.status, 0);
    EXPECT_EQ(found.value, (Bytes{'s', 'e', 'c', 'r', 'e', 't'}));
    // Shows that the value came by way of a completed pairing, not from a server that let the
    // first read through.
    EXPECT_EQ(waitPeer("paired ", 5000), "paired 0");
}

}  // namespace
}  // namespace gattair
