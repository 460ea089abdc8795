#pragma once

// The Quasp pairing channel's cryptography: the accessory-key ratchet, single AES-128 blocks,
// the exchange's SIV key, the sealed blobs (AES-SIV, RFC 5297, with a 32-byte key), the
// derived link key, and the device's handling of the accessory's keys frame. The exchange's
// state machine on fixed channel 0x30 is not built yet.
//
// AES-SIV here is the deterministic form with no associated data and no nonce: S2V runs over
// the plaintext alone (RFC 5297's S2V with n = 1). The platform library's one-shot sequence
// makes an empty nonce call and an empty associated-data call; with OpenSSL those would each
// add an empty component to S2V, so neither is made. A blob is the 16-byte synthetic IV
// followed by the ciphertext.

#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

#define QSP_KEY_SIZE 16
#define QSP_SIV_KEY_SIZE 32
#define QSP_SIV_TAG_SIZE 16

// The two fixed labels mixed into the SIV key. They are this system's own: an accessory must
// use the same pair, so real accessories need the labels of their maker in their place.
extern const OI_BYTE QSP_LABEL_A[QSP_KEY_SIZE];
extern const OI_BYTE QSP_LABEL_B[QSP_KEY_SIZE];

// out = AES-128-ECB(key, 16 zero bytes): one step of the accessory-key ratchet.
OI_STATUS QSP_RatchetStep(const OI_BYTE key[QSP_KEY_SIZE], OI_BYTE out[QSP_KEY_SIZE]);
// One AES-128-ECB block.
OI_STATUS QSP_AesEncryptBlock(const OI_BYTE key[QSP_KEY_SIZE], const OI_BYTE in[16], OI_BYTE out[16]);
OI_STATUS QSP_AesDecryptBlock(const OI_BYTE key[QSP_KEY_SIZE], const OI_BYTE in[16], OI_BYTE out[16]);
// The exchange's SIV key: AES-128-ECB(accessory key, label A || label B), two blocks.
OI_STATUS QSP_DeriveSivKey(const OI_BYTE accessoryKey[QSP_KEY_SIZE], OI_BYTE sivKey[QSP_SIV_KEY_SIZE]);
// Seals `length` bytes into `out` (length + 16 bytes); the associated-data components are
// for checking the cipher against published vectors: the channel passes none (count 0).
OI_STATUS QSP_SivSeal(const OI_BYTE sivKey[QSP_SIV_KEY_SIZE], const OI_BYTE* const* ad, const OI_UINT32* adLength,
                      OI_UINT32 adCount, const OI_BYTE* plaintext, OI_UINT32 length, OI_BYTE* out);
// Opens a blob of `length` bytes (at least 16) into `out` (length - 16 bytes). Anything that
// does not verify is OI_FAIL (out is then zeroed); a library failure is
// OI_OS_INTF_AES128_CREATE_ERROR; bad lengths are 101.
OI_STATUS QSP_SivOpen(const OI_BYTE sivKey[QSP_SIV_KEY_SIZE], const OI_BYTE* const* ad, const OI_UINT32* adLength,
                      OI_UINT32 adCount, const OI_BYTE* blob, OI_UINT32 length, OI_BYTE* out);
// link key = AES-128(key nonce B, peer nonce) XOR AES-128(key peer nonce, 16 zero bytes).
OI_STATUS QSP_DeriveLinkKey(const OI_BYTE nonceB[16], const OI_BYTE peerNonce[16], OI_BYTE linkKey[16]);

// ---- The accessory's keys (opcode 0x02) -------------------------------------------------

// One accessory of the daemon's table; the stack ratchets the key and counter in place.
typedef struct {
    BD_ADDR address;
    OI_BYTE hint[16];
    OI_BYTE accessoryKey[QSP_KEY_SIZE];
    OI_UINT32 ratchetCounter;
} QSP_HINT_ENTRY;

// An accessory counter further ahead of the table than this is refused: each step is an AES
// operation under the stack lock.
#define QSP_MAX_RATCHET_STEPS 1024
#define QSP_MAX_PEER_BLOB 168
#define QSP_PEER_BLOB_SIZE 54  // opens to peer nonce, nonce A echoed, the accessory's address
#define QSP_OWN_BLOB_SIZE 80   // seals nonce A, nonce B, peer nonce, hint

// Status frame values.
#define QSP_STATUS_SUCCESS 0
#define QSP_STATUS_SEAL_FAILED 1
#define QSP_STATUS_NO_KEY 2
#define QSP_STATUS_BAD_TLV 3
#define QSP_STATUS_TIMEOUT 6
#define QSP_STATUS_NOT_VERIFIED 7

typedef struct {
    // In: this exchange's nonces and the peer it runs with.
    OI_BYTE nonceA[16];
    OI_BYTE nonceB[16];
    BD_ADDR peerAddress;
    // Out: what the accessory sent, and the device's blob to answer with.
    OI_BYTE peerNonce[16];
    OI_UINT32 peerCounter;
    OI_BYTE ownBlob[QSP_OWN_BLOB_SIZE];
} QSP_KEY_EXCHANGE;

// The payload of the accessory's keys frame: a TLV list with its sealed blob (type 0x0080) and
// its counter (type 0x0100, 4 bytes little-endian). The entry's key is ratcheted up to the
// accessory's counter on a copy; only when the blob verifies with it (nonce A echoed, the
// peer's own address) is the copy written back to the entry and the device's blob sealed.
// Returns QSP_STATUS_SUCCESS, or the status to send: 3 for a TLV of another type, one running
// past the payload, a counter of another length or a blob over 168 bytes; 7 when the blob does
// not verify or the counter is more than QSP_MAX_RATCHET_STEPS ahead; 1 when sealing fails. The
// entry is untouched on any failure.
OI_UINT8 QSP_HandleAccessoryKeys(QSP_HINT_ENTRY* entry, QSP_KEY_EXCHANGE* exchange, const OI_BYTE* payload,
                                 OI_UINT16 length);
