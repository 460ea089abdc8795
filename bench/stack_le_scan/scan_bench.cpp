// Advertising reports per second through the whole receive path of a GAP scan: the LE Meta
// event decoder, the scan layer's resolution of a resolvable private address against a
// resolving list of 0, 10 or 100 IRKs (an address none of them resolves, so every IRK is
// tried), and the parsing of 31 bytes of advertising data into a discovered-device record;
// beside a plain AES-128 loop of as many blocks as there are IRKs (the floor of resolution).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "stack/hci/hci_api.h"
#include "stack/hci/hci_init.h"
#include "stack/hci/hci_recv.h"
#include "stack/hci/hci_trace.h"
#include "stack/hci/le_host.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_roles.h"
#include "stack/le/le_security.h"
#include "testing/stack/hci_fixture.h"

namespace {

struct Harness : hcitest::HciFixture {
    void TestBody() override {}
};

size_t found = 0;

const LE_SCAN_CALLBACKS kCallbacks = {
    [](OI_STATUS, void*) {}, [](const LE_ADV_REPORT*, void*) { ++found; }, [](OI_STATUS, void*) {}};

bool setUp(Harness& h, int irks) {
    h.SetUp();
    OI_HCIRecv_Init();
    OI_HCI_SetCommandCredits(250);
    for (OI_UINT8 octet = 0; octet < OI_HCI_SUPPORTED_COMMANDS_OCTETS; ++octet)
        for (OI_UINT8 bit = 0; bit < 8; ++bit) OI_HCI_SetSupportedCommandBit(octet, bit, TRUE);
    auto* info = const_cast<OI_HCI_LOCAL_INFO*>(OI_HCI_GetLocalInfo());
    info->leSupported = TRUE;
    LE_GAP_Install();
    LE_GAP_StackInit();
    const OI_UINT8 states[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0, 0};
    LE_GAP_SetSupportedStates(states);
    LE_GAP_SetRole(LE_ROLE_OBSERVER);
    for (int i = 0; i < irks; ++i) {
        OI_UINT8 identity[7] = {0, 0x10, 0x20, 0x30, 0x40, (OI_UINT8)(i >> 8), (OI_UINT8)i};
        OI_UINT8 irk[16];
        for (int k = 0; k < 16; ++k) irk[k] = (OI_UINT8)(i * 16 + k + 1);
        if (LE_Security_AddToResolvingList(identity, irk, 0) != OI_OK) return false;
    }
    LE_SCAN_PARAMS p{};
    if (LE_GAP_StartScan(&p, &kCallbacks, nullptr) != OI_OK) return false;
    h.commandComplete(0x200B, 0, {}, 250);
    h.commandComplete(0x200C, 0, {}, 250);
    return LE_Scan_IsActive() == TRUE;
}

void tearDown(Harness& h) {
    LE_Scan_Reset();
    LE_Security_ClearResolvingList();
    LE_Host_Register(nullptr);
    h.TearDown();
    h.logs.clear();
    h.transport.packets.clear();
}

// One LE Advertising Report: connectable undirected from a resolvable private address (top
// bits 01, a hash no IRK above gives), 31 bytes of Flags, UUIDs, Tx power, appearance, name and
// manufacturer data.
std::vector<OI_BYTE> reportEvent() {
    const OI_BYTE data[31] = {0x02, 0x01, 0x06, 0x05, 0x03, 0x0F, 0x18, 0x0A, 0x18, 0x02, 0x0A,
                              0xF4, 0x03, 0x19, 0xC1, 0x03, 0x06, 0x09, 'W',  'a',  't',  'c',
                              'h',  0x07, 0xFF, 0x4C, 0x00, 0x02, 0x15, 0x01, 0x02};
    std::vector<OI_BYTE> ev = {0x3E, 0, 0x02, 0x01, 0x00, 0x01, 0x33, 0x22, 0x11, 0x2C, 0x1B, 0x5A, 31};
    ev.insert(ev.end(), data, data + sizeof data);
    ev.push_back(0xC4);
    ev[1] = (OI_BYTE)(ev.size() - 2);
    return ev;
}

void BM_ReportThroughTheScan(benchmark::State& state) {
    Harness h;
    if (!setUp(h, (int)state.range(0))) {
        state.SkipWithError("the scan did not start");
        tearDown(h);
        return;
    }
    const std::vector<OI_BYTE> ev = reportEvent();
    found = 0;
    for (auto _ : state) {
        OI_HCIIfc_DataReceived(HCI_PACKET_EVENT, ev.data(), (OI_UINT16)ev.size());
        h.runDispatcher();
    }
    if ((benchmark::IterationCount)found != state.iterations()) state.SkipWithError("a report did not reach the found callback");
    state.SetItemsProcessed(state.iterations());
    tearDown(h);
}
BENCHMARK(BM_ReportThroughTheScan)->Arg(0)->Arg(10)->Arg(100);

// As many AES-128 block encryptions as the resolving list has IRKs, each under its own key.
void BM_PlainAes(benchmark::State& state) {
    const int n = (int)state.range(0);
    std::vector<std::vector<unsigned char>> keys(n, std::vector<unsigned char>(16));
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < 16; ++k) keys[i][k] = (unsigned char)(i * 16 + k + 1);
    unsigned char in[16] = {0x5A, 0x1B, 0x2C}, out[32];
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) {
            int length = 0;
            EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, keys[i].data(), nullptr);
            EVP_CIPHER_CTX_set_padding(ctx, 0);
            EVP_EncryptUpdate(ctx, out, &length, in, 16);
            benchmark::DoNotOptimize(out);
        }
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainAes)->Arg(10)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
