/*
 * Wraps libcrypto for pairing and codes the pairing messages. Hashes, keys, signatures and sealing
 * are stateless functions that return an empty string, none or false on failure. SRP alone carries
 * state: server() or client() loads the group and computes this side's public value,
 * setPeerPublicValue() then derives the shared secret, the key and both proofs, and the getters
 * hand them out. Big numbers are BIGNUMs inside and big-endian strings outside, padded to the size
 * of N in some places and minimal in others; both sides must agree on which, or their hashes
 * differ.
 */
#include "platform/pairing/Crypto.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

namespace platform::pairing {

namespace {

// Connection threads may still seal and open messages while the process exits: without its
// exit-time cleanup the library keeps every thread's state valid until the process is gone.
[[maybe_unused]] const bool kLibraryKeptToTheEnd = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// The pointer carries no length and the view need not end in a zero byte, so callers pass size()
// or a length they have checked beside it.
const unsigned char* u8(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Looks the hash up by name so that one SRP implementation serves every SRPGroup. The buffer has
// room for the largest digest and len gives the real size: 32 bytes for SHA256, 20 for SHA1. Empty
// on failure.
std::string digest(const char* name, std::string_view bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_get_digestbyname(name), nullptr) != 1)
        return {};
    return std::string(reinterpret_cast<char*>(out), len);
}

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using MDCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using BN = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
using BNCtx = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

// Accepts null, so callers can pass the result of a failed key creation straight in and get none.
// Both key types used here, Ed25519 and X25519, have 32-byte public keys.
std::optional<std::string> rawPublic(EVP_PKEY* key) {
    if (!key) return std::nullopt;
    // Goes in as the room available and comes back as the bytes written, hence the second check
    // below.
    size_t len = 32;
    std::string out(32, '\0');
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
        len != 32)
        return std::nullopt;
    return out;
}

// The returned BN owns the number and wipes it when freed, which matters for secrets and
// exponents. Empty input gives zero.
BN bn(std::string_view bytes) {
    return BN(BN_bin2bn(u8(bytes), int(bytes.size()), nullptr), BN_clear_free);
}
BN bnNew() {
    return BN(BN_new(), BN_clear_free);
}
// Minimal big-endian form: leading zero bytes are dropped, and zero itself becomes an empty
// string.
std::string bytes(const BIGNUM* n) {
    std::string out(size_t(BN_num_bytes(n)), '\0');
    BN_bn2bin(n, reinterpret_cast<unsigned char*>(out.data()));
    return out;
}
// Fixed-width form with zeros on the left: g = 5 at the 3072-bit group's size is 383 zero bytes
// and then 05. The number must fit in `size` bytes; setPeerPublicValue checks the peer's length
// for this reason.
std::string padded(const BIGNUM* n, size_t size) {
    std::string out(size, '\0');
    BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), int(size));
    return out;
}
std::string fromHex(const char* hex) {
    // BN_hex2bn allocates the number only because n starts out null; `owned` then frees it.
    BIGNUM* n = nullptr;
    BN_hex2bn(&n, hex);
    BN owned(n, BN_clear_free);
    return bytes(n);
}

}  // namespace

std::string sha256(std::string_view b) {
    return digest("SHA256", b);
}

// The init call has to come before the settings, and the settings before the derive. HKDF can give
// at most 255 hash blocks, so with SHA-256 a length above 8160 bytes fails and returns an empty
// string.
std::string hkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info, size_t length) {
    PKeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
    std::string out(length, '\0');
    size_t len = length;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), u8(salt), int(salt.size())) != 1 ||
        EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), u8(ikm), int(ikm.size())) != 1 ||
        EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), u8(info), int(info.size())) != 1 ||
        EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 || len != length)
        return {};
    return out;
}

// Empty means failure unless count is 0, so a caller that needs key material checks the size, as
// copyLocalIdentity does.
std::string randomBytes(size_t count) {
    std::string out(count, '\0');
    if (count && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(count)) != 1) return {};
    return out;
}

std::optional<std::string> ed25519PublicKey(std::string_view seed) {
    // The library is told to read 32 bytes whatever the view holds, so a shorter seed must be
    // turned away here.
    if (seed.size() != 32) return std::nullopt;
    PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, u8(seed), 32), EVP_PKEY_free);
    return rawPublic(key.get());
}

std::optional<std::string> ed25519Sign(std::string_view seed, std::string_view message) {
    if (seed.size() != 32) return std::nullopt;
    PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, u8(seed), 32), EVP_PKEY_free);
    MDCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string sig(64, '\0');
    size_t len = 64;
    // The digest argument is null because Ed25519 does its own hashing. It also needs the whole
    // message at once, hence the one-shot EVP_DigestSign and no update calls.
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, u8(message),
                       message.size()) != 1 ||
        len != 64)
        return std::nullopt;
    return sig;
}

