// A HID device's descriptor list comes from its SDP record, over the air or from the device's
// stored settings: any tree the stored-form parser builds must be walked without reading past
// an element, and the descriptor taken must be the bytes of a text element.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Server/handsfree/HidService.h"
#include "Server/managers/SdpDataElement.h"
#include "stack/runtime/bytestream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0xFFFF) return 0;
    OI_BYTE_STREAM stream;
    OI_ByteStream_InitRead(&stream, data, static_cast<OI_UINT16>(size));
    OI_DATAELEM root{};
    if (!parseSdpDataElement(&stream, &root)) return 0;
    // As the device hands it out: a list's children, or the one element.
    std::vector<OI_DATAELEM> list;
    if ((root.type == OI_DATAELEM_SEQ || root.type == OI_DATAELEM_ALT) && root.value.list)
        list.assign(root.value.list, root.value.list + root.size);
    else
        list.push_back(root);
    std::vector<uint8_t> descriptor;
    if (HidService::reportDescriptorFromList(list, descriptor) && descriptor.size() > size) __builtin_trap();
    freeSdpDataElement(&root);
    return 0;
}
