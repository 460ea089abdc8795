/*
 * Exercises the support helpers: two kinds of list, the byte stream reader, command chains, the
 * configuration table, time arithmetic, and the parsing and naming functions. Most inputs sit on a
 * boundary, such as an empty list, a stream with too few bytes or a full set of chain slots. The
 * list and chain callbacks report through globals in this file, so a test clears those before it
 * relies on them. Output variables are often preset to a marker value, which shows whether a
 * failing call wrote to them. The owning list tests end by checking that no allocation is left.
 */
#include <string.h>

#include <string>
#include <vector>

#include "stack/runtime/support.h"
#include "testing/stack/runtime_fixture.h"

using runtime_test::LogCapture;
using runtime_test::RuntimeTest;

class SupportTest : public RuntimeTest {};

namespace {
// The link must stay the first member: the list hands back link pointers, and the test casts them
// straight to Item.
struct Item {
    OI_LIST_ELEM link;
    int value;
};
}  // namespace

// AddTail inserts before the element given as its second argument. Passing the head therefore
// appends, because the list is circular, and passing c puts b between a and c.
TEST_F(SupportTest, CircularList) {
    OI_LIST_ELEM head;
    OI_List_Init(&head);
    EXPECT_EQ(OI_List_RemoveHead(&head), nullptr);
    Item a{{}, 1}, b{{}, 2}, c{{}, 3};
    OI_List_AddTail(&a.link, &head);
    OI_List_AddTail(&c.link, &head);
    OI_List_AddTail(&b.link, &c.link);  // before c
    OI_List_Remove(&b.link);
    OI_List_AddTail(&b.link, &c.link);
    std::vector<int> order;
    for (OI_LIST_ELEM* e = head.next; e != &head; e = e->next) order.push_back(reinterpret_cast<Item*>(e)->value);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

    LogCapture log;
    OI_List_Remove(&b.link);
    OI_List_Remove(&b.link);  // no longer linked: logged, nothing changes
    // One record for two calls: the first removal is silent, and only the repeated one is logged.
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].text, "Attempt to delete element not in list");
    EXPECT_EQ(log.records()[0].category, "Stack.SUPPORT");
    EXPECT_EQ(OI_List_RemoveHead(&head), &a.link);
    EXPECT_EQ(OI_List_RemoveHead(&head), &c.link);
    EXPECT_TRUE(OI_List_IsEmpty(&head));
}

namespace {
// Values in the order the free callback received them, which lets a test tell released items from
// merely dropped ones.
std::vector<int> g_freed;
void copyInt(void* d, const void* s, OI_UINT32 n) { memcpy(d, s, n); }
// Reads the value before the memory goes back. The list leaves releasing the copy to this
// callback, so without OI_Free the final count of live allocations would not be zero.
void freeInt(void* item) {
    g_freed.push_back(*static_cast<int*>(item));
    OI_Free(item);
}
// Returning 0 is what makes the sorted insert treat a value as already present.
OI_INT compareInt(const void* a, const void* b) {
    int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}
std::vector<int> items(OI_SLIST* l) {
    std::vector<int> out;
    for (OI_SLIST_NODE* n = OI_SList_First(l); n; OI_SList_Next(&n)) out.push_back(*static_cast<int*>(OI_SList_NodeItem(n)));
    return out;
}
// The index counts from zero and must be below the list's length, since the walk does not check
// for the end.
OI_SLIST_NODE* nodeAt(OI_SLIST* l, int index) {
    OI_SLIST_NODE* n = OI_SList_First(l);
    while (index-- > 0) OI_SList_Next(&n);
    return n;
}
}  // namespace

