/*
 * Computes SMP's keys, confirm values and check values by laying the inputs out as a fixed-size
 * block or message and running the crypto port's AES-128 or AES-CMAC over it. The callers build
 * the message most significant octet first, while aes and cmac turn the key and cmac also turns
 * the MAC back. f5, h6 and h7 call the port's CMAC directly instead. The P-256 functions reverse
 * whole coordinate fields and clear their stack copies of the private key before they look at or
 * return the status.
 */
#include "stack/le/le_smp_crypto.h"

#include <cstring>

#include "stack/runtime/crypto.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/mbuf.h"

namespace {

constexpr OI_UINT32 kBlock = OI_CRYPTO_AES_BLOCK_SIZE;
constexpr OI_UINT16 kCoord = OI_CRYPTO_P256_COORD_SIZE;

// The SALT the Core publishes for f5, most significant octet first.
constexpr OI_BYTE kF5Salt[kBlock] = {0x6C, 0x88, 0x83, 0x91, 0xAA, 0xF5, 0xA5, 0x38,
                                     0x60, 0x37, 0x0B, 0xDB, 0x5A, 0x60, 0x83, 0xBE};

void reverse(OI_BYTE* dest, const OI_BYTE* source, OI_UINT16 n) {
    OI_MemCopyReverse(dest, source, n);
}

// Each 32-octet field of a P-256 buffer reversed on its own (the fields keep their order).
void reverseFields(OI_BYTE* dest, const OI_BYTE* source, OI_UINT16 fields) {
    // Three fields are reversed separately at offsets 0, 32 and 64. Reversing all 96 octets in one
    // go would also swap X with the private key.
    for (OI_UINT16 i = 0; i < fields; ++i) reverse(dest + i * kCoord, source + i * kCoord, kCoord);
}

// Private keys and secrets must not linger in stack memory; volatile keeps the stores.
void wipe(OI_BYTE* p, size_t n) {
    volatile OI_BYTE* v = p;
    while (n--) *v++ = 0;
}

// The shifts fix the layout whatever the host's byte order: 0x6C656272 is stored as 6C 65 62 72,
// the order in which the CMAC message needs it.
void putBe32(OI_BYTE* p, OI_UINT32 v) {
    p[0] = static_cast<OI_BYTE>(v >> 24);
    p[1] = static_cast<OI_BYTE>(v >> 16);
    p[2] = static_cast<OI_BYTE>(v >> 8);
    p[3] = static_cast<OI_BYTE>(v);
}

// One AES-128 block under a key in PDU order; block and out are most significant first.
OI_STATUS aes(const OI_BYTE* pduKey, const OI_BYTE* block, OI_BYTE* out) {
    // The result stays most significant first, unlike cmac's: ah and dm pick octets from its end,
    // and the other callers reverse it themselves.
    OI_BYTE key[kBlock];
    reverse(key, pduKey, kBlock);
    OI_STATUS s = OI_Crypto_AES128Encrypt(key, kBlock, block, kBlock, out, kBlock);
    if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_LESMP, s, "Failed to run AES 128 encryption %!.", s);
    return s;
}

// AES-CMAC under a key in PDU order over an assembled message; the MAC comes back in PDU order.
OI_STATUS cmac(const OI_BYTE* pduKey, const OI_BYTE* message, OI_UINT32 length, OI_BYTE* pduOut) {
    // The message must already be most significant first. If the port fails, pduOut keeps what it
    // held.
    OI_BYTE key[kBlock], mac[kBlock];
    reverse(key, pduKey, kBlock);
    OI_STATUS s = OI_Crypto_AESCMAC(key, kBlock, message, length, mac, kBlock);
    if (s == OI_OK) reverse(pduOut, mac, kBlock);
    return s;
}

}  // namespace