// Wrong sizes count as a bad signature. The library can answer 0 or a negative number on failure,
// so only a result of exactly 1 is accepted.
bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
    if (publicKey.size() != 32 || signature.size() != 64) return false;
    PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u8(publicKey), 32), EVP_PKEY_free);
    MDCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    return key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), u8(signature), 64, u8(message), message.size()) == 1;
}

std::optional<std::string> x25519PublicKey(std::string_view privateKey) {
    if (privateKey.size() != 32) return std::nullopt;
    PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, u8(privateKey), 32), EVP_PKEY_free);
    return rawPublic(key.get());
}

std::optional<std::string> x25519Shared(std::string_view privateKey, std::string_view peerPublicKey) {
    if (privateKey.size() != 32 || peerPublicKey.size() != 32) return std::nullopt;
    PKey mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, u8(privateKey), 32), EVP_PKEY_free);
    PKey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u8(peerPublicKey), 32), EVP_PKEY_free);
    // Both keys must exist before the context is made, because mine.get() is used right away.
    if (!mine || !theirs) return std::nullopt;
    PKeyCtx ctx(EVP_PKEY_CTX_new(mine.get(), nullptr), EVP_PKEY_CTX_free);
    std::string out(32, '\0');
    size_t len = 32;
    // libcrypto itself refuses an all-zero result (RFC 7748 section 6.1).
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 || len != 32)
        return std::nullopt;
    // Holds the no-zero rule in this code as well, whatever the derive call returned.
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing tells nothing about
    // the secret.
    if (CRYPTO_memcmp(out.data(), std::string(32, '\0').data(), 32) == 0) return std::nullopt;
    return out;
}

// The result is the ciphertext followed by the tag: 5 bytes of plaintext give 21 bytes with the
// tag at offset 5, and empty plaintext gives the tag alone. The caller must never use a nonce
// twice with one key, since GCM then loses both secrecy and authenticity.
std::optional<std::string> aes256GcmSeal(std::string_view key, std::string_view nonce, std::string_view aad,
                                         std::string_view plain) {
    // The library takes lengths as int, so the output must stay within INT32_MAX. Subtracting the
    // tag size from the limit, not adding it to plain.size(), keeps the test free of overflow.
    if (key.size() != 32 || nonce.size() != 12 || plain.size() > size_t(INT32_MAX) - kGCMTagSize)
        return std::nullopt;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string out(plain.size() + kGCMTagSize, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    int len = 0;
    // The order is fixed by GCM: key and nonce, then the additional data (an update with no output
    // buffer), then the plaintext, then the final step, and only after that can the tag be read.
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u8(key), u8(nonce)) == 1 &&
              (aad.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &len, u8(aad), int(aad.size())) == 1) &&
              (plain.empty() || EVP_EncryptUpdate(ctx.get(), o, &len, u8(plain), int(plain.size())) == 1) &&
              EVP_EncryptFinal_ex(ctx.get(), o + plain.size(), &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kGCMTagSize), o + plain.size()) == 1;
    if (!ok) return std::nullopt;
    return out;
}

std::optional<std::string> aes256GcmOpen(std::string_view key, std::string_view nonce, std::string_view aad,
                                         std::string_view sealed) {
    if (key.size() != 32 || nonce.size() != 12 || sealed.size() < kGCMTagSize ||
        sealed.size() > size_t(INT32_MAX))
        return std::nullopt;
    // Length of the ciphertext without the tag. A sealed value of exactly 16 bytes is valid and
    // gives n = 0, an empty plaintext.
    const size_t n = sealed.size() - kGCMTagSize;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string out(n, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    // A copy, because the control call takes a pointer to non-const data.
    std::string tag(sealed.substr(n));
    int len = 0;
    // The expected tag is set before the final step, which is where it is compared. Until that
    // step succeeds the bytes in `out` are unauthenticated.
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u8(key), u8(nonce)) == 1 &&
              (aad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, u8(aad), int(aad.size())) == 1) &&
              (n == 0 || EVP_DecryptUpdate(ctx.get(), o, &len, u8(sealed), int(n)) == 1) &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kGCMTagSize), tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), o + n, &len) == 1;
    // Decryption may already have written plaintext that failed authentication, so it is wiped and
    // none of it reaches the caller.
    if (!ok) {
        OPENSSL_cleanse(out.data(), out.size());
        return std::nullopt;
    }
    return out;
}

