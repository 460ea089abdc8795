/*
 * Checks the stack's own print engine and the log layer built on it. The engine formats into an
 * OI_STRBUF, fixed or growable, and adds conversions for addresses, statuses, hex dumps and
 * encoded text to a subset of those in C, some of which behave differently here. The build kind
 * decides whether a status prints as a name or a number. Log calls run their arguments through the
 * engine first and pass on finished text, which LogCapture hands back as records. Two conversions
 * depend on functions that other layers register.
 */
#include <string.h>

#include <string>
#include <vector>

#include "stack/runtime/debug.h"
#include "stack/runtime/seams.h"
#include "testing/stack/runtime_fixture.h"

using runtime_test::LogCapture;
using runtime_test::RuntimeTest;

namespace {

// Status and text are kept together because a failed format still leaves the text written before
// the error.
struct Formatted {
    OI_STATUS status;
    std::string text;
};

// The static storage is reused, so the text is copied out before returning. The copy goes by
// b.length instead of stopping at a terminator, so it holds exactly what the engine counted.
// Nothing checks the arguments against the format; a test must pass the types its conversions
// read.
Formatted fmt(const char* format, ...) {
    static char storage[OI_DEBUG_BUFFER_SIZE];
    OI_STRBUF b;
    OI_StrBuf_InitFixed(&b, storage, sizeof storage);
    va_list args;
    va_start(args, format);
    OI_STATUS st = OI_StrBuf_VPrintf(&b, format, args);
    va_end(args);
    return {st, std::string(storage, b.length)};
}

// EXPECT, because ASSERT cannot be used in a function that returns a value. After a failure the
// caller still compares the text.
std::string ok(const Formatted& f) {
    EXPECT_EQ(f.status, OI_OK);
    return f.text;
}

}  // namespace

class PrintEngineTest : public RuntimeTest {};

TEST_F(PrintEngineTest, StackConversions) {
    BD_ADDR addr = {{1, 2, 3, 4, 5, 6}};
    EXPECT_EQ(ok(fmt("addr %:!", &addr)), "addr <private>!");
    // A null address prints the same as a real one, so the output does not tell them apart.
    EXPECT_EQ(ok(fmt("%:", (BD_ADDR*)nullptr)), "<private>");
    EXPECT_STREQ(OI_BDAddrText(&addr), "<private>");

    setInternalBuild(true);
    EXPECT_EQ(ok(fmt("failed: %!", OI_STATUS_OUT_OF_MEMORY)), "failed: OI_STATUS_OUT_OF_MEMORY");
    setInternalBuild(false);
    EXPECT_EQ(ok(fmt("failed: %!", OI_STATUS_OUT_OF_MEMORY)), "failed: QN5 STATUS 106");

    EXPECT_EQ(ok(fmt("%%")), "%");
    EXPECT_EQ(ok(fmt("%B %B", 0, 7)), "FALSE TRUE");
    EXPECT_EQ(ok(fmt("%c%c", 'o', 'k')), "ok");
    // Keeps what follows the last separator, and both the slash and the backslash count as one.
    EXPECT_EQ(ok(fmt("%/", "/a/b\\c.txt")), "c.txt");
    EXPECT_EQ(ok(fmt("%/", "plain")), "plain");
    EXPECT_EQ(ok(fmt("%/", (char*)nullptr)), "(null)");
    // The argument is a colour letter that becomes a terminal escape sequence: R starts bold red,
    // z returns to the defaults.
    EXPECT_EQ(ok(fmt("%[x%[", 'R', 'z')), "\x1b[1;31mx\x1b[0;39;49m");
    EXPECT_EQ(ok(fmt("%[%[%[", 'd', 'L', '0')), "\x1b[1;30m\x1b[0;37m\x1b[0;30m");
    OI_TIME t = {75, 5};
    EXPECT_EQ(ok(fmt("%T", &t)), "75.005");
    // The seconds wrap, so 8192 + 8 prints as 8. Milliseconds are padded to three digits; without
    // that, 5 ms would read as .5.
    t = {8192 + 8, 123};
    EXPECT_EQ(ok(fmt("%T", &t)), "8.123");
    t = {1, 40};
    EXPECT_EQ(ok(fmt("%T", &t)), "1.040");
}

