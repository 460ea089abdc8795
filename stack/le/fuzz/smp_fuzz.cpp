// SMP PDUs from a peer on a slave and a master link, with the security owner's answers, our
// own pairing starts and cancellations, the SMP timeout and the links' end in between, so that
// the size and field checks and every state of the opening of a pairing meet any order.
// Each input starts from a fresh stack with SMP registered and root keys set.
//
// Input: records of [kind][length][bytes]; kind % 6 is 0 "an SMP PDU on the slave link", 1 "one
// on the master link", 2 "the owner answers (first byte: which answer, then accept)", 3 "31 s
// pass", 4 "we start pairing (first byte: link and MITM)", 5 "we cancel, or a link goes down, or
// (first byte bit 2) the controller reports encryption (second byte its status), or (bit 3) asks
// for the link's key". The stages and the key distribution are reached with these.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "stack/le/fuzz/le_link_harness.h"
#include "stack/le/le_security.h"
#include "stack/le/le_smp.h"
#include "testing/fuzz/records.h"

namespace {

using lefuzz::connect;
using lefuzz::deliver;
using lefuzz::disconnect;

const LE_SMP_CALLBACKS kOwner = {[](const OI_UINT8*, const OI_UINT8*, OI_UINT16, void*) {}, nullptr,
                                 [](const OI_UINT8*, OI_UINT8, const OI_BYTE*, OI_UINT16, void*) {}, nullptr};
const LE_PAIRING_CALLBACKS kPairing = {[](const OI_UINT8*, OI_UINT8, void*) {}, [](const OI_UINT8*, void*) {},
                                       [](const OI_UINT8*, OI_UINT32, const OI_BYTE*, void*) {}, nullptr};

void answer(const uint8_t* p, size_t n) {
    OI_HCI_CONNECTION* c = LE_GAP_LinkFromHandle(n > 0 && (p[0] & 1) ? 0x41 : 0x40);
    if (!c) return;
    const OI_UINT8 accept = n > 1 ? p[1] : 1;
    LE_SECURITY_KEYS keys{};
    switch ((n > 0 ? p[0] : 0) >> 1 & 3) {
        case 0:
            LE_Security_PairingRequestReply(c->le.leAddress, accept, n > 2 ? p[2] : 1);
            break;
        case 1:
            LE_Security_SecurityRequestReply(c->le.leAddress, accept, &keys);
            break;
        case 2:
            LE_Security_PasskeyReply(c->le.leAddress, n > 2 ? p[2] * 4000u : 0);
            break;
        default:
            LE_Security_CancelPairing(c->le.leAddress);
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lefuzz::Harness* harness = &lefuzz::harness();
    harness->SetUp();
    lefuzz::startHci();
    lefuzz::startLeGap();
    OI_L2CAP_RegisterDefaultConfig();
    OI_ChanMan_Init();
    static const OI_UINT8 kRoot[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    LE_Security_RegisterSmpCallbacks(&kOwner, 2, 32, size > 0 ? data[0] & 1 : 0, 0);
    LE_Security_RegisterPairingCallbacks(&kPairing);
    LE_Security_SetRootKeys(kRoot, kRoot, kRoot, kRoot);
    connect(1, 0x40);
    connect(0, 0x41);

    // The first byte chose Secure Connections above; the records follow it.
    const fuzzrecords::Records records =
        size > 0 ? fuzzrecords::Records(data + 1, size - 1) : fuzzrecords::Records(data, 0);
    for (const fuzzrecords::Record& r : records) {
        const uint8_t kind = r.kind % 6;
        const size_t length = r.length;
        const uint8_t* p = r.bytes;
        switch (kind) {
            case 0:
            case 1:
                if (OI_HCI_CONNECTION* c = LE_GAP_LinkFromHandle(kind == 0 ? 0x40 : 0x41))
                    LE_SMP_Receive(c, length ? p : nullptr, static_cast<OI_UINT16>(length));
                break;
            case 2:
                answer(p, length);
                break;
            case 3:
                harness->advanceMs(31000);
                break;
            case 4:
                if (OI_HCI_CONNECTION* c = LE_GAP_LinkFromHandle(length && (p[0] & 1) ? 0x41 : 0x40))
                    LE_SMP_StartPairing(c, length && (p[0] & 2) ? 1 : 0);
                break;
            default: {
                const OI_UINT8 handle = length && (p[0] & 1) ? 0x41 : 0x40;
                if (length && (p[0] & 4)) {
                    const OI_BYTE event[] = {0x08,   4, static_cast<OI_BYTE>(length > 1 ? p[1] : 0),
                                             handle, 0, 1};
                    deliver(event, sizeof event);
                } else if (length && (p[0] & 8)) {
                    const OI_BYTE event[] = {0x3E, 13, 0x05, handle, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
                    deliver(event, sizeof event);
                } else if (length && (p[0] & 2)) {
                    disconnect(handle);
                    connect(handle == 0x40 ? 1 : 0, handle);
                } else if (OI_HCI_CONNECTION* c = LE_GAP_LinkFromHandle(handle)) {
                    LE_Security_CancelPairing(c->le.leAddress);
                }
                break;
            }
        }
        harness->runDispatcher();
    }
    harness->advanceMs(31000);
    LE_Security_UnregisterPairingCallbacks(&kPairing);
    LE_Security_UnregisterSmpCallbacks(&kOwner);
    OI_ChanMan_Terminate();
    LE_Host_Register(nullptr);
    lefuzz::finish();
    return 0;
}
