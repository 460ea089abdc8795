#include "stack/runtime/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "platform/objects/UUID.h"
#include "platform/prefs/Preferences.h"
#include "stack/runtime/crypto_internal.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/fatal.h"
#include "stack/runtime/settings.h"

namespace {

// ---- AES --------------------------------------------------------------------------------

const EVP_CIPHER* cbcCipher(OI_UINT32 keyLength) {
    // Fetched once: an implicit fetch on every initialisation costs more than the block.
    static const EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    static const EVP_CIPHER* aes192 = EVP_CIPHER_fetch(nullptr, "AES-192-CBC", nullptr);
    static const EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    switch (keyLength) {
        case 16:
            return aes128;
        case 24:
            return aes192;
        case 32:
            return aes256;
        default:
            return nullptr;
    }
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// One context per thread, reset by every initialisation.
EVP_CIPHER_CTX* threadCipherCtx() {
    thread_local std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    return ctx.get();
}

const OI_BYTE kZeroBlock[OI_CRYPTO_AES_BLOCK_SIZE] = {};

// Keys the context for CBC encryption from a zero vector without fill bytes.
bool cbcInit(EVP_CIPHER_CTX* ctx, const OI_BYTE* key, OI_UINT32 keyLength) {
    const EVP_CIPHER* cipher = cbcCipher(keyLength);
    return ctx && cipher && key && EVP_EncryptInit_ex(ctx, cipher, nullptr, key, kZeroBlock) == 1 &&
           EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
}

// CBC over whole blocks, chained on whatever the context encrypted last; false when the data
// is not a whole number of blocks or the library fails.
bool cbcRun(EVP_CIPHER_CTX* ctx, const OI_BYTE* in, size_t length, OI_BYTE* out, size_t* written) {
    int n = 0;
    // Without fill bytes the final step only refuses a partial block, which is checked here.
    bool ok = length % OI_CRYPTO_AES_BLOCK_SIZE == 0 && length <= INT_MAX &&
              EVP_EncryptUpdate(ctx, out, &n, in, static_cast<int>(length)) == 1;
    *written = ok ? static_cast<size_t>(n) : 0;
    return ok;
}

// Bytes of output buffer on the stack; larger inputs go to the heap.
constexpr size_t kInlineBytes = 256;

// A buffer of the given size, inline when small; null data when it cannot be allocated.
class ScratchBuffer {
  public:
    explicit ScratchBuffer(size_t size) {
        if (size <= sizeof(inline_)) {
            data_ = inline_;
        } else {
            heap_.reset(new (std::nothrow) OI_BYTE[size]);
            data_ = heap_.get();
        }
        size_ = size;
    }
    ~ScratchBuffer() {
        if (data_) OPENSSL_cleanse(data_, size_);
    }
    OI_BYTE* data() { return data_; }

  private:
    OI_BYTE inline_[kInlineBytes];
    std::unique_ptr<OI_BYTE[]> heap_;
    OI_BYTE* data_ = nullptr;
    size_t size_ = 0;
};

const OI_BYTE kRb = 0x87;

// K1 and K2 from L = AES(K, 0), with ctx freshly keyed (zero vector); L goes to l.
bool cmacSubkeys(EVP_CIPHER_CTX* ctx, OI_BYTE* l, OI_BYTE* k1, OI_BYTE* k2) {
    size_t n = 0;
    if (!cbcRun(ctx, kZeroBlock, OI_CRYPTO_AES_BLOCK_SIZE, l, &n) || n != OI_CRYPTO_AES_BLOCK_SIZE)
        return false;
    OI_Crypto_ShiftLeft128(l, k1);
    if (l[0] & 0x80) k1[15] ^= kRb;
    OI_Crypto_ShiftLeft128(k1, k2);
    if (k1[0] & 0x80) k2[15] ^= kRb;
    return true;
}

// ---- P-256 ------------------------------------------------------------------------------

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

char kGroupName[] = "prime256v1";

// A P-256 key from X, Y and, for a key pair, d (all big-endian). The peer's point is checked
// to lie on the curve: a point off it would let a peer learn bits of our private key from
// the shared secret (invalid-curve attack).
Pkey makeP256Key(const OI_BYTE* xy, const OI_BYTE* d) {
    OI_BYTE point[1 + OI_CRYPTO_P256_PUBLIC_KEY_SIZE];
    point[0] = 0x04;  // uncompressed X9.63 form
    memcpy(point + 1, xy, OI_CRYPTO_P256_PUBLIC_KEY_SIZE);
    // A BIGNUM parameter is given in the host's byte order.
    OI_BYTE scalar[OI_CRYPTO_P256_COORD_SIZE];
    if (d) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        for (size_t i = 0; i < sizeof(scalar); ++i) scalar[i] = d[sizeof(scalar) - 1 - i];
#else
        memcpy(scalar, d, sizeof(scalar));
#endif
    }
    OSSL_PARAM params[4];
    size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point));
    if (d) params[n++] = OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, scalar, sizeof(scalar));
    params[n] = OSSL_PARAM_construct_end();

    EVP_PKEY* raw = nullptr;
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    bool ok = ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
              EVP_PKEY_fromdata(ctx.get(), &raw, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) == 1;
    OPENSSL_cleanse(scalar, sizeof(scalar));
    Pkey key(raw);
    if (!ok) return nullptr;
    if (!d) {
        // Not left to the import: the check is the defence, so it is made here explicitly.
        PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
        if (!check || EVP_PKEY_public_check_quick(check.get()) != 1) return nullptr;
    }
    return key;
}

