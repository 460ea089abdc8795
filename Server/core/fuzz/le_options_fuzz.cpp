// The scan options and advertising requests an LE app sends: the input is a message body as
// the messaging layer decodes it (any value, nested at will), read as the options of a scan
// and as the arguments of an advertising request, once with every right and once with none,
// since the rights decide which keys are read at all.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Server/core/messaging/LeScanOptions.h"
#include "platform/tavel/Wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace platform::tavel;
    std::vector<int> fds;
    Object value;
    std::string error;
    if (!wire::decode(data, size, fds, value, error)) return 0;
    for (const LeOptionRights& rights :
         {LeOptionRights{0, false, false, false}, LeOptionRights{2, true, true, true}}) {
        LeScanOptions scan;
        (void)parseScanOptions(rights, value, scan);
        AdvertisingData advertising;
        (void)parseAdvertisingRequest(rights, value, advertising);
        (void)advertisementToTavel(advertising, scan.services, rights.accessLevel, rights.mfgDataScanner);
    }
    return 0;
}
