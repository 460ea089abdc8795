/*
 * Answers a country code with two LE radio settings read from a property list on disk. Each lookup
 * reads and parses the file anew, so no parsed table is kept between calls and an edited file
 * counts from the next lookup on. A table that cannot be used makes the lookup fail, while a code
 * the table lacks succeeds with defaults.
 */
#include "Server/platform/CountryCodeTable.h"

#include <cctype>
#include <limits>

#include "Server/platform/LogCategories.h"
#include "platform/paths/paths.h"
#include "platform/plist/FileIO.h"
#include "platform/plist/PropertyList.h"

namespace {

// A shipped file, but read like any file: well beyond the size of one table it is refused.
constexpr size_t kMaxFileSize = 1 << 20;

platform::log::Log* coreLog() {
    return logHandle(LogCategory::Core);
}

}  // namespace

std::string CountryCodeTable::path() {
    return platform::paths::resolve("/Library/Application Support/Kavrix/countryCodes.plist");
}

bool CountryCodeTable::lookup(const std::string& countryCode, int32_t& cc, bool& leFlag) {
    std::optional<platform::Value> table;
    auto bytes = platform::plist::readWholeFile(path(), nullptr, kMaxFileSize);
    // Unreadable, unparsable and non-dictionary files all leave by the branch below, before either
    // output is written.
    if (bytes) table = platform::plist::parse(*bytes);
    if (!table || !table->isDictionary()) {
        platform::log::logError(coreLog(), "countryCodes mapping file is empty");
        return false;
    }
    std::string code;
    // toupper is undefined for negative values, which a plain char can hold, hence the inner cast;
    // "us" is looked up as "US".
    for (char c : countryCode) code.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    const auto* entries = table->asDictionary();
    auto it = entries->find(code);
    if (it == entries->end()) {
        platform::log::logDefault(coreLog(), "Country Code not found. Set CC & LEFlag to defaults.");
        cc = 0;
        leFlag = true;
        return true;
    }
    // Only an integer counts as "CC" and only a boolean as "LEFlag"; anything else reads as absent.
    cc = 0;
    // An entry without "LEFlag" ends with false, unlike an unknown code, which gets true.
    leFlag = false;
    if (const auto* entry = it->second.asDictionary()) {
        auto c = entry->find("CC");
        if (c != entry->end() && c->second.isInteger()) {
            int64_t v = c->second.asInt().value_or(0);
            // A value beyond 32 bits, such as 3000000000, leaves cc at 0.
            if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max())
                cc = static_cast<int32_t>(v);
        }
        auto f = entry->find("LEFlag");
        if (f != entry->end() && f->second.isBool()) leFlag = *f->second.asBool();
    }
    platform::log::logDefault(coreLog(), "Update power for Country code: %{public}s\t CC%d\t LEFlag %d", code.c_str(), cc,
                              leFlag ? 1 : 0);
    return true;
}

CountryCodeTable* CountryCodes::instance() {
    // Never deleted, so the pointer stays valid while other statics are destroyed at exit.
    static CountryCodeTable* table = new CountryCodeTable();
    return table;
}
