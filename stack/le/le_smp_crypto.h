#pragma once

// SMP's cryptographic toolbox: the legacy functions c1 and s1, the key-hierarchy functions d1
// and dm, the random-address hash ah, the Secure Connections functions f4, f5, f6 and g2, the
// link-key conversions h6 and h7, and P-256 key pairs and Diffie-Hellman.
//
// Every key, nonce, confirm/check value, public-key coordinate and DHKey goes in and comes out
// in SMP PDU order (least significant octet first); the functions reverse copies into the
// most-significant-first order of the crypto port and reverse the results back. The
// exceptions: LE addresses (7 bytes, type then the address most significant first), the
// three-octet values of ah (most significant first) and the IOcap octets of f6 (as sent).
//
// Nothing here holds state or a key of its own. Results are OI_STATUS: the port's status
// passed through on a cipher failure, 101 or 4828 for the few inputs checked here.

#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

#define LE_SMP_CRYPTO_KEY_SIZE 16
#define LE_SMP_CRYPTO_ADDRESS_SIZE 7
#define LE_SMP_CRYPTO_PUBLIC_KEY_SIZE 64  // X, Y
#define LE_SMP_CRYPTO_KEY_PAIR_SIZE 96    // X, Y, private key
#define LE_SMP_CRYPTO_DHKEY_SIZE 32
#define LE_SMP_CRYPTO_F5_OUTPUT_SIZE 32  // MacKey then LTK

// The key identifiers SMP passes to f5 and h6/h7, as 32-bit values ("btle", "lebr", "tmp1").
#define LE_SMP_KEYID_BTLE 0x62746C65u
#define LE_SMP_KEYID_LEBR 0x6C656272u
#define LE_SMP_KEYID_TMP1 0x746D7031u

// ah(IRK, r): r and hash are 3 bytes, most significant first. 4828 for a null IRK or r.
OI_STATUS LE_SMP_Crypto_ah(const OI_BYTE* irk, const OI_BYTE* r, OI_BYTE* hash);
// c1 with r the peer random when selector is 1, else the local random; p1 and p2 already
// assembled in PDU order.
OI_STATUS LE_SMP_Crypto_c1(const OI_BYTE* k, const OI_BYTE* p1, const OI_BYTE* p2, const OI_BYTE* peerRandom,
                           const OI_BYTE* localRandom, OI_UINT8 selector, OI_BYTE* out);
OI_STATUS LE_SMP_Crypto_s1(const OI_BYTE* k, const OI_BYTE* r1, const OI_BYTE* r2, OI_BYTE* out);
// The stack's diversifying and mask functions. Their block layouts are this stack's own, not
// the published ones: stored keys and handed-out EDIVs were made with them.
OI_STATUS LE_SMP_Crypto_d1(const OI_BYTE* k, OI_UINT16 d, OI_UINT16 r, OI_BYTE* out);
OI_STATUS LE_SMP_Crypto_dm(const OI_BYTE* k, const OI_BYTE* r, OI_UINT16* out);
OI_STATUS LE_SMP_Crypto_f4(const OI_BYTE* u, const OI_BYTE* v, const OI_BYTE* x, OI_UINT8 z, OI_BYTE* out);
// f5 into out (MacKey, then LTK). length is W's and the output's: 101 unless 32, out untouched.
OI_STATUS LE_SMP_Crypto_f5(const OI_BYTE* w, const OI_BYTE* n1, const OI_BYTE* n2, OI_UINT32 keyId,
                           const OI_BYTE* a1, const OI_BYTE* a2, OI_BYTE* out, OI_UINT32 length);
OI_STATUS LE_SMP_Crypto_f6(const OI_BYTE* w, const OI_BYTE* n1, const OI_BYTE* n2, const OI_BYTE* r,
                           const OI_BYTE* ioCap, const OI_BYTE* a1, const OI_BYTE* a2, OI_BYTE* out);
OI_STATUS LE_SMP_Crypto_g2(const OI_BYTE* u, const OI_BYTE* v, const OI_BYTE* x, const OI_BYTE* y,
                           OI_UINT32* out);
OI_STATUS LE_SMP_Crypto_h6(const OI_BYTE* w, OI_UINT32 keyId, OI_BYTE* out);
OI_STATUS LE_SMP_Crypto_h7(const OI_BYTE* salt, const OI_BYTE* w, OI_BYTE* out);

// A new P-256 key pair: publicKey 64 bytes (X, Y), keyPair 96 bytes (X, Y, private key), each
// 32-byte field in PDU order.
OI_STATUS LE_SMP_Crypto_GenerateP256KeyPair(OI_BYTE* publicKey, OI_BYTE* keyPair);
// The DHKey (32 bytes, PDU order) of our key pair and the peer's public key. The lengths must
// be 64 and 96 (101 otherwise, from the port).
OI_STATUS LE_SMP_Crypto_DHKey(const OI_BYTE* peerPublicKey, OI_UINT32 peerLength, const OI_BYTE* keyPair,
                              OI_UINT32 keyPairLength, OI_BYTE* dhKey);

// d1 and dm as the daemon derives its cloud pairing keys and their EDIV with them.
OI_STATUS LE_SMP_GenerateDiversifiedKey(const OI_BYTE* k, OI_UINT16 d, OI_UINT16 r, OI_BYTE* out);
OI_STATUS LE_SMP_GenerateDiversifier(const OI_BYTE* k, const OI_BYTE* r, OI_UINT16* out);

// Asks the crypto port for (or stops) the published debug key pair. The port refuses unless
// the local debug setting allows it; returns whether the mode is now on.
OI_BOOL LE_SMP_SetDebugKeys(OI_BOOL enabled);