unsigned long lastError() {
    unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    return e;
}

// The Secure Connections debug key pair published in the Bluetooth Core
// (Vol 3, Part H, 2.3.5.6.1), most significant byte first.
const OI_BYTE kDebugKeyPair[OI_CRYPTO_P256_KEY_PAIR_SIZE] = {
    // X
    0x20,
    0xb0,
    0x03,
    0xd2,
    0xf2,
    0x97,
    0xbe,
    0x2c,
    0x5e,
    0x2c,
    0x83,
    0xa7,
    0xe9,
    0xf9,
    0xa5,
    0xb9,
    0xef,
    0xf4,
    0x91,
    0x11,
    0xac,
    0xf4,
    0xfd,
    0xdb,
    0xcc,
    0x03,
    0x01,
    0x48,
    0x0e,
    0x35,
    0x9d,
    0xe6,
    // Y
    0xdc,
    0x80,
    0x9c,
    0x49,
    0x65,
    0x2a,
    0xeb,
    0x6d,
    0x63,
    0x32,
    0x9a,
    0xbf,
    0x5a,
    0x52,
    0x15,
    0x5c,
    0x76,
    0x63,
    0x45,
    0xc2,
    0x8f,
    0xed,
    0x30,
    0x24,
    0x74,
    0x1c,
    0x8e,
    0xd0,
    0x15,
    0x89,
    0xd2,
    0x8b,
    // d
    0x3f,
    0x49,
    0xf6,
    0xd4,
    0xa3,
    0xc5,
    0x5f,
    0x38,
    0x74,
    0xc9,
    0xb3,
    0xe3,
    0xd2,
    0x10,
    0x3f,
    0x50,
    0x4a,
    0xff,
    0x60,
    0x7b,
    0xeb,
    0x40,
    0xb7,
    0x99,
    0x58,
    0x99,
    0xb8,
    0xa6,
    0xcd,
    0x3c,
    0x1a,
    0xbd,
};

std::atomic<OI_UINT8> g_debugKeys{0};

// The local debug setting that allows debug-key mode.
bool debugKeySettingOn() {
    auto section = platform::prefs::copyValue(OI_CRYPTO_DEBUG_KEY_SECTION,
                                              platform::prefs::Domain(OI_CRYPTO_DEBUG_DOMAIN));
    return section && OI_Setting_IsOn(section->get(OI_CRYPTO_DEBUG_KEY_NAME));
}

// ---- Identifier derivation ----------------------------------------------------------------

struct DerivationKey {
    std::mutex mutex;
    bool set = false;
    OI_BYTE uuidTemplate[16] = {};
    OI_BYTE key[16] = {};
};
DerivationKey& derivation() {
    static DerivationKey* d = new DerivationKey();  // outlives every thread's last call
    return *d;
}

}  // namespace

// ---- AES ----------------------------------------------------------------------------------

