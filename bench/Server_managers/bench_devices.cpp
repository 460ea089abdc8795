// Devices and their settings.
//
// BM_SaveDevices / BM_PlainWrite: 1,000 devices with about 40 keys and a 2 KB SDP cache each
// written to the settings store in one batch, beside one plain write of the file's bytes.
// BM_LoadDevices / BM_PlainRead: those devices loaded by a fresh store and device manager
// (every key and the SDP cache of each), beside one plain read of the same bytes.
// BM_DeviceFound / BM_IndexLookup: an inquiry result for one of 10,000 known devices beside
// the bare look-up of its address in a hash index.
// BM_DefaultsLookup / BM_PreparedSelect: a defaults look-up by OUI and name in a database of
// 1,000 kits, beside stepping the same prepared SELECT.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <unordered_map>

#include "Server/core/WorkQueue.h"
#include "Server/managers/DeviceDefaultsDatabase.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/DeviceSettings.h"
#include "Server/managers/PlatformSystemMonitor.h"
#include "Server/managers/SdpDataElement.h"
#include "platform/log/Log.h"
#include "platform/prefs/Preferences.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

BD_ADDR address(uint32_t i) {
    return BD_ADDR{{0x00, 0x1A, 0x7D, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)}};
}

// About 2 KB of stored records: eight records of a few attributes each.
SdpRecordSet records(uint32_t seed = 0) {
    const std::string name = std::string(140, 'n') + std::to_string(seed);
    SdpRecordSet set;
    for (int r = 0; r < 8; ++r) {
        SdpRecordSet::Record rec;
        OI_DATAELEM uuid = OI_ELEMENT_UUID16(uint16_t(0x1100 + r));
        copySdpDataElement(&rec.uuid, &uuid);
        const OI_DATAELEM rfcomm[] = {OI_ELEMENT_UUID16(0x0003), OI_ELEMENT_UINT8(uint8_t(r + 1))};
        const OI_DATAELEM l2cap[] = {OI_ELEMENT_UUID16(0x0100)};
        const OI_DATAELEM protocols[] = {OI_ELEMENT_SEQ(l2cap, 1), OI_ELEMENT_SEQ(rfcomm, 2)};
        OI_DATAELEM values[] = {OI_ELEMENT_SEQ(protocols, 2),
                                OI_ELEMENT_TEXT(name.c_str(), uint16_t(name.size())),
                                OI_ELEMENT_UINT16(0x0107)};
        uint16_t ids[] = {0x0004, 0x0100, 0x0311};
        for (int a = 0; a < 3; ++a) copySdpDataElement(&rec.attributes[ids[a]], &values[a]);
        set.records.push_back(std::move(rec));
    }
    return set;
}

