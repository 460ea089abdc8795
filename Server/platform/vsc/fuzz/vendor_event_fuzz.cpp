// Vendor events come from the controller: the input is one raw HCI event (code, length byte,
// parameters, the length byte not necessarily true) in a buffer of exactly its size, handed to
// the layer's filter under each family in turn (the maker's, then the chip vendor's), whose
// callbacks read every byte they are given, so a decoder that passes on more than arrived is
// caught.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "Server/platform/vsc/vsc.h"
#include "testing/stack/hci_fixture.h"

namespace {

struct Harness : hcitest::HciFixture {
    void TestBody() override {}
};

volatile OI_BYTE g_sink;
void readAll(const OI_BYTE* p, size_t n) {
    for (size_t i = 0; i < n; ++i) g_sink = static_cast<OI_BYTE>(g_sink ^ p[i]);
}

const VscVendorEventCallbacks kCallbacks = {
    [](OI_HCI_CONNECTION*, OI_UINT8) {},
    [](OI_UINT16, OI_UINT8) {},
    [](const OI_BYTE* a, OI_UINT16 an, const OI_BYTE* b, OI_UINT16 bn) {
        readAll(a, an);
        readAll(b, bn);
    },
    [](OI_HCI_CONNECTION*, OI_UINT8, OI_INT8) {},
    [](OI_UINT32, OI_UINT32) {},
    [](OI_UINT16, OI_UINT8) {},
    [](OI_UINT16, OI_UINT16, OI_UINT16, OI_UINT16) {},
    [](OI_UINT16, OI_UINT8, OI_UINT8) {},
    [](const OI_BYTE* r) { readAll(r, 251); },
    [](const OI_BYTE* r) { readAll(r, 236); },
    [](const OI_BYTE* r) { readAll(r, 179); },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness* harness = new Harness;
    for (OI_UINT32 chip : {2000u, 9u}) {
        harness->SetUp();
        BT_VSC_SelectFamily(chip, &kCallbacks);
        BT_VSC_SetTransportSwitchCallback([](OI_UINT16, OI_UINT8) {});
        OI_BYTE tap = size > 0 ? data[0] & 1 : 0;
        BT_VSC_EnableTapToFixlog(tap, nullptr);
        const size_t n = size > 0xFFFF ? 0xFFFF : size;
        auto event = std::make_unique<OI_BYTE[]>(n ? n : 1);
        if (n) std::memcpy(event.get(), data, n);
        BT_VSC_FilterEvent(event.get(), static_cast<OI_UINT16>(n), 0);
        BT_VSC_Reset();
        harness->TearDown();
    }
    return 0;
}
