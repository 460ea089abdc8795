// LE scanning against a controller the test plays: the scan layer's command sequence and its
// failure paths, the GAP scan's checks and discovery types, the advertising-data parser, and
// the resolution of resolvable private addresses through the resolving list.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "stack/hci/hci_init.h"
#include "stack/le/le_adv.h"
#include "stack/le/le_multiadv.h"
#include "stack/le/le_roles.h"
#include "stack/le/le_security.h"
#include "stack/le/le_smp_crypto.h"
#include "stack/le/tests/le_fixture.h"
#include "stack/le/tests/le_scan_text.h"

namespace letest {
namespace {

Bytes unhex(const std::string& text) {
    return unhexSpaced(text);
}

TEST(LeAdParsing, EachAdTypeFillsItsFieldAndMalformedDataDropsTheReport) {
    const std::string uuid128 = "00112233445566778899aabbccddeeff";
    const std::string uuid128Wire = "ffeeddccbbaa99887766554433221100";
    struct Case {
        const char* name;
        std::string data;
        OI_STATUS status;
        std::string fields;
    };
    const Case cases[] = {
        {"flags and appearance", "02 01 05 03 19 C1 03", OI_OK, "flags=5 app=03c1"},
        {"16-, 32- and 128-bit service UUIDs", "05 02 0F 18 0A 18 05 05 78 56 34 12 11 07 " + uuid128Wire, OI_OK,
         "uuids=180f,180a,12345678," + uuid128},
        {"complete and incomplete lists alike", "03 03 0D 18 05 04 01 00 00 00", OI_OK, "uuids=180d,00000001"},
        {"shortened name", "04 08 57 61 74", OI_OK, "name1=Wat"},
        {"complete name", "06 09 57 61 74 63 68", OI_OK, "name2=Watch"},
        {"Tx power is signed", "02 0A F4", OI_OK, "tx=-12"},
        {"slave interval range", "05 12 06 00 0C 00", OI_OK, "slave=6-12"},
        {"advertising interval", "03 1A 40 06", OI_OK, "advint=1600"},
        {"solicited UUIDs of three sizes", "03 14 0F 18 05 1F 78 56 34 12 11 15 " + uuid128Wire, OI_OK,
         "sol=180f,12345678," + uuid128},
        {"service data, 16-bit UUID", "05 16 0F 18 64 00", OI_OK, "sd=180f:6400"},
        {"service data, 32-bit and 128-bit UUIDs", "06 20 78 56 34 12 AA 12 21 " + uuid128Wire + " BB", OI_OK,
         "sd=12345678:aa sd=" + uuid128 + ":bb"},
        {"service data of the UUID alone", "03 16 0F 18", OI_OK, "sd=180f:"},
        {"manufacturer data with its company", "05 FF 4C 00 02 15", OI_OK, "mfr=4c000215"},
        {"type 0x10 and unknown types are skipped", "02 10 01 03 2A 01 02 02 01 06", OI_OK, "flags=6"},
        {"a length of 0 ends the walk", "02 01 06 00 01 09", OI_OK, "flags=6"},
        {"a fixed field too short is left out", "02 19 C1 02 01 02", OI_OK, "flags=2"},
        {"length 1 drops the report", "02 01 06 01 09", LE_GAP_PARSE_AD_RSP_SIZE_ERROR, ""},
        {"a structure beyond the data drops the report", "02 01 06 05 09 41 42", LE_GAP_PARSE_AD_RSP_SIZE_ERROR, ""},
        {"a UUID list of 3 bytes drops the report", "04 03 0F 18 0A", LE_GAP_PARSE_UUID_ERROR, ""},
        {"a 128-bit list of 17 bytes drops the report", "12 07 " + uuid128Wire + " 00", LE_GAP_PARSE_UUID_ERROR, ""},
        {"service data shorter than its UUID", "02 16 0F", LE_GAP_PARSE_ADSERVICE_ERROR, ""},
        {"128-bit service data shorter than its UUID", "05 21 01 02 03 04", LE_GAP_PARSE_ADSERVICE_ERROR, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes data = unhex(c.data);
        LE_ADV_REPORT r;
        std::memset(&r, 0, sizeof r);
        EXPECT_EQ(LE_GAP_ParseAdvertisingData(data.data(), (OI_UINT8)data.size(), &r), c.status);
        if (c.status == OI_OK) {
            EXPECT_EQ(recordText(r), c.fields);
        }
    }
}

// At the 31-byte limit the largest fields just fit; nothing is read or written beyond the 31
// bytes or the record's arrays.
TEST(LeAdParsing, FullSizedFieldsFitTheRecord) {
    auto parse = [](const Bytes& data, LE_ADV_REPORT& r) {
        std::memset(&r, 0, sizeof r);
        return LE_GAP_ParseAdvertisingData(data.data(), (OI_UINT8)data.size(), &r);
    };
    LE_ADV_REPORT r;
    Bytes name = {30, 0x09};
    for (int i = 0; i < 29; ++i) name.push_back((OI_BYTE)('a' + i % 26));
    ASSERT_EQ(parse(name, r), OI_OK);
    EXPECT_EQ(std::strlen(r.name), 29u);
    EXPECT_EQ(r.name[28], 'c');

    Bytes mfr = {30, 0xFF};
    for (int i = 0; i < 29; ++i) mfr.push_back((OI_BYTE)i);
    ASSERT_EQ(parse(mfr, r), OI_OK);
    EXPECT_EQ(r.manufacturerDataLength, 29);
    EXPECT_EQ(r.manufacturerData[28], 28);

    Bytes uuids = {29, 0x03};
    for (int i = 0; i < 14; ++i) {
        uuids.push_back((OI_BYTE)i);
        uuids.push_back(0x18);
    }
    ASSERT_EQ(parse(uuids, r), OI_OK);
    EXPECT_EQ(r.serviceUuidCount, 14);
    EXPECT_EQ(r.serviceUuids[13].value.uuid32, 0x180Du);

    Bytes serviceData = {30, 0x16, 0x0F, 0x18};
    for (int i = 0; i < 27; ++i) serviceData.push_back((OI_BYTE)i);
    ASSERT_EQ(parse(serviceData, r), OI_OK);
    EXPECT_EQ(r.serviceDataCount, 1);
    EXPECT_EQ(r.serviceData[0].length, 27);

    // Seven service-data entries fill the table; three 16-bit entries of 3 bytes each are
    // what fits in 31 bytes, so only a data buffer beyond 31 bytes could hold more, and the
    // parser does not look there.
    Bytes many;
    for (int i = 0; i < 10; ++i) many.insert(many.end(), {0x03, 0x16, (OI_BYTE)i, 0x18});
    ASSERT_EQ(parse(many, r), LE_GAP_PARSE_AD_RSP_SIZE_ERROR) << "the eighth structure crosses byte 31";
    many.resize(28);
    ASSERT_EQ(parse(many, r), OI_OK);
    EXPECT_EQ(r.serviceDataCount, 7);

    // A structure may start at byte 29 at the latest: a byte at 30 is not looked at.
    Bytes tail = {29, 0xFF};
    tail.resize(30, 0x11);
    tail.push_back(0x05);
    ASSERT_EQ(tail.size(), 31u);
    EXPECT_EQ(parse(tail, r), OI_OK);
    EXPECT_EQ(r.manufacturerDataLength, 28);
}

class LeScan : public LeFixture {
  public:
    static LeScan* self;
    std::vector<std::string> events;
    std::vector<std::string> found;

    void SetUp() override {
        LeFixture::SetUp();
        self = this;
        callbacks = {
            [](OI_STATUS s, void* c) { static_cast<LeScan*>(c)->events.push_back("started " + std::to_string(s)); },
            [](const LE_ADV_REPORT* r, void* c) {
                auto* t = static_cast<LeScan*>(c);
                std::string line = std::to_string(r->eventType) + "/" + std::to_string(r->eventTypeHighBits) + " " +
                                   addressText(r->address) + " " + std::to_string(r->rssi);
                const std::string fields = recordText(*r);
                if (!fields.empty()) line += " " + fields;
                t->found.push_back(line);
            },
            [](OI_STATUS s, void* c) { static_cast<LeScan*>(c)->events.push_back("stopped " + std::to_string(s)); },
        };
    }
    void TearDown() override {
        self = nullptr;
        LeFixture::TearDown();
    }

    OI_STATUS start(LE_SCAN_PARAMS p) { return LE_GAP_StartScan(&p, &callbacks, this); }
    // A started scan: parameters and enable completed.
    void running(LE_SCAN_PARAMS p = {}) {
        ASSERT_EQ(start(p), OI_OK);
        commandComplete(0x200B, 0);
        commandComplete(0x200C, 0);
        ASSERT_EQ(events, (std::vector<std::string>{"started 0"}));
        events.clear();
    }
    // One LE Advertising Report event with one report.
    void report(OI_UINT8 eventType, const OI_UINT8 address7[7], const Bytes& data, OI_INT8 rssi = -60) {
        Bytes p = {0x02, 0x01, eventType, address7[0]};
        for (int i = 6; i >= 1; --i) p.push_back(address7[i]);
        p.push_back((OI_BYTE)data.size());
        p.insert(p.end(), data.begin(), data.end());
        p.push_back((OI_BYTE)rssi);
        meta(p);
    }

    LE_SCAN_CALLBACKS callbacks{};
};

LeScan* LeScan::self = nullptr;

TEST_F(LeScan, DefaultsGoToTheControllerAndTheScanEndsWithItsStoppedCallback) {
    ASSERT_EQ(start(LE_SCAN_PARAMS{0, 0, 0, 1, 0, 0}), OI_OK);
    EXPECT_EQ(lastCommand(0x200B), (Bytes{0x01, 0x00, 0x08, 0x12, 0x00, 0x00, 0x00}))
        << "active, 2048, 18, public own address, all advertisers";
    EXPECT_EQ(countCommands(0x200C), 0u) << "the enable waits for the parameters";
    EXPECT_EQ(LE_GAP_GetDiscoveryType(), LE_GAP_DISCOVERY_GENERAL);
    EXPECT_EQ(LE_GAP_StopScan(), OI_BUSY_FAIL) << "a scan that is starting cannot be stopped";
    commandComplete(0x200B, 0);
    EXPECT_EQ(lastCommand(0x200C), (Bytes{0x01, 0x01}));
    EXPECT_EQ(LE_GAP_StopScan(), OI_BUSY_FAIL);
    commandComplete(0x200C, 0);
    EXPECT_EQ(events, (std::vector<std::string>{"started 0"}));

    // A second scan is refused and leaves the first alone.
    EXPECT_EQ(start(LE_SCAN_PARAMS{}), LE_GAP_DISCOVERY_ALREADY_SCANNING);
    EXPECT_EQ(countCommands(0x200B), 1u);
    EXPECT_EQ(LE_Scan_Start(0, 16, 16, 0, 0, [](OI_STATUS, void*) {}, [](const LE_SCAN_REPORT*, void*) {},
                            [](OI_STATUS, void*) {}, nullptr),
              OI_BUSY_FAIL);

    ASSERT_EQ(LE_GAP_StopScan(), OI_OK);
    EXPECT_EQ(lastCommand(0x200C), (Bytes{0x00, 0x01}));
    EXPECT_EQ(LE_GAP_StopScan(), OI_OK) << "a stop under way";
    EXPECT_EQ(countCommands(0x200C), 2u);
    // A start while the stop is under way raises the assertion hook and is refused: the
    // stopping scan still holds its callbacks.
    const int before = assertions();
    EXPECT_EQ(LE_Scan_Start(0, 16, 16, 0, 0, [](OI_STATUS, void*) {}, [](const LE_SCAN_REPORT*, void*) {},
                            [](OI_STATUS, void*) {}, nullptr),
              OI_BUSY_FAIL);
    EXPECT_EQ(assertions(), before + 1);
    commandComplete(0x200C, 0);
    EXPECT_EQ(events, (std::vector<std::string>{"started 0", "stopped 0"}));
    EXPECT_EQ(LE_GAP_GetDiscoveryType(), LE_GAP_DISCOVERY_NONE);
    EXPECT_FALSE(LE_Scan_IsActive());
    // Once stopped, a new scan may start; its own values go out.
    ASSERT_EQ(start(LE_SCAN_PARAMS{1, 1, 1, 0, 0x60, 0x30}), OI_OK);
    EXPECT_EQ(lastCommand(0x200B), (Bytes{0x00, 0x60, 0x00, 0x30, 0x00, 0x00, 0x01}));
    EXPECT_EQ(LE_GAP_GetDiscoveryType(), LE_GAP_DISCOVERY_LIMITED);
}

TEST_F(LeScan, StartChecksComeInOrder) {
    const LE_SCAN_CALLBACKS noFound = {callbacks.started, nullptr, callbacks.stopped};
    const LE_SCAN_PARAMS p{};
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<OI_STATUS()> call;
        OI_STATUS status;
    };
    auto* info = const_cast<OI_HCI_LOCAL_INFO*>(OI_HCI_GetLocalInfo());
    const OI_UINT8 allStates[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0, 0};
    const OI_UINT8 noActive[8] = {0xDF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0, 0};
    const Case cases[] = {
        {"LE not supported, even with bad arguments", [&] { info->leSupported = FALSE; },
         [&] { return LE_GAP_StartScan(nullptr, nullptr, nullptr); }, OI_STATUS_NOT_INITIALIZED},
        {"no active scanning state, even for a passive scan", [&] { LE_GAP_SetSupportedStates(noActive); },
         [&] {
             LE_SCAN_PARAMS passive{};
             passive.passive = 1;
             return LE_GAP_StartScan(&passive, &callbacks, this);
         },
         OI_DEVMGR_NO_SUPPORT},
        {"no parameters", [] {}, [&] { return LE_GAP_StartScan(nullptr, &callbacks, this); },
         OI_STATUS_INVALID_PARAMETERS},
        {"no found callback", [] {}, [&] { return LE_GAP_StartScan(&p, &noFound, this); },
         OI_STATUS_INVALID_PARAMETERS},
        {"neither observer nor central, before the role check's arguments",
         [] { ASSERT_EQ(LE_GAP_ClearRole(LE_ROLE_CENTRAL), OI_OK); },
         [&] { return LE_GAP_StartScan(&p, &callbacks, this); }, OI_STATUS_INVALID_ROLE},
        {"a window beyond 16384 reaches the scan layer's check", [] {},
         [&] {
             LE_SCAN_PARAMS wide{};
             wide.window = 16385;
             return LE_GAP_StartScan(&wide, &callbacks, this);
         },
         OI_STATUS_INVALID_PARAMETERS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        info->leSupported = TRUE;
        LE_GAP_SetSupportedStates(allStates);
        if (!(LE_GAP_GetRoles() & LE_ROLE_CENTRAL)) {
            ASSERT_EQ(LE_GAP_SetRole(LE_ROLE_CENTRAL), OI_OK);
        }
        c.arrange();
        EXPECT_EQ(c.call(), c.status);
        EXPECT_EQ(countCommands(0x200B), 0u);
        EXPECT_FALSE(LE_Scan_IsActive());
    }
    info->leSupported = TRUE;
    // The observer role alone is enough.
    ASSERT_EQ(LE_GAP_SetRole(LE_ROLE_OBSERVER), OI_OK);
    ASSERT_EQ(LE_GAP_ClearRole(LE_ROLE_CENTRAL), OI_OK);
    EXPECT_EQ(LE_GAP_StartScan(&p, &callbacks, this), OI_OK);
}

TEST_F(LeScan, TheScanLayerRefusesBadArguments) {
    const LE_SCAN_STATUS_CB s = [](OI_STATUS, void*) {};
    const LE_SCAN_REPORT_CB r = [](const LE_SCAN_REPORT*, void*) {};
    struct Case {
        const char* logged;
        OI_UINT8 type;
        OI_UINT16 interval, window;
        OI_UINT8 filter, duplicates;
        LE_SCAN_REPORT_CB report;
    };
    const Case cases[] = {
        {"Invalid callback functions", 0, 16, 16, 0, 0, nullptr},
        {"Invalid scan type parameters : 2", 2, 16, 16, 0, 0, r},
        {"Invalid scan interval parameters : 3", 0, 3, 16, 0, 0, r},
        {"Invalid scan interval parameters : 16385", 0, 16, 16385, 0, 0, r},
        {"Invalid scan filter : 2", 0, 16, 16, 2, 0, r},
        {"Invalid scan filter duplicate setting : 2", 0, 16, 16, 0, 2, r},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        EXPECT_EQ(LE_Scan_Start(c.type, c.interval, c.window, c.filter, c.duplicates, s, c.report, s, nullptr),
                  OI_STATUS_INVALID_PARAMETERS);
        EXPECT_TRUE(logged(c.logged));
    }
    EXPECT_EQ(countCommands(0x200B), 0u);
    // The edges are accepted.
    EXPECT_EQ(LE_Scan_Start(1, 4, 16384, 1, 1, s, r, s, nullptr), OI_OK);
    EXPECT_EQ(lastCommand(0x200B), (Bytes{0x01, 0x04, 0x00, 0x00, 0x40, 0x00, 0x01}));
}

TEST_F(LeScan, AFailedStartEndsWithTheStoppedCallbackAndLeavesNoScan) {
    // The parameters refused by the controller.
    ASSERT_EQ(start(LE_SCAN_PARAMS{}), OI_OK);
    commandComplete(0x200B, 0x12);
    EXPECT_EQ(events, (std::vector<std::string>{"stopped 718"}));
    EXPECT_EQ(countCommands(0x200C), 0u);
    EXPECT_FALSE(LE_Scan_IsActive());
    EXPECT_EQ(LE_GAP_GetDiscoveryType(), LE_GAP_DISCOVERY_NONE);
    // The enable refused.
    events.clear();
    ASSERT_EQ(start(LE_SCAN_PARAMS{}), OI_OK);
    commandComplete(0x200B, 0);
    commandComplete(0x200C, 0x0C);
    EXPECT_EQ(events, (std::vector<std::string>{"stopped 712"}));
    EXPECT_TRUE(logged("Could not start LE scan : "));
    EXPECT_FALSE(LE_Scan_IsActive());
    // Nothing is left over: a third start runs.
    events.clear();
    running();
}

TEST_F(LeScan, RestartSendsTheKeptParametersAgainWithTheCurrentAddressType) {
    EXPECT_EQ(LE_Scan_Restart(0), OI_OK) << "no scan";
    EXPECT_EQ(countCommands(0x200C), 0u);
    running(LE_SCAN_PARAMS{1, 0, 0, 1, 0x40, 0x20});
    // A white-list change restarts only a scan that filters on the white list.
    EXPECT_EQ(LE_Scan_Restart(1), OI_OK);
    EXPECT_EQ(countCommands(0x200C), 1u);
    ASSERT_EQ(LE_Scan_Restart(0), OI_OK);
    EXPECT_EQ(lastCommand(0x200C), (Bytes{0x00, 0x01}));
    EXPECT_EQ(LE_Scan_Restart(0), OI_OK) << "already pending";
    EXPECT_EQ(countCommands(0x200C), 2u);
    commandComplete(0x200C, 0);
    EXPECT_TRUE(events.empty()) << "a restart is no stop";
    EXPECT_EQ(countCommands(0x200B), 2u);
    EXPECT_EQ(lastCommand(0x200B), (Bytes{0x00, 0x40, 0x00, 0x20, 0x00, 0x00, 0x00}));
    commandComplete(0x200B, 0);
    EXPECT_EQ(lastCommand(0x200C), (Bytes{0x01, 0x01}));
    commandComplete(0x200C, 0);
    EXPECT_EQ(events, (std::vector<std::string>{"started 0"}));

    // A stop asked while the restart's disable is out wins over the restart.
    events.clear();
    ASSERT_EQ(LE_Scan_Restart(0), OI_OK);
    ASSERT_EQ(LE_GAP_StopScan(), OI_OK);
    commandComplete(0x200C, 0);
    EXPECT_EQ(countCommands(0x200B), 2u);
    EXPECT_EQ(events, (std::vector<std::string>{"stopped 0"}));
    EXPECT_FALSE(LE_Scan_IsActive());
}

TEST_F(LeScan, AWhiteListScanRestartsOnAWhiteListChange) {
    running(LE_SCAN_PARAMS{1, 0, 1, 0, 0, 0});
    EXPECT_EQ(LE_Scan_Restart(1), OI_OK);
    EXPECT_EQ(lastCommand(0x200C), (Bytes{0x00, 0x00}));
    commandComplete(0x200C, 0);
    EXPECT_EQ(lastCommand(0x200B).back(), 0x01) << "the white-list filter again";
    EXPECT_EQ(countCommands(0x200B), 2u);
}

TEST_F(LeScan, ReportsBecomeRecordsByDiscoveryType) {
    const Bytes limitedFlags = unhex("02 01 05 03 19 C1 03");
    const Bytes generalFlags = unhex("02 01 06 03 19 C1 03");
    running(LE_SCAN_PARAMS{0, 1, 0, 0, 0, 0});
    report(0x00, kPeer, limitedFlags);
    report(0x00, kPeer, generalFlags);
    report(0x04, kPeer, {});
    report(0x03, kPeer, unhex("02 01 05 01 09"));
    EXPECT_EQ(found, (std::vector<std::string>{"0/0 00:112233445566 -60 flags=5 app=03c1"}))
        << "limited discovery: only limited-discoverable flags, no empty reports";
    ASSERT_EQ(LE_GAP_StopScan(), OI_OK);
    commandComplete(0x200C, 0);

    found.clear();
    events.clear();
    running(LE_SCAN_PARAMS{0, 0, 0, 0, 0, 0});
    report(0x00, kPeer, generalFlags, -45);
    report(0x04, kPeer, {}, -46);
    report(0x13, kPeer2, unhex("02 0A 04"), -47);
    report(0x02, kPeer, unhex("04 03 0F 18 0A"));
    EXPECT_EQ(found, (std::vector<std::string>{"0/0 00:112233445566 -45 flags=6 app=03c1", "4/0 00:112233445566 -46",
                                               "3/1 01:C12233445577 -47 tx=4"}))
        << "general discovery: every well-formed report, the event type's high bits apart";
    EXPECT_TRUE(logged("Invalid UUID list length: (3 % 2) != 0"));
    // Unknown AD types are no fault: no assertion hook for anything above.
    report(0x00, kPeer, unhex("03 2A 01 02 03 FE 00 00"));
    EXPECT_EQ(found.size(), 4u);
    EXPECT_EQ(assertions(), 0);
}

TEST_F(LeScan, OnlyResolvablePrivateAddressesOfBondedPeersAreReplacedByTheIdentity) {
    const OI_UINT8 irk[16] = {0xEC, 0x02, 0x34, 0xA3, 0x57, 0xC8, 0xAD, 0x05,
                              0x34, 0x10, 0x10, 0xA6, 0x0A, 0x39, 0x7D, 0x9B};
    const OI_UINT8 identity[7] = {0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
    ASSERT_EQ(LE_Security_AddToResolvingList(identity, irk, 0), OI_OK);
    // prand (top bits 01) in the three most significant bytes, its hash in the three below.
    OI_UINT8 rpa[7] = {1, 0x5A, 0x1B, 0x2C, 0, 0, 0};
    ASSERT_EQ(LE_SMP_Crypto_ah(irk, rpa + 1, rpa + 4), OI_OK);
    OI_UINT8 otherRpa[7];
    std::memcpy(otherRpa, rpa, 7);
    otherRpa[6] ^= 0x01;
    const OI_UINT8 staticRandom[7] = {1, 0xC5, 0x1B, 0x2C, 0x01, 0x02, 0x03};
    const OI_UINT8 nonResolvable[7] = {1, 0x1A, 0x1B, 0x2C, 0x01, 0x02, 0x03};

    running();
    report(0x00, rpa, {});
    report(0x00, otherRpa, {});
    report(0x00, staticRandom, {});
    report(0x00, nonResolvable, {});
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[0], "0/0 00:A1A2A3A4A5A6 -60") << "the bonded peer under its identity";
    EXPECT_EQ(found[1], "0/0 " + addressText(otherRpa) + " -60");
    EXPECT_EQ(found[2], "0/0 01:C51B2C010203 -60");
    EXPECT_EQ(found[3], "0/0 01:1A1B2C010203 -60");
    EXPECT_FALSE(logged("Cannot resolve a non-resolvable address.")) << "only resolvable addresses are looked up";
}

TEST_F(LeScan, ClearingTheScanningRolesStopsTheScanAndClearingCentralCancelsACreation) {
    running();
    ASSERT_EQ(LE_GAP_StartAutoConnect(0, 0), OI_OK);
    ASSERT_EQ(LE_GAP_ClearRole(LE_ROLE_CENTRAL), OI_OK);
    EXPECT_EQ(countCommands(0x200C), 2u) << "the disable went out";
    EXPECT_EQ(lastCommand(0x200C), (Bytes{0x00, 0x00}));
    EXPECT_EQ(countCommands(0x200E), 1u) << "the white-list creation is cancelled";
    commandComplete(0x200C, 0);
    EXPECT_EQ(events, (std::vector<std::string>{"stopped 0"}));
    // Roles that are not set change nothing.
    EXPECT_EQ(LE_GAP_ClearRole(LE_ROLE_CENTRAL), OI_OK);
    EXPECT_EQ(LE_GAP_GetRoles(), LE_ROLE_PERIPHERAL);
    EXPECT_EQ(LE_GAP_SetRole(LE_ROLE_PERIPHERAL), LE_GAP_ROLE_ALREADY_SET_ERROR);
}

TEST_F(LeScan, ClearingThePeripheralRoleStopsConnectableAdvertisingOnly) {
    ASSERT_EQ(LE_GAP_SetRole(LE_ROLE_BROADCASTER), OI_OK);
    auto advertise = [this](OI_UINT8 type) {
        LE_ADV_INSTANCE_PARAMS p{};
        p.advertisingType = type;
        ASSERT_EQ(LE_GAP_StartAdvertising(&p, 1, nullptr, [](OI_STATUS, void*) {}, nullptr), OI_OK);
        for (OI_UINT16 op : {0x2006, 0x2008, 0x2009, 0x200A}) commandComplete(op, 0);
    };
    // Non-connectable advertising goes on under the broadcaster role.
    advertise(3);
    const size_t enables = countCommands(0x200A);
    ASSERT_EQ(LE_GAP_ClearRole(LE_ROLE_PERIPHERAL), OI_OK);
    EXPECT_EQ(countCommands(0x200A), enables);
    ASSERT_EQ(LE_GAP_StopAdvertising(), OI_OK);
    commandComplete(0x200A, 0);
    // Connectable advertising stops with the peripheral role, the broadcaster role kept.
    ASSERT_EQ(LE_GAP_SetRole(LE_ROLE_PERIPHERAL), OI_OK);
    advertise(0);
    ASSERT_TRUE(LE_IsConnectableAdvertising());
    ASSERT_EQ(LE_GAP_ClearRole(LE_ROLE_PERIPHERAL), OI_OK);
    EXPECT_EQ(lastCommand(0x200A), (Bytes{0x00}));
}

TEST_F(LeScan, BondingNeedsAPairingRole) {
    ASSERT_EQ(LE_GAP_ClearRole(LE_ROLE_CENTRAL | LE_ROLE_PERIPHERAL), OI_OK);
    ASSERT_EQ(LE_GAP_SetRole(LE_ROLE_OBSERVER | LE_ROLE_BROADCASTER), OI_OK);
    EXPECT_EQ(LE_GAP_StartBonding(nullptr, 1), LE_GAP_START_BONDING_ERROR);
    EXPECT_TRUE(LE_GAP_IsDualMode(0x1A));
    EXPECT_FALSE(LE_GAP_IsDualMode(0x0A));
    EXPECT_TRUE(LE_GAP_IsBondable());
    ASSERT_EQ(LE_GAP_SetBondable(0), OI_OK);
    EXPECT_FALSE(LE_GAP_IsBondable());
}

}  // namespace
}  // namespace letest