OI_STATUS OI_Crypto_AES128Encrypt(const OI_BYTE* key, OI_UINT32 keyLength, const OI_BYTE* data,
                                  OI_UINT32 dataLength, OI_BYTE* out, OI_UINT32 outLength) {
    EVP_CIPHER_CTX* ctx = threadCipherCtx();
    if (!cbcInit(ctx, key, keyLength)) {
        printf("Could not create cryptor : %d\n", static_cast<int>(lastError()));
        return OI_OS_INTF_AES128_CREATE_ERROR;
    }
    // The output first goes to scratch memory so that a wrong expected length never writes
    // past the caller's buffer.
    ScratchBuffer buffer(dataLength);
    size_t written = 0;
    if (!buffer.data() || (dataLength && !data) || !cbcRun(ctx, data, dataLength, buffer.data(), &written)) {
        printf("Failed to encrypt : %d (need %d, got %zu)\n", static_cast<int>(lastError()),
               static_cast<int>(outLength), written);
        return OI_OS_INTF_AES128_UPDATE_ERROR;
    }
    if (written != outLength || !out) {
        printf("Incorrect checksum size %ld, expecting %d\n", static_cast<long>(written),
               static_cast<int>(outLength));
        return OI_OS_INTF_AES128_SIZE_ERROR;
    }
    memcpy(out, buffer.data(), written);
    return OI_OK;
}

void OI_Crypto_ShiftLeft128(const OI_BYTE* src, OI_BYTE* dst) {
    for (int i = 0; i < 15; ++i) dst[i] = static_cast<OI_BYTE>((src[i] << 1) | (src[i + 1] >> 7));
    dst[15] = static_cast<OI_BYTE>(src[15] << 1);
}

OI_STATUS OI_Crypto_CMACSubkeys(const OI_BYTE* key, OI_UINT32 keyLength, OI_BYTE* k1, OI_BYTE* k2) {
    if (!k1 || !k2) return OI_STATUS_INVALID_PARAMETERS;
    EVP_CIPHER_CTX* ctx = threadCipherCtx();
    OI_BYTE l[OI_CRYPTO_AES_BLOCK_SIZE];
    bool ok = cbcInit(ctx, key, keyLength) && cmacSubkeys(ctx, l, k1, k2);
    OPENSSL_cleanse(l, sizeof(l));
    return ok ? OI_OK : OI_OS_INTF_MAC_SUBKEY_ERROR;
}

OI_STATUS OI_Crypto_AESCMAC(const OI_BYTE* key, OI_UINT32 keyLength, const OI_BYTE* message,
                            OI_UINT32 messageLength, OI_BYTE* out, OI_UINT32 outLength) {
    if (!out || outLength > OI_CRYPTO_AES_BLOCK_SIZE || (messageLength && !message))
        return OI_STATUS_INVALID_PARAMETERS;
    EVP_CIPHER_CTX* ctx = threadCipherCtx();
    OI_BYTE l[OI_CRYPTO_AES_BLOCK_SIZE], k1[OI_CRYPTO_AES_BLOCK_SIZE], k2[OI_CRYPTO_AES_BLOCK_SIZE];
    auto wipe = [&] {
        OPENSSL_cleanse(l, sizeof(l));
        OPENSSL_cleanse(k1, sizeof(k1));
        OPENSSL_cleanse(k2, sizeof(k2));
    };
    if (!cbcInit(ctx, key, keyLength) || !cmacSubkeys(ctx, l, k1, k2)) {
        wipe();
        OI_Printf("AES-CMAC: could not generate the subkeys\n");
        return OI_OS_INTF_MAC_SUBKEY_ERROR;
    }

    // M_1 .. M_n with the last block completed and masked; CBC over it ends in the MAC.
    size_t blocks =
        messageLength == 0 ? 1 : (messageLength + OI_CRYPTO_AES_BLOCK_SIZE - 1) / OI_CRYPTO_AES_BLOCK_SIZE;
    size_t total = blocks * OI_CRYPTO_AES_BLOCK_SIZE;
    ScratchBuffer padded(total), cipher(total);
    if (!padded.data() || !cipher.data()) {
        wipe();
        OI_Printf("Could not allocate memory for the blocks");
        return OI_OS_INTF_MAC_BLOCKS_ERROR;
    }
    OI_BYTE* m = padded.data();
    if (messageLength) memcpy(m, message, messageLength);
    bool complete = messageLength != 0 && messageLength % OI_CRYPTO_AES_BLOCK_SIZE == 0;
    if (!complete) {
        m[messageLength] = 0x80;
        memset(m + messageLength + 1, 0, total - messageLength - 1);
    }
    OI_BYTE* last = m + total - OI_CRYPTO_AES_BLOCK_SIZE;
    const OI_BYTE* mask = complete ? k1 : k2;
    for (int i = 0; i < OI_CRYPTO_AES_BLOCK_SIZE; ++i) last[i] ^= mask[i];
    // The context's chain now holds L; XORing L into the first block cancels it, so the run
    // below is CBC from a zero vector without keying the cipher a second time.
    for (int i = 0; i < OI_CRYPTO_AES_BLOCK_SIZE; ++i) m[i] ^= l[i];
    wipe();

    size_t written = 0;
    if (!cbcRun(ctx, m, total, cipher.data(), &written) || written != total) {
        OI_Printf("AES-CMAC: AES step failed\n");
        return OI_OS_INTF_MAC_XOR_ERROR;
    }
    memcpy(out, cipher.data() + total - OI_CRYPTO_AES_BLOCK_SIZE, outLength);
    return OI_OK;
}

