#include "Server/managers/DeviceDefaults.h"

#include <algorithm>
#include <cstring>

PinCode PinCode::fromText(const std::string& text) {
    PinCode p;
    p.length = static_cast<uint8_t>(std::min<size_t>(text.size(), sizeof p.bytes));
    std::memcpy(p.bytes, text.data(), p.length);
    return p;
}

bool DeviceDefaults::flag(int n) const {
    switch (n) {
        case 0:
            return bit0;
        case 1:
            return bit1;
        case 2:
            return bit2;
        case 3:
            return bit3;
        case 4:
            return bit4;
        case 5:
            return bit5;
        case 6:
            return bit6;
        case 7:
            return bit7;
        case 8:
            return bit8;
        case 9:
            return bit9;
        case 10:
            return bit10;
        case 11:
            return bit11;
        default:
            return n >= 12 && n <= 22 && bits12To22[n - 12];
    }
}

void DeviceDefaults::setFlag(int n, bool on) {
    switch (n) {
        case 0:
            bit0 = on;
            bit0Present = true;
            break;
        case 1:
            bit1 = on;
            bit1Present = true;
            break;
        case 2:
            bit2 = on;
            bit2Present = true;
            break;
        case 3:
            bit3 = on;
            break;
        case 4:
            bit4 = on;
            break;
        case 5:
            bit5 = on;
            break;
        case 6:
            bit6 = on;
            break;
        case 7:
            bit7 = on;
            break;
        case 8:
            bit8 = on;
            break;
        case 9:
            bit9 = on;
            break;
        case 10:
            bit10 = on;
            break;
        case 11:
            bit11 = on;
            break;
        default:
            if (n >= 12 && n <= 22) bits12To22[n - 12] = on;
            break;
    }
}
