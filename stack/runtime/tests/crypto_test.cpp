/*
 * Checks the AES-128, AES-CMAC, P-256 and UUID derivation calls against published vectors, against
 * OpenSSL's own CMAC, and against each other. Test data is written as hex strings, which two
 * helpers turn into byte vectors whose pointers and lengths go to the C functions. Tests of
 * refused input fill the output with 0xEE first, so that an untouched buffer can be told from a
 * zeroed one. The key generation and UUID tests depend on state that outlives a call (the
 * debug-key flag, the preference behind it, the derivation key, the terminator), so their fixtures
 * reset it before and after each test.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <set>
#include <string>
#include <vector>

#include "platform/objects/Value.h"
#include "platform/prefs/Preferences.h"
#include "stack/core/stack_reset.h"
#include "stack/runtime/crypto.h"
#include "stack/runtime/crypto_internal.h"
#include "stack/runtime/fatal.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using Bytes = std::vector<OI_BYTE>;

// Takes two digits at a time, so "2b7e" gives {0x2b, 0x7e}. The bound i + 1 drops an odd last
// digit, and an empty string gives an empty vector. A pair that does not start with a number makes
// std::stoul throw, which fails the test.
Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<OI_BYTE>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Decodes each part by itself and joins the bytes in order. This builds the layouts the P-256
// calls take: X then Y for a public key (64 bytes), and X, Y, then the private number for a pair
// (96 bytes).
Bytes concat(std::initializer_list<std::string> parts) {
    Bytes out;
    for (auto& p : parts) {
        Bytes b = hex(p);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// ---- AES ----------------------------------------------------------------------------------

struct AesVector {
    const char* name;
    const char* key;
    const char* plain;
    const char* cipher;
};

TEST(CryptoAes, PublishedVectors) {
    const AesVector vectors[] = {
        // FIPS-197 Appendix B and Appendix C.1.
        {"B", "2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
         "3925841d02dc09fbdc118597196a0b32"},
        {"C.1", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        // Two blocks: CBC from a zero vector, the second block chained on the first (as
        // `openssl enc -aes-128-cbc -iv 0 -nopad` gives it).
        {"cbc", "2b7e151628aed2a6abf7158809cf4f3c",
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
         "3ad77bb40d7a3660a89ecaf32466ef97"
         "b148c17f309ee692287ae57cf12add49"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.name);
        Bytes key = hex(v.key), plain = hex(v.plain), expected = hex(v.cipher);
        // The output is sized from the expected text, so the two-block case asks for 32 bytes and
        // would show a second block that was not chained on the first.
        Bytes out(expected.size(), 0);
        ASSERT_EQ(OI_OK, OI_Crypto_AES128Encrypt(key.data(), key.size(), plain.data(), plain.size(),
                                                 out.data(), out.size()));
        EXPECT_EQ(expected, out);
    }
}

// Each case breaks one rule and keeps the others, so the status names the check that failed. For
// example, the 15-byte data comes with a 15-byte output length, which rules out the size mismatch
// as the cause. Both buffers hold 32 bytes, the largest length in the table, so no case points
// past the end of real memory.
TEST(CryptoAes, FailuresLeaveTheOutputAlone) {
    const Bytes key = hex("000102030405060708090a0b0c0d0e0f");
    const Bytes block(32, 0x11);
    struct Case {
        const char* name;
        OI_UINT32 keyLength, dataLength, outLength;
        OI_STATUS expected;
    } cases[] = {
        {"key of 15 bytes", 15, 16, 16, OI_OS_INTF_AES128_CREATE_ERROR},
        {"data not whole blocks", 16, 15, 15, OI_OS_INTF_AES128_UPDATE_ERROR},
        {"expected length short", 16, 32, 16, OI_OS_INTF_AES128_SIZE_ERROR},
        {"expected length long", 16, 16, 32, OI_OS_INTF_AES128_SIZE_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(32, 0xEE);
        EXPECT_EQ(c.expected, OI_Crypto_AES128Encrypt(key.data(), c.keyLength, block.data(), c.dataLength,
                                                      out.data(), c.outLength));
        // Compares all 32 bytes, including those past the length passed in, so a partial write
        // before the failure would show.
        EXPECT_EQ(Bytes(32, 0xEE), out);
    }
}

// ---- AES-CMAC ---------------------------------------------------------------------------

const char* kRfc4493Key = "2b7e151628aed2a6abf7158809cf4f3c";
// 64 bytes, or four AES blocks. The tests below pass prefixes of it by giving a shorter length.
const char* kRfc4493Message =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

// Covers both ways a subkey is made. L starts with 0x7d, top bit clear, so K1 is L shifted left by
// one: the last byte 6f becomes de. K1 starts with 0xfb, top bit set, so K2 is the shift followed
// by an XOR of 0x87 into the last byte: de becomes bc, then 3b.
TEST(CryptoCmac, Rfc4493Subkeys) {
    Bytes key = hex(kRfc4493Key);
    Bytes l(16), k1(16), k2(16);
    ASSERT_EQ(OI_OK, OI_Crypto_AES128Encrypt(key.data(), 16, Bytes(16, 0).data(), 16, l.data(), 16));
    EXPECT_EQ(hex("7df76b0c1ab899b33e42f047b91b546f"), l);
    ASSERT_EQ(OI_OK, OI_Crypto_CMACSubkeys(key.data(), 16, k1.data(), k2.data()));
    EXPECT_EQ(hex("fbeed618357133667c85e08f7236a8de"), k1);
    EXPECT_EQ(hex("f7ddac306ae266ccf90bc11ee46d513b"), k2);
    // A key of the wrong length makes the subkey step fail with its own status, not with the
    // status of the AES call.
    EXPECT_EQ(OI_OS_INTF_MAC_SUBKEY_ERROR, OI_Crypto_CMACSubkeys(key.data(), 5, k1.data(), k2.data()));
}

// The lengths cover both treatments of the last block. 16 and 64 end on a block boundary and use
// K1; 40 leaves 8 bytes over, which are padded and use K2. Length 0 counts as an incomplete block,
// so it is padded and uses K2 as well.
TEST(CryptoCmac, Rfc4493Messages) {
    struct {
        size_t length;
        const char* mac;
    } examples[] = {
        {0, "bb1d6929e95937287fa37d129b756746"},
        {16, "070a16b46b4d4144f79bdd9dd04a287c"},
        {40, "dfa66747de9ae63030ca32611497c827"},
        {64, "51f0bebf7e3b9d92fc49741779363cfe"},
    };
    Bytes key = hex(kRfc4493Key), message = hex(kRfc4493Message);
    for (const auto& e : examples) {
        SCOPED_TRACE(e.length);
        Bytes mac(16, 0);
        ASSERT_EQ(OI_OK, OI_Crypto_AESCMAC(key.data(), 16, message.data(), e.length, mac.data(), 16));
        EXPECT_EQ(hex(e.mac), mac);
    }
}

// The MAC is computed in full and then cut: these are the first 4 of the 16 bytes expected for the
// 40-byte message above. The 12 bytes after them must keep their 0xEE filling.
TEST(CryptoCmac, ShortOutputTakesTheLeadingBytes) {
    Bytes key = hex(kRfc4493Key), message = hex(kRfc4493Message);
    Bytes mac(16, 0xEE);
    ASSERT_EQ(OI_OK, OI_Crypto_AESCMAC(key.data(), 16, message.data(), 40, mac.data(), 4));
    EXPECT_EQ(concat({"dfa66747", "eeeeeeeeeeeeeeeeeeeeeeee"}), mac);
}

// Messages longer than any caller sends agree with the library's own CMAC.
TEST(CryptoCmac, LongMessageMatchesTheLibrary) {
    Bytes key = hex(kRfc4493Key);
    Bytes message(1000);
    // 7 is odd, so the pattern takes 256 steps to repeat and neighbouring blocks differ. A block
    // that was skipped, repeated or swapped with its neighbour would change the MAC.
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<OI_BYTE>(i * 7 + 3);
    // 256 is exactly 16 blocks, with 255 and 257 on either side of it, so the whole-block and
    // padded endings are both tried around that length. 1000 is 62 blocks and 8 bytes.
    for (size_t length : {255u, 256u, 257u, 1000u}) {
        SCOPED_TRACE(length);
        Bytes expected(16);
        size_t n = 0;
        EVP_MAC* m = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
        EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(m);
        // A writable array, because the OSSL_PARAM constructor takes a non-const char pointer. The
        // length 0 given below makes OpenSSL measure the string itself. The parameters point at
        // this array, so it has to outlive the init call.
        char cipher[] = "AES-128-CBC";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("cipher", cipher, 0),
                               OSSL_PARAM_construct_end()};
        ASSERT_EQ(1, EVP_MAC_init(ctx, key.data(), key.size(), params));
        ASSERT_EQ(1, EVP_MAC_update(ctx, message.data(), length));
        ASSERT_EQ(1, EVP_MAC_final(ctx, expected.data(), &n, expected.size()));
        EVP_MAC_CTX_free(ctx);
        EVP_MAC_free(m);

        Bytes mac(16);
        ASSERT_EQ(OI_OK, OI_Crypto_AESCMAC(key.data(), 16, message.data(), length, mac.data(), 16));
        EXPECT_EQ(expected, mac);
    }
}

TEST(CryptoCmac, BadArguments) {
    // 17 bytes, so that the oversized length in the first case still describes real memory.
    Bytes key = hex(kRfc4493Key), mac(17);
    EXPECT_EQ(OI_STATUS_INVALID_PARAMETERS, OI_Crypto_AESCMAC(key.data(), 16, nullptr, 0, mac.data(), 17));
    // A null message is refused here because its length is 4. In the next case it comes with
    // length 0, and the status then is the one for the 7-byte key, not the one for bad parameters.
    EXPECT_EQ(OI_STATUS_INVALID_PARAMETERS, OI_Crypto_AESCMAC(key.data(), 16, nullptr, 4, mac.data(), 16));
    EXPECT_EQ(OI_OS_INTF_MAC_SUBKEY_ERROR, OI_Crypto_AESCMAC(key.data(), 7, nullptr, 0, mac.data(), 16));
}

// Byte 0 is the most significant. In the first case 7d shifts to fa and takes the top bit of the
// following f7, which gives fb.
TEST(CryptoShift, ShiftLeft128) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"7df76b0c1ab899b33e42f047b91b546f", "fbeed618357133667c85e08f7236a8de"},  // carries between bytes
        {"80000000000000000000000000000001", "00000000000000000000000000000002"},  // top bit dropped
        {"ffffffffffffffffffffffffffffffff", "fffffffffffffffffffffffffffffffe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        Bytes in = hex(c.in), out(16);
        OI_Crypto_ShiftLeft128(in.data(), out.data());
        EXPECT_EQ(hex(c.out), out);
        // With the same buffer as input and output, each byte's carry has to be taken from its
        // right-hand neighbour before that neighbour is overwritten. CMAC subkeys are built from
        // this kind of shift.
        OI_Crypto_ShiftLeft128(in.data(), in.data());  // in place
        EXPECT_EQ(hex(c.out), in);
    }
}

// ---- P-256 ------------------------------------------------------------------------------

// The Secure Connections debug key pair of the Bluetooth Core, Vol 3, Part H,
// 2.3.5.6.1.
const char* kDebugX = "20b003d2f297be2c5e2c83a7e9f9a5b9eff49111acf4fddbcc0301480e359de6";
const char* kDebugY = "dc809c49652aeb6d63329abf5a52155c766345c28fed3024741c8ed01589d28b";
// The private number of the pair. Joined after X and Y it gives the 96 bytes that key generation
// must return in debug-key mode.
const char* kDebugD = "3f49f6d4a3c55f3874c9b3e3d2103f504aff607beb40b7995899b8a6cd3c1abd";

// NIST's ECC CDH primitive vectors for P-256 (counts 0 to 2): the other side's public key,
// our d and public key, and the shared X coordinate.
struct CdhVector {
    const char* qcavsX;
    const char* qcavsY;
    const char* d;
    const char* qiutX;
    const char* qiutY;
    const char* z;
};
const CdhVector kCdhVectors[] = {
    {"700c48f77f56584c5cc632ca65640db91b6bacce3a4df6b42ce7cc838833d287",
     "db71e509e3fd9b060ddb20ba5c51dcc5948d46fbf640dfe0441782cab85fa4ac",
     "7d7dc5f71eb29ddaf80d6214632eeae03d9058af1fb6d22ed80badb62bc1a534",
     "ead218590119e8876b29146ff89ca61770c4edbbf97d38ce385ed281d8a6b230",
     "28af61281fd35e2fa7002523acc85a429cb06ee6648325389f59edfce1405141",
     "46fc62106420ff012e54a434fbdd2d25ccc5852060561e68040dd7778997bd7b"},
    {"809f04289c64348c01515eb03d5ce7ac1a8cb9498f5caa50197e58d43a86a7ae",
     "b29d84e811197f25eba8f5194092cb6ff440e26d4421011372461f579271cda3",
     "38f65d6dce47676044d58ce5139582d568f64bb16098d179dbab07741dd5caf5",
     "119f2f047902782ab0c9e27a54aff5eb9b964829ca99c06b02ddba95b0a3f6d0",
     "8f52b726664cac366fc98ac7a012b2682cbd962e5acb544671d41b9445704d1d",
     "057d636096cb80b67a8c038c890e887d1adfa4195e9b3ce241c8a778c59cda67"},
    {"a2339c12d4a03c33546de533268b4ad667debf458b464d77443636440ee7fec3",
     "ef48a3ab26e20220bcda2c1851076839dae88eae962869a497bf73cb66faf536",
     "1accfaf1b97712b85a6f54b148985a1bdc4c9bec0bd258cad4b3d603f49f32c8",
     "d9f2b79c172845bfdb560bbb01447ca5ecc0470a09513b6126902c6b4f8d1051",
     "f815ef5ec32128d3487834764678702e64e164ff7315185e23aff5facd96d7bc",
     "2d457b78b4614132477618a5b077965ec90730a8c81a1c75d6d4ec68005d67ec"},
};

// The two keys have different shapes: the peer gives X and Y, our side gives X, Y and d. The
// result is the 32-byte X coordinate of the shared point, with no hashing applied, so it can be
// compared directly with the vector's z.
TEST(CryptoEcdh, NistSharedSecrets) {
    for (const auto& v : kCdhVectors) {
        SCOPED_TRACE(v.z);
        Bytes peer = concat({v.qcavsX, v.qcavsY});
        Bytes own = concat({v.qiutX, v.qiutY, v.d});
        Bytes z(32);
        ASSERT_EQ(OI_OK, OI_Crypto_ECDH_P256(peer.data(), peer.size(), own.data(), own.size(), z.data()));
        EXPECT_EQ(hex(v.z), z);
    }
}

TEST(CryptoEcdh, WrongLengthsLeaveTheOutputAlone) {
    const CdhVector& v = kCdhVectors[0];
    Bytes peer = concat({"04", v.qcavsX, v.qcavsY});  // 65 bytes: the X9.63 form is not taken
    // One byte longer than a pair, so that the length 97 below stays inside the buffer.
    Bytes own = concat({v.qiutX, v.qiutY, v.d, "00"});
    // One wrong peer length, then two wrong own lengths: 97 is a byte too long, and 64 is a public
    // key without its private part. In the last two cases the first 64 peer bytes start with the
    // 04 prefix and are no valid key, yet the status is about parameters, so lengths are judged
    // before the key's contents.
    for (auto lengths : {std::pair<OI_UINT32, OI_UINT32>{65, 96}, {64, 97}, {64, 64}}) {
        Bytes z(32, 0xEE);
        EXPECT_EQ(OI_STATUS_INVALID_PARAMETERS,
                  OI_Crypto_ECDH_P256(peer.data(), lengths.first, own.data(), lengths.second, z.data()));
        EXPECT_EQ(Bytes(32, 0xEE), z);
    }
}

// A peer key that is not a point of the curve would let the peer probe our private key
// (invalid-curve attack): it is refused before any multiplication.
TEST(CryptoEcdh, PeerKeyOffTheCurveIsRefused) {
    const CdhVector& v = kCdhVectors[0];
    Bytes own = concat({v.qiutX, v.qiutY, v.d});
    Bytes onCurve = concat({v.qcavsX, v.qcavsY});
    Bytes yPlusOne = onCurve;
    // The last byte of Y is ac and becomes ad. For a given X just two Y values lie on the curve, Y
    // and p - Y, and this is neither of them.
    yPlusOne[63] ^= 0x01;
    // The prime of the P-256 field. Coordinates run from 0 to p - 1, so p itself is the smallest
    // value out of range.
    const std::string p = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";
    struct {
        const char* name;
        Bytes key;
    } cases[] = {
        {"Y changed", yPlusOne},
        {"zero point", Bytes(64, 0)},
        // (X + p, Y) would reduce to the valid point; coordinates must be below p.
        {"X not reduced", concat({p, v.qcavsY})},
        {"all ones", Bytes(64, 0xFF)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes z(32, 0xEE);
        EXPECT_EQ(OI_OS_INTF_DHKEY_PUB_ERROR,
                  OI_Crypto_ECDH_P256(c.key.data(), 64, own.data(), 96, z.data()));
        EXPECT_EQ(Bytes(32, 0xEE), z);
    }
}

// A private number must lie between 1 and the group order minus 1. The two values tried are the
// nearest ones outside, 0 and the order itself; either would multiply the peer's point to
// infinity. The public half of the pair stays valid, so the failure comes from d.
TEST(CryptoEcdh, UnusableOwnKeyFails) {
    const CdhVector& v = kCdhVectors[0];
    Bytes peer = concat({v.qcavsX, v.qcavsY});
    const std::string n =
        "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";  // the group order
    for (const std::string& d : {std::string(64, '0'), n}) {
        SCOPED_TRACE(d);
        Bytes own = concat({v.qiutX, v.qiutY, d});
        Bytes z(32, 0xEE);
        OI_STATUS st = OI_Crypto_ECDH_P256(peer.data(), 64, own.data(), 96, z.data());
        // Either status will do: the number may be refused when the key is loaded or when the
        // secret is computed. What is fixed is that the call fails and writes nothing.
        EXPECT_TRUE(st == OI_OS_INTF_DHKEY_PRIV_ERROR || st == OI_OS_INTF_DHKEY_COMPUTE_KEY_ERROR) << st;
        EXPECT_EQ(Bytes(32, 0xEE), z);
    }
}

// ---- Key generation and debug-key mode ----------------------------------------------------

class CryptoKeys : public ::testing::Test {
  protected:
    void SetUp() override { OI_Stack_ResetAll(); }
    void TearDown() override {
        // Clears the flag through the public call before the general reset, so a test that ends in
        // debug-key mode, or stops early at a failed ASSERT, does not pass it on.
        OI_Crypto_SetDebugKeyMode(FALSE);
        OI_Stack_ResetAll();
    }
    // Stores a dictionary holding just this one entry as the whole section, so each call replaces
    // the value set before. A failed ASSERT in here returns from the helper but not from the test,
    // which then carries on.
    void setDebugSetting(const platform::Value& value) {
        platform::Value::Dictionary section{{OI_CRYPTO_DEBUG_KEY_NAME, value}};
        ASSERT_TRUE(platform::prefs::setValue(OI_CRYPTO_DEBUG_KEY_SECTION, platform::Value(section),
                                              platform::prefs::Domain(OI_CRYPTO_DEBUG_DOMAIN)));
    }
    // Sizes both buffers to what the generator writes, 64 bytes for the public key and 96 for the
    // pair, and clears them so that nothing from an earlier call can be mistaken for a result.
    static void generate(Bytes& pub, Bytes& pair) {
        pub.assign(64, 0);
        pair.assign(96, 0);
        ASSERT_EQ(OI_OK, OI_Crypto_GenerateP256KeyPair(pub.data(), pair.data()));
    }
    // As a member it is constructed before SetUp and destroyed after TearDown, so both resets and
    // every preference write of a test happen while it exists.
    zelko::testing::ScratchRoot root_;
};

TEST_F(CryptoKeys, FreshPairsAgree) {
    Bytes pubA, pairA, pubB, pairB;
    generate(pubA, pairA);
    generate(pubB, pairB);
    // The pair repeats the public key in its first 64 bytes; callers can send one buffer and keep
    // the other.
    EXPECT_EQ(pubA, Bytes(pairA.begin(), pairA.begin() + 64));
    EXPECT_NE(pairA, pairB);
    Bytes zA(32), zB(32);
    // Each side combines its own pair with the other's public key. a times B and b times A are the
    // same point, so equal results show that each private number belongs to its public key.
    ASSERT_EQ(OI_OK, OI_Crypto_ECDH_P256(pubB.data(), 64, pairA.data(), 96, zA.data()));
    ASSERT_EQ(OI_OK, OI_Crypto_ECDH_P256(pubA.data(), 64, pairB.data(), 96, zB.data()));
    EXPECT_EQ(zA, zB);
}

// The debug pair needs two things at once: the mode flag and the preference. The steps try
// neither, both, the flag without the preference, and the preference without the flag.
TEST_F(CryptoKeys, DebugPairOnlyWithTheLocalSetting) {
    const Bytes debugPair = concat({kDebugX, kDebugY, kDebugD});
    Bytes pub, pair;

    // No setting: the request is refused and the pairs stay fresh.
    EXPECT_FALSE(OI_Crypto_SetDebugKeyMode(TRUE));
    EXPECT_FALSE(OI_Crypto_DebugKeyMode());
    generate(pub, pair);
    EXPECT_NE(debugPair, pair);

    setDebugSetting(platform::Value(true));
    EXPECT_TRUE(OI_Crypto_SetDebugKeyMode(TRUE));
    generate(pub, pair);
    EXPECT_EQ(debugPair, pair);
    EXPECT_EQ(Bytes(debugPair.begin(), debugPair.begin() + 64), pub);

    // The setting turned off since: fresh pairs again although the flag is still set.
    setDebugSetting(platform::Value(false));
    // No call to the mode function comes between the change and this one, so the generator has to
    // look at the preference again each time it makes a pair.
    generate(pub, pair);
    EXPECT_NE(debugPair, pair);

    setDebugSetting(platform::Value(true));
    EXPECT_FALSE(OI_Crypto_SetDebugKeyMode(FALSE));
    generate(pub, pair);
    EXPECT_NE(debugPair, pair);
}

// Booleans, integers and strings are all accepted as the value, but not every affirmative word:
// "on" leaves the mode off. In the last step the section itself is a bare true, which has no entry
// to look up and so counts as off.
TEST_F(CryptoKeys, DebugSettingForms) {
    struct {
        const char* name;
        platform::Value value;
        bool on;
    } cases[] = {
        {"true", platform::Value(true), true},    {"false", platform::Value(false), false},
        {"1", platform::Value(int64_t{1}), true}, {"0", platform::Value(int64_t{0}), false},
        {"YES", platform::Value("YES"), true},    {"TRUE", platform::Value("TRUE"), true},
        {"NO", platform::Value("NO"), false},     {"on", platform::Value("on"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setDebugSetting(c.value);
        EXPECT_EQ(c.on, OI_Crypto_SetDebugKeyMode(TRUE) != 0);
    }
    // A section that is not a dictionary.
    ASSERT_TRUE(platform::prefs::setValue(OI_CRYPTO_DEBUG_KEY_SECTION, platform::Value(true),
                                          platform::prefs::Domain(OI_CRYPTO_DEBUG_DOMAIN)));
    EXPECT_FALSE(OI_Crypto_SetDebugKeyMode(TRUE));
}

// The published private key belongs to the published public key: Diffie-Hellman with a NIST
// key agrees from both sides.
TEST_F(CryptoKeys, DebugPairIsConsistent) {
    const CdhVector& v = kCdhVectors[1];
    Bytes debugPub = concat({kDebugX, kDebugY}), debugPair = concat({kDebugX, kDebugY, kDebugD});
    Bytes nistPub = concat({v.qiutX, v.qiutY}), nistPair = concat({v.qiutX, v.qiutY, v.d});
    Bytes z1(32), z2(32);
    // If the private number did not belong to the debug X and Y, the two products would be
    // different points: one uses the debug public key, the other the debug private number. The
    // NIST pair has been checked by the vectors above, so a mismatch points at the debug
    // constants.
    ASSERT_EQ(OI_OK, OI_Crypto_ECDH_P256(debugPub.data(), 64, nistPair.data(), 96, z1.data()));
    ASSERT_EQ(OI_OK, OI_Crypto_ECDH_P256(nistPub.data(), 64, debugPair.data(), 96, z2.data()));
    EXPECT_EQ(z1, z2);
}

// ---- Identifier derivation ----------------------------------------------------------------

std::vector<std::pair<OI_TERMINATE_KIND, int>> g_terminations;
// Stands in for the action that ends the process. It returns, so the code that reported the fatal
// error runs on and the test can look at what it left in the output.
void recordTermination(OI_TERMINATE_KIND kind, int status) {
    g_terminations.push_back({kind, status});
}

class CryptoUuid : public ::testing::Test {
  protected:
    void SetUp() override {
        OI_Stack_ResetAll();
        g_terminations.clear();
        // Installed after the reset and after the list is emptied, so the list holds just the
        // terminations of the test itself.
        OI_Fatal_SetTerminator(recordTermination);
    }
    void TearDown() override {
        OI_Fatal_SetTerminator(nullptr);
        // The derivation key is kept between calls. Left in place it would let the test that
        // expects a missing key pass or fail depending on which test ran before it.
        OI_ClearUuidDerivationKey();
        OI_Stack_ResetAll();
    }
    // The length is passed separately from the vector, and must not exceed its size. The 0xEE
    // filling lets a test see whether the output was zeroed or left alone.
    Bytes derive(const Bytes& input, OI_UINT32 length) {
        Bytes out(16, 0xEE);
        OI_DeriveUuid(input.data(), length, out.data());
        return out;
    }
    const Bytes template_ = hex("000102030405060708090a0b0c0d0e0f");
    const Bytes key_ = hex("2b7e151628aed2a6abf7158809cf4f3c");
};

TEST_F(CryptoUuid, DerivedFromTemplateAndKey) {
    OI_SetUuidDerivationKey(template_.data(), key_.data());
    Bytes address = hex("a1b2c3d4e5f6");
    Bytes first = derive(address, 6);
    EXPECT_EQ(first, derive(address, 6));
    EXPECT_NE(first, derive(hex("a1b2c3d4e5f7"), 6));

    // The input overwrites the template's first bytes, then one AES block under the key.
    Bytes block = template_;
    // Six bytes replace the start of the template and ten remain: a1b2c3d4e5f6 followed by 06 07
    // up to 0f. The same address thus gives the same UUID for as long as template and key stay the
    // same.
    std::copy(address.begin(), address.end(), block.begin());
    Bytes expected(16);
    ASSERT_EQ(OI_OK, OI_Crypto_AES128Encrypt(key_.data(), 16, block.data(), 16, expected.data(), 16));
    EXPECT_EQ(expected, first);
    EXPECT_TRUE(g_terminations.empty());
}

TEST_F(CryptoUuid, SixteenBytesReplaceTheWholeTemplate) {
    Bytes input = hex("ffeeddccbbaa99887766554433221100");
    OI_SetUuidDerivationKey(template_.data(), key_.data());
    Bytes a = derive(input, 16);
    // A different template under the same key. With 16 input bytes nothing of the template is left
    // in the block, so the result must not change.
    OI_SetUuidDerivationKey(Bytes(16, 0x5A).data(), key_.data());
    EXPECT_EQ(a, derive(input, 16));
    Bytes longer = input;
    longer.insert(longer.end(), {1, 2, 3, 4});
    EXPECT_EQ(a, derive(longer, 20));  // nothing past 16 bytes is read into the block
}

TEST_F(CryptoUuid, EmptyInputGivesFreshUuids) {
    std::set<Bytes> seen;
    // The set drops duplicates, so a size of 8 means that all eight results differ.
    for (int i = 0; i < 8; ++i) seen.insert(derive({}, 0));
    EXPECT_EQ(8u, seen.size());
    EXPECT_TRUE(g_terminations.empty());  // no key is needed for these
}

TEST_F(CryptoUuid, DerivingWithoutAKeyIsFatal) {
    // Zeros, not the 0xEE filling: the output is cleared before the fatal error is raised or after
    // the recorder returns.
    EXPECT_EQ(Bytes(16, 0), derive(hex("a1b2c3d4e5f6"), 6));
    ASSERT_EQ(1u, g_terminations.size());
    OI_SetUuidDerivationKey(template_.data(), key_.data());
    // The key is present now, so this second termination comes from the null input with a length
    // of 6. Length 0 is the case that needs no input.
    OI_DeriveUuid(nullptr, 6, Bytes(16).data());
    EXPECT_EQ(2u, g_terminations.size());
}

}  // namespace