// ---- P-256 ------------------------------------------------------------------------------

OI_STATUS OI_Crypto_ECDH_P256(const OI_BYTE* peerPublicKey, OI_UINT32 peerLength, const OI_BYTE* ownKeyPair,
                              OI_UINT32 ownLength, OI_BYTE* dhKey) {
    if (peerLength != OI_CRYPTO_P256_PUBLIC_KEY_SIZE || ownLength != OI_CRYPTO_P256_KEY_PAIR_SIZE ||
        !peerPublicKey || !ownKeyPair || !dhKey)
        return OI_STATUS_INVALID_PARAMETERS;

    Pkey peer = makeP256Key(peerPublicKey, nullptr);
    if (!peer) {
        OI_Printf("ECDH: the peer's public key is not a P-256 point (error %lu)\n", lastError());
        return OI_OS_INTF_DHKEY_PUB_ERROR;
    }
    Pkey own = makeP256Key(ownKeyPair, ownKeyPair + OI_CRYPTO_P256_PUBLIC_KEY_SIZE);
    if (!own) {
        OI_Printf("ECDH: could not create the private key (error %lu)\n", lastError());
        return OI_OS_INTF_DHKEY_PRIV_ERROR;
    }
    OI_BYTE secret[OI_CRYPTO_P256_DHKEY_SIZE];
    size_t size = sizeof(secret);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    // The peer was checked when it was made.
    bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
              EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) == 1 &&
              EVP_PKEY_derive(ctx.get(), secret, &size) == 1 && size == sizeof(secret);
    if (!ok) {
        OI_Printf("ECDH: could not compute the shared secret (error %lu, size %zu)\n", lastError(), size);
        OPENSSL_cleanse(secret, sizeof(secret));
        return OI_OS_INTF_DHKEY_COMPUTE_KEY_ERROR;
    }
    memcpy(dhKey, secret, sizeof(secret));
    OPENSSL_cleanse(secret, sizeof(secret));
    return OI_OK;
}

OI_STATUS OI_Crypto_GenerateP256KeyPair(OI_BYTE* publicKey, OI_BYTE* keyPair) {
    if (!publicKey || !keyPair) return OI_STATUS_INVALID_PARAMETERS;
    if (g_debugKeys.load()) {
        if (debugKeySettingOn()) {
            OI_Printf("USING DEBUG KEYS\n");
            memcpy(publicKey, kDebugKeyPair, OI_CRYPTO_P256_PUBLIC_KEY_SIZE);
            memcpy(keyPair, kDebugKeyPair, OI_CRYPTO_P256_KEY_PAIR_SIZE);
            return OI_OK;
        }
        OI_Printf("Debug keys requested but the debug setting is off: generating a fresh key pair\n");
    }

    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) {
        OI_Printf("P-256 key generation failed (error %lu)\n", lastError());
        return OI_OS_INTF_READ_LOCAL_PUBLIC_ERROR;
    }
    OI_BYTE point[1 + OI_CRYPTO_P256_PUBLIC_KEY_SIZE + 1];
    size_t pointSize = 0;
    BIGNUM* rawD = nullptr;
    if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point),
                                        &pointSize) != 1 ||
        EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &rawD) != 1) {
        OI_Printf("P-256 key export failed (error %lu)\n", lastError());
        return OI_OS_INTF_READ_LOCAL_PUBLIC_ERROR;
    }
    std::unique_ptr<BIGNUM, BnFree> d(rawD);
    size_t fullSize = pointSize + static_cast<size_t>(BN_num_bytes(d.get()));
    if (pointSize != 1 + OI_CRYPTO_P256_PUBLIC_KEY_SIZE || point[0] != 0x04 ||
        BN_num_bytes(d.get()) > OI_CRYPTO_P256_COORD_SIZE) {
        OI_Printf("P-256 key export gave %zu bytes (public) and %zu bytes (full)\n", pointSize, fullSize);
        return OI_OS_INTF_READ_LOCAL_PUBLIC_ERROR;
    }
    OI_BYTE scalar[OI_CRYPTO_P256_COORD_SIZE];
    if (BN_bn2binpad(d.get(), scalar, sizeof(scalar)) != static_cast<int>(sizeof(scalar))) {
        OI_Printf("P-256 key export of the private key failed\n");
        return OI_OS_INTF_READ_LOCAL_PUBLIC_ERROR;
    }
    memcpy(publicKey, point + 1, OI_CRYPTO_P256_PUBLIC_KEY_SIZE);
    memcpy(keyPair, point + 1, OI_CRYPTO_P256_PUBLIC_KEY_SIZE);
    memcpy(keyPair + OI_CRYPTO_P256_PUBLIC_KEY_SIZE, scalar, sizeof(scalar));
    OPENSSL_cleanse(scalar, sizeof(scalar));
    return OI_OK;
}

