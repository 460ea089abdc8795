/*
 * Turns the coexistence manager's messages into fixed-width structures and refuses those whose
 * shape or counts do not fit. The readers look their numbers up by key through field(), which
 * makes a missing or non-numeric entry 0, so a zero in a result may only mean that the key was
 * absent. They keep no state and send nothing on: the result goes back to the caller. The caller
 * has to look at both value and error, because the scan frequency reader can fill both at once.
 */
#include "Server/platform/clients/CoexMessages.h"

#include "Server/managers/DeviceAddress.h"

using platform::tavel::Object;

namespace coex {

// The unsigned reading is tried first, the signed one only when that yields nothing. A null
// pointer gives no number, so the result of a failed key lookup can be passed straight in.
std::optional<uint64_t> number(const Object* value) {
    if (!value) return std::nullopt;
    if (auto u = value->asUInt64()) return u;
    // A stored -1 becomes 2^64-1: a count check refuses it as too large, while a plain 16-bit
    // field receives 65535.
    if (auto i = value->asInt64()) return static_cast<uint64_t>(*i);
    return std::nullopt;
}

namespace {

uint64_t field(const Object& args, const std::string& key) {
    return number(args.get(key)).value_or(0);
}

// Leaves value empty, which is how a caller tells a refusal from a message of zeros.
template <typename T>
Read<T> failed(std::string why) {
    Read<T> r;
    r.error = std::move(why);
    return r;
}

}  // namespace

// Takes the argument itself as the data, not a dictionary holding it. Fewer than ten bytes give
// nothing; bytes after the tenth are ignored.
std::optional<std::array<uint8_t, 10>> readAfhMap(const Object& args) {
    const std::vector<uint8_t>* data = args.asData();
    if (!data || data->size() < 10) return std::nullopt;
    std::array<uint8_t, 10> map{};
    std::copy(data->begin(), data->begin() + 10, map.begin());
    return map;
}

// Only the argument's type is checked. An empty dictionary is accepted and gives parameters that
// are all 0.
Read<MwsChannelParameters> readChannelParameters(const Object& args) {
    if (!args.isDictionary()) return failed<MwsChannelParameters>("Invalid argument for Channel Parameters");
    const std::string p = "kQRBBTSetMWSChannelParameters_";
    MwsChannelParameters c;
    c.channelEnable = static_cast<uint8_t>(field(args, p + "Enable"));
    c.rxCenterFrequency = static_cast<uint16_t>(field(args, p + "RxCenterFrequency"));
    c.txCenterFrequency = static_cast<uint16_t>(field(args, p + "TxCenterFrequency"));
    c.rxChannelBandwidth = static_cast<uint16_t>(field(args, p + "RxChannelBandwidth"));
    c.txChannelBandwidth = static_cast<uint16_t>(field(args, p + "TxChannelBandwidth"));
    c.channelType = static_cast<uint8_t>(field(args, p + "Type"));
    return {c, {}};
}

Read<MwsFrameConfig> readExternalFrameConfig(const Object& args) {
    const std::string p = "kQRBBTSetMWSExternalConfig_";
    const Object* durations = args.get(p + "ExtPeriodDuration");
    const Object* types = args.get(p + "ExtPeriodType");
    const platform::tavel::Array* d = durations ? durations->asArray() : nullptr;
    const platform::tavel::Array* t = types ? types->asArray() : nullptr;
    // The array pointers are dereferenced below, so an absent entry or one of another type has to
    // end here.
    if (!args.isDictionary() || !d || !t) return failed<MwsFrameConfig>("Invalid parameters");
    // The count stays 64 bits wide until it is checked. Cut to 8 bits first, 257 would turn into 1
    // and pass the limit.
    uint64_t periods = field(args, p + "ExtNumPeriods");
    // The structure holds 32 periods: more would not fit the command.
    if (periods > 32)
        return failed<MwsFrameConfig>("Invalid number of periods " + std::to_string(periods) + " (at most 32)");
    // Both arrays must have exactly the declared length, which lets the copy loop index them
    // without tests. Zero periods with two empty arrays is valid.
    if (d->size() != periods)
        return failed<MwsFrameConfig>("Invalid size of the period duration array ( numPeriods: " +
                                      std::to_string(periods) + ", period count " + std::to_string(d->size()) + ")");
    if (t->size() != periods) return failed<MwsFrameConfig>("Invalid size of the period type array");
    MwsFrameConfig c;
    c.frameDuration = static_cast<uint16_t>(field(args, p + "ExtFrameDuration"));
    c.frameSyncAssertOffset = static_cast<uint16_t>(field(args, p + "ExtFrameSyncAssertOffset"));
    c.frameSyncAssertJitter = static_cast<uint16_t>(field(args, p + "ExtFrameSyncAssertJitter"));
    c.periodCount = static_cast<uint8_t>(periods);
    for (size_t i = 0; i < periods; ++i) {
        // An entry that is not a number becomes 0 and keeps its place, so durations and types stay
        // paired by index.
        c.periodDuration[i] = static_cast<uint16_t>(number(&(*d)[i]).value_or(0));
        c.periodType[i] = static_cast<uint8_t>(number(&(*t)[i]).value_or(0));
    }
    return {c, {}};
}

Read<MwsSignaling> readSignaling(const Object& args) {
    // The order here is the order of the values in the structure: "MWSTxAssertOffset" has index 4
    // and lands in values[4]. Moving a key moves its value to another slot without any error.
    static const char* const kKeys[15] = {
        "MWSRxAssertOffset",          "MWSRxAssertJitter",          "MWSRxDeAssertOffset",
        "MWSRxDeAssertJitter",        "MWSTxAssertOffset",          "MWSTxAssertJitter",
        "MWSTxDeAssertOffset",        "MWSTxDeAssertJitter",        "MWSPatternAssertOffset",
        "MWSPatternAssertJitter",     "MWSInactivityAssertOffset",  "MWSInactivityAssertJitter",
        "MWSScanFrequencyAssertOffset", "MWSScanFrequencyAssertJitter", "MWSPriorityAssertOffsetRequest"};
    if (!args.isDictionary()) return failed<MwsSignaling>("Invalid argument for MWS Signaling");
    MwsSignaling s;
    for (int i = 0; i < 15; ++i)
        s.values[i] = static_cast<uint16_t>(field(args, std::string("kQRBBTSetMWSSignaling_") + kKeys[i]));
    return {s, {}};
}

Read<MwsScanFrequencyTable> readScanFrequencyTable(const Object& args) {
    if (!args.isDictionary()) return failed<MwsScanFrequencyTable>("Invalid argument for MWS Scan Frequency Table");
    uint64_t count = field(args, "kQRBBTNumScanFrequencies");
    if (count > 16)
        return failed<MwsScanFrequencyTable>("Invalid number of scan frequencies " + std::to_string(count) +
                                             " (at most 16)");
    const Object* list = args.get("kQRBBTScanFrequencies");
    const platform::tavel::Array* a = list ? list->asArray() : nullptr;
    Read<MwsScanFrequencyTable> r;
    // A mismatch records the error but does not stop the reading, so this result can carry an
    // error and a value together. A count of 3 with two pairs gives the error and a table whose
    // count is 3 and whose third entry is 0.
    if (!a || a->size() != count) r.error = "Number of Scan Frequencies don't match scan freq array sent";
    MwsScanFrequencyTable t;
    t.count = static_cast<uint8_t>(count);
    // Entries the array does not have stay 0: nothing is read past its end.
    for (size_t i = 0; a && i < count && i < a->size(); ++i) {
        const platform::tavel::Array* pair = (*a)[i].asArray();
        // An entry that is not an array leaves its low and high at 0; the pairs after it keep
        // their own index.
        if (!pair) continue;
        // A pair may be short: with one element only low is set, and elements past the second are
        // ignored.
        if (pair->size() > 0) t.low[i] = static_cast<uint16_t>(number(&(*pair)[0]).value_or(0));
        if (pair->size() > 1) t.high[i] = static_cast<uint16_t>(number(&(*pair)[1]).value_or(0));
    }
    r.value = t;
    return r;
}

// The receive setting goes first and the send setting second; TwoBytes has no names to tell them
// apart, so the caller relies on this order.
Read<TwoBytes> readWci2Mode(const Object& args) {
    if (!args.isDictionary()) return failed<TwoBytes>("Invalid argument for WCI-2 mode");
    return {TwoBytes{static_cast<uint8_t>(field(args, "kQRBBTSetWCI2Mode_ReceiveMessage")),
                     static_cast<uint8_t>(field(args, "kQRBBTSetWCI2Mode_SendMessage"))},
            {}};
}

Read<TwoBytes> readWci2Trigger(const Object& args) {
    if (!args.isDictionary()) return failed<TwoBytes>("Invalid argument for WCI-2 message");
    return {TwoBytes{static_cast<uint8_t>(field(args, "kQRBBTTriggerWCI2Message_MessageId")),
                     static_cast<uint8_t>(field(args, "kQRBBTTriggerWCI2Message_Value1"))},
            {}};
}

// The shifts fix the byte order whatever the host's is: a duration of 0x1234 gives the bytes 0x34,
// 0x12. The address is not part of the block and has to be passed on separately.
std::array<uint8_t, 8> LinkQuality::block() const {
    return {static_cast<uint8_t>(duration), static_cast<uint8_t>(duration >> 8), eventType, mode,
            static_cast<uint8_t>(rxThreshold), static_cast<uint8_t>(rxThreshold >> 8),
            static_cast<uint8_t>(txThreshold), static_cast<uint8_t>(txThreshold >> 8)};
}

Read<LinkQuality> readLinkQuality(const Object& args) {
    if (!args.isDictionary()) return failed<LinkQuality>("Invalid argument for LTE Link Quality Mode");
    const std::string p = "kQRBBTSetLinkQuality_";
    LinkQuality q;
    q.duration = static_cast<uint16_t>(field(args, p + "Duration"));
    q.eventType = static_cast<uint8_t>(field(args, p + "EventType"));
    q.mode = static_cast<uint8_t>(field(args, p + "Mode"));
    q.rxThreshold = static_cast<uint16_t>(field(args, p + "RxThreshold"));
    q.txThreshold = static_cast<uint16_t>(field(args, p + "TxThreshold"));
    // An absent or malformed address does not refuse the message: the other fields are still
    // returned and address stays empty.
    if (auto text = args.getString(p + "DeviceAddress")) {
        std::string s(*text);
        BD_ADDR a{};
        if (bdAddrFromString(a, s.c_str())) q.address = a;
    }
    return {q, {}};
}

Read<AntennaPreference> readAntennaPreference(const Object& args) {
    if (!args.isDictionary()) return failed<AntennaPreference>("No arguments passed to antenna preference");
    AntennaPreference a;
    a.action = field(args, "kQRBBTAntennaAction");
    // The check is made on the full 64 bits, so no large number can wrap into the range 0 to 5. A
    // missing action reads as 0 and passes.
    if (a.action > 5) return failed<AntennaPreference>("Invalid antenna action " + std::to_string(a.action));
    a.configuration = static_cast<uint8_t>(field(args, "kQRBBTAntennaConfiguration"));
    a.parameter1 = static_cast<uint8_t>(field(args, "kQRBBTAntennaParam1"));
    a.parameter2 = static_cast<uint8_t>(field(args, "kQRBBTAntennaParam2"));
    return {a, {}};
}

Read<std::array<uint8_t, 48>> readDiversityMaps(const Object& args) {
    if (!args.isDictionary())
        return failed<std::array<uint8_t, 48>>("No arguments passed to set diversity host assisted AFH maps");
    static const char* const kMaps[4] = {"C0B0", "C0B1", "C1B0", "C1B1"};
    std::array<uint8_t, 48> block{};
    for (int n = 0; n < 4; ++n) {
        const std::vector<uint8_t>* map = args.getData(std::string("kQRBBTDiversityChannelMap_") + kMaps[n]);
        // All four maps are needed; one that is missing or shorter than ten bytes refuses the
        // whole message, and no partly filled block is returned.
        if (!map || map->size() < 10) return failed<std::array<uint8_t, 48>>("Invalid diversity channel maps");
        // Each entry takes exactly 12 bytes: a zero, the map's index, then ten map bytes. For n =
        // 2 these are bytes 24 to 35, and the fourth entry ends at byte 47.
        block[12 * n] = 0;
        block[12 * n + 1] = static_cast<uint8_t>(n);
        std::copy(map->begin(), map->begin() + 10, block.begin() + 12 * n + 2);
    }
    return {block, {}};
}

}  // namespace coex
