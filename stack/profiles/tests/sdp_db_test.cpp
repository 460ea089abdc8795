// The SDP database and the Device ID record: handles, searches by UUID and attribute range,
// the universal attributes, the counter, the settings behind the server record's texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/prefs/Preferences.h"
#include "stack/profiles/device_id.h"
#include "stack/profiles/sdp_db.h"
#include "stack/runtime/settings.h"
#include "stack/runtime/support.h"
#include "testing/scratch/ScratchRoot.h"
#include "testing/stack/runtime_fixture.h"

namespace {

using Bytes = std::vector<OI_BYTE>;

// Encodes the element and renders the bytes written, so that a test can compare a whole attribute
// value, headers included, with one string.
std::string hex(const OI_DATAELEM& e) {
    Bytes out(1024);
    OI_BYTE_STREAM s;
    OI_ByteStream_InitWrite(&s, out.data(), 1024);
    EXPECT_TRUE(OI_DataElement_Marshal(&s, &e));
    static const char* d = "0123456789abcdef";
    std::string t;
    for (OI_UINT16 i = 0; i < s.position; ++i) t += std::string{d[out[i] >> 4], d[out[i] & 15]};
    return t;
}

// Takes the length from the element and does not look for a terminating zero.
std::string text(const OI_DATAELEM& e) {
    return std::string(e.value.text, e.size);
}

// A profile-style record: a class and an L2CAP protocol entry when asked.
struct TestRecord {
    // The sequences below point at arrays inside this same object. A copied TestRecord would still
    // refer to the original's arrays, so the tests build each one in place and pass the address of
    // its record.
    OI_DATAELEM classes[1];
    OI_DATAELEM l2cap[1] = {OI_ELEMENT_UUID16(0x0100)};
    OI_DATAELEM protocol[1] = {OI_ELEMENT_SEQ(l2cap, 1)};
    OI_SDP_ATTRIBUTE attributes[2];
    OI_SDP_SERVICE_RECORD record;
    TestRecord(OI_DATAELEM klass, bool withL2cap = false) {
        classes[0] = klass;
        attributes[0] = {0x0001, OI_ELEMENT_SEQ(classes, 1)};
        attributes[1] = {0x0004, OI_ELEMENT_SEQ(protocol, 1)};
        // The protocol attribute is always filled in, but it is only counted when asked for. The
        // attributes stand in ascending order of ID.
        record = {attributes, OI_UINT16(withL2cap ? 2 : 1), nullptr, 0};
    }
};

// The database is opened after the base SetUp and closed before the leak check, followed by the
// Device ID list. A test may therefore leave records registered, and whatever the two Terminate
// calls do not release fails the test.
class SdpDbTest : public runtime_test::RuntimeTest {
  protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        ASSERT_EQ(OI_SDPDB_Init(), OI_OK);
    }
    void TearDown() override {
        OI_SDPDB_Terminate();
        OI_DI_Terminate();
        EXPECT_EQ(liveAllocations(), 0u);
        RuntimeTest::TearDown();
    }
    // The position starts at 0 and is carried from call to call, so each call goes on behind the
    // last hit. Any status other than OI_OK ends the walk, which means an empty result can be a
    // refusal as well as no match.
    std::vector<OI_UINT32> search(const std::vector<OI_DATAELEM>& pattern) {
        std::vector<OI_UINT32> found;
        OI_UINT16 position = 0;
        OI_UINT32 handle;
        while (OI_SDPDB_ServiceSearch(pattern.data(), OI_UINT16(pattern.size()), &position, &handle) == OI_OK)
            found.push_back(handle);
        return found;
    }
    // Every attribute of the record in the ranges, in the order the search hands them out.
    std::vector<const OI_SDP_ATTRIBUTE*> attributes(OI_UINT32 handle, const std::vector<OI_DATAELEM>& ids,
                                                    OI_STATUS* end = nullptr) {
        std::vector<const OI_SDP_ATTRIBUTE*> out;
        OI_UINT32 position = 0;
        const OI_SDP_ATTRIBUTE* a;
        OI_STATUS s;
        // The same kind of cursor, here over attribute IDs. The pointers belong to the database,
        // and those from the stack's own record lie in scratch space that a later search may
        // overwrite, so read their content right after the call that gave them.
        while ((s = AttributeSearch(handle, ids.data(), OI_UINT16(ids.size()), &position, &a)) == OI_OK) {
            out.push_back(a);
            // Stops a walk that never ends, for instance one whose position wraps back to the
            // start.
            if (out.size() > 100) break;
        }
        // Hands back the status that ended the walk, so a test can tell a used-up range from an
        // unknown handle or a bad argument.
        if (end) *end = s;
        return out;
    }
    // A 32-bit range holds the first ID in its upper half and the last in its lower half:
    // 0x0000FFFF covers everything, 0x04000402 only 0x0400 to 0x0402.
    std::vector<OI_UINT16> ids(OI_UINT32 handle, OI_UINT32 range = 0x0000FFFF) {
        std::vector<OI_UINT16> out;
        for (auto* a : attributes(handle, {OI_ELEMENT_UINT32(range)})) out.push_back(a->id);
        return out;
    }
    // Reads the counter the way a client would, as attribute 0x0201 of the server record. The
    // attribute value is a reference, so the number behind it is the current one at each call.
    OI_UINT32 databaseState() {
        auto found = attributes(OI_SDP_SERVER_RECORD_HANDLE, {OI_ELEMENT_UINT16(0x0201)});
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? 0 : found[0]->value.value.ref->value.uint;
    }
    // As a member it exists before SetUp and until after TearDown, so it spans both the opening
    // and the closing of the database.
    zelko::testing::ScratchRoot root;
};