struct Store {
    zelko::testing::ScratchRoot root;
    std::unique_ptr<PlatformSystemMonitor> monitor = std::make_unique<PlatformSystemMonitor>();
    std::unique_ptr<DeviceSettings> settings;
    std::unique_ptr<DeviceManager> manager;
    Store() {
        platform::log::Settings quiet;
        quiet.file = "/var/log/bench.log";
        platform::log::configure(quiet);
        SystemMonitor::install(monitor.get());
        fresh();
    }
    ~Store() {
        for (int i = 0; i < 3; ++i) rootQueue().sync([] {});
        DeviceManager::install(nullptr);
        DeviceSettings::install(nullptr);
        SystemMonitor::install(nullptr);
        platform::log::configure({});
    }
    void fresh() {
        DeviceManager::install(nullptr);
        manager = std::make_unique<DeviceManager>();
        DeviceManager::install(manager.get());
        DeviceSettings::install(nullptr);
        settings = std::make_unique<DeviceSettings>();
        DeviceSettings::install(settings.get());
        settings->synchronize();
    }
    // About forty keys and the SDP cache of one device.
    void save(Device* d, const SdpRecordSet& sdp) {
        DeviceSettings& s = *settings;
        std::string n = d->addressString();
        s.setName(d, "Headphones of " + n);
        s.setUserNameKey(d, "My headphones " + n);
        s.setDefaultName(d, "Headphones");
        s.setServiceSupport(d,
                            {{0x1, 4}, {0x2, 1}, {0x8, 3}, {0x10, 4}, {0x20, 1}, {0x2000, 1}, {0x80000, 2}});
        s.setDeviceClass(d, 0x240418);
        s.setPincodeHasSucceeded(d, 1);
        s.setBlacklisted(d, 0);
        s.writeSdpRecords(d, sdp);
        s.setPhonebookSyncSettings(d, 0xF);
        s.setPhonebookSyncGroup(d, 3);
        d->setHIDInfo(ByteBuffer::create("\x05\x01\x09\x02", 4), 76, 1, 0x2002, 1);
        s.writeHIDInfo(d);
        s.setLastSeenTime(d,
                          1700000000 + uint32_t(d->address().addr[5]) * 977 + uint32_t(d->address().addr[4]));
        s.setEnableMAP(d, 1);
        s.setWRuloAssoc(d, 0);
        s.setAllowScoForTBT(d, 1);
        s.setLastAVRCPVersion(d, 0x0106);
        s.setAssetLastCheckedTime(d, 1700000000);
        s.setMicMode(d, 2);
        s.setDoubleTapAction(d, 0x0303);
        s.setInEarDetection(d, 1);
        s.setColorInfo(d, 5);
        d->setDeviceId(1, 76, 0x2002, 1);
        d->setZelkoFeatures(0x21);
        d->setZelkoFeaturesVersion(2);
        s.writeDeviceId(d);
    }
    std::vector<Device*> make(int n) {
        std::vector<Device*> out;
        for (int i = 0; i < n; ++i) out.push_back(manager->getDevice(address(uint32_t(i)), true));
        return out;
    }
};

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void BM_SaveDevices(benchmark::State& state) {
    Store store;
    std::vector<Device*> devices = store.make(1000);
    std::vector<SdpRecordSet> sdps;
    for (uint32_t i = 0; i < 1000; ++i) sdps.push_back(records(i));
    for (auto _ : state) {
        store.settings->beginBatch();
        for (size_t i = 0; i < devices.size(); ++i) store.save(devices[i], sdps[i]);
        store.settings->endBatch();
    }
    state.counters["bytes"] = double(readAll(platform::prefs::filePath(store.settings->domain())).size());
}
BENCHMARK(BM_SaveDevices)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadDevices(benchmark::State& state) {
    Store store;
    std::vector<Device*> devices = store.make(1000);
    store.settings->beginBatch();
    for (uint32_t i = 0; i < 1000; ++i) store.save(devices[i], records(i));
    store.settings->endBatch();
    size_t loaded = 0;
    for (auto _ : state) {
        state.PauseTiming();
        store.fresh();
        state.ResumeTiming();
        std::vector<Device*> out;
        store.settings->loadDevices(out);
        loaded = out.size();
    }
    if (loaded != 1000) state.SkipWithError("not every device loaded");
}
BENCHMARK(BM_LoadDevices)->Unit(benchmark::kMillisecond)->Iterations(3);

// The floors: the saved file's bytes written and read plainly.
struct SavedFile {
    std::string bytes;
    SavedFile() {
        Store store;
        std::vector<Device*> devices = store.make(1000);
        store.settings->beginBatch();
        for (uint32_t i = 0; i < 1000; ++i) store.save(devices[i], records(i));
        store.settings->endBatch();
        bytes = readAll(platform::prefs::filePath(store.settings->domain()));
    }
};
const SavedFile& savedFile() {
    static SavedFile f;
    return f;
}

void BM_PlainWrite(benchmark::State& state) {
    const std::string& bytes = savedFile().bytes;
    zelko::testing::ScratchRoot root;
    std::string path = root("/plain.plist");
    for (auto _ : state) {
        std::ofstream out(path + ".tmp", std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), std::streamsize(bytes.size()));
        out.close();
        std::rename((path + ".tmp").c_str(), path.c_str());
    }
    state.counters["bytes"] = double(bytes.size());
}
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond);

void BM_PlainRead(benchmark::State& state) {
    const std::string& bytes = savedFile().bytes;
    zelko::testing::ScratchRoot root;
    std::string path = root.writeFile("/plain.plist", bytes);
    for (auto _ : state) benchmark::DoNotOptimize(readAll(path));
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);

void BM_DeviceFound(benchmark::State& state) {
    Store store;
    store.make(10000);
    std::mt19937 random(7);
    for (auto _ : state) {
        InquiryResult r{address(random() % 10000), 0x240404, -50, nullptr};
        bool eirChanged = false, nameComplete = false;
        benchmark::DoNotOptimize(
            store.manager->deviceFound(r, PropertyTime::now(), eirChanged, nameComplete));
    }
}
BENCHMARK(BM_DeviceFound)->Unit(benchmark::kMicrosecond);

