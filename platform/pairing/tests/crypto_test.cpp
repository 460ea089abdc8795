/*
 * Checks the pairing primitives against published vectors, against each other and against a Python
 * library, and checks that malformed or altered input is refused. Keys, messages and results are
 * binary strings: vectors enter through unhex, and results are compared as text through hex. The
 * tests share these two helpers and no state, so they run in any order. The last one writes a
 * Python script holding fresh random inputs, runs it and checks what it prints, which covers both
 * directions of each exchange.
 */
#include "platform/pairing/Crypto.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

using namespace platform::pairing;

// Strips everything that is not a hex digit before pairing, so vectors can keep their printed
// grouping: "BEB25379 D1" gives the five bytes BE B2 53 79 D1. An odd last digit is dropped.
std::string unhex(std::string h) {
    std::string clean;
    for (char c : h)
        if (std::isxdigit(uint8_t(c))) clean += c;
    std::string out;
    // Comparing i + 1 with the size, rather than i with size - 1, keeps an empty string from
    // wrapping the unsigned size.
    for (size_t i = 0; i + 1 < clean.size(); i += 2) out += char(std::stoi(clean.substr(i, 2), nullptr, 16));
    return out;
}
// Writes lower case only, which is why vectors printed in upper case are compared as
// hex(unhex(...)).
std::string hex(std::string_view b) {
    static const char* d = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: as a signed char, 0xBE would be negative and c >> 4 would index
    // before the table instead of giving 11.
    for (unsigned char c : b) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// RFC 5054 Appendix B, with its own group and hash.
TEST(PairingCrypto, SRPMatchesTheRFC5054Vectors) {
    // The expected numbers hold for this group and hash only. SHA-1 is why k, x and u below are 20
    // bytes long.
    const auto& g = srpGroup1024SHA1();
    const std::string salt = unhex("BEB25379 D1A8581E B5A72767 3A2441EE");
    // Both private values are fixed here, which makes A, B and everything derived from them
    // repeatable. The next test leaves them out.
    const std::string a = unhex("60975527 035CF2AD 1989806F 0407210B C81EDC04 E2762A56 AFD529DD DA2D4393");
    const std::string b = unhex("E487CB59 D31AC550 471E81F0 0F6928E0 1DDA08E9 74A004F4 9E61F5D1 05284D20");
    const std::string v = SRP::verifier(g, "alice", "password123", salt);
    EXPECT_EQ(hex(v),
              hex(unhex("7E273DE8 696FFC4F 4E337D05 B4B375BE B0DDE156 9E8FA00A 9886D812 9BADA1F1 822223CA "
                        "1A605B53 0E379BA4 729FDC59 F105B478 7E5186F5 C671085A 1447B52A 48CF1970 B4FB6F84 "
                        "00BBF4CE BFBB1681 52E08AB5 EA53D15C 1AFF87B2 B9DA6E04 E058AD51 CC72BFC9 033B564E "
                        "26480D78 E955A5E2 9E7AB245 DB2BE315 E2099AFB")));
    auto client = SRP::client(g, "alice", "password123", salt, a);
    // The server side gets the verifier and never the password.
    auto server = SRP::server(g, "alice", salt, v, b);
    // Each side needs the other's public value before u, S and the proofs exist, so both calls
    // come before any of those is read, and a refusal ends the test.
    ASSERT_TRUE(client->setPeerPublicValue(server->publicValue()));
    ASSERT_TRUE(server->setPeerPublicValue(client->publicValue()));
    const auto& c = client->values();
    EXPECT_EQ(hex(c.k), "7556aa045aef2cdd07abaf0f665c3e818913186f");
    EXPECT_EQ(hex(c.x), "94b7555aabe9127cc58ccf4993db6cf84d16c124");
    EXPECT_EQ(hex(c.A),
              hex(unhex("61D5E490 F6F1B795 47B0704C 436F523D D0E560F0 C64115BB 72557EC4 4352E890 3211C046 "
                        "92272D8B 2D1A5358 A2CF1B6E 0BFCF99F 921530EC 8E393561 79EAE45E 42BA92AE ACED8251 "
                        "71E1E8B9 AF6D9C03 E1327F44 BE087EF0 6530E69F 66615261 EEF54073 CA11CF58 58F0EDFD "
                        "FE15EFEA B349EF5D 76988A36 72FAC47B 0769447B")));
    EXPECT_EQ(hex(c.B),
              hex(unhex("BD0C6151 2C692C0C B6D041FA 01BB152D 4916A1E7 7AF46AE1 05393011 BAF38964 DC46A067 "
                        "0DD125B9 5A981652 236F99D9 B681CBF8 7837EC99 6C6DA044 53728610 D0C6DDB5 8B318885 "
                        "D7D82C7F 8DEB75CE 7BD4FBAA 37089E6F 9C6059F3 88838E7A 00030B33 1EB76840 910440B1 "
                        "B27AAEAE EB4012B7 D7665238 A8E3FB00 4B117B58")));
    EXPECT_EQ(hex(c.u), "ce38b9593487da98554ed47d70a7ae5f462ef019");
    const std::string premaster = unhex(
        "B0DC82BA BCF30674 AE450C02 87745E79 90A3381F 63B387AA F271A10D 233861E3 59B48220 F7C4693C 9AE12B0A "
        "6F67809F "
        "0876E2D0 13800D6C 41BB59B6 D5979B5C 00A172B4 A2A5903A 0BDCAF8A 709585EB 2AFAFA8F 3499B200 210DCC1F "
        "10EB3394 "
        "3CD67FC8 8A2F39A4 BE5BEC4E C0A3212D C346D7E4 74B29EDE 8A469FFE CA686E5A");
    EXPECT_EQ(hex(c.S), hex(premaster));
    // The two sides reach S by different formulas, the client from x and a, the server from v and
    // b, so each is held to the vector separately.
    EXPECT_EQ(hex(server->values().S), hex(premaster));
    // There are no published proofs among these vectors, so the check is that both sides compute
    // the same pair.
    EXPECT_EQ(client->clientProof(), server->clientProof());
    EXPECT_EQ(client->serverProof(), server->serverProof());
}

TEST(PairingCrypto, SRPWithTheWrongPasswordDisagreesAndZeroPublicValuesAreRefused) {
    const auto& g = srpGroup3072();
    // 3072 bits are 384 bytes, the length the public values below must have too.
    EXPECT_EQ(g.N.size(), 384u);
    const std::string salt = randomBytes(16);
    auto server = SRP::server(g, "u", salt, SRP::verifier(g, "u", "1234", salt));
    auto right = SRP::client(g, "u", "1234", salt);
    auto wrong = SRP::client(g, "u", "1235", salt);
    // The length has to be the group's even when the number starts with a zero byte, as about one
    // in 256 does; an unpadded value would make this fail now and then.
    EXPECT_EQ(server->publicValue().size(), 384u);
    ASSERT_TRUE(right->setPeerPublicValue(server->publicValue()));
    ASSERT_TRUE(server->setPeerPublicValue(right->publicValue()));
    EXPECT_EQ(right->clientProof(), server->clientProof());
    EXPECT_EQ(right->sessionKey(), server->sessionKey());
    // A wrong password is not noticed here: the client accepts the server's value, and the
    // mismatch shows only when the proofs are compared.
    ASSERT_TRUE(wrong->setPeerPublicValue(server->publicValue()));
    EXPECT_NE(wrong->clientProof(), server->clientProof());
    // A = 0 or A = N would force S = 0 whatever the password (RFC 5054 2.5.4).
    for (const std::string& bad : {std::string(384, '\0'), g.N, std::string()})
        EXPECT_FALSE(SRP::server(g, "u", "s", "\x01")->setPeerPublicValue(bad));
    // One byte longer than the group, so the number is above N whatever its bytes are.
    EXPECT_FALSE(right->setPeerPublicValue(std::string(385, '\x01')));
}

// RFC 8032 section 7.1, tests 1 and 2.
TEST(PairingCrypto, Ed25519MatchesTheRFC8032Vectors) {
    struct Case {
        const char* seed;
        const char* pub;
        const char* message;
        const char* signature;
    } cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25"
         "bf5f0595bbe2"
         "4655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387"
         "b2eaeb4302ae"
         "eb00d291612bb0c00"},
    };
    for (const auto& c : cases) {
        // value_or("") turns a failed call into a mismatch that prints, where dereferencing an
        // empty optional would be undefined. The later vector tests do the same.
        EXPECT_EQ(hex(ed25519PublicKey(unhex(c.seed)).value_or("")), c.pub);
        auto sig = ed25519Sign(unhex(c.seed), unhex(c.message));
        ASSERT_TRUE(sig);
        // Ed25519 signing takes no random input, so the signature can be compared byte for byte
        // and not just verified.
        EXPECT_EQ(hex(*sig), c.signature);
        EXPECT_TRUE(ed25519Verify(unhex(c.pub), unhex(c.message), *sig));
        std::string forged = *sig;
        // Flips one bit in the first half of the 64-byte signature; the other refusal below keeps
        // the signature and changes the message.
        forged[10] ^= 1;
        EXPECT_FALSE(ed25519Verify(unhex(c.pub), unhex(c.message), forged));
        EXPECT_FALSE(ed25519Verify(unhex(c.pub), "other", *sig));
    }
    EXPECT_FALSE(ed25519Sign("short", "m"));
    // The signature has its proper 64 bytes, so the key's length is what is wrong here.
    EXPECT_FALSE(ed25519Verify("short", "m", std::string(64, '\0')));
}

