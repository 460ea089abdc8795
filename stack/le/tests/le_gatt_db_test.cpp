// The GATT server database's handle table: ranges for services and their members, the checks
// of characteristics and descriptors, removal, trimming and fragmentation, the built-in reads
// and the callback table; and the MTU the ATT bearer offers on a link.

#include <gtest/gtest.h>

#include <vector>

#include "stack/le/le_att.h"
#include "stack/le/le_datalength.h"
#include "stack/le/le_gatt_db.h"
#include "stack/le/tests/le_fixture.h"

namespace letest {
namespace {

// A 16-bit UUID sits in the same uuid32 member that the tests below use for a 32-bit one, so size,
// counted in octets, is what tells the two apart.
LE_UUID uuid16(OI_UINT16 v) {
    LE_UUID u{};
    u.size = 2;
    u.value.uuid32 = v;
    return u;
}

// Stands in where a registration needs a non-null read function. It succeeds with no bytes and
// never calls the completion; no test here looks at what it returns.
OI_UINT8 noRead(LE_GATT_ATTRIBUTE*, OI_UINT16, OI_BYTE*, OI_UINT16, OI_UINT16* length, OI_UINT32,
                LE_ATT_SERVER_SESSION*, LE_GATT_READ_COMPLETE) {
    *length = 0;
    return 0;
}

OI_UINT8 noWrite(LE_GATT_ATTRIBUTE*, OI_UINT8, OI_UINT16, const OI_BYTE*, OI_UINT16, OI_UINT32,
                 LE_ATT_SERVER_SESSION*, LE_GATT_WRITE_COMPLETE) {
    return 0;
}

// Brings the database up after the LE fixture and takes it down before it. The attributes belong
// to the tests: the table hands back the caller's own pointer, so an attribute has to stay where
// it is while registered.
class GattDb : public LeFixture {
  protected:
    void SetUp() override {
        LeFixture::SetUp();
        ASSERT_EQ(LE_GATT_DB_Init(), OI_OK);
    }
    void TearDown() override {
        LE_GATT_DB_Reset();
        LeFixture::TearDown();
    }
    // Reads through the attribute's read function: status and bytes.
    std::pair<OI_UINT8, Bytes> read(LE_GATT_ATTRIBUTE& a, OI_UINT16 offset, OI_UINT16 size = 512) {
        // The buffer is fixed at 512 octets, so size must not exceed that. An error status gives
        // empty bytes whatever length says. Session and completion are null, so this suits only
        // read functions that answer within the call, as the built-in ones do.
        Bytes buffer(512);
        OI_UINT16 length = 0;
        OI_UINT8 s = a.read(&a, offset, buffer.data(), size, &length, 0, nullptr, nullptr);
        buffer.resize(s == 0 ? length : 0);
        return {s, buffer};
    }
};

TEST_F(GattDb, ServicesTakeRangesAndMembersFillThem) {
    LE_GATT_ATTRIBUTE service{}, decl{}, value{}, ccc{}, service2{};
    const LE_UUID s = uuid16(0x180F), c = uuid16(0x2A19), cccType = uuid16(0x2902);
    // The last argument counts handles beyond the service's own: 1 + 5 makes the range 1..6. The
    // count includes the reserved handle 0, hence 7.
    ASSERT_EQ(LE_GATT_DB_AddService(&service, 1, &s, 5), OI_OK);
    EXPECT_EQ(service.handle, 1);
    EXPECT_EQ(service.endHandle, 6);
    EXPECT_EQ(LE_GATT_DB_Count(), 7);
    // The declaration takes the service's first free handle, 2, and its value the next. The 2
    // extra handles are the value and one descriptor, so the characteristic ends at 2 + 2 = 4.
    ASSERT_EQ(LE_GATT_DB_AddCharacteristic(service.handle, &decl, 0x12, 2, &value, &c, noRead, nullptr), OI_OK);
    EXPECT_EQ(decl.handle, 2);
    EXPECT_EQ(decl.endHandle, 4);
    EXPECT_EQ(value.handle, 3);
    EXPECT_EQ(decl.value.characteristic.valueHandle, 3);
    // Permissions are passed as 0 here; the database sets both bits itself because of the
    // descriptor's type.
    ASSERT_EQ(LE_GATT_DB_AddDescriptor(&ccc, decl.handle, 0, &cccType, noRead, noWrite), OI_OK);
    EXPECT_EQ(ccc.handle, 4);
    EXPECT_EQ(ccc.permissions, LE_GATT_PERM_READ | LE_GATT_PERM_WRITE) << "a CCC is always readable and writable";
    // A second service after the first one's range.
    ASSERT_EQ(LE_GATT_DB_AddService(&service2, 0, &s, 0), OI_OK);
    // Handles 5 and 6 still belong to the first service though nothing uses them, so the next
    // service starts at 7.
    EXPECT_EQ(service2.handle, 7);
    EXPECT_EQ(LE_GATT_DB_Count(), 8);
    EXPECT_EQ(LE_GATT_DB_AttributeAt(3), &value);
    EXPECT_EQ(LE_GATT_DB_AttributeAt(5), nullptr) << "reserved for the service, not used";
    EXPECT_EQ(LE_GATT_DB_AttributeAt(0), nullptr);
    // Looking up handle 0 or an unused handle is an ordinary question answered with null, not an
    // assertion.
    EXPECT_EQ(assertions(), 0);
}

TEST_F(GattDb, RegistrationsThatCannotBeMadeAreRefused) {
    LE_GATT_ATTRIBUTE service{}, decl{}, value{}, other{};
    const LE_UUID s = uuid16(0x180F), c = uuid16(0x2A19);
    LE_UUID u32{};
    u32.size = 4;
    u32.value.uuid32 = 0x12345678;
    ASSERT_EQ(LE_GATT_DB_AddService(&service, 1, &s, 3), OI_OK);
    // Each row is one refused characteristic. The service covers 1..4, so a declaration at 2 with
    // 3 extra handles would need 5. With 0 extra there is room for the declaration but not for its
    // value, so that row fails only after the declaration is in the table.
    struct Case {
        const char* name;
        OI_UINT8 properties;
        OI_UINT16 extra;
        const LE_UUID* uuid;
        LE_GATT_READ_FN read;
        LE_GATT_WRITE_FN write;
        OI_STATUS status;
    } cases[] = {
        {"readable without a read function", 0x12, 1, &c, nullptr, noWrite, LE_GATT_ADD_CHAR_CB_ERROR},
        {"writable without response, no write function", 0x04, 1, &c, noRead, nullptr,
         LE_GATT_ADD_CHAR_PROPERTIES_ERROR},
        {"signed writes, no write function", 0x40, 1, &c, noRead, nullptr, LE_GATT_ADD_CHAR_PROPERTIES_ERROR},
        {"a 32-bit UUID", 0x02, 1, &u32, noRead, noWrite, OI_STATUS_SPEC_VIOLATION},
        {"more handles than the service has left", 0x02, 3, &c, noRead, noWrite, LE_GATT_DB_REGISTERATION_ERROR},
        {"no handle for the value", 0x02, 0, &c, noRead, noWrite, LE_GATT_DB_REGISTER_ATTRB_ERROR},
    };
    // The rows share one service and run in order. Only the last may use up a handle, or the check
    // of decl.handle at the end would see a different number.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(LE_GATT_DB_AddCharacteristic(service.handle, &decl, k.properties, k.extra, &value, k.uuid, k.read,
                                               k.write),
                  k.status);
    }
    // ATT carries only 16-bit and 128-bit UUIDs, so a 32-bit one is refused for services and
    // descriptors as it is for characteristics.
    EXPECT_EQ(LE_GATT_DB_AddService(&other, 1, &u32, 0), OI_STATUS_SPEC_VIOLATION);
    EXPECT_EQ(LE_GATT_DB_AddDescriptor(&other, service.handle, 0, &u32, noRead, noWrite), OI_STATUS_SPEC_VIOLATION);
    EXPECT_EQ(LE_GATT_DB_AddService(&other, 1, &s, 513), LE_ATT_REG_ATRB_MAX_HANDLE_ERROR);
    EXPECT_EQ(LE_GATT_DB_AddDescriptor(&other, 77, 0, &c, noRead, noWrite), LE_ATT_REG_ATRB_INVALID_HANDLE_ERROR)
        << "a parent that is no attribute";
    // The failed value's declaration went back as removed: its handle is not given out again
    // until the table is trimmed.
    ASSERT_EQ(LE_GATT_DB_AddCharacteristic(service.handle, &decl, 0x02, 1, &value, &c, noRead, nullptr), OI_OK);
    // Handle 2 went to the last row's withdrawn declaration. The new one gets 3, which leaves 4,
    // the service's last handle, for the value.
    EXPECT_EQ(decl.handle, 3);
}

