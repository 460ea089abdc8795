#include "stack/le/le_quasp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "stack/classic/devmgr.h"
#include "stack/classic/secmgr.h"
#include "stack/l2cap/chanman.h"
#include "stack/l2cap/connectman.h"
#include "stack/l2cap/l2cap_api.h"
#include "stack/l2cap/sar.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/mbuf.h"
#include "stack/runtime/osport.h"

// "Quasp SIV key A." and "Quasp SIV key B."
const OI_BYTE QSP_LABEL_A[QSP_KEY_SIZE] = {'Q', 'u', 'a', 's', 'p', ' ', 'S', 'I',
                                           'V', ' ', 'k', 'e', 'y', ' ', 'A', '.'};
const OI_BYTE QSP_LABEL_B[QSP_KEY_SIZE] = {'Q', 'u', 'a', 's', 'p', ' ', 'S', 'I',
                                           'V', ' ', 'k', 'e', 'y', ' ', 'B', '.'};

namespace {

struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER* cipher = nullptr;
    ~CipherContext() {
        // Freeing the context clears the key schedule it held.
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(cipher);
    }
};

OI_STATUS ecb(const OI_BYTE* key, const OI_BYTE* in, OI_UINT32 length, OI_BYTE* out, bool encrypt) {
    CipherContext c;
    int n = 0, tail = 0;
    if (!c.ctx || EVP_CipherInit_ex(c.ctx, EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(c.ctx, 0) != 1 ||
        EVP_CipherUpdate(c.ctx, out, &n, in, static_cast<int>(length)) != 1 ||
        EVP_CipherFinal_ex(c.ctx, out + n, &tail) != 1 || static_cast<OI_UINT32>(n + tail) != length)
        return OI_OS_INTF_AES128_CREATE_ERROR;
    return OI_OK;
}

// Key set-up and the associated-data components, for sealing or opening.
bool sivStart(CipherContext& c, const OI_BYTE* sivKey, const OI_BYTE* const* ad, const OI_UINT32* adLength,
              OI_UINT32 adCount, bool encrypt) {
    c.cipher = EVP_CIPHER_fetch(nullptr, "AES-128-SIV", nullptr);
    if (!c.ctx || !c.cipher || EVP_CipherInit_ex2(c.ctx, c.cipher, sivKey, nullptr, encrypt ? 1 : 0, nullptr) != 1)
        return false;
    for (OI_UINT32 i = 0; i < adCount; ++i) {
        int n = 0;
        if (EVP_CipherUpdate(c.ctx, nullptr, &n, ad[i], static_cast<int>(adLength[i])) != 1) return false;
    }
    return true;
}

}  // namespace

OI_STATUS QSP_RatchetStep(const OI_BYTE key[QSP_KEY_SIZE], OI_BYTE out[QSP_KEY_SIZE]) {
    static const OI_BYTE zero[16] = {};
    if (!key || !out) return OI_STATUS_INVALID_PARAMETERS;
    return ecb(key, zero, 16, out, true);
}

OI_STATUS QSP_AesEncryptBlock(const OI_BYTE key[QSP_KEY_SIZE], const OI_BYTE in[16], OI_BYTE out[16]) {
    if (!key || !in || !out) return OI_STATUS_INVALID_PARAMETERS;
    return ecb(key, in, 16, out, true);
}

OI_STATUS QSP_AesDecryptBlock(const OI_BYTE key[QSP_KEY_SIZE], const OI_BYTE in[16], OI_BYTE out[16]) {
    if (!key || !in || !out) return OI_STATUS_INVALID_PARAMETERS;
    return ecb(key, in, 16, out, false);
}

OI_STATUS QSP_DeriveSivKey(const OI_BYTE accessoryKey[QSP_KEY_SIZE], OI_BYTE sivKey[QSP_SIV_KEY_SIZE]) {
    if (!accessoryKey || !sivKey) return OI_STATUS_INVALID_PARAMETERS;
    OI_BYTE labels[32];
    std::memcpy(labels, QSP_LABEL_A, 16);
    std::memcpy(labels + 16, QSP_LABEL_B, 16);
    return ecb(accessoryKey, labels, 32, sivKey, true);
}