// RFC 7748 section 5.2 (first vector) and the section 6.1 exchange.
TEST(PairingCrypto, X25519MatchesTheRFC7748Vectors) {
    // The private scalar comes first, the peer's public value second. The scalar is given
    // unclamped: X25519 turns its first byte a5 into a0 and its last byte c4 into 44 before use,
    // and the expected result depends on that.
    EXPECT_EQ(hex(x25519Shared(unhex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                               unhex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"))
                      .value_or("")),
              "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
    const std::string alice = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const std::string bob = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    EXPECT_EQ(hex(x25519PublicKey(alice).value_or("")),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(hex(x25519Shared(alice, *x25519PublicKey(bob)).value_or("")),
              "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    // A small-order point gives the all-zero secret: refused.
    EXPECT_FALSE(x25519Shared(alice, std::string(32, '\0')));
}

// RFC 5869 Appendix A.1 to A.3.
TEST(PairingCrypto, HKDFMatchesTheRFC5869Vectors) {
    std::string ikm22(22, '\x0b');
    std::string salt, info, ikm80, salt80, info80;
    // The loop bounds are inclusive: the salt is the 13 bytes 00 to 0c, and the info below the 10
    // bytes f0 to f9.
    for (int i = 0; i <= 0x0c; ++i) salt += char(i);
    for (int i = 0xf0; i <= 0xf9; ++i) info += char(i);
    // Three runs of 80 bytes: 00 to 4f, 60 to af and b0 to ff. The last info byte, 0xb0 + 79, is
    // exactly 0xff, so nothing wraps.
    for (int i = 0; i < 80; ++i) {
        ikm80 += char(i);
        salt80 += char(0x60 + i);
        info80 += char(0xb0 + i);
    }
    // HKDF-SHA256 yields 32 bytes a round, so 42 bytes take one whole round and 10 bytes of a
    // second.
    EXPECT_EQ(hex(hkdfSha256(ikm22, salt, info, 42)),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    // 82 bytes take three rounds (32 + 32 + 18), and the 80-byte salt is longer than HMAC's
    // 64-byte block, so it is hashed before use.
    EXPECT_EQ(hex(hkdfSha256(ikm80, salt80, info80, 82)),
              "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e"
              "09da3275600c2f"
              "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87");
    EXPECT_EQ(hex(hkdfSha256(ikm22, "", "", 42)),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

// The published GCM test cases 13 to 15 (AES-256).
TEST(PairingCrypto, AESGCMMatchesTheGCMTestCasesAndRefusesAnythingChanged) {
    const std::string zeroKey(32, '\0'), zeroNonce(12, '\0');
    EXPECT_EQ(hex(aes256GcmSeal(zeroKey, zeroNonce, "", "").value_or("")),
              "530f8afbc74536b9a963b4f1c4cb738b");
    // The sealed form is the ciphertext followed by a 16-byte tag: 16 bytes in, 32 bytes out.
    EXPECT_EQ(hex(aes256GcmSeal(zeroKey, zeroNonce, "", std::string(16, '\0')).value_or("")),
              "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
    const std::string key = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const std::string iv = unhex("cafebabefacedbaddecaf888");
    const std::string plain = unhex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16a"
        "edf5aa0de6"
        "57ba637b391aafd255");
    auto sealed = aes256GcmSeal(key, iv, "", plain);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(hex(*sealed),
              "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10568288"
              "38c5f61e6393"
              "ba7a0abcc9f662898015adb094dac5d93471bdec1a502270e3cc6c");
    // Opening needs the same key, nonce and associated data as sealing, in the same argument
    // order; the refusals below change one thing at a time.
    EXPECT_EQ(aes256GcmOpen(key, iv, "", *sealed), plain);
    // The plaintext is 64 bytes and the sealed text 80, so index 0 hits the ciphertext and index
    // 79 the tag. One flipped bit in either must refuse the whole message.
    for (size_t at : {size_t(0), sealed->size() - 1}) {
        std::string bad = *sealed;
        bad[at] ^= 0x80;
        EXPECT_FALSE(aes256GcmOpen(key, iv, "", bad)) << at;
    }
    EXPECT_FALSE(aes256GcmOpen(key, counterNonce(1), "", *sealed));
    EXPECT_FALSE(aes256GcmOpen(key, iv, "aad", *sealed));
    // Fifteen bytes cannot hold even the tag; a size minus 16 taken without a check would wrap.
    EXPECT_FALSE(aes256GcmOpen(key, iv, "", sealed->substr(0, 15)));
    // A nonce is four zero bytes and then the counter, low byte first, 12 bytes in all.
    EXPECT_EQ(hex(counterNonce(0x0102030405060708ull)), "000000000807060504030201");
}

TEST(PairingCrypto, SetupCodesAreFourDigitsAndEveryDigitTurnsUp) {
    std::map<int, int> firstDigit;
    std::set<std::string> codes;
    for (int i = 0; i < 2000; ++i) {
        std::string code = generateSetupCode();
        ASSERT_EQ(code.size(), 4u);
        // Codes are text, so leading zeros count: 42 has to come out as "0042" to pass the length
        // check.
        for (char c : code) ASSERT_TRUE(c >= '0' && c <= '9');
        ++firstDigit[code[0] - '0'];
        codes.insert(code);
    }
    // Loose bounds: a modulo-biased or stuck generator fails them, a fair one practically never.
    EXPECT_EQ(firstDigit.size(), 10u);
    // 2000 fair draws give each first digit about 200 hits with a spread near 13, so 100 is far
    // outside chance.
    for (auto [digit, n] : firstDigit) EXPECT_GT(n, 100) << digit;
    // Drawing 2000 times from 10000 equally likely codes gives about 1813 different ones.
    EXPECT_GT(codes.size(), 1500u);
}

TEST(PairingCrypto, TLVRoundTripsAndRefusesTruncatedOrRepeatedItems) {
    // An item is a type byte, a two-byte length with the high byte first, and the value. The
    // 300-byte value needs both length bytes (01 2c), and the empty one must come back as present.
    TLV items{{1, "a"}, {6, std::string(300, 'x')}, {9, ""}};
    std::string bytes = encodeTLV(items);
    EXPECT_EQ(decodeTLV(bytes), items);
    EXPECT_EQ(decodeTLV(""), TLV{});
    // Literals with zero bytes are given an explicit length, as they would otherwise end at the
    // first zero. The repeated-type literal is split before "a" because the escape would take that
    // letter as another hex digit.
    struct Bad {
        std::string bytes;
        const char* why;
    } bad[] = {
        {bytes.substr(0, bytes.size() - 1), "value cut"},
        {std::string("\x01\x00", 2), "header cut"},
        {std::string("\x01\x00\x01"
                     "a"
                     "\x01\x00\x01"
                     "b",
                     8),
         "type repeated"},
        {std::string(kMaxPairingMessageSize + 1, '\0'), "too large"},
    };
    for (const auto& b : bad) EXPECT_FALSE(decodeTLV(b.bytes)) << b.why;
    // 0x10000 is one more than two length bytes can express; the encoder answers with an empty
    // string instead of a shortened length.
    EXPECT_EQ(encodeTLV({{1, std::string(0x10000, 'x')}}), "");
}

// A second implementation: python3-cryptography opens what we seal, verifies what we sign,
// agrees on X25519 and HKDF, and we take its signatures and ciphertexts.
TEST(PairingCrypto, AgreesWithASecondImplementation) {
    // A missing interpreter and a missing module both give a nonzero status, and the test is then
    // skipped, not failed.
    if (std::system("python3 -c 'import cryptography' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-cryptography missing";
    const std::string key = randomBytes(32), seed = randomBytes(32), x1 = randomBytes(32),
                      x2 = randomBytes(32);
    const std::string msg = randomBytes(100), salt = randomBytes(16);
    const std::string sealed = *aes256GcmSeal(key, counterNonce(7), "", msg);
    const std::string sig = *ed25519Sign(seed, msg);
    // mkstemps writes the chosen name into this buffer, so it must be an array and not a pointer
    // to a literal. The 3 passed below is the length of ".py", which stays in place.
    char path[] = "/tmp/pairing-crypto-XXXXXX.py";
    int fd = mkstemps(path, 3);
    ASSERT_GE(fd, 0);
    std::ostringstream py;
    // The eight hex values must be streamed in the order of the names in the script's list. Python
    // rebuilds the nonce itself, so counterNonce(7) is checked too.
    py << "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
          "from cryptography.hazmat.primitives.asymmetric import ed25519, x25519\n"
          "from cryptography.hazmat.primitives.kdf.hkdf import HKDF\n"
          "from cryptography.hazmat.primitives import hashes, serialization\n"
          "h=bytes.fromhex\n"
          "key,seed,x1,x2,msg,salt,sealed,sig=[h(x) for x in '"
       << hex(key) << " " << hex(seed) << " " << hex(x1) << " " << hex(x2) << " " << hex(msg) << " "
       << hex(salt) << " " << hex(sealed) << " " << hex(sig)
       << "'.split()]\n"
          "nonce=bytes(4)+(7).to_bytes(8,'little')\n"
          "assert AESGCM(key).decrypt(nonce,sealed,None)==msg\n"
          "sk=ed25519.Ed25519PrivateKey.from_private_bytes(seed)\n"
          "sk.public_key().verify(sig,msg)\n"
          "raw=serialization.Encoding.Raw; rawp=serialization.PublicFormat.Raw\n"
          "a=x25519.X25519PrivateKey.from_private_bytes(x1); "
          "b=x25519.X25519PrivateKey.from_private_bytes(x2)\n"
          "print(a.exchange(b.public_key()).hex())\n"
          "print(HKDF(hashes.SHA256(),40,salt,b'info').derive(msg).hex())\n"
          "print(sk.sign(b'theirs').hex())\n"
          "print(AESGCM(key).encrypt(bytes(4)+(9).to_bytes(8,'little'),b'from python',None).hex())\n";
    std::string script = py.str();
    ASSERT_EQ(::write(fd, script.data(), script.size()), ssize_t(script.size()));
    ::close(fd);
    FILE* p = ::popen((std::string("python3 ") + path).c_str(), "r");
    ASSERT_TRUE(p);
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // Reading runs to end of file before this call, so the script has finished its output, and
    // pclose then returns its exit status.
    int status = ::pclose(p);
    ::unlink(path);
    // A failed assert or verify in the script raises and ends Python with a nonzero status, which
    // is how our sealed text and signature are judged.
    ASSERT_EQ(status, 0) << out;
    std::istringstream lines(out);
    std::string shared, okm, theirSig, theirSealed;
    // One hex word per printed line, in the order of the script's print calls.
    lines >> shared >> okm >> theirSig >> theirSealed;
    EXPECT_EQ(shared, hex(*x25519Shared(x1, *x25519PublicKey(x2))));
    EXPECT_EQ(okm, hex(hkdfSha256(msg, salt, "info", 40)));
    EXPECT_TRUE(ed25519Verify(*ed25519PublicKey(seed), "theirs", unhex(theirSig)));
    // Python sealed this with counter 9 because 7 was already used with the same key, and a GCM
    // nonce must not repeat under one key.
    EXPECT_EQ(aes256GcmOpen(key, counterNonce(9), "", unhex(theirSealed)), "from python");
}

}  // namespace