TEST_F(SdpDbTest, HandlesComeFromTheFirstClassAndStayUnique) {
    TestRecord a(OI_ELEMENT_UUID16(0x110A)), b(OI_ELEMENT_UUID32(0x110A)), c(OI_ELEMENT_UUID16(0x110A));
    OI_UINT32 ha = 0, hb = 0, hc = 0;
    ASSERT_EQ(OI_SDPDB_AddServiceRecord(&a.record, &ha), OI_OK);
    ASSERT_EQ(OI_SDPDB_AddServiceRecord(&b.record, &hb), OI_OK);
    // The low 16 bits come from the class and the upper half starts at 0x4F49. The second record
    // has the same class, though in 32-bit form, so its upper half goes up by one to 0x4F4A.
    EXPECT_EQ(ha, 0x4F49110Au);
    EXPECT_EQ(hb, 0x4F4A110Au);
    ASSERT_EQ(OI_SDPDB_RemoveServiceRecord(ha), OI_OK);
    ASSERT_EQ(OI_SDPDB_AddServiceRecord(&c.record, &hc), OI_OK);
    // Removing the first record frees its handle, and the next record of that class gets it again.
    // Handles are unique among the present records, not over time.
    EXPECT_EQ(hc, 0x4F49110Au);
    // A class whose low bits are those of the stack's own record steps past it.
    TestRecord d(OI_ELEMENT_UUID32(0x00020000));
    OI_UINT32 hd = 0;
    ASSERT_EQ(OI_SDPDB_AddServiceRecord(&d.record, &hd), OI_OK);
    // The low 16 bits of 0x00020000 are 0, so the first candidate is 0x4F490000. That one is
    // taken, and the next step gives 0x4F4A0000.
    EXPECT_EQ(hd, 0x4F4A0000u);
}

