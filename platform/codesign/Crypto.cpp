/*
 * Wraps OpenSSL objects in owning pointers and turns its error codes into null, empty, false or an
 * enum value. Keys and certificates come from PEM files, DER bytes or fresh generation, and are
 * then passed as raw pointers that the functions borrow and do not free. Signing, verifying and
 * certificate issuing pick the digest by the same key-type test, so that a signature made here can
 * be checked here. Failed verifications clear OpenSSL's per-thread error queue, which keeps an
 * expected failure from showing up in a later, unrelated call.
 */
#include "platform/codesign/Crypto.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace platform::codesign {

namespace {

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Collects the subject's entries for one attribute in certificate order, converted to UTF-8. Each
// search resumes after the index passed in, so -1 starts at the first entry and a negative result
// ends the loop. An entry that cannot be converted is skipped; utf8 is then still null, which
// OPENSSL_free accepts.
std::vector<std::string> nameEntries(const X509* cert, int nid) {
    std::vector<std::string> out;
    const X509_NAME* name = X509_get_subject_name(cert);
    for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(name, nid, i)) {
        const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
        unsigned char* utf8 = nullptr;
        int n = ASN1_STRING_to_UTF8(&utf8, s);
        if (n >= 0) out.emplace_back(reinterpret_cast<char*>(utf8), size_t(n));
        OPENSSL_free(utf8);
    }
    return out;
}

// Ed25519 hashes the message itself, so OpenSSL requires a null digest for it and fails if one is
// given. Callers use this test to choose between null and SHA-256.
bool isEd25519(const EVP_PKEY* key) {
    return EVP_PKEY_get_id(key) == EVP_PKEY_ED25519;
}

}  // namespace

// Returns 32 raw bytes, not text; pass them through hex() for a printable form. The length comes
// from n, so a failed digest gives an empty string.
std::string sha256(std::string_view bytes) {
    unsigned char d[32];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(d), n);
}

std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The bytes must be unsigned: a negative char would shift to a negative index. For example,
    // 0xAF gives digits[10] and digits[15], "af".
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

Key readPrivateKeyPEM(const std::string& path) {
    // The "e" mode sets close-on-exec, so a program started by exec does not inherit the open key
    // file.
    File f(fopen(path.c_str(), "re"));
    if (!f) return nullptr;
    return Key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
}

Certificate readCertificatePEM(const std::string& path) {
    File f(fopen(path.c_str(), "re"));
    if (!f) return nullptr;
    return Certificate(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
}

// Each PEM_read_X509 call continues where the previous one stopped in the file. A file that cannot
// be opened gives the same empty list as one without certificates.
std::vector<Certificate> readCertificatesPEM(const std::string& path) {
    std::vector<Certificate> out;
    File f(fopen(path.c_str(), "re"));
    if (!f) return out;
    while (X509* c = PEM_read_X509(f.get(), nullptr, nullptr, nullptr)) out.emplace_back(c);
    ERR_clear_error();  // the end of the file reads as an error
    return out;
}

bool writePrivateKeyPEM(const EVP_PKEY* key, const std::string& path) {
    File f(fopen(path.c_str(), "we"));
    return f && PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

bool writeCertificatePEM(const X509* cert, const std::string& path) {
    File f(fopen(path.c_str(), "we"));
    return f && PEM_write_X509(f.get(), cert) == 1;
}

std::string certificateDER(const X509* cert) {
    unsigned char* der = nullptr;
    // With a null output pointer i2d_X509 allocates the buffer itself, which is why it has to be
    // released with OPENSSL_free after the copy.
    int n = i2d_X509(cert, &der);
    if (n < 0) return {};
    std::string out(reinterpret_cast<char*>(der), size_t(n));
    OPENSSL_free(der);
    return out;
}

Certificate certificateFromDER(std::string_view der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    // d2i_X509 moves p past the bytes it consumed; the check below relies on that to see whether
    // the whole input was used.
    Certificate c(d2i_X509(nullptr, &p, long(der.size())));
    // Trailing bytes after the certificate are not a certificate.
    if (c && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return nullptr;
    return c;
}

// Any type other than "ed25519" gives a P-256 key. The result is null when generation fails.
Key generateKey(const std::string& type) {
    if (type == "ed25519") return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

Certificate makeCertificate(const CertificateRequest& request, const EVP_PKEY* key, const X509* issuer,
                            const EVP_PKEY* issuerKey, long serial) {
    Certificate cert(X509_new());
    if (!cert) return nullptr;
    // The encoded version counts from zero, so 2 means X.509 v3, the version that permits the
    // extensions added below.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Both offsets count from the current time. With the defaults, validity starts 3600 seconds
    // ago and ends 31,536,000 seconds (365 days) from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), request.notBeforeOffsetSeconds);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), request.notAfterOffsetSeconds);
    X509_set_pubkey(cert.get(), const_cast<EVP_PKEY*>(key));
    // This pointer refers to the name inside the certificate, so the entries added through it
    // change the certificate directly. They must be in place before the issuer name is set,
    // because a self-signed certificate copies its issuer from here.
    X509_NAME* name = X509_get_subject_name(cert.get());
    auto add = [&](const char* field, const std::string& value) {
        if (!value.empty())
            X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
    };
    add("CN", request.commonName);
    add("O", request.organization);
    add("OU", request.organizationalUnit);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, const_cast<X509*>(issuer ? issuer : cert.get()), cert.get(), nullptr, nullptr, 0);
    auto ext = [&](int nid, const char* value) {
        X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (e) {
            X509_add_ext(cert.get(), e, -1);
            X509_EXTENSION_free(e);
        }
    };
    if (request.isCA) {
        ext(NID_basic_constraints, "critical,CA:TRUE");
        ext(NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
    } else {
        ext(NID_basic_constraints, "critical,CA:FALSE");
        ext(NID_key_usage, "critical,digitalSignature");
        ext(NID_ext_key_usage, "codeSigning");
    }
    // The identifier is a hash of the subject's public key, taken through ctx, so the key must
    // already be set on the certificate.
    ext(NID_subject_key_identifier, "hash");
    // The issuer name and the signing key are chosen separately, so pass issuer and issuerKey
    // together or leave both null. Signing comes last because it covers the name, validity, key
    // and extensions set above.
    const EVP_PKEY* signer = issuerKey ? issuerKey : key;
    if (X509_sign(cert.get(), const_cast<EVP_PKEY*>(signer), isEd25519(signer) ? nullptr : EVP_sha256()) <= 0)
        return nullptr;
    return cert;
}

std::optional<std::string> sign(const EVP_PKEY* key, std::string_view data) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, isEd25519(key) ? nullptr : EVP_sha256(), nullptr,
                                   const_cast<EVP_PKEY*>(key)) != 1)
        return std::nullopt;
    size_t len = 0;
    auto in = reinterpret_cast<const unsigned char*>(data.data());
    // The first call only reports the largest possible length. ECDSA signatures are DER-encoded
    // and vary in size: for P-256 the limit is 72 bytes and the real one is often 70 or 71, so the
    // string is cut to the final length afterwards.
    if (EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1) return std::nullopt;
    std::string sig(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, data.size()) != 1)
        return std::nullopt;
    sig.resize(len);
    return sig;
}

