// The command path against the virtual controller over a stream socket with H4 framing: the
// controller checks every command's layout and credits, and answers as a controller does.

#include <poll.h>
#include <unistd.h>

#include <cstring>

#include "stack/hci/hci_api.h"
#include "stack/hci/hci_trace.h"
#include "testing/stack/hci_fixture.h"
#include "testing/vcontroller/Air.h"
#include "testing/vcontroller/Controller.h"

namespace {

using hcitest::Bytes;
using hcitest::HciFixture;
namespace vc = zelko::testing::vcontroller;

int hostFd = -1;

// H4 over the socket: the packet type, then the packet.
OI_STATUS h4Send(OI_UINT8 type, OI_UINT16, OI_UINT16) {
    OI_BYTE* p = OI_HciIfc_GetPacket();
    if (!p) return OI_STATUS_OUT_OF_MEMORY;
    size_t n = type == HCI_PACKET_ACL ? 5u + (p[3] | p[4] << 8) : 4u + p[3];
    return ::write(hostFd, p, n) == (ssize_t)n ? OI_HCI_TX_COMPLETE : OI_HCITRANS_IO_ERROR;
}

class HciOnVirtualController : public HciFixture {
  protected:
    void SetUp() override {
        HciFixture::SetUp();
        controller = &air.addController();
        hostFd = controller->openSocketPair();
        ASSERT_GE(hostFd, 0);
        OI_HCIIfc_SetTransportSend(h4Send);
    }
    void TearDown() override {
        ::close(hostFd);
        hostFd = -1;
        HciFixture::TearDown();
    }

    bool readExactly(OI_BYTE* p, size_t n, int timeoutMs) {
        while (n > 0) {
            pollfd pfd = {hostFd, POLLIN, 0};
            if (::poll(&pfd, 1, timeoutMs) <= 0) return false;
            ssize_t r = ::read(hostFd, p, n);
            if (r <= 0) return false;
            p += r;
            n -= (size_t)r;
        }
        return true;
    }

    // Delivers events until `done` holds or nothing comes for a while.
    void pump(const std::function<bool()>& done, int timeoutMs = 2000) {
        while (!done()) {
            OI_BYTE head[3];
            if (!readExactly(head, 1, timeoutMs)) return;
            ASSERT_EQ(head[0], HCI_PACKET_EVENT);
            ASSERT_TRUE(readExactly(head + 1, 2, timeoutMs));
            Bytes ev = {head[1], head[2]};
            ev.resize(2 + head[2]);
            ASSERT_TRUE(readExactly(ev.data() + 2, head[2], timeoutMs));
            events.push_back(ev[0]);
            if (ev[0] == 0x0E) {
                OI_HCI_CommandCompleteReceived(ev.data(), head[2]);
            } else if (ev[0] == 0x0F) {
                OI_HCI_CommandStatusReceived(ev.data(), head[2]);
            } else if (const OI_HCI_EVENT_DESC* d = OI_HCI_GetEventDescriptor(ev[0])) {
                // The keys, found by walking the event's format as the receive path does.
                BD_ADDR addr{};
                OI_UINT16 handle = 0;
                size_t at = 2;
                for (const char* f = d->paramFormat ? d->paramFormat : ""; *f && at < ev.size(); ++f) {
                    if (*f == 'a') {
                        for (int i = 0; i < 6; ++i) addr.addr[i] = ev[at + 5 - i];
                    }
                    if (*f == 'h') handle = (OI_UINT16)(ev[at] | ev[at + 1] << 8);
                    at += hcitest::eventLetterSize(*f);
                }
                OI_HCIExpEvQ_MatchEvent(d, handle, &addr, TRUE);
            }
            runDispatcher();
        }
    }

    vc::Air air;
    vc::Controller* controller = nullptr;
    std::vector<OI_BYTE> events;
};

struct Results {
    static inline OI_STATUS resetStatus = 0xFFFF;
    static inline OI_HCI_LOCAL_VERSION version{};
    static inline BD_ADDR addr{};
    static inline int done = 0;
    static inline std::vector<OI_UINT16> buffers;
    static inline std::string name;
};

TEST_F(HciOnVirtualController, ControllerAcceptsAndAnswersTheCommands) {
    Results::resetStatus = 0xFFFF;
    Results::version = {};
    Results::addr = {};
    Results::done = 0;
    Results::buffers.clear();
    Results::name.clear();
    OI_HCI_SendCommand(OI_HCI_CMD_RESET, [](OI_STATUS s) {
        Results::resetStatus = s;
        ++Results::done;
    });
    OI_HCI_SendCommand(OI_HCI_CMD_READ_LOCAL_VERSION, [](OI_STATUS s, const OI_HCI_LOCAL_VERSION* v) {
        if (s == OI_OK && v) Results::version = *v;
        ++Results::done;
    });
    OI_HCI_SendCommand(OI_HCI_CMD_READ_BD_ADDR, [](OI_STATUS, const BD_ADDR* a) {
        Results::addr = *a;
        ++Results::done;
    });
    OI_HCI_SendCommand(OI_HCI_CMD_READ_BUFFER_SIZE,
                       [](OI_STATUS, OI_UINT16 acl, OI_UINT8 sco, OI_UINT16 aclCount, OI_UINT16 scoCount) {
                           Results::buffers = {acl, sco, aclCount, scoCount};
                           ++Results::done;
                       });
    OI_HCI_ChangeLocalName([](OI_STATUS) { ++Results::done; }, "wrist");
    OI_HCI_ReadLocalName([](OI_STATUS, const char* name) {
        Results::name = name ? name : "";
        ++Results::done;
    });
    EXPECT_EQ(HciCmdQueue_Count(), 5u);  // the rest wait for the controller's credit
    pump([] { return Results::done == 6; });
    EXPECT_EQ(Results::done, 6);
    EXPECT_EQ(Results::resetStatus, OI_OK);
    EXPECT_EQ(Results::version.hciVersion, 0x09);
    EXPECT_EQ(Results::version.manufacturer, 0xFFFF);
    vc::Address a = controller->address();
    for (int i = 0; i < 6; ++i) EXPECT_EQ(Results::addr.addr[i], a.wire[5 - i]);
    EXPECT_EQ(Results::buffers, (std::vector<OI_UINT16>{1021, 64, 8, 8}));
    EXPECT_EQ(Results::name, "wrist");
    EXPECT_EQ(controller->violations(), std::vector<std::string>{});
    EXPECT_EQ(OI_HCIExpEvQ_Count(), 0);
}

TEST_F(HciOnVirtualController, EventCommandCompletesThroughItsFinalEvent) {
    // A page to a device that is not there: Command Status, then a failed Connection Complete.
    static const BD_ADDR absent = {{0x00, 0x1B, 0xDC, 0x0F, 0x0E, 0x0D}};
    ASSERT_EQ(OI_HCI_SendEventCommand(OI_HCI_CMD_CREATE_CONNECTION, &absent, 0xCC18, 1, 0, 0, 1), OI_OK);
    pump([&] { return std::count(events.begin(), events.end(), 0x03) > 0; }, 10000);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], 0x0F);
    EXPECT_EQ(events.back(), 0x03);
    EXPECT_EQ(OI_HCIExpEvQ_Count(), 0);  // matched by the address
    EXPECT_EQ(controller->violations(), std::vector<std::string>{});
}

}  // namespace
