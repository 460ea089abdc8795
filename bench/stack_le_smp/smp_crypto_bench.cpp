// The cost of one Secure Connections pairing's cryptography through SMP's toolbox (key pair,
// DHKey, f4, f5, f6, g2, in PDU byte order over the stack's crypto port) beside the same
// operations straight through the library's EVP calls (the floor), in the same run.

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstring>

#include "stack/le/le_smp_crypto.h"

namespace {

OI_BYTE kN1[16], kN2[16], kR[16];
const OI_BYTE kA1[7] = {0, 0x56, 0x12, 0x37, 0x37, 0xbf, 0xce};
const OI_BYTE kA2[7] = {0, 0xa7, 0x13, 0x70, 0x2d, 0xcf, 0xc1};
const OI_BYTE kIoCap[3] = {0x01, 0x01, 0x02};

void BM_ToolboxScPairing(benchmark::State& state) {
    OI_BYTE peerPublic[64], peerPair[96];
    LE_SMP_Crypto_GenerateP256KeyPair(peerPublic, peerPair);
    for (auto _ : state) {
        OI_BYTE pub[64], pair[96], dh[32], confirm[16], keys[32], check[16];
        OI_UINT32 number = 0;
        LE_SMP_Crypto_GenerateP256KeyPair(pub, pair);
        LE_SMP_Crypto_DHKey(peerPublic, 64, pair, 96, dh);
        LE_SMP_Crypto_f4(pub, peerPublic, kN1, 0, confirm);
        LE_SMP_Crypto_f5(dh, kN1, kN2, LE_SMP_KEYID_BTLE, kA1, kA2, keys, 32);
        LE_SMP_Crypto_f6(keys, kN1, kN2, kR, kIoCap, kA1, kA2, check);
        LE_SMP_Crypto_g2(pub, peerPublic, kN1, kN2, &number);
        benchmark::DoNotOptimize(check);
        benchmark::DoNotOptimize(number);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ToolboxScPairing);

// AES-CMAC of a message with a key, through EVP_MAC (a new key every call, as each function has).
void cmac(EVP_MAC_CTX* ctx, const OI_BYTE* key, const OI_BYTE* m, size_t n, OI_BYTE out[16]) {
    size_t len = 0;
    EVP_MAC_init(ctx, key, 16, nullptr);
    EVP_MAC_update(ctx, m, n);
    EVP_MAC_final(ctx, out, &len, 16);
}

void BM_LibraryScPairing(benchmark::State& state) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    char cipher[] = "AES-128-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_CTX_set_params(ctx, params);
    EVP_PKEY* peer = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    static const OI_BYTE kSalt[16] = {0x6c, 0x88, 0x83, 0x91, 0xaa, 0xf5, 0xa5, 0x38,
                                      0x60, 0x37, 0x0b, 0xdb, 0x5a, 0x60, 0x83, 0xbe};
    for (auto _ : state) {
        OI_BYTE z[32], t[16], confirm[16], macKey[16], ltk[16], check[16], g[16];
        OI_BYTE m[80] = {};
        size_t n = sizeof z;
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
        EVP_PKEY_derive_init(dctx);
        EVP_PKEY_derive_set_peer(dctx, peer);
        EVP_PKEY_derive(dctx, z, &n);
        EVP_PKEY_CTX_free(dctx);
        cmac(ctx, kN1, m, 65, confirm);       // f4: U || V || Z under N
        cmac(ctx, kSalt, z, 32, t);           // f5: T, then MacKey and LTK
        cmac(ctx, t, m, 53, macKey);
        cmac(ctx, t, m, 53, ltk);
        cmac(ctx, macKey, m, 65, check);      // f6
        cmac(ctx, kN1, m, 80, g);             // g2
        EVP_PKEY_free(key);
        benchmark::DoNotOptimize(check);
        benchmark::DoNotOptimize(g);
        benchmark::DoNotOptimize(ltk);
        benchmark::DoNotOptimize(confirm);
    }
    EVP_PKEY_free(peer);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibraryScPairing);

}  // namespace

BENCHMARK_MAIN();