TEST_F(PrintEngineTest, HexDump) {
    std::vector<OI_BYTE> bytes(200);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<OI_BYTE>(i);
    EXPECT_EQ(ok(fmt("[%@]", bytes.data(), 3)), "[00 01 02]");
    std::string all = ok(fmt("%@", bytes.data(), 200));
    // At most 160 bytes are shown: 160 * 3 - 1 characters for the pairs and the spaces between
    // them, plus 4 for the trailing " ...". The last byte shown is number 159, or 9F.
    EXPECT_EQ(all.size(), 160u * 3 - 1 + 4);
    EXPECT_EQ(all.substr(all.size() - 9), "9E 9F ...");
    EXPECT_EQ(ok(fmt("[%@]", bytes.data(), 0)), "[]");
    EXPECT_EQ(ok(fmt("%@", (OI_BYTE*)nullptr, 4)), "(null)");
    // The width has no effect on a hex dump.
    EXPECT_EQ(ok(fmt("%16@", bytes.data(), 2)), "00 01");
    // One more than 32768. The array holds only 200 bytes, so the length has to be rejected before
    // anything is read.
    Formatted tooLong = fmt("x%@", bytes.data(), 32769);
    EXPECT_EQ(tooLong.status, OI_STATUS_INVALID_PARAMETERS);
    EXPECT_STREQ(OI_HexDumpText(bytes.data() + 0xAB, 1), "AB");
}

TEST_F(PrintEngineTest, NumbersAndWidths) {
    // %x differs from C: it prints upper-case digits, eight of them by default, and the width cuts
    // as well as pads. 0x1234 gives 34 with %2x, while 0xAB gives 000000AB with %12x. %b works the
    // same way with 32 digits, so 0xFF with %3b is 111. The decimal conversions treat the width as
    // a minimum, as C does.
    struct Case {
        const char* format;
        long value;
        const char* expected;
    } cases[] = {
        {"%2x", 0x1234, "34"},
        {"%x", 0x1234, "00001234"},
        {"%7x", 0x12345678, "2345678"},
        {"%12x", 0xAB, "000000AB"},
        {"%x", 0xabcdef, "00ABCDEF"},
        {"%#4x", 0xbeef, "0xBEEF"},
        {"%d", -2147483647L - 1, "-2147483648"},
        {"%d", 42, "42"},
        {"%5d", -42, "  -42"},
        {"%05d", -42, "-0042"},
        {"%+d", 5, "+5"},
        {"%+4d", 5, "  +5"},
        {"%+05d", 5, "+0005"},
        {"%u", 4294967295L, "4294967295"},
        {"%5u", 42, "   42"},
        {"%b", 5, "00000000000000000000000000000101"},
        {"%5b", 5, "00101"},
        {"%3b", 0xFF, "111"},
    };
    // The engine reads an int here, so the value is narrowed first: 4294967295 becomes -1, which
    // %u prints as 4294967295 again.
    for (const Case& c : cases) EXPECT_EQ(ok(fmt(c.format, (int)c.value)), c.expected) << c.format;
    EXPECT_EQ(ok(fmt("%ld|%lu|%lx", -5L, 7UL, 0x1FUL)), "-5|7|0000001F");
    // The question mark takes the width from an argument that comes after the value, the reverse
    // of the star in C.
    EXPECT_EQ(ok(fmt("%?b", 5, 4)), "0101");
    // A width over 32 given as an argument is a parameter error; written into the format, as in
    // the next test, it is a format error.
    EXPECT_EQ(fmt("%?b", 5, 33).status, OI_STATUS_INVALID_PARAMETERS);
    std::string p = ok(fmt("%p", (void*)0x1234));
    EXPECT_EQ(p, "0x00001234");
}

TEST_F(PrintEngineTest, FormatErrorsKeepWhatWasWritten) {
    Formatted w = fmt("ab%33d", 1);
    EXPECT_EQ(w.status, OI_STRING_FORMAT_ERROR);
    EXPECT_EQ(w.text, "ab");
    // 32 is the largest width accepted.
    EXPECT_EQ(ok(fmt("%32u", 1)).size(), 32u);
    // %i, %f and %X are valid in C but not here, and a lone percent sign at the end is an error
    // too.
    for (const char* bad : {"before %q after", "before %i", "before %f", "before %X", "before %lp", "before %"}) {
        Formatted f = fmt(bad, 1);
        EXPECT_EQ(f.status, OI_STRING_FORMAT_ERROR) << bad;
        EXPECT_EQ(f.text, "before ") << bad;
    }
}