OI_STATUS QSP_SivSeal(const OI_BYTE sivKey[QSP_SIV_KEY_SIZE], const OI_BYTE* const* ad, const OI_UINT32* adLength,
                      OI_UINT32 adCount, const OI_BYTE* plaintext, OI_UINT32 length, OI_BYTE* out) {
    if (!sivKey || !out || (length && !plaintext) || (adCount && (!ad || !adLength)))
        return OI_STATUS_INVALID_PARAMETERS;
    CipherContext c;
    int n = 0;
    if (!sivStart(c, sivKey, ad, adLength, adCount, true) ||
        EVP_CipherUpdate(c.ctx, out + QSP_SIV_TAG_SIZE, &n, plaintext, static_cast<int>(length)) != 1 ||
        EVP_CipherFinal_ex(c.ctx, nullptr, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_GET_TAG, QSP_SIV_TAG_SIZE, out) != 1)
        return OI_OS_INTF_AES128_CREATE_ERROR;
    return OI_OK;
}

OI_STATUS QSP_SivOpen(const OI_BYTE sivKey[QSP_SIV_KEY_SIZE], const OI_BYTE* const* ad, const OI_UINT32* adLength,
                      OI_UINT32 adCount, const OI_BYTE* blob, OI_UINT32 length, OI_BYTE* out) {
    if (!sivKey || !blob || length < QSP_SIV_TAG_SIZE || (length > QSP_SIV_TAG_SIZE && !out) ||
        (adCount && (!ad || !adLength)))
        return OI_STATUS_INVALID_PARAMETERS;
    const OI_UINT32 plainLength = length - QSP_SIV_TAG_SIZE;
    CipherContext c;
    int n = 0;
    OI_BYTE tag[QSP_SIV_TAG_SIZE];
    std::memcpy(tag, blob, sizeof tag);
    if (!sivStart(c, sivKey, ad, adLength, adCount, false) ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_TAG, QSP_SIV_TAG_SIZE, tag) != 1)
        return OI_OS_INTF_AES128_CREATE_ERROR;
    // The library refuses the data when the synthetic IV does not match it.
    if (EVP_CipherUpdate(c.ctx, out, &n, blob + QSP_SIV_TAG_SIZE, static_cast<int>(plainLength)) != 1 ||
        EVP_CipherFinal_ex(c.ctx, nullptr, &n) != 1) {
        if (plainLength) OPENSSL_cleanse(out, plainLength);
        return OI_FAIL;
    }
    return OI_OK;
}

OI_STATUS QSP_DeriveLinkKey(const OI_BYTE nonceB[16], const OI_BYTE peerNonce[16], OI_BYTE linkKey[16]) {
    static const OI_BYTE zero[16] = {};
    if (!nonceB || !peerNonce || !linkKey) return OI_STATUS_INVALID_PARAMETERS;
    OI_BYTE a[16], b[16];
    OI_STATUS s = ecb(nonceB, peerNonce, 16, a, true);
    if (s == OI_OK) s = ecb(peerNonce, zero, 16, b, true);
    if (s == OI_OK)
        for (int i = 0; i < 16; ++i) linkKey[i] = static_cast<OI_BYTE>(a[i] ^ b[i]);
    OPENSSL_cleanse(a, sizeof a);
    OPENSSL_cleanse(b, sizeof b);
    return s;
}

