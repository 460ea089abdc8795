// A controller's link-statistics vendor event as the chipset decoded it: any length, since
// the controller chooses it. The first byte picks the report's kind; a report shorter than
// its layout must be refused, a long one read only within the layout.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Server/platform/clients/MetricRecords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t* report = data + 1;
    size_t length = size - 1;
    std::string out;
    if (data[0] & 1) {
        zelko::metrics::BluetoothQOBFennixLinkInfo r;
        bool built = buildQobFennixLinkInfo(r, report, length);
        if (built != (length >= LinkInfoMetricRecord::kFennixLinkInfoLength)) std::abort();
        if (built && (r.list1_size() != 20 || r.list4_size() != 10)) std::abort();
        r.set_timestamp(1);
        r.SerializeToString(&out);
    } else {
        zelko::metrics::BluetoothQOBAudioLinkInfo r;
        bool built = buildQobAudioLinkInfo(r, report, length);
        if (built != (length >= LinkInfoMetricRecord::kAudioLinkInfoLength)) std::abort();
        if (built && (r.list1_size() != 22 || r.list11_size() != 10)) std::abort();
        r.set_timestamp(1);
        r.SerializeToString(&out);
    }
    return 0;
}
