#include "stack/le/le_quasp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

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
