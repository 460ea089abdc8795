// The GATT server database at its size limits: registering and compacting a database of
// 1000+ attributes, and the server walking it for Read By Type and Find Information requests
// (the responses are built in full; the test harness has no controller to send them to).

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "stack/hci/hci_api.h"
#include "stack/hci/hci_init.h"
#include "stack/hci/hci_recv.h"
#include "stack/hci/hci_trace.h"
#include "stack/l2cap/chanman.h"
#include "stack/le/le_att.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_gatt_db.h"
#include "stack/le/le_roles.h"
#include "testing/stack/hci_fixture.h"

namespace {

struct Harness : hcitest::HciFixture {
    void TestBody() override {}
};

OI_UINT8 readValue(LE_GATT_ATTRIBUTE*, OI_UINT16, OI_BYTE* buffer, OI_UINT16, OI_UINT16* length, OI_UINT32,
                   LE_ATT_SERVER_SESSION*, LE_GATT_READ_COMPLETE) {
    std::memset(buffer, 0x5A, 8);
    *length = 8;
    return 0;
}

const LE_GATT_SERVER_CALLBACKS kCallbacks = {
    [](const LE_UUID*) -> OI_UINT8 { return 1; }, [](OI_UINT32) {}, [](LE_ATT_SERVER_SESSION*) {},
    [](LE_ATT_SERVER_SESSION*) {}, nullptr, nullptr, nullptr};

LE_UUID uuid16(OI_UINT16 v) {
    LE_UUID u{};
    u.size = 2;
    u.value.uuid32 = v;
    return u;
}

// 100 services of 5 characteristics (declaration, value, CCC): 1600 attributes.
struct Database {
    std::vector<LE_GATT_ATTRIBUTE> services{100}, decls{500}, values{500}, cccs{500};
    void build() {
        const LE_UUID s = uuid16(0x180F), c = uuid16(0x2A19), ccc = uuid16(0x2902);
        for (size_t i = 0; i < services.size(); ++i) {
            LE_GATT_DB_AddService(&services[i], 1, &s, 15);
            for (size_t k = 0; k < 5; ++k) {
                const size_t n = i * 5 + k;
                values[n].permissions = LE_GATT_PERM_READ;
                LE_GATT_DB_AddCharacteristic(services[i].handle, &decls[n], 0x12, 2, &values[n], &c, readValue,
                                             nullptr);
                LE_GATT_DB_AddDescriptor(&cccs[n], decls[n].handle, 0, &ccc, readValue, nullptr);
            }
        }
    }
};

void setUp(Harness& h) {
    h.SetUp();
    OI_HCIRecv_Init();
    OI_HCI_SetCommandCredits(250);
    auto* info = const_cast<OI_HCI_LOCAL_INFO*>(OI_HCI_GetLocalInfo());
    info->leSupported = TRUE;
    LE_GAP_Install();
    LE_GAP_StackInit();
    LE_GAP_SetRole(LE_ROLE_CENTRAL | LE_ROLE_PERIPHERAL);
    OI_L2CAP_RegisterDefaultConfig();
    OI_ChanMan_Init();
    LE_ATT_Init();
    LE_GATT_DB_Init();
    LE_GATT_DB_RegisterCallbacks(&kCallbacks);
}

void tearDown(Harness& h) {
    LE_ATT_Terminate();
    LE_GATT_DB_Reset();
    OI_ChanMan_Terminate();
    LE_Host_Register(nullptr);
    h.TearDown();
    h.logs.clear();
    h.transport.packets.clear();
}

void BM_RegisterAndCompact(benchmark::State& state) {
    Harness h;
    setUp(h);
    for (auto _ : state) {
        Database db;
        db.build();
        // Every other service goes, then the table is trimmed.
        for (size_t i = 0; i < db.services.size(); i += 2) LE_GATT_DB_RemoveService(&db.services[i].handle);
        benchmark::DoNotOptimize(LE_GATT_DB_IsFragmented());
        LE_GATT_DB_Compact();
        LE_GATT_DB_Reset();
        LE_GATT_DB_Init();
        LE_GATT_DB_RegisterCallbacks(&kCallbacks);
    }
    state.SetItemsProcessed(state.iterations() * 1600);
    tearDown(h);
}
BENCHMARK(BM_RegisterAndCompact)->Unit(benchmark::kMicrosecond);

void requests(benchmark::State& state, const std::vector<OI_BYTE>& pdu) {
    Harness h;
    setUp(h);
    Database db;
    db.build();
    // A slave link: its server session comes with LE GAP's report.
    static const OI_BYTE kConnect[] = {0x3E, 19, 0x01, 0x00, 0x40, 0x00, 0x01, 0x00, 1, 2, 3, 4, 5, 6,
                                       24,   0,  0,    0,    72,   0,    0};
    OI_HCIIfc_DataReceived(HCI_PACKET_EVENT, kConnect, sizeof kConnect);
    OI_HCI_CONNECTION* link = LE_GAP_LinkFromHandle(0x40);
    for (auto _ : state) {
        // The whole range, as discovery asks it, walked from the start each time.
        LE_ATT_Receive(link, pdu.data(), static_cast<OI_UINT16>(pdu.size()));
    }
    state.SetItemsProcessed(state.iterations());
    tearDown(h);
}

void BM_ReadByTypeOver1600(benchmark::State& state) {
    // Characteristic values of type 0x2A19 from the last service on: the walk passes the table.
    requests(state, {0x08, 0x01, 0x00, 0xFF, 0xFF, 0x19, 0x2A});
}
BENCHMARK(BM_ReadByTypeOver1600)->Unit(benchmark::kMicrosecond);

void BM_FindInformationOver1600(benchmark::State& state) {
    requests(state, {0x04, 0x01, 0x00, 0xFF, 0xFF});
}
BENCHMARK(BM_FindInformationOver1600)->Unit(benchmark::kMicrosecond);

void BM_ReadByTypeMissingType(benchmark::State& state) {
    // A type no attribute has: the whole table is walked and 0x0A answered.
    requests(state, {0x08, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x2B});
}
BENCHMARK(BM_ReadByTypeMissingType)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
