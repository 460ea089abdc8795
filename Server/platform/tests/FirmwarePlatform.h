#pragma once

#include <string>

#include "Server/platform/Platform.h"

namespace tethrad_test {

// A platform that names the firmware a test sets (none while the text is empty).
struct FirmwarePlatform : Platform {
    std::string text;
    int getFirmwareVersion(std::string& out) override {
        if (text.empty()) return 203;
        out = text;
        return 0;
    }
};

}  // namespace tethrad_test
