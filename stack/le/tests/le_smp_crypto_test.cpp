/*
 * Runs the LE SMP crypto functions on fixed inputs and compares whole outputs, so an error in
 * octet order, argument order or block layout shows as a mismatch. The plain tests pass every key
 * and random in as an argument. The fixture tests cover P-256 pairs and the DHKey, where the
 * debug-key switch is state that outlives a call and decides what the next generated pair is, so
 * they reset the stack on both sides. Statuses for refused input are checked along with the
 * values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/objects/Value.h"
#include "platform/prefs/Preferences.h"
#include "stack/core/stack_reset.h"
#include "stack/le/le_smp_crypto.h"
#include "stack/runtime/crypto.h"
#include "testing/scratch/ScratchRoot.h"

// The toolbox against the Bluetooth Core's published sample data. The samples are printed most
// significant octet first; the stack holds them in PDU order, so `pdu` reverses them before
// they go in and the results are compared in PDU order too.

namespace {

using Bytes = std::vector<OI_BYTE>;

// Two digits make one octet, and an odd last digit is dropped: "abc" gives the single octet ab. A
// pair such as "zz" makes std::stoul throw, which fails the test.
Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<OI_BYTE>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// "010203" comes out as 03 02 01.
Bytes pdu(const std::string& text) {
    Bytes b = hex(text);
    return Bytes(b.rbegin(), b.rend());
}

// Sample data shared by several functions.
const char* kDebugX = "20b003d2f297be2c5e2c83a7e9f9a5b9eff49111acf4fddbcc0301480e359de6";
const char* kDebugY = "dc809c49652aeb6d63329abf5a52155c766345c28fed3024741c8ed01589d28b";
const char* kDebugD = "3f49f6d4a3c55f3874c9b3e3d2103f504aff607beb40b7995899b8a6cd3c1abd";
const char* kPeerX = "1ea1f0f01faf1d9609592284f19e4c0047b58afd8615a69f559077b22faaa190";
const char* kPeerY = "4c55f33e429dad377356703a9ab85160472d1130e28e36765f89aff915b1214a";
const char* kDhKey = "ec0234a357c8ad05341010a60a397d9b99796b13b4f866f1868d34f373bfa698";
const char* kU = kDebugX;
const char* kV = "55188b3d32f6bb9a900afcfbeed4e72a59cb9ac2f19d7cfb6b4fdd49f47fc5fd";
const char* kN1 = "d5cb8454d177733effffb2ec712baeab";
const char* kN2 = "a6e8e7cc25a75f6e216583f7ff3dc4cf";
const char* kMacKey = "2965f176a1084a02fd3f6a20ce636e20";
// The same octets as the first half of kDhKey as printed. It serves as the IRK for ah and as the
// key for h6 and h7.
const char* kW128 = "ec0234a357c8ad05341010a60a397d9b";
// Addresses are type then address most significant first, as the connection record has them.
const Bytes kA1 = hex("0056123737bfce");
const Bytes kA2 = hex("00a713702dcfc1");

// Reverses each field by itself and keeps the fields in order, so X stays ahead of Y. {"0102",
// "0304"} gives 02 01 04 03, while pdu("01020304") would give 04 03 02 01 and swap the
// coordinates.
Bytes concatPdu(std::initializer_list<const char*> fields) {
    Bytes out;
    for (const char* f : fields) {
        Bytes b = pdu(f);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

TEST(LeSmpCrypto, LegacyFunctionsReproduceTheSamples) {
    const Bytes k(16, 0);
    const Bytes p1 = pdu("05000800000302070710000001010001");
    const Bytes p2 = pdu("00000000a1a2a3a4a5a6b1b2b3b4b5b6");
    const Bytes r = pdu("5783d52156ad6f0e6388274ec6702ee0");
    // Filler for the random that the selector must not pick. With selector 1 it sits in local and
    // r in peer; taking the wrong one would feed 5A octets to the cipher and miss the expected
    // confirm.
    const Bytes other(16, 0x5A);
    const Bytes c1 = pdu("1e1e3fef878988ead2a74dc5bef13b86");
    // The selector picks which random goes in: 1 the peer's, anything else our own.
    struct {
        OI_UINT8 selector;
        const Bytes& peer;
        const Bytes& local;
    } cases[] = {{1, r, other}, {0, other, r}, {2, other, r}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.selector));
        Bytes out(16);
        ASSERT_EQ(OI_OK, LE_SMP_Crypto_c1(k.data(), p1.data(), p2.data(), c.peer.data(), c.local.data(),
                                          c.selector, out.data()));
        EXPECT_EQ(c1, out);
    }

    Bytes s1(16);
    // The vectors made by pdu live until the end of the full expression, so their data pointers
    // hold for the whole call. A pointer saved in an earlier statement would dangle.
    ASSERT_EQ(OI_OK, LE_SMP_Crypto_s1(k.data(), pdu("000f0e0d0c0b0a091122334455667788").data(),
                                      pdu("010203040506070899aabbccddeeff00").data(), s1.data()));
    EXPECT_EQ(pdu("9a1fe1f0e8b0f49b5b4216ae796da062"), s1);
}

TEST(LeSmpCrypto, AhTakesThreeOctetsMostSignificantFirst) {
    const Bytes r = hex("708194");
    Bytes hash(3);
    // Only the key goes in reversed; r and the three-octet hash keep the printed order.
    ASSERT_EQ(OI_OK, LE_SMP_Crypto_ah(pdu(kW128).data(), r.data(), hash.data()));
    EXPECT_EQ(hex("0dfbaa"), hash);

    // An all-zero IRK still hashes; only a missing one is refused.
    const Bytes zero(16, 0);
    EXPECT_EQ(OI_OK, LE_SMP_Crypto_ah(zero.data(), r.data(), hash.data()));
    EXPECT_EQ(LE_SMP_CRYPTO_IRK_ERROR, LE_SMP_Crypto_ah(nullptr, r.data(), hash.data()));
    // A missing random gets the same status as a missing IRK.
    EXPECT_EQ(LE_SMP_CRYPTO_IRK_ERROR, LE_SMP_Crypto_ah(zero.data(), nullptr, hash.data()));
}

TEST(LeSmpCrypto, SecureConnectionsFunctionsReproduceTheSamples) {
    Bytes out(16);
    ASSERT_EQ(OI_OK, LE_SMP_Crypto_f4(pdu(kU).data(), pdu(kV).data(), pdu(kN1).data(), 0x00, out.data()));
    EXPECT_EQ(pdu("f2c916f107a9bd1cf1eda1bea974872d"), out);

    Bytes f5(32, 0xEE);
    ASSERT_EQ(OI_OK, LE_SMP_Crypto_f5(pdu(kDhKey).data(), pdu(kN1).data(), pdu(kN2).data(), LE_SMP_KEYID_BTLE,
                                      kA1.data(), kA2.data(), f5.data(), 32));
    // Octets 0 to 15 are the MacKey, which f6 takes as its key below, and 16 to 31 the LTK. Each
    // half is in PDU order by itself.
    EXPECT_EQ(pdu(kMacKey), Bytes(f5.begin(), f5.begin() + 16));
    EXPECT_EQ(pdu("6986791169d7cd23980522b594750a38"), Bytes(f5.begin() + 16, f5.end()));

    // Kept in printed order like the addresses; reversed it would be 02 01 01 and give another
    // check value.
    const Bytes ioCap = hex("010102");
    ASSERT_EQ(OI_OK, LE_SMP_Crypto_f6(pdu(kMacKey).data(), pdu(kN1).data(), pdu(kN2).data(),
                                      pdu("12a3343bb453bb5408da42d20c2d0fc8").data(), ioCap.data(),
                                      kA1.data(), kA2.data(), out.data()));
    EXPECT_EQ(pdu("e3c473989cd0e8c5d26c0b09da958f61"), out);

    OI_UINT32 g2 = 0;
    ASSERT_EQ(OI_OK, LE_SMP_Crypto_g2(pdu(kU).data(), pdu(kV).data(), pdu(kN1).data(), pdu(kN2).data(), &g2));
    // The full 32-bit value is compared, not the six digits shown to a user: 0x2f9ed5ba is
    // 798938554, which would be shown as 938554.
    EXPECT_EQ(0x2f9ed5bau, g2);

    ASSERT_EQ(OI_OK, LE_SMP_Crypto_h6(pdu(kW128).data(), LE_SMP_KEYID_LEBR, out.data()));
    EXPECT_EQ(pdu("2d9ae102e76dc91ce8d3a9e280b16399"), out);

    // h7 takes the salt first and the key second, while h6 has its key first. Both h7 arguments
    // are 16-octet pointers, so the compiler would not notice a swap.
    ASSERT_EQ(OI_OK, LE_SMP_Crypto_h7(pdu("000000000000000000000000746d7031").data(), pdu(kW128).data(),
                                      out.data()));
    EXPECT_EQ(pdu("fb173597c6a3c0ecd2998c2a75a57011"), out);
}

TEST(LeSmpCrypto, F5RefusesOtherLengthsWithoutTouchingTheOutput) {
    // Zero, and one octet either side of the accepted 32.
    for (OI_UINT32 length : {0u, 31u, 33u}) {
        SCOPED_TRACE(length);
        // With length 33 the buffer is shorter than the caller claims, so the refusal has to come
        // before any write.
        Bytes out(32, 0xEE);
        EXPECT_EQ(OI_STATUS_INVALID_PARAMETERS,
                  LE_SMP_Crypto_f5(pdu(kDhKey).data(), pdu(kN1).data(), pdu(kN2).data(), LE_SMP_KEYID_BTLE,
                                   kA1.data(), kA2.data(), out.data(), length));
        EXPECT_EQ(Bytes(32, 0xEE), out);
    }
}

// d1 and dm keep this stack's own block layouts (stored keys rely on them): the expected value
// is the plain cipher of the block the layout prescribes.
TEST(LeSmpCrypto, DiversifierLayoutsAreTheStacksOwn) {
    // One key in both orders: the toolbox takes it in PDU order, the plain AES call most
    // significant octet first.
    const Bytes keyPdu = pdu("000102030405060708090a0b0c0d0e0f");
    const Bytes keyBe = hex("000102030405060708090a0b0c0d0e0f");
    auto cipher = [&](const Bytes& block) {
        Bytes out(16);
        // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void.
        EXPECT_EQ(OI_OK, OI_Crypto_AES128Encrypt(keyBe.data(), 16, block.data(), 16, out.data(), 16));
        return out;
    };

    Bytes d1Block(16, 0);
    // 0x1234 goes in low octet first, as 34 12.
    d1Block[0] = 0x34;
    d1Block[1] = 0x12;
    Bytes expected = cipher(d1Block);
    Bytes d1(16), viaDaemon(16);
    ASSERT_EQ(OI_OK, LE_SMP_Crypto_d1(keyPdu.data(), 0x1234, 0, d1.data()));
    // The cipher's output is most significant octet first and d1 answers in PDU order, hence the
    // reversal.
    EXPECT_EQ(Bytes(expected.rbegin(), expected.rend()), d1);
    ASSERT_EQ(OI_OK, LE_SMP_GenerateDiversifiedKey(keyPdu.data(), 0x1234, 0, viaDaemon.data()));
    EXPECT_EQ(d1, viaDaemon);
    // r lands in the third and fourth octets, low octet first.
    d1Block[2] = 0x78;
    d1Block[3] = 0x56;
    expected = cipher(d1Block);
    ASSERT_EQ(OI_OK, LE_SMP_Crypto_d1(keyPdu.data(), 0x1234, 0x5678, d1.data()));
    EXPECT_EQ(Bytes(expected.rbegin(), expected.rend()), d1);

    const Bytes r = {1, 2, 3, 4, 5, 6, 7, 8};
    // r reversed into the first eight octets, then zeros.
    Bytes dmBlock = {8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    expected = cipher(dmBlock);
    OI_UINT16 dm = 0, dmDaemon = 0;
    ASSERT_EQ(OI_OK, LE_SMP_Crypto_dm(keyPdu.data(), r.data(), &dm));
    // dm is the last two cipher octets, the earlier one high: an output ending in 12 34 gives
    // 0x1234.
    EXPECT_EQ((expected[14] << 8) | expected[15], dm);
    ASSERT_EQ(OI_OK, LE_SMP_GenerateDiversifier(keyPdu.data(), r.data(), &dmDaemon));
    EXPECT_EQ(dm, dmDaemon);
}

class LeSmpCryptoKeys : public ::testing::Test {
  protected:
    void SetUp() override { OI_Stack_ResetAll(); }
    void TearDown() override {
        // TearDown also runs after a failed ASSERT, so a test that stops halfway does not leave
        // debug keys on for the next one.
        LE_SMP_SetDebugKeys(FALSE);
        OI_Stack_ResetAll();
    }
    // A failed ASSERT here leaves only this helper; the caller goes on, and its own check of
    // LE_SMP_SetDebugKeys then fails too.
    void allowDebugKeys() {
        platform::Value::Dictionary section{{OI_CRYPTO_DEBUG_KEY_NAME, platform::Value(true)}};
        ASSERT_TRUE(platform::prefs::setValue(OI_CRYPTO_DEBUG_KEY_SECTION, platform::Value(section),
                                              platform::prefs::Domain(OI_CRYPTO_DEBUG_DOMAIN)));
    }
    zelko::testing::ScratchRoot root_;
};

TEST_F(LeSmpCryptoKeys, DebugPairComesInPduOrderAndGivesThePublishedDhKey) {
    // The 96-octet pair is X at 0, Y at 32 and the private key at 64, so its first 64 octets are
    // the public key.
    const Bytes debugPair = concatPdu({kDebugX, kDebugY, kDebugD});
    Bytes pub(64), pair(96);

    // Without the local debug setting the request is refused and pairs stay fresh.
    EXPECT_FALSE(LE_SMP_SetDebugKeys(TRUE));
    ASSERT_EQ(OI_OK, LE_SMP_Crypto_GenerateP256KeyPair(pub.data(), pair.data()));
    EXPECT_NE(debugPair, pair);

    allowDebugKeys();
    EXPECT_TRUE(LE_SMP_SetDebugKeys(TRUE));
    ASSERT_EQ(OI_OK, LE_SMP_Crypto_GenerateP256KeyPair(pub.data(), pair.data()));
    EXPECT_EQ(debugPair, pair);
    EXPECT_EQ(Bytes(debugPair.begin(), debugPair.begin() + 64), pub);

    const Bytes peer = concatPdu({kPeerX, kPeerY});
    Bytes dhKey(32);
    ASSERT_EQ(OI_OK, LE_SMP_Crypto_DHKey(peer.data(), 64, pair.data(), 96, dhKey.data()));
    EXPECT_EQ(pdu(kDhKey), dhKey);

    // False is the expected answer to switching off, whereas after a request to switch on it means
    // refusal.
    EXPECT_FALSE(LE_SMP_SetDebugKeys(FALSE));
}

TEST_F(LeSmpCryptoKeys, FreshPairsAgreeAndBadInputsPassThePortsStatus) {
    Bytes pubA(64), pairA(96), pubB(64), pairB(96), zA(32), zB(32);
    ASSERT_EQ(OI_OK, LE_SMP_Crypto_GenerateP256KeyPair(pubA.data(), pairA.data()));
    ASSERT_EQ(OI_OK, LE_SMP_Crypto_GenerateP256KeyPair(pubB.data(), pairB.data()));
    // Each side combines its own pair with the other's public key, and both must reach the same
    // secret.
    ASSERT_EQ(OI_OK, LE_SMP_Crypto_DHKey(pubB.data(), 64, pairA.data(), 96, zA.data()));
    ASSERT_EQ(OI_OK, LE_SMP_Crypto_DHKey(pubA.data(), 64, pairB.data(), 96, zB.data()));
    EXPECT_EQ(zA, zB);

    // The public key not reversed: no longer a point on the curve.
    Bytes notPdu = hex(std::string(kPeerX) + kPeerY);
    Bytes z(32, 0xEE);
    EXPECT_EQ(OI_OS_INTF_DHKEY_PUB_ERROR, LE_SMP_Crypto_DHKey(notPdu.data(), 64, pairA.data(), 96, z.data()));
    EXPECT_EQ(OI_STATUS_INVALID_PARAMETERS, LE_SMP_Crypto_DHKey(pubB.data(), 63, pairA.data(), 96, z.data()));
    EXPECT_EQ(OI_STATUS_INVALID_PARAMETERS, LE_SMP_Crypto_DHKey(pubB.data(), 64, pairA.data(), 95, z.data()));
    // One check after all three refusals shows that none of them wrote to the output.
    EXPECT_EQ(Bytes(32, 0xEE), z);
}

}  // namespace
