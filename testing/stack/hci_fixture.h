#pragma once

// What the HCI tests share: a stack environment on an injected clock (memory zone,
// configuration, dispatcher), the HCI layer's set-up, a test transport that records every
// packet that would go to the controller and feeds back events, and observers for the log and
// the assertion hook.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "stack/hci/hci_api.h"
#include "stack/hci/hci_cmd.h"
#include "stack/hci/hci_connection.h"
#include "stack/hci/hci_expev.h"
#include "stack/runtime/debug.h"
#include "testing/scratch/ScratchRoot.h"

namespace hcitest {

using Bytes = std::vector<OI_BYTE>;

// The test transport: accepts packets and keeps them whole (type, header, length, payload).
struct TestTransport {
    enum Mode { Async, SyncComplete, Fail };
    Mode mode = SyncComplete;
    OI_STATUS failStatus = OI_HCITRANS_IO_ERROR;
    std::vector<Bytes> packets;
    // The commands' opcodes in the order they went out.
    std::vector<OI_UINT16> opcodes() const;
};

class HciFixture : public ::testing::Test {
  public:
    // Every case starts and ends with the stack as loaded (OI_Stack_ResetAll).
    HciFixture();
    void SetUp() override;
    void TearDown() override;

    // The HCI layer ready (state 2) or in another state.
    void setState(OI_UINT8 state) { OI_HCI_SetState(state); }
    // Moves the injected clock on and runs what became due.
    void advanceMs(OI_UINT64 ms);
    void runDispatcher();

    // Controller answers, delivered as the receive path would.
    void commandComplete(OI_UINT16 opcode, OI_UINT8 status, const Bytes& ret = {}, OI_UINT8 credits = 1);
    void commandStatus(OI_UINT16 opcode, OI_UINT8 status, OI_UINT8 credits = 1);
    // The transport reports the end of an asynchronous command send.
    void sendCompleted();

    int assertions() const;
    bool logged(const std::string& text) const;
    // A record containing `text` was logged with that status.
    bool loggedWithStatus(const std::string& text, OI_STATUS status) const;

    zelko::testing::ScratchRoot root;
    TestTransport transport;
    std::vector<std::string> logs;
    std::vector<std::pair<std::string, OI_STATUS>> statusLogs;  // the records that carry a status

  private:
    static void onLog(void* self, const OI_LOG_RECORD* record);
};

extern HciFixture* current;

// Bytes a letter of an event parameter format stands for (0: not a format letter).
inline OI_UINT16 eventLetterSize(char c) {
    switch (c) {
        case 's':
        case '1':
        case 't':
            return 1;
        case 'h':
        case '2':
            return 2;
        case '3':
            return 3;
        case '4':
            return 4;
        case 'a':
            return 6;
        case '8':
        case 'f':
            return 8;
        case 'c':
            return 10;
        case 'k':
            return 16;
        case 'n':
            return 248;
        default:
            return 0;
    }
}

}  // namespace hcitest
