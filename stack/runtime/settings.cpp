/*
 * Interprets loosely typed preference values as on/off switches, and fetches text settings from
 * the stack's own domain.
 */
#include "stack/runtime/settings.h"

#include <cctype>
#include <string>

#include "platform/prefs/Preferences.h"

bool OI_Setting_IsOn(const platform::Value* v) {
    if (!v) return false;
    if (v->isBool()) return *v->asBool();
    // A number that yields no double counts as 0, so it is off.
    if (v->isNumber()) return v->asDouble().value_or(0) != 0;
    if (const std::string* s = v->asString()) {
        std::string u;
        // The cast to unsigned char is needed because toupper is undefined for negative char
        // values.
        for (char c : *s) u.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        return u == "TRUE" || u == "YES";
    }
    return false;
}

std::optional<std::string> OI_Setting_Text(const char* key) {
    auto v = platform::prefs::copyValue(key, platform::prefs::Domain(OI_STACK_SETTINGS_DOMAIN));
    if (!v || !v->isString()) return std::nullopt;
    return *v->asString();
}