// Each item is a copy made through copyInt, so the same local v can be inserted repeatedly without
// the nodes sharing it.
TEST_F(SupportTest, SortedListOwnsCopies) {
    g_freed.clear();
    OI_SLIST* l = OI_SList_Create(copyInt, freeInt);
    ASSERT_NE(l, nullptr);
    for (int v : {5, 1, 3, 9, 3}) OI_SList_InsertSorted(l, &v, sizeof v, compareInt);
    EXPECT_EQ(items(l), (std::vector<int>{1, 3, 5, 9}));  // the second 3 is not inserted
    EXPECT_EQ(OI_SList_Count(l), 4u);

    // Index 2 holds 5 in 1, 3, 5, 9; moving it to the front leaves the order of the others
    // unchanged.
    OI_SList_MoveToHead(l, nodeAt(l, 2));
    EXPECT_EQ(items(l), (std::vector<int>{5, 1, 3, 9}));
    int v = 7;
    OI_SList_AddTail(l, &v, sizeof v);
    // Index 4 is the 7 just appended. TRUE sends the item to the free callback, so g_freed
    // receives its first entry.
    OI_SList_RemoveNode(l, nodeAt(l, 4), TRUE);
    EXPECT_EQ(g_freed, (std::vector<int>{7}));
    OI_SList_AddHead(l, &v, sizeof v);
    EXPECT_EQ(*static_cast<int*>(OI_SList_PeekHead(l)), 7);

    // Truncating after the head frees the rest only when asked; the copies go either way.
    OI_SList_Truncate(l, nodeAt(l, 3), FALSE);
    // The list was 7, 5, 1, 3, 9. Index 3 is the node holding 3, and the cut includes it, so 3 and
    // 9 both leave.
    EXPECT_EQ(items(l), (std::vector<int>{7, 5, 1}));
    EXPECT_EQ(OI_SList_Count(l), 3u);
    OI_SList_AddTail(l, &v, sizeof v);  // the tail moved correctly
    EXPECT_EQ(items(l), (std::vector<int>{7, 5, 1, 7}));

    OI_SList_Truncate(l, OI_SList_First(l), FALSE);  // at the head: everything to the free function
    EXPECT_EQ(OI_SList_Count(l), 0u);
    // The first 7 came from RemoveNode and the other four from this truncation, in list order,
    // although FALSE was passed. The 3 and 9 are absent because the earlier cut did not call the
    // callback for them.
    EXPECT_EQ(g_freed, (std::vector<int>{7, 7, 5, 1, 7}));
    OI_SList_Destroy(l);
    OI_SList_Destroy(nullptr);
    // This also covers the 3 and 9, whose copies never reached the free callback.
    EXPECT_EQ(liveAllocations(), 0u);
}

TEST_F(SupportTest, ListWithoutCopyKeepsPointersAndDropsOnAllocationFailure) {
    // With no copy function the list stores the caller's pointer itself, and with no free function
    // it leaves the item alone, so the addresses of local variables can be used here.
    OI_SLIST* l = OI_SList_Create(nullptr, nullptr);
    int a = 1, b = 2;
    OI_SList_AddTail(l, &a, 0);
    // Zero makes the very next allocation fail, and -1 turns the failures off again. AddTail
    // returns nothing to the caller, so the lost item shows only in the count.
    OI_MEMMGR_FailAfter(0);
    OI_SList_AddTail(l, &b, 0);
    OI_MEMMGR_FailAfter(-1);
    EXPECT_EQ(OI_SList_Count(l), 1u);
    EXPECT_EQ(OI_SList_RemoveHead(l, FALSE), &a);
    EXPECT_EQ(OI_SList_RemoveHead(l, FALSE), nullptr);
    EXPECT_EQ(OI_SList_RemoveHead(nullptr, FALSE), nullptr);
    int stranger = 0;
    // A node that was never linked into the list. Removing it or truncating at it must leave the
    // real entry in place, even with freeing requested.
    OI_SLIST_NODE notInList = {&stranger, nullptr};
    OI_SList_AddTail(l, &a, 0);
    OI_SList_RemoveNode(l, &notInList, TRUE);
    OI_SList_Truncate(l, &notInList, TRUE);
    EXPECT_EQ(OI_SList_Count(l), 1u);
    OI_SList_Destroy(l);
    EXPECT_EQ(liveAllocations(), 0u);
}

