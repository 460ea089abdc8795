// SMP against a raw SMP peer over the virtual air: the opening of a pairing in both roles, the
// checks of Pairing Request and Response fields, PDUs in the wrong role or state, the daemon's
// answers, the key distributions settled, Pairing Failed both ways and the SMP timeout; and the
// association method table. Peer verbs: "smpraw" (the peer takes CID 6 for itself), "smppdu
// HEX" (one SMP PDU to us); peer events "smp HEX".

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <istream>

#include "stack/l2cap/chanman.h"
#include "stack/l2cap/l2cap_api.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_security.h"
#include "stack/le/le_smp.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/mbuf.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/two_stack_fixture.h"

namespace {

using l2captest::Bytes;

// ---- The raw peer ----------------------------------------------------------------------------

void peerReceive(OI_HCI_CONNECTION*, const OI_BYTE* data, OI_UINT16 length) {
    l2captest::recorder.events.push_back("smp " + l2captest::hex(data, length));
}

bool peerServe(const std::string& verb, std::istream& in, const BD_ADDR& target, std::vector<std::string>& out) {
    if (verb == "smpraw") {
        OI_L2CAP_CHANNEL* channel = nullptr;
        out.push_back("status " +
                      std::to_string(OI_ChanMan_AllocateFixedChannel(LE_SMP_CID, 2, 8, 8, &channel, peerReceive)));
        return true;
    }
    if (verb != "smppdu") return false;
    std::string word;
    in >> word;
    Bytes pdu = l2captest::unhex(word);
    const std::vector<OI_UINT8> a = l2captest::leAddressOf(target);
    OI_HCI_CONNECTION* le = OI_HCI_LeConnectionFromAddr(a.data());
    OI_STATUS s = OI_STATUS_NOT_CONNECTED;
    if (le) {
        OI_MBUF* mbuf = OI_MBUF_Wrap(pdu.data(), static_cast<OI_UINT16>(pdu.size()), MBUF_COPY);
        s = OI_L2CAP_WriteMBUF(nullptr, LE_SMP_CID, le, mbuf, FALSE);
        OI_MBUF_Free(mbuf);
    }
    out.push_back("status " + std::to_string(s));
    return true;
}

const l2captest::PeerVerbs kVerbs = {nullptr, peerServe};
const bool kRegistered = l2captest::addPeerVerbs(&kVerbs);

// ---- Our security owner ----------------------------------------------------------------------

std::vector<std::string> owned;  // what our owner heard (stack lock)
OI_UINT8 acceptPairing = 1;      // the owner's answer to a Pairing Request

struct Address {
    OI_UINT8 bytes[OI_LE_ADDR_SIZE];
};

void answerPairing(OI_DISPATCH_ARG* arg) {
    const Address a = Dispatch_GetArg(arg, Address);
    LE_Security_PairingRequestReply(a.bytes, acceptPairing, 0x01);
}

void answerSecurity(OI_DISPATCH_ARG* arg) {
    const Address a = Dispatch_GetArg(arg, Address);
    LE_SECURITY_KEYS none{};
    LE_Security_SecurityRequestReply(a.bytes, 1, &none);
}

void post(DISPATCH_CB_FUNC fn, const OI_UINT8* address) {
    Address a;
    std::memcpy(a.bytes, address, OI_LE_ADDR_SIZE);
    OI_DISPATCH_ARG arg;
    Dispatch_SetArg(arg, a);
    OI_Dispatch_RegisterFunc(fn, &arg, nullptr);
}

// No keysRequest: a new master link asks for no encryption and goes straight on.
const LE_SMP_CALLBACKS kOwner = {
    [](const OI_UINT8*, const OI_UINT8*, OI_UINT16, void*) {},
    nullptr,
    [](const OI_UINT8*, OI_UINT8, const OI_BYTE*, OI_UINT16, void*) {},
    nullptr,
};

const LE_PAIRING_CALLBACKS kPairing = {
    [](const OI_UINT8* a, OI_UINT8 mitm, void*) {
        owned.push_back("security " + std::to_string(mitm));
        post(answerSecurity, a);
    },
    [](const OI_UINT8* a, void*) {
        owned.push_back("pairing");
        post(answerPairing, a);
    },
    [](const OI_UINT8*, OI_UINT32 kind, const OI_BYTE*, void*) { owned.push_back("user " + std::to_string(kind)); },
    nullptr,
};

void completed(const OI_UINT8*, const OI_UINT8*, OI_STATUS status, void*) {
    owned.push_back("completed " + std::to_string(status));
}
const LE_SECURITY_CALLBACKS kListener = {nullptr, completed, nullptr};

class SmpAir : public l2captest::TwoStackFixture {
  public:
    SmpAir() { withLe = true; }
    void SetUp() override {
        (void)kRegistered;
        owned.clear();
        acceptPairing = 1;
        TwoStackFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(peer("smpraw"), (std::vector<std::string>{"status 0"}));
        OI_StackLock();
        static const OI_UINT8 kRoot[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        EXPECT_EQ(LE_Security_RegisterSmpCallbacks(&kOwner, 1, 16, 0, 0), OI_OK);
        EXPECT_EQ(LE_Security_RegisterPairingCallbacks(&kPairing), OI_OK);
        EXPECT_EQ(LE_Security_RegisterCallbacks(&kListener), OI_OK);
        EXPECT_EQ(LE_Security_SetRootKeys(kRoot, kRoot, kRoot, kRoot), OI_OK);
        OI_StackUnlock();
    }
    void TearDown() override {
        OI_StackLock();
        LE_Security_UnregisterCallbacks(&kListener);
        LE_Security_UnregisterPairingCallbacks(&kPairing);
        LE_Security_UnregisterSmpCallbacks(&kOwner);
        OI_StackUnlock();
        TwoStackFixture::TearDown();
    }
    OI_HCI_CONNECTION* connect(OI_UINT8 ourRole) {
        if (ourRole == 0) {
            EXPECT_EQ(peer("adv on"), (std::vector<std::string>{"status 0"}));
            const std::vector<OI_UINT8> a = l2captest::leAddressOf(peerAddr);
            OI_StackLock();
            EXPECT_EQ(LE_GAP_CreateConnection(a.data(), 0x60, 0x30, 24, 0, 12), OI_OK);
            OI_StackUnlock();
        } else {
            OI_StackLock();
            EXPECT_EQ(l2captest::advertiseRaw(true), OI_OK);
            OI_StackUnlock();
            EXPECT_EQ(peer("leconnect"), (std::vector<std::string>{"status 0"}));
        }
        EXPECT_TRUE(waitOurs("leready ", 10000));
        EXPECT_FALSE(waitPeer("leready ", 10000).empty());
        return ourLeLink();
    }
    // Sends one PDU from the peer; the next SMP PDU the peer receives ("" when none comes).
    std::string ask(const std::string& pdu, int realMs = 5000) {
        EXPECT_EQ(peer("smppdu " + pdu), (std::vector<std::string>{"status 0"})) << pdu;
        return next(realMs);
    }
    std::string next(int realMs = 5000) {
        const std::string l = waitPeer("smp ", realMs);
        return l.empty() ? "" : l.substr(4);
    }
    bool heard(const std::string& line) {
        return waitOursUntil([&] { return std::find(owned.begin(), owned.end(), line) != owned.end(); }, 5000);
    }
    void clearOwned() {
        OI_StackLock();
        owned.clear();
        OI_StackUnlock();
    }
};

TEST(SmpMethod, TheIoCapabilitiesPickTheMethod) {
    struct Case {
        OI_UINT8 initiator, responder;
        bool sc, mitm, oob;
        OI_UINT8 method;
    } cases[] = {
        {1, 1, false, true, false, SMP_JUST_WORKS},            // both DisplayYesNo, legacy
        {1, 1, true, true, false, SMP_NUMERIC_COMPARISON},     // the same with Secure Connections
        {4, 4, true, true, false, SMP_NUMERIC_COMPARISON},
        {4, 4, false, true, false, SMP_PASSKEY_INITIATOR_DISPLAYS},
        {0, 2, false, true, false, SMP_PASSKEY_INITIATOR_DISPLAYS},
        {2, 0, true, true, false, SMP_PASSKEY_INITIATOR_INPUTS},
        {2, 2, false, true, false, SMP_PASSKEY_BOTH_INPUT},
        {4, 2, true, true, false, SMP_PASSKEY_INITIATOR_DISPLAYS},
        {3, 4, true, true, false, SMP_JUST_WORKS},             // NoInputNoOutput on either side
        {2, 3, false, true, false, SMP_JUST_WORKS},
        {2, 2, false, false, false, SMP_JUST_WORKS},           // nobody asks for MITM
        {2, 2, true, true, true, SMP_OOB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.initiator) + "/" + std::to_string(c.responder));
        EXPECT_EQ(LE_SMP_ChooseMethod(c.initiator, c.responder, c.sc, c.mitm, c.oob), c.method);
    }
    EXPECT_EQ(LE_SMP_ReasonToStatus(1), OI_LE_SECURITY_PASSKEY_ENTRY_FAILED);
    EXPECT_EQ(LE_SMP_ReasonToStatus(4), OI_LE_SECURITY_CONFIRM_VALUE_FAILED);
    EXPECT_EQ(LE_SMP_ReasonToStatus(5), OI_LE_SECURITY_PAIRING_NOT_SUPPORTED);
    EXPECT_EQ(LE_SMP_ReasonToStatus(8), OI_LE_SECURITY_UNSPECIFIED_REASON);
    EXPECT_EQ(LE_SMP_ReasonToStatus(12), OI_LE_SECURITY_NUM_COMPARISON_FAILED);
    EXPECT_EQ(LE_SMP_ReasonToStatus(0xF0), OI_LE_SECURITY_ALREADY_PAIRED);
    EXPECT_EQ(LE_SMP_ReasonToStatus(13), OI_LE_SECURITY_ERROR_FAIL);
}

TEST_F(SmpAir, ASlaveChecksThePairingRequestsFields) {
    ASSERT_NE(connect(1), nullptr);
    struct Case {
        const char* name;
        const char* request;
        const char* answer;
    } cases[] = {
        {"maximum key size 6", "010300000607 07", "0506"},
        {"IO capability 5", "01050000100303", "0503"},
        {"OOB flag 2", "01030200100303", "0508"},
        {"key distribution above 15", "01030000101003", "0508"},
        {"a short request", "0103000010", "0508"},
        {"a Pairing Response to a slave", "02030000100303", "0508"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string request = c.request;
        request.erase(std::remove(request.begin(), request.end(), ' '), request.end());
        EXPECT_EQ(ask(request), c.answer);
    }
    // Maximum key size 17 counts as 16; reserved AuthReq bits are only logged. The owner
    // accepts; our response offers only the keys we distribute.
    OI_StackLock();
    LE_SMP_SetLocalKeyDistribution(1);
    OI_StackUnlock();
    EXPECT_EQ(ask("01030040110303"), "02030001100301");
    EXPECT_TRUE(heard("pairing"));
    EXPECT_TRUE(heard("user 0")) << "Just Works asks the user to confirm";
    // A second Pairing Request during this pairing ends it.
    EXPECT_EQ(ask("01030000100303"), "0508");
    EXPECT_TRUE(heard("completed " + std::to_string(OI_LE_SECURITY_UNSPECIFIED_REASON)));
    // Unknown opcodes and a Pairing Failed without a pairing go unanswered.
    ASSERT_EQ(peer("smppdu 0e00"), (std::vector<std::string>{"status 0"}));
    ASSERT_EQ(peer("smppdu 0f"), (std::vector<std::string>{"status 0"}));
    ASSERT_EQ(peer("smppdu 0508"), (std::vector<std::string>{"status 0"}));
    // Stage PDUs without a pairing are refused.
    EXPECT_EQ(ask("03" + std::string(32, '0')), "0508");
}

TEST_F(SmpAir, TheOwnerTurnsAPairingDownOrLetsItTimeOut) {
    ASSERT_NE(connect(1), nullptr);
    OI_StackLock();
    acceptPairing = 0;
    OI_StackUnlock();
    EXPECT_EQ(ask("01030000100303"), "0508");
    EXPECT_TRUE(heard("completed " + std::to_string(OI_LE_SECURITY_UNSPECIFIED_REASON)));

    // Accepted, then the peer goes silent: 30 s after our response the pairing ends, reported
    // as the user's silence since nobody answered the confirmation.
    clearOwned();
    OI_StackLock();
    acceptPairing = 1;
    OI_StackUnlock();
    autoTick = false;
    EXPECT_EQ(ask("01030000100303"), "02030001100303");
    ASSERT_TRUE(heard("user 0"));
    OI_StackLock();
    advanceMs(29000);
    EXPECT_TRUE(owned.size() == 2 && owned.back() == "user 0") << "still pairing after 29 s";
    OI_StackUnlock();
    OI_StackLock();
    advanceMs(2000);
    OI_StackUnlock();
    EXPECT_TRUE(heard("completed " + std::to_string(OI_LE_SECURITY_TIMEOUT_USER_RSP)));

    // The peer's Pairing Failed ends a pairing with the status its reason stands for.
    clearOwned();
    EXPECT_EQ(ask("01030000100303"), "02030001100303");
    ASSERT_EQ(peer("smppdu 0503"), (std::vector<std::string>{"status 0"}));
    EXPECT_TRUE(heard("completed " + std::to_string(OI_LE_SECURITY_AUTH_REQUIREMENT)));
}

TEST_F(SmpAir, AMasterPairsAndChecksTheResponse) {
    OI_HCI_CONNECTION* link = connect(0);
    ASSERT_NE(link, nullptr);
    OI_StackLock();
    LE_SMP_SetLocalKeyDistribution(1);
    EXPECT_EQ(LE_SMP_StartPairing(link, 0), OI_OK);
    EXPECT_EQ(LE_SMP_StartPairing(link, 0), OI_LE_SECURITY_IN_PROGRESS);
    OI_StackUnlock();
    // NoInputNoOutput, no OOB, bonding, key size 16, we give EncKey and ask for both keys.
    EXPECT_EQ(next(), "01030001100103");
    // A response that offers more than we asked: we send only what we offered.
    EXPECT_EQ(ask("02030000100700", 500), "") << "legacy Just Works waits for the user";
    EXPECT_TRUE(heard("user 0"));
    OI_StackLock();
    const LE_SMP_PAIRING_RECORD* r = link->le.smpPairing;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->keysToSend, 1) << "only the keys our request offered";
    EXPECT_EQ(r->keysToReceive, 0);
    EXPECT_EQ(r->STKGENMethod, SMP_JUST_WORKS);
    EXPECT_EQ(LE_Security_CancelPairing(link->le.leAddress), OI_OK);
    OI_StackUnlock();
    EXPECT_EQ(next(), "0508");
    EXPECT_TRUE(heard("completed " + std::to_string(OI_LE_SECURITY_UNSPECIFIED_REASON)));

    // A response with a key size below 7 is refused with reason 6; one without a request with 8.
    clearOwned();
    OI_StackLock();
    EXPECT_EQ(LE_SMP_StartPairing(link, 1), OI_OK);
    OI_StackUnlock();
    EXPECT_EQ(next(), "01030005100103");
    EXPECT_EQ(ask("02030000060303"), "0506");
    EXPECT_TRUE(heard("completed " + std::to_string(OI_LE_SECURITY_ENCYPRTION_KEY_SIZE)));
    EXPECT_EQ(ask("02030000100303"), "0508");
    // A peer's Security Request: the owner hears it and accepts; without keys we pair.
    EXPECT_EQ(ask("0b05"), "01030005100103");
    EXPECT_TRUE(heard("security 1"));
}

TEST_F(SmpAir, ASlaveStartsWithASecurityRequest) {
    OI_HCI_CONNECTION* link = connect(1);
    ASSERT_NE(link, nullptr);
    OI_StackLock();
    EXPECT_EQ(LE_SMP_StartPairing(link, 1), OI_OK);
    EXPECT_EQ(LE_Security_PasskeyReply(link->le.leAddress, 1000000), OI_STATUS_INVALID_PARAMETERS);
    OI_StackUnlock();
    EXPECT_EQ(next(), "0b05");
    // A Security Request from a master makes our slave try to pair, which only a master may.
    EXPECT_EQ(ask("0b01", 500), "") << "one pairing record at a time: ignored";
}

}  // namespace
