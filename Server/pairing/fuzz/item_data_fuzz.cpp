// The value data of a keychain item is read back from a store other code (or an earlier
// release) may have written: the bytes are taken as an item's value data, and every lookup the
// keychain store makes in it (classic texts, LE values in and beside the encryption
// sub-dictionaries, a root's "KEY") is made; a dictionary that reads must also write as XML,
// and that XML must read and write again unchanged. (The first XML need not equal the input:
// XML holds a set as an array.)

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Server/pairing/KeychainStore.h"
#include "platform/plist/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto dictionary = BTKCItemDictionary(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!dictionary) return 0;
    size_t seen = 0;
    for (const char* key : {"Pincode", "LinkKey", "LinkKeyType", "LocalAddress", "QuaspAccIRK",
                            "QuaspAccEncKey", "QuaspAccKey", "QuaspAccHint", "QuaspAccRachet"}) {
        auto it = dictionary->find(key);
        if (it != dictionary->end() && it->second.asString()) seen += it->second.asString()->size();
    }
    for (int type = -1; type <= 17; ++type)
        if (const auto* bytes = BTKCLEValueIn(*dictionary, type)) seen += bytes->size();
    auto key = dictionary->find("KEY");
    if (key != dictionary->end() && key->second.asData()) seen += key->second.asData()->size();
    (void)seen;
    auto xml = platform::plist::serialize(platform::Value(*dictionary), platform::plist::Format::XML);
    if (!xml) return 0;  // e.g. a date outside what XML can hold
    auto again = BTKCItemDictionary(*xml);
    if (!again) std::abort();
    auto xmlAgain = platform::plist::serialize(platform::Value(*again), platform::plist::Format::XML);
    if (!xmlAgain || *xmlAgain != *xml) std::abort();
    return 0;
}
