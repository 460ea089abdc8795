// The LE security API against the HCI layer: the controller's key requests and their answers
// from the security owner with their 500 s timers, encryption with the owner's keys (the
// bytes handed to the controller), the listeners, out-of-band settings and the resolving list.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "stack/hci/hci_init.h"
#include "stack/l2cap/chanman.h"
#include "stack/le/le_security.h"
#include "stack/le/le_smp_crypto.h"
#include "stack/le/tests/le_fixture.h"
#include "stack/runtime/dispatch.h"

namespace letest {
namespace {

// The lambdas below capture nothing, because they must convert to plain function pointers, so they
// share this log. Entries stay in call order; tests clear it between phases or look at back().
std::vector<std::string> said;  // what the owner and the listeners heard

std::string text(const OI_UINT8* b, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

// Records requests without answering them. Each test sends the reply itself and can therefore
// check the link's state between request and answer, or let the timer run out.
const LE_SMP_CALLBACKS kOwner = {
    [](const OI_UINT8* a, const OI_UINT8* rand, OI_UINT16 ediv, void*) {
        said.push_back("key " + text(a, 7) + " " + text(rand, 8) + " " + std::to_string(ediv));
    },
    [](const OI_UINT8* a, void*) { said.push_back("keys " + text(a, 7)); },
    [](const OI_UINT8*, OI_UINT8, const OI_BYTE*, OI_UINT16, void*) {},
    nullptr,
};

void listenerEncryption(OI_HCI_CONNECTION* c, OI_STATUS s, OI_BOOL on, void*) {
    // Numbers are logged in decimal: success on handle 0x40 becomes "enc 64 0 1".
    said.push_back("enc " + std::to_string(c->lmHandle) + " " + std::to_string(s) + " " + std::to_string(on));
}
const LE_SECURITY_CALLBACKS kListener = {listenerEncryption, nullptr, nullptr};

// All bytes differ and ascend, so a cut, shifted or reversed key shows up in the command bytes.
const OI_UINT8 kKey[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                           0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
const OI_UINT8 kRand[8] = {1, 2, 3, 4, 5, 6, 7, 8};

class LeSecurity : public LeFixture {
  protected:
    void SetUp() override {
        LeFixture::SetUp();
        said.clear();
        // SMP's channel needs L2CAP's channel table.
        OI_L2CAP_RegisterDefaultConfig();
        ASSERT_EQ(OI_ChanMan_Init(), OI_OK);
        ASSERT_EQ(LE_Security_RegisterCallbacks(&kListener), OI_OK);
    }
    // Undoes SetUp in reverse: the listener leaves first, then the channel table, and the base
    // fixture last.
    void TearDown() override {
        LE_Security_UnregisterCallbacks(&kListener);
        OI_ChanMan_Terminate();
        LeFixture::TearDown();
    }
    // Builds the controller's Long Term Key Request, an LE meta event with subevent 0x05. Handle
    // and EDIV go low byte first, so EDIV 0x1234 is sent as 34 12; rand must point to 8 bytes.
    void ltkRequest(OI_UINT16 handle, const OI_UINT8* rand, OI_UINT16 ediv) {
        Bytes m{0x05, (OI_BYTE)handle, (OI_BYTE)(handle >> 8)};
        m.insert(m.end(), rand, rand + 8);
        m.push_back((OI_BYTE)ediv);
        m.push_back((OI_BYTE)(ediv >> 8));
        meta(m);
    }
    // Builds the Encryption Change event. The length 4 counts one status byte, two handle bytes
    // and the on flag.
    void encryptionChange(OI_UINT16 handle, OI_UINT8 status, OI_UINT8 on) {
        event({0x08, 4, status, (OI_BYTE)handle, (OI_BYTE)(handle >> 8), on});
    }
    // Copies all 16 key bytes whatever the size says; size and type go into their own fields
    // unchecked.
    LE_SECURITY_KEYS localKeys(OI_UINT8 size = 16, OI_UINT8 type = LE_KEY_SC_UNAUTHENTICATED) {
        LE_SECURITY_KEYS k{};
        std::memcpy(k.localLtk, kKey, 16);
        k.localLtkSize = size;
        k.localLtkType = type;
        k.presence = LE_KEYS_LOCAL_LTK;
        return k;
    }
    std::string peerText() const { return text(kPeer, 7); }
};

TEST_F(LeSecurity, AStoredKeyRequestGoesToTheOwnerAndItsAnswerToTheController) {
    OI_HCI_CONNECTION* l = slaveLink(0x40, kPeer);
    // No owner: refused at once.
    ltkRequest(0x40, kRand, 0x1234);
    // Opcode 0x201B is the negative reply to a key request, and 0x201A further down is the
    // positive one.
    EXPECT_EQ(countCommands(0x201B), 1u);

    ASSERT_EQ(LE_Security_RegisterSmpCallbacks(&kOwner, 1, 16, 1, 0), OI_OK);
    // Even the identical table is refused a second time.
    EXPECT_EQ(LE_Security_RegisterSmpCallbacks(&kOwner, 1, 16, 1, 0), OI_STATUS_ALREADY_REGISTERED);
    // EDIV 0 and a zero Rand without a pairing is a stored key like any other.
    const OI_UINT8 zero[8] = {};
    ltkRequest(0x40, zero, 0);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], "key " + peerText() + " 0000000000000000 0");

    // Secure Connections: the owner is asked for the keys, then the controller gets the local LTK.
    EXPECT_EQ(LE_Security_LongTermKeyRequestReply(kPeer, zero, 0, 16, LE_KEY_SC_UNAUTHENTICATED), OI_OK);
    // The accepted reply moves the link to waiting for the key. The owner's "keys" entry is looked
    // for after runDispatcher, since that request travels through the dispatcher.
    EXPECT_EQ(l->le.encryptionState, OI_HCI_LE_ENC_WAIT_LTK);
    runDispatcher();
    ASSERT_EQ(said.size(), 2u);
    EXPECT_EQ(said[1], "keys " + peerText());
    LE_SECURITY_KEYS k = localKeys();
    ASSERT_EQ(LE_Security_KeysReply(kPeer, &k), OI_OK);
    // The reply's parameters are the handle, 0x0040 as 40 00, followed by the 16 key bytes, 18
    // bytes in all.
    Bytes expected{0x40, 0x00};
    expected.insert(expected.end(), kKey, kKey + 16);
    EXPECT_EQ(lastCommand(0x201A), expected);
    // Handing over the key is not yet encryption: the state stays pending until the controller's
    // event below reports it.
    EXPECT_EQ(l->le.encryptionState, OI_HCI_LE_ENC_PEND);
    encryptionChange(0x40, 0, 1);
    EXPECT_TRUE(LE_Security_IsEncrypted(l));
    EXPECT_TRUE(LE_Security_HasKeys(l));
    EXPECT_FALSE(LE_Security_IsAuthenticated(l)) << "an unauthenticated key";
    OI_UINT8 size = 0;
    EXPECT_EQ(LE_Security_GetKeySize(l, &size), OI_OK);
    EXPECT_EQ(size, 16);
    EXPECT_EQ(said.back(), "enc 64 0 1");

    // Legacy keys need the root keys, which this stack does not hold yet: nothing is sent.
    transport.packets.clear();
    ltkRequest(0x40, kRand, 7);
    EXPECT_EQ(LE_Security_LongTermKeyRequestReply(kPeer, kRand, 7, 16, LE_KEY_LEGACY_UNAUTHENTICATED),
              OI_LE_SECURITU_ERROR_NO_ROOT_KEYS);
    // The packet log was cleared above, so both counts start from zero here and the refusal below
    // is the first one counted.
    EXPECT_EQ(countCommands(0x201A) + countCommands(0x201B), 0u);
    // A key size of 0 means the owner has none.
    EXPECT_EQ(LE_Security_LongTermKeyRequestReply(kPeer, kRand, 7, 0, 0), OI_OK);
    EXPECT_EQ(countCommands(0x201B), 1u);
    // kPeer2 has no link in this test, and a null address is turned down as a bad parameter.
    EXPECT_EQ(LE_Security_LongTermKeyRequestReply(kPeer2, kRand, 7, 16, 2), OI_STATUS_NOT_CONNECTED);
    EXPECT_EQ(LE_Security_LongTermKeyRequestReply(nullptr, kRand, 7, 16, 2), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(LE_Security_UnregisterSmpCallbacks(&kOwner), OI_OK);
}

TEST_F(LeSecurity, UnansweredRequestsEndAfter500Seconds) {
    OI_HCI_CONNECTION* l = slaveLink(0x40, kPeer);
    ASSERT_EQ(LE_Security_RegisterSmpCallbacks(&kOwner, 1, 16, 1, 0), OI_OK);
    ltkRequest(0x40, kRand, 9);
    // Stops one second short of the limit; the next step of 2 s brings the total to 501 s, just
    // past it. Together they pin the timer from both sides.
    advanceMs(499000);
    EXPECT_EQ(countCommands(0x201B), 0u);
    advanceMs(2000);
    EXPECT_EQ(countCommands(0x201B), 1u) << "the controller is never left waiting";

    // A keys request nobody answers reaches the listeners as 4807.
    said.clear();
    // This request starts from our side, so its timeout has no controller command to answer and
    // shows up as a listener event with encryption off.
    ASSERT_EQ(LE_Security_RequestEncryption(l), OI_OK);
    runDispatcher();
    EXPECT_EQ(said, (std::vector<std::string>{"keys " + peerText()}));
    advanceMs(501000);
    EXPECT_EQ(said.back(), "enc 64 " + std::to_string(OI_LE_SECURITY_TIMEOUT) + " 0");

    // Keys that cannot be used: 4803.
    said.clear();
    LE_SECURITY_KEYS none{};
    // An empty record has no presence flag set. The error goes back to the caller and, once the
    // dispatcher has run, to the listeners too.
    EXPECT_EQ(LE_Security_KeysReply(kPeer, &none), OI_LE_SECURITY_NO_KEY);
    runDispatcher();
    EXPECT_EQ(said.back(), "enc 64 " + std::to_string(OI_LE_SECURITY_NO_KEY) + " 0");
    EXPECT_EQ(LE_Security_UnregisterSmpCallbacks(&kOwner), OI_OK);
}

TEST_F(LeSecurity, EncryptionStartsOnlyWithAKeyTheCoreAllows) {
    OI_HCI_CONNECTION* l = slaveLink(0x40, kPeer);
    // Role 0 turns the fixture's slave link into a master link, as starting encryption is the
    // master's part.
    l->le.role = 0;
    struct Case {
        OI_UINT8 length;
        OI_STATUS status;
    } cases[] = {{0, OI_STATUS_INVALID_PARAMETERS}, {6, OI_STATUS_INVALID_PARAMETERS},
                 {17, OI_STATUS_INVALID_PARAMETERS}};
    // Covers both sides of the allowed range of 7 to 16 octets, through the master's start and
    // through the slave's reply. The accepted lengths 7 and 16 are used further down.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(LE_Security_StartEncryption(l, kRand, 5, kKey, c.length, 2), c.status);
        EXPECT_EQ(LE_LongTermKeyReply(kPeer, kKey, c.length, 2), c.status);
    }
    EXPECT_EQ(countCommands(0x2019) + countCommands(0x201A), 0u);
    // A reduced key keeps its first (least significant) octets; the rest is zero.
    ASSERT_EQ(LE_Security_StartEncryption(l, kRand, 0x0506, kKey, 7, 2), OI_OK);
    // Handle (2), Rand (8), EDIV 0x0506 low byte first (2) and 7 key octets make 19 bytes; the 9
    // zeros added next fill the key to 16 and the command to 28.
    Bytes expected{0x40, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 0x06, 0x05, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16};
    expected.resize(expected.size() + 9, 0);
    EXPECT_EQ(lastCommand(0x2019), expected);
    // The first start is still waiting for the controller, so a second one on the same link is
    // refused.
    EXPECT_EQ(LE_Security_StartEncryption(l, kRand, 5, kKey, 16, 2), OI_BUSY_FAIL);
    // The controller refuses: the link is free for another attempt and the listeners know.
    commandStatus(0x2019, 0x0C);
    EXPECT_EQ(l->le.encryptionState, OI_HCI_LE_ENC_OFF);
    // The controller's status 0x0C, which is 12, reaches the listeners as 712.
    EXPECT_EQ(said.back(), "enc 64 712 0");
    EXPECT_EQ(LE_Security_StartEncryption(l, kRand, 5, kKey, 16, 2), OI_OK);
    // A failed encryption leaves the link without keys.
    encryptionChange(0x40, 0x06, 0);
    EXPECT_FALSE(LE_Security_HasKeys(l));
    OI_UINT8 size = 1;
    EXPECT_EQ(LE_Security_GetKeySize(l, &size), OI_LE_SECURITY_NOT_ENCRYPTED);
}

TEST_F(LeSecurity, TheListenerListHoldsEight) {
    // LE GAP's entry and the test's are there already.
    static void (*const kFns[])(OI_HCI_CONNECTION*, OI_STATUS, OI_BOOL, void*) = {
        [](OI_HCI_CONNECTION*, OI_STATUS, OI_BOOL, void*) {}, [](OI_HCI_CONNECTION*, OI_STATUS, OI_BOOL, void*) {},
        [](OI_HCI_CONNECTION*, OI_STATUS, OI_BOOL, void*) {}, [](OI_HCI_CONNECTION*, OI_STATUS, OI_BOOL, void*) {},
        [](OI_HCI_CONNECTION*, OI_STATUS, OI_BOOL, void*) {}, [](OI_HCI_CONNECTION*, OI_STATUS, OI_BOOL, void*) {},
        [](OI_HCI_CONNECTION*, OI_STATUS, OI_BOOL, void*) {}};
    // Filled completely before the loop below registers pointers to its elements; growing the
    // vector after that could move them and leave the pointers dangling.
    std::vector<LE_SECURITY_CALLBACKS> entries;
    for (auto fn : kFns) entries.push_back({fn, nullptr, nullptr});
    OI_STATUS last = OI_OK;
    int added = 0;
    for (const LE_SECURITY_CALLBACKS& e : entries) {
        last = LE_Security_RegisterCallbacks(&e);
        added += last == OI_OK;
    }
    // Two entries exist beforehand, so six of the seven fit and the last one meets a full list: 2
    // + 6 = 8.
    EXPECT_EQ(last, OI_STATUS_NO_RESOURCES);
    EXPECT_EQ(added, 6);
    const LE_SECURITY_CALLBACKS stranger = {
        [](OI_HCI_CONNECTION*, OI_STATUS, OI_BOOL, void*) { said.push_back("stranger"); }, nullptr, nullptr};
    // Removing an entry that was not registered is an error. The loop below ignores its results,
    // because the seventh entry was never accepted.
    EXPECT_EQ(LE_Security_UnregisterCallbacks(&stranger), OI_STATUS_INVALID_PARAMETERS);
    for (const LE_SECURITY_CALLBACKS& e : entries) LE_Security_UnregisterCallbacks(&e);
    // Succeeds because the loop has freed places again.
    EXPECT_EQ(LE_Security_RegisterCallbacks(&stranger), OI_OK);
    EXPECT_EQ(LE_Security_UnregisterCallbacks(&stranger), OI_OK);
}

TEST_F(LeSecurity, OutOfBandSettingsPerDeviceAndForAll) {
    OI_UINT8 a[7] = {0, 1, 2, 3, 4, 5, 0};
    // Varying the last byte gives a different address each round until the table is full.
    for (int i = 0; i < LE_SECURITY_MAX_OOB_DEVICES; ++i) {
        a[6] = static_cast<OI_UINT8>(i);
        ASSERT_EQ(LE_Security_SetOobPairing(a, 1), OI_OK);
    }
    // The address still ends in the last index used, so a full table does not matter: setting an
    // existing entry needs no new place.
    EXPECT_EQ(LE_Security_SetOobPairing(a, 1), OI_OK) << "already there";
    a[6] = 99;
    EXPECT_EQ(LE_Security_SetOobPairing(a, 1), OI_STATUS_NO_RESOURCES);
    EXPECT_FALSE(LE_Security_IsOobEnabled(a, nullptr));
    // Ends in 3, one of the addresses stored by the loop. It is passed as the second address while
    // a, ending in 99, is unknown.
    OI_UINT8 known[7] = {0, 1, 2, 3, 4, 5, 3};
    EXPECT_TRUE(LE_Security_IsOobEnabled(a, known)) << "the identity address counts too";
    EXPECT_EQ(LE_Security_SetOobPairing(known, 0), OI_OK);
    EXPECT_FALSE(LE_Security_IsOobEnabled(known, nullptr));
    // A null address switches the setting for all devices, so known counts as enabled again
    // although its own entry was just removed.
    EXPECT_EQ(LE_Security_SetOobPairing(nullptr, 1), OI_OK);
    EXPECT_TRUE(LE_Security_IsOobEnabled(known, nullptr));
    EXPECT_TRUE(LE_Security_IsOobEnabled(nullptr, nullptr));
}

TEST_F(LeSecurity, ARandomAddressResolvesThroughTheResolvingList) {
    const OI_UINT8 irk1[16] = {0xEC, 0x02, 0x34, 0xA3, 0x57, 0xC8, 0xAD, 0x05,
                               0x34, 0x10, 0x10, 0xA6, 0x0A, 0x39, 0x7D, 0x9B};
    OI_UINT8 irk2[16];
    std::memset(irk2, 0x42, sizeof irk2);
    // The first byte is the address type, 0 for public and 1 for random; the six address bytes
    // follow.
    const OI_UINT8 id1[7] = {0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
    const OI_UINT8 id2[7] = {1, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6};
    ASSERT_EQ(LE_Security_AddToResolvingList(id1, irk1, 0), OI_OK);
    ASSERT_EQ(LE_Security_AddToResolvingList(id2, irk2, 1), OI_OK);
    ASSERT_EQ(LE_Security_AddToResolvingList(id1, irk2, 0), OI_OK);
    EXPECT_EQ(LE_Security_ResolvingListCount(), 2) << "a second add replaces the entry";
    EXPECT_EQ(LE_Security_LookupIrk(id2), nullptr) << "okToRePair hides the IRK";
    ASSERT_NE(LE_Security_LookupIrk(id1), nullptr);
    EXPECT_EQ(std::memcmp(LE_Security_LookupIrk(id1), irk2, 16), 0);
    // Puts irk1 back for id1, as the address made below resolves with that key alone.
    ASSERT_EQ(LE_Security_AddToResolvingList(id1, irk1, 0), OI_OK);

    // A resolvable private address made with irk1: prand 0x5A1B2C, then its hash.
    OI_UINT8 rpa[7] = {1, 0x5A, 0x1B, 0x2C, 0, 0, 0};
    // The hash function reads the three prand bytes at rpa + 1 and writes its three result bytes
    // at rpa + 4. The leading 0x5A is 01011010 in binary, and its top bits 01 mark the address as
    // resolvable.
    ASSERT_EQ(LE_SMP_Crypto_ah(irk1, rpa + 1, rpa + 4), OI_OK);
    OI_UINT8 identity[7] = {};
    OI_BOOL found = FALSE;
    EXPECT_EQ(LE_Security_ResolveAddress(rpa, identity, &found), OI_OK);
    EXPECT_TRUE(found);
    EXPECT_EQ(std::memcmp(identity, id1, 7), 0);
    // Another hash matches nothing.
    rpa[6] ^= 1;
    // Preset to TRUE so that the FALSE below proves the call wrote it. Finding no match is a
    // normal result and still returns OI_OK.
    found = TRUE;
    EXPECT_EQ(LE_Security_ResolveAddress(rpa, identity, &found), OI_OK);
    EXPECT_FALSE(found);
    // Static random (11), non-resolvable (00), 10 and public addresses are never tried.
    for (OI_UINT8 top : {0xC0, 0x00, 0x80}) {
        // Replaces the two top bits and keeps the rest of the first byte, giving 0xDA, 0x1A and
        // 0x9A.
        OI_UINT8 other[7] = {1, static_cast<OI_UINT8>(top | 0x1A), 0x1B, 0x2C, rpa[4], rpa[5], rpa[6]};
        EXPECT_EQ(LE_Security_ResolveAddress(other, identity, &found), OI_STATUS_INVALID_PARAMETERS) << int(top);
        EXPECT_FALSE(LE_Security_ResolveAddressWithIrk(other, irk1));
    }
    // The leading 0x5A has resolvable bits, so the type byte 0 is what rules this address out.
    OI_UINT8 pub[7] = {0, 0x5A, 0x1B, 0x2C, 0, 0, 0};
    EXPECT_EQ(LE_Security_ResolveAddress(pub, identity, &found), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(LE_Security_ResolveAddress(nullptr, identity, &found), OI_STATUS_INVALID_PARAMETERS);

    // pub was never added, so the count further down drops from 2 to 1 through id2 alone.
    EXPECT_EQ(LE_Security_RemoveFromResolvingList(pub), OI_STATUS_NOT_FOUND);
    EXPECT_EQ(LE_Security_RemoveFromResolvingList(id2), OI_OK);
    EXPECT_EQ(LE_Security_ResolvingListCount(), 1);
    EXPECT_EQ(LE_Security_RemoveFromResolvingList(id1), OI_OK);
    EXPECT_EQ(LE_Security_RemoveFromResolvingList(id1), OI_STATUS_NOT_FOUND);
}

}  // namespace
}  // namespace letest
