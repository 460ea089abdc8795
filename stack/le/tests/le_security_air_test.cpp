// LE encryption between two stacks over the virtual air, with the keys each stack's security
// owner hands over: the same key on both sides encrypts the link, another one ends it with a
// MIC failure. Peer verbs: "smp KEYHEX" (the peer's owner answers with that Secure Connections
// key), "encrypted" -> "encrypted 0|1".

#include <gtest/gtest.h>

#include <cstring>
#include <istream>

#include "stack/le/le_gap.h"
#include "stack/le/le_security.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/two_stack_fixture.h"

namespace {

using l2captest::Bytes;

// One stack's security owner: it answers every request with its key, from the dispatcher (as
// the daemon answers from its own queue).
struct Owner {
    OI_UINT8 key[16];
    // Tells whether kOwner is registered with the stack. becomeOwner sets it and TearDown reads it
    // to decide whether there is anything to unregister.
    bool set = false;
} owner;

// Wraps the address bytes in a struct because a bare array cannot be copied by value into a
// dispatch argument.
struct Address {
    OI_UINT8 bytes[OI_LE_ADDR_SIZE];
};

// Second half of the exchange: offers the owner's key as the local LTK. The presence flag must go
// with it, as it names which of the fields in k are filled.
void answerKeys(OI_DISPATCH_ARG* arg) {
    const Address a = Dispatch_GetArg(arg, Address);
    LE_SECURITY_KEYS k{};
    std::memcpy(k.localLtk, owner.key, 16);
    k.localLtkSize = 16;
    k.localLtkType = LE_KEY_SC_UNAUTHENTICATED;
    k.presence = LE_KEYS_LOCAL_LTK;
    LE_Security_KeysReply(a.bytes, &k);
}

// First half of the exchange: carries no key, just its size and type. The Secure Connections type
// makes the stack come back through the second callback for the key itself, and answerKeys serves
// that. Rand and EDIV are zero, as Secure Connections keys have neither.
void answerKey(OI_DISPATCH_ARG* arg) {
    const Address a = Dispatch_GetArg(arg, Address);
    static const OI_UINT8 kZero[8] = {};
    LE_Security_LongTermKeyRequestReply(a.bytes, kZero, 0, 16, LE_KEY_SC_UNAUTHENTICATED);
}

// Copies the address into the argument, so the deferred function does not depend on the callback's
// pointer still being valid when the dispatcher runs it.
void post(DISPATCH_CB_FUNC fn, const OI_UINT8* address) {
    Address a;
    std::memcpy(a.bytes, address, OI_LE_ADDR_SIZE);
    OI_DISPATCH_ARG arg;
    Dispatch_SetArg(arg, a);
    OI_Dispatch_RegisterFunc(fn, &arg, nullptr);
}

const LE_SMP_CALLBACKS kOwner = {
    [](const OI_UINT8* address, const OI_UINT8*, OI_UINT16, void*) { post(answerKey, address); },
    [](const OI_UINT8* address, void*) { post(answerKeys, address); },
    [](const OI_UINT8*, OI_UINT8, const OI_BYTE*, OI_UINT16, void*) {},
    nullptr,
};

// Needs at least 16 bytes in key, as the copy length is fixed. A second call swaps the key and
// reports OI_OK without registering again, since the stack answers a repeated registration with an
// error.
OI_STATUS becomeOwner(const Bytes& key) {
    std::memcpy(owner.key, key.data(), 16);
    if (owner.set) return OI_OK;
    owner.set = true;
    return LE_Security_RegisterSmpCallbacks(&kOwner, 1, 16, 1, 0);
}

bool peerServe(const std::string& verb, std::istream& in, const BD_ADDR& target, std::vector<std::string>& out) {
    if (verb == "smp") {
        std::string key;
        in >> key;
        out.push_back("status " + std::to_string(becomeOwner(l2captest::unhex(key))));
        return true;
    }
    if (verb == "encrypted") {
        const std::vector<OI_UINT8> a = l2captest::leAddressOf(target);
        OI_HCI_CONNECTION* c = OI_HCI_LeConnectionFromAddr(a.data());
        // A missing link reads as 0, the same as a link that is up but not encrypted.
        out.push_back(std::string("encrypted ") + (c && LE_Security_IsEncrypted(c) ? "1" : "0"));
        return true;
    }
    return false;
}

const l2captest::PeerVerbs kVerbs = {nullptr, peerServe};
// The initializer does the registration during static initialization, before a test body can send
// a verb.
const bool kRegistered = l2captest::addPeerVerbs(&kVerbs);

class LeEncryptionAir : public l2captest::TwoStackFixture {
  public:
    LeEncryptionAir() { withLe = true; }
    void SetUp() override {
        (void)kRegistered;
        // Clearing the flag before the stack starts makes the next becomeOwner register again; a
        // value left over from an earlier test would skip that.
        owner = Owner{};
        TwoStackFixture::SetUp();
    }
    void TearDown() override {
        OI_StackLock();
        // Unregisters while the stack is still up, so this must come before the base class's
        // TearDown.
        if (owner.set) LE_Security_UnregisterSmpCallbacks(&kOwner);
        OI_StackUnlock();
        TwoStackFixture::TearDown();
    }
    // Our owner and the peer's take their keys; we connect to the advertising peer.
    void connectWith(const std::string& ours, const std::string& peers) {
        // The lock covers just the calls into our own stack and is given back before each exchange
        // with the peer. Both owners have their keys before the connection is created, so a key
        // request finds an answer ready.
        OI_StackLock();
        EXPECT_EQ(becomeOwner(l2captest::unhex(ours)), OI_OK);
        OI_StackUnlock();
        EXPECT_EQ(peer("smp " + peers), (std::vector<std::string>{"status 0"}));
        EXPECT_EQ(peer("adv on"), (std::vector<std::string>{"status 0"}));
        const std::vector<OI_UINT8> a = l2captest::leAddressOf(peerAddr);
        OI_StackLock();
        EXPECT_EQ(LE_GAP_CreateConnection(a.data(), 0x60, 0x30, 24, 0, 12), OI_OK);
        OI_StackUnlock();
    }
};

const std::string kKey = "00112233445566778899aabbccddeeff";

TEST_F(LeEncryptionAir, TheSameKeyOnBothSidesEncryptsTheLink) {
    connectWith(kKey, kKey);
    ASSERT_TRUE(waitOurs("leready ", 10000));
    OI_HCI_CONNECTION* link = ourLeLink();
    ASSERT_NE(link, nullptr);
    OI_StackLock();
    EXPECT_TRUE(LE_Security_IsEncrypted(link));
    EXPECT_TRUE(LE_Security_HasKeys(link));
    OI_UINT8 size = 0;
    EXPECT_EQ(LE_Security_GetKeySize(link, &size), OI_OK);
    EXPECT_EQ(size, 16);
    OI_StackUnlock();
    EXPECT_EQ(peer("encrypted"), (std::vector<std::string>{"encrypted 1"}));
}

// The two keys differ in their first byte alone, 00 against ff. Both sides have a key to offer, so
// the failure shows up in the message integrity check and not as a missing key.
TEST_F(LeEncryptionAir, AnotherKeyEndsTheLinkWithAMicFailure) {
    connectWith(kKey, "ff112233445566778899aabbccddeeff");
    const std::string there = waitPeer("ledisc ", 10000);
    EXPECT_EQ(there, "ledisc " + std::to_string(OI_HCIERR_CONNECTION_TERMINATED_DUE_TO_MIC_FAILURE));
    // Our record of the link goes away in its own time, so it is polled for. The zero count after
    // it shows that our side did not report the link ready before it ended.
    ASSERT_TRUE(waitOursUntil([&] { return OI_HCI_LeConnectionFromAddr(l2captest::leAddressOf(peerAddr).data()) == nullptr; },
                              10000));
    EXPECT_EQ(countOurs("leready "), 0u);
}

}  // namespace