TEST_F(PrintEngineTest, Strings) {
    EXPECT_EQ(ok(fmt("%s", "hi")), "hi");
    EXPECT_EQ(ok(fmt("%s", (char*)nullptr)), "(null)");
    EXPECT_EQ(ok(fmt("%?s", "hello", 3)), "hel");
    // A count of zero has its own text, but a null pointer is reported as such even when a count
    // is given.
    EXPECT_EQ(ok(fmt("%?s", "hello", 0)), "(empty)");
    EXPECT_EQ(ok(fmt("%?s", (char*)nullptr, 3)), "(null)");
    EXPECT_EQ(ok(fmt("%a", "a\nb\rc")), "a<lf>b<cr>c");
    // With a count, a zero byte does not end the string and is shown like the other control
    // characters.
    EXPECT_EQ(ok(fmt("%?a", "a\0b\n", 4)), "a<null>b<lf>");
    EXPECT_EQ(ok(fmt("%?a", "abc", 0)), "(empty)");
    EXPECT_EQ(ok(fmt("%a", (char*)nullptr)), "(null)");
}

TEST_F(PrintEngineTest, Utf16Text) {
    // h, e-acute, euro sign, U+1F600 as a surrogate pair
    const OI_CHAR16 text[] = {'h', 0x00E9, 0x20AC, 0xD83D, 0xDE00, 0};
    const std::string utf8 = "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    EXPECT_EQ(ok(fmt("%S", text)), utf8);
    // Unlike in C, %ls takes 16-bit units and does the same as %S.
    EXPECT_EQ(ok(fmt("%ls", text)), utf8);
    // The count is in 16-bit units, not output bytes: two units give three bytes here.
    EXPECT_EQ(ok(fmt("%?S", text, 2)), "h\xC3\xA9");
    EXPECT_EQ(ok(fmt("%?ls", text, 0)), "(empty)");
    EXPECT_EQ(ok(fmt("%S", (OI_CHAR16*)nullptr)), "(null)");
    // A pair cut by the count: the high surrogate goes out as it stands.
    EXPECT_EQ(ok(fmt("%?S", text, 4)), "h\xC3\xA9\xE2\x82\xAC\xED\xA0\xBD");
}

TEST_F(PrintEngineTest, EncodedText) {
    const OI_BYTE le[] = {'A', 0, 0xE9, 0, 0xAC, 0x20};
    // The length is in bytes even for 16-bit text. The extra argument of the conversion picks the
    // encoding: 1 is UTF-8, 2 little-endian and 3 big-endian UTF-16.
    OI_DEBUG_TEXT_DATA t = {le, sizeof le};
    // Code points up to 0xFF go out as one byte and larger ones as a backslash with six hex
    // digits, so 0x20AC becomes \0020AC.
    EXPECT_EQ(ok(fmt("%~", &t, 2)), "A\xE9\\0020AC");
    const OI_BYTE be[] = {0, 'A', 0xD8, 0x3D, 0xDE, 0x00};
    t = {be, sizeof be};
    // The surrogate pair D83D DE00 is joined into one code point before printing.
    EXPECT_EQ(ok(fmt("%~", &t, 3)), "A\\01F600");
    const OI_BYTE u8[] = {'x', 0xC3, 0xA9, 0xE2, 0x82, 0xAC};
    t = {u8, sizeof u8};
    EXPECT_EQ(ok(fmt("%~", &t, 1)), "x\xE9\\0020AC");
    // An unknown encoding prints nothing and is not an error.
    EXPECT_EQ(ok(fmt("[%~]", &t, 4)), "[]");
}