TEST_F(GattDb, RemovingTheLastServiceTrimsTheTableAndItsHoles) {
    LE_GATT_ATTRIBUTE a{}, b{}, members[5]{};
    const LE_UUID s = uuid16(0x180F), t = uuid16(0x2A00);
    ASSERT_EQ(LE_GATT_DB_AddService(&a, 1, &s, 9), OI_OK);  // 1..10
    // The five descriptors take 2..6, so 7..10 stay reserved for the service but empty.
    for (LE_GATT_ATTRIBUTE& m : members) ASSERT_EQ(LE_GATT_DB_AddDescriptor(&m, a.handle, 0, &t, noRead, nullptr), OI_OK);
    ASSERT_EQ(LE_GATT_DB_AddService(&b, 1, &s, 9), OI_OK);  // 11..20
    EXPECT_EQ(b.handle, 11);
    EXPECT_EQ(LE_GATT_DB_Count(), 21);
    LE_GATT_DB_RemoveService(&b.handle);
    EXPECT_EQ(LE_GATT_DB_Count(), 7) << "handles 0..6: A's unused 7..10 go too";
    // Trimming also writes the shorter range into the caller's attribute. With the old end of 10,
    // the service would overlap the next one added, which starts at 7.
    EXPECT_EQ(a.endHandle, 6);
    // The assertion count is cumulative, so the null call is measured against the value just
    // before it.
    const int before = assertions();
    LE_GATT_DB_RemoveService(nullptr);
    EXPECT_EQ(assertions(), before + 1);

    // A removed group in the middle stays removed (not reused) until the table is trimmed.
    LE_GATT_ATTRIBUTE c{}, d{}, e{};
    ASSERT_EQ(LE_GATT_DB_AddService(&c, 1, &s, 1), OI_OK);  // 7..8
    ASSERT_EQ(LE_GATT_DB_AddService(&d, 1, &s, 0), OI_OK);  // 9
    LE_GATT_DB_RemoveService(&c.handle);
    ASSERT_EQ(LE_GATT_DB_AddService(&e, 1, &s, 0), OI_OK);
    // Handles 7 and 8 are free but lie below the service at 9, so nothing is trimmed and the new
    // service goes after it.
    EXPECT_EQ(e.handle, 10);
}

