// What the HID service makes of a device: the report descriptor and identity it caches from
// SDP, its support level from SDP, EIR or the class of device, the keyboard class rule, the
// unplug property while stopped and the virtual device's properties.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "Server/handsfree/HidService.h"
#include "Server/handsfree/InputDevice.h"
#include "Server/managers/DeviceAddress.h"
#include "Server/managers/tests/DeviceFixture.h"
#include "stack/profiles/sdp_dataelem.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Feeds made-up SDP records, EIR bytes and classes of device to Device objects and checks what
// HidService and InputDevice make of them. The service is a singleton that this code never starts:
// each test fills a device, calls the service on it and reads the result back from the device or
// from an output argument. The virtual-device tests put a small owner in place of the profile, so
// that report requests are refused or answered on the spot without a link.
class HidServiceTest : public DeviceFixture {
  protected:
    // updateServiceSupport works the level out from what the device holds at that moment and
    // leaves it on the device, so evidence has to be given before this is called.
    static int32_t level(Device* d) {
        HidService::instance()->updateServiceSupport(d);
        return d->getServiceSupport(HidService::kServiceMask);
    }
    // The flag goes in as true, so a false result shows that the service cleared it, while a true
    // result only shows that it was left standing.
    static bool matches(Device* d) {
        bool match = true;
        HidService::instance()->isDeviceClassMatch(d, match);
        return match;
    }
    // The protocol element is static because a sequence element refers to an array that has to
    // outlive this call. The descriptor list is passed on as given, which lets a caller hand in
    // something that is no sequence at all to get a malformed record.
    static void giveHidRecord(Device* d, const OI_DATAELEM& descriptorList) {
        static OI_DATAELEM l2cap[1] = {OI_ELEMENT_UUID16(0x0100)};
        d->setSdpAttributes(OI_ELEMENT_UUID16(0x1124),
                            {{0x0004, OI_ELEMENT_SEQ(l2cap, 1)}, {0x0206, descriptorList}});
    }
};

