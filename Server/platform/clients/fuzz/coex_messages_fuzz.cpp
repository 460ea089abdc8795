// A coexistence manager's message as it reaches the readers: the first byte picks the
// message number, the rest is read as the argument value's wire form (the bytes tavel would
// have decoded), so any shape of arguments reaches every reader. The readers must never read
// past an array or a data blob whatever the counts say.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Server/platform/clients/CoexMessages.h"

using platform::tavel::Object;

namespace {

// A small value grammar: each step takes one byte for the kind and a few for the value.
Object value(const uint8_t*& p, const uint8_t* end, int depth) {
    if (p >= end) return Object();
    uint8_t kind = *p++;
    auto take = [&](size_t n) {
        uint64_t v = 0;
        for (size_t i = 0; i < n && p < end; ++i) v = v << 8 | *p++;
        return v;
    };
    switch (kind % 6) {
        case 0: return Object::uint64(take(8));
        case 1: return Object::int64(static_cast<int64_t>(take(2)) - 0x8000);
        case 2: {
            size_t n = std::min<size_t>(take(1) % 24, static_cast<size_t>(end - p));
            Object d = Object::data(p, n);
            p += n;
            return d;
        }
        case 3: {
            Object a = Object::array();
            size_t n = take(1) % 40;
            for (size_t i = 0; i < n && p < end && depth < 3; ++i) a.append(value(p, end, depth + 1));
            return a;
        }
        case 4: {
            size_t n = std::min<size_t>(take(1) % 20, static_cast<size_t>(end - p));
            Object s = Object::string(std::string(reinterpret_cast<const char*>(p), n));
            p += n;
            return s;
        }
        default: return Object::boolean(take(1) & 1);
    }
}

const char* const kKeys[] = {
    "kQRBBTSetMWSChannelParameters_Enable", "kQRBBTSetMWSExternalConfig_ExtNumPeriods",
    "kQRBBTSetMWSExternalConfig_ExtPeriodDuration", "kQRBBTSetMWSExternalConfig_ExtPeriodType",
    "kQRBBTSetMWSSignaling_MWSRxAssertOffset", "kQRBBTNumScanFrequencies", "kQRBBTScanFrequencies",
    "kQRBBTSetWCI2Mode_ReceiveMessage", "kQRBBTTriggerWCI2Message_MessageId", "kQRBBTSetLinkQuality_Mode",
    "kQRBBTSetLinkQuality_DeviceAddress", "kQRBBTAntennaAction", "kQRBBTAntennaConfiguration",
    "kQRBBTDiversityChannelMap_C0B0", "kQRBBTDiversityChannelMap_C0B1", "kQRBBTDiversityChannelMap_C1B0",
    "kQRBBTDiversityChannelMap_C1B1"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t* p = data + 1;
    const uint8_t* end = data + size;
    Object args;
    if (data[0] & 1) {
        args = Object::dictionary();
        while (p < end) {
            const char* key = kKeys[*p++ % (sizeof kKeys / sizeof kKeys[0])];
            args.set(key, value(p, end, 0));
        }
    } else {
        args = value(p, end, 0);
    }
    coex::readAfhMap(args);
    coex::readChannelParameters(args);
    coex::readExternalFrameConfig(args);
    coex::readSignaling(args);
    coex::readScanFrequencyTable(args);
    coex::readWci2Mode(args);
    coex::readWci2Trigger(args);
    auto q = coex::readLinkQuality(args);
    if (q.value) q.value->block();
    coex::readAntennaPreference(args);
    coex::readDiversityMaps(args);
    return 0;
}
