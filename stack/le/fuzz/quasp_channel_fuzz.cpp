// Frames of the Quasp channel (bytes from the air) on two classic links, with the exchange's
// starts, the accessory's fixed channels being reported, the time-out and new tables in
// between, so that the opcode table and every state meet any order. Each input starts from a
// fresh stack with the channel set up and a table that holds the first link's accessory.
//
// Input: records of [kind][length][bytes]; kind % 5 is 0 "a frame on the accessory's link",
// 1 "a frame on another link", 2 "we start an exchange (first byte: which link)", 3 "3 s pass",
// 4 "the accessory's fixed channels are reported (first byte odd: the table is replaced first)".

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "stack/classic/devmgr.h"
#include "stack/classic/devmgr_internal.h"
#include "stack/classic/secmgr.h"
#include "stack/hci/hci_api.h"
#include "stack/hci/hci_connection.h"
#include "stack/hci/hci_init.h"
#include "stack/hci/hci_recv.h"
#include "stack/l2cap/chanman.h"
#include "stack/l2cap/connectman.h"
#include "stack/l2cap/l2cap_init.h"
#include "stack/l2cap/l2cap_queue.h"
#include "stack/l2cap/sar.h"
#include "stack/le/le_quasp.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/fuzz/records.h"
#include "testing/stack/hci_fixture.h"

namespace {

struct Harness : hcitest::HciFixture {
    void TestBody() override {}
};

const BD_ADDR kAccessory = {{0x10, 0x11, 0x12, 0x13, 0x14, 0x15}};
const BD_ADDR kOther = {{0x20, 0x21, 0x22, 0x23, 0x24, 0x25}};

QSP_HINT_ENTRY table[2];
OI_UINT32 completed;

const QSP_CALLBACKS kCallbacks = {
    [](const BD_ADDR*, const OI_BYTE*, const OI_BYTE*, OI_UINT32, const OI_BYTE*) { ++completed; },
};

void fillTable() {
    for (int i = 0; i < 2; ++i) {
        table[i] = QSP_HINT_ENTRY{};
        table[i].address = i == 0 ? kAccessory : kOther;
        std::memset(table[i].hint, 0xD7 + i, sizeof table[i].hint);
        std::memset(table[i].accessoryKey, 0x5A + i, sizeof table[i].accessoryKey);
        table[i].ratchetCounter = 3;
    }
}

OI_HCI_CONNECTION* link(const BD_ADDR& addr, OI_UINT16 handle) {
    OI_HCI_CONNECTION* c = OI_HCI_AllocAclConnection(&addr, OI_HCI_CONNECTED);
    if (!c) return nullptr;
    c->lmHandle = handle;
    OI_L2CAP_AllocRxBuffer(c);
    return c;
}

void reportFixedChannels(const BD_ADDR& addr) {
    OI_BYTE mask[8] = {};
    mask[QSP_FIXED_CHANNEL_BIT / 8] = 1u << (QSP_FIXED_CHANNEL_BIT % 8);
    infoResponseCallback(&addr, 0, 3, mask, sizeof mask, OI_OK);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness* harness = new Harness;
    harness->SetUp();
    // The transmit queue's thread takes the stack lock to send.
    OI_StackLock();
    OI_HCIRecv_Init();
    OI_HCI_SetCommandCredits(250);
    devmgr = DEVMGR_STATE{};
    OI_DEVMGR_RegisterDefaultConfig();
    OI_DEVMGR_Init(nullptr);
    OI_L2CAP_RegisterDefaultConfig();
    // The channel table, the receive side and the transmit queues: the frames we send go out
    // to the harness's transport.
    OI_ChanMan_Init();
    Sar_Init();
    Queue_Init();
    OI_HCI_CONNECTION* links[2] = {link(kAccessory, 0x10), link(kOther, 0x11)};
    completed = 0;
    fillTable();
    QSP_Init();
    QSP_SetCallbacks(&kCallbacks);
    QSP_SetHintTable(table, 1);

    for (const fuzzrecords::Record& r : fuzzrecords::Records(data, size)) {
        const uint8_t kind = r.kind % 5;
        const size_t length = r.length;
        const uint8_t* p = r.bytes;
        switch (kind) {
            case 0:
            case 1:
                if (links[kind]) QSP_Receive(links[kind], length ? p : nullptr, static_cast<OI_UINT16>(length));
                break;
            case 2: QSP_StartPairing(length && (p[0] & 1) ? &kOther : &kAccessory); break;
            case 3: harness->advanceMs(3000); break;
            default:
                if (length && (p[0] & 1)) QSP_SetHintTable(table, static_cast<OI_UINT8>(1 + (p[0] >> 1 & 1)));
                reportFixedChannels(length && (p[0] & 2) ? kOther : kAccessory);
                break;
        }
        harness->runDispatcher();
        // No success without a key derived for the peer it was run with.
        OI_LINK_KEY_INFO key{};
        if (QSP_GetState() == QSP_STATE_FINISHED && !QSP_GetDerivedLinkKey(&kAccessory, &key) &&
            !QSP_GetDerivedLinkKey(&kOther, &key))
            __builtin_trap();
    }
    harness->advanceMs(3000);
    QSP_Deinit();
    OI_L2CAP_TerminateTxLoop();
    OI_StackUnlock();
    harness->TearDown();
    harness->logs.clear();
    harness->transport.packets.clear();
    return 0;
}
