// The cost of one side's cryptography of a Secure Connections pairing through SMP's toolbox
// (key pair, DHKey, f4, f5, f6, g2, in PDU byte order over the stack's crypto port) and of a
// legacy pairing (c1 for our confirm and the peer's, s1, and the key generation's dm and d1)
// beside the same operations straight through the library's EVP calls (the floor), in the
// same run.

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
        cmac(ctx, kN1, m, 65, confirm);  // f4: U || V || Z under N
        cmac(ctx, kSalt, z, 32, t);      // f5: T, then MacKey and LTK
        cmac(ctx, t, m, 53, macKey);
        cmac(ctx, t, m, 53, ltk);
        cmac(ctx, macKey, m, 65, check);  // f6
        cmac(ctx, kN1, m, 80, g);         // g2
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

void BM_ToolboxLegacyPairing(benchmark::State& state) {
    OI_BYTE k[16] = {}, p1[16] = {1, 0, 1, 3, 0, 1, 16, 3, 3, 2, 3, 0, 1, 16, 3, 3},
            p2[16] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (auto _ : state) {
        OI_BYTE confirm[16], check[16], stk[16], ltk[16];
        OI_UINT16 y = 0;
        LE_SMP_Crypto_c1(k, p1, p2, kN1, kN2, 0, confirm);
        LE_SMP_Crypto_c1(k, p1, p2, kN1, kN2, 1, check);
        LE_SMP_Crypto_s1(k, kN1, kN2, stk);
        LE_SMP_Crypto_dm(kR, kN1, &y);
        LE_SMP_Crypto_d1(kR, y, 0, ltk);
        benchmark::DoNotOptimize(check);
        benchmark::DoNotOptimize(ltk);
        benchmark::DoNotOptimize(stk);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ToolboxLegacyPairing);

// The same seven AES-128 blocks (two per c1, one each for s1, dm and d1), a new key schedule
// per call as the toolbox has.
void BM_LibraryLegacyPairing(benchmark::State& state) {
    EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const OI_BYTE key[16] = {};
    const auto block = [&](const OI_BYTE* in, OI_BYTE* out) {
        int n = 0;
        EVP_EncryptInit_ex2(ctx, aes, key, nullptr, nullptr);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, out, &n, in, 16);
    };
    for (auto _ : state) {
        OI_BYTE a[16] = {1}, b[16];
        for (int i = 0; i < 7; ++i) {
            block(a, b);
            std::memcpy(a, b, 16);
        }
        benchmark::DoNotOptimize(a);
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(aes);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibraryLegacyPairing);

}  // namespace

BENCHMARK_MAIN();