TEST_F(SupportTest, ByteStreamReadsInOrderAndStopsAtTheEnd) {
    // The first 16 bytes are fields of 1, 2, 3, 4 and 6 bytes, lowest byte first; the last two are
    // left for the short read.
    const OI_BYTE data[] = {0x01, 0x34, 0x12, 0x56, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12,
                            0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0xAA, 0xBB};
    OI_BYTE_STREAM bs;
    OI_ByteStream_InitRead(&bs, data, sizeof data);
    const OI_UINT8 types[] = {OI_BS_UINT8, OI_BS_UINT16, OI_BS_UINT24, OI_BS_UINT32, OI_BS_BDADDR};
    OI_UINT8 u8 = 0;
    OI_UINT16 u16 = 0;
    OI_UINT32 u24 = 0, u32 = 0;
    BD_ADDR addr{};
    ASSERT_EQ(OI_ByteStream_GetTypes(&bs, TRUE, types, 5, &u8, &u16, &u24, &u32, &addr), OI_OK);
    EXPECT_EQ(u8, 0x01);
    EXPECT_EQ(u16, 0x1234);
    EXPECT_EQ(u24, 0x123456u);
    EXPECT_EQ(u32, 0x12345678u);
    // The address is stored in the reverse of its stream order: the stream has 66 first, the
    // structure has 11 first.
    const OI_UINT8 expectAddr[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    EXPECT_EQ(memcmp(addr.addr, expectAddr, 6), 0);
    EXPECT_EQ(bs.position, 16);

    // Two bytes left: a 32-bit field does not fit and is skipped, the 8-bit ones that
    // follow still are read, and the error sticks.
    const OI_UINT8 tail[] = {OI_BS_UINT32, OI_BS_UINT8, OI_BS_UINT8, OI_BS_UINT8};
    OI_UINT32 untouched = 0xDEADBEEF;
    OI_UINT8 x = 0, y = 0, z = 0x77;
    EXPECT_EQ(OI_ByteStream_GetTypes(&bs, TRUE, tail, 4, &untouched, &x, &y, &z), OI_BYTESTREAM_PARSE_ERROR);
    EXPECT_EQ(untouched, 0xDEADBEEFu);
    EXPECT_EQ(x, 0xAA);
    EXPECT_EQ(y, 0xBB);
    EXPECT_EQ(z, 0x77);
    // The skipped 32-bit field took no bytes, so the two 8-bit reads advanced the position from 16
    // to 18, the end. The third found nothing and left z alone.
    EXPECT_EQ(bs.position, sizeof data);
    const OI_UINT8 none[] = {OI_BS_UINT8};
    // No field is requested, so the error can only come from the earlier failed read.
    EXPECT_EQ(OI_ByteStream_GetTypes(&bs, TRUE, none, 0), OI_BYTESTREAM_PARSE_ERROR);
}

TEST_F(SupportTest, ByteStreamBigEndianBytesAndUuid) {
    // With FALSE the highest byte comes first and the address keeps its stream order. The fields
    // take 2, 6, 16 and 3 bytes, which uses up all 27.
    const OI_BYTE data[] = {0x12, 0x34, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0x00, 0x00, 0x11, 0x0B,
                            0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB, 9, 8, 7};
    OI_BYTE_STREAM bs;
    OI_ByteStream_InitRead(&bs, data, sizeof data);
    const OI_UINT8 types[] = {OI_BS_UINT16, OI_BS_BDADDR, OI_BS_UUID128, OI_BS_BYTES};
    OI_UINT16 v = 0;
    BD_ADDR addr{};
    OI_UUID128 uuid{};
    OI_BYTE bytes[3] = {};
    // A bytes field takes two arguments, the destination and a pointer to the length wanted.
    OI_UINT16 count = 3;
    ASSERT_EQ(OI_ByteStream_GetTypes(&bs, FALSE, types, 4, &v, &addr, &uuid, bytes, &count), OI_OK);
    EXPECT_EQ(v, 0x1234);
    EXPECT_EQ(addr.addr[0], 0xA1);
    EXPECT_EQ(uuid.ms32bits, 0x110Bu);
    // The name is found because the other 96 bits are those of the Bluetooth base UUID, so 0x110B
    // is looked up as a short UUID.
    EXPECT_STREQ(OI_UUID128Name(&uuid), "AudioSink");
    EXPECT_EQ(bytes[2], 7);
    count = 1;
    OI_BYTE more = 0x55;
    EXPECT_EQ(OI_ByteStream_GetTypes(&bs, FALSE, types + 3, 1, &more, &count), OI_BYTESTREAM_PARSE_ERROR);
    EXPECT_EQ(more, 0x55);
}

namespace {
std::vector<std::string> g_calls;
OI_STATUS g_firstStepResult = OI_OK;
bool g_asyncSecond = true;
extern const OI_CMDCHAIN_FUNC kChain[];
void chainDone(const void*, OI_STATUS s) { g_calls.push_back("done " + std::to_string(s)); }
// A step receives its own chain's table as the first argument and passes it back to Continue or
// Complete, which is how the runtime knows which chain is meant.
void step1(const void* t, OI_STATUS) {
    g_calls.push_back("step1");
    if (g_firstStepResult != OI_OK) OI_CmdChain_Complete(static_cast<const OI_CMDCHAIN_FUNC*>(t), g_firstStepResult);
    else OI_CmdChain_Continue(static_cast<const OI_CMDCHAIN_FUNC*>(t));
}
// When asynchronous, the step returns without continuing. The chain then stays active and keeps
// its slot until someone calls Continue or Complete.
void step2(const void* t, OI_STATUS) {
    g_calls.push_back("step2");
    if (!g_asyncSecond) OI_CmdChain_Continue(static_cast<const OI_CMDCHAIN_FUNC*>(t));
}
// The completion function comes first, then the steps in order, then a null that ends the table.
// Starting the chain runs the second entry, not the first.
const OI_CMDCHAIN_FUNC kChain[] = {chainDone, step1, step2, nullptr};
void noop(const void*, OI_STATUS) {}
// Their only step never continues, so each of these chains occupies a slot for as long as the test
// runs.
const OI_CMDCHAIN_FUNC kOthers[5][3] = {{noop, noop, nullptr}, {noop, noop, nullptr}, {noop, noop, nullptr},
                                        {noop, noop, nullptr}, {noop, noop, nullptr}};
}  // namespace

TEST_F(SupportTest, CommandChainsAnswerExactlyOnce) {
    // Starts from empty slots. This test itself ends with five noop chains still unfinished.
    OI_CmdChain_Reset();
    struct Case {
        OI_STATUS first;
        bool asyncSecond;
        std::vector<std::string> afterStart;
    } cases[] = {
        // Second step waits for its command; the completion comes later.
        {OI_OK, true, {"step1", "step2"}},
        // Every step finishes inside Start: the completion still runs, once.
        {OI_OK, false, {"step1", "step2", "done 0"}},
        // The first step fails at once.
        {OI_HCIERR_COMMAND_DISALLOWED, true, {"step1", "done 712"}},
    };
    for (const Case& c : cases) {
        g_calls.clear();
        g_firstStepResult = c.first;
        g_asyncSecond = c.asyncSecond;
        LogCapture log;
        // Start reports OI_OK even when the first step fails; the failure reaches the caller only
        // through the completion, as in "done 712".
        EXPECT_EQ(OI_CmdChain_Start(kChain), OI_OK);
        EXPECT_EQ(g_calls, c.afterStart);
        EXPECT_EQ(log.contains("Command chain initiation failed in first command"), c.first != OI_OK);
        if (c.asyncSecond && c.first == OI_OK) {
            // The same table cannot run twice at once. The refusal calls nothing, so three calls
            // remain in total once Complete has added its own.
            EXPECT_EQ(OI_CmdChain_Start(kChain), OI_STATUS_INTERNAL_ERROR);  // already running
            OI_CmdChain_Complete(kChain, OI_HCIERR_PAGE_TIMEOUT);
            EXPECT_EQ(g_calls.back(), "done 704");
            EXPECT_EQ(g_calls.size(), 3u);
        }
    }
    // Five slots: the sixth concurrent chain is refused and never answered.
    g_firstStepResult = OI_OK;
    g_asyncSecond = true;
    for (int i = 0; i < 4; ++i) ASSERT_EQ(OI_CmdChain_Start(kOthers[i]), OI_OK);
    g_calls.clear();
    ASSERT_EQ(OI_CmdChain_Start(kChain), OI_OK);
    EXPECT_EQ(OI_CmdChain_Start(kOthers[4]), OI_STATUS_NO_RESOURCES);
    // Step2 was the last step, so continuing finishes the chain with status 0 and releases its
    // slot. That is why kOthers[4], refused a moment ago, can start now.
    OI_CmdChain_Continue(kChain);  // after step2: end of the table
    EXPECT_EQ(g_calls, (std::vector<std::string>{"step1", "step2", "done 0"}));
    EXPECT_EQ(OI_CmdChain_Start(kOthers[4]), OI_OK);
}

TEST_F(SupportTest, ConfigurationDefaults) {
    auto* common = static_cast<const OI_CONFIG_COMMON_CONFIG*>(OI_ConfigTable_GetConfig(OI_MODULE_COMMON_CONFIG));
    ASSERT_NE(common, nullptr);
    EXPECT_EQ(common->maxAclConnections, 7);
    EXPECT_EQ(common->maxScoConnections, 3);
    EXPECT_EQ(common->maxLeConnections, 16);
    EXPECT_EQ(common->maxOtherConnections, 10);
    EXPECT_EQ(common->maxLocalNameLength, 61);
    EXPECT_EQ(common->maxMtu, 2048);
    EXPECT_EQ(common->scoExitSniff, TRUE);
    auto* dispatch = static_cast<const OI_CONFIG_DISPATCH*>(OI_ConfigTable_GetConfig(OI_MODULE_DISPATCH));
    EXPECT_EQ(dispatch->numEntries, 96);
    auto* memmgr = static_cast<const OI_CONFIG_MEMMGR*>(OI_ConfigTable_GetConfig(OI_MODULE_MEMMGR));
    EXPECT_EQ(memmgr->memory, nullptr);
    // A module without a configuration gives null, so callers must check before they dereference.
    EXPECT_EQ(OI_ConfigTable_GetConfig(OI_MODULE_SECMGR), nullptr);
    EXPECT_EQ(OI_ConfigTable_GetConfig(69), nullptr);
}

TEST_F(SupportTest, SettingConfigurationOnlyBeforeModulesStart) {
    LogCapture log;
    // Static because the table keeps the pointer rather than a copy, as the comparison by address
    // shows.
    static const OI_CONFIG_COMMON_CONFIG custom = {2, 1, 4, 1, 32, 672, FALSE};
    OI_ConfigTable_SetConfig(&custom, OI_MODULE_COMMON_CONFIG);
    EXPECT_EQ(OI_ConfigTable_GetConfig(OI_MODULE_COMMON_CONFIG), &custom);

    static const OI_CONFIG_DISPATCH small = {4};
    // The common configuration is locked once another module, here HCI, is marked as started. A
    // module's own configuration is locked only by its own flag, so the dispatch one can still be
    // replaced below.
    OI_InitFlags_Set(OI_MODULE_HCI, TRUE);
    OI_ConfigTable_SetConfig(&oi_default_config_COMMON_CONFIG, OI_MODULE_COMMON_CONFIG);
    EXPECT_EQ(OI_ConfigTable_GetConfig(OI_MODULE_COMMON_CONFIG), &custom);
    EXPECT_TRUE(log.contains("OI_ConfigTable_SetConfig fail: cannot set Common Configuration"));
    OI_ConfigTable_SetConfig(&small, OI_MODULE_DISPATCH);  // not initialised: taken
    EXPECT_EQ(OI_ConfigTable_GetConfig(OI_MODULE_DISPATCH), &small);
    OI_InitFlags_Set(OI_MODULE_DISPATCH, TRUE);
    OI_ConfigTable_SetConfig(&oi_default_config_DISPATCH, OI_MODULE_DISPATCH);
    EXPECT_EQ(OI_ConfigTable_GetConfig(OI_MODULE_DISPATCH), &small);
    EXPECT_TRUE(log.contains("OI_ConfigTable_SetConfig fail: module 42 is already initialized"));
    OI_ConfigTable_SetConfig(&small, 70);

    OI_InitFlags_ClearAll();
    OI_ConfigTable_Init();  // every start begins from the defaults
    EXPECT_EQ(OI_ConfigTable_GetConfig(OI_MODULE_COMMON_CONFIG), &oi_default_config_COMMON_CONFIG);
}

// Times are seconds and milliseconds, and differences run from the first argument to the second. A
// tick is about 100 ms with rounding: 50 and 51 ms give 0, 52 ms gives 1 and 999 ms gives 10.
TEST_F(SupportTest, TimeArithmetic) {
    OI_TIME a = {1, 950}, b = {2, 0}, c = {1, 948}, d = {1, 1};
    EXPECT_EQ(OI_Time_DiffTicks(&a, &b), 0);
    EXPECT_EQ(OI_Time_DiffTicks(&c, &b), 1);
    OI_TIME e = {0, 0}, f = {0, 999}, g = {3, 51}, h = {3, 52};
    EXPECT_EQ(OI_Time_DiffTicks(&e, &f), 10);
    OI_TIME three = {3, 0};
    EXPECT_EQ(OI_Time_DiffTicks(&three, &g), 0);  // 51 ms
    EXPECT_EQ(OI_Time_DiffTicks(&three, &h), 1);  // 52 ms
    EXPECT_EQ(OI_Time_DiffMs(&a, &b), 50u);
    EXPECT_EQ(OI_Time_DiffMs(&d, &b), 999u);
    EXPECT_EQ(OI_Time_ToMs(&a), 1950u);
    EXPECT_EQ(OI_Time_Compare(&a, &b), -1);
    EXPECT_EQ(OI_Time_Compare(&b, &a), 1);
    EXPECT_EQ(OI_Time_Compare(&a, &a), 0);
    EXPECT_EQ(OI_Time_DiffMs(&b, &a), 0u);  // reversed: an assertion, no wrap-around
    runtime_test::ManualClock clock;
    clock.setMs(2000);
    // A deadline equal to the current time, 2000 ms, already counts as expired.
    EXPECT_TRUE(OI_Time_HasExpired(&b));
    EXPECT_FALSE(OI_Time_HasExpired(&h));
}

// ParseInt returns the position after the number. If it finds none, it returns the start and
// leaves the output alone. Only a lowercase x followed by a digit makes a hex prefix, so "0X1F"
// and "0x" both read as a plain 0 with one character consumed.
TEST_F(SupportTest, ParsingNumbersAndAddresses) {
    struct Case {
        const char* text;
        int consumed;  // -1: nothing found
        OI_INT32 value;
    } cases[] = {
        {"  -0x1F", 7, -31}, {"0X1F", 1, 0}, {"abc", -1, 0}, {"\t42 rest", 3, 42}, {"-", -1, 0}, {"0x", 1, 0},
        {"0xfFz", 4, 255}, {"-17", 3, -17},
    };
    for (const Case& c : cases) {
        OI_INT32 v = 12345;
        const char* end = OI_ParseInt(c.text, &v);
        if (c.consumed < 0) {
            EXPECT_EQ(end, c.text) << c.text;
            EXPECT_EQ(v, 12345) << c.text;
        } else {
            EXPECT_EQ(end - c.text, c.consumed) << c.text;
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    // Zero also stands for "no number" here, so a caller that must tell the two apart needs
    // OI_ParseInt.
    EXPECT_EQ(OI_atoi("abc"), 0);
    EXPECT_EQ(OI_atoi(" 12"), 12);

    OI_UINT8 out[6] = {};
    const char* withColons = " 00:1A:2b:3C:4d:5E tail";
    // One leading space plus 17 characters of address make 18; the text after it is left unread.
    EXPECT_EQ(OI_ParseHex(withColons, out), withColons + 18);
    const OI_UINT8 expect[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    EXPECT_EQ(memcmp(out, expect, 6), 0);
    memset(out, 0, 6);
    EXPECT_TRUE(OI_TryParseHex("001A2B3C4D5E", out));
    EXPECT_EQ(memcmp(out, expect, 6), 0);
    const char* five = "00:1A:2B:3C:4D";
    // All six bytes are required. With five, the returned pointer equals the input, which is how
    // failure is signalled.
    EXPECT_EQ(OI_ParseHex(five, out), five);
    EXPECT_FALSE(OI_TryParseHex("00:1A:2B:3C:4D:5", out));

    EXPECT_EQ(OI_StrCaseCmp("Hello", "hELLO"), 0);
    EXPECT_EQ(OI_StrCaseCmp("abc", "abd"), -1);
    EXPECT_EQ(OI_StrCaseCmp("abc", "ab"), 1);
    const OI_CHAR16 w[] = {'a', 0x1234, 'b', 0};
    // Counts 16-bit units up to the terminating zero, so 0x1234 counts as one.
    EXPECT_EQ(OI_WideStrLen(w), 3);
}

TEST_F(SupportTest, UuidNames) {
    EXPECT_STREQ(OI_UUIDName(0x0100), "L2CAP");
    EXPECT_STREQ(OI_UUIDName(0x1402), "Health_Device_Profile_Sink");
    EXPECT_STREQ(OI_UUIDName(0x1133), "OI_UUID_Message_Notification_Server");
    // An unknown short UUID is shown as four uppercase hex digits, padded with zeros, while an
    // unknown 128-bit one gives only "unknown".
    EXPECT_STREQ(OI_UUIDName(0x0007), "0x0007");
    EXPECT_STREQ(OI_UUIDName(0xabcd), "0xABCD");
    EXPECT_STREQ(OI_UUID16Text(0x1f), "0x001F");
    EXPECT_STREQ(OI_UUID128Name(nullptr), "invalid");
    OI_UUID128 hxp = {0x74EC2172, {0x0B, 0xAD, 0x4D, 0x01, 0x8F, 0x77, 0x99, 0x7B, 0x2B, 0xE0, 0x72, 0x2A}};
    EXPECT_STREQ(OI_UUID128Name(&hxp), "HxpServer");
    OI_UUID128 d2d = {0, {0xDE, 0xCA, 0xCA, 0xFE, 0xDE, 0xCA, 0xCA, 0xFE, 0xDE, 0xCA, 0xCA, 0xFE}};
    EXPECT_STREQ(OI_UUID128Name(&d2d), "D2D");
    OI_UUID128 other = {0x1234, {0}};
    EXPECT_STREQ(OI_UUID128Name(&other), "unknown");
    EXPECT_STREQ(OI_StackVersion(), "5.0");
    // Both outputs start out non-zero, so the checks prove that the call clears them even though
    // it reports not implemented.
    OI_UINT8 n = 9;
    const void* list = &n;
    EXPECT_EQ(OI_GetExternalTransports(&n, &list), OI_STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(list, nullptr);
}