OI_BOOL OI_Crypto_IsDebugPublicKey(const OI_BYTE* publicKey) {
    return publicKey && memcmp(publicKey, kDebugKeyPair, OI_CRYPTO_P256_PUBLIC_KEY_SIZE) == 0 ? TRUE : FALSE;
}

OI_BOOL OI_Crypto_SetDebugKeyMode(OI_BOOL enabled) {
    if (!enabled) {
        g_debugKeys.store(0);
        return FALSE;
    }
    if (!debugKeySettingOn()) {
        OI_LOG_ERROR_TEXT(OI_MODULE_SUPPORT, "Debug keys refused: the local debug setting %s/%s is off",
                          OI_CRYPTO_DEBUG_KEY_SECTION, OI_CRYPTO_DEBUG_KEY_NAME);
        g_debugKeys.store(0);
        return FALSE;
    }
    g_debugKeys.store(1);
    return TRUE;
}

OI_BOOL OI_Crypto_DebugKeyMode(void) {
    return g_debugKeys.load() ? TRUE : FALSE;
}

// ---- Identifier derivation ----------------------------------------------------------------

void OI_SetUuidDerivationKey(const OI_BYTE* uuidTemplate, const OI_BYTE* key) {
    DerivationKey& d = derivation();
    std::lock_guard<std::mutex> lock(d.mutex);
    memcpy(d.uuidTemplate, uuidTemplate, sizeof(d.uuidTemplate));
    memcpy(d.key, key, sizeof(d.key));
    d.set = true;
}

OI_BOOL OI_HasUuidDerivationKey(void) {
    DerivationKey& d = derivation();
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.set ? TRUE : FALSE;
}

void OI_ClearUuidDerivationKey(void) {
    DerivationKey& d = derivation();
    std::lock_guard<std::mutex> lock(d.mutex);
    OPENSSL_cleanse(d.uuidTemplate, sizeof(d.uuidTemplate));
    OPENSSL_cleanse(d.key, sizeof(d.key));
    d.set = false;
}

void OI_DeriveUuid(const OI_BYTE* input, OI_UINT32 length, OI_BYTE* out) {
    if (!out) return;
    if (length == 0) {
        platform::UUID u = platform::UUID::random();
        memcpy(out, u.bytes().data(), u.bytes().size());
        return;
    }
    OI_BYTE block[16], key[16];
    bool set;
    {
        DerivationKey& d = derivation();
        std::lock_guard<std::mutex> lock(d.mutex);
        set = d.set;
        memcpy(block, d.uuidTemplate, sizeof(block));
        memcpy(key, d.key, sizeof(key));
    }
    if (input) memcpy(block, input, length < sizeof(block) ? length : sizeof(block));
    // Without the key store's key every identifier would come from a key anyone knows, and
    // would change once the real key arrives: a start-order fault, not something to paper over.
    OI_STATUS st = !input ? OI_STATUS_INVALID_PARAMETERS
                   : set  ? OI_Crypto_AES128Encrypt(key, sizeof(key), block, sizeof(block), out, 16)
                          : OI_STATUS_NOT_INITIALIZED;
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(block, sizeof(block));
    if (st != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_SUPPORT, st, "Could not derive a device identifier");
        memset(out, 0, 16);
        OI_FatalError(OI_STATUS_INTERNAL_ERROR);
    }
}