TEST_F(PrintEngineTest, Utf16Conversion) {
    // The conversion stops in front of the first unit it cannot convert. A high surrogate at the
    // end of the input counts as exhausted, since its partner may still follow; before an ordinary
    // letter it is illegal. Without strict mode, lone surrogates go out as three bytes each. With
    // room for 3, the letter takes one byte and 0x20AC would need three, so none of it is written.
    struct Case {
        std::vector<OI_CHAR16> source;
        size_t room;
        OI_BOOL strict;
        OI_UTF_RESULT result;
        size_t unitsUsed;
        // One literal is split before its b, since the hex escape would otherwise take that letter
        // as a further digit.
        std::string written;
    } cases[] = {
        {{'a', 0x07FF, 0xFFFF}, 16, TRUE, OI_UTF_OK, 3, "a\xDF\xBF\xEF\xBF\xBF"},
        {{'a', 0xD800}, 16, TRUE, OI_UTF_SOURCE_EXHAUSTED, 1, "a"},
        {{'a', 0xD800, 'b'}, 16, TRUE, OI_UTF_SOURCE_ILLEGAL, 1, "a"},
        {{'a', 0xDC00}, 16, TRUE, OI_UTF_SOURCE_ILLEGAL, 1, "a"},
        {{'a', 0xDC00}, 16, FALSE, OI_UTF_OK, 2, "a\xED\xB0\x80"},
        {{'a', 0xD800, 'b'}, 16, FALSE, OI_UTF_OK, 3, "a\xED\xA0\x80" "b"},
        {{'a', 0x20AC}, 3, TRUE, OI_UTF_TARGET_EXHAUSTED, 1, "a"},
        {{0xDBFF, 0xDFFF}, 4, TRUE, OI_UTF_OK, 2, "\xF4\x8F\xBF\xBF"},
    };
    for (const Case& c : cases) {
        std::vector<OI_UINT8> out(c.room);
        const OI_CHAR16* s = c.source.data();
        OI_UINT8* d = out.data();
        OI_UTF_RESULT r = OI_Utf16ToUtf8(&s, c.source.data() + c.source.size(), &d, out.data() + out.size(), c.strict);
        EXPECT_EQ(r, c.result);
        // s and d were moved by the call, so their distance from the start gives what was consumed
        // and produced.
        EXPECT_EQ(static_cast<size_t>(s - c.source.data()), c.unitsUsed);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(d - out.data())), c.written);
    }
}

TEST_F(PrintEngineTest, SNPrintfWritesOneLessThanTheSizeAllows) {
    char buf[8];
    memset(buf, 'z', sizeof buf);
    // A size of 4 yields two characters, one fewer than snprintf would store. The result is the
    // number written, not the length the full text would have needed.
    EXPECT_EQ(OI_SNPrintf(buf, 4, "abc"), 2);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(OI_SNPrintf(buf, 8, "%d", 12), 2);
    EXPECT_STREQ(buf, "12");
    // -1 stands for a null buffer, a size of zero and a format error alike.
    EXPECT_EQ(OI_SNPrintf(nullptr, 8, "x"), -1);
    EXPECT_EQ(OI_SNPrintf(buf, 0, "x"), -1);
    EXPECT_EQ(OI_SNPrintf(buf, 8, "%q"), -1);
}

TEST_F(PrintEngineTest, GrowableBuffer) {
    OI_STRBUF b;
    ASSERT_EQ(OI_StrBuf_Init(&b, 4), OI_OK);
    ASSERT_EQ(OI_StrBuf_Printf(&b, "%s-%d", "a long enough text to grow the buffer twice over", 99), OI_OK);
    EXPECT_STREQ(OI_StrBuf_CStr(&b), "a long enough text to grow the buffer twice over-99");
    // The buffer grows in steps of 32. The 51 characters and their terminator do not fit in 4 + 32
    // = 36 bytes, so the capacity is at least 68.
    EXPECT_EQ((b.capacity - 4) % 32, 0);
    OI_StrBuf_Free(&b);
    EXPECT_EQ(liveAllocations(), 0u);

    ASSERT_EQ(OI_StrBuf_Init(&b, 4), OI_OK);
    OI_MEMMGR_FailAfter(0);
    EXPECT_EQ(OI_StrBuf_Printf(&b, "more than four"), OI_STATUS_OUT_OF_MEMORY);
    // When growing fails, the text that fits stays and is still terminated: three characters in
    // the four bytes available.
    EXPECT_STREQ(OI_StrBuf_CStr(&b), "mor");
    OI_MEMMGR_FailAfter(-1);
    OI_StrBuf_Free(&b);
    OI_MEMMGR_FailAfter(0);
    EXPECT_EQ(OI_StrBuf_Init(&b, 4), OI_STATUS_OUT_OF_MEMORY);
    // After a failed Init the capacity is 0.
    EXPECT_EQ(b.capacity, 0);
}

TEST_F(PrintEngineTest, FixedBufferStopsSilently) {
    char storage[6];
    OI_STRBUF b;
    OI_StrBuf_InitFixed(&b, storage, sizeof storage);
    // A fixed buffer cannot grow, and the status stays OK when text is lost, so a caller cannot
    // detect the cut from the result. Six bytes hold five characters and the terminator.
    EXPECT_EQ(OI_StrBuf_Printf(&b, "%s%d", "abcd", 1234), OI_OK);
    EXPECT_STREQ(OI_StrBuf_CStr(&b), "abcd1");
}

