// The HCI command path and the packet logger.
//
// BM_CommandRoundTrip: one command through OI_HCI_SendCommand, the queue and the API module
// to a transport that takes the bytes synchronously, then its Command Complete back through
// the expected-event queue to the caller's callback. run.sh sets it beside the time the same
// bytes take on a 3 Mbit/s H4 UART, the fastest link the controller has.
//
// BM_Trace*: the logger's cost per record with no destination (should be next to the empty
// call beside it) and with a trace file open.

#include <benchmark/benchmark.h>

#include <cstring>

#include "stack/hci/hci_api.h"
#include "stack/hci/hci_cmd.h"
#include "stack/hci/hci_config.h"
#include "stack/hci/hci_connection.h"
#include "stack/hci/hci_expev.h"
#include "stack/hci/hci_trace.h"
#include "stack/runtime/config.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/osport.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

OI_BYTE sink[300];
long completions;

OI_STATUS copyingTransport(OI_UINT8, OI_UINT16, OI_UINT16 length) {
    OI_HciIfc_CopyPayload(sink);
    benchmark::DoNotOptimize(sink[length ? length - 1 : 0]);
    return OI_HCI_TX_COMPLETE;
}

void onComplete(OI_STATUS) {
    ++completions;
}

struct Stack {
    Stack() {
        OI_MEMMGR_Init(nullptr);
        OI_ConfigTable_Init();
        OI_HCI_RegisterDefaultConfig();
        OI_Dispatch_Init(nullptr, [](OI_UINT32) {});
        OI_HCI_ResetConnectionLists();
        OI_HCIAPI_ResetState();
        OI_HCI_ResetSupportedCommands();
        OI_HCIExpEvQ_Init();
        HciCmdQueue_Init();
        OI_HCIIfc_SetTransportSend(copyingTransport);
        OI_InitFlags_Set(OI_MODULE_HCI, TRUE);
        OI_HCI_SetState(OI_HCI_STATE_READY);
    }
    ~Stack() {
        OI_InitFlags_Set(OI_MODULE_HCI, FALSE);
        OI_Dispatch_Terminate();
        OI_MEMMGR_Terminate();
        OI_InitFlags_ClearAll();
    }
};

void BM_CommandRoundTrip(benchmark::State& state) {
    Stack stack;
    const OI_BYTE complete[] = {0x0E, 0x04, 0x01, 0x1A, 0x0C, 0x00};
    completions = 0;
    for (auto _ : state) {
        OI_HCI_SendCommand(OI_HCI_CMD_WRITE_SCAN_ENABLE, onComplete, 3);
        OI_HCI_CommandCompleteReceived(complete, 4);
        OI_Dispatch_Run();
    }
    if (completions != (long)state.iterations()) state.SkipWithError("commands were lost");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommandRoundTrip);

__attribute__((noinline)) void emptyCall(OI_UINT16 header, const OI_BYTE* data, OI_UINT16 n, OI_UINT8 type) {
    benchmark::DoNotOptimize(header);
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(type);
}

const OI_BYTE kAcl[64] = {0x40, 0x00, 0x3C, 0x00, 0x38, 0x00, 0x04, 0x00};

void BM_EmptyCall(benchmark::State& state) {
    for (auto _ : state) emptyCall(0x0040, kAcl, sizeof kAcl, HCI_PACKET_ACL);
}
BENCHMARK(BM_EmptyCall);

void BM_TraceOff(benchmark::State& state) {
    for (auto _ : state) HciTrace_LogHciPacket(0x0040, kAcl, sizeof kAcl, HCI_PACKET_ACL);
}
BENCHMARK(BM_TraceOff);

void BM_TraceOn(benchmark::State& state) {
    zelko::testing::ScratchRoot root;
    HciTrace_Init((root.path() + "/bench.trlg").c_str());
    HciTrace_SetConfig(FALSE, FALSE, 1u << 30, 5);
    HciTrace_StartLogging();
    int n = 0;
    for (auto _ : state) {
        HciTrace_LogHciPacket(0x0040, kAcl, sizeof kAcl, HCI_PACKET_ACL);
        // Keep the queue from growing without bound: wait for the writer now and then.
        if (++n % 4096 == 0) HciTrace_Flush();
    }
    HciTrace_Flush();
    HciTrace_Terminate();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TraceOn);

}  // namespace

BENCHMARK_MAIN();
