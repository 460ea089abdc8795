// The Quasp channel's cryptography against published vectors (FIPS-197, RFC 5297) and
// against a second implementation, Python's cryptography package, run as its own process.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "stack/le/le_quasp.h"

namespace {

using Bytes = std::vector<OI_BYTE>;

Bytes unhex(const std::string& t) {
    Bytes out;
    for (size_t i = 0; i + 1 < t.size(); i += 2) out.push_back(static_cast<OI_BYTE>(std::stoul(t.substr(i, 2), nullptr, 16)));
    return out;
}
std::string hex(const OI_BYTE* d, size_t n) {
    std::string out;
    char t[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(t, sizeof t, "%02x", d[i]);
        out += t;
    }
    return out;
}
std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

Bytes seal(const Bytes& key, const Bytes& plaintext, const std::vector<Bytes>& ad = {}) {
    std::vector<const OI_BYTE*> parts;
    std::vector<OI_UINT32> lengths;
    for (const auto& a : ad) {
        parts.push_back(a.data());
        lengths.push_back(static_cast<OI_UINT32>(a.size()));
    }
    Bytes out(plaintext.size() + QSP_SIV_TAG_SIZE);
    EXPECT_EQ(QSP_SivSeal(key.data(), parts.data(), lengths.data(), static_cast<OI_UINT32>(ad.size()), plaintext.data(),
                          static_cast<OI_UINT32>(plaintext.size()), out.data()),
              OI_OK);
    return out;
}
OI_STATUS open(const Bytes& key, const Bytes& blob, Bytes& out, const std::vector<Bytes>& ad = {}) {
    std::vector<const OI_BYTE*> parts;
    std::vector<OI_UINT32> lengths;
    for (const auto& a : ad) {
        parts.push_back(a.data());
        lengths.push_back(static_cast<OI_UINT32>(a.size()));
    }
    out.assign(blob.size() >= QSP_SIV_TAG_SIZE ? blob.size() - QSP_SIV_TAG_SIZE : 0, 0xEE);
    return QSP_SivOpen(key.data(), parts.data(), lengths.data(), static_cast<OI_UINT32>(ad.size()), blob.data(),
                       static_cast<OI_UINT32>(blob.size()), out.data());
}

// What the second implementation says: each line of the script's output.
std::vector<std::string> python(const std::string& script) {
    std::string command = "python3 -c '" + script + "' 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    std::vector<std::string> lines;
    if (!p) return lines;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) {
        std::string l(buf);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        lines.push_back(l);
    }
    ::pclose(p);
    return lines;
}