TEST_F(PrintEngineTest, TextHelpers) {
    struct Case {
        const char* (*fn)(OI_UINT8);
        OI_UINT8 value;
        const char* text;
    } cases[] = {
        {OI_EncryptionModeText, 0, "Encryption off"}, {OI_EncryptionModeText, 1, "Encryption E0 enabled"},
        {OI_EncryptionModeText, 2, "Encryption AES_CCM enabled"}, {OI_EncryptionModeText, 3, "unknown"},
        {OI_LinkTypeText, 0, "SCO"}, {OI_LinkTypeText, 1, "ACL"}, {OI_LinkTypeText, 2, "eSCO"},
        {OI_LinkTypeText, 3, "unknown"}, {OI_LinkModeText, 0, "active"}, {OI_LinkModeText, 1, "hold"},
        {OI_LinkModeText, 2, "sniff"}, {OI_LinkModeText, 9, "unknown"}, {OI_RoleText, 0, "MASTER"},
        {OI_RoleText, 1, "SLAVE "}, {OI_RoleText, 7, "unknown"},
    };
    // Values outside a table give "unknown". The slave text carries a trailing space, which makes
    // it as long as "MASTER".
    for (const Case& c : cases) EXPECT_STREQ(c.fn(c.value), c.text);
}

class StackLogTest : public RuntimeTest {};

TEST_F(StackLogTest, HandlesAndCategories) {
    EXPECT_STREQ(OI_Log_HandleCategory(OI_Log_GetHandle(86)), "Stack.ALL");
    EXPECT_EQ(OI_Log_GetHandle(200), OI_Log_GetHandle(87));
    // 300 does not fit in a byte and would be cut to 44, a module with a handle of its own. It
    // must land on the unknown handle instead.
    EXPECT_EQ(OI_Log_GetHandle(300), OI_Log_GetHandle(87));
    EXPECT_STREQ(OI_Log_HandleCategory(OI_Log_GetHandle(200)), "Stack.UNKNOWN");
    EXPECT_STREQ(OI_Log_HandleCategory(OI_Log_GetHandle(46)), "Stack.HCI");
    EXPECT_STREQ(OI_Log_HandleCategory(OI_Log_GetHandle(85)), "Stack.TSAlgorithm");
    EXPECT_NE(OI_Log_GetHandle(44), OI_Log_GetHandle(45));
    EXPECT_STREQ(OI_Debug_ModuleName(45), "DEVMGR");
    // The name lookup returns null past its last entry, while the handle lookup falls back to a
    // shared handle.
    EXPECT_EQ(OI_Debug_ModuleName(88), nullptr);
}

TEST_F(StackLogTest, IdiomFormats) {
    LogCapture log;
    OI_LOG_ERROR(OI_MODULE_HCI, OI_HCI_CMD_QUEUE_FULL, "queue full %d", 3);
    OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP, "plain");
    OI_DBGPRINT(OI_MODULE_DEVMGR, "hello %s", "there");
    OI_Printf("printed %d", 1);
    auto r = log.records();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].category, "Stack.HCI");
    EXPECT_EQ(r[0].level, OI_LOG_LEVEL_ERROR);
    // The record's format is this fixed wrapper, and the text is what the engine made of the
    // caller's format. A status adds the second part.
    EXPECT_EQ(r[0].format, "%{public}s (status=%{bluetooth:OI_STATUS}u)");
    EXPECT_EQ(r[0].text, "queue full 3");
    EXPECT_EQ(r[0].status, 611);
    EXPECT_EQ(r[1].format, "%{public}s");
    EXPECT_FALSE(r[1].hasStatus);
    EXPECT_EQ(r[2].format, " %{public}s");
    EXPECT_EQ(r[2].level, OI_LOG_LEVEL_DEFAULT);
    EXPECT_EQ(r[2].text, "hello there");
    // OI_Printf takes no module, so its output goes to the unknown category.
    EXPECT_EQ(r[3].category, "Stack.UNKNOWN");
    EXPECT_EQ(r[3].format, "%{public}s");
    EXPECT_EQ(r[3].text, "printed 1");
}

