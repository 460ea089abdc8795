// The UART transports' receive machines read raw bytes from the serial line, which anything on
// the other end can send: the first input byte picks H4, H4DS, H4BC or H5, and the rest is
// what arrives from the line, in reads of the sizes the input gives, with time passing
// between some of them (time-outs, resynchronisation, H5's link establishment and
// retransmission). Whole packets go on to the HCI layer as they would.
//
// Input: [transport] then records of [n][n bytes]; n == 0 lets 100 ms pass instead.

#include <cstddef>
#include <cstdint>

#include "stack/hci/transport/transport.h"
#include "testing/stack/hci_fixture.h"

namespace {

struct Harness : hcitest::HciFixture {
    void TestBody() override {}
};

OI_BYTE driverBuffer[1100];

HciDriver_t lineDriver() {
    HciDriver_t d{};
    d.id = 1;
    d.name = "POSIX";
    d.open = [](OI_UINT32, const char*) {
        HciTransport_DriverEvent(driverBuffer, sizeof driverBuffer, OI_HCITRANS_INITIALIZING);
        return OI_OK;
    };
    d.close = [] { return OI_OK; };
    d.write = [](const OI_BYTE*, OI_UINT32) { return OI_HCI_TX_COMPLETE; };
    return d;
}
HciDriver_t driver = lineDriver();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const HciTransport_t* const kTransports[] = {&hciTransportH4, &hciTransportH4DS, &hciTransportH4BC,
                                                        &hciTransportH5};
    const HciTransport_t* transport = kTransports[data[0] % 4];
    static Harness* harness = new Harness;
    harness->SetUp();
    HciTransport_Bind(transport, &driver);
    OI_HCIIfc_SetTransportSend(OI_HCIIfc_Send);
    transport->init();
    harness->advanceMs(100);
    size_t pos = 1;
    while (pos < size) {
        size_t n = data[pos++];
        if (n == 0) {
            harness->advanceMs(100);
            continue;
        }
        if (n > size - pos) n = size - pos;
        transport->driverReceive(data + pos, static_cast<OI_UINT32>(n));
        pos += n;
        harness->runDispatcher();
    }
    transport->terminate();
    HciTransport_Bind(nullptr, nullptr);
    harness->TearDown();
    // The fixture keeps what was logged and sent for a test to look at; a fuzzer never looks.
    harness->logs.clear();
    harness->transport.packets.clear();
    return 0;
}