TEST_F(SdpDbTest, AddAndRemoveErrorsChangeNothing) {
    // Three ways to lack a usable class list: the attribute is absent, it is a bare UUID instead
    // of a sequence, or the sequence is empty. A handle is derived from the first class, so none
    // of them can be registered.
    OI_DATAELEM notSeq[1] = {OI_ELEMENT_UUID16(0x1101)};
    OI_SDP_ATTRIBUTE noClass[1] = {{0x0004, OI_ELEMENT_SEQ(notSeq, 1)}};
    OI_SDP_ATTRIBUTE flatClass[1] = {{0x0001, OI_ELEMENT_UUID16(0x1101)}};
    OI_SDP_ATTRIBUTE emptyClass[1] = {{0x0001, OI_ELEMENT_SEQ(nullptr, 0)}};
    const OI_UINT32 before = databaseState();
    runtime_test::LogCapture logs;
    for (const OI_SDP_ATTRIBUTE* list : {noClass, flatClass, emptyClass}) {
        OI_SDP_SERVICE_RECORD r = {list, 1, nullptr, 0};
        EXPECT_EQ(OI_SDPDB_AddServiceRecord(&r, nullptr), OI_SDP_ATTRIBUTE_NOT_FOUND);
    }
    EXPECT_TRUE(logs.contains("ServiceClassIDList is mandatory in an SDP service record"));
    EXPECT_EQ(OI_SDPDB_AddServiceRecord(nullptr, nullptr), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(OI_SDPDB_RemoveServiceRecord(0), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(OI_SDPDB_RemoveServiceRecord(0x4F491234), OI_SDP_INVALID_SERVICE_RECORD_HANDLE);
    // The stack's own record exists but cannot be removed, and the answer is the same as for a
    // handle nobody holds. Handle 0 above is refused earlier, as a bad parameter.
    EXPECT_EQ(OI_SDPDB_RemoveServiceRecord(OI_SDP_STACK_RECORD_HANDLE), OI_SDP_INVALID_SERVICE_RECORD_HANDLE);
    // None of the refused calls may touch the counter, since clients use it to learn whether their
    // cached records are still good.
    EXPECT_EQ(databaseState(), before);
    EXPECT_EQ(search({OI_ELEMENT_UUID16(0x1002)}).size(), 0u);
    EXPECT_EQ(OI_SDPDB_Init(), OI_STATUS_ALREADY_INITIALIZED);
}

TEST_F(SdpDbTest, CounterCountsSuccessfulChangesOnly) {
    EXPECT_EQ(databaseState(), 0u);
    TestRecord a(OI_ELEMENT_UUID16(0x1101));
    OI_UINT32 h;
    ASSERT_EQ(OI_SDPDB_AddServiceRecord(&a.record, &h), OI_OK);
    EXPECT_EQ(databaseState(), 1u);
    // This is the handle a second record of the same class would get, so it looks plausible but is
    // not registered.
    EXPECT_EQ(OI_SDPDB_RemoveServiceRecord(h + 0x10000), OI_SDP_INVALID_SERVICE_RECORD_HANDLE);
    EXPECT_EQ(databaseState(), 1u);
    ASSERT_EQ(OI_SDPDB_RemoveServiceRecord(h), OI_OK);
    // A removal counts up too: the value numbers the changes and is not the number of records.
    EXPECT_EQ(databaseState(), 2u);
}

TEST_F(SdpDbTest, SearchesFindRecordsByUuidInAnyForm) {
    TestRecord plain(OI_ELEMENT_UUID16(0x1101)), withL2cap(OI_ELEMENT_UUID16(0x110A), true);
    OI_UINT32 hp, hl;
    ASSERT_EQ(OI_SDPDB_AddServiceRecord(&plain.record, &hp), OI_OK);
    ASSERT_EQ(OI_SDPDB_AddServiceRecord(&withL2cap.record, &hl), OI_OK);
    // The public browse root is in every registered record and in neither built-in one.
    EXPECT_EQ(search({OI_ELEMENT_UUID16(0x1002)}), (std::vector<OI_UINT32>{hl, hp}));
    std::vector<OI_UINT32> l2cap = {hl, OI_SDP_SERVER_RECORD_HANDLE};
    // The UUID sits two sequences deep in the protocol attribute, so the search has to descend
    // into nested lists. The built-in server record comes after the registered one.
    EXPECT_EQ(search({OI_ELEMENT_UUID16(0x0100)}), l2cap);
    static const OI_UUID128 l2cap128 = {
        0x00000100, {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB}};
    EXPECT_EQ(search({OI_ELEMENT_UUID128(&l2cap128)}), l2cap);
    // All UUIDs of the pattern must occur in the same record, but not in the same attribute:
    // 0x0100 is in the protocol list and 0x110A in the class list.
    EXPECT_EQ(search({OI_ELEMENT_UUID16(0x0100), OI_ELEMENT_UUID32(0x110A)}), std::vector<OI_UINT32>{hl});
    EXPECT_EQ(search({OI_ELEMENT_UUID16(0x0100), OI_ELEMENT_UUID16(0x1101)}), std::vector<OI_UINT32>{});
    EXPECT_EQ(search({OI_ELEMENT_UUID16(0x1000)}), std::vector<OI_UINT32>{OI_SDP_SERVER_RECORD_HANDLE});
    OI_UINT16 position = 0;
    OI_UINT32 h;
    // An empty pattern matches nothing; it does not stand for every record.
    EXPECT_EQ(OI_SDPDB_ServiceSearch(nullptr, 0, &position, &h), OI_SDP_NO_MATCHING_SERVICE_RECORD);
}

TEST_F(SdpDbTest, ServerRecordAttributesInIdOrder) {
    EXPECT_EQ(ids(OI_SDP_SERVER_RECORD_HANDLE),
              (std::vector<OI_UINT16>{0x0000, 0x0001, 0x0002, 0x0004, 0x0006, 0x0008, 0x0200, 0x0201, 0x0300,
                                      0x0308}));
    // After 0x0004 has been found the position is already past it, so the second range, 0x0000 to
    // 0x0001, can no longer give anything. Ranges have to be listed in ascending order.
    auto found =
        attributes(OI_SDP_SERVER_RECORD_HANDLE, {OI_ELEMENT_UINT16(0x0004), OI_ELEMENT_UINT32(0x00000001)});
    ASSERT_EQ(found.size(), 1u) << "a range listed below the position is lost";
    // Two protocol entries of 5 bytes each, L2CAP (0x0100) and below it SDP (0x0001), which makes
    // the outer length 0a.
    EXPECT_EQ(hex(found[0]->value), "350a35031901003503190001");
}

TEST_F(SdpDbTest, StackRecordAnswersComponentVersions) {
    OI_STATUS end;
    auto found = attributes(OI_SDP_STACK_RECORD_HANDLE, {OI_ELEMENT_UINT32(0x04000402)}, &end);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(end, OI_SDP_ATTRIBUTE_NOT_FOUND);
    const char* names[] = {"AT", "A2DP", "AVCTP"};
    for (int i = 0; i < 3; ++i) {
        // Each is handed out from scratch space, so it is read before the next search.
        OI_UINT32 position = OI_UINT32(0x0400 + i);
        const OI_SDP_ATTRIBUTE* a;
        OI_DATAELEM range = OI_ELEMENT_UINT32(0x04000402);
        // The position is the lowest attribute ID still to be considered, so starting it at 0x0401
        // makes the search answer with that attribute first. This reaches each component without
        // walking over the ones before it.
        ASSERT_EQ(AttributeSearch(OI_SDP_STACK_RECORD_HANDLE, &range, 1, &position, &a), OI_OK);
        EXPECT_EQ(a->id, 0x0400 + i);
        ASSERT_EQ(a->value.size, 2);
        EXPECT_EQ(text(a->value.value.list[0]), names[i]);
        EXPECT_EQ(a->value.value.list[1].value.uint, 0x1C43u);
    }
    // Only the number is compared, because the entries gathered by one walk may share the scratch
    // space.
    EXPECT_EQ(ids(OI_SDP_STACK_RECORD_HANDLE, 0x0400FFFF).size(), 37u);
    TestRecord other(OI_ELEMENT_UUID16(0x1101));
    OI_UINT32 h;
    ASSERT_EQ(OI_SDPDB_AddServiceRecord(&other.record, &h), OI_OK);
    // The component range belongs to the stack's own record alone; an ordinary record has nothing
    // there.
    EXPECT_EQ(attributes(h, {OI_ELEMENT_UINT32(0x04000402)}, &end).size(), 0u);
    EXPECT_EQ(end, OI_SDP_ATTRIBUTE_NOT_FOUND);
    EXPECT_EQ(attributes(0x12345678, {OI_ELEMENT_UINT16(1)}, &end).size(), 0u);
    EXPECT_EQ(end, OI_SDP_INVALID_SERVICE_RECORD_HANDLE);
    // A range must be a 16-bit ID or a 32-bit pair. An 8-bit integer is an illegal argument even
    // though its value would be a valid ID.
    EXPECT_EQ(attributes(h, {OI_ELEMENT_UINT8(1)}, &end).size(), 0u);
    EXPECT_EQ(end, OI_SDP_ILLEGAL_ARGUMENT);
}

TEST_F(SdpDbTest, OwnAttributesGoBeforeUniversalOnesAndTheLastIdEndsTheWalk) {
    OI_DATAELEM classes[1] = {OI_ELEMENT_UUID16(0x1101)};
    OI_SDP_ATTRIBUTE list[3] = {{0x0001, OI_ELEMENT_SEQ(classes, 1)},
                                {0x0008, OI_ELEMENT_UINT8(0x42)},
                                {0xFFFF, OI_ELEMENT_UINT8(7)}};
    OI_SDP_SERVICE_RECORD r = {list, 3, nullptr, 0};
    OI_UINT32 h;
    ASSERT_EQ(OI_SDPDB_AddServiceRecord(&r, &h), OI_OK);
    auto found = attributes(h, {OI_ELEMENT_UINT32(0x0000FFFF)});
    std::vector<OI_UINT16> got;
    for (auto* a : found) got.push_back(a->id);
    // The record's three attributes are merged by ID with the four that the database adds. 0x0008
    // exists on both sides and appears once, with the record's value. After 0xFFFF the position
    // must go to 0x10000 and not wrap to 0, which would start the walk again.
    EXPECT_EQ(got, (std::vector<OI_UINT16>{0x0000, 0x0001, 0x0002, 0x0005, 0x0006, 0x0008, 0xFFFF}));
    EXPECT_EQ(found[5]->value.value.uint, 0x42u);
    // The browse group list added by the database: a sequence with the single UUID 0x1002.
    EXPECT_EQ(hex(found[3]->value), "3503191002");
}

TEST_F(SdpDbTest, ServerRecordTextsComeFromTheSettings) {
    auto found =
        attributes(OI_SDP_SERVER_RECORD_HANDLE, {OI_ELEMENT_UINT16(0x0300), OI_ELEMENT_UINT16(0x0308)});
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(text(found[0]->value.value.list[0]), "5.0");
    EXPECT_EQ(text(found[0]->value.value.list[1]), OI_StackCopyright());
    EXPECT_EQ(text(found[1]->value), OI_SDPDB_DEFAULT_URL);
    // The texts are taken over when the database is opened, so it has to be closed before the
    // settings are changed and opened again afterwards.
    OI_SDPDB_Terminate();
    platform::prefs::Domain domain(OI_STACK_SETTINGS_DOMAIN);
    ASSERT_TRUE(
        platform::prefs::setValue(OI_SDPDB_SETTING_COPYRIGHT, platform::Value("Copyright text"), domain));
    ASSERT_TRUE(
        platform::prefs::setValue(OI_SDPDB_SETTING_URL, platform::Value("http://example.invalid/"), domain));
    ASSERT_EQ(OI_SDPDB_Init(), OI_OK);
    // Fetched anew, because the earlier pointers came from the database that has been closed.
    found = attributes(OI_SDP_SERVER_RECORD_HANDLE, {OI_ELEMENT_UINT16(0x0300), OI_ELEMENT_UINT16(0x0308)});
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(text(found[0]->value.value.list[1]), "Copyright text");
    EXPECT_EQ(text(found[1]->value), "http://example.invalid/");
    EXPECT_EQ(found[1]->value.type, OI_DATAELEM_URL);
}

// ---- Device ID ----------------------------------------------------------------------------

OI_DEVICE_ID_INFO deviceInfo() {
    // The braces zero the whole structure, so the text pointers are null and a record made from it
    // has no text attributes.
    OI_DEVICE_ID_INFO info{};
    info.vendorId = 76;
    info.productId = 0x1234;
    info.version = 0x0420;
    info.primaryRecord = TRUE;
    info.vendorIdSource = 1;
    info.value0xAFFF = 1;
    info.value0xA000 = 14020;
    return info;
}

using DeviceIdTest = SdpDbTest;

TEST_F(DeviceIdTest, RecordWithoutTextsHasExactlyNineAttributes) {
    OI_DEVICE_ID_INFO info = deviceInfo();
    OI_UINT32 h = 0;
    ASSERT_EQ(OI_DI_Register(&info, &h), OI_OK);
    EXPECT_EQ(h, 0x4F491200u);
    std::vector<std::string> own;
    // The walk also gives what the database adds, so those five IDs are skipped and only the
    // record's own attributes are compared.
    for (auto* a : attributes(h, {OI_ELEMENT_UINT32(0x0000FFFF)})) {
        if (a->id == 0x0000 || a->id == 0x0002 || a->id == 0x0005 || a->id == 0x0006 || a->id == 0x0008)
            continue;
        char id[8];
        snprintf(id, sizeof id, "%04x=", a->id);
        own.push_back(id + hex(a->value));
    }
    // Two values show what registration does with the input: 0xA000 goes out as a 32-bit integer
    // although 14020 (0x36C4) would fit 16 bits, and 0x0200 has the value 0x0102, which is not in
    // the information passed in.
    EXPECT_EQ(own, (std::vector<std::string>{"0001=3503191200", "0200=090102", "0201=09004c", "0202=091234",
                                             "0203=090420", "0204=2801", "0205=090001", "a000=0a000036c4",
                                             "afff=090001"}));
    OI_DATAELEM pnp = OI_ELEMENT_UUID16(0x1200);
    EXPECT_EQ(search({pnp}), std::vector<OI_UINT32>{h});
}

TEST_F(DeviceIdTest, TextsFollowInTheirOwnList) {
    OI_DEVICE_ID_INFO info = deviceInfo();
    info.serviceDescription = "PnP Information";
    info.documentationUrl = "http://doc";
    info.clientExecutableUrl = "http://exe";
    OI_UINT32 h = 0;
    ASSERT_EQ(OI_DI_Register(&info, &h), OI_OK);
    auto found =
        attributes(h, {OI_ELEMENT_UINT16(0x000A), OI_ELEMENT_UINT16(0x000B), OI_ELEMENT_UINT16(0x0101)});
    // The texts are kept in a list separate from the nine fixed attributes, yet one walk must
    // return both in ascending order of ID.
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0]->value.type, OI_DATAELEM_URL);
    EXPECT_EQ(text(found[0]->value), "http://doc");
    EXPECT_EQ(text(found[1]->value), "http://exe");
    EXPECT_EQ(found[2]->value.type, OI_DATAELEM_TEXT);
    EXPECT_EQ(text(found[2]->value), "PnP Information");
    // Nine fixed attributes and three texts make 12, and the database adds five.
    EXPECT_EQ(ids(h).size(), 12u + 5u);
}

