#pragma once

// Discovered-device records as text, for the scan tests: the AD fields that differ from a
// cleared record, in a fixed order ("flags=5 uuids=180f,12345678 name2=Watch tx=-12 ...").

#include <string>
#include <vector>

#include "stack/le/le_roles.h"

namespace letest {

std::string hexText(const OI_UINT8* p, size_t n);
// Hex pairs, spaces between them allowed.
std::vector<OI_BYTE> unhexSpaced(const std::string& text);
std::string uuidText(const LE_UUID& u);
std::string recordText(const LE_ADV_REPORT& r);

}  // namespace letest