OI_UINT8 QSP_HandleAccessoryKeys(QSP_HINT_ENTRY* entry, QSP_KEY_EXCHANGE* x, const OI_BYTE* payload,
                                 OI_UINT16 length) {
    if (!entry || !x || (length && !payload)) return QSP_STATUS_BAD_TLV;
    x->refusedType = 0;
    OI_BYTE blob[QSP_MAX_PEER_BLOB];
    OI_UINT16 blobLength = 0;
    OI_UINT32 counter = 0;
    // The TLV list: a count, then {type, length} little-endian and the value, each checked
    // against what is left of the payload.
    if (length < 1) return QSP_STATUS_BAD_TLV;
    const OI_UINT8 count = payload[0];
    OI_UINT16 at = 1;
    for (OI_UINT8 i = 0; i < count; ++i) {
        if (length - at < 4) return QSP_STATUS_BAD_TLV;
        const OI_UINT16 type = static_cast<OI_UINT16>(payload[at] | payload[at + 1] << 8);
        const OI_UINT16 size = static_cast<OI_UINT16>(payload[at + 2] | payload[at + 3] << 8);
        at = static_cast<OI_UINT16>(at + 4);
        if (size > length - at) return QSP_STATUS_BAD_TLV;
        if (type == 0x0080) {
            if (size > sizeof blob) return QSP_STATUS_BAD_TLV;
            std::memcpy(blob, payload + at, size);
            blobLength = size;
        } else if (type == 0x0100) {
            if (size != 4) return QSP_STATUS_BAD_TLV;
            counter = static_cast<OI_UINT32>(payload[at]) | static_cast<OI_UINT32>(payload[at + 1]) << 8 |
                      static_cast<OI_UINT32>(payload[at + 2]) << 16 | static_cast<OI_UINT32>(payload[at + 3]) << 24;
        } else {
            x->refusedType = type;
            return QSP_STATUS_BAD_TLV;
        }
        at = static_cast<OI_UINT16>(at + size);
    }
    x->peerCounter = counter;

    // Ratchet a copy: the table changes only for an accessory that proved it holds the key.
    OI_BYTE key[QSP_KEY_SIZE];
    std::memcpy(key, entry->accessoryKey, sizeof key);
    OI_UINT32 steps = counter > entry->ratchetCounter ? counter - entry->ratchetCounter : 0;
    OI_UINT8 status = QSP_STATUS_SUCCESS;
    if (steps > QSP_MAX_RATCHET_STEPS) status = QSP_STATUS_NOT_VERIFIED;
    for (OI_UINT32 i = 0; status == QSP_STATUS_SUCCESS && i < steps; ++i)
        if (QSP_RatchetStep(key, key) != OI_OK) status = QSP_STATUS_NOT_VERIFIED;

    OI_BYTE sivKey[QSP_SIV_KEY_SIZE];
    OI_BYTE opened[QSP_PEER_BLOB_SIZE - QSP_SIV_TAG_SIZE];
    if (status == QSP_STATUS_SUCCESS) {
        if (blobLength < QSP_PEER_BLOB_SIZE || QSP_DeriveSivKey(key, sivKey) != OI_OK ||
            QSP_SivOpen(sivKey, nullptr, nullptr, 0, blob, QSP_PEER_BLOB_SIZE, opened) != OI_OK ||
            std::memcmp(opened + 16, x->nonceA, 16) != 0 || std::memcmp(opened + 32, x->peerAddress.addr, 6) != 0)
            status = QSP_STATUS_NOT_VERIFIED;
    }
    if (status == QSP_STATUS_SUCCESS) {
        std::memcpy(x->peerNonce, opened, 16);
        OI_BYTE plain[64];
        std::memcpy(plain, x->nonceA, 16);
        std::memcpy(plain + 16, x->nonceB, 16);
        std::memcpy(plain + 32, x->peerNonce, 16);
        std::memcpy(plain + 48, entry->hint, 16);
        if (QSP_SivSeal(sivKey, nullptr, nullptr, 0, plain, sizeof plain, x->ownBlob) != OI_OK)
            status = QSP_STATUS_SEAL_FAILED;
        OPENSSL_cleanse(plain, sizeof plain);
    }
    if (status == QSP_STATUS_SUCCESS) {
        std::memcpy(entry->accessoryKey, key, sizeof key);
        entry->ratchetCounter += steps;
    }
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(sivKey, sizeof sivKey);
    OPENSSL_cleanse(opened, sizeof opened);
    return status;
}

