// The stack's crypto port against the library it sits on: each pair runs the same operation
// once through the port and once straight through the library's EVP interface (the floor).

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "stack/runtime/crypto.h"

namespace {

// Used by both halves of the AES and CMAC pairs, so that they differ only in the path taken.
const OI_BYTE kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

// Gives the same bytes on every run, so both CMAC benchmarks work on identical input. Values wrap
// at a byte: index 20 gives 261, stored as 5.
std::vector<OI_BYTE> message(size_t n) {
    std::vector<OI_BYTE> m(n);
    for (size_t i = 0; i < n; ++i) m[i] = static_cast<OI_BYTE>(i * 13 + 1);
    return m;
}

void BM_PortAES128(benchmark::State& state) {
    OI_BYTE in[16] = {1, 2, 3}, out[16];
    for (auto _ : state) {
        OI_Crypto_AES128Encrypt(kKey, 16, in, 16, out, 16);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PortAES128);

void BM_EvpAES128(benchmark::State& state) {
    OI_BYTE in[16] = {1, 2, 3}, out[32];
    // The cipher is fetched and the context allocated once, outside the loop, so the floor leaves
    // out both costs.
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int n = 0;
        // The key is set again in each iteration because the port takes it on every call; setting
        // it once would drop the key schedule from the floor.
        EVP_EncryptInit_ex(ctx, cipher, nullptr, kKey, nullptr);
        // With padding off, one whole block in gives exactly one block out of the update, and no
        // final call is needed.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, out, &n, in, 16);
        benchmark::DoNotOptimize(out);
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvpAES128);

void BM_PortAESCMAC(benchmark::State& state) {
    auto m = message(static_cast<size_t>(state.range(0)));
    OI_BYTE mac[16];
    for (auto _ : state) {
        OI_Crypto_AESCMAC(kKey, 16, m.data(), m.size(), mac, 16);
        benchmark::DoNotOptimize(mac);
    }
    state.SetItemsProcessed(state.iterations());
}
// 65 bytes is what the pairing functions f4 and f6 MAC; 16 the one-block case.
BENCHMARK(BM_PortAESCMAC)->Arg(16)->Arg(65);

// The range is the message length, matching BM_PortAESCMAC so that results can be compared size by
// size.
void BM_EvpCMAC(benchmark::State& state) {
    auto m = message(static_cast<size_t>(state.range(0)));
    OI_BYTE mac[16];
    EVP_MAC* cmac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(cmac);
    // A writable array, because the parameter constructor takes a non-const char pointer. The
    // length 0 passed with it tells the library to measure the string itself.
    char cipher[] = "AES-128-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                           OSSL_PARAM_construct_end()};
    // The cipher choice stays with the context, so it is set once and each EVP_MAC_init below
    // supplies only the key.
    EVP_MAC_CTX_set_params(ctx, params);
    for (auto _ : state) {
        size_t n = 0;
        // A new key every time, as every call of the port takes one.
        EVP_MAC_init(ctx, kKey, sizeof(kKey), nullptr);
        EVP_MAC_update(ctx, m.data(), m.size());
        EVP_MAC_final(ctx, mac, &n, sizeof(mac));
        benchmark::DoNotOptimize(mac);
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(cmac);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvpCMAC)->Arg(16)->Arg(65);

// The array sizes must agree with the 64 and 96 that BM_PortECDH passes as lengths.
struct Pair {
    OI_BYTE pub[64];
    OI_BYTE pair[96];
};
Pair freshPair() {
    Pair p;
    OI_Crypto_GenerateP256KeyPair(p.pub, p.pair);
    return p;
}

// Measures one side of the agreement: a's key pair with b's public key. Both pairs are made before
// the loop, so key generation is not counted.
void BM_PortECDH(benchmark::State& state) {
    Pair a = freshPair(), b = freshPair();
    OI_BYTE z[32];
    for (auto _ : state) {
        OI_Crypto_ECDH_P256(b.pub, 64, a.pair, 96, z);
        benchmark::DoNotOptimize(z);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PortECDH);

// The floor: derivation alone, both keys already in the library's form.
void BM_EvpECDH(benchmark::State& state) {
    EVP_PKEY* a = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    EVP_PKEY* b = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    OI_BYTE z[32];
    for (auto _ : state) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, a, nullptr);
        // n goes in as the buffer's capacity and comes back as the secret's length, so it is set
        // anew for each derivation.
        size_t n = sizeof(z);
        EVP_PKEY_derive_init(ctx);
        EVP_PKEY_derive_set_peer(ctx, b);
        EVP_PKEY_derive(ctx, z, &n);
        // The context is made and freed inside the loop, so its cost is part of the floor, while
        // the two keys are reused throughout.
        EVP_PKEY_CTX_free(ctx);
        benchmark::DoNotOptimize(z);
    }
    EVP_PKEY_free(a);
    EVP_PKEY_free(b);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvpECDH);

// Each iteration overwrites the same buffers, and only the last pair remains.
void BM_PortP256KeyPair(benchmark::State& state) {
    Pair p;
    for (auto _ : state) {
        OI_Crypto_GenerateP256KeyPair(p.pub, p.pair);
        benchmark::DoNotOptimize(p.pair);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PortP256KeyPair);

// The key stays in the library's own form and is never written out as bytes, unlike in the port's
// version. Freeing it in the loop stops memory growing with the iteration count, and that free is
// timed too.
void BM_EvpP256KeyPair(benchmark::State& state) {
    for (auto _ : state) {
        EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        benchmark::DoNotOptimize(k);
        EVP_PKEY_free(k);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvpP256KeyPair);

}  // namespace

BENCHMARK_MAIN();
