/*
 * Keeps one log handle and one name for each LogCategory in two arrays indexed by the enum's
 * value. A load-time constructor fills the handles, and logHandle asks for the same creation
 * again, so a caller that runs earlier during static initialisation still gets a handle. After
 * that the arrays are only read.
 */
#include "Server/platform/LogCategories.h"

#include <mutex>

namespace {

// Must stay in the order of LogCategory: the static_assert catches a wrong count, but not two
// swapped names.
const char* const kNames[] = {
    "Server.A2DP",    "Server.HXLP",         "Server.Accessory",    "Server.Audio",
    "Server.Core",    "Server.Discovery",    "Server.Handsfree",    "Server.LE",
    "Server.LE.GATT", "Server.LE.Scan",      "Server.ScalablePipe", "Server.Remote",
    "Server.SDP",     "Server.Security",     "Server.Telephony",    "Server.Tavel",
    "Server.PipeMgr", "Server.QuaspPairing", "Server.L2CAPChannel", "Server.Phonebook",
    "bluetooth",      "Server.HID",          "Server.Braille",
};
static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<size_t>(LogCategory::Count));

platform::log::Log* g_handles[static_cast<size_t>(LogCategory::Count)];
std::once_flag g_once;

__attribute__((constructor)) void createLogCategoriesAtLoad() {
    createLogCategories();
}

}  // namespace

void createLogCategories() {
    std::call_once(g_once, [] {
        for (size_t i = 0; i < static_cast<size_t>(LogCategory::Count); ++i) {
            // The regional logger has "bluetooth" for both its subsystem and category.
            const char* subsystem =
                i == static_cast<size_t>(LogCategory::Privacy) ? "bluetooth" : kBluetoothLogSubsystem;
            g_handles[i] = platform::log::create(subsystem, kNames[i]);
        }
    });
}

platform::log::Log* logHandle(LogCategory category) {
    createLogCategories();
    size_t i = static_cast<size_t>(category);
    // Count itself, or a value cast from outside the enum, gives null instead of reading past the
    // array.
    return i < static_cast<size_t>(LogCategory::Count) ? g_handles[i] : nullptr;
}

const char* logCategoryName(LogCategory category) {
    size_t i = static_cast<size_t>(category);
    return i < static_cast<size_t>(LogCategory::Count) ? kNames[i] : "";
}
