#pragma once

// The Quasp pairing channel: an exchange of the system's own on fixed L2CAP channel 0x30 of a
// BR/EDR link, through which the device and an accessory holding the same accessory key derive
// a fresh link key; the classic security manager then takes it as that accessory's link key.
// Also its cryptography: the accessory-key ratchet, single AES-128 blocks, the exchange's SIV
// key, the sealed blobs (AES-SIV, RFC 5297, with a 32-byte key) and the derived link key.
//
// AES-SIV here is the deterministic form with no associated data and no nonce: S2V runs over
// the plaintext alone (RFC 5297's S2V with n = 1). The platform library's one-shot sequence
// makes an empty nonce call and an empty associated-data call; with OpenSSL those would each
// add an empty component to S2V, so neither is made. A blob is the 16-byte synthetic IV
// followed by the ciphertext.

#include "stack/hci/le_host.h"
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
    // The type of a TLV refused for being neither blob nor counter; 0 for any other refusal.
    OI_UINT16 refusedType;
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

// ---- The exchange on fixed channel 0x30 ------------------------------------------------

#define QSP_CID 0x0030
#define QSP_FIXED_CHANNEL_BIT 48
#define QSP_TIMEOUT_TICKS 25  // 2.5 s
// The channel's MTU: the largest frame it sends (the 108-byte answer to an accessory's
// address frame, with its header).
#define QSP_CHANNEL_MTU 110

// Frame opcodes.
#define QSP_OP_ADDRESS 0x01
#define QSP_OP_KEYS 0x02
#define QSP_OP_CONFIRM 0x03
#define QSP_OP_INFO 0x04
#define QSP_OP_REQUEST 0xF0
#define QSP_OP_STATUS 0xFF

// Exchange states.
#define QSP_STATE_IDLE 0
#define QSP_STATE_RUNNING 1
#define QSP_STATE_FINISHED 240

typedef struct {
    // After a successful exchange, on the stack thread: the entry's (possibly ratcheted) values
    // and the new link key. The pointers are valid for the call only.
    void (*pairingCompleted)(const BD_ADDR* address, const OI_BYTE hint[16], const OI_BYTE accessoryKey[QSP_KEY_SIZE],
                             OI_UINT32 ratchetCounter, const OI_BYTE linkKey[16]);
} QSP_CALLBACKS;

// Sets the channel up: the fixed channel, the security manager's audit callback, the fixed-
// channel information callback for channel 48 and the device manager's extra callbacks. A
// failing step is logged, undoes the earlier ones and gives its status.
OI_STATUS QSP_Init(void);
// Undoes QSP_Init and forgets the tables and any exchange; 0.
OI_STATUS QSP_Deinit(void);
// The daemon's tables; the hint table stays the daemon's and is ratcheted in place (a null
// table with count 0 when it has no accessory; a null table with a count is 101). Both are
// replaced only under the stack lock.
OI_STATUS QSP_SetCallbacks(const QSP_CALLBACKS* callbacks);
OI_STATUS QSP_SetHintTable(QSP_HINT_ENTRY* table, OI_UINT8 count);
// Starts an exchange with the accessory at `address`, unless one runs or has finished.
void QSP_StartPairing(const BD_ADDR* address);
// Sends {opcode, version 1, payload} on the channel to the ACL link of `address`: 0 when sent
// or queued, 101 without a link, else the L2CAP status.
OI_STATUS QSP_SendPdu(const BD_ADDR* address, OI_UINT8 opcode, const OI_BYTE* payload, OI_UINT16 length);
// The exchange's state, for the daemon's dumps and for tests.
OI_UINT8 QSP_GetState(void);
// The channel's receive function (what L2CAP calls for a frame on CID 0x30).
void QSP_Receive(OI_HCI_CONNECTION* link, const OI_BYTE* data, OI_UINT16 length);
// Fills the le_host slots through which the classic layers ask for the derived key and
// whether an exchange runs (QSP_GetDerivedLinkKey, QSP_IsPairingInProgress of le_host.h).
void QSP_FillHost(LE_HOST_SERVICES* services);
// Returns the module to its state when the program was loaded (the stack's reset).
void QSP_ResetAll(void);
