// Reports from the air through the observer's whole report path, and zone-lost events from
// the controller. The first byte chooses the event type and whether the address holds a
// payload key; a report's maker data is the rest of the input, once as it stands and once
// behind the encrypted-status header (so that the decryption and the colour and name it
// reads run); a zone event splits the rest into a zone and a mask at the second byte.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Server/core/WorkQueue.h"
#include "Server/le/LeDeviceManager.h"
#include "Server/le/LeObserver.h"

namespace {

std::string g_root;

bool setUp() {
    // The device records it makes live in a root of its own, removed when the run ends.
    char dir[] = "/tmp/report-path-fuzz.XXXXXX";
    if (const char* made = ::mkdtemp(dir)) {
        g_root = made;
        ::setenv("ZELKO_ROOT", g_root.c_str(), 1);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(g_root, ignored);
        });
    }
    LeDeviceManager::instance()->protectedCacheLoaded(0, 0);
    LeObserver* o = LeObserver::instance();
    o->setIdleForTesting();
    o->setDeliveryForTesting([](Session*, const LeDeviceId&, std::shared_ptr<const AdvertisingData>,
                                const std::vector<BluetoothUUID>&) {});
    o->setZoneDeliveryForTesting([](const std::vector<uint8_t>&, const std::vector<uint8_t>&) {});
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setUp();
    (void)ready;
    if (size < 2) return 0;
    LeObserver* o = LeObserver::instance();
    const uint8_t choice = data[0];
    const std::vector<uint8_t> rest(data + 1, data + size);
    LeDeviceAddress address;
    address.type = choice & 1;
    address.bytes = {0x10, 0x20, 0x30, 0x40, 0x50, static_cast<uint8_t>(choice | 1)};
    lowEnergyQueue().sync([&] {
        if (choice & 2) {
            o->setDeviceEncryptionKey(address, LeObserver::PayloadKey{data[1]});
        } else {
            o->removeDeviceEncryptionKey(address);
        }
        if (choice & 4) {
            const size_t cut = rest[0] % (rest.size() + 1);
            o->handleZoneLost(std::vector<uint8_t>(rest.begin(), rest.begin() + cut),
                              std::vector<uint8_t>(rest.begin() + cut, rest.end()));
            return;
        }
        std::vector<uint8_t> encrypted = {0x4C, 0x00, 0x07, 0x19, 0x01};
        encrypted.insert(encrypted.end(), rest.begin(), rest.end());
        const std::vector<uint8_t>* inputs[] = {&rest, &encrypted};
        for (const std::vector<uint8_t>* bytes : inputs) {
            auto report = std::make_shared<AdvertisingData>();
            report->manufacturerData = *bytes;
            o->handleAdvertisingReport(address, static_cast<uint8_t>(choice >> 5), report, choice);
        }
    });
    return 0;
}