// ---- The exchange on fixed channel 0x30 ------------------------------------------------

namespace {

// The module's record: the channel and the daemon's tables, and the one exchange.
struct QspState {
    OI_L2CAP_CHANNEL* channel = nullptr;
    const QSP_CALLBACKS* callbacks = nullptr;
    QSP_HINT_ENTRY* table = nullptr;
    OI_UINT8 count = 0;
    OI_UINT8 entryIndex = 0;
    BD_ADDR peerAddress{};
    OI_UINT8 state = QSP_STATE_IDLE;
    OI_CALLBACK_HANDLE timer = 0;
    OI_BYTE linkKey[16] = {};
    // Nonces, the peer nonce and counter, and the device's sealed blob.
    QSP_KEY_EXCHANGE keys{};
    // The device's blob went out: only now may the accessory's acceptance finish the exchange.
    OI_BOOL ownBlobSent = FALSE;
    OI_BOOL peerRequest = FALSE;
} q;

// The fixed payload that answers an accessory's address frame: the device does not take the
// accessory's role.
const OI_BYTE kRoleAnswer[108] = {0x80, 0x01, 0x68};

bool sameAddress(const BD_ADDR& a, const BD_ADDR& b) {
    return std::memcmp(a.addr, b.addr, OI_BD_ADDR_BYTE_SIZE) == 0;
}

bool haveTable() {
    return q.table && q.count;
}

// Forgets the secrets of the exchange (the derived key is kept while the state is 240).
void wipeExchange() {
    OPENSSL_cleanse(&q.keys, sizeof q.keys);
    q.ownBlobSent = FALSE;
}

void cancelTimer() {
    if (q.timer) OI_Dispatch_CancelFunc(q.timer);
    q.timer = 0;
}

void closeExchange(const BD_ADDR* address, bool failed) {
    cancelTimer();
    if (failed) {
        q.state = QSP_STATE_IDLE;
        wipeExchange();
        return;
    }
    q.state = QSP_STATE_FINISHED;
    OI_STATUS s = QSP_DeriveLinkKey(q.keys.nonceB, q.keys.peerNonce, q.linkKey);
    wipeExchange();
    if (s != OI_OK) {
        // Without its key the exchange cannot have finished.
        OI_LOG_ERROR(OI_MODULE_QSP, s, "Could not derive the link key %!", s);
        q.state = QSP_STATE_IDLE;
        OPENSSL_cleanse(q.linkKey, sizeof q.linkKey);
        return;
    }
    if (q.callbacks && q.callbacks->pairingCompleted && haveTable() && q.entryIndex < q.count) {
        const QSP_HINT_ENTRY& e = q.table[q.entryIndex];
        q.callbacks->pairingCompleted(address, e.hint, e.accessoryKey, e.ratchetCounter, q.linkKey);
    }
}

void sendStatus(const BD_ADDR* address, OI_UINT8 status) {
    QSP_SendPdu(address, QSP_OP_STATUS, &status, 1);
}

void timeout(OI_DISPATCH_ARG*) {
    q.timer = 0;
    OI_LOG_ERROR_TEXT(OI_MODULE_QSP, "BT QuaspPairing timeout.");
    const BD_ADDR peer = q.peerAddress;
    sendStatus(&peer, QSP_STATUS_TIMEOUT);
    closeExchange(&peer, true);
}

void putTlvHeader(OI_BYTE* at, OI_UINT16 type, OI_UINT16 length) {
    at[0] = static_cast<OI_BYTE>(type);
    at[1] = static_cast<OI_BYTE>(type >> 8);
    at[2] = static_cast<OI_BYTE>(length);
    at[3] = static_cast<OI_BYTE>(length >> 8);
}

// The address frame: the entry's hint, nonce A and the entry's ratchet counter.
OI_STATUS sendAddress(const BD_ADDR* address) {
    if (q.state != QSP_STATE_IDLE)
        OI_LOG_ERROR_TEXT(OI_MODULE_QSP, "Invalid state %d trying to send address: %:", q.state, address);
    const QSP_HINT_ENTRY& e = q.table[q.entryIndex];
    OI_BYTE payload[51] = {3};
    putTlvHeader(payload + 1, 0x0010, 16);
    std::memcpy(payload + 5, e.hint, 16);
    putTlvHeader(payload + 21, 0x0020, 16);
    std::memcpy(payload + 25, q.keys.nonceA, 16);
    putTlvHeader(payload + 41, 0x0100, 4);
    for (int i = 0; i < 4; ++i) payload[45 + i] = static_cast<OI_BYTE>(e.ratchetCounter >> (8 * i));
    // Two zero bytes end the frame.
    return QSP_SendPdu(address, QSP_OP_ADDRESS, payload, sizeof payload);
}

void handleKeys(const BD_ADDR* address, const OI_BYTE* payload, OI_UINT16 length) {
    if (!haveTable() || q.entryIndex >= q.count) {
        sendStatus(address, QSP_STATUS_NO_KEY);
        closeExchange(address, true);
        return;
    }
    const OI_UINT8 status = QSP_HandleAccessoryKeys(&q.table[q.entryIndex], &q.keys, payload, length);
    if (status != QSP_STATUS_SUCCESS) {
        if (status == QSP_STATUS_BAD_TLV && q.keys.refusedType)
            OI_LOG_ERROR_TEXT(OI_MODULE_QSP, "Invalid opcode %x", q.keys.refusedType);
        else if (status == QSP_STATUS_BAD_TLV)
            OI_LOG_ERROR_TEXT(OI_MODULE_QSP, "Malformed keys frame from %:, sending error", address);
        else if (status == QSP_STATUS_SEAL_FAILED)
            OI_LOG_ERROR_TEXT(OI_MODULE_QSP, "Error generating AES_SIV");
        else
            OI_LOG_ERROR_TEXT(OI_MODULE_QSP, "Remote keys verification failed, sending error");
        sendStatus(address, status);
        closeExchange(address, true);
        return;
    }
    OI_BYTE confirm[1 + 4 + QSP_OWN_BLOB_SIZE] = {1};
    putTlvHeader(confirm + 1, 0x0080, QSP_OWN_BLOB_SIZE);
    std::memcpy(confirm + 5, q.keys.ownBlob, QSP_OWN_BLOB_SIZE);
    const OI_STATUS s = QSP_SendPdu(address, QSP_OP_CONFIRM, confirm, sizeof confirm);
    OPENSSL_cleanse(confirm, sizeof confirm);
    if (s != OI_OK) {
        closeExchange(address, true);
        return;
    }
    // The accessory's answer (opcode 0x03 or status 0) finishes the exchange.
    q.ownBlobSent = TRUE;
}

// The accessory accepted: a success only once it has proved its key and had the device's blob.
void accepted(const BD_ADDR* address) {
    if (!q.ownBlobSent) {
        OI_LOG_ERROR_TEXT(OI_MODULE_QSP, "Accessory %: accepted before its keys were verified", address);
        closeExchange(address, true);
        return;
    }
    closeExchange(address, false);
}

void resizeRxBuffer(OI_HCI_CONNECTION* link) {
    const OI_STATUS s = OI_Sar_SetMTU(link);
    if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_QSP, s, "Could not resize the receive buffer %!", s);
}