// Each descriptor-list entry must be {uint, text}; the first with 0x22 gives the descriptor.
TEST_F(HidServiceTest, ReportDescriptorIsTheFirstWellFormedReportEntry) {
    // The text lengths used below (2, 3 and 1) are explicit: they leave out the closing NUL of
    // each literal, and sizeof would count it.
    static const char kPhysical[] = "\x01\x02", kReport[] = "\x05\x01\xC0", kOther[] = "\x09";
    static OI_DATAELEM physical[2] = {OI_ELEMENT_UINT8(0x23), OI_ELEMENT_TEXT(kPhysical, 2)};
    static OI_DATAELEM report[2] = {OI_ELEMENT_UINT8(0x22), OI_ELEMENT_TEXT(kReport, 3)};
    static OI_DATAELEM second[2] = {OI_ELEMENT_UINT8(0x22), OI_ELEMENT_TEXT(kOther, 1)};
    static OI_DATAELEM wrongShape[1] = {OI_ELEMENT_UINT8(0x22)};
    static OI_DATAELEM swapped[2] = {OI_ELEMENT_TEXT(kReport, 3), OI_ELEMENT_UINT8(0x22)};
    struct Case {
        const char* what;
        std::vector<OI_DATAELEM> list;
        bool found;
        Bytes descriptor;
    };
    // The third row has to step over three bad entries before it finds one: a sequence with no
    // text, a pair with the text first, and a bare number. Only then does {0x22, text} give
    // {0x09}. A parser that stopped at the first bad entry would report nothing found.
    const Case cases[] = {
        {"physical first, then the report",
         {OI_ELEMENT_SEQ(physical, 2), OI_ELEMENT_SEQ(report, 2)},
         true,
         {0x05, 0x01, 0xC0}},
        {"two reports: the first",
         {OI_ELEMENT_SEQ(report, 2), OI_ELEMENT_SEQ(second, 2)},
         true,
         {0x05, 0x01, 0xC0}},
        {"bad shapes skipped",
         {OI_ELEMENT_SEQ(wrongShape, 1), OI_ELEMENT_SEQ(swapped, 2), OI_ELEMENT_UINT8(0x22),
          OI_ELEMENT_SEQ(second, 2)},
         true,
         {0x09}},
        {"no report entry", {OI_ELEMENT_SEQ(physical, 2)}, false, {}},
        {"empty", {}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh for each row, so the rows without a report entry also prove that nothing was
        // written to the output.
        Bytes descriptor;
        EXPECT_EQ(HidService::reportDescriptorFromList(c.list, descriptor), c.found);
        EXPECT_EQ(descriptor, c.descriptor);
    }
}

TEST_F(HidServiceTest, DescriptorIsCachedWithTheDeviceIdOrZeros) {
    static const char kReport[] = "\x05\x01\xC0";
    static OI_DATAELEM report[2] = {OI_ELEMENT_UINT8(0x22), OI_ELEMENT_TEXT(kReport, 3)};
    static OI_DATAELEM list[1] = {OI_ELEMENT_SEQ(report, 2)};
    Device* plain = device(0x30);
    giveHidRecord(plain, OI_ELEMENT_SEQ(list, 1));
    EXPECT_EQ(HidService::instance()->parseReportDescriptor(plain), 0);
    ByteBuffer descriptor;
    // The 9s are markers: for a device without a Device ID record the zeros must be written by
    // getHIDInfo, not merely left over.
    uint16_t vendor = 9, source = 9, product = 9, version = 9;
    ASSERT_TRUE(plain->getHIDInfo(descriptor, vendor, source, product, version));
    EXPECT_EQ(Bytes(descriptor.bytes(), descriptor.bytes() + descriptor.length()), (Bytes{0x05, 0x01, 0xC0}));
    // The four values are unsigned 16-bit and are added as int, so the sum cannot wrap and is 0
    // only when each of them is 0.
    EXPECT_EQ(vendor + source + product + version, 0);

    Device* maker = device(0x31);
    giveHidRecord(maker, OI_ELEMENT_SEQ(list, 1));
    maker->setSdpAttributes(OI_ELEMENT_UUID16(0x1200), {{0x0201, OI_ELEMENT_UINT16(76)},
                                                        {0x0205, OI_ELEMENT_UINT16(1)},
                                                        {0x0202, OI_ELEMENT_UINT16(615)},
                                                        {0x0203, OI_ELEMENT_UINT8(3)}});  // not 16-bit: 0
    EXPECT_EQ(HidService::instance()->parseReportDescriptor(maker), 0);
    ASSERT_TRUE(maker->getHIDInfo(descriptor, vendor, source, product, version));
    EXPECT_EQ(vendor, 76);
    EXPECT_EQ(source, 1);
    EXPECT_EQ(product, 615);
    EXPECT_EQ(version, 0);
    EXPECT_TRUE(maker->isSpecialZelkoHIDProduct());

    Device* none = device(0x32);
    // A plain number where the descriptor list belongs: parsing returns 1 and caches nothing, so
    // getHIDInfo has nothing to give either.
    giveHidRecord(none, OI_ELEMENT_UINT8(1));
    EXPECT_EQ(HidService::instance()->parseReportDescriptor(none), 1);
    EXPECT_FALSE(none->getHIDInfo(descriptor, vendor, source, product, version));
}

// Level 4 means that some source pointed to HID. Level 1 comes from records or a class that point
// elsewhere, and 0 from a lack of evidence, which includes an EIR that merely does not list HID.
TEST_F(HidServiceTest, SupportFromRecordsThenEirThenClass) {
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas in the rows cannot capture anything; all they
        // need comes in through the device.
        void (*give)(Device*);
        int32_t level;
        bool match;
    };
    // In a class of device the major class is bits 8 to 12: 0x002540 gives 0x25 & 0x1F = 5,
    // peripheral, and bit 6 of the low byte (0x40) marks a keyboard. 0x002580 is a peripheral too
    // but has bit 7 instead, and 0x5A020C has major class 2, a phone.
    const Case cases[] = {
        {"a HID record with protocols", [](Device* d) { giveHidRecord(d, OI_ELEMENT_UINT8(1)); }, 4, true},
        {"records of another service",
         [](Device* d) {
             d->setSdpAttributes(OI_ELEMENT_UUID16(0x1101), {{0x0004, OI_ELEMENT_UINT8(1)}});
         },
         1, false},
        {"EIR listing HID",
         [](Device* d) {
             // One EIR field: 3 bytes follow, type 0x03 is the complete list of 16-bit UUIDs, and
             // 0x24 0x11 is 0x1124 with the low byte first.
             const uint8_t eir[] = {3, 0x03, 0x24, 0x11};
             d->setEIR(eir, sizeof eir);
         },
         4, true},
        {"EIR without it",
         [](Device* d) {
             const uint8_t eir[] = {3, 0x03, 0x0B, 0x11};
             d->setEIR(eir, sizeof eir);
         },
         0, false},
        {"peripheral keyboard class", [](Device* d) { d->setClassOfDevice(0x002540, PropertyTime::now()); },
         4, true},
        {"peripheral without the keyboard bit",
         [](Device* d) { d->setClassOfDevice(0x002580, PropertyTime::now()); }, 4, false},
        {"a phone class", [](Device* d) { d->setClassOfDevice(0x5A020C, PropertyTime::now()); }, 1, false},
        {"nothing at all", [](Device*) {}, 0, false},
    };
    uint8_t last = 0x40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets a device of its own, 0x40 up to 0x47, so evidence from one row cannot
        // raise the level of the next.
        Device* d = device(last++);
        c.give(d);
        EXPECT_EQ(level(d), c.level);
        // Level and class match are separate answers: the peripheral without the keyboard bit is
        // supported at level 4 and still does not match.
        EXPECT_EQ(matches(d), c.match);
    }
}

