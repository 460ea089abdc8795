#pragma once

#include <cstdint>
#include <string>

// A pairing code of up to 16 bytes.
struct PinCode {
    uint8_t bytes[16] = {};
    uint8_t length = 0;
    static PinCode fromText(const std::string& text);
    std::string text() const { return std::string(reinterpret_cast<const char*>(bytes), length); }
};

// The quirks of a remote device from the default-PIN database.
struct DeviceDefaults {
    bool pincodePresent = false;
    PinCode pincode;
    bool bit1Present = false;
    bool bit1 = false;
    bool defaultNamePresent = false;
    std::string defaultName;
    bool bit0Present = false;
    bool bit0 = false;
    bool bit2Present = false;
    bool bit2 = false;
    int32_t unfilledNumber = 0;
    std::string unfilledText;
    bool bit3 = false, bit4 = false, bit5 = false;
    int32_t extraDelayBeep = 0;
    bool bit11 = true;
    bool bit6 = false, bit7 = false, bit8 = false;
    int32_t customBitpool = 0;
    int32_t nrLevel = 0;
    bool bit9 = false, bit10 = false;
    int32_t eqSettingID = 0;
    bool bits12To22[11] = {};

    // Flag n of booleanProperties (0 to 22).
    bool flag(int n) const;
    void setFlag(int n, bool on);
    // Bit 22: the device is a car stereo whatever its class says.
    bool isCarStereo() const { return flag(22); }
};
