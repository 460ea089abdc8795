/*
 * Runs the HCI command layer and the dispatcher on a clock that moves when a test says so, with a
 * transport that stores packets instead of sending them. Commands reach transportSend(), which
 * copies them into the current fixture, and the test answers with commandComplete() or
 * commandStatus(), which build the event and run the dispatcher until it is idle. The clock, the
 * assertion count and the current fixture are globals, because the hooks are plain functions, so
 * one fixture can be active at a time.
 */
#include "testing/stack/hci_fixture.h"

#include <pthread.h>

#include <memory>

#include "stack/core/stack_reset.h"
#include "stack/hci/hci_config.h"
#include "stack/hci/hci_trace.h"
#include "stack/runtime/config.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/fatal.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/seams.h"
#include "testing/stack/case_watchdog.h"

namespace hcitest {

HciFixture* current;

namespace {

// Not set back between cases, so time does not run backwards from one to the next.
OI_UINT64 clockNs = 1000ull * 1000 * 1000 * 1000;  // far from 0, like a host up for a while
int assertionCount;

OI_UINT64 fakeAbsolute(void*) {
    return clockNs;
}

// A ratio of 1 to 1 makes one clock tick one nanosecond, the unit advanceMs() counts in.
void fakeTimebase(void*, OI_UINT32* num, OI_UINT32* den) {
    *num = 1;
    *den = 1;
}

// Returns at once without waiting, as real time plays no part here.
int fakeWait(void*, pthread_cond_t*, pthread_mutex_t*, OI_UINT32) {
    return 0;
}

OI_BOOL haveDriver() {
    return TRUE;
}

OI_STATUS countCapture(OI_UINT32) {
    ++assertionCount;
    return OI_OK;
}

// In Fail mode the packet is refused before it is recorded, so it does not show up in packets.
OI_STATUS transportSend(OI_UINT8 type, OI_UINT16, OI_UINT16) {
    TestTransport& t = current->transport;
    if (t.mode == TestTransport::Fail) return t.failStatus;
    OI_BYTE* p = OI_HciIfc_GetPacket();
    if (p) {
        // The header size includes the type byte. A command has its length in byte 3, so 01 03 0C
        // 00 is kept as 4 bytes; an ACL packet has a 16-bit length in bytes 3 and 4, low byte
        // first.
        size_t header = type == HCI_PACKET_ACL ? 5 : 4;
        size_t length = type == HCI_PACKET_ACL ? (size_t)(p[3] | p[4] << 8) : p[3];
        t.packets.emplace_back(p, p + header + length);
    }
    // In Async mode the send stays open until the test calls sendCompleted().
    return t.mode == TestTransport::SyncComplete ? OI_HCI_TX_COMPLETE : OI_OK;
}

void noTerminate(OI_TERMINATE_KIND, int) {}

}  // namespace

std::vector<OI_UINT16> TestTransport::opcodes() const {
    std::vector<OI_UINT16> out;
    for (const Bytes& p : packets) {
        if (p.size() >= 3 && p[0] == HCI_PACKET_COMMAND) out.push_back((OI_UINT16)(p[1] | p[2] << 8));
    }
    return out;
}

// Before the members of derived fixtures, which may install hooks of their own.
namespace {
// The watchdog of the case whose fixture was made last: from its construction to the end of its
// TearDown, which a fixture's own TearDown reaches last, so a hang anywhere before is caught.
std::unique_ptr<stacktest::CaseWatchdog> caseWatchdog;
}  // namespace

// The watchdog starts before the reset, so that a hang in the reset is caught too.
HciFixture::HciFixture() {
    caseWatchdog = std::make_unique<stacktest::CaseWatchdog>();
    OI_Stack_ResetAll();
}

// The clock and the other hooks go in first, then memory, configuration and dispatcher, then the
// HCI queues, and the ready state last. A failed assertion leaves the rest undone; GoogleTest then
// skips the test body but still calls TearDown().
void HciFixture::SetUp() {
    current = this;
    static const OI_PORT_CLOCK clock = {fakeAbsolute, fakeTimebase, fakeWait, nullptr};
    OI_Port_SetClock(&clock);
    static const OI_SEAM_DRIVER driver = {haveDriver, countCapture};
    OI_Seam_SetDriver(&driver);
    OI_Fatal_SetTerminator(noTerminate);
    OI_Log_SetObserver(onLog, this);
    ASSERT_EQ(OI_MEMMGR_Init(nullptr), OI_OK);
    OI_ConfigTable_Init();
    OI_HCI_RegisterDefaultConfig();
    OI_Dispatch_Init(nullptr, [](OI_UINT32) {});

    // What the HCI initialisation sets up before the chain runs.
    OI_HCI_ResetConnectionLists();
    OI_HCIAPI_ResetState();
    OI_HCI_ResetSupportedCommands();
    ASSERT_EQ(OI_HCIExpEvQ_Init(), OI_OK);
    ASSERT_EQ(HciCmdQueue_Init(), OI_OK);
    OI_HCIIfc_SetTransportSend(transportSend);
    OI_InitFlags_Set(OI_MODULE_HCI, TRUE);
    OI_HCI_SetState(OI_HCI_STATE_READY);
    // Cleared last, so that assertions raised during the set-up do not count for the case.
    assertionCount = 0;
}

// The transport hook is removed before current is cleared, because transportSend() uses current
// without a check.
void HciFixture::TearDown() {
    OI_InitFlags_Set(OI_MODULE_HCI, FALSE);
    OI_HCIIfc_SetTransportSend(nullptr);
    OI_Dispatch_Terminate();
    OI_MEMMGR_Terminate();
    OI_InitFlags_ClearAll();
    OI_Log_SetObserver(nullptr, nullptr);
    OI_Fatal_SetTerminator(nullptr);
    OI_Seam_ResetAll();
    OI_Port_SetClock(nullptr);
    current = nullptr;
    OI_Stack_ResetAll();
    caseWatchdog.reset();
}

// Repeats until a pass finds nothing to do, so work queued by a callback runs as well.
void HciFixture::runDispatcher() {
    while (OI_Dispatch_Run() > 0) {
    }
}

void HciFixture::advanceMs(OI_UINT64 ms) {
    // In steps of one tick, so that timers re-armed on the way fire when they are due.
    for (OI_UINT64 done = 0; done < ms; done += 100) {
        // 250 ms go by as 100, 100 and 50; 0 ms does nothing, not even a dispatcher run.
        clockNs += OI_MIN((OI_UINT64)100, ms - done) * 1000 * 1000;
        runDispatcher();
    }
}

// The parameter length counts credits, opcode (two bytes), status and ret. Opcode 0x0C03 with
// status 0 and no ret gives 0E 04 01 03 0C 00, and the length handed on leaves out the first two
// bytes.
void HciFixture::commandComplete(OI_UINT16 opcode, OI_UINT8 status, const Bytes& ret, OI_UINT8 credits) {
    Bytes ev = {0x0E, (OI_BYTE)(4 + ret.size()), credits, (OI_BYTE)opcode, (OI_BYTE)(opcode >> 8), status};
    ev.insert(ev.end(), ret.begin(), ret.end());
    OI_HCI_CommandCompleteReceived(ev.data(), (OI_UINT16)(ev.size() - 2));
    runDispatcher();
}

void HciFixture::commandStatus(OI_UINT16 opcode, OI_UINT8 status, OI_UINT8 credits) {
    // Here the status comes before the credits, unlike in a command complete event.
    Bytes ev = {0x0F, 4, status, credits, (OI_BYTE)opcode, (OI_BYTE)(opcode >> 8)};
    OI_HCI_CommandStatusReceived(ev.data(), 4);
    runDispatcher();
}

void HciFixture::sendCompleted() {
    HciCmdQueue_TransportReady();
    runDispatcher();
}

int HciFixture::assertions() const {
    return assertionCount;
}

bool HciFixture::logged(const std::string& text) const {
    for (const std::string& l : logs) {
        if (l.find(text) != std::string::npos) return true;
    }
    return false;
}

bool HciFixture::loggedWithStatus(const std::string& text, OI_STATUS status) const {
    for (const auto& [line, s] : statusLogs) {
        if (s == status && line.find(text) != std::string::npos) return true;
    }
    return false;
}

void HciFixture::onLog(void* self, const OI_LOG_RECORD* record) {
    static_cast<HciFixture*>(self)->logs.push_back(record->text);
    if (record->hasStatus) static_cast<HciFixture*>(self)->statusLogs.emplace_back(record->text, record->status);
}

}  // namespace hcitest
