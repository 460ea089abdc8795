// LE key maps from keychain values: the bytes before the first NUL are the local item's value
// data, the rest the synchronised item's. Each type is taken from the first copy whose value
// fits the type's length, as loading does; the map then fills a stack key record, answers an
// LTK request and derives a classic key. Nothing may read past a value, and no value of the
// wrong length may reach the map.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Server/pairing/KeychainStore.h"
#include "Server/pairing/LeSecurityManager.h"
#include "stack/le/le_security.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const size_t split = all.find('\0');
    const std::string_view localData = all.substr(0, split);
    const std::string_view syncedData = split == std::string_view::npos ? std::string_view() : all.substr(split + 1);
    const auto local = BTKCItemDictionary(localData);
    const auto synced = BTKCItemDictionary(syncedData);
    LeSecurityKeyMap map;
    for (int type : kLeKeyWriteOrder) {
        for (const auto* dictionary : {local ? &*local : nullptr, synced ? &*synced : nullptr}) {
            if (!dictionary) continue;
            const auto* bytes = BTKCLEValueIn(*dictionary, type);
            if (!bytes || !leKeyValueFits(type, bytes->size())) continue;
            map.set(type, bytes->data(), static_cast<uint32_t>(bytes->size()));
            break;
        }
    }
    for (const auto& [type, value] : map.keys())
        if (!leKeyValueFits(type, value.length())) std::abort();
    LE_SECURITY_KEYS keys{};
    LeSecurityManager::fillStackKeys(map, keys);
    uint8_t keySize = 0, keyType = 0;
    (void)LeSecurityManager::matchLocalLtk(map, std::array<uint8_t, 8>{}, 0, &keySize, &keyType);
    OI_UINT8 linkKey[16], ltkType = 0xFF;
    if (LE_Security_DeriveLinkKeyForAddress(linkKey, &ltkType, &keys) == OI_OK &&
        ltkType != LE_KEY_SC_UNAUTHENTICATED && ltkType != LE_KEY_SC_AUTHENTICATED)
        std::abort();
    return 0;
}