OI_STATUS LE_SMP_Crypto_ah(const OI_BYTE* irk, const OI_BYTE* r, OI_BYTE* hash) {
    if (!irk || !r) {
        OI_LOG_ERROR(OI_MODULE_LESMP, LE_SMP_CRYPTO_IRK_ERROR, "No IRK key available - can't run AH.");
        return LE_SMP_CRYPTO_IRK_ERROR;
    }
    // r fills octets 13 to 15 behind 13 zeros, which makes it the lowest 24 bits of the block; the
    // hash is the lowest 24 bits of the result. r is copied before hash is written, so both may
    // lie in one address buffer.
    OI_BYTE block[kBlock] = {}, out[kBlock];
    std::memcpy(block + 13, r, 3);
    OI_STATUS s = aes(irk, block, out);
    if (s == OI_OK) std::memcpy(hash, out + 13, 3);
    return s;
}

OI_STATUS LE_SMP_Crypto_c1(const OI_BYTE* k, const OI_BYTE* p1, const OI_BYTE* p2, const OI_BYTE* peerRandom,
                           const OI_BYTE* localRandom, OI_UINT8 selector, OI_BYTE* out) {
    // Any selector other than 1, not just 0, picks the local random.
    const OI_BYTE* r = selector == 1 ? peerRandom : localRandom;
    OI_BYTE x[kBlock], block[kBlock], y[kBlock];
    // The XOR can run in PDU order because both operands share that order; the reversal for the
    // cipher comes after it.
    for (OI_UINT32 i = 0; i < kBlock; ++i) x[i] = p1[i] ^ r[i];
    reverse(block, x, kBlock);
    OI_STATUS s = aes(k, block, y);
    if (s != OI_OK) return s;
    // The first cipher result goes back to PDU order so that it lines up with p2, then is reversed
    // again for the second round. out is written only after both rounds succeed.
    reverse(x, y, kBlock);
    for (OI_UINT32 i = 0; i < kBlock; ++i) x[i] ^= p2[i];
    reverse(block, x, kBlock);
    s = aes(k, block, y);
    if (s == OI_OK) reverse(out, y, kBlock);
    return s;
}

OI_STATUS LE_SMP_Crypto_s1(const OI_BYTE* k, const OI_BYTE* r1, const OI_BYTE* r2, OI_BYTE* out) {
    OI_BYTE pdu[kBlock], block[kBlock], y[kBlock];
    // Only the first eight octets of each random, the least significant ones, are used. After the
    // reversal r1's half leads the block and r2's follows, so swapping the two arguments gives
    // another key.
    std::memcpy(pdu, r2, 8);
    std::memcpy(pdu + 8, r1, 8);
    reverse(block, pdu, kBlock);
    OI_STATUS s = aes(k, block, y);
    if (s == OI_OK) reverse(out, y, kBlock);
    return s;
}

OI_STATUS LE_SMP_Crypto_d1(const OI_BYTE* k, OI_UINT16 d, OI_UINT16 r, OI_BYTE* out) {
    // The block goes to the cipher without a reversal: d = 0x1234 and r = 0 give 34 12 00 00 and
    // then twelve zeros. LE_SMP_RegenerateLtk must get the same key as the pairing did, so this
    // layout has to stay as it is.
    OI_BYTE block[kBlock] = {static_cast<OI_BYTE>(d), static_cast<OI_BYTE>(d >> 8), static_cast<OI_BYTE>(r),
                             static_cast<OI_BYTE>(r >> 8)};
    OI_BYTE y[kBlock];
    OI_STATUS s = aes(k, block, y);
    if (s == OI_OK) reverse(out, y, kBlock);
    return s;
}

OI_STATUS LE_SMP_Crypto_dm(const OI_BYTE* k, const OI_BYTE* r, OI_UINT16* out) {
    OI_BYTE block[kBlock] = {}, y[kBlock];
    // The eight octets of r, reversed, take the front of the block and the other eight stay zero.
    reverse(block, r, 8);
    OI_STATUS s = aes(k, block, y);
    // The lowest 16 bits of the result: a block ending in 12 34 gives 0x1234.
    if (s == OI_OK) *out = static_cast<OI_UINT16>((y[14] << 8) | y[15]);
    return s;
}

