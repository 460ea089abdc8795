// Signature blobs, provisioning profiles and detached signatures come inside files that anyone
// may hand to the installer: the input is decoded as each of the three envelopes; an accepted
// one is encoded again and its signed portion taken, and its entitlements are read as the
// verifier reads them.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/codesign/CodeSignature.h"
#include "platform/plist/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace platform::codesign;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (uint32_t magic : {kSignatureMagic, kProfileMagic, kDetachedMagic}) {
        auto envelope = Envelope::decode(bytes, magic);
        if (!envelope) continue;
        (void)envelope->encode();
        (void)envelope->signedPortion();
        (void)envelope->findAll(Tag::Certificate);
        if (const std::string* entitlements = envelope->find(Tag::Entitlements))
            (void)platform::plist::parse(*entitlements);
    }
    return 0;
}
