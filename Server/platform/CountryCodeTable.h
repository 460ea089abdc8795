#pragma once

#include <cstdint>
#include <string>

// Country code to LE transmit-power settings, from the system's "countryCodes.plist": a
// dictionary of upper-case country codes, each a dictionary with "CC" (integer) and "LEFlag"
// (boolean). The file is read on every lookup.
class CountryCodeTable {
  public:
    static std::string path();
    // False (outputs untouched) when the file cannot be read; otherwise true, with the entry's
    // values, or cc 0 and leFlag true for a code the file lacks.
    bool lookup(const std::string& countryCode, int32_t& cc, bool& leFlag);
};

namespace CountryCodes {
CountryCodeTable* instance();
}
