// Extended Inquiry Response data comes over the air from any device in range: the input fills
// an EIR block (cut or zero-padded to its 240 bytes, in a buffer of exactly that size so a read
// past it is caught) that is searched for names, every element type and service UUIDs.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "stack/classic/devmgr_eir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto block = std::make_unique<OI_BYTE[]>(OI_EIR_BLOCK_SIZE);
    std::memset(block.get(), 0, OI_EIR_BLOCK_SIZE);
    std::memcpy(block.get(), data, size < OI_EIR_BLOCK_SIZE ? size : OI_EIR_BLOCK_SIZE);
    const OI_CHAR* name = nullptr;
    OI_UINT8 length = 0, complete = 0;
    (void)OI_DEVMGR_GetEirLocalName(block.get(), &name, &length, &complete);
    for (unsigned type = 0; type < 256; ++type) {
        const OI_BYTE* element = nullptr;
        (void)OI_DEVMGR_GetEirElement(block.get(), static_cast<OI_UINT8>(type), &length, &element);
    }
    OI_UINT32 certainty = 0;
    for (OI_UINT32 uuid : {0x110Bu, 0x111Fu, 0x12345678u})
        (void)OI_DEVMGR_EirContainsUuid(block.get(), uuid, &certainty);
    return 0;
}