struct AddressHash {
    size_t operator()(const BD_ADDR& a) const {
        uint64_t v = 0;
        for (uint8_t b : a.addr) v = v << 8 | b;
        return std::hash<uint64_t>()(v);
    }
};
struct AddressEqual {
    bool operator()(const BD_ADDR& a, const BD_ADDR& b) const { return std::memcmp(a.addr, b.addr, 6) == 0; }
};

void BM_IndexLookup(benchmark::State& state) {
    std::unordered_map<BD_ADDR, int, AddressHash, AddressEqual> index;
    for (uint32_t i = 0; i < 10000; ++i) index.emplace(address(i), int(i));
    std::mt19937 random(7);
    for (auto _ : state) benchmark::DoNotOptimize(index.find(address(random() % 10000)));
}
BENCHMARK(BM_IndexLookup)->Unit(benchmark::kMicrosecond);

// A database of 1,000 kits, each found by one OUI and name.
struct Kits {
    std::string path;
    explicit Kits(const zelko::testing::ScratchRoot& root)
        : path(root(DeviceDefaultsDatabase::kDefaultPath)) {
        std::string sql =
            "CREATE TABLE devices (id INTEGER PRIMARY KEY, booleanProperties TEXT, default_name TEXT, "
            "pincode TEXT,"
            " eqSettingID INTEGER, nrLevel INTEGER, customBitpool INTEGER, extraDelayBeep INTEGER);"
            "CREATE TABLE manufacturers (id INTEGER PRIMARY KEY);"
            "CREATE TABLE oui_assignments (oui TEXT, manufacturer_id INTEGER);"
            "CREATE TABLE matching_rules_oui (manufacturer_id INTEGER, name TEXT, device_id INTEGER);"
            "CREATE TABLE matching_rules_did (vid INTEGER, pid INTEGER, version INTEGER, device_id INTEGER);"
            "INSERT INTO manufacturers VALUES (1); INSERT INTO oui_assignments VALUES ('00:1A:7D', 1);";
        for (int i = 1; i <= 1000; ++i) {
            sql += "INSERT INTO devices VALUES (" + std::to_string(i) + ", '6', 'Kit', '0000', 1, 2, 3, 4);";
            sql += "INSERT INTO matching_rules_oui VALUES (1, 'Kit " + std::to_string(i) + "', " +
                   std::to_string(i) + ");";
        }
        std::string dir = path.substr(0, path.rfind('/'));
        std::system(("mkdir -p '" + dir + "'").c_str());
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
};

void BM_DefaultsLookup(benchmark::State& state) {
    Store store;
    Kits kits(store.root);
    Device* d = store.manager->getDevice(address(1), true);
    d->setName("Kit 500", PropertyTime::now());
    DeviceDefaultsDatabase db;
    for (auto _ : state) benchmark::DoNotOptimize(db.lookup(d));
    DeviceDefaults r;
    if (!d->getDeviceDefaults(r)) state.SkipWithError("no row found");
}
BENCHMARK(BM_DefaultsLookup)->Unit(benchmark::kMicrosecond);

void BM_PreparedSelect(benchmark::State& state) {
    zelko::testing::ScratchRoot root;
    Kits kits(root);
    sqlite3* db = nullptr;
    sqlite3_open_v2(kits.path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(
        db,
        "SELECT devices.id, devices.booleanProperties, devices.default_name, devices.pincode, "
        "devices.eqSettingID, devices.nrLevel, devices.customBitpool, devices.extraDelayBeep FROM devices, "
        "manufacturers, matching_rules_oui, oui_assignments WHERE ((oui_assignments.oui = ?1) AND "
        "(matching_rules_oui.manufacturer_id = oui_assignments.manufacturer_id)) AND "
        "(matching_rules_oui.name = ?2) AND (matching_rules_oui.manufacturer_id = manufacturers.id) AND "
        "(matching_rules_oui.device_id = devices.id)",
        -1, &st, nullptr);
    for (auto _ : state) {
        sqlite3_bind_text(st, 1, "00:1A:7D", -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, "Kit 500", -1, SQLITE_TRANSIENT);
        int rows = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            for (int c = 0; c < 8; ++c) benchmark::DoNotOptimize(sqlite3_column_text(st, c));
            ++rows;
        }
        sqlite3_reset(st);
        benchmark::DoNotOptimize(rows);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
}
BENCHMARK(BM_PreparedSelect)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