TEST_F(GattDb, ALargeTableWithHolesIsFragmented) {
    // Sized once and never grown: the table points at the elements, and a reallocation would move
    // them.
    std::vector<LE_GATT_ATTRIBUTE> services(300);
    const LE_UUID s = uuid16(0x180F);
    for (LE_GATT_ATTRIBUTE& x : services) ASSERT_EQ(LE_GATT_DB_AddService(&x, 1, &s, 0), OI_OK);
    EXPECT_EQ(LE_GATT_DB_Count(), 301);
    EXPECT_FALSE(LE_GATT_DB_IsFragmented());
    // Element 3 has handle 4, well inside the table, so its removal leaves a hole instead of
    // trimming.
    LE_GATT_DB_RemoveService(&services[3].handle);
    EXPECT_TRUE(LE_GATT_DB_IsFragmented());
    // Each removal of the last service trims the table.
    for (size_t i = services.size(); i-- > 200;) LE_GATT_DB_RemoveService(&services[i].handle);
    // The loop removed elements 299 down to 200, always the last service. Handles 0..200 remain,
    // and the hole at 4 is still among them, so it is the size alone that ends the fragmented
    // state.
    EXPECT_EQ(LE_GATT_DB_Count(), 201);
    EXPECT_FALSE(LE_GATT_DB_IsFragmented()) << "255 entries or fewer never count";
}

