#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

// The OpenSSL pieces of code signing: keys, X.509 certificates, signatures and chain checks.
namespace platform::codesign {

struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Certificate = std::unique_ptr<X509, CertDeleter>;

std::string sha256(std::string_view bytes);
std::string hex(std::string_view bytes);

Key readPrivateKeyPEM(const std::string& path);
Certificate readCertificatePEM(const std::string& path);
// All certificates of a PEM file, in order.
std::vector<Certificate> readCertificatesPEM(const std::string& path);
bool writePrivateKeyPEM(const EVP_PKEY* key, const std::string& path);
bool writeCertificatePEM(const X509* cert, const std::string& path);

std::string certificateDER(const X509* cert);
Certificate certificateFromDER(std::string_view der);

// A new key: "ec" (P-256) or "ed25519".
Key generateKey(const std::string& type = "ec");

struct CertificateRequest {
    std::string commonName;
    std::string organization;
    std::string organizationalUnit;  // the team of a developer certificate
    long notBeforeOffsetSeconds = -3600;
    long notAfterOffsetSeconds = 365L * 24 * 3600;
    bool isCA = false;
};
// A certificate for `key` signed by `issuerKey` (self-signed when issuer is null).
Certificate makeCertificate(const CertificateRequest& request, const EVP_PKEY* key, const X509* issuer,
                            const EVP_PKEY* issuerKey, long serial);

// Signs `data` (SHA-256 for EC and RSA keys, pure Ed25519 for Ed25519 keys).
std::optional<std::string> sign(const EVP_PKEY* key, std::string_view data);
bool verify(const X509* signer, std::string_view data, std::string_view signature);
// The largest signature the key can make.
size_t maxSignatureSize(const EVP_PKEY* key);

enum class ChainResult { Trusted, Untrusted, Expired };
// Verifies `leaf` against the anchors with `intermediates` as untrusted helpers, at the
// current time.
ChainResult verifyChain(const X509* leaf, const std::vector<const X509*>& intermediates,
                        const std::vector<const X509*>& anchors);

// The subject's common name (the "subject summary"), its organisation names and its
// organisational unit.
std::optional<std::string> subjectSummary(const X509* cert);
std::vector<std::string> organizations(const X509* cert);
std::optional<std::string> organizationalUnit(const X509* cert);

}  // namespace platform::codesign