void fixedChannelInfo(const BD_ADDR* address, OI_UINT16) {
    if (!address) return;
    OI_HCI_CONNECTION* link = nullptr;
    if (OI_DEVMGR_GetAclHandleFromAddr(address, &link) == OI_OK) resizeRxBuffer(link);
    if (q.state == QSP_STATE_IDLE || (q.state == QSP_STATE_FINISHED && !sameAddress(q.peerAddress, *address))) {
        // The other accessory's key is given up with its finished exchange.
        q.state = QSP_STATE_IDLE;
        OPENSSL_cleanse(q.linkKey, sizeof q.linkKey);
        QSP_StartPairing(address);
    }
}

void disconnectComplete(OI_STATUS, OI_HCI_CONNECTION* link, OI_STATUS) {
    // An SCO link of the accessory going down leaves its ACL link, and the exchange, alone.
    if (!link || !OI_HCI_IsAclConnection(link)) return;
    BD_ADDR address;
    if (OI_DEVMGR_GetAclConnectionIds(link, &address) != OI_OK) {
        OI_LOG_ERROR_TEXT(OI_MODULE_QSP, "Could not get address");
        return;
    }
    if (!sameAddress(address, q.peerAddress)) return;
    cancelTimer();
    wipeExchange();
    OPENSSL_cleanse(q.linkKey, sizeof q.linkKey);
    q.state = QSP_STATE_IDLE;
    q.peerAddress = BD_ADDR{};
}

