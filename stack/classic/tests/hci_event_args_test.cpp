// The routing-table entries: a row with fewer parameters than the handler takes calls nothing, a
// full one hands each parameter over in order, numbers narrowed to the argument's type.

#include <gtest/gtest.h>

#include "stack/classic/hci_event_args.h"

namespace {

// Holds what the last handler call received. It lives at file scope because the handlers are plain
// functions used as template arguments, so they have no object to write into. The test replaces it
// before each call, which makes calls a count for that one call.
struct Seen {
    int calls = 0;
    OI_STATUS status = 0;
    const BD_ADDR* addr = nullptr;
    OI_UINT8 small = 0;
    OI_UINT16 wide = 0;
    OI_UINT32 word = 0;
};
Seen seen;

// Its parameter types differ on purpose: a pointer, an 8-bit and a 16-bit number show both the
// order and the narrowing.
void fourArguments(OI_STATUS status, const BD_ADDR* addr, OI_UINT8 small, OI_UINT16 wide) {
    ++seen.calls;
    seen.status = status;
    seen.addr = addr;
    seen.small = small;
    seen.wide = wide;
}
// Returns a status where fourArguments returns nothing, so entry is instantiated for both kinds of
// handler.
OI_STATUS oneArgument(OI_UINT32 word) {
    ++seen.calls;
    seen.word = word;
    return OI_OK;
}

TEST(HciEventArgs, EntryChecksTheCountAndUnpacksInOrder) {
    using hci_event_args::entry;
    const BD_ADDR addr{};
    // The third and fourth values are too wide for their arguments: 0x1FF keeps its low 8 bits,
    // 0xFF, and 0x12345 its low 16, 0x2345. The fifth is surplus for fourArguments.
    const OI_HCI_EVENT_PARAM params[] = {0x1234, reinterpret_cast<OI_HCI_EVENT_PARAM>(&addr), 0x1FF, 0x12345,
                                         0x89ABCDEF};
    struct Case {
        const char* name;
        OI_HCI_EVENT_HANDLER handler;
        OI_UINT16 count;
        int calls;
    } cases[] = {
        {"four arguments, three parameters", entry<fourArguments>, 3, 0},
        {"four arguments, four parameters", entry<fourArguments>, 4, 1},
        {"four arguments, more parameters", entry<fourArguments>, 5, 1},
        {"one argument, none given", entry<oneArgument>, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without the reset the counts would add up over the rows, and the third row would see 2.
        seen = Seen{};
        c.handler(0, params, c.count);
        EXPECT_EQ(seen.calls, c.calls);
    }
    seen = Seen{};
    entry<fourArguments>(0, params, 4);
    EXPECT_EQ(seen.status, 0x1234);
    EXPECT_EQ(seen.addr, &addr);
    EXPECT_EQ(seen.small, 0xFF);
    EXPECT_EQ(seen.wide, 0x2345);
    seen = Seen{};
    // Stepping four elements on makes 0x89ABCDEF the first parameter; it fills 32 bits exactly, so
    // nothing is cut off.
    entry<oneArgument>(0, params + 4, 1);
    EXPECT_EQ(seen.word, 0x89ABCDEFu);
}

}  // namespace
