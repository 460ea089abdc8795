/*
 * Builds one fixed property-list value on first use and caches its XML and binary encodings, so
 * all timings in a process share the same input. The contents depend only on the loop index, with
 * no clock or random source, so separate programs build equal documents. Asking for the encoded
 * bytes builds the value too, so callers need no setup order.
 */
#pragma once

// The document both property-list benchmarks time.

#include <cstdint>
#include <string>

#include "platform/plist/PropertyList.h"

namespace benchdoc {

using platform::Date;
using platform::Value;
using platform::plist::Format;
namespace plist = platform::plist;

// A few thousand records of the shape the system keeps (app records with identifiers,
// versions, flags, dates, small blobs, nested lists), plus text with non-ASCII characters.
inline const Value& document() {
    static const Value doc = [] {
        Value::Array records;
        for (int i = 0; i < 6000; ++i) {
            std::string id = "com.zelko.app" + std::to_string(i);
            Value::Array caps;
            // The names wrap at 37, so lists overlap between records: record 35 gets capabilities
            // 35, 36, 0, 1 and 2.
            for (int k = 0; k < 5; ++k) caps.push_back("capability-" + std::to_string((i + k) % 37));
            records.push_back(Value::dictionary({
                {"CFBundleIdentifier", id},
                {"CFBundleVersion", std::to_string(i % 100) + "." + std::to_string(i % 7)},
                {"DisplayName", "Anwendung \u00fcber Stra\u00dfe " + std::to_string(i)},
                {"InstallDate", Date{700000000.0 + i}},
                {"ItemID", int64_t(i) * 7919},
                {"SizeOnDisk", uint64_t(i) * 4096 + 17},
                {"Score", i * 0.25},
                {"IsPlaceholder", i % 3 == 0},
                {"Signature", Value::data(std::string(32 + i % 32, static_cast<char>(i)))},
                {"Capabilities", Value(caps)},
                {"Container", Value::dictionary({{"Path", "/var/mobile/Containers/Data/" + id},
                                                 {"Protection", int64_t(i % 4)}})},
            }));
        }
        return Value::dictionary({{"records", Value(records)}, {"version", 3}});
    }();
    return doc;
}

inline const std::string& encoded(Format f) {
    // The first call makes both encodings, whichever form is asked for, so take the reference
    // before a timed loop.
    static const std::string xml = *plist::serialize(document(), Format::XML);
    static const std::string binary = *plist::serialize(document(), Format::Binary);
    return f == Format::XML ? xml : binary;
}

}  // namespace benchdoc