OI_STATUS LE_SMP_Crypto_f4(const OI_BYTE* u, const OI_BYTE* v, const OI_BYTE* x, OI_UINT8 z, OI_BYTE* out) {
    // 32 octets of u, 32 of v and the single octet z make the 65.
    OI_BYTE m[65];
    reverse(m, u, kCoord);
    reverse(m + 32, v, kCoord);
    m[64] = z;
    return cmac(x, m, sizeof m, out);
}

OI_STATUS LE_SMP_Crypto_f5(const OI_BYTE* w, const OI_BYTE* n1, const OI_BYTE* n2, OI_UINT32 keyId,
                           const OI_BYTE* a1, const OI_BYTE* a2, OI_BYTE* out, OI_UINT32 length) {
    if (length != LE_SMP_CRYPTO_DHKEY_SIZE) return OI_STATUS_INVALID_PARAMETERS;
    OI_BYTE wBe[32], t[kBlock];
    reverse(wBe, w, kCoord);
    // First stage: the salt is the key and W the message, giving t, the key of the second stage.
    // The salt is already in the port's order, so cmac, which would reverse it, is not used.
    if (OI_Crypto_AESCMAC(kF5Salt, kBlock, wBe, sizeof wBe, t, kBlock) != OI_OK) return LE_SMP_CRYPTO_ERROR;

    // The 53 octets are counter (1), key identifier (4), n1 and n2 (16 each), a1 and a2 (7 each)
    // and the output length in bits (2), where 01 00 is 256.
    OI_BYTE m[53];
    putBe32(m + 1, keyId);
    reverse(m + 5, n1, kBlock);
    reverse(m + 21, n2, kBlock);
    std::memcpy(m + 37, a1, 7);
    std::memcpy(m + 44, a2, 7);
    m[51] = 0x01;
    m[52] = 0x00;
    // Both halves are collected before out is touched, so a failure in the second round does not
    // leave a MacKey without its LTK.
    OI_BYTE results[2][kBlock];
    for (OI_BYTE counter = 0; counter < 2; ++counter) {
        m[0] = counter;
        OI_STATUS s = OI_Crypto_AESCMAC(t, kBlock, m, sizeof m, results[counter], kBlock);
        if (s != OI_OK) return s;
    }
    reverse(out, results[0], kBlock);       // MacKey
    reverse(out + 16, results[1], kBlock);  // LTK
    return OI_OK;
}

OI_STATUS LE_SMP_Crypto_f6(const OI_BYTE* w, const OI_BYTE* n1, const OI_BYTE* n2, const OI_BYTE* r,
                           const OI_BYTE* ioCap, const OI_BYTE* a1, const OI_BYTE* a2, OI_BYTE* out) {
    // Three 16-octet values, three IOcap octets and two 7-octet addresses make 65. The addresses
    // and IOcap are copied unreversed, so callers must pass them in message order.
    OI_BYTE m[65];
    reverse(m, n1, kBlock);
    reverse(m + 16, n2, kBlock);
    reverse(m + 32, r, kBlock);
    std::memcpy(m + 48, ioCap, 3);
    std::memcpy(m + 51, a1, 7);
    std::memcpy(m + 58, a2, 7);
    return cmac(w, m, sizeof m, out);
}

OI_STATUS LE_SMP_Crypto_g2(const OI_BYTE* u, const OI_BYTE* v, const OI_BYTE* x, const OI_BYTE* y,
                           OI_UINT32* out) {
    // u, v and y form the message (32 + 32 + 16 = 80) and x is the key. The result is the full
    // 32-bit number; it is not reduced to six decimal digits here.
    OI_BYTE m[80], mac[kBlock];
    reverse(m, u, kCoord);
    reverse(m + 32, v, kCoord);
    reverse(m + 64, y, kBlock);
    OI_STATUS s = cmac(x, m, sizeof m, mac);
    // mac is in PDU order: its first four octets are the lowest 32 bits.
    if (s == OI_OK) *out = mac[0] | (mac[1] << 8) | (mac[2] << 16) | (static_cast<OI_UINT32>(mac[3]) << 24);
    return s;
}