// Counter 258 (0x0102) puts 02 in byte 4 and 01 in byte 5 and leaves the rest zero. Distinct
// counters give distinct nonces, so a counter must not repeat under one key.
std::string counterNonce(uint64_t counter) {
    std::string nonce(12, '\0');
    for (int i = 0; i < 8; ++i) nonce[4 + i] = char((counter >> (8 * i)) & 0xff);
    return nonce;
}

std::string generateSetupCode() {
    for (;;) {
        unsigned char b[2];
        // A failed draw is retried, so this function returns only once the random source has
        // delivered.
        if (RAND_bytes(b, 2) != 1) continue;
        // The two bytes make a number from 0 to 65535. For example 40007 is kept and gives "0007";
        // each PIN is reached from exactly six kept values, here 7, 10007, 20007, 30007, 40007 and
        // 50007.
        unsigned v = unsigned(b[0]) << 8 | b[1];
        // 60000 is the largest multiple of 10000 below 65536: values past it would favour
        // the lower PINs.
        if (v >= 60000) continue;
        // Four digits and the terminating zero.
        char code[5];
        std::snprintf(code, sizeof code, "%04u", v % 10000);
        return code;
    }
}

const SRPGroup& srpGroup3072() {
    // Built once, on first use, and alive until the process exits, so an SRP object can keep a
    // pointer to it.
    static const SRPGroup group = [] {
        // Passing null makes the library allocate the number, which the BN then owns. RFC 5054
        // takes its 3072-bit prime from RFC 3526 and pairs it with generator 5.
        BN n(BN_get_rfc3526_prime_3072(nullptr), BN_clear_free);
        return SRPGroup{bytes(n.get()), std::string(1, '\x05'), "SHA256"};
    }();
    return group;
}

const SRPGroup& srpGroup1024SHA1() {
    static const SRPGroup group{fromHex("EEAF0AB9ADB38DD69C33F80AFA8FC5E860726187"
                                        "75FF3C0B9EA2314C9C256576D674DF7496EA81D3"
                                        "383B4813D692C6E0E0D5D8E250B98BE48E495C1D"
                                        "6089DAD15DC7D7B46154D6B6CE8EF4AD69B15D49"
                                        "82559B297BCF1885C529F566660E57EC68EDBC3C"
                                        "05726CC02FD4CBF4976EAA9AFD5138FE8376435B"
                                        "9FC61D2FC0EB06E3"),
                                std::string(1, '\x02'), "SHA1"};
    return group;
}

// State of one exchange, for either role. `secret` is a or b, `pub` is this side's A or B and
// `peer` the other side's. The numbers are wiped when the object is destroyed.
struct SRP::Impl {
    // Not owned: the group passed to server() or client() must outlive the SRP object.
    const SRPGroup* group = nullptr;
    bool isServer = false;
    std::string user, salt;
    // Scratch space for the modular arithmetic. It must not be used by two threads at once, so
    // neither may setPeerPublicValue on one object.
    BNCtx ctx{BN_CTX_new(), BN_CTX_free};
    // The server is given v and leaves x at zero; the client computes both from the password.
    BN N = bnNew(), g = bnNew(), k = bnNew(), x = bnNew(), v = bnNew(), secret = bnNew();
    BN pub = bnNew(), peer = bnNew();
    // Copies of the intermediate numbers for values(). They include x, v and S, so they are as
    // secret as the key itself.
    SRPValues values;
    std::string K, M1, M2;
    size_t size() const { return group->N.size(); }
    std::string H(std::string_view b) const { return digest(group->hash, b); }
    // Must run before size() or H(), which both read `group`. It computes k = H(N | g) with g
    // padded to the size of N; both sides need the same k for the k*v terms to cancel.
    void init(const SRPGroup& gr) {
        group = &gr;
        BN_bin2bn(u8(gr.N), int(gr.N.size()), N.get());
        BN_bin2bn(u8(gr.g), int(gr.g.size()), g.get());
        std::string kh = H(padded(N.get(), size()) + padded(g.get(), size()));
        BN_bin2bn(u8(kh), int(kh.size()), k.get());
        values.k = bytes(k.get());
    }
};

