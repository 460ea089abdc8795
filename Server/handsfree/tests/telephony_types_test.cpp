#include <gtest/gtest.h>

#include "Server/handsfree/CallInfo.h"
#include "Server/handsfree/PhoneNumber.h"

namespace {

struct NumberCase {
    const char* text;
    const char* number;
    uint8_t type;
    const char* formatted;
    const char* display;
};

TEST(PhoneNumberTest, ParsesTextIntoDialCharacters) {
    const NumberCase cases[] = {
        {"+1 (408) 555-0100", "14085550100", 145, "+14085550100", "+14085550100"},
        {"555-HELP", "5554357", 129, "5554357", "5554357"},
        {"abc def ghi jkl mno pqrs tuv wxyz", "22233344455566677778889999", 129, "22233344455566677778889999",
         "22233344455566677778889999"},
        {"123,456", "123,456", 129, "123,456", "123"},
        {"+44 20;ext", "4420;398", 145, "+4420;398", "+4420"},
        {"*#06#", "*#06#", 129, "*#06#", "*#06#"},
        // Only one leading "+" is the international mark; a later one is a dial character.
        {"++1", "+1", 145, "++1", "++1"},
        {"1.2.3", "123", 129, "123", "123"},
        {"", "", 129, "", ""},
        {"+", "", 145, "+", "+"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        PhoneNumber n(c.text);
        EXPECT_EQ(n.getNumber(), c.number);
        EXPECT_EQ(n.getType(), c.type);
        EXPECT_EQ(n.getFormatted(), c.formatted);
        EXPECT_EQ(n.getDisplayText(), c.display);
        EXPECT_EQ(n.isEmpty(), std::string(c.number).empty());
    }
    PhoneNumber none(static_cast<const char*>(nullptr));
    EXPECT_TRUE(none.isEmpty());
    EXPECT_EQ(none.getType(), 129);
}

TEST(PhoneNumberTest, EqualityIsTypeAndNumberAndResetEmpties) {
    EXPECT_NE(PhoneNumber("+15550100"), PhoneNumber("15550100"));
    EXPECT_EQ(PhoneNumber("555-0100"), PhoneNumber("(555) 0100"));
    PhoneNumber n("+15550100");
    n.reset();
    EXPECT_EQ(n, PhoneNumber());
    EXPECT_EQ(n.getFormatted(), "");
    EXPECT_EQ(n.getType(), 129);
}

BT::CallInfo call(uint8_t id, uint32_t index, uint32_t state, const char* number = "",
                  const char* name = "") {
    platform::UUID::Bytes b{};
    b[15] = id;
    BT::CallInfo c{UUID(b)};
    c.index = index;
    c.state = state;
    c.number = PhoneNumber(number);
    c.name = name;
    return c;
}

TEST(CallListTest, FindsCountsAndNumbersCalls) {
    CallList list;
    EXPECT_EQ(list.nextFreeIndex(), 1u);
    EXPECT_EQ(list.describeCallList(), "[  ]");
    list.add(call(1, 1, BT::kCallStateActive));
    list.add(call(2, 3, BT::kCallStateHeld));
    list.add(call(3, 0, BT::kCallStateWaiting));
    list.add(call(4, 4, BT::kCallStateAlerting));
    EXPECT_EQ(list.nextFreeIndex(), 2u);
    EXPECT_EQ(list.countActive(), 1u);
    EXPECT_EQ(list.countHeld(), 1u);
    EXPECT_EQ(list.countOutgoing(), 1u);
    EXPECT_TRUE(list.hasWaiting());
    EXPECT_TRUE(list.hasAlerting());
    EXPECT_FALSE(list.hasIncoming());
    EXPECT_FALSE(list.hasDialing());
    EXPECT_EQ(list.findByIndex(3), 1u);
    EXPECT_EQ(list.findByIndex(9), list.size());
    EXPECT_EQ(list.findByIdentifier(call(3, 0, 0).identifier), 2u);
    EXPECT_EQ(list.findByIdentifier(UUID()), list.size());
    list.remove(0);
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].index, 3u);
    EXPECT_EQ(list.nextFreeIndex(), 1u);
    list.remove(7);  // past the end: nothing
    EXPECT_EQ(list.size(), 3u);
}

TEST(CallListTest, NamesAndNumbersAreNotStates) {
    CallList a, b;
    a.add(call(1, 1, BT::kCallStateActive, "5550100", "Ann"));
    b.add(call(1, 1, BT::kCallStateActive, "5550100", "Bob"));
    EXPECT_NE(a, b);
    EXPECT_FALSE(a.statesDiffer(b));
    b.fCalls[0].name = "Ann";
    EXPECT_EQ(a, b);
    b.fCalls[0].number = PhoneNumber("+5550100");
    EXPECT_NE(a, b);
    EXPECT_FALSE(a.statesDiffer(b));
    b.fCalls[0].conferenced = true;
    EXPECT_TRUE(a.statesDiffer(b));
    b = a;
    b.add(call(2, 2, BT::kCallStateHeld));
    EXPECT_TRUE(a.statesDiffer(b));
}

TEST(CallInfoTest, ResetKeepsTheIdentifier) {
    BT::CallInfo c = call(9, 2, BT::kCallStateHeld, "5550100", "Ann");
    c.outgoing = c.conferenced = true;
    const UUID id = c.identifier;
    c.reset();
    EXPECT_EQ(c, BT::CallInfo(id));
    EXPECT_EQ(c.index, 0u);
    EXPECT_EQ(c.state, 0u);
    EXPECT_TRUE(c.number.isEmpty());
}

}  // namespace
