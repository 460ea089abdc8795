// The cloud pairing client's two blob readers, on what the cloud pairing daemon may send: the
// first byte picks the reader, the rest is the blob. A list that reaches the listener must lie
// wholly inside the blob; keys reach it only from a 33-byte blob.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Server/pairing/CloudPairingClient.h"

namespace {

struct Checker : CloudPairingClientListener {
    size_t length = 0;
    void cloudKeysAvailable(const uint8_t* key, const uint8_t* hint) override {
        if (!key || !hint || length != kMasterKeyBlobSize) std::abort();
    }
    void deviceInfoAvailable(const uint8_t* records, size_t count) override {
        if ((count == 0) != (records == nullptr) || count > kMaxDeviceInfoRecords ||
            2 + count * kDeviceInfoRecordSize > length)
            std::abort();
    }
    void signInStatusChanged(bool) override {}
    void onlineStatusChanged(bool) override {}
    void deviceInfoUploadStatusChanged(bool) override {}
};

CloudPairingClient* client(Checker* checker) {
    static CloudPairingClient* c = [&] {
        CloudPairingClient::Options o;
        o.serviceName = "com.zelko.fuzz.unserved";  // sends go nowhere
        o.statusFetchDelay = std::chrono::hours(24);
        o.newKeysDelay = std::chrono::hours(24);
        CloudPairingClient* made = CloudPairingClient::create(o);
        made->registerListener(checker);
        return made;
    }();
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Checker checker;
    CloudPairingClient* c = client(&checker);
    if (size == 0) return 0;
    checker.length = size - 1;
    const uint8_t* blob = size > 1 ? data + 1 : nullptr;
    if (data[0] & 1) {
        c->masterKeysReceived(blob, size - 1);
    } else {
        c->deviceInfoReceived(blob, size - 1);
        const DeviceInfoBlobCheck check = checkDeviceInfoBlob(blob, size - 1);
        if (check.valid && 2 + check.count * kDeviceInfoRecordSize > size - 1) std::abort();
    }
    return 0;
}
