#pragma once

// The cryptographic primitives the host stack takes from the platform's library: AES-128,
// AES-CMAC, P-256 key pairs and Diffie-Hellman, and the keyed derivation of stable 16-byte
// identifiers. Every byte string is most significant byte first; callers holding keys in
// Bluetooth (little-endian) order reverse them with OI_MemCopyReverse.
//
// The functions keep no state of their own apart from the debug-key flag and the derivation
// template and key, and may run on any thread.

#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

#define OI_CRYPTO_AES_BLOCK_SIZE 16
#define OI_CRYPTO_P256_COORD_SIZE 32
#define OI_CRYPTO_P256_PUBLIC_KEY_SIZE 64  // X, Y
#define OI_CRYPTO_P256_KEY_PAIR_SIZE 96    // X, Y, d
#define OI_CRYPTO_P256_DHKEY_SIZE 32       // X of the shared point

// AES in CBC mode with an all-zero initial vector and no fill bytes over the whole data; for
// one block this is plain AES block encryption. The key length picks AES-128/192/256.
// 1041 when the cipher cannot be set up (a key length of none of these included), 1042 when
// the encryption fails (data not a whole number of blocks included), 1043 when the output
// length differs from outLength; out is written only on success.
OI_STATUS OI_Crypto_AES128Encrypt(const OI_BYTE* key, OI_UINT32 keyLength, const OI_BYTE* data,
                                  OI_UINT32 dataLength, OI_BYTE* out, OI_UINT32 outLength);

// AES-CMAC (RFC 4493). The first outLength (at most 16) bytes of the MAC go to out.
// 101 for missing buffers or outLength above 16, 1045 when the subkeys cannot be made, 1046
// when the block memory cannot be had, 1047 when an AES step fails.
OI_STATUS OI_Crypto_AESCMAC(const OI_BYTE* key, OI_UINT32 keyLength, const OI_BYTE* message,
                            OI_UINT32 messageLength, OI_BYTE* out, OI_UINT32 outLength);

// P-256 Diffie-Hellman: the X coordinate of d(own) x peer. 101 unless the lengths are 64 and
// 96 (out untouched); 1048 when the peer's key is not a point on the curve; 1049 when the own
// key pair is unusable; 1050 when the shared secret cannot be computed.
OI_STATUS OI_Crypto_ECDH_P256(const OI_BYTE* peerPublicKey, OI_UINT32 peerLength, const OI_BYTE* ownKeyPair,
                              OI_UINT32 ownLength, OI_BYTE* dhKey);

// A fresh P-256 key pair from the system's random generator: publicKey gets X, Y (64
// bytes), keyPair X, Y, d (96 bytes). In debug-key mode (below) the published debug key
// pair of the Bluetooth Core instead. 1051 on failure.
OI_STATUS OI_Crypto_GenerateP256KeyPair(OI_BYTE* publicKey, OI_BYTE* keyPair);

// The 16 bytes as one big-endian 128-bit number shifted left by one bit (top bit dropped).
// src and dst may be the same buffer.
void OI_Crypto_ShiftLeft128(const OI_BYTE* src, OI_BYTE* dst);

// ---- Debug-key mode -----------------------------------------------------------------------

// The debug key pair's private key is public knowledge, so a link paired with it has no
// secrecy. The mode is therefore honoured only while the local debug setting
// "LE"/"LESecuredConnectionDebugKeys" of the debug preference domain
// "com.zelko.Harbolt.debug" is on: turning it on without the setting is refused (returns
// FALSE and logs), and key generation falls back to fresh pairs when the setting has been
// turned off since. Turning it off always succeeds. Returns whether the mode is now on.
#define OI_CRYPTO_DEBUG_DOMAIN "com.zelko.Harbolt.debug"
#define OI_CRYPTO_DEBUG_KEY_SECTION "LE"
#define OI_CRYPTO_DEBUG_KEY_NAME "LESecuredConnectionDebugKeys"
OI_BOOL OI_Crypto_SetDebugKeyMode(OI_BOOL enabled);
OI_BOOL OI_Crypto_DebugKeyMode(void);
// TRUE when the 64-byte public key (X, Y, most significant byte first) is the published debug
// public key: a peer presenting it has a private key anybody knows.
OI_BOOL OI_Crypto_IsDebugPublicKey(const OI_BYTE* publicKey);

// ---- Identifier derivation ----------------------------------------------------------------

// Copies the 16-byte template and AES key into process memory, replacing earlier ones. The
// daemon's key store supplies both; nothing of either is built in.
void OI_SetUuidDerivationKey(const OI_BYTE* uuidTemplate, const OI_BYTE* key);
// length 0: a fresh random UUID. Otherwise the template with its first min(length, 16) bytes
// replaced by the input, encrypted under the derivation key: the same input always gives the
// same identifier. Deriving before a key was set, from a missing input, or a failed
// encryption is a fatal error (105); out is zeroed when the terminator returns.
void OI_DeriveUuid(const OI_BYTE* input, OI_UINT32 length, OI_BYTE* out);
// Whether a derivation template and key have been set.
OI_BOOL OI_HasUuidDerivationKey(void);
// Forgets the derivation template and key (tests; a new daemon run in the same process).
void OI_ClearUuidDerivationKey(void);
