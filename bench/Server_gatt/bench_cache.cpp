// The GATT database cache.
//
// BM_CachedDiscovery / BM_DeepCopy: a primary service discovery answered from the cache of a
// device with 50 services (three characteristics each, with a value and two descriptors), beside
// a deep copy of the same tree, which is the least a hit must do: the caller owns what it gets.

#include <benchmark/benchmark.h>

#include "Server/gatt/GattDatabaseCache.h"

namespace {

using gatt::GattService;

std::vector<std::unique_ptr<GattService>> tree() {
    std::vector<std::unique_ptr<GattService>> services;
    uint16_t h = 1;
    for (int s = 0; s < 50; ++s) {
        auto service = std::make_unique<GattService>(
            h, static_cast<uint16_t>(h + 12), BluetoothUUID::fromUInt16(static_cast<uint16_t>(0x1800 + s)));
        ++h;
        for (int c = 0; c < 3; ++c, h += 4) {
            auto ch = std::make_unique<gatt::GattCharacteristic>(
                h, 0x12, static_cast<uint16_t>(h + 1),
                BluetoothUUID::fromUInt16(static_cast<uint16_t>(0x2A00 + c)));
            const uint8_t v[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            ch->value = std::make_unique<gatt::GattCharacteristicValue>(h + 1, ByteBuffer::create(v, 8));
            ch->appendDescriptor(gatt::createDescriptor(h + 2, BluetoothUUID::fromUInt16(0x2902), v, 2));
            const uint8_t name[] = {'l', 'e', 'v', 'e', 'l'};
            ch->appendDescriptor(gatt::createDescriptor(h + 3, BluetoothUUID::fromUInt16(0x2901), name, 5));
            ch->descriptorsDiscovered = true;
            service->appendCharacteristic(std::move(ch));
        }
        service->allCharacteristicsDiscovered = true;
        services.push_back(std::move(service));
    }
    return services;
}

void BM_CachedDiscovery(benchmark::State& state) {
    GattDatabaseCacheRef cache = GattDatabaseCacheRef::create();
    GattDatabaseCache::Attributes found;
    for (auto& s : tree()) found.push_back(std::move(s));
    cache->addPrimaryServices(std::nullopt, found);
    // The characteristics, values and descriptors come in as their discoveries store them.
    for (const auto& a : found) {
        const auto& s = static_cast<const GattService&>(*a);
        GattDatabaseCache::Attributes characteristics;
        for (const auto& c : s.characteristics) characteristics.push_back(c->clone());
        cache->addCharacteristics(std::nullopt, characteristics, s.handle(), s.endHandle());
        for (const auto& c : s.characteristics) {
            cache->addValue(*c->value, false);
            GattDatabaseCache::Attributes descriptors;
            for (const auto& d : c->descriptors) descriptors.push_back(d->clone());
            cache->addDescriptors(descriptors, static_cast<uint16_t>(c->handle() + 2));
        }
    }
    for (auto _ : state) {
        GattDatabaseCache::Attributes out;
        if (cache->getPrimaryServices(std::nullopt, out)) {
            state.SkipWithError("a miss");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_CachedDiscovery)->Unit(benchmark::kMicrosecond);

void BM_DeepCopy(benchmark::State& state) {
    const std::vector<std::unique_ptr<GattService>> services = tree();
    for (auto _ : state) {
        std::vector<std::unique_ptr<GattService>> out;
        out.reserve(services.size());
        for (const auto& s : services) out.push_back(s->cloneService());
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_DeepCopy)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
