/*
 * Checks the key dictionaries, validation and key agreement of CloudPairingKeys by giving
 * simulated devices random root keys and handing one device's message to the other in memory.
 * Expected cryptographic values come from the openssl command line, so those tests need a shell
 * with openssl on its path. Key material is held in SMP order, least significant byte first, while
 * openssl takes it most significant first, which is why reversed() surrounds the reference
 * calculations. The refusal cases start from a valid dictionary, change a copy of it, and look at
 * the reason that comes back.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "Server/pairing/CloudPairing.h"
#include "stack/le/le_smp_crypto.h"
#include "stack/runtime/osport.h"

namespace {

using platform::Value;
using Bytes = std::vector<uint8_t>;
namespace cp = cloudpairing;

// Writes two lower-case digits per byte, high nibble first, so leading zeros survive: 0x0A becomes
// "0a" and a 16-byte key becomes exactly 32 digits. Lower case matters to Openssl::run() as well,
// because no key text can then contain its IN or OUT placeholders.
std::string hexOf(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

// Takes its argument by value, so the caller's bytes keep their order. Applying it twice gives the
// input back, which lets one helper convert both into and out of openssl's order.
Bytes reversed(Bytes b) {
    std::reverse(b.begin(), b.end());
    return b;
}

// Turns a fixed-size root key into the vector type the dictionary and key map helpers return, so
// that the two can be compared directly.
template <size_t N>
Bytes bytesOf(const std::array<uint8_t, N>& a) {
    return Bytes(a.begin(), a.end());
}

// The openssl command line as the reference: every call writes its input to a file in a
// directory of its own and reads the output back.
class Openssl {
  public:
    Openssl() {
        const char* tmp = std::getenv("TMPDIR");
        // An unset and an empty TMPDIR both fall back to /tmp. mkdtemp() overwrites the XXXXXX in
        // place, so `pattern` has to be a writable string, and after success it holds the real
        // directory name.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/cloudkeys.XXXXXX";
        dir_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~Openssl() {
        std::error_code ec;
        // The error_code overload reports a failed removal without throwing, which matters in a
        // destructor. The check skips the removal when no directory was created.
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    // AES-128-ECB of one block, key and block most significant first.
    Bytes aes(const Bytes& key, const Bytes& block) {
        // Without -nopad openssl would append a whole padding block and return 32 bytes for a
        // 16-byte input. IN and OUT are placeholders that run() replaces with file paths.
        return run("openssl enc -aes-128-ecb -nopad -K " + hexOf(key) + " -in IN -out OUT", block);
    }
    // AES-CMAC, key most significant first.
    Bytes cmac(const Bytes& key, const Bytes& message) {
        // -binary makes openssl write the 16 raw bytes of the MAC instead of hex text, so the
        // result can serve directly as the next key or be compared with an LTK.
        return run("openssl mac -cipher AES-128-CBC -macopt hexkey:" + hexOf(key) + " -binary -in IN -out OUT CMAC",
                   message);
    }
    // The P-256 shared secret (most significant first) of a 96-byte key pair and a 64-byte
    // public key, both in SMP order, through DER files.
    Bytes derive(const std::array<uint8_t, 96>& pair, const Bytes& peerPublic) {
        const Bytes curve = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
        Bytes priv = {0x30, 0x77, 0x02, 0x01, 0x01, 0x04, 0x20};
        // The 96 bytes hold the public X at 0 to 31, the public Y at 32 to 63 and the private
        // scalar at 64 to 95. Only the scalar is taken here; the first 64 bytes go in below as the
        // key's own public point.
        const Bytes d = reversed(Bytes(pair.begin() + 64, pair.end()));
        priv.insert(priv.end(), d.begin(), d.end());
        priv.insert(priv.end(), {0xa0, 0x0a});
        priv.insert(priv.end(), curve.begin(), curve.end());
        priv.insert(priv.end(), {0xa1, 0x44, 0x03, 0x42, 0x00});
        appendPoint(priv, Bytes(pair.begin(), pair.begin() + 64));
        Bytes pub = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
        pub.insert(pub.end(), curve.begin(), curve.end());
        pub.insert(pub.end(), {0x03, 0x42, 0x00});
        appendPoint(pub, peerPublic);
        // The peer's key gets a file name of its own because run() uses "in" and "out" in the same
        // directory and would overwrite either of them.
        write(dir_ + "/peer.der", pub);
        return run("openssl pkeyutl -derive -inkey IN -keyform DER -peerkey " + dir_ + "/peer.der -peerform DER -out OUT",
                   priv);
    }

  private:
    static void appendPoint(Bytes& out, const Bytes& smpOrder) {
        // 0x04 marks an uncompressed point, X followed by Y. The two halves are reversed
        // separately: reversing the 64 bytes as a whole would also swap X and Y.
        out.push_back(0x04);
        const Bytes x = reversed(Bytes(smpOrder.begin(), smpOrder.begin() + 32));
        const Bytes y = reversed(Bytes(smpOrder.begin() + 32, smpOrder.end()));
        out.insert(out.end(), x.begin(), x.end());
        out.insert(out.end(), y.begin(), y.end());
    }
    static void write(const std::string& path, const Bytes& b) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before openssl opens the file.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    }
    Bytes run(std::string command, const Bytes& input) {
        const std::string in = dir_ + "/in", out = dir_ + "/out";
        write(in, input);
        // Removes the answer of the previous call. If the command then fails, reading the missing
        // file gives an empty result rather than an old one, which is what the callers' size
        // checks detect.
        std::filesystem::remove(out);
        // Replaces the first occurrence of each placeholder. Every command passed in must contain
        // both words, since replace() throws when find() has found nothing.
        command.replace(command.find("IN"), 2, in);
        command.replace(command.find("OUT"), 3, out);
        // This is EXPECT and not ASSERT because gtest's ASSERT macros return without a value and
        // cannot be used in a function that returns Bytes. The command is printed on failure, as
        // its own error output is discarded.
        EXPECT_EQ(std::system((command + " 2>/dev/null").c_str()), 0) << command;
        std::ifstream f(out, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    std::string dir_;
};

LeRootKeys freshRoots() {
    LeRootKeys k;
    k.loaded = true;
    OI_RandomBytes(k.identityRoot.data(), 16);
    OI_RandomBytes(k.encryptionRoot.data(), 16);
    OI_RandomBytes(k.localIrk.data(), 16);
    OI_RandomBytes(k.cloudNonce.data(), 16);
    // cloudPrivateKey receives the whole 96-byte pair, public half included, in the layout that
    // Openssl::derive() takes apart. The remaining roots are independent random values, so keys of
    // two devices can be told apart.
    EXPECT_EQ(LE_SMP_Crypto_GenerateP256KeyPair(k.cloudPublicKey.data(), k.cloudPrivateKey.data()), OI_OK);
    return k;
}

const std::vector<std::string> kAllGroups = {"EncryptionKeys", "IdentityKeys", "PublicKeys"};

// A missing entry comes back as empty bytes. Two missing entries would therefore compare equal, so
// a comparison between dictionaries needs a size check or a known value beside it.
Bytes dataAt(const Value& dict, std::string_view key) {
    const Value::Data* d = dict.getData(key);
    return d ? *d : Bytes();
}

// An absent key and an empty one look the same here; tests that care about absence ask the map's
// has() instead.
Bytes keyAt(const LeSecurityKeyMap& map, int type) {
    const ByteBuffer b = map.get(type);
    return b.isNull() ? Bytes() : Bytes(b.bytes(), b.bytes() + b.length());
}

// One device: its roots, its keys object and its public address.
struct Side {
    // `roots` must stay declared before `keys`, since the lambda's capture copies it during
    // construction. The copy also means that a later change to `roots` would not reach `keys`.
    explicit Side(LeDeviceAddress a) : roots(freshRoots()), keys([r = roots] { return r; }), address(a) {}
    LeRootKeys roots;
    CloudPairingKeys keys;
    LeDeviceAddress address;
    // A message carrying `dict` as this side's keys of the given groups.
    Value message(const Value& dict, std::vector<std::string> groups) const {
        // The group list and the dictionary are independent, so a test can name groups the
        // dictionary lacks, name none at all, or pass a value that is not a dictionary.
        Value::Array types;
        for (auto& g : groups) types.emplace_back(g);
        return Value::dictionary({{"RequestedKeyType", Value(types)},
                                  {"RequestedKeys", dict},
                                  {"PublicAddress", Value(cp::publicAddressText(address))},
                                  {"DeviceName", Value("Side")}});
    }
};

TEST(CloudPairingKeys, DictionariesCarryFreshEncryptionKeysAndFixedIdentityAndPublicKeys) {
    Side a({0, {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13}});
    auto first = a.keys.generateKeyDictForTypes(kAllGroups, 16);
    auto second = a.keys.generateKeyDictForTypes(kAllGroups, 16);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(a.keys.keysGenerated());
    for (const char* key : {"LTK", "RAND"}) EXPECT_NE(dataAt(*first, key), dataAt(*second, key)) << key;
    // Two random EDIVs match once in 65536 draws: only a run of equal ones shows a fixed EDIV.
    std::set<Bytes> edivs{dataAt(*first, "EDIV"), dataAt(*second, "EDIV")};
    for (int i = 0; i < 4; ++i) {
        auto more = a.keys.generateKeyDictForTypes(kAllGroups, 16);
        ASSERT_TRUE(more);
        edivs.insert(dataAt(*more, "EDIV"));
    }
    // The set merges equal values, so it stays at one element only if all six draws gave the same
    // EDIV. For independent draws that has a chance of 1 in 65536 to the fifth power.
    EXPECT_GT(edivs.size(), 1u);
    for (const auto* d : {&*first, &*second}) {
        EXPECT_EQ(dataAt(*d, "LTK").size(), 16u);
        EXPECT_EQ(dataAt(*d, "EDIV").size(), 2u);
        EXPECT_EQ(dataAt(*d, "RAND").size(), 8u);
        EXPECT_EQ(d->getUInt("LTKLength"), std::optional<uint64_t>(16));
        EXPECT_EQ(d->getUInt("LTKType"), std::optional<uint64_t>(1));
        EXPECT_EQ(dataAt(*d, "IRK"), bytesOf(a.roots.localIrk));
        EXPECT_EQ(dataAt(*d, "CloudPublicKey"), bytesOf(a.roots.cloudPublicKey));
        EXPECT_EQ(dataAt(*d, "CloudNonce"), bytesOf(a.roots.cloudNonce));
    }
    // Groups pick entries; an unknown group adds nothing.
    auto identity = a.keys.generateKeyDictForTypes({"IdentityKeys", "SomethingElse"}, 16);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->size(), 1u);
    EXPECT_TRUE(identity->contains("IRK"));
    // A key length the LTK cannot have gives no dictionary.
    EXPECT_FALSE(a.keys.generateKeyDictForTypes({"EncryptionKeys"}, 17));
}

TEST(CloudPairingKeys, NoKeyMaterialGivesNoDictionaryAndIsTriedAgain) {
    int asked = 0;
    std::optional<LeRootKeys> roots;
    // Captures by reference, unlike Side, so that assigning `roots` below changes what the next
    // call to the source returns.
    CloudPairingKeys keys([&] {
        ++asked;
        return roots;
    });
    EXPECT_FALSE(keys.generateKeyDictForTypes(kAllGroups, 16));
    EXPECT_FALSE(keys.keysGenerated());
    roots = freshRoots();
    EXPECT_TRUE(keys.generateKeyDictForTypes(kAllGroups, 16));
    EXPECT_TRUE(keys.generateKeyDictForTypes(kAllGroups, 16));
    // The first call asks and gets nothing, the second asks again and gets the roots, and the
    // third works from what was kept. A failure is thus not remembered, while a success is.
    EXPECT_EQ(asked, 2);
}

// LTK = d1(ER, DIV, 0), EDIV = DIV ^ dm(DHK, Rand) and DHK = d1(IR, 3, 0), each computed by
// openssl in the stack's block layout.
TEST(CloudPairingKeys, EncryptionKeysAreD1AndDmOfTheRootsByOpenssl) {
    Openssl openssl;
    Side a({0, {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13}});
    auto dict = a.keys.generateKeyDictForTypes({"EncryptionKeys"}, 16);
    ASSERT_TRUE(dict);
    Bytes d1Block(16, 0);
    // The diversifier occupies the first two bytes of the block, low byte first, with zeros after
    // it. The key and the result are reversed around the call, but the block itself is passed as
    // it stands.
    d1Block[0] = 3;
    const Bytes dhk = reversed(openssl.aes(reversed(bytesOf(a.roots.identityRoot)), d1Block));
    Bytes dmBlock(16, 0);
    const Bytes rand = dataAt(*dict, "RAND");
    const Bytes randMsb = reversed(rand);
    std::copy(randMsb.begin(), randMsb.end(), dmBlock.begin());
    const Bytes y = openssl.aes(reversed(dhk), dmBlock);
    // Stops before y[14] and y[15] are read, since a failed openssl call returns no bytes.
    ASSERT_EQ(y.size(), 16u);
    const Bytes ediv = dataAt(*dict, "EDIV");
    // EDIV is DIV ^ Y, so a second XOR with Y recovers DIV. EDIV is stored low byte first, and Y's
    // low 16 bits are its last two bytes. With EDIV bytes 34 12 and Y ending in 00 FF, DIV is
    // 0x1234 ^ 0x00FF = 0x12CB, and the LTK block below starts with CB 12.
    const uint16_t div = static_cast<uint16_t>((ediv[0] | ediv[1] << 8) ^ (y[14] << 8 | y[15]));
    Bytes ltkBlock(16, 0);
    ltkBlock[0] = static_cast<uint8_t>(div);
    ltkBlock[1] = static_cast<uint8_t>(div >> 8);
    EXPECT_EQ(reversed(openssl.aes(reversed(bytesOf(a.roots.encryptionRoot)), ltkBlock)), dataAt(*dict, "LTK"));
}

TEST(CloudPairingKeys, ValidationNamesTheFirstBadKey) {
    Side a({0, {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13}});
    const Value good = *a.keys.generateKeyDictForTypes(kAllGroups, 16);
    struct Case {
        const char* name;
        std::function<void(Value&)> change;
        const char* reason;  // null: valid
    };
    // The reasons describe a bad value by its kind: a missing one as (null), data by its length,
    // text as <string>, a fraction as <real>, and a whole number by its value. No key bytes appear
    // in the expected texts.
    const Case cases[] = {
        {"valid", [](Value&) {}, nullptr},
        {"no LTK", [](Value& k) { k.removeValue("LTK"); }, "LTK not specified or invalid ((null))"},
        {"short LTK", [](Value& k) { k.setValue("LTK", Value::data(std::string(15, 'x'))); },
         "LTK not specified or invalid (<15 bytes>)"},
        {"LTK type text", [](Value& k) { k.setValue("LTKType", Value("1")); },
         "LTK type not specified or invalid (<string>)"},
        {"no LTK length", [](Value& k) { k.removeValue("LTKLength"); }, "LTK length not specified or invalid ((null))"},
        {"length 15", [](Value& k) { k.setValue("LTKLength", Value(15)); }, "Invalid LTK key length (15)"},
        {"length 16.5", [](Value& k) { k.setValue("LTKLength", Value(16.5)); }, "Invalid LTK key length (<real>)"},
        {"long EDIV", [](Value& k) { k.setValue("EDIV", Value::data("abc")); },
         "EDIV not specified or invalid (<3 bytes>)"},
        {"no RAND", [](Value& k) { k.removeValue("RAND"); }, "RAND not specified or invalid ((null))"},
        {"no IRK", [](Value& k) { k.removeValue("IRK"); }, "IRK not specified or invalid ((null))"},
        // Encryption keys are checked before the identity key.
        {"no RAND, no IRK", [](Value& k) { k.removeValue("RAND"); k.removeValue("IRK"); },
         "RAND not specified or invalid ((null))"},
        {"public keys are not checked", [](Value& k) { k.setValue("CloudPublicKey", Value::data("x")); }, nullptr},
    };
    for (const Case& c : cases) {
        // Each case changes a fresh copy, so one case's damage cannot cause the failure expected
        // of the next.
        Value keys = good;
        c.change(keys);
        auto failure = a.keys.keyValidationFailure(a.message(keys, {"EncryptionKeys", "IdentityKeys"}),
                                                   CloudPairingKeys::requestedKeyTypes());
        if (c.reason)
            EXPECT_EQ(failure, std::optional<std::string>(c.reason)) << c.name;
        else
            EXPECT_FALSE(failure) << c.name << ": " << *failure;
    }
    // Only the groups asked for are checked; keys that are not a dictionary fail.
    Value noIrk = good;
    noIrk.removeValue("IRK");
    // The missing IRK is harmless here because the second argument asks for encryption keys alone.
    // The message itself names no groups, so that argument decides what is checked.
    EXPECT_FALSE(a.keys.keyValidationFailure(a.message(noIrk, {}), {"EncryptionKeys"}));
    EXPECT_EQ(a.keys.keyValidationFailure(a.message(Value("keys"), {}), {"IdentityKeys"}),
              std::optional<std::string>("IRK not specified or invalid ((null))"));
}

// The LTK both sides agree on, as openssl computes it: the P-256 secret, then f5's two CMAC
// steps with the larger address text's nonce and address first.
Bytes referenceLtk(Openssl& openssl, const Side& larger, const Side& smaller) {
    // ECDH gives the same secret from either side's private key and the other's public key, so one
    // calculation serves as the reference for both devices.
    const Bytes w = openssl.derive(larger.roots.cloudPrivateKey, bytesOf(smaller.roots.cloudPublicKey));
    const Bytes salt = {0x6C, 0x88, 0x83, 0x91, 0xAA, 0xF5, 0xA5, 0x38,
                        0x60, 0x37, 0x0B, 0xDB, 0x5A, 0x60, 0x83, 0xBE};
    // The first CMAC turns the shared secret into a key, and the second uses that key over the
    // message built below.
    const Bytes t = openssl.cmac(salt, w);
    Bytes m = {0x01, 0x62, 0x74, 0x6C, 0x65};
    // Both nonces go in before either address, in the same larger-first order. Nonces are reversed
    // out of SMP order, while address bytes already stand in the order of their text. The finished
    // message has 5 + 2 * 16 + 2 * 7 + 2 = 53 bytes.
    for (const Side* s : {&larger, &smaller}) {
        const Bytes n = reversed(bytesOf(s->roots.cloudNonce));
        m.insert(m.end(), n.begin(), n.end());
    }
    for (const Side* s : {&larger, &smaller}) {
        m.push_back(0);
        m.insert(m.end(), s->address.bytes.begin(), s->address.bytes.end());
    }
    m.insert(m.end(), {0x01, 0x00});
    return reversed(openssl.cmac(t, m));
}

TEST(CloudPairingKeys, BothSidesAgreeOnTheOpensslLtkWhicheverSends) {
    Openssl openssl;
    Side a({0, {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13}});
    Side b({0, {0xC0, 0x11, 0x22, 0x33, 0x44, 0x55}});
    const std::vector<std::string> groups = {"PublicKeys", "IdentityKeys"};
    const Value fromA = a.message(*a.keys.generateKeyDictForTypes(groups, 16), groups);
    const Value fromB = b.message(*b.keys.generateKeyDictForTypes(groups, 16), groups);
    std::string failure;
    auto atA = a.keys.agree(fromB, nullptr, a.address, &failure);
    ASSERT_TRUE(atA) << failure;
    auto atB = b.keys.agree(fromA, nullptr, b.address, &failure);
    ASSERT_TRUE(atB) << failure;
    // "C0:..." sorts after "00:...", so b is the larger side whichever device did the sending.
    const Bytes ltk = referenceLtk(openssl, b, a);
    ASSERT_EQ(ltk.size(), 16u);
    for (const auto* agreed : {&*atA, &*atB}) {
        EXPECT_EQ(keyAt(agreed->keys, kLeKeyRemoteLtk), ltk);
        // An agreed key is symmetric: the same LTK is filed as remote and as local. It carries
        // type 3, where the basic exchange has type 1, and its local EDIV and RAND are zeros.
        EXPECT_EQ(keyAt(agreed->keys, kLeKeyLocalLtk), ltk);
        EXPECT_EQ(keyAt(agreed->keys, kLeKeyRemoteLtkType), Bytes{3});
        EXPECT_EQ(keyAt(agreed->keys, kLeKeyLocalLtkType), Bytes{3});
        EXPECT_EQ(keyAt(agreed->keys, kLeKeyLocalLtkLength), Bytes{16});
        EXPECT_EQ(keyAt(agreed->keys, kLeKeyLocalEdiv), Bytes(2, 0));
        EXPECT_EQ(keyAt(agreed->keys, kLeKeyLocalRand), Bytes(8, 0));
        EXPECT_FALSE(agreed->keys.has(kLeKeyRemoteEdiv));
        EXPECT_EQ(agreed->name, "Side");
    }
    EXPECT_EQ(keyAt(atA->keys, kLeKeyRemoteIrk), bytesOf(b.roots.localIrk));
    EXPECT_EQ(keyAt(atA->keys, kLeKeyRemoteAddress), (Bytes{0, 0xC0, 0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_EQ(keyAt(atB->keys, kLeKeyRemoteAddress), (Bytes{0, 0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13}));
    EXPECT_EQ(atA->peerAddress, b.address);

    // Letters order the same in either case.
    Value lowerCase = fromB;
    lowerCase.setValue("PublicAddress", Value("c0:11:22:33:44:55"));
    auto again = a.keys.agree(lowerCase, nullptr, a.address, &failure);
    ASSERT_TRUE(again) << failure;
    EXPECT_EQ(keyAt(again->keys, kLeKeyRemoteLtk), ltk);
}

TEST(CloudPairingKeys, BasicAgreementTakesThePeersSetAsRemoteAndOursAsLocal) {
    Side a({0, {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13}});
    Side b({0, {0xC0, 0x11, 0x22, 0x33, 0x44, 0x55}});
    const std::vector<std::string> groups = {"EncryptionKeys", "IdentityKeys"};
    const Value ours = *a.keys.generateKeyDictForTypes(groups, 16);
    const Value theirs = *b.keys.generateKeyDictForTypes(groups, 16);
    std::string failure;
    auto agreed = a.keys.agree(b.message(theirs, groups), &ours, a.address, &failure);
    ASSERT_TRUE(agreed) << failure;
    const LeSecurityKeyMap& k = agreed->keys;
    EXPECT_EQ(keyAt(k, kLeKeyRemoteLtk), dataAt(theirs, "LTK"));
    EXPECT_EQ(keyAt(k, kLeKeyRemoteEdiv), dataAt(theirs, "EDIV"));
    EXPECT_EQ(keyAt(k, kLeKeyRemoteRand), dataAt(theirs, "RAND"));
    EXPECT_EQ(keyAt(k, kLeKeyRemoteLtkType), Bytes{1});
    EXPECT_EQ(keyAt(k, kLeKeyRemoteLtkLength), Bytes{16});
    // The local LTK is left out while its EDIV and RAND are kept. Those two suffice to derive it
    // again from the roots: RAND and EDIV give DIV, and DIV gives the LTK.
    EXPECT_FALSE(k.has(kLeKeyLocalLtk));
    EXPECT_EQ(keyAt(k, kLeKeyLocalEdiv), dataAt(ours, "EDIV"));
    EXPECT_EQ(keyAt(k, kLeKeyLocalRand), dataAt(ours, "RAND"));
    EXPECT_EQ(keyAt(k, kLeKeyLocalLtkType), Bytes{1});
    EXPECT_EQ(keyAt(k, kLeKeyRemoteIrk), dataAt(theirs, "IRK"));

    // Without our dictionary only the local length and type are set.
    agreed = a.keys.agree(b.message(theirs, groups), nullptr, a.address, &failure);
    ASSERT_TRUE(agreed) << failure;
    EXPECT_EQ(keyAt(agreed->keys, kLeKeyLocalLtkLength), Bytes{16});
    EXPECT_FALSE(agreed->keys.has(kLeKeyLocalEdiv));
}

TEST(CloudPairingKeys, AgreementRefusesKeysAndAddressesItCannotUse) {
    Side a({0, {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13}});
    Side b({0, {0xC0, 0x11, 0x22, 0x33, 0x44, 0x55}});
    const std::vector<std::string> groups = {"PublicKeys", "IdentityKeys"};
    const Value good = *b.keys.generateKeyDictForTypes(groups, 16);
    // X and Y are reversed one at a time and then joined, which gives the SMP order a dictionary
    // carries.
    Bytes debugKey = reversed(Bytes{0x20, 0xb0, 0x03, 0xd2, 0xf2, 0x97, 0xbe, 0x2c, 0x5e, 0x2c, 0x83, 0xa7, 0xe9,
                                    0xf9, 0xa5, 0xb9, 0xef, 0xf4, 0x91, 0x11, 0xac, 0xf4, 0xfd, 0xdb, 0xcc, 0x03,
                                    0x01, 0x48, 0x0e, 0x35, 0x9d, 0xe6});
    const Bytes debugY = reversed(Bytes{0xdc, 0x80, 0x9c, 0x49, 0x65, 0x2a, 0xeb, 0x6d, 0x63, 0x32, 0x9a,
                                        0xbf, 0x5a, 0x52, 0x15, 0x5c, 0x76, 0x63, 0x45, 0xc2, 0x8f, 0xed,
                                        0x30, 0x24, 0x74, 0x1c, 0x8e, 0xd0, 0x15, 0x89, 0xd2, 0x8b});
    debugKey.insert(debugKey.end(), debugY.begin(), debugY.end());
    Bytes offCurve = bytesOf(b.roots.cloudPublicKey);
    // Byte 40 lies in Y, so X stays as it was. An X has at most two matching Y values on the
    // curve, so flipping one bit of Y takes the point off it.
    offCurve[40] ^= 1;
    struct Case {
        const char* name;
        std::function<void(Value& keys, Value& message)> change;
    };
    // Our own address is given in lower case, so it has to be recognised by its value and not by
    // comparing text. The other address cases show that a prefix or a missing digit is refused,
    // not repaired.
    const Case cases[] = {
        {"debug key", [&](Value& k, Value&) { k.setValue("CloudPublicKey", Value(debugKey)); }},
        {"our own key", [&](Value& k, Value&) { k.setValue("CloudPublicKey", Value(bytesOf(a.roots.cloudPublicKey))); }},
        {"not on the curve", [&](Value& k, Value&) { k.setValue("CloudPublicKey", Value(offCurve)); }},
        {"short key", [&](Value& k, Value&) { k.setValue("CloudPublicKey", Value(Bytes(63, 1))); }},
        {"short nonce", [](Value& k, Value&) { k.setValue("CloudNonce", Value(Bytes(15, 1))); }},
        {"long IRK", [](Value& k, Value&) { k.setValue("IRK", Value(Bytes(17, 1))); }},
        {"no IRK", [](Value& k, Value&) { k.removeValue("IRK"); }},
        {"our address", [](Value&, Value& m) { m.setValue("PublicAddress", Value("00:1a:7d:da:71:13")); }},
        {"zero address", [](Value&, Value& m) { m.setValue("PublicAddress", Value("00:00:00:00:00:00")); }},
        {"address with a type", [](Value&, Value& m) { m.setValue("PublicAddress", Value("Public C0:11:22:33:44:55")); }},
        {"address cut", [](Value&, Value& m) { m.setValue("PublicAddress", Value("C0:11:22:33:44:5")); }},
        {"no address", [](Value&, Value& m) { m.removeValue("PublicAddress"); }},
        {"no key groups", [](Value&, Value& m) { m.setValue("RequestedKeyType", Value::array({Value("IdentityKeys")})); }},
    };
    for (const Case& c : cases) {
        Value keys = good;
        Value m = b.message(keys, groups);
        c.change(keys, m);
        // Puts the changed dictionary into the message after the case has run. A case that alters
        // keys must therefore edit `keys`, because this line replaces whatever the message held
        // under RequestedKeys.
        m.setValue("RequestedKeys", keys);
        std::string failure;
        EXPECT_FALSE(a.keys.agree(m, nullptr, a.address, &failure)) << c.name;
        EXPECT_FALSE(failure.empty()) << c.name;
    }
}

TEST(CloudPairingKeys, PublicAddressTextIsExact) {
    struct Case {
        const char* text;
        bool valid;
    };
    for (const Case& c : {Case{"C0:11:22:33:44:55", true}, Case{"c0:11:22:33:44:5f", true},
                          Case{"C0-11-22-33-44-55", false}, Case{"C0:11:22:33:44:55 ", false},
                          Case{"G0:11:22:33:44:55", false}, Case{"", false}})
        EXPECT_EQ(cp::parsePublicAddress(c.text).has_value(), c.valid) << c.text;
    // Parsing accepts either case, but the text produced is upper case, so a round trip turns "5f"
    // into "5F".
    EXPECT_EQ(cp::publicAddressText(*cp::parsePublicAddress("c0:11:22:33:44:5f")), "C0:11:22:33:44:5F");
}

}  // namespace
