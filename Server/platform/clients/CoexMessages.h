#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "Server/managers/StackManager.h"
#include "platform/tavel/Object.h"

// The coexistence manager's messages to the daemon, read into what the daemon hands the
// stack manager and the chipset. Each reader answers the values, or nothing with the line to
// log; a value wider than its field is cut to the field's width.
namespace coex {

// The manager's message numbers.
enum Message : uint64_t {
    kRegister = 1,
    kConnectionConfiguration = 500,
    kAudioConfiguration = 501,
    kLocalDeviceState = 506,
    kAntennaPreferenceReply = 510,
    kAntennaSelection = 511,
    kSetPower = 1406,
    kPreferredRole = 1407,
    kAfhMap = 1408,
    kMwsChannelParameters = 1410,
    kMwsExternalFrameConfig = 1411,
    kMwsSignaling = 1412,
    kWci2Mode = 1413,
    kWci2Trigger = 1414,
    kIgnoredString = 1415,
    kLinkQuality = 1417,
    kSleepMode = 1418,
    kAntennaPreference = 1421,
    kScanFrequencyTable = 1422,
    kDiversityAfhMaps = 1423,
};

// A number of any integer type (a negative one as its two's complement).
std::optional<uint64_t> number(const platform::tavel::Object* value);

template <typename T>
struct Read {
    std::optional<T> value;
    std::string error;  // the log line when there is no value
};

std::optional<std::array<uint8_t, 10>> readAfhMap(const platform::tavel::Object& args);
Read<MwsChannelParameters> readChannelParameters(const platform::tavel::Object& args);
Read<MwsFrameConfig> readExternalFrameConfig(const platform::tavel::Object& args);
Read<MwsSignaling> readSignaling(const platform::tavel::Object& args);
Read<MwsScanFrequencyTable> readScanFrequencyTable(const platform::tavel::Object& args);

struct TwoBytes {
    uint8_t first = 0, second = 0;
};
Read<TwoBytes> readWci2Mode(const platform::tavel::Object& args);
Read<TwoBytes> readWci2Trigger(const platform::tavel::Object& args);

struct LinkQuality {
    uint16_t duration = 0;
    uint8_t eventType = 0;
    uint8_t mode = 0;
    uint16_t rxThreshold = 0;
    uint16_t txThreshold = 0;
    std::optional<BD_ADDR> address;  // set only for a well-formed address text
    // The 8-byte block the chipset takes, little-endian.
    std::array<uint8_t, 8> block() const;
};
Read<LinkQuality> readLinkQuality(const platform::tavel::Object& args);

struct AntennaPreference {
    uint64_t action = 0;
    uint8_t configuration = 0, parameter1 = 0, parameter2 = 0;
};
Read<AntennaPreference> readAntennaPreference(const platform::tavel::Object& args);

// The 48-byte block of the four maps C0B0, C0B1, C1B0, C1B1: entry n is {0, n, map[0..9], 0}.
Read<std::array<uint8_t, 48>> readDiversityMaps(const platform::tavel::Object& args);

}  // namespace coex
