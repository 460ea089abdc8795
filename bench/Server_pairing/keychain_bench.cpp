// The LE security manager's reload of the synchronised keychain at 10, 100 and 1000 paired
// devices (each with its local item of a pairing's keys and a synchronised item of its IRK),
// beside opening the same items one by one through the keychain's plain calls.
//
// BM_ReloadSynchronizedKeychain: reloadSynchronizedKeychain, which lists the synchronised items,
// reconciles them with the device databases and reads every key type of both copies of each.
// BM_PlainCopySecret: SecItemCopySecret of each device's local item and a one-item secret query
// of its synchronised one.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "Server/core/WorkQueue.h"
#include "Server/le/LeDeviceManager.h"
#include "Server/pairing/KeychainStore.h"
#include "Server/pairing/LeSecurityManager.h"
#include "platform/keychain/Keychain.h"
#include "stack/le/le_security.h"
#include "stack/runtime/crypto.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

namespace keychain = platform::keychain;

LeDeviceAddress addressOf(int i) {
    LeDeviceAddress a;
    a.bytes = {0x00, 0x1C, 0x7F, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
    return a;
}

// A keychain store with n paired devices, their records in the device manager.
struct Store {
    zelko::testing::ScratchRoot root;
    std::vector<LeDeviceAddress> addresses;
    explicit Store(int n) {
        const std::vector<uint8_t> tmpl(16, 0x11), key(16, 0x22);
        OI_SetUuidDerivationKey(tmpl.data(), key.data());
        LeDeviceManager* devices = LeDeviceManager::instance();
        devices->protectedCacheLoaded(0, 0);
        installLeDeviceManager(devices);
        for (int i = 0; i < n; ++i) {
            const LeDeviceAddress a = addressOf(i);
            const LeDeviceId id = devices->getDeviceForAddress(a, true, false);
            uint8_t ltk[16], irk[16];
            for (int b = 0; b < 16; ++b) ltk[b] = uint8_t(i + b), irk[b] = uint8_t(i * 3 + b);
            const uint8_t size = 16, type = LE_KEY_SC_AUTHENTICATED;
            BTKCSetLEData(a, id, kLeKeyLocalLtk, ltk, 16, false);
            BTKCSetLEData(a, id, kLeKeyLocalLtkLength, &size, 1, false);
            BTKCSetLEData(a, id, kLeKeyLocalLtkType, &type, 1, false);
            BTKCSetLEData(a, id, kLeKeyRemoteIrk, irk, 16, false);
            BTKCSetLEData(a, id, kLeKeyRemoteIrk, irk, 16, true);
            addresses.push_back(a);
        }
    }
    ~Store() {
        lowEnergyQueue().sync([] { installLeDeviceManager(nullptr); });
        OI_ClearUuidDerivationKey();
    }
};

void BM_ReloadSynchronizedKeychain(benchmark::State& state) {
    Store store(static_cast<int>(state.range(0)));
    LeSecurityManager manager;
    manager.loadLocalKeychain();
    for (auto _ : state) manager.reloadSynchronizedKeychain();
    lowEnergyQueue().sync([] {});
}
BENCHMARK(BM_ReloadSynchronizedKeychain)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_PlainCopySecret(benchmark::State& state) {
    Store store(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        for (const LeDeviceAddress& a : store.addresses) {
            const std::string account = leAddressToString(a);
            benchmark::DoNotOptimize(keychain::SecItemCopySecret({kBTKCLeService, account, kBTKCAccessGroup}, nullptr));
            std::vector<keychain::FoundItem> found;
            benchmark::DoNotOptimize(
                keychain::copyMatching({std::string(kBTKCLeSyncService), account, std::nullopt, true}, true, 1, found));
        }
    }
}
BENCHMARK(BM_PlainCopySecret)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
