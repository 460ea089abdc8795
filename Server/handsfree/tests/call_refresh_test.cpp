// How a refresh turns the call service's calls into the daemon's call list.

#include <gtest/gtest.h>

#include "Server/handsfree/Communicator.h"
#include "platform/telephony/CallService.h"

namespace {

using platform::telephony::CallRecord;

// Only a single digit fits: the literal already holds eleven digits of the last group, so 10 would
// make thirteen and uuidText would no longer give a well-formed UUID.
std::string uuidText(int n) {
    return "00000000-0000-0000-0000-00000000000" + std::to_string(n);
}

// The handle is built from n just as previous() builds its number, so record(2, …) and previous(2,
// …) agree in identifier and in number, 5550102. A test that wants a changed number has to
// overwrite the handle.
CallRecord record(int n, int64_t status, bool connected = true, bool invitationSent = false) {
    CallRecord r;
    r.uuid = uuidText(n);
    r.status = status;
    r.connected = connected;
    r.invitationSent = invitationSent;
    r.handle = "555010" + std::to_string(n);
    return r;
}

// An entry as an earlier refresh would have left it. value() relies on uuidText giving a parsable
// text, so n has to stay a single digit here too.
BT::CallInfo previous(int n, uint32_t state, uint32_t index) {
    BT::CallInfo c(UUID::parse(uuidText(n)).value());
    c.state = state;
    c.index = index;
    c.number = PhoneNumber("555010" + std::to_string(n));
    return c;
}

struct RefreshCase {
    const char* what;
    std::vector<CallRecord> current;
    std::vector<BT::CallInfo> before;
    std::vector<uint32_t> states;  // of the listed calls, in order
};

// Every case goes through the static callListFromRecords with its own earlier list, so no case
// depends on another. The same status can give different states: status 4 alone becomes 5, but
// next to record(1, 1) it becomes 6.
TEST(CallRefreshTest, StatesFollowTheServiceStatuses) {
    const RefreshCase cases[] = {
        {"the only incoming call", {record(1, 4)}, {}, {5}},
        {"incoming beside another call waits", {record(1, 1), record(2, 4)}, {}, {1, 6}},
        {"an unconnected active call beside another waits", {record(1, 1), record(2, 1, false)}, {}, {1, 6}},
        {"the only active call, even unconnected", {record(1, 1, false)}, {}, {1}},
        {"held", {record(1, 2)}, {}, {2}},
        {"sending before and after its invitation", {record(1, 3), record(2, 3, false, true)}, {}, {3, 4}},
        {"ending, alone and known, keeps its state", {record(1, 5)}, {previous(1, 2, 1)}, {2}},
        {"ending, alone and new, is not listed", {record(1, 5)}, {}, {}},
        {"ending beside another call is not listed", {record(1, 5), record(2, 1)}, {previous(1, 1, 1)}, {1}},
        {"none and ended are not listed", {record(1, 0), record(2, 6)}, {}, {}},
        {"an unknown status is listed undetermined", {record(1, 9)}, {}, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CallList before;
        for (const auto& b : c.before) before.add(b);
        CallList list = Communicator::callListFromRecords(c.current, before);
        std::vector<uint32_t> states;
        for (const auto& call : list) states.push_back(call.state);
        // Comparing whole vectors also checks the number and order of the listed calls; a call
        // that should have been left out shows up as an extra element.
        EXPECT_EQ(states, c.states);
    }
}

TEST(CallRefreshTest, IndicesAndNamesSurviveARefresh) {
    CallRecord kept = record(2, 1), renamed = record(3, 2), fresh = record(4, 4);
    kept.displayName = "New name";
    // The space after \xfe ends the hex escape; a letter from a to f placed there would be read as
    // part of it.
    renamed.displayName = "Bob\xff\xfe Smith";  // invalid UTF-8 is dropped
    renamed.handle = "5550999";                 // a new number: the name comes from the service
    CallList before;
    // Earlier indices 3 and 1 differ from the list positions and leave 2 free, so an index taken
    // from the position would be noticed.
    BT::CallInfo k = previous(2, 1, 3);
    k.name = "Ann";
    before.add(k);
    before.add(previous(3, 2, 1));
    CallList list = Communicator::callListFromRecords({kept, renamed, fresh}, before);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].index, 3u);
    // The number is still 5550102, so the earlier name wins over the service's "New name".
    EXPECT_EQ(list[0].name, "Ann");
    EXPECT_EQ(list[1].index, 1u);
    EXPECT_EQ(list[1].name, "Bob Smith");
    EXPECT_EQ(list[2].index, 2u);  // the smallest index nobody holds
    // A handle that is an e-mail address gives no number; a call without a readable identifier,
    // or with the virtual call's, is not listed.
    CallRecord mail = record(1, 1), unreadable = record(2, 1), null = record(3, 1);
    mail.handle = "ann@example.com";
    unreadable.uuid = "not-a-uuid";
    null.uuid = UUID().string();
    list = Communicator::callListFromRecords({mail, unreadable, null}, {});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].number.isEmpty());
    EXPECT_EQ(list[0].identifier.string(), uuidText(1));
}

TEST(CallRefreshTest, ACallListedTwiceIsListedOnceWithOneIndex) {
    // The first entry counts; on the next refresh both entries would find the same earlier call.
    CallRecord twice = record(1, 2);
    twice.handle = "5550999";
    const std::vector<CallRecord> current = {record(1, 1), record(2, 4), twice};
    CallList first = Communicator::callListFromRecords(current, {});
    // Passing the first result back in makes both entries with this identifier match an earlier
    // call.
    CallList second = Communicator::callListFromRecords(current, first);
    for (const CallList* list : {&first, &second}) {
        ASSERT_EQ(list->size(), 2u);
        EXPECT_EQ((*list)[0].identifier.string(), uuidText(1));
        EXPECT_EQ((*list)[0].state, BT::kCallStateActive);
        EXPECT_EQ((*list)[0].number.getNumber(), "5550101");
        EXPECT_EQ((*list)[0].index, 1u);
        // Index 2 shows that the dropped duplicate used up no index.
        EXPECT_EQ((*list)[1].index, 2u);
    }
}

}  // namespace