TEST_F(GattDb, BuiltInReadsGiveTheDeclarationsAndDescriptors) {
    // The expected bytes below depend on the order of registration: the wide service gets 1, the
    // other service 2..10, the includes 3 and 4, the declaration 5, the value 6 and the
    // descriptors 7, 8 and 9.
    LE_GATT_ATTRIBUTE service{}, wideService{}, include{}, include2{}, decl{}, value{}, description{}, format{}, ext{};
    const LE_UUID s = uuid16(0x180F), c = uuid16(0x2A19), desc = uuid16(0x2901), pf = uuid16(0x2904),
                  ep = uuid16(0x2900);
    LE_UUID wide{};
    wide.size = 16;
    // Octets are stored most significant first and read back in reverse, as ATT sends values least
    // significant octet first.
    for (int i = 0; i < 16; ++i) wide.value.uuid128[i] = static_cast<OI_UINT8>(i);
    ASSERT_EQ(LE_GATT_DB_AddService(&wideService, 1, &wide, 0), OI_OK);
    ASSERT_EQ(LE_GATT_DB_AddService(&service, 1, &s, 8), OI_OK);
    ASSERT_EQ(LE_GATT_DB_AddIncludedService(&include, service.handle, &wideService), OI_OK);
    // The service includes itself merely to have a 16-bit service to include; its UUID then
    // follows the two handles.
    ASSERT_EQ(LE_GATT_DB_AddIncludedService(&include2, service.handle, &service), OI_OK);
    ASSERT_EQ(LE_GATT_DB_AddCharacteristic(service.handle, &decl, 0x02, 4, &value, &c, noRead, nullptr), OI_OK);
    // The attribute keeps only a pointer and a length, so the text must outlive the reads. It has
    // 10 octets: a read at offset 10 succeeds with nothing, and one at 11 gets the ATT error
    // Invalid Offset, 0x07.
    static const OI_BYTE kText[] = {'b', 'a', 't', 't', 'e', 'r', 'y', ' ', 'l', 'v'};
    description.value.bytes.data = kText;
    description.value.bytes.length = sizeof kText;
    // With a null read function the database fills in its own, which the reads below then call
    // through the attribute.
    ASSERT_EQ(LE_GATT_DB_AddDescriptor(&description, decl.handle, LE_GATT_PERM_READ, &desc, nullptr, nullptr), OI_OK);
    // The 16-bit fields go out low octet first: 0x27AD is read as AD 27 and 0x0102 as 02 01, seven
    // octets in all.
    format.value.presentation = {0x04, 0xFE, 0x27AD, 0x01, 0x0102};
    ASSERT_EQ(LE_GATT_DB_AddDescriptor(&format, decl.handle, 0, &pf, nullptr, noWrite), OI_OK);
    ext.value.extendedProperties = 0x0001;
    ASSERT_EQ(LE_GATT_DB_AddDescriptor(&ext, decl.handle, 0, &ep, nullptr, noWrite), OI_OK);
    EXPECT_EQ(format.write, nullptr) << "a presentation format is never written";
    EXPECT_EQ(format.permissions, LE_GATT_PERM_READ);

    struct Case {
        const char* name;
        LE_GATT_ATTRIBUTE* attribute;
        OI_UINT16 offset;
        OI_UINT8 status;
        Bytes bytes;
    } cases[] = {
        {"16-bit service", &service, 0, 0, {0x0F, 0x18}},
        {"128-bit service", &wideService, 0, 0, {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
        {"include of a 128-bit service: handles only", &include, 0, 0, {0x01, 0x00, 0x01, 0x00}},
        {"include of a 16-bit service", &include2, 0, 0, {0x02, 0x00, 0x0A, 0x00, 0x0F, 0x18}},
        {"characteristic declaration", &decl, 0, 0, {0x02, 0x06, 0x00, 0x19, 0x2A}},
        {"from an offset", &decl, 3, 0, {0x19, 0x2A}},
        {"user description", &description, 8, 0, {'l', 'v'}},
        {"at its end", &description, 10, 0, {}},
        {"beyond its end", &description, 11, 0x07, {}},
        {"presentation format", &format, 0, 0, {0x04, 0xFE, 0xAD, 0x27, 0x01, 0x02, 0x01}},
        {"extended properties", &ext, 0, 0, {0x01, 0x00}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto [status, bytes] = read(*k.attribute, k.offset);
        EXPECT_EQ(status, k.status);
        EXPECT_EQ(bytes, k.bytes);
    }
    // A buffer shorter than the 5-octet declaration is no error; the read succeeds with the first
    // 3 octets.
    EXPECT_EQ(read(decl, 0, 3).second, (Bytes{0x02, 0x06, 0x00})) << "cut to the buffer";
}

TEST_F(GattDb, TheCallbackTableIsRegisteredOnceAndWhole) {
    LE_GATT_SERVER_CALLBACKS t{};
    EXPECT_EQ(LE_GATT_DB_RegisterCallbacks(&t), LE_ATT_DB_SET_CB_ERROR) << "slots 0-3 are needed";
    t.isGroupingType = [](const LE_UUID*) -> OI_UINT8 { return 0; };
    t.transactionTimedOut = [](OI_UINT32) {};
    t.indicationDone = [](LE_ATT_SERVER_SESSION*) {};
    // Three of the four needed functions are still refused, and the refusal keeps nothing, so the
    // same table can be offered again once complete.
    EXPECT_EQ(LE_GATT_DB_RegisterCallbacks(&t), LE_ATT_DB_SET_CB_ERROR);
    t.updateReady = [](LE_ATT_SERVER_SESSION*) {};
    EXPECT_EQ(LE_GATT_DB_RegisterCallbacks(&t), OI_OK);
    EXPECT_EQ(LE_GATT_DB_RegisterCallbacks(&t), LE_ATT_DB_SET_CB_ERROR) << "already registered";
    LE_GATT_DB_Reset();
    ASSERT_EQ(LE_GATT_DB_Init(), OI_OK);
    EXPECT_EQ(LE_GATT_DB_RegisterCallbacks(&t), OI_OK) << "the reset clears the table";
}

// Uses the plain LE fixture, since the MTU is worked out from the link alone and needs no
// database.
TEST_F(LeFixture, TheMtuOfALinkFollowsItsConnectionEvent) {
    // ceLength counts units of 0.625 ms, so 12 is 7.5 ms. The short-packet results match whole
    // 27-octet packets less the 4-octet L2CAP header: 7 × 27 - 4 = 185 and 2 × 27 - 4 = 50. When
    // not even one pair fits, the result is 23, the smallest MTU ATT allows on LE.
    struct Case {
        const char* name;
        OI_UINT8 role;
        OI_UINT16 ceLength, tx, rx;
        OI_UINT32 probe;
        OI_UINT16 mtu;
    } cases[] = {
        {"7.5 ms, full packets, symmetric", 0, 12, 251, 251, LE_PROBE_SYMMETRIC_LENGTH, 527},
        {"no CE length: 7.5 ms, short packets", 0, 0, 27, 27, LE_PROBE_IDLE, 185},
        {"2.5 ms, short packets", 0, 4, 27, 27, LE_PROBE_IDLE, 50},
        {"3.75 ms: shorter than one pair of full packets", 0, 6, 251, 251, LE_PROBE_SYMMETRIC_LENGTH, 23},
        {"a static probe counts the receive length", 0, 12, 251, 27, LE_PROBE_STATIC_LENGTH, 527},
        {"a slave always offers 527", 1, 4, 27, 27, LE_PROBE_IDLE, 527},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OI_HCI_CONNECTION* l = slaveLink(0x40, kPeer);
        ASSERT_NE(l, nullptr);
        // The helper makes a slave link; the role and the other inputs are then overwritten
        // directly, so one helper serves every row.
        l->le.role = c.role;
        l->le.ceLength = c.ceLength;
        l->le.txOctets = c.tx;
        l->le.rxOctets = c.rx;
        l->le.probeState = c.probe;
        // Both directions use the 1M PHY, which fixes how long a packet takes on air and so how
        // many fit in the event.
        l->le.txPhy = l->le.rxPhy = 1;
        EXPECT_EQ(LE_ATT_CalculateMtu(l), c.mtu);
        // Ends the link so that the next row can connect with the same handle and peer; l must not
        // be used after this.
        disconnectionComplete(0x40, 0x13);
    }
    OI_HCI_CONNECTION fake{};
    EXPECT_EQ(LE_ATT_CalculateMtu(&fake), 0) << "not an LE link";
}

}  // namespace
}  // namespace letest
