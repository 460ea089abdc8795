// Everything a controller sends reaches the host through the HCI receive path: the input is a
// run of packets from the controller (events, ACL and SCO data) as a transport delivers them,
// with commands of our own sent in between, so Command Complete and Command Status find
// waiting commands and their return parameters reach the parsers. Each input starts from a
// freshly set-up HCI layer.
//
// Input: records of [kind][length][bytes]; kind & 3 is 0 event, 1 ACL, 2 SCO, 3 "send the
// command with the table index in the next byte" (commands without parameters only; the
// others are refused, as a caller's mistake would be).

#include <cstddef>
#include <cstdint>

#include "stack/hci/hci_flow.h"
#include "stack/hci/hci_recv.h"
#include "stack/hci/hci_tables.h"
#include "stack/hci/hci_trace.h"
#include "testing/fuzz/records.h"
#include "testing/stack/hci_fixture.h"

namespace {

struct Harness : hcitest::HciFixture {
    void TestBody() override {}
};

const OI_HCI_CALLBACKS callbacks = {
    [](OI_HCI_CONNECTION*) {},
    [](OI_HCI_CONNECTION*, OI_UINT8, OI_UINT8, const OI_BYTE*, OI_UINT16) {},
    [](OI_UINT32, OI_UINT8) {},
    [](OI_HCI_CONNECTION*) {},
};

void anyEvent(OI_UINT8, const OI_HCI_EVENT_PARAM*, OI_UINT16) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness* harness = new Harness;
    harness->SetUp();
    OI_HCI_ClearEventHandlers();
    OI_HCIRecv_Init();
    for (int slot = 0; slot < OI_HCIEV_SLOT_COUNT; ++slot)
        OI_HCI_SetEventHandler(static_cast<OI_HCI_EVENT_SLOT>(slot), anyEvent);
    OI_HCI_SetCallbackTable(&callbacks, nullptr);
    OI_HCIFlow_Init(1021, 64, 251, 8, 8, 8, FALSE);
    OI_HCIFlow_State()->MaxAclDataPacketSize = 1021;

    for (const fuzzrecords::Record& r : fuzzrecords::Records(data, size)) {
        const uint8_t kind = r.kind & 3;
        if (kind == 3) {
            if (r.length > 0)
                OI_HCI_SendCommandArgs(static_cast<OI_UINT8>(r.bytes[0] % OI_HCI_NUM_COMMANDS), nullptr, 0,
                                       nullptr);
        } else {
            static const OI_UINT8 kTypes[] = {HCI_PACKET_EVENT, HCI_PACKET_ACL, HCI_PACKET_SCO};
            OI_HCIIfc_DataReceived(kTypes[kind], r.bytes, static_cast<OI_UINT16>(r.length));
        }
        harness->runDispatcher();
    }
    harness->advanceMs(3000);  // command time-outs and whatever else was left waiting
    harness->TearDown();
    // The fixture keeps what was logged and sent for a test to look at; a fuzzer never looks.
    harness->logs.clear();
    harness->transport.packets.clear();
    return 0;
}
