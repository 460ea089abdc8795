// The gateway's call state: the stored call list and its equality, the ring state, the parked
// SCO route change and its clean-up, the log texts; and the evaluation of a call list into
// indicator values.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Server/handsfree/HandsfreeAGProfile.h"
#include "Server/handsfree/HandsfreeCallState.h"

namespace {

// The id serves as both the last identifier byte and the index, so two calls made with the same id
// count as the same call in different states. Id 0 takes the default-constructed UUID instead,
// which the virtual and zero-identifier cases pass.
BT::CallInfo call(uint8_t id, uint32_t state, bool outgoing = false, const char* number = "5551234",
                  const char* name = "") {
    UUID::Bytes b{};
    b[15] = id;
    BT::CallInfo c(id ? UUID(b) : UUID());
    c.index = id;
    c.state = state;
    c.outgoing = outgoing;
    c.number = PhoneNumber(number);
    c.name = name;
    return c;
}

CallList listOf(std::initializer_list<BT::CallInfo> calls) {
    CallList l;
    for (const auto& c : calls) l.add(c);
    return l;
}

// The result of updateCallList reads the other way round from what its name suggests: true means
// the list equals the stored one, false means it differed and has been stored. The first update
// returns false because a fresh state holds no calls.
TEST(HandsfreeCallStateTest, UpdateCallListStoresOnlyADifferentList) {
    HandsfreeCallState s;
    const CallList a = listOf({call(1, BT::kCallStateIncoming, false, "5551234", "Ann")});
    EXPECT_FALSE(s.updateCallList(a));
    EXPECT_TRUE(s.updateCallList(a)) << "the same list again";

    struct Case {
        const char* what;
        CallList list;
    };
    // The name, number and status cases each change a single field of the call in a, so equality
    // has to look at each of these fields.
    const Case cases[] = {
        {"name", listOf({call(1, BT::kCallStateIncoming, false, "5551234", "Bob")})},
        {"number", listOf({call(1, BT::kCallStateIncoming, false, "5559999", "Ann")})},
        {"status", listOf({call(1, BT::kCallStateActive, false, "5551234", "Ann")})},
        {"order", listOf({call(2, BT::kCallStateHeld), call(1, BT::kCallStateIncoming, false, "5551234", "Ann")})},
        {"empty", CallList()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(s.updateCallList(c.list));
        EXPECT_EQ(s.getCallList(), c.list);
        // Putting a back must count as a change again, and it gives the next case the same
        // starting list.
        EXPECT_FALSE(s.updateCallList(a));
    }
}

TEST(HandsfreeCallStateTest, RingStateAndCounts) {
    HandsfreeCallState s;
    EXPECT_EQ(s.getRingNumberType(), PhoneNumber::kTypeUnknown);
    // The number text keeps the leading plus and the digits up to the semicolon: brackets, spaces,
    // the hyphen and "ext" are gone, which leaves +442079460000.
    s.setRingState(PhoneNumber("+44 (20) 7946-0000;ext"), "Ann", 1);
    s.incrementRingCount();
    EXPECT_TRUE(s.isRingType(1));
    EXPECT_EQ(s.getRingCount(), 1);
    EXPECT_EQ(s.getRingNumberText(), "+442079460000");
    EXPECT_EQ(s.getRingNumberType(), PhoneNumber::kTypeInternational);
    // Clearing has to bring back everything the ring set, including the number type, which returns
    // to the unknown value it had before the first ring.
    s.clearRingState();
    EXPECT_TRUE(s.isRingType(0));
    EXPECT_EQ(s.getRingCount(), 0);
    EXPECT_EQ(s.getRingName(), "");
    EXPECT_EQ(s.getRingNumberText(), "");
    EXPECT_EQ(s.getRingNumberType(), PhoneNumber::kTypeUnknown);

    // One call in each of five states, so a query that mixes up two states gives a wrong answer.
    // The dialing and alerting calls together make the outgoing count 2, and the waiting call must
    // not pass for an incoming one.
    s.setCallList(listOf({call(1, BT::kCallStateActive), call(2, BT::kCallStateHeld), call(3, BT::kCallStateDialing, true),
                          call(4, BT::kCallStateAlerting, true), call(5, BT::kCallStateWaiting)}));
    EXPECT_EQ(s.countActiveCalls(), 1u);
    EXPECT_EQ(s.countHeldCalls(), 1u);
    EXPECT_EQ(s.countOutgoingCalls(), 2u);
    EXPECT_TRUE(s.hasWaitingCall());
    EXPECT_TRUE(s.hasDialingCall());
    EXPECT_TRUE(s.hasAlertingCall());
    EXPECT_FALSE(s.hasIncomingCall());
}

// Checks armed by the route-change settings, run by hand in place of the telephony queue.
struct ManualScheduler {
    // Kept in the order they were armed, so checks[0] belongs to the first setting and a test can
    // run them in any order it likes.
    std::vector<std::function<void()>> checks;
    HandsfreeCallState::Scheduler scheduler() {
        // The lambda holds a pointer to this struct, so the struct has to outlive every scheduler
        // it hands out.
        return [this](uint64_t ms, std::function<void()> check) {
            EXPECT_EQ(ms, HandsfreeCallState::kRouteChangeTimeoutMs);
            checks.push_back(std::move(check));
        };
    }
};

// A second setting within the time-out survives the first one's check; its own check cleans it up.
TEST(HandsfreeCallStateTest, ARouteChangeCheckDeletesOnlyTheRecordItWasArmedFor) {
    HandsfreeCallState s;
    ManualScheduler timers;
    EXPECT_EQ(s.getPendingScoRouteChange(), nullptr);
    s.setPendingScoRouteChange(1, 2, 16000, 7, true, timers.scheduler());
    // Both settings use handle 7, so a check that compared handles alone would take the second
    // record for its own and delete it.
    s.setPendingScoRouteChange(3, 4, 8000, 7, true, timers.scheduler());
    ASSERT_EQ(timers.checks.size(), 2u);
    timers.checks[0]();
    const ScoRouteChange* p = s.getPendingScoRouteChange();
    // Stops the test here on null, since the lines below read through p. The pointer is not used
    // after checks[1] runs, because that check deletes the record.
    ASSERT_NE(p, nullptr) << "the first check must leave the second record";
    EXPECT_EQ(p->dataSource, 3u);
    EXPECT_EQ(p->reason, 4u);
    EXPECT_EQ(p->sampleRate, 8000u);
    EXPECT_EQ(p->handle, 7);
    timers.checks[1]();
    EXPECT_EQ(s.getPendingScoRouteChange(), nullptr);

    // Without a device at the time of setting no check is armed; clearing deletes.
    s.setPendingScoRouteChange(1, 2, 3, 9, false, timers.scheduler());
    // Still the two checks from before: the setting made without a device added none.
    EXPECT_EQ(timers.checks.size(), 2u);
    s.clearPendingScoRouteChange();
    EXPECT_EQ(s.getPendingScoRouteChange(), nullptr);
}

// Values just outside a table, such as 4 for the call setup or -1 for the held state, must give
// "unknown" rather than read past its ends.
TEST(HandsfreeCallStateTest, Texts) {
    EXPECT_STREQ(callSetupText(3), "outgoing alert");
    EXPECT_STREQ(callSetupText(4), "unknown");
    EXPECT_STREQ(callHeldText(1), "held w/ active call(s)");
    EXPECT_STREQ(callHeldText(-1), "unknown");
    EXPECT_STREQ(operatorModeText(4), "manual automatic");
    EXPECT_STREQ(operatorModeText(5), "unknown");
    BT::CallInfo c = call(2, BT::kCallStateActive, true, "(555) 12-34", "Ann");
    c.conferenced = true;
    // The number appears without its punctuation, and the conference mark follows the state inside
    // the same brackets.
    EXPECT_EQ(describeCall(c), "[#2: Outgoing to 5551234 \"Ann\" (active, conf)]");
    EXPECT_EQ(describeCall(call(3, 9)), "[#3: Incoming from 5551234 \"\" (unknown)]");
    EXPECT_EQ(listOf({call(1, BT::kCallStateVirtual, true, "")}).describeCallList(),
              "[ [#1: Outgoing to  \"\" (voicemail)] ]");
}

// Each call list with the indicator values it means.
TEST(HandsfreeCallEngineTest, EvaluationOfCallLists) {
    using E = HandsfreeAGProfile::CallEvaluation;
    struct Case {
        const char* what;
        CallList list;
        bool present;
        int setup;
        int held;
        unsigned flags;
        bool virtualCall;
    };
    // A held call makes callPresent true just as an active one does. The held value is a state and
    // not a count: 1 when an active call or one in setup stands beside the held call, 2 when there
    // are only held calls, even two of them. Incoming and waiting calls both give setup 1, and
    // only the flags tell them apart.
    const Case cases[] = {
        {"empty", CallList(), false, 0, 0, 0, false},
        {"incoming", listOf({call(1, BT::kCallStateIncoming)}), false, 1, 0, E::kIncoming, false},
        {"active and incoming", listOf({call(1, BT::kCallStateActive), call(2, BT::kCallStateIncoming)}), true, 1, 0,
         E::kIncoming, false},
        {"active and waiting", listOf({call(1, BT::kCallStateActive), call(2, BT::kCallStateWaiting)}), true, 1, 0,
         E::kWaiting, false},
        {"dialing", listOf({call(1, BT::kCallStateDialing, true)}), false, 2, 0, E::kDialing, false},
        {"held and dialing", listOf({call(1, BT::kCallStateHeld), call(2, BT::kCallStateDialing, true)}), true, 2, 1,
         E::kDialing, false},
        {"alerting", listOf({call(1, BT::kCallStateAlerting, true)}), false, 3, 0, E::kAlerting, false},
        {"held only", listOf({call(1, BT::kCallStateHeld), call(2, BT::kCallStateHeld)}), true, 0, 2, 0, false},
        {"active and held", listOf({call(1, BT::kCallStateActive), call(2, BT::kCallStateHeld)}), true, 0, 1, 0, false},
        {"virtual", listOf({call(0, BT::kCallStateVirtual, true)}), false, 2, 0, E::kDialing, true},
        // Invalid calls are skipped, the rest still counts; a call in setup with a wrong
        // direction still makes a held call "held with an active call".
        {"zero identifier", listOf({call(0, BT::kCallStateActive), call(2, BT::kCallStateIncoming)}), false, 1, 0,
         E::kIncoming, false},
        {"incoming dialing", listOf({call(1, BT::kCallStateHeld), call(2, BT::kCallStateDialing, false)}), true, 0, 1, 0,
         false},
        {"outgoing incoming", listOf({call(1, BT::kCallStateIncoming, true)}), false, 0, 0, 0, false},
        {"incoming virtual", listOf({call(1, BT::kCallStateVirtual, false)}), false, 0, 0, 0, false},
        {"unknown status", listOf({call(1, 12), call(2, BT::kCallStateActive)}), true, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // evaluateCalls can clear this through its parameter, so it is set again for each case.
        bool dialPending = true;
        const E e = HandsfreeAGProfile::evaluateCalls(c.list, CallList(), dialPending);
        EXPECT_EQ(e.callPresent, c.present);
        EXPECT_EQ(e.callSetup, c.setup);
        EXPECT_EQ(e.callHeld, c.held);
        EXPECT_EQ(e.setupFlags, c.flags);
        EXPECT_EQ(e.virtualCall, c.virtualCall);
        // Traced: "dialing" sets kDialing with no virtual call, so the wait must be over;
        // "virtual" sets the same flag but leaves the wait pending, and "alerting" leaves it
        // pending as well.
        EXPECT_EQ(dialPending, (c.flags & E::kDialing) == 0 || c.virtualCall) << "a dialing call ends the dial wait";
    }
}

TEST(HandsfreeCallEngineTest, CallerAndHeldChanges) {
    bool dialPending = false;
    // The stored list is what the new one is compared with: call 1 active, call 2 held.
    const CallList stored = listOf({call(1, BT::kCallStateActive), call(2, BT::kCallStateHeld)});
    auto e = HandsfreeAGProfile::evaluateCalls(
        listOf({call(1, BT::kCallStateActive), call(3, BT::kCallStateWaiting, false, "5550001", "Cy")}), stored,
        dialPending);
    // Call 2 has gone and a waiting call has come, but no call moved between active and held, so
    // this is not a held change. The caller's number and name come from the waiting call.
    EXPECT_FALSE(e.heldChanged);
    EXPECT_EQ(e.callerNumber.getNumber(), "5550001");
    EXPECT_EQ(e.callerName, "Cy");
    e = HandsfreeAGProfile::evaluateCalls(listOf({call(1, BT::kCallStateHeld), call(2, BT::kCallStateActive)}), stored,
                                          dialPending);
    // One active and one held call before and after, so the indicator values alone would not show
    // the swap; it takes the comparison with the stored list.
    EXPECT_TRUE(e.heldChanged) << "the calls swapped between active and held";
}

}  // namespace
