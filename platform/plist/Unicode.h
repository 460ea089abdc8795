#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Encoding helpers shared by the property-list readers and writers.
namespace platform::plist::unicode {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::string_view s);
bool isASCII(std::string_view s);
// Big-endian UTF-16 code units to UTF-8; false on an unpaired surrogate.
bool utf16BEToUTF8(const uint8_t* data, size_t units, std::string& out);
// Valid UTF-8 to UTF-16 code units.
void utf8ToUTF16(std::string_view s, std::vector<uint16_t>& out);

}  // namespace platform::plist::unicode
