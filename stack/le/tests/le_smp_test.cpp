// SMP against a raw SMP peer over the virtual air: the opening of a pairing in both roles, the
// checks of Pairing Request and Response fields, PDUs in the wrong role or state, the daemon's
// answers, the key distributions settled, Pairing Failed both ways and the SMP timeout; and the
// association method table; the stages and key distribution against a peer that this test
// plays PDU by PDU (its values computed here with the same toolbox). Peer verbs: "smpraw" (the
// peer takes CID 6 for itself), "smppdu HEX" (one SMP PDU to us), "smpencrypt KEY" (the peer,
// as master, encrypts with that key, zero EDIV and Rand); peer events "smp HEX".

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <istream>

#include "stack/l2cap/chanman.h"
#include "stack/l2cap/l2cap_api.h"
#include "stack/l2cap/sar.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_security.h"
#include "stack/le/le_smp.h"
#include "stack/le/le_smp_crypto.h"
#include "stack/le/tests/le_connect.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/mbuf.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/stack_lock.h"
#include "testing/stack/two_stack_fixture.h"

namespace {

using l2captest::Bytes;

// ---- The raw peer ----------------------------------------------------------------------------

void peerReceive(OI_HCI_CONNECTION*, const OI_BYTE* data, OI_UINT16 length) {
    l2captest::recorder.events.push_back("smp " + l2captest::hex(data, length));
}

bool peerServe(const std::string& verb, std::istream& in, const BD_ADDR& target,
               std::vector<std::string>& out) {
    if (verb == "smpraw") {
        OI_L2CAP_CHANNEL* channel = nullptr;
        out.push_back("status " + std::to_string(OI_ChanMan_AllocateFixedChannel(LE_SMP_CID, 2, 8, 8,
                                                                                 &channel, peerReceive)));
        return true;
    }
    if (verb == "smpencrypt") {
        std::string key;
        in >> key;
        const Bytes k = l2captest::unhex(key);
        const std::vector<OI_UINT8> a = l2captest::leAddressOf(target);
        OI_HCI_CONNECTION* le = OI_HCI_LeConnectionFromAddr(a.data());
        static const OI_UINT8 kZero[8] = {};
        out.push_back("status " + std::to_string(le && k.size() == 16 ? LE_Security_StartEncryption(
                                                                            le, kZero, 0, k.data(), 16, 0)
                                                                      : OI_STATUS_NOT_CONNECTED));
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
        // Room for our Pairing Public Key in the link's receive buffer.
        OI_Sar_SetMTU(le);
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
    [](const OI_UINT8*, OI_UINT8 type, const OI_BYTE* data, OI_UINT16 length, void*) {
        owned.push_back("key " + std::to_string(type) + " " + l2captest::hex(data, length));
    },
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
    [](const OI_UINT8*, OI_UINT32 kind, const OI_BYTE*, void*) {
        owned.push_back("user " + std::to_string(kind));
    },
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
        EXPECT_EQ(LE_Security_RegisterSmpCallbacks(&kOwner, 1, 16, secureConnections, 0), OI_OK);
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
    OI_HCI_CONNECTION* connect(OI_UINT8 ourRole) { return letest::connectLe(*this, ourRole, 10000); }
    // Sends one PDU from the peer; the next SMP PDU the peer receives ("" when none comes).
    std::string ask(const std::string& pdu, int realMs = 5000) {
        EXPECT_EQ(peer("smppdu " + pdu), (std::vector<std::string>{"status 0"})) << pdu;
        return next(realMs);
    }
    std::string next(int realMs = 5000) {
        const std::string l = waitPeer("smp ", realMs);
        return l.empty() ? "" : l.substr(4);
    }
    OI_UINT8 secureConnections = 0;
    bool heard(const std::string& line) {
        return waitOursUntil([&] { return std::find(owned.begin(), owned.end(), line) != owned.end(); },
                             5000);
    }
    void clearOwned() {
        OI_StackLock();
        owned.clear();
        OI_StackUnlock();
    }
    size_t ownedCount(const std::string& line) {
        OI_StackLock();
        const size_t n = static_cast<size_t>(std::count(owned.begin(), owned.end(), line));
        OI_StackUnlock();
        return n;
    }
    bool ownedAny(const std::string& prefix) {
        OI_StackLock();
        const bool any = std::any_of(owned.begin(), owned.end(),
                                     [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
        OI_StackUnlock();
        return any;
    }
    // The peer takes the link down; a later connect() starts afresh.
    void dropLink() {
        EXPECT_EQ(peer("ledisconnect"), (std::vector<std::string>{"status 0"}));
        const std::vector<OI_UINT8> a = l2captest::leAddressOf(peerAddr);
        EXPECT_TRUE(waitOursUntil([&] { return OI_HCI_LeConnectionFromAddr(a.data()) == nullptr; }, 10000));
        EXPECT_FALSE(waitPeer("ledisc ", 10000).empty());
        OI_StackLock();
        l2captest::recorder.clear();
        owned.clear();
        OI_StackUnlock();
    }
    void answerUser(OI_HCI_CONNECTION* c, OI_UINT32 value) {
        OI_StackLock();
        EXPECT_EQ(LE_Security_PasskeyReply(LE_Security_Address(c), value), OI_OK);
        OI_StackUnlock();
    }
    // A pairing the peer opens with `request` on our slave link: our response, our owner asked
    // and answering yes.
    void openAsSlave(OI_HCI_CONNECTION* c, const std::string& request, const std::string& response) {
        clearOwned();
        ASSERT_EQ(ask(request), response);
        ASSERT_TRUE(heard("user 0"));
        answerUser(c, 0);
    }
    // The pairing ended once, with `status`, and its record is gone.
    void expectEndedOnce(OI_HCI_CONNECTION* c, OI_STATUS status) {
        const std::string line = "completed " + std::to_string(status);
        EXPECT_TRUE(heard(line));
        EXPECT_EQ(ownedCount(line), 1u);
        OI_StackLock();
        EXPECT_EQ(c->le.smpPairing, nullptr);
        OI_StackUnlock();
    }
    // Plays a legacy Just Works master against our slave link up to our STK, which it returns.
    Bytes legacyMasterToStk(OI_HCI_CONNECTION* c, const std::string& request) {
        const std::string response = ask(request);
        EXPECT_EQ(response.substr(0, 2), "02");
        EXPECT_TRUE(heard("user 0"));
        answerUser(c, 0);
        // c1 over the zero TK: p1 = iat, rat, preq, pres; p2 = ra, ia, least significant first.
        OI_StackLock();
        Bytes p1 = {c->le.leAddress[0], c->le.localAddress[0]};
        const Bytes preq = l2captest::unhex(request), pres = l2captest::unhex(response);
        p1.insert(p1.end(), preq.begin(), preq.end());
        p1.insert(p1.end(), pres.begin(), pres.end());
        Bytes p2(16, 0);
        for (int i = 0; i < 6; ++i) {
            p2[i] = c->le.localAddress[6 - i];
            p2[6 + i] = c->le.leAddress[6 - i];
        }
        OI_StackUnlock();
        const Bytes tk(16, 0), mrand(16, 0x5A);
        Bytes mconfirm(16), expected(16), stk(16);
        EXPECT_EQ(
            LE_SMP_Crypto_c1(tk.data(), p1.data(), p2.data(), mrand.data(), mrand.data(), 1, mconfirm.data()),
            OI_OK);
        const std::string sconfirm = ask("03" + l2captest::hex(mconfirm));
        const std::string srandPdu = ask("04" + l2captest::hex(mrand));
        if (srandPdu.size() != 34) {
            ADD_FAILURE() << "no Pairing Random: " << srandPdu;
            return {};
        }
        const Bytes srand = l2captest::unhex(srandPdu.substr(2));
        EXPECT_EQ(
            LE_SMP_Crypto_c1(tk.data(), p1.data(), p2.data(), srand.data(), srand.data(), 1, expected.data()),
            OI_OK);
        EXPECT_EQ(sconfirm, "03" + l2captest::hex(expected)) << "our confirm opens with our random";
        EXPECT_EQ(LE_SMP_Crypto_s1(tk.data(), srand.data(), mrand.data(), stk.data()), OI_OK);
        return stk;
    }
    // Our slave link encrypted with its STK by the peer; the key PDUs we then sent.
    std::vector<std::string> legacySlaveInKeyPhase(OI_HCI_CONNECTION* c, const std::string& request) {
        Bytes stk = legacyMasterToStk(c, request);
        if (stk.size() != 16) return {};
        // Shortened to the key size of the request, as our side shortens it.
        const size_t keySize = std::stoul(request.substr(8, 2), nullptr, 16);
        std::fill(stk.begin() + static_cast<long>(std::min<size_t>(keySize, 16)), stk.end(), 0);
        EXPECT_EQ(peer("smpencrypt " + l2captest::hex(stk)), (std::vector<std::string>{"status 0"}));
        std::vector<std::string> keys;
        for (int i = 0; i < 4; ++i) keys.push_back(next());
        return keys;
    }
};

class SmpScAir : public SmpAir {
  public:
    SmpScAir() { secureConnections = 1; }
};

TEST(SmpMethod, TheIoCapabilitiesPickTheMethod) {
    struct Case {
        OI_UINT8 initiator, responder;
        bool sc, mitm, oob;
        OI_UINT8 method;
    } cases[] = {
        {1, 1, false, true, false, SMP_JUST_WORKS},         // both DisplayYesNo, legacy
        {1, 1, true, true, false, SMP_NUMERIC_COMPARISON},  // the same with Secure Connections
        {4, 4, true, true, false, SMP_NUMERIC_COMPARISON},
        {4, 4, false, true, false, SMP_PASSKEY_INITIATOR_DISPLAYS},
        {0, 2, false, true, false, SMP_PASSKEY_INITIATOR_DISPLAYS},
        {2, 0, true, true, false, SMP_PASSKEY_INITIATOR_INPUTS},
        {2, 2, false, true, false, SMP_PASSKEY_BOTH_INPUT},
        {4, 2, true, true, false, SMP_PASSKEY_INITIATOR_DISPLAYS},
        {3, 4, true, true, false, SMP_JUST_WORKS},  // NoInputNoOutput on either side
        {2, 3, false, true, false, SMP_JUST_WORKS},
        {2, 2, false, false, false, SMP_JUST_WORKS},  // nobody asks for MITM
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
        // A PDU of the wrong length: Invalid Parameters.
        {"a short request", "0103000010", "050a"},
        {"a long request", "0103000010030300", "050a"},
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
    EXPECT_EQ(ask("0b0500"), "050a") << "a Security Request of the wrong length";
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
    {
        stacktest::StackLockScope stackLock;
        const LE_SMP_PAIRING_RECORD* r = link->le.smpPairing;
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->keysToSend, 1) << "only the keys our request offered";
        EXPECT_EQ(r->keysToReceive, 0);
        EXPECT_EQ(r->STKGENMethod, SMP_JUST_WORKS);
        EXPECT_EQ(LE_Security_CancelPairing(link->le.leAddress), OI_OK);
    }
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
    EXPECT_EQ(ask("0203000010"), "050a") << "a Pairing Response of the wrong length";
}

// Deregistration that cannot free the channel leaves SMP as it was: LE GAP still tells it of
// the link's end, so the pairing ends with the peer's reason (not later, with the record).
TEST_F(SmpAir, AFailedDeregistrationKeepsSmpRegistered) {
    ASSERT_NE(connect(1), nullptr);
    EXPECT_EQ(ask("01030000100303"), "02030001100303");
    ASSERT_TRUE(heard("user 0"));
    OI_StackLock();
    // The channel freed behind SMP's back: freeing it again fails.
    OI_L2CAP_CHANNEL* channel = nullptr;
    const OI_STATUS found = OI_ChanMan_GetChannel(LE_SMP_CID, &channel);
    const OI_STATUS freed = found == OI_OK ? OI_ChanMan_FreeChannel(channel) : found;
    const OI_STATUS deregistered = LE_Security_UnregisterSmpCallbacks(&kOwner);
    OI_StackUnlock();
    ASSERT_EQ(freed, OI_OK);
    EXPECT_NE(deregistered, OI_OK);
    clearOwned();
    ASSERT_EQ(peer("ledisconnect"), (std::vector<std::string>{"status 0"}));
    EXPECT_TRUE(waitOursUntil([] { return !owned.empty(); }, 10000));
    EXPECT_EQ(ownedCount("completed " + std::to_string(OI_HCIERR_OTHER_END_USER_DISCONNECT)), 1u);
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

TEST_F(SmpAir, ALegacySlaveEncryptsWithItsStkAndDistributesItsKeysFirst) {
    OI_HCI_CONNECTION* link = connect(1);
    ASSERT_NE(link, nullptr);
    // Key size 10: the keys keep their ten least significant octets.
    const std::vector<std::string> keys = legacySlaveInKeyPhase(link, "010300010a0303");
    ASSERT_EQ(keys.size(), 4u);
    OI_StackLock();
    EXPECT_TRUE(LE_Security_IsEncrypted(link)) << "the peer's STK is ours";
    OI_UINT8 size = 0;
    EXPECT_EQ(LE_Security_GetKeySize(link, &size), OI_OK);
    EXPECT_EQ(size, 10);
    const std::string irk = l2captest::hex(LE_SMP_GetLocalIrk(), 16);
    OI_StackUnlock();
    // Our LTK, its EDIV and Rand, our IRK and public address.
    ASSERT_EQ(keys[0].size(), 34u);
    EXPECT_EQ(keys[0].substr(0, 2), "06");
    EXPECT_EQ(keys[0].substr(22), std::string(12, '0')) << "six most significant octets zero";
    EXPECT_EQ(keys[1].substr(0, 2), "07");
    EXPECT_EQ(keys[2], "08" + irk);
    EXPECT_EQ(keys[3].substr(0, 4), "0900");
    // Reported: key size, type, EDIV, Rand; the LTK is made again from EDIV and Rand.
    EXPECT_TRUE(heard("key 9 " + keys[1].substr(6)));
    OI_StackLock();
    const std::vector<std::string> first(owned.begin(), owned.end());
    OI_StackUnlock();
    const std::vector<std::string> reported = {"key 6 0a", "key 7 00", "key 8 " + keys[1].substr(2, 4),
                                               "key 9 " + keys[1].substr(6)};
    EXPECT_TRUE(std::search(first.begin(), first.end(), reported.begin(), reported.end()) != first.end());
    const Bytes id = l2captest::unhex(keys[1]);
    OI_UINT8 again[16];
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(LE_SMP_RegenerateLtk(id.data() + 3, static_cast<OI_UINT16>(id[1] | id[2] << 8), again),
                  OI_OK);
    }
    EXPECT_EQ(l2captest::hex(again, 10), keys[0].substr(2, 20));

    // The master's keys: the identity is still expected after its LTK, then the pairing ends.
    EXPECT_EQ(ask("0611223344556677889900aabbccddeeff", 300), "");
    EXPECT_EQ(ask("0734120102030405060708", 300), "");
    EXPECT_EQ(ownedCount("completed 0"), 0u);
    EXPECT_EQ(ask("080102030405060708090a0b0c0d0e0f10", 300), "");
    EXPECT_EQ(ask("0900060504030201", 300), "");
    EXPECT_TRUE(heard("completed 0"));
    EXPECT_TRUE(heard("key 11 00010203040506"));
    EXPECT_TRUE(heard("key 0 11223344556677889900aabbccddeeff"));
    OI_StackLock();
    EXPECT_EQ(link->le.smpPairing, nullptr);
    EXPECT_TRUE(link->le.identityResolved);
    OI_StackUnlock();
    EXPECT_EQ(ownedCount("completed 0"), 1u);
}

TEST_F(SmpAir, KeysTheMasterSendsAreChecked) {
    const std::string irk = "0102030405060708090a0b0c0d0e0f10";
    struct Case {
        const char* name;
        std::vector<std::string> pdus;  // the master's key PDUs, in order
        OI_STATUS status;
    } cases[] = {
        {"an all-zero LTK", {"06" + std::string(32, '0')}, OI_LE_SECURITY_UNSPECIFIED_REASON},
        {"EDIV and Rand without an LTK", {"0734120102030405060708"}, OI_LE_SECURITY_UNSPECIFIED_REASON},
        {"an all-zero IRK", {"08" + std::string(32, '0')}, OI_LE_SECURITY_UNSPECIFIED_REASON},
        {"an address without IRK", {"0900060504030201"}, OI_LE_SECURITY_UNSPECIFIED_REASON},
        {"an all-zero identity address", {"08" + irk, "0900000000000000"}, OI_LE_SECURITY_UNSPECIFIED_REASON},
        {"a random identity that is not static",
         {"08" + irk, "090106050403027f"},
         OI_LE_SECURITY_UNSPECIFIED_REASON},
        {"a short Encryption Information", {"0611"}, OI_LE_SECURITY_INVALID_PARAMETERS},
        // 01:02:03:04:05:06 is bonded with another IRK that may not be re-paired.
        {"another IRK for a bonded identity",
         {"0611223344556677889900aabbccddeeff", "0734120102030405060708", "08" + irk, "0900060504030201"},
         OI_LE_SECURITY_ALREADY_PAIRED},
    };
    const Bytes bonded = l2captest::unhex("00010203040506");
    const Bytes bondedIrk = l2captest::unhex("ffeeddccbbaa99887766554433221100");
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(LE_Security_AddToResolvingList(bonded.data(), bondedIrk.data(), 0), OI_OK);
    }
    bool first = true;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        if (!first) dropLink();
        first = false;
        OI_HCI_CONNECTION* link = connect(1);
        ASSERT_NE(link, nullptr);
        ASSERT_EQ(legacySlaveInKeyPhase(link, "01030001100303").size(), 4u);
        for (size_t i = 0; i + 1 < k.pdus.size(); ++i) EXPECT_EQ(ask(k.pdus[i], 300), "") << k.pdus[i];
        EXPECT_EQ(ask(k.pdus.back()), k.status == OI_LE_SECURITY_INVALID_PARAMETERS ? "050a" : "0508");
        EXPECT_TRUE(heard("completed " + std::to_string(k.status)));
        EXPECT_FALSE(ownedAny("key 10 ")) << "no identity reported";
        EXPECT_FALSE(ownedAny("key 11 "));
        OI_StackLock();
        EXPECT_EQ(link->le.smpPairing, nullptr);
        EXPECT_FALSE(link->le.identityResolved);
        OI_StackUnlock();
        EXPECT_EQ(ownedCount("completed " + std::to_string(k.status)), 1u) << "the pairing ends once";
    }
    OI_StackLock();
    LE_Security_ClearResolvingList();
    OI_StackUnlock();
}

TEST_F(SmpAir, LegacyStagePdusOutOfTurnEndThePairingOnce) {
    OI_HCI_CONNECTION* link = connect(1);
    ASSERT_NE(link, nullptr);
    const std::string confirm = "03" + std::string(32, '1');
    struct Case {
        const char* name;
        std::vector<std::string> pdus;
    } cases[] = {
        {"a random before any confirm", {"04" + std::string(32, '1')}},
        {"a confirm twice", {confirm, confirm}},
        {"keys before encryption", {"06" + std::string(32, '1')}},
        {"a public key in a legacy pairing", {"0c" + std::string(128, '1')}},
        {"a DHKey check in a legacy pairing", {"0d" + std::string(32, '1')}},
        {"a truncated confirm", {"03" + std::string(30, '1')}},
        {"a random that does not open the confirm", {confirm, "04" + std::string(32, '2')}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_NO_FATAL_FAILURE(openAsSlave(link, "01030001100303", "02030001100303"));
        std::string last;
        for (const std::string& pdu : k.pdus) last = ask(pdu);
        if (last.rfind("03", 0) == 0) last = next();  // our confirm came first
        const bool mismatch = std::string(k.name).find("open") != std::string::npos;
        const bool length = std::string(k.name).find("truncated") != std::string::npos;
        EXPECT_EQ(last, mismatch ? "0504" : length ? "050a" : "0508");
        expectEndedOnce(link, mismatch ? OI_LE_SECURITY_CONFIRM_VALUE_FAILED
                              : length ? OI_LE_SECURITY_INVALID_PARAMETERS
                                       : OI_LE_SECURITY_UNSPECIFIED_REASON);
    }
}

// The link-key bit (0x08 in both key distributions) asks to derive the classic key from a
// Secure Connections LTK: offered and taken only while cross-transport derivation is allowed,
// dropped from a legacy pairing, and derivation agreed only when both sides keep it.
TEST_F(SmpScAir, TheLinkKeyBitFollowsTheCrossTransportSettingInBothRoles) {
    struct Case {
        const char* name;
        OI_UINT8 ourRole;  // 0 master, 1 slave
        bool allowed;
        const char* peerPdu;  // the peer's Pairing Request (we are slave) or Response (master)
        const char* ours;     // our Pairing Response, or our Pairing Request before the peer's PDU
        OI_UINT8 toSend, toReceive, derive;
    } cases[] = {
        {"slave, allowed, SC request", 1, true, "01030009100b0b", "02030029100b0b", 0x0b, 0x0b, 1},
        {"slave, not allowed", 1, false, "01030009100b0b", "02030029100303", 0x03, 0x03, 0},
        {"slave, allowed, legacy request", 1, true, "01030001100b0b", "02030001100303", 0x03, 0x03, 0},
        {"slave, allowed, only the responder's bit", 1, true, "0103000910030b", "0203002910030b", 0x0b, 0x03, 0},
        {"master, allowed, SC response", 0, true, "02030009100b0b", "01030029100b0b", 0x0b, 0x0b, 1},
        {"master, not allowed", 0, false, "02030009100b0b", "01030029100303", 0x03, 0x03, 0},
        {"master, allowed, legacy response", 0, true, "02030001100b0b", "01030029100b0b", 0x03, 0x03, 0},
    };
    for (OI_UINT8 role : {1, 0}) {
        OI_HCI_CONNECTION* link = connect(role);
        ASSERT_NE(link, nullptr);
        for (const Case& c : cases) {
            if (c.ourRole != role) continue;
            SCOPED_TRACE(c.name);
            clearOwned();
            OI_StackLock();
            LE_Security_SetCrossTransportKeyDerivation(c.allowed ? TRUE : FALSE);
            OI_StackUnlock();
            if (role == 1) {
                EXPECT_EQ(ask(c.peerPdu), c.ours);
            } else {
                OI_StackLock();
                EXPECT_EQ(LE_SMP_StartPairing(link, 0), OI_OK);
                OI_StackUnlock();
                EXPECT_EQ(next(), c.ours);
                ASSERT_EQ(peer(std::string("smppdu ") + c.peerPdu), (std::vector<std::string>{"status 0"}));
            }
            // Just Works either way: the user is asked once the distributions are settled.
            ASSERT_TRUE(heard("user 0"));
            {
                stacktest::StackLockScope stackLock;
                const LE_SMP_PAIRING_RECORD* r = link->le.smpPairing;
                ASSERT_NE(r, nullptr);
                EXPECT_EQ(r->keysToSend, c.toSend);
                EXPECT_EQ(r->keysToReceive, c.toReceive);
                EXPECT_EQ(r->deriveLinkKey, c.derive);
                EXPECT_EQ(LE_Security_CancelPairing(link->le.leAddress), OI_OK);
            }
            EXPECT_TRUE(heard("completed " + std::to_string(OI_LE_SECURITY_UNSPECIFIED_REASON)));
            EXPECT_EQ(next(), "0508");
        }
        dropLink();
    }
    OI_StackLock();
    LE_Security_SetCrossTransportKeyDerivation(FALSE);
    OI_StackUnlock();
}

TEST_F(SmpScAir, UnusablePublicKeysEndTheSecureConnectionsPairing) {
    OI_HCI_CONNECTION* link = connect(1);
    ASSERT_NE(link, nullptr);
    // The published debug public key, X then Y, in PDU order.
    const Bytes debugMsb = l2captest::unhex(
        "20b003d2f297be2c5e2c83a7e9f9a5b9eff49111acf4fddbcc0301480e359de6"
        "dc809c49652aeb6d63329abf5a52155c766345c28fed3024741c8ed01589d28b");
    Bytes debugKey(64);
    for (int i = 0; i < 32; ++i) {
        debugKey[i] = debugMsb[31 - i];
        debugKey[32 + i] = debugMsb[63 - i];
    }
    Bytes offCurve(64, 0);
    offCurve[0] = 1;
    offCurve[32] = 1;
    struct Case {
        const char* name;
        std::string pdu;
        std::string answer;
    } cases[] = {
        {"the published debug key while debug keys are off", "0c" + l2captest::hex(debugKey), "050a"},
        {"a point off the curve", "0c" + l2captest::hex(offCurve), "050b"},
        {"63 octets", "0c" + std::string(126, '1'), "050a"},
        {"a DHKey check before the keys", "0d" + std::string(32, '1'), "0508"},
        {"a confirm before the keys", "03" + std::string(32, '1'), "0508"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        clearOwned();
        ASSERT_EQ(ask("01030009100303"), "02030029100303");
        ASSERT_TRUE(heard("user 0"));
        answerUser(link, 0);
        EXPECT_EQ(ask(k.pdu), k.answer);
        const OI_STATUS status = LE_SMP_ReasonToStatus(l2captest::unhex(k.answer)[1]);
        EXPECT_TRUE(heard("completed " + std::to_string(status)));
        EXPECT_EQ(ownedCount("completed " + std::to_string(status)), 1u);
    }
}

// The peer plays a Just Works master with a key pair of its own: after the keys our confirm
// comes, after its random ours; a stage PDU out of turn or of the wrong size then ends the
// pairing once.
TEST_F(SmpScAir, StagePdusOutOfTurnAfterTheKeysEndThePairingOnce) {
    OI_HCI_CONNECTION* link = connect(1);
    ASSERT_NE(link, nullptr);
    const std::string random = "04" + std::string(32, '1');
    struct Case {
        const char* name;
        bool afterRandom;  // sent once our random answered the peer's
        std::string pdu;
        std::string answer;
    } cases[] = {
        {"a truncated random", false, "04" + std::string(30, '1'), "050a"},
        {"a random twice", true, random, "0508"},
        {"a confirm after the randoms", true, "03" + std::string(32, '1'), "0508"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_NO_FATAL_FAILURE(openAsSlave(link, "01030009100303", "02030029100303"));
        Bytes publicKey(64), keyPair(96);
        ASSERT_EQ(LE_SMP_Crypto_GenerateP256KeyPair(publicKey.data(), keyPair.data()), OI_OK);
        const std::string ours = ask("0c" + l2captest::hex(publicKey));
        ASSERT_EQ(ours.substr(0, 2), "0c");
        ASSERT_EQ(next().substr(0, 2), "03") << "our confirm";
        if (k.afterRandom) {
            ASSERT_EQ(ask(random).substr(0, 2), "04") << "our random";
        }
        EXPECT_EQ(ask(k.pdu), k.answer);
        expectEndedOnce(link, LE_SMP_ReasonToStatus(l2captest::unhex(k.answer)[1]));
    }
}

TEST_F(SmpScAir, AMasterRefusesItsOwnPublicKeySentBack) {
    OI_HCI_CONNECTION* link = connect(0);
    ASSERT_NE(link, nullptr);
    OI_StackLock();
    EXPECT_EQ(LE_SMP_StartPairing(link, 0), OI_OK);
    OI_StackUnlock();
    EXPECT_EQ(next().substr(0, 2), "01");
    EXPECT_EQ(ask("02030009100303", 500), "");
    ASSERT_TRUE(heard("user 0"));
    answerUser(link, 0);
    const std::string ours = next();
    ASSERT_EQ(ours.size(), 130u);
    ASSERT_EQ(ours.substr(0, 2), "0c");
    EXPECT_EQ(ask(ours), "050a");
    const std::string status = std::to_string(OI_LE_SECURITY_INVALID_PARAMETERS);
    EXPECT_TRUE(heard("completed " + status));
    // A key after the end finds no pairing, and ends nothing again.
    EXPECT_EQ(ask(ours), "0508");
    EXPECT_EQ(ownedCount("completed " + status), 1u);
}

TEST_F(SmpAir, ALegacySlaveWhoseUserAnswersLateConfirmsOnTheAnswerAndOnlyOnce) {
    OI_HCI_CONNECTION* link = connect(1);
    ASSERT_NE(link, nullptr);
    ASSERT_EQ(ask("01030001100303"), "02030001100303");
    ASSERT_TRUE(heard("user 0"));
    // The master's confirm first: nothing until our user answers.
    EXPECT_EQ(ask("03" + std::string(32, '1'), 300), "");
    answerUser(link, 0);
    const std::string confirm = next();
    EXPECT_EQ(confirm.substr(0, 2), "03");
    EXPECT_EQ(confirm.size(), 34u);
    // A second answer changes nothing and sends nothing.
    Bytes tk;
    {
        stacktest::StackLockScope stackLock;
        EXPECT_EQ(LE_Security_PasskeyReply(LE_Security_Address(link), 123456),
                  OI_LE_SECURITY_INVALID_PAIR_STATE);
        ASSERT_NE(link->le.smpPairing, nullptr);
        EXPECT_EQ(link->le.smpPairing->state, SMP_STATE_PAIRING_SCONFIRM);
        tk.assign(link->le.smpPairing->tk, link->le.smpPairing->tk + 16);
    }
    EXPECT_EQ(tk, Bytes(16, 0)) << "Just Works keeps a zero TK";
    EXPECT_EQ(ask("04" + std::string(32, '1')), "0504") << "a random that does not open the confirm";
    EXPECT_TRUE(heard("completed " + std::to_string(OI_LE_SECURITY_CONFIRM_VALUE_FAILED)));
}

}  // namespace