OI_STATUS LE_SMP_Crypto_h6(const OI_BYTE* w, OI_UINT32 keyId, OI_BYTE* out) {
    // out is written even when the CMAC fails, and the zeroed mac gives it defined contents then.
    // Callers must go by the status, not by out.
    OI_BYTE key[kBlock], m[4], mac[kBlock] = {};
    reverse(key, w, kBlock);
    putBe32(m, keyId);
    OI_STATUS s = OI_Crypto_AESCMAC(key, kBlock, m, sizeof m, mac, kBlock);
    reverse(out, mac, kBlock);
    if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_LESMP, s, "Failed h6() with error %!", s);
    return s;
}

OI_STATUS LE_SMP_Crypto_h7(const OI_BYTE* salt, const OI_BYTE* w, OI_BYTE* out) {
    // The roles differ from h6: here the salt is the CMAC key and w is the message.
    OI_BYTE key[kBlock], m[kBlock], mac[kBlock] = {};
    reverse(key, salt, kBlock);
    reverse(m, w, kBlock);
    OI_STATUS s = OI_Crypto_AESCMAC(key, kBlock, m, sizeof m, mac, kBlock);
    reverse(out, mac, kBlock);
    if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_LESMP, s, "Failed h7() with error %!", s);
    return s;
}

OI_STATUS LE_SMP_Crypto_GenerateP256KeyPair(OI_BYTE* publicKey, OI_BYTE* keyPair) {
    OI_BYTE pub[OI_CRYPTO_P256_PUBLIC_KEY_SIZE], pair[OI_CRYPTO_P256_KEY_PAIR_SIZE];
    OI_STATUS s = OI_Crypto_GenerateP256KeyPair(pub, pair);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LESMP, s, "Failed to generate public/private key %!", s);
    } else {
        reverseFields(publicKey, pub, 2);
        reverseFields(keyPair, pair, 3);
    }
    // The private key must not linger on the stack.
    wipe(pair, sizeof pair);
    return s;
}

OI_STATUS LE_SMP_Crypto_DHKey(const OI_BYTE* peerPublicKey, OI_UINT32 peerLength, const OI_BYTE* keyPair,
                              OI_UINT32 keyPairLength, OI_BYTE* dhKey) {
    OI_BYTE peer[OI_CRYPTO_P256_PUBLIC_KEY_SIZE] = {}, own[OI_CRYPTO_P256_KEY_PAIR_SIZE] = {}, z[32];
    // Only whole buffers are reversed; the port refuses other lengths itself.
    if (peerLength == sizeof peer) reverseFields(peer, peerPublicKey, 2);
    // The caller's own lengths still go to the port, so a wrong one is judged there while the
    // local buffer stays zero.
    if (keyPairLength == sizeof own) reverseFields(own, keyPair, 3);
    OI_STATUS s = OI_Crypto_ECDH_P256(peer, peerLength, own, keyPairLength, z);
    // Cleared before the status is tested, so the failure return is covered too.
    wipe(own, sizeof own);
    if (s != OI_OK) {
        OI_Printf("Error: DHKey generation failed %!\n", s);
        return s;
    }
    reverse(dhKey, z, kCoord);
    wipe(z, sizeof z);
    return OI_OK;
}

OI_STATUS LE_SMP_GenerateDiversifiedKey(const OI_BYTE* k, OI_UINT16 d, OI_UINT16 r, OI_BYTE* out) {
    return LE_SMP_Crypto_d1(k, d, r, out);
}

OI_STATUS LE_SMP_GenerateDiversifier(const OI_BYTE* k, const OI_BYTE* r, OI_UINT16* out) {
    return LE_SMP_Crypto_dm(k, r, out);
}

// A request that is refused matches neither branch and returns false without a message from here.
OI_BOOL LE_SMP_SetDebugKeys(OI_BOOL enabled) {
    OI_BOOL on = OI_Crypto_SetDebugKeyMode(enabled);
    // The port logs a refusal itself.
    if (on)
        OI_LOG_ERROR_TEXT(OI_MODULE_LESMP, "Debug keys ON: pairings use the published debug key pair.");
    else if (!enabled)
        OI_DBGPRINT(OI_MODULE_LESMP, "Debug keys off.");
    return on;
}