bool verify(const X509* signer, std::string_view data, std::string_view signature) {
    EVP_PKEY* key = X509_get0_pubkey(signer);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx ||
        EVP_DigestVerifyInit(ctx.get(), nullptr, isEd25519(key) ? nullptr : EVP_sha256(), nullptr, key) != 1)
        return false;
    // EVP_DigestVerify returns 0 for a mismatch and may return a negative value for other errors,
    // so only exactly 1 counts as valid.
    bool ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                               signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                               data.size()) == 1;
    ERR_clear_error();
    return ok;
}

// An upper bound for reserving space before the signature exists; the one sign() returns may be
// shorter.
size_t maxSignatureSize(const EVP_PKEY* key) {
    return size_t(EVP_PKEY_get_size(key));
}

ChainResult verifyChain(const X509* leaf, const std::vector<const X509*>& intermediates,
                        const std::vector<const X509*>& anchors) {
    if (anchors.empty()) return ChainResult::Untrusted;
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    for (const X509* a : anchors) X509_STORE_add_cert(store.get(), const_cast<X509*>(a));
    // The deleter frees only the stack and leaves the certificates to the caller. ctx is declared
    // after the store and this stack, so it is destroyed before the objects it points to.
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> chain(
        sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_free(s); });
    for (const X509* c : intermediates) sk_X509_push(chain.get(), const_cast<X509*>(c));
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                        X509_STORE_CTX_free);
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), const_cast<X509*>(leaf), chain.get()) != 1)
        return ChainResult::Untrusted;
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY);
    int ok = X509_verify_cert(ctx.get());
    int err = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    if (ok == 1) return ChainResult::Trusted;
    // A certificate whose validity has not begun is reported as Expired too. Every other failure,
    // including a setup error, becomes Untrusted.
    if (err == X509_V_ERR_CERT_HAS_EXPIRED || err == X509_V_ERR_CERT_NOT_YET_VALID)
        return ChainResult::Expired;
    return ChainResult::Untrusted;
}

// With several common names the first one in the subject counts; with none there is no value,
// which differs from an empty name.
std::optional<std::string> subjectSummary(const X509* cert) {
    auto cn = nameEntries(cert, NID_commonName);
    if (cn.empty()) return std::nullopt;
    return cn.front();
}

std::vector<std::string> organizations(const X509* cert) {
    return nameEntries(cert, NID_organizationName);
}

std::optional<std::string> organizationalUnit(const X509* cert) {
    auto ou = nameEntries(cert, NID_organizationalUnitName);
    if (ou.empty()) return std::nullopt;
    return ou.front();
}

}  // namespace platform::codesign
