// LE GAP's share of what a controller sends: LE Meta events (connections, reports, updates,
// features, key requests, data length, PHY), the classic events LE links get (version,
// disconnection), and calls of LE GAP's users in between, so that the decoder's length checks
// and the setup sequence meet every order of events a controller could produce. Each input
// starts from a freshly set-up LE GAP with a scan running.
//
// Input: records of [kind][length][bytes]; kind % 3 is 0 "LE Meta event with these
// parameters", 1 "HCI event (code, then parameters)", 2 "a call of LE GAP chosen by the first
// byte, its handle from the second".

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "stack/hci/hci_api.h"
#include "stack/hci/hci_init.h"
#include "stack/hci/hci_recv.h"
#include "stack/hci/hci_trace.h"
#include "stack/le/le_events.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_roles.h"
#include "testing/fuzz/records.h"
#include "testing/stack/hci_fixture.h"

namespace {

struct Harness : hcitest::HciFixture {
    void TestBody() override {}
};

const LE_GAP_CALLBACKS kQuiet = {
    [](const OI_UINT8*, OI_HCI_CONNECTION*, OI_STATUS) {}, [](OI_HCI_CONNECTION*, OI_STATUS) {},
    [](OI_STATUS) {}, [](OI_HCI_CONNECTION*, OI_UINT16, OI_UINT16, OI_UINT16, OI_UINT16) {},
    [](OI_HCI_CONNECTION*, OI_STATUS) {}};

void deliver(const OI_BYTE* event, size_t length) {
    OI_HCIIfc_DataReceived(HCI_PACKET_EVENT, event, static_cast<OI_UINT16>(length));
}

void call(const uint8_t* p, size_t n) {
    static const OI_UINT8 kPeer[7] = {0, 1, 2, 3, 4, 5, 6};
    const OI_UINT8 what = n > 0 ? p[0] : 0;
    OI_HCI_CONNECTION* link = LE_GAP_LinkFromHandle(n > 1 ? p[1] : 0);
    switch (what % 8) {
        case 0: LE_GAP_CreateConnection(kPeer, 0x60, 0x30, n > 2 ? p[2] : 20, 0, 12); break;
        case 1: LE_GAP_StartAutoConnect(0, 0); break;
        case 2: LE_GAP_CancelCreateConnection(what & 8 ? 1 : 0); break;
        case 3: LE_GAP_DisconnectAll(nullptr); break;
        case 4: LE_GAP_UpdateConnectionParameters(link, 24, 40, 0, 400, 0, n > 2 ? p[2] : 12); break;
        case 5: LE_GAP_HoldConnection(link); break;
        case 6: LE_GAP_UnholdConnection(link); break;
        default: LE_GAP_EncryptionStatus(link, n > 2 ? p[2] : 0); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness* harness = new Harness;
    harness->SetUp();
    OI_HCIRecv_Init();
    OI_HCI_SetCommandCredits(250);
    for (OI_UINT8 octet = 0; octet < OI_HCI_SUPPORTED_COMMANDS_OCTETS; ++octet)
        for (OI_UINT8 bit = 0; bit < 8; ++bit) OI_HCI_SetSupportedCommandBit(octet, bit, TRUE);
    auto* info = const_cast<OI_HCI_LOCAL_INFO*>(OI_HCI_GetLocalInfo());
    info->leSupported = TRUE;
    info->brEdrSupported = TRUE;
    info->lmpVersion = 9;
    info->leLocalFeatures[0] = 0x3F;
    info->leLocalFeatures[1] = 0x01;
    LE_GAP_Install();
    LE_GAP_StackInit();
    static const OI_UINT8 kStates[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0, 0};
    LE_GAP_SetSupportedStates(kStates);
    LE_GAP_SetWhiteListSize(4);
    LE_GAP_SetRole(LE_ROLE_CENTRAL | LE_ROLE_PERIPHERAL);
    LE_GAP_RegisterCallbacks(&kQuiet);
    LE_Scan_Start(0, 0x60, 0x30, 0, 0, [](OI_STATUS, void*) {}, [](const LE_SCAN_REPORT*, void*) {},
                  [](OI_STATUS, void*) {}, nullptr);

    OI_BYTE event[2 + 255];
    for (const fuzzrecords::Record& r : fuzzrecords::Records(data, size)) {
        const uint8_t kind = r.kind % 3;
        const size_t length = r.length;
        const uint8_t* p = r.bytes;
        if (kind == 0) {
            event[0] = 0x3E;
            event[1] = static_cast<OI_BYTE>(length);
            memcpy(event + 2, p, length);
            deliver(event, length + 2);
        } else if (kind == 1 && length > 0) {
            event[0] = p[0];
            event[1] = static_cast<OI_BYTE>(length - 1);
            memcpy(event + 2, p + 1, length - 1);
            deliver(event, length + 1);
        } else if (kind == 2) {
            call(p, length);
        }
        harness->runDispatcher();
    }
    harness->advanceMs(3000);  // delayed requests and command time-outs
    LE_GAP_UnregisterCallbacks(&kQuiet);
    LE_Host_Register(nullptr);
    harness->TearDown();
    // The fixture keeps what was logged and sent for a test to look at; a fuzzer never looks.
    harness->logs.clear();
    harness->transport.packets.clear();
    return 0;
}