void audit(OI_UINT8, OI_STATUS, const BD_ADDR*) {}

const OI_DEVMGR_EXTRA_CALLBACKS kExtraCallbacks = {nullptr, nullptr, disconnectComplete};

OI_BOOL getDerivedLinkKey(const BD_ADDR* addr, OI_LINK_KEY_INFO* keyInfo) {
    if (!addr || !keyInfo || !haveTable() || q.state != QSP_STATE_FINISHED || !sameAddress(*addr, q.peerAddress))
        return FALSE;
    keyInfo->addr = *addr;
    std::memcpy(keyInfo->linkKey, q.linkKey, sizeof q.linkKey);
    keyInfo->keyType = OI_LINK_KEY_AUTH_P192;
    return TRUE;
}

OI_BOOL isPairingInProgress(void) {
    return haveTable() && q.state >= QSP_STATE_RUNNING && q.state < QSP_STATE_FINISHED;
}

// Frees the channel record if it is still ours (L2CAP may have gone first).
void freeChannel() {
    OI_L2CAP_CHANNEL* channel = nullptr;
    if (q.channel && OI_ChanMan_GetChannel(QSP_CID, &channel) == OI_OK && channel == q.channel &&
        channel->kind == L2CAP_CHANNEL_FIXED)
        OI_ChanMan_FreeChannel(channel);
    q.channel = nullptr;
}

}  // namespace

OI_STATUS QSP_Init(void) {
    if (q.channel) return OI_STATUS_ALREADY_INITIALIZED;
    OI_L2CAP_CHANNEL* channel = nullptr;
    OI_STATUS s = OI_ChanMan_AllocateFixedChannel(QSP_CID, 1, 8, 7, &channel, QSP_Receive);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_QSP, s, "OI_ChanMan_AllocateFixedChannel returned %!", s);
        return s;
    }
    q.channel = channel;
    if (OI_L2CAP_FIXED_CHANNEL_INFO* info = OI_L2CAP_GetFixedChannelInfo(channel)) info->mtu = QSP_CHANNEL_MTU;
    s = OI_SECMGR_RegisterAuditCb(audit);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_QSP, s, "OI_SECMGR_RegisterAuditCb returned %!", s);
        freeChannel();
        return s;
    }
    s = OI_ConnectMan_Register_FixedChannelInfo_callback(fixedChannelInfo, QSP_FIXED_CHANNEL_BIT);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_QSP, s, "OI_ConnectMan_Register_FixedChannelInfo_callback returned %!", s);
        OI_SECMGR_RegisterAuditCb(nullptr);
        freeChannel();
        return s;
    }
    s = OI_DEVMGR_EXTRA_Register_Connect_CB(&kExtraCallbacks);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_QSP, s, "OI_DEVMGR_EXTRA_Register_Connect_CB returned %!", s);
        OI_ConnectMan_Unregister_FixedChannelInfo_callback(fixedChannelInfo);
        OI_SECMGR_RegisterAuditCb(nullptr);
        freeChannel();
        return s;
    }
    // A fresh exchange record around the channel, and no table yet.
    cancelTimer();
    q = QspState{};
    q.channel = channel;
    return OI_OK;
}