TEST_F(StackLogTest, BadFormatsAreLoggedAsTheirErrorText) {
    LogCapture log;
    OI_LOG_ERROR(OI_MODULE_HCI, OI_STATUS_NONE, "oops %q");
    OI_Printf("bad %33d", 1);
    auto r = log.records();
    ASSERT_EQ(r.size(), 2u);
    // The engine reports the same error for both formats, but the two entry points word it
    // differently: the log macro quotes the format, OI_Printf also gives the status. The record
    // keeps the status the caller passed.
    EXPECT_EQ(r[0].text, "Bad format string in debug output: \"oops %q\"");
    EXPECT_EQ(r[0].status, OI_STATUS_NONE);
    EXPECT_EQ(r[1].text, "Invalid parameter in debug output QN5 STATUS 115 \"bad %33d\"");
}

TEST_F(StackLogTest, LongMessagesAreCut) {
    LogCapture log;
    std::string big(5000, 'x');
    OI_DBGPRINT(OI_MODULE_HCI, "%s", big.c_str());
    // The remaining 905 characters are dropped without an error.
    EXPECT_EQ(log.records().at(0).text.size(), 4095u);
}

namespace {
int g_captures = 0;
OI_STATUS g_captureResult = OI_OK;
bool g_bound = false;
OI_BOOL ensureDriver() { return g_bound ? TRUE : FALSE; }
OI_STATUS trigger(OI_UINT32 arg) {
    EXPECT_EQ(arg, 0u);
    ++g_captures;
    return g_captureResult;
}
}  // namespace

TEST_F(StackLogTest, AssertionAsksTheDriverForACaptureAndGoesOn) {
    g_captures = 0;
    g_captureResult = OI_OK;
    g_bound = false;
    LogCapture log;
    OI_AssertCapture();
    // With no driver set, the call logs this and returns without reaching the trigger.
    EXPECT_TRUE(log.contains("BT driver not ready yet!, skipping"));

    OI_SEAM_DRIVER driver = {ensureDriver, trigger};
    OI_Seam_SetDriver(&driver);
    g_bound = true;
    struct Case {
        OI_STATUS result;
        bool printed;
    } cases[] = {{OI_OK, false}, {OI_STATUS_NOT_IMPLEMENTED, false}, {OI_HCITRANS_IO_ERROR, true}};
    for (const Case& c : cases) {
        // Cleared on each pass, so that a message from an earlier result cannot satisfy the check.
        log.clear();
        g_captureResult = c.result;
        OI_AssertCapture();
        // A driver that does not implement the capture is passed over quietly; the I/O error,
        // status 1205, is reported.
        EXPECT_EQ(log.contains("Calling HciDriver_t::triggerCapture failed with status QN5 STATUS 1205"), c.printed);
    }
    // One per table entry; the call made before the driver was set did not count.
    EXPECT_EQ(g_captures, 3);
}

namespace {
struct LeUuid {
    OI_UINT8 len;
    OI_UINT8 value[16];
};
// Copies the bytes in stored order and returns how many are valid, which tells the engine how much
// to print. len must not exceed 16, the size of dest.
OI_UINT8 uuidToBytes(OI_UINT8 dest[16], const void* record) {
    const LeUuid* u = static_cast<const LeUuid*>(record);
    for (OI_UINT8 i = 0; i < u->len; ++i) dest[i] = u->value[i];
    return u->len;
}
// Appends to the buffer the engine is formatting into, so the output lands in the middle of the
// running text.
void printElement(OI_STRBUF* b, const void* element, OI_UINT8 indent) {
    OI_StrBuf_Printf(b, "<uint%d>%d</uint>", indent, *static_cast<const int*>(element));
}
}  // namespace

TEST_F(PrintEngineTest, ConversionsOfOtherLayers) {
    LeUuid u = {2, {0x18, 0x0D}};
    int element = 7;
    // An unregistered conversion prints nothing and the format still succeeds.
    EXPECT_EQ(ok(fmt("[%*][%^]", &u, &element)), "[][]");  // nothing registered yet
    OI_Seam_SetUuidToBytes(uuidToBytes);
    OI_Seam_SetDataElementPrint(printElement);
    EXPECT_EQ(ok(fmt("%*", &u)), "180D");
    EXPECT_EQ(ok(fmt("%^", &element)), "<uint0>7</uint>");
    // Null is caught before the registered functions are called; both would dereference it.
    EXPECT_EQ(ok(fmt("%* %^", (void*)nullptr, (void*)nullptr)), "(null) (null)");
}