// RFC 5297, A.1: deterministic AEAD with one associated-data component.
TEST(QuaspCrypto, SivMatchesRfc5297AndRefusesWhatDoesNotVerify) {
    const Bytes key = unhex("fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    const Bytes ad = unhex("101112131415161718191a1b1c1d1e1f2021222324252627");
    const Bytes plaintext = unhex("112233445566778899aabbccddee");
    const Bytes blob = seal(key, plaintext, {ad});
    EXPECT_EQ(hex(blob), "85632d07c6e8f37f950acd320a2ecc9340c02b9690c4dc04daef7f6afe5c");
    Bytes opened;
    ASSERT_EQ(open(key, blob, opened, {ad}), OI_OK);
    EXPECT_EQ(opened, plaintext);

    // A changed byte anywhere, another key or other associated data: refused, nothing given out.
    struct Case {
        const char* what;
        size_t flip;  // index into the blob, or none
        bool otherKey;
        bool noAd;
    } cases[] = {{"the synthetic IV", 0, false, false},
                 {"the ciphertext", 20, false, false},
                 {"another key", SIZE_MAX, true, false},
                 {"no associated data", SIZE_MAX, false, true}};
    for (const auto& c : cases) {
        Bytes b = blob, k = key;
        if (c.flip != SIZE_MAX) b[c.flip] ^= 0x01;
        if (c.otherKey) k[31] ^= 0x80;
        EXPECT_EQ(open(k, b, opened, c.noAd ? std::vector<Bytes>{} : std::vector<Bytes>{ad}), OI_FAIL) << c.what;
        EXPECT_EQ(opened, Bytes(opened.size(), 0)) << c.what;
    }
    Bytes shortBlob(15, 0);
    EXPECT_EQ(QSP_SivOpen(key.data(), nullptr, nullptr, 0, shortBlob.data(), 15, opened.data()),
              OI_STATUS_INVALID_PARAMETERS);
}

TEST(QuaspCrypto, AesBlocksAndTheRatchetFollowFips197) {
    const Bytes key = unhex("000102030405060708090a0b0c0d0e0f");
    const Bytes in = unhex("00112233445566778899aabbccddeeff");
    OI_BYTE out[16], back[16];
    ASSERT_EQ(QSP_AesEncryptBlock(key.data(), in.data(), out), OI_OK);
    EXPECT_EQ(hex(out, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
    ASSERT_EQ(QSP_AesDecryptBlock(key.data(), out, back), OI_OK);
    EXPECT_EQ(hex(back, 16), hex(in));
    // A ratchet step is the key's encryption of the zero block; for the zero key that is the
    // well-known AES-128(0, 0).
    const Bytes zero(16, 0);
    ASSERT_EQ(QSP_RatchetStep(zero.data(), out), OI_OK);
    EXPECT_EQ(hex(out, 16), "66e94bd4ef8a2c3b884cfa59ca342b2e");
    EXPECT_EQ(QSP_RatchetStep(nullptr, out), OI_STATUS_INVALID_PARAMETERS);
}

// The exchange's own values against Python's cryptography package: three ratchet steps, the
// SIV key from the labels, both blobs (no nonce, no associated data: S2V over the plaintext
// alone, which the package calls associated_data=None; two empty components would differ)
// and the link key.
TEST(QuaspCrypto, TheExchangesValuesAgreeWithASecondImplementation) {
    const Bytes accessoryKey = unhex("8c5b1e0f2a3d4c6b7e9f8a1b2c3d4e5f");
    const Bytes nonceA = unhex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"), nonceB = unhex("b0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
    const Bytes peerNonce = unhex("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf"), hint = unhex("d0d1d2d3d4d5d6d7d8d9dadbdcdddedf");
    const Bytes address = unhex("001a7dda7113");

    Bytes key = accessoryKey;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(QSP_RatchetStep(key.data(), key.data()), OI_OK);
    Bytes sivKey(QSP_SIV_KEY_SIZE);
    ASSERT_EQ(QSP_DeriveSivKey(key.data(), sivKey.data()), OI_OK);
    Bytes accessoryPlain = peerNonce;
    accessoryPlain.insert(accessoryPlain.end(), nonceA.begin(), nonceA.end());
    accessoryPlain.insert(accessoryPlain.end(), address.begin(), address.end());
    Bytes devicePlain = nonceA;
    for (const Bytes* b : {&nonceB, &peerNonce, &hint}) devicePlain.insert(devicePlain.end(), b->begin(), b->end());
    const Bytes accessoryBlob = seal(sivKey, accessoryPlain), deviceBlob = seal(sivKey, devicePlain);
    ASSERT_EQ(accessoryBlob.size(), 54u);
    ASSERT_EQ(deviceBlob.size(), 80u);
    Bytes linkKey(16);
    ASSERT_EQ(QSP_DeriveLinkKey(nonceB.data(), peerNonce.data(), linkKey.data()), OI_OK);

    const std::string script =
        "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
        "from cryptography.hazmat.primitives.ciphers.aead import AESSIV\n"
        "def ecb(k, d):\n"
        "    e = Cipher(algorithms.AES(k), modes.ECB()).encryptor()\n"
        "    return e.update(d) + e.finalize()\n"
        "h = bytes.fromhex\n"
        "k = h(\"" + hex(accessoryKey) + "\")\n"
        "for i in range(3): k = ecb(k, bytes(16))\n"
        "s = ecb(k, b\"Quasp SIV key A.Quasp SIV key B.\")\n"
        "print(s.hex())\n"
        "print(AESSIV(s).encrypt(h(\"" + hex(accessoryPlain) + "\"), None).hex())\n"
        "print(AESSIV(s).encrypt(h(\"" + hex(devicePlain) + "\"), None).hex())\n"
        "print(AESSIV(s).encrypt(h(\"" + hex(devicePlain) + "\"), [b\"\", b\"\"]).hex())\n"
        "b, p = h(\"" + hex(nonceB) + "\"), h(\"" + hex(peerNonce) + "\")\n"
        "print(bytes(x ^ y for x, y in zip(ecb(b, p), ecb(p, bytes(16)))).hex())\n";
    const std::vector<std::string> theirs = python(script);
    ASSERT_EQ(theirs.size(), 5u) << "python3 with the cryptography package (scripts/install-deps): "
                                 << (theirs.empty() ? "" : theirs[0]);
    EXPECT_EQ(theirs[0], hex(sivKey));
    EXPECT_EQ(theirs[1], hex(accessoryBlob));
    EXPECT_EQ(theirs[2], hex(deviceBlob));
    EXPECT_NE(theirs[3], hex(deviceBlob)) << "empty components change the synthetic IV";
    EXPECT_EQ(theirs[4], hex(linkKey));

    Bytes opened;
    ASSERT_EQ(open(sivKey, accessoryBlob, opened), OI_OK);
    EXPECT_EQ(opened, accessoryPlain);
}

}  // namespace

namespace {

// An accessory that holds the table's key ratcheted to its own counter, as the frame table
// has it answer the address frame.
struct Accessory {
    Bytes key;
    OI_UINT32 counter;
    Bytes address = unhex("001a7dda7113");
    Bytes nonce = unhex("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf");

    Bytes blob(const Bytes& nonceA) const {
        Bytes siv(QSP_SIV_KEY_SIZE);
        EXPECT_EQ(QSP_DeriveSivKey(key.data(), siv.data()), OI_OK);
        Bytes plain = nonce;
        plain.insert(plain.end(), nonceA.begin(), nonceA.end());
        plain.insert(plain.end(), address.begin(), address.end());
        return seal(siv, plain);
    }
};

Bytes tlv(OI_UINT16 type, const Bytes& value, size_t claimed = SIZE_MAX) {
    size_t n = claimed == SIZE_MAX ? value.size() : claimed;
    Bytes out = {static_cast<OI_BYTE>(type), static_cast<OI_BYTE>(type >> 8), static_cast<OI_BYTE>(n),
                 static_cast<OI_BYTE>(n >> 8)};
    out.insert(out.end(), value.begin(), value.end());
    return out;
}
Bytes counterBytes(OI_UINT32 c) {
    return {static_cast<OI_BYTE>(c), static_cast<OI_BYTE>(c >> 8), static_cast<OI_BYTE>(c >> 16),
            static_cast<OI_BYTE>(c >> 24)};
}
Bytes list(const std::vector<Bytes>& items) {
    Bytes out = {static_cast<OI_BYTE>(items.size())};
    for (const auto& i : items) out.insert(out.end(), i.begin(), i.end());
    return out;
}
Bytes ratcheted(Bytes key, int steps) {
    for (int i = 0; i < steps; ++i) EXPECT_EQ(QSP_RatchetStep(key.data(), key.data()), OI_OK);
    return key;
}

TEST(QuaspKeys, TheAccessorysKeysFrameAsATable) {
    const Bytes stored = unhex("8c5b1e0f2a3d4c6b7e9f8a1b2c3d4e5f");
    const OI_UINT32 storedCounter = 10;
    QSP_KEY_EXCHANGE base{};
    const Bytes nonceA = unhex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"), nonceB = unhex("b0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
    std::memcpy(base.nonceA, nonceA.data(), 16);
    std::memcpy(base.nonceB, nonceB.data(), 16);
    const Bytes address = unhex("001a7dda7113");
    std::memcpy(base.peerAddress.addr, address.data(), 6);

    auto with = [&](const Accessory& a, OI_UINT32 reported) {
        return list({tlv(0x0080, a.blob(nonceA)), tlv(0x0100, counterBytes(reported))});
    };
    const Accessory same{stored, storedCounter}, ahead{ratcheted(stored, 3), storedCounter + 3};
    Accessory otherAddress = same;
    otherAddress.address = unhex("001a7dda7114");
    Bytes echoed = same.blob(unhex("ffa1a2a3a4a5a6a7a8a9aaabacadaeaf"));
    Bytes blob169(169, 1), blob = same.blob(nonceA);

    struct Case {
        const char* what;
        Bytes payload;
        OI_UINT8 status;
        int steps;  // ratchet steps written back to the entry
    } cases[] = {
        {"the same counter: the stored key", with(same, storedCounter), QSP_STATUS_SUCCESS, 0},
        {"three ahead: three steps", with(ahead, storedCounter + 3), QSP_STATUS_SUCCESS, 3},
        {"a lower counter: no step", with(same, storedCounter - 4), QSP_STATUS_SUCCESS, 0},
        {"the counter first", list({tlv(0x0100, counterBytes(storedCounter)), tlv(0x0080, blob)}), QSP_STATUS_SUCCESS, 0},
        {"ahead, but sealed with the old key", with(same, storedCounter + 3), QSP_STATUS_NOT_VERIFIED, 0},
        {"far ahead", with(same, storedCounter + QSP_MAX_RATCHET_STEPS + 1), QSP_STATUS_NOT_VERIFIED, 0},
        {"another address inside", with(otherAddress, storedCounter), QSP_STATUS_NOT_VERIFIED, 0},
        {"another nonce A echoed", list({tlv(0x0080, echoed)}), QSP_STATUS_NOT_VERIFIED, 0},
        {"no blob", list({tlv(0x0100, counterBytes(storedCounter))}), QSP_STATUS_NOT_VERIFIED, 0},
        {"a short blob", list({tlv(0x0080, Bytes(blob.begin(), blob.begin() + 53))}), QSP_STATUS_NOT_VERIFIED, 0},
        {"a TLV of type 0x0040 first", list({tlv(0x0040, {1}), tlv(0x0080, blob)}), QSP_STATUS_BAD_TLV, 0},
        {"a TLV running past the payload", list({tlv(0x0080, blob, 60)}), QSP_STATUS_BAD_TLV, 0},
        {"a counter of 2 bytes", list({tlv(0x0080, blob), tlv(0x0100, {1, 0})}), QSP_STATUS_BAD_TLV, 0},
        {"a blob over 168 bytes", list({tlv(0x0080, blob169)}), QSP_STATUS_BAD_TLV, 0},
        {"more TLVs counted than sent", Bytes{3}, QSP_STATUS_BAD_TLV, 0},
        {"an empty payload", Bytes{}, QSP_STATUS_BAD_TLV, 0},
    };
    for (const auto& c : cases) {
        QSP_HINT_ENTRY entry{};
        std::memcpy(entry.address.addr, address.data(), 6);
        std::memset(entry.hint, 0xD7, 16);
        std::memcpy(entry.accessoryKey, stored.data(), 16);
        entry.ratchetCounter = storedCounter;
        QSP_KEY_EXCHANGE x = base;
        EXPECT_EQ(QSP_HandleAccessoryKeys(&entry, &x, c.payload.data(), static_cast<OI_UINT16>(c.payload.size())),
                  c.status)
            << c.what;
        EXPECT_EQ(entry.ratchetCounter, storedCounter + static_cast<OI_UINT32>(c.steps)) << c.what;
        EXPECT_EQ(hex(entry.accessoryKey, 16), hex(ratcheted(stored, c.steps))) << c.what;
        if (c.status != QSP_STATUS_SUCCESS) continue;
        // The device's blob opens, with the accessory's SIV key, to nonce A, nonce B, the
        // accessory's nonce and the hint.
        EXPECT_EQ(hex(x.peerNonce, 16), hex(same.nonce)) << c.what;
        Bytes siv(QSP_SIV_KEY_SIZE), opened;
        ASSERT_EQ(QSP_DeriveSivKey(entry.accessoryKey, siv.data()), OI_OK);
        ASSERT_EQ(open(siv, Bytes(x.ownBlob, x.ownBlob + QSP_OWN_BLOB_SIZE), opened), OI_OK) << c.what;
        EXPECT_EQ(hex(opened), hex(nonceA) + hex(nonceB) + hex(same.nonce) + hex(Bytes(16, 0xD7))) << c.what;
    }
}

}  // namespace
