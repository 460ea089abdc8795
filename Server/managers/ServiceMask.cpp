#include "Server/managers/ServiceMask.h"

const char* serviceMaskName(uint32_t mask) {
    switch (mask) {
        case 0x1:
            return "Handsfree";
        case 0x2:
            return "Phonebook";
        case 0x8:
            return "Remote";
        case 0x10:
            return "A2DP";
        case 0x20:
            return "HID";
        case 0x80:
            return "WirelessRulo";
        case 0x100:
            return "Network (Server)";
        case 0x200:
            return "MAP";
        case 0x800:
            return "Gaming";
        case 0x1000:
            return "Network (Client)";
        case 0x2000:
            return "Braille";
        case 0x4000:
            return "Passive Multi Stream";
        case 0x8000:
            return "GATT (Client)";
        case 0x10000:
            return "LE Audio";
        case 0x20000:
            return "WirelessRuloSink";
        default:
            return "Unknown";
    }
}

std::string serviceMaskToString(uint32_t mask) {
    std::string out;
    for (int bit = 0; bit <= 30; ++bit) {
        uint32_t b = 1u << bit;
        if (!(mask & b)) continue;
        out += '"';
        out += serviceMaskName(b);
        out += "\" ";
    }
    return out.empty() ? "None" : out;
}