TEST_F(DeviceIdTest, BadInformationIsRefusedBeforeAnythingIsAllocated) {
    // The opened database already holds memory of its own, so the test compares with this count
    // and not with zero.
    const size_t before = liveAllocations();
    OI_DEVICE_ID_INFO info = deviceInfo();
    EXPECT_EQ(OI_DI_Register(nullptr, nullptr), OI_STATUS_INVALID_PARAMETERS);
    // The only sources accepted are 1 and 2, so these are the values just outside on either side.
    for (OI_UINT16 source : {0, 3}) {
        info.vendorIdSource = source;
        EXPECT_EQ(OI_DI_Register(&info, nullptr), OI_STATUS_INVALID_PARAMETERS) << source;
    }
    info = deviceInfo();
    info.vendorId = 0xFFFF;
    EXPECT_EQ(OI_DI_Register(&info, nullptr), OI_STATUS_INVALID_PARAMETERS);
    info = deviceInfo();
    info.vendorIdSource = 2;
    OI_UINT32 h;
    EXPECT_EQ(OI_DI_Register(&info, &h), OI_OK) << "the USB source is valid";
    EXPECT_EQ(OI_DI_Deregister(h), OI_OK);
    // A register and deregister pair must give back everything it took, and the refused calls
    // before it must have taken nothing.
    EXPECT_EQ(liveAllocations(), before);
}