SRP::SRP(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SRP::~SRP() = default;

namespace {
// x = H(salt | H(user ":" password)). The verifier and the client's exponent both come from here,
// so any change makes existing verifiers useless.
std::string computeX(const SRPGroup& g, std::string_view user, std::string_view password,
                     std::string_view salt) {
    std::string inner = digest(g.hash, std::string(user) + ":" + std::string(password));
    return digest(g.hash, std::string(salt) + inner);
}
}  // namespace

// v = g^x mod N, which a server can keep in place of the password. User and salt must be the same
// ones later given to server() and client(), or the two proofs will not match.
std::string SRP::verifier(const SRPGroup& group, std::string_view user, std::string_view password,
                          std::string_view salt) {
    BNCtx ctx(BN_CTX_new(), BN_CTX_free);
    BN N = bn(group.N), g = bn(group.g), x = bn(computeX(group, user, password, salt)), v = bnNew();
    BN_mod_exp(v.get(), g.get(), x.get(), N.get(), ctx.get());
    return bytes(v.get());
}

std::unique_ptr<SRP> SRP::server(const SRPGroup& group, std::string_view user, std::string_view salt,
                                 std::string_view verifier, std::string secret) {
    auto impl = std::make_unique<Impl>();
    impl->init(group);
    impl->isServer = true;
    impl->user = std::string(user);
    impl->salt = std::string(salt);
    if (secret.empty()) secret = randomBytes(32);
    // These load into numbers that Impl has already allocated, so ownership does not change.
    BN_bin2bn(u8(verifier), int(verifier.size()), impl->v.get());
    BN_bin2bn(u8(secret), int(secret.size()), impl->secret.get());
    impl->values.v = bytes(impl->v.get());
    // B = k*v + g^b mod N
    BN kv = bnNew(), gb = bnNew();
    BN_mod_mul(kv.get(), impl->k.get(), impl->v.get(), impl->N.get(), impl->ctx.get());
    BN_mod_exp(gb.get(), impl->g.get(), impl->secret.get(), impl->N.get(), impl->ctx.get());
    BN_mod_add(impl->pub.get(), kv.get(), gb.get(), impl->N.get(), impl->ctx.get());
    impl->values.B = bytes(impl->pub.get());
    // The constructor is private, which std::make_unique cannot reach, hence the plain new.
    return std::unique_ptr<SRP>(new SRP(std::move(impl)));
}

std::unique_ptr<SRP> SRP::client(const SRPGroup& group, std::string_view user, std::string_view password,
                                 std::string_view salt, std::string secret) {
    auto impl = std::make_unique<Impl>();
    impl->init(group);
    impl->user = std::string(user);
    impl->salt = std::string(salt);
    if (secret.empty()) secret = randomBytes(32);
    std::string x = computeX(group, user, password, salt);
    BN_bin2bn(u8(x), int(x.size()), impl->x.get());
    impl->values.x = bytes(impl->x.get());
    // g^x is kept as v because setPeerPublicValue needs it again to take k*v out of the server's
    // B.
    BN_mod_exp(impl->v.get(), impl->g.get(), impl->x.get(), impl->N.get(), impl->ctx.get());
    impl->values.v = bytes(impl->v.get());
    BN_bin2bn(u8(secret), int(secret.size()), impl->secret.get());
    BN_mod_exp(impl->pub.get(), impl->g.get(), impl->secret.get(), impl->N.get(), impl->ctx.get());
    impl->values.A = bytes(impl->pub.get());
    return std::unique_ptr<SRP>(new SRP(std::move(impl)));
}

std::string SRP::publicValue() const {
    return padded(impl_->pub.get(), impl_->size());
}

// On false the caller must end the exchange: the key and proofs are computed only at the end, so
// after a failed first call the getters return empty strings.
bool SRP::setPeerPublicValue(std::string_view peerValue) {
    Impl& d = *impl_;
    // A value longer than N would not fit the padding used for u below.
    if (peerValue.empty() || peerValue.size() > d.size()) return false;
    BN_bin2bn(u8(peerValue), int(peerValue.size()), d.peer.get());
    BN r = bnNew();
    // The remainder serves only the zero test, which also catches N itself and not just 0. The
    // hashes and arithmetic below use the value as received.
    BN_nnmod(r.get(), d.peer.get(), d.N.get(), d.ctx.get());
    // RFC 5054 2.5.4: a peer value that is 0 mod N would fix the shared secret.
    if (BN_is_zero(r.get())) return false;
    // Both sides hash A before B, whichever of the two is their own; otherwise u and the proofs
    // would differ.
    const BIGNUM* A = d.isServer ? d.peer.get() : d.pub.get();
    const BIGNUM* B = d.isServer ? d.pub.get() : d.peer.get();
    d.values.A = bytes(A);
    d.values.B = bytes(B);
    std::string uh = d.H(padded(A, d.size()) + padded(B, d.size()));
    BN u = bn(uh);
    // With u = 0 the server's v^u is 1 and the client's u*x is 0, so the password would no longer
    // affect S.
    if (BN_is_zero(u.get())) return false;
    d.values.u = bytes(u.get());
    // Both branches reach the same S. With small numbers N=23, g=5, k=3, x=2, a=4, b=3, u=2: v=2,
    // A=4 and B=6+10=16. The server gets (4*4)^3 = 16^3 = 2 mod 23; the client gets (16-6)^(4+2*2)
    // = 10^8 = 2 mod 23.
    BN S = bnNew();
    if (d.isServer) {
        // S = (A * v^u) ^ b mod N
        BN vu = bnNew(), base = bnNew();
        BN_mod_exp(vu.get(), d.v.get(), u.get(), d.N.get(), d.ctx.get());
        BN_mod_mul(base.get(), d.peer.get(), vu.get(), d.N.get(), d.ctx.get());
        BN_mod_exp(S.get(), base.get(), d.secret.get(), d.N.get(), d.ctx.get());
    } else {
        // S = (B - k * g^x) ^ (a + u * x) mod N
        BN kv = bnNew(), base = bnNew(), ux = bnNew(), e = bnNew();
        BN_mod_mul(kv.get(), d.k.get(), d.v.get(), d.N.get(), d.ctx.get());
        // The modular subtraction stays within 0 to N-1 even when k*v is larger than B: 2 - 6 mod
        // 23 is 19.
        BN_mod_sub(base.get(), d.peer.get(), kv.get(), d.N.get(), d.ctx.get());
        // A plain product, not reduced mod N: exponents do not repeat with period N, so reducing
        // here would change S.
        BN_mul(ux.get(), u.get(), d.x.get(), d.ctx.get());
        BN_add(e.get(), d.secret.get(), ux.get());
        BN_mod_exp(S.get(), base.get(), e.get(), d.N.get(), d.ctx.get());
    }
    d.values.S = bytes(S.get());
    // S is hashed in its minimal form, without leading zero bytes. A peer that pads S would get
    // another key whenever the top byte is zero.
    d.K = d.H(bytes(S.get()));
    std::string hn = d.H(bytes(d.N.get())), hg = d.H(bytes(d.g.get()));
    // Both strings come from the same hash, so they have equal length.
    for (size_t i = 0; i < hn.size(); ++i) hn[i] = char(hn[i] ^ hg[i]);
    // A and B go into the proofs unpadded, unlike in u above.
    d.M1 = d.H(hn + d.H(d.user) + d.salt + bytes(A) + bytes(B) + d.K);
    d.M2 = d.H(bytes(A) + d.M1 + d.K);
    return true;
}

std::string SRP::sessionKey() const {
    return impl_->K;
}
// This class only computes the proofs. The caller compares the one it receives with clientProof()
// on the server and serverProof() on the client.
std::string SRP::clientProof() const {
    return impl_->M1;
}
std::string SRP::serverProof() const {
    return impl_->M2;
}
// The reference is valid only as long as this SRP object.
const SRPValues& SRP::values() const {
    return impl_->values;
}

// The map is ordered, so items go out by ascending type and equal maps give equal bytes. Empty
// means either no items or a value too long for the 2-byte length. The limit on the whole message
// is checked in decodeTLV, not here.
std::string encodeTLV(const TLV& items) {
    std::string out;
    for (const auto& [type, value] : items) {
        if (value.size() > 0xffff) return {};
        out += char(type);
        // High byte first: a 300-byte value (0x012C) is written with length bytes 01 2C.
        out += char(value.size() >> 8);
        out += char(value.size() & 0xff);
        out += value;
    }
    return out;
}

// Takes a message whole or not at all: a cut-off header, a cut-off value or a repeated type gives
// none. Empty input is valid and gives an empty map, and an item may have length 0.
std::optional<TLV> decodeTLV(std::string_view b) {
    if (b.size() > kMaxPairingMessageSize) return std::nullopt;
    TLV items;
    size_t at = 0;
    while (at < b.size()) {
        // `at` never passes b.size(), so this subtraction cannot wrap around. Comparing what is
        // left, not adding to `at`, keeps a large claimed length from overflowing.
        if (b.size() - at < 3) return std::nullopt;
        uint8_t type = uint8_t(b[at]);
        // The casts to uint8_t matter where char is signed: a byte of 0x80 would otherwise turn
        // into a huge length.
        size_t len = size_t(uint8_t(b[at + 1])) << 8 | uint8_t(b[at + 2]);
        at += 3;
        if (b.size() - at < len) return std::nullopt;
        // emplace does not overwrite, so a second item of the same type shows up as false and the
        // message is refused.
        if (!items.emplace(type, std::string(b.substr(at, len))).second) return std::nullopt;
        at += len;
    }
    return items;
}

}  // namespace platform::pairing