OI_STATUS QSP_Deinit(void) {
    q.callbacks = nullptr;
    if (q.channel) {
        OI_ConnectMan_Unregister_FixedChannelInfo_callback(fixedChannelInfo);
        OI_DEVMGR_EXTRA_Unregister_Connect_CB(&kExtraCallbacks);
        OI_SECMGR_RegisterAuditCb(nullptr);
        freeChannel();
    }
    cancelTimer();
    wipeExchange();
    OPENSSL_cleanse(q.linkKey, sizeof q.linkKey);
    q = QspState{};
    return OI_OK;
}

OI_STATUS QSP_SetCallbacks(const QSP_CALLBACKS* callbacks) {
    q.callbacks = callbacks;
    return OI_OK;
}

OI_STATUS QSP_SetHintTable(QSP_HINT_ENTRY* table, OI_UINT8 count) {
    if (!table && count) return OI_STATUS_INVALID_PARAMETERS;
    q.table = count ? table : nullptr;
    q.count = table ? count : 0;
    if (q.state != QSP_STATE_RUNNING) return OI_OK;
    // The running exchange follows its accessory into the new table, or ends.
    for (OI_UINT8 i = 0; i < q.count; ++i) {
        if (sameAddress(q.table[i].address, q.peerAddress)) {
            q.entryIndex = i;
            return OI_OK;
        }
    }
    OI_LOG_ERROR_TEXT(OI_MODULE_QSP, "No hint for device %: in the new table. Aborting", &q.peerAddress);
    const BD_ADDR peer = q.peerAddress;
    closeExchange(&peer, true);
    return OI_OK;
}

void QSP_StartPairing(const BD_ADDR* address) {
    if (!address) return;
    const OI_BOOL peerRequest = q.peerRequest;
    q.peerRequest = FALSE;
    if (q.state >= QSP_STATE_RUNNING && q.state <= QSP_STATE_FINISHED) {
        OI_LOG_ERROR_TEXT(OI_MODULE_QSP, "QuaspPairing is currently in progress (%x) with device %:", q.state,
                          &q.peerAddress);
        return;
    }
    bool found = false;
    if (!haveTable()) {
        OI_LOG_ERROR_TEXT(OI_MODULE_QSP, "No QuaspPairing table found");
    } else {
        for (OI_UINT8 i = 0; i < q.count && !found; ++i) {
            if (sameAddress(q.table[i].address, *address)) {
                q.entryIndex = i;
                found = true;
            }
        }
        if (!found) OI_LOG_ERROR_TEXT(OI_MODULE_QSP, "No hint for device %:. Aborting", address);
    }
    if (!found) {
        if (peerRequest) {
            sendStatus(address, QSP_STATUS_NO_KEY);
            closeExchange(address, true);
        }
        return;
    }
    q.peerAddress = *address;
    wipeExchange();
    q.keys.peerAddress = *address;
    OI_RandomBytes(q.keys.nonceA, sizeof q.keys.nonceA);
    OI_RandomBytes(q.keys.nonceB, sizeof q.keys.nonceB);
    // A timer left from an address frame that never went out belongs to no exchange now.
    cancelTimer();
    OI_DISPATCH_ARG arg;
    Dispatch_SetArg(arg, q.state);
    const OI_STATUS t = OI_Dispatch_RegisterTimedFunc(timeout, &arg, QSP_TIMEOUT_TICKS, &q.timer);
    if (t != OI_OK) {
        q.timer = 0;
        OI_LOG_ERROR(OI_MODULE_QSP, t, "Could not register the exchange timeout %!", t);
    }
    if (sendAddress(address) == OI_OK) q.state = QSP_STATE_RUNNING;
}

