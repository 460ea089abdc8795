// The LE device databases.
//
// BM_WriteDevices / BM_PlainInsert: 1,000 and 5,000 seen devices written one by one to the
// other-devices table (each write replaces the device's earlier row and checks the bounds),
// beside the same rows stepped through one plain prepared INSERT in a WAL database.
// BM_ReadDevices / BM_PlainSelect: each of those devices read back by identifier into a
// record, beside stepping a plain prepared SELECT by the same key.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "Server/le/LeDeviceCache.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

LeDevice device(uint32_t i) {
    LeDevice d;
    d.identifier.fill(0x5A);
    d.identifier[12] = uint8_t(i >> 24);
    d.identifier[13] = uint8_t(i >> 16);
    d.identifier[14] = uint8_t(i >> 8);
    d.identifier[15] = uint8_t(i);
    d.address.type = 0;
    d.address.bytes = {0x00, 0x1A, 0x7D, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
    d.setName("Band " + std::to_string(i), kLeNameAdvertisement);
    d.lastSeenPosition = int32_t(i + 1);
    return d;
}

struct Cache {
    zelko::testing::ScratchRoot root;
    LeDeviceCache cache{root("/db")};
    LeDeviceCacheProxy proxy{&cache};
    Cache() { proxy.initializeDatabases(nullptr); }
};

// A bare WAL database with the same table and one prepared statement.
struct Plain {
    zelko::testing::ScratchRoot root;
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* select = nullptr;
    Plain() {
        sqlite3_open((root.path() + "/plain.db").c_str(), &db);
        sqlite3_exec(db,
                     "PRAGMA journal_mode = 'wal'; CREATE TABLE T(Uuid TEXT, Name TEXT, NameOrigin INT, Address "
                     "TEXT, ResolvedAddress TEXT, LastSeenTime INT, LastConnectionTime INT, "
                     "GATTServiceChangeConfig INT, Tags TEXT, HelvarIdentifier TEXT)",
                     nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO T VALUES (?1, ?2, 1, ?3, NULL, ?4, 0, 0, NULL, '')", -1, &insert, nullptr);
        sqlite3_prepare_v2(db, "SELECT * FROM T WHERE Uuid = ?1", -1, &select, nullptr);
    }
    ~Plain() {
        sqlite3_finalize(insert);
        sqlite3_finalize(select);
        sqlite3_close(db);
    }
    void add(const LeDevice& d) {
        const std::string id = leDeviceIdString(d.identifier), address = leAddressToString(d.address);
        sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, d.name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, address.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 4, d.lastSeenPosition);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
};

void BM_WriteDevices(benchmark::State& state) {
    const uint32_t n = uint32_t(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto c = std::make_unique<Cache>();
        state.ResumeTiming();
        for (uint32_t i = 0; i < n; ++i) c->proxy.writeDevice(device(i));
        state.PauseTiming();
        c.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_WriteDevices)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_PlainInsert(benchmark::State& state) {
    const uint32_t n = uint32_t(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto p = std::make_unique<Plain>();
        state.ResumeTiming();
        for (uint32_t i = 0; i < n; ++i) p->add(device(i));
        state.PauseTiming();
        p.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PlainInsert)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ReadDevices(benchmark::State& state) {
    const uint32_t n = uint32_t(state.range(0));
    Cache c;
    for (uint32_t i = 0; i < n; ++i) c.proxy.writeDevice(device(i));
    for (auto _ : state)
        for (uint32_t i = 0; i < n; ++i) benchmark::DoNotOptimize(c.proxy.readDevice(device(i).identifier));
}
BENCHMARK(BM_ReadDevices)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PlainSelect(benchmark::State& state) {
    const uint32_t n = uint32_t(state.range(0));
    Plain p;
    for (uint32_t i = 0; i < n; ++i) p.add(device(i));
    for (auto _ : state)
        for (uint32_t i = 0; i < n; ++i) {
            const std::string id = leDeviceIdString(device(i).identifier);
            sqlite3_bind_text(p.select, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            benchmark::DoNotOptimize(sqlite3_step(p.select));
            sqlite3_reset(p.select);
        }
}
BENCHMARK(BM_PlainSelect)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