TEST_F(HidServiceTest, UnplugPropertyNeedsAStartedService) {
    // The singleton outlives each test, so this makes sure that the refusal below comes from a
    // stopped service.
    ASSERT_FALSE(HidService::instance()->isStarted());
    EXPECT_EQ(
        HidService::instance()->setDeviceCustomProperty(device(), HidService::kVirtualCableUnplugKey, "1"),
        kResultNotStarted);
}

// Without HID info the virtual device has no descriptor or identity (and so no HID user
// device); an input report before it exists is dropped.
TEST_F(HidServiceTest, VirtualDevicePropertiesFollowTheDevice) {
    class NoRequests : public HidReportRequests {
        bool getReport(InputDevice*, uint8_t, uint8_t) override { return false; }
        bool setReport(InputDevice*, uint8_t, uint8_t, const uint8_t*, size_t) override { return false; }
    } owner;
    Device* d = device(0x50);
    // Made with new because the test gives it up through release(). The owner is declared earlier
    // and so outlives it.
    auto* input = new InputDevice(&owner);
    const uint8_t report[] = {1, 2};
    input->handleInputReport(report, sizeof report);
    EXPECT_TRUE(input->create(d));
    platform::Value p = input->properties();
    EXPECT_EQ(*p.getString("Transport"), "Bluetooth");
    EXPECT_EQ(*p.getString("SerialNumber"), bdAddrToString(d->address()));
    EXPECT_EQ(p.getUInt("LocationID"), d->address().addr[2]);
    EXPECT_EQ(p.getData("ReportDescriptor"), nullptr);
    EXPECT_FALSE(p.getUInt("VendorID"));
    EXPECT_FALSE(input->hasUserDevice());

    const uint8_t descriptor[] = {0x05, 0x01, 0xC0};
    d->setHIDInfo(ByteBuffer::create(descriptor, sizeof descriptor), 76, 1, 614, 2);
    d->setHIDAuthentication(true, 7);
    // The info set on the device reaches the virtual device through recreate. The properties were
    // returned by value, so they have to be fetched again afterwards.
    input->recreate(d);
    p = input->properties();
    ASSERT_NE(p.getData("ReportDescriptor"), nullptr);
    EXPECT_EQ(*p.getData("ReportDescriptor"), Bytes(descriptor, descriptor + 3));
    EXPECT_EQ(p.getUInt("ProductID"), 614u);
    EXPECT_EQ(p.getBool("Authenticated"), true);
    EXPECT_EQ(p.getUInt("RULOHIDAccessoryCategory"), 7u);
    EXPECT_TRUE(input->hasUserDevice());
    // A request the owner could not send fails at once; bad arguments are refused.
    uint8_t buffer[4];
    size_t length = sizeof buffer;
    EXPECT_EQ(input->getReportRequest(2, 1, buffer, &length), InputDevice::kStatusError);
    EXPECT_EQ(input->getReportRequest(2, 1, nullptr, &length), InputDevice::kStatusBadArgument);
    EXPECT_EQ(input->getReportRequest(2, 1, buffer, nullptr), InputDevice::kStatusBadArgument);
    input->close();
    EXPECT_FALSE(input->hasUserDevice());
    input->release();
}

// An answer longer than the platform's buffer is cut to the buffer.
TEST_F(HidServiceTest, LongAnswerIsCutToTheBuffer) {
    struct Answering : HidReportRequests {
        InputDevice* device = nullptr;
        // The answer arrives on the same thread before this returns, so InputDevice must be ready
        // to take it before it asks its owner.
        bool getReport(InputDevice* d, uint8_t type, uint8_t) override {
            EXPECT_EQ(type, 3);  // the platform's feature kind (2) is HID's 3
            const uint8_t answer[] = {1, 2, 3, 4, 5, 6};
            d->getReportCompleted(true, answer, sizeof answer);
            return true;
        }
        bool setReport(InputDevice*, uint8_t, uint8_t, const uint8_t*, size_t) override { return false; }
    } owner;
    InputDevice input(&owner);
    uint8_t buffer[4] = {};
    // Goes in as the buffer's size and comes out as the number of bytes written: 4 in, an answer
    // of 6, 4 out.
    size_t length = sizeof buffer;
    EXPECT_EQ(input.getReportRequest(2, 1, buffer, &length), InputDevice::kStatusSuccess);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{1, 2, 3, 4}));
}

}  // namespace
