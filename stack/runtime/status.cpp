// Status names and texts.

#include "stack/runtime/status.h"

#include <algorithm>
#include <atomic>

#include "stack/runtime/fatal.h"
#include "stack/runtime/status_names.h"

namespace {

// Slot 0 starts with the built-in name lookup. Hooks are added at the first empty slot, so the
// used slots stay contiguous from the front.
std::atomic<OI_STATUS_TEXT_HOOK> g_hooks[OI_STATUS_TEXT_HOOK_COUNT] = {{OI_StatusName}, {}, {}, {}, {}};

// One buffer per thread: the text must be used before the next call on the same thread.
thread_local char t_defaultText[22];

}  // namespace

const char* OI_StatusName(OI_STATUS status) {
    const OI_STATUS_NAME_ENTRY* begin = OI_StatusNameTable;
    const OI_STATUS_NAME_ENTRY* end = OI_StatusNameTable + OI_StatusNameTableSize;
    // The binary search needs the table sorted by ascending code. It yields the first entry not
    // below status, which may belong to a higher code, hence the equality check that follows.
    const OI_STATUS_NAME_ENTRY* it =
        std::lower_bound(begin, end, status, [](const OI_STATUS_NAME_ENTRY& e, OI_STATUS s) { return e.code < s; });
    return it != end && it->code == status ? it->name : nullptr;
}

OI_UINT16 OI_StatusName_Count(void) { return OI_StatusNameTableSize; }

void OI_StatusText_ResetHooks(void) {
    g_hooks[0].store(OI_StatusName);
    for (size_t i = 1; i < OI_STATUS_TEXT_HOOK_COUNT; ++i) g_hooks[i].store(nullptr);
}

OI_BOOL OI_StatusText_AddHook(OI_STATUS_TEXT_HOOK hook) {
    for (auto& slot : g_hooks) {
        OI_STATUS_TEXT_HOOK expected = nullptr;
        // Adding a hook that is already registered succeeds without taking a second slot.
        if (slot.load() == hook) return TRUE;
        // The exchange succeeds only while the slot is still empty, so of two threads racing for
        // it one wins and the other moves on to the next slot.
        if (slot.compare_exchange_strong(expected, hook)) return TRUE;
    }
    return FALSE;
}

const char* OI_StatusText(OI_STATUS status) {
    if (OI_IsInternalBuild()) {
        for (auto& slot : g_hooks) {
            OI_STATUS_TEXT_HOOK hook = slot.load();
            // An empty slot ends the search, because nothing can be registered behind it.
            if (!hook) break;
            const char* text = hook(status);
            if (text) return text;
        }
    }
    return OI_StatusText_Default(status);
}

const char* OI_StatusText_Default(OI_STATUS status) {
    if (status == OI_OK) return "OI_OK";
    if (status == OI_STATUS_NONE) return "OI_STATUS_NONE";
    // Written from the end: the digits, " STATUS ", then the range's prefix.
    char* buf = t_defaultText;
    // The 22 bytes hold a three-letter prefix, the eight characters of the word, ten digits and
    // the terminator. For example 10050, if above OI_MAX_QN5_STATUS_VAL, becomes "APP STATUS
    // 10050".
    int pos = sizeof t_defaultText - 1;
    buf[pos] = '\0';
    unsigned v = status;
    do {
        buf[--pos] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    static const char kWord[] = " STATUS ";
    pos -= sizeof kWord - 1;
    std::copy(kWord, kWord + sizeof kWord - 1, buf + pos);
    const char* prefix = status <= OI_MAX_QN5_STATUS_VAL ? "QN5" : status < 10000 ? "" : "APP";
    for (int n = static_cast<int>(std::char_traits<char>::length(prefix)); n > 0; --n) buf[--pos] = prefix[n - 1];
    return buf + pos;
}
