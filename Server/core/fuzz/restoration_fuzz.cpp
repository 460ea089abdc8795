// The restoration file as the daemon finds it at start: the contents are checked, then every
// entry is decoded into a record of its kind, as the restore does before it trusts a record.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Server/core/apps/AppSession.h"
#include "Server/core/apps/StateRestoration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto top = restoration::decode(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!top) return 0;
    for (bool peripheral : {false, true}) {
        auto it = top->find(peripheral ? restoration::kPeripheralSessions : restoration::kCentralSessions);
        if (it == top->end()) continue;
        for (const auto& [key, value] : *it->second.asDictionary()) {
            std::string bytes(value.asData()->begin(), value.asData()->end());
            if (peripheral) {
                PeripheralSession record(nullptr, 1);
                (void)record.decodeRestoreState(bytes);
            } else {
                CentralSession record(nullptr, true);
                (void)record.decodeRestoreState(bytes);
            }
        }
    }
    return 0;
}