TEST_F(DeviceIdTest, SeveralRecordsAndDeregistering) {
    OI_DEVICE_ID_INFO info = deviceInfo();
    OI_UINT32 a, b, c;
    ASSERT_EQ(OI_DI_Register(&info, &a), OI_OK);
    ASSERT_EQ(OI_DI_Register(&info, &b), OI_OK);
    ASSERT_EQ(OI_DI_Register(&info, &c), OI_OK);
    EXPECT_EQ(OI_DI_Deregister(b), OI_OK);
    OI_DATAELEM pnp = OI_ELEMENT_UUID16(0x1200);
    // The record from the middle is gone and the others keep their order, newest first.
    EXPECT_EQ(search({pnp}), (std::vector<OI_UINT32>{c, a}));
    EXPECT_EQ(OI_DI_Deregister(b), OI_SDP_INVALID_SERVICE_RECORD_HANDLE);
    // A handle the database holds but the Device ID list does not is removed all the same.
    TestRecord other(OI_ELEMENT_UUID16(0x1101));
    OI_UINT32 h;
    ASSERT_EQ(OI_SDPDB_AddServiceRecord(&other.record, &h), OI_OK);
    EXPECT_EQ(OI_DI_Deregister(h), OI_OK);
    EXPECT_EQ(OI_DI_Deregister(a), OI_OK);
    // One record is still registered here, so the leak check in TearDown also covers a Device ID
    // record that nobody deregistered.
    EXPECT_EQ(search({pnp}), std::vector<OI_UINT32>{c});
}