OI_STATUS QSP_SendPdu(const BD_ADDR* address, OI_UINT8 opcode, const OI_BYTE* payload, OI_UINT16 length) {
    OI_HCI_CONNECTION* link = nullptr;
    if (!address || (length && !payload) || OI_DEVMGR_GetAclHandleFromAddr(address, &link) != OI_OK || !link)
        return OI_STATUS_INVALID_PARAMETERS;
    const OI_BYTE header[2] = {opcode, 1};
    OI_MBUF_STORAGE storage;
    OI_STATUS s = OI_MBUF_Init(&storage.mbuf, 2);
    if (s == OI_OK) s = OI_MBUF_Append(&storage.mbuf, header, sizeof header, MBUF_COPY);
    if (s == OI_OK && length) s = OI_MBUF_Append(&storage.mbuf, payload, length, MBUF_KEEP);
    if (s == OI_OK) s = OI_L2CAP_WriteMBUF(nullptr, QSP_CID, link, &storage.mbuf, TRUE);
    OI_MBUF_Clear(&storage.mbuf);
    if (s == OI_STATUS_SEND_COMPLETE) s = OI_OK;
    if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_QSP, s, "Failed to send PDU %u: %!", opcode, s);
    return s;
}

OI_UINT8 QSP_GetState(void) {
    return q.state;
}

void QSP_Receive(OI_HCI_CONNECTION* link, const OI_BYTE* data, OI_UINT16 length) {
    BD_ADDR address;
    if (OI_DEVMGR_GetAclConnectionIds(link, &address) != OI_OK) return;
    if (!data || length < 1) return;
    const OI_UINT8 opcode = data[0];
    // The version byte is not looked at.
    const OI_BYTE* payload = data + 2;
    const OI_UINT16 payloadLength = length > 2 ? static_cast<OI_UINT16>(length - 2) : 0;
    if (opcode != QSP_OP_ADDRESS && opcode != QSP_OP_INFO && opcode != QSP_OP_REQUEST &&
        (q.state != QSP_STATE_RUNNING || !sameAddress(address, q.peerAddress))) {
        OI_DBGPRINT(OI_MODULE_QSP, "Ignoring opcode %x from %: in state %d", opcode, &address, q.state);
        return;
    }
    switch (opcode) {
        case QSP_OP_ADDRESS:
            resizeRxBuffer(link);
            QSP_SendPdu(&address, QSP_OP_KEYS, kRoleAnswer, sizeof kRoleAnswer);
            break;
        case QSP_OP_KEYS:
            handleKeys(&address, payload, payloadLength);
            break;
        case QSP_OP_CONFIRM:
            accepted(&address);
            break;
        case QSP_OP_INFO:
            break;
        case QSP_OP_REQUEST:
            resizeRxBuffer(link);
            q.peerRequest = TRUE;
            QSP_StartPairing(&address);
            break;
        case QSP_OP_STATUS:
            if (length < 3 || data[2] != QSP_STATUS_SUCCESS) {
                if (length >= 3) OI_LOG_ERROR_TEXT(OI_MODULE_QSP, "Accessory %: ended with status %d", &address, data[2]);
                closeExchange(&address, true);
            } else {
                accepted(&address);
            }
            break;
        default:
            closeExchange(&address, true);
            break;
    }
}

void QSP_FillHost(LE_HOST_SERVICES* services) {
    if (!services) return;
    services->qspGetDerivedLinkKey = getDerivedLinkKey;
    services->qspIsPairingInProgress = isPairingInProgress;
}

void QSP_ResetAll(void) {
    OPENSSL_cleanse(&q, sizeof q);
    q = QspState{};
}
