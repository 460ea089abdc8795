// The LE device databases and the device manager's in-memory records.
//
// BM_WriteDevices / BM_PlainInsert: 1,000 and 5,000 seen devices written one by one to the
// other-devices table (each write replaces the device's earlier row and checks the bounds),
// beside the same rows stepped through one plain prepared INSERT in a WAL database.
// BM_ReadDevices / BM_PlainSelect: each of those devices read back by identifier into a
// record, beside stepping a plain prepared SELECT by the same key.
// BM_ManagerLookup / BM_BareLruLookup: the device manager's in-memory records at its default
// limit of 250, each looked up once by identifier and once by address in a fixed shuffled
// order (every hit moves the record to the front of the recency list), beside a bare LRU of an
// unordered_map into a std::list doing the same hits. BM_ManagerEvict / BM_BareLruEvict: 250
// new addresses tracked while full, each evicting the least recently used record. The
// manager's databases are left unopened, as in its unit tests, so a miss asks the cache's
// queue and finds nothing there instead of stepping SQLite.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "Server/le/LeDeviceCache.h"
#include "Server/le/LeDeviceManager.h"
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

constexpr uint32_t kRecords = LeDeviceManager::kDefaultInMemoryLimit;

LeDeviceAddress address(uint32_t i) {
    LeDeviceAddress a;
    a.bytes = {0x00, 0x1A, 0x7D, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
    return a;
}

// The records in the order they are looked up: the same for the manager and the bare LRU.
std::vector<uint32_t> lookupOrder() {
    std::vector<uint32_t> order(kRecords);
    for (uint32_t i = 0; i < kRecords; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    return order;
}

// A manager full at its limit, every record idle.
struct Manager {
    LeDeviceManager m;
    std::vector<LeDeviceId> ids;
    uint32_t next = 0;
    Manager() {
        m.setInMemoryLimit(int32_t(kRecords));
        for (; next < kRecords; ++next) ids.push_back(m.getDeviceForAddress(address(next), true, false));
    }
};

// What the manager's records need at the least: one node per record in a recency list, a map
// from identifier into the list and one from address to identifier; a hit splices the node to
// the front, and past the limit the idle record at the back goes.
struct BareLru {
    struct IdHash {
        size_t operator()(const LeDeviceId& id) const {
            uint64_t h = 0;
            for (uint8_t b : id) h = h * 131 + b;
            return size_t(h);
        }
    };
    struct AddressHash {
        size_t operator()(const LeDeviceAddress& a) const {
            uint64_t h = a.type;
            for (uint8_t b : a.bytes) h = h * 131 + b;
            return size_t(h);
        }
    };
    size_t limit = kRecords;
    std::list<LeDevice> recency;
    std::unordered_map<LeDeviceId, std::list<LeDevice>::iterator, IdHash> byId;
    std::unordered_map<LeDeviceAddress, LeDeviceId, AddressHash> byAddress;
    uint32_t next = 0;
    std::vector<LeDeviceId> ids;

    BareLru() {
        for (; next < kRecords; ++next) ids.push_back(add(address(next)));
    }
    LeDevice* find(const LeDeviceId& id) {
        auto it = byId.find(id);
        if (it == byId.end()) return nullptr;
        recency.splice(recency.begin(), recency, it->second);
        return &*it->second;
    }
    LeDeviceId forAddress(const LeDeviceAddress& a) {
        auto it = byAddress.find(a);
        if (it == byAddress.end()) return {};
        find(it->second);
        return it->second;
    }
    LeDeviceId add(const LeDeviceAddress& a) {
        LeDevice d;
        d.identifier.fill(0x33);
        d.identifier[12] = uint8_t(next >> 24);
        d.identifier[13] = uint8_t(next >> 16);
        d.identifier[14] = uint8_t(next >> 8);
        d.identifier[15] = uint8_t(next);
        d.address = a;
        recency.push_front(std::move(d));
        const LeDeviceId id = recency.front().identifier;
        byId[id] = recency.begin();
        byAddress[a] = id;
        if (recency.size() <= limit) return id;
        for (size_t tried = 0; tried < recency.size(); ++tried) {
            if (recency.back().connecting || recency.back().connected) {
                recency.splice(recency.begin(), recency, std::prev(recency.end()));
                continue;
            }
            byAddress.erase(recency.back().address);
            byId.erase(recency.back().identifier);
            recency.pop_back();
            break;
        }
        return id;
    }
};

void BM_ManagerLookup(benchmark::State& state) {
    Manager m;
    const std::vector<uint32_t> order = lookupOrder();
    for (auto _ : state)
        for (uint32_t i : order) {
            benchmark::DoNotOptimize(m.m.isKnownDevice(m.ids[i]));
            benchmark::DoNotOptimize(m.m.getDeviceForAddress(address(i), false, false));
        }
    if (m.m.devices().size() != kRecords) state.SkipWithError("the manager lost records");
}
BENCHMARK(BM_ManagerLookup)->Unit(benchmark::kMicrosecond);

void BM_BareLruLookup(benchmark::State& state) {
    BareLru lru;
    const std::vector<uint32_t> order = lookupOrder();
    for (auto _ : state)
        for (uint32_t i : order) {
            benchmark::DoNotOptimize(lru.find(lru.ids[i]));
            benchmark::DoNotOptimize(lru.forAddress(address(i)));
        }
}
BENCHMARK(BM_BareLruLookup)->Unit(benchmark::kMicrosecond);

void BM_ManagerEvict(benchmark::State& state) {
    Manager m;
    for (auto _ : state)
        for (uint32_t i = 0; i < kRecords; ++i, ++m.next)
            benchmark::DoNotOptimize(m.m.getDeviceForAddress(address(m.next), true, false));
    if (m.m.devices().size() != kRecords) state.SkipWithError("the manager kept more than its limit");
}
BENCHMARK(BM_ManagerEvict)->Unit(benchmark::kMicrosecond);

void BM_BareLruEvict(benchmark::State& state) {
    BareLru lru;
    for (auto _ : state)
        for (uint32_t i = 0; i < kRecords; ++i, ++lru.next)
            benchmark::DoNotOptimize(lru.add(address(lru.next)));
    if (lru.byId.size() != kRecords) state.SkipWithError("the bare LRU kept more than its limit");
}
BENCHMARK(BM_BareLruEvict)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