TEST_F(DeviceIdTest, OutOfMemoryLeavesNoRecordAndNoMemory) {
    OI_DEVICE_ID_INFO info = deviceInfo();
    const size_t before = liveAllocations();
    runtime_test::LogCapture logs;
    // Each round lets k allocations succeed and fails the next, so the registration breaks off at
    // a later point each time. It may only succeed from k = 3 on, which means that it needs at
    // least three allocations.
    for (int k = 0; k < 4; ++k) {
        OI_MEMMGR_FailAfter(k);
        OI_UINT32 h = 0;
        OI_STATUS s = OI_DI_Register(&info, &h);
        OI_MEMMGR_FailAfter(-1);
        if (k < 4 && s == OI_OK) {
            EXPECT_GE(k, 3);
            EXPECT_EQ(OI_DI_Deregister(h), OI_OK);
            continue;
        }
        // Either status is accepted, as the failure can strike in the Device ID code or further
        // down in the database.
        EXPECT_TRUE(s == OI_STATUS_OUT_OF_MEMORY || s == OI_STATUS_NO_RESOURCES) << k << " " << s;
        OI_DATAELEM pnp = OI_ELEMENT_UUID16(0x1200);
        // A failure late in the registration must not leave a half-made record that clients could
        // find.
        EXPECT_TRUE(search({pnp}).empty()) << k;
        EXPECT_EQ(liveAllocations(), before) << k;
    }
    EXPECT_TRUE(logs.contains("Device Identification Record: out of memory"));
}

}  // namespace
