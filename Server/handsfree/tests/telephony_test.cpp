// The telephony manager and its bridge against the call service, a real second process, driven
// by its user's command line (callctl) as the device's user would.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Server/core/WorkQueue.h"
#include "Server/core/tests/TestPrograms.h"
#include "Server/handsfree/CallHistoryClient.h"
#include "Server/handsfree/TelephonyManager.h"
#include "Server/platform/tests/LogCapture.h"
#include "platform/tavel/tests/PeerProcess.h"
#include "platform/telephony/CallObserver.h"
#include "platform/telephony/CallService.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using namespace std::chrono_literals;

// Records the events it hears, as text, and lets the test wait for them.
class RecordingListener : public TelephonyEventListener {
  public:
    // A listener lives in the test body, which ends before the fixture's tear-down: it leaves
    // the manager itself, so no event of the telephony queue reaches it once it is gone.
    ~RecordingListener() override {
        // The hook runs in the destructor's body, while the mutex and the event list still exist,
        // so an event being delivered at that moment finds them intact. It is empty for a listener
        // added straight to the manager; such a listener has to be removed by its test.
        if (onDestroy) onDestroy(this);
    }
    std::function<void(RecordingListener*)> onDestroy;
    void callStatusChanged(const UUID& id) override { record("call " + id.string()); }
    void operatorStatusChanged() override { record("operator"); }
    void wirelessTechnologyChanged() override { record("technology"); }
    void registrationStatusChanged() override { record("registration"); }
    void signalStrengthChanged(uint8_t s) override { record("signal " + std::to_string(s)); }
    void transmitStateChanged(bool started) override {
        record(started ? "transmit started" : "transmit stopped");
    }

    // Waits until an event with this text was heard; true when it was.
    bool waitFor(const std::string& event) {
        // The whole record is searched, not just what arrives from now on, so an event that came
        // before the wait counts. A test that expects the same text a second time has to call
        // clear() before the action that causes it. After 10 s without a match the result is
        // false.
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, 10s, [&] {
            for (const auto& e : events_)
                if (e == event) return true;
            return false;
        });
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(m_);
        return events_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_);
        events_.clear();
    }
    // Called on the thread that delivers the event, after the event was recorded. It must be set
    // before events can arrive, since no lock guards it.
    std::function<void()> onEvent;

  private:
    void record(std::string e) {
        {
            // The lock ends with this inner block, before the hook runs. The mutex is not
            // recursive, so a hook that called events() or clear() with the lock still held would
            // deadlock.
            std::lock_guard<std::mutex> lock(m_);
            events_.push_back(std::move(e));
        }
        cv_.notify_all();
        if (onEvent) onEvent();
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
};

// Builds the entitlement file for one program. A null entitlement still lists the program but with
// an empty dictionary, which is how the tests make a peer that is known and yet has no right to
// talk.
std::string entry(const std::string& program, const std::string& id, const char* entitlement) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist "
           "version=\"1.0\"><dict><key>Executable</key><string>" +
           program + "</string><key>SigningIdentifier</key><string>" + id +
           "</string><key>Entitlements</key><dict>" +
           (entitlement ? std::string("<key>") + entitlement + "</key><true/>" : std::string()) +
           "</dict></dict></plist>";
}

// Each test starts the call service itself, because some need other grants, a prepared disk or no
// service at all first. User actions go in through ctl(), the manager is called directly, and a
// RecordingListener tells when a change has come through.
class TelephonyTest : public ::testing::Test {
  protected:
    void SetUp() override { grant(true, true); }
    void TearDown() override {
        // Usually nothing is left here, since a listener taken by listen() leaves in its own
        // destructor and takes itself off this list.
        for (auto* l : registered_) manager_.removeListener(l);
        // The provider goes on the telephony queue: let it finish before the service does.
        telephonyQueue().sync([] {});
    }

    // Writes both files anew on each call, so a test can change the grants before it starts a
    // service. The first entry is for this test program itself, which is the client.
    void grant(bool self, bool service) {
        root_.writeFile(
            "/etc/tavel/entitlements.d/self.plist",
            entry(tethrad_test::programBesideTest("Server_handsfree_tests"), "com.zelko.test.self",
                  self ? platform::telephony::kClientEntitlement : nullptr));
        root_.writeFile("/etc/tavel/entitlements.d/callservice.plist",
                        entry(CALLSERVICE_PATH, "com.zelko.callservice",
                              service ? platform::telephony::kServiceEntitlement : nullptr));
    }
    void startService() {
        // The new process is started before the assignment ends the old one. A test that restarts
        // the service therefore calls service_.reset() first, so that two services never run side
        // by side.
        service_ =
            std::make_unique<zelko::testing::PeerProcess>(CALLSERVICE_PATH, std::vector<std::string>{});
        // The service prints this line once it is up; a command sent earlier could find nobody
        // there.
        ASSERT_EQ(service_->readLine(), "ready");
    }
    // Runs callctl; its standard output, or "exit N" when it failed.
    std::string ctl(const std::string& words) {
        // The words go through a shell, so arguments with spaces or parentheses need their own
        // quotes. Error output is merged in and one final newline is dropped: a command that
        // prints a line "x" and fails with status 1 gives "exit 1: x", which no test can mistake
        // for a call's identifier.
        std::string out;
        FILE* p = ::popen((std::string(CALLCTL_PATH) + " " + words + " 2>&1").c_str(), "r");
        if (!p) return "popen failed";
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        int status = ::pclose(p);
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return status == 0 ? out : "exit " + std::to_string(WEXITSTATUS(status)) + ": " + out;
    }
    // Registers the listener and ties its removal to its destructor. Tests use this instead of
    // addListener unless they handle the removal themselves.
    void listen(RecordingListener& l) {
        registered_.push_back(&l);
        l.onDestroy = [this](RecordingListener* gone) {
            // Removal comes first so that no later event picks the listener up; only then does
            // waiting for the queue prove that none is still on its way. As this waits for the
            // telephony queue, the listener must not be destroyed on that queue.
            manager_.removeListener(gone);
            // Events already taken from the list run on the telephony queue: let them finish.
            telephonyQueue().sync([] {});
            // Without this, tear-down would pass the manager a pointer to a listener that no
            // longer exists.
            registered_.erase(std::remove(registered_.begin(), registered_.end(), gone), registered_.end());
        };
        manager_.addListener(&l);
    }
    CallList calls() {
        CallList list;
        EXPECT_EQ(manager_.getCurrentCalls(&list), 0);
        return list;
    }
    // The call service tells each call's change apart: the list is read again until it shows
    // what the test waits for (or 5 s pass).
    template <typename Pred>
    CallList callsWhen(Pred done) {
        CallList list = calls();
        for (int i = 0; i < 100 && !done(list); ++i) {
            std::this_thread::sleep_for(50ms);
            list = calls();
        }
        // The last list read is returned even when the condition was never met, so callers check
        // the list again and a failure shows what was really there.
        return list;
    }
    static uint32_t stateOf(const CallList& list, const std::string& uuid) {
        // Text that is no UUID is looked up as the default UUID. A call that is not in the list
        // gives 99, so comparing with a real state fails plainly instead of reading past the end.
        size_t at = list.findByIdentifier(UUID::parse(uuid).value_or(UUID()));
        return at < list.size() ? list[at].state : 99;
    }

    // Members are destroyed from the last to the first: the manager goes before the service
    // process it talks to, and the scratch root goes last because both may still use its files.
    zelko::testing::ScratchRoot root_;
    std::unique_ptr<zelko::testing::PeerProcess> service_;
    TelephonyManager manager_;
    std::vector<TelephonyEventListener*> registered_;
};

TEST_F(TelephonyTest, ProviderRunsWhileAListenerIsRegistered) {
    RecordingListener a, b;
    EXPECT_FALSE(manager_.hasProvider());
    // A marker value: the query without a provider must fail and leave it alone, which the last
    // line of the test checks.
    int32_t strength = 7;
    EXPECT_EQ(manager_.getSignalStrength(&strength, 0), 2);  // no provider
    EXPECT_FALSE(manager_.supports3WC());
    // Added directly, because this test is about the exact sequence of adding and removing. Had
    // the second add of a been counted, one removal of a and one of b would leave a registration
    // behind and the provider would still be there.
    manager_.addListener(&a);
    EXPECT_TRUE(manager_.hasProvider());
    manager_.addListener(&b);
    manager_.addListener(&a);  // twice: no effect
    manager_.removeListener(&a);
    EXPECT_TRUE(manager_.hasProvider());
    manager_.removeListener(&b);
    EXPECT_FALSE(manager_.hasProvider());
    manager_.removeListener(&b);  // not registered: no effect
    // The provider can come back after it has gone. From here the listener's destructor takes care
    // of the removal.
    listen(a);
    EXPECT_TRUE(manager_.hasProvider());
    EXPECT_EQ(strength, 7);
}

TEST_F(TelephonyTest, AListenerThatLeavesDuringAnEventHearsThatEventOnly) {
    RecordingListener leaving, staying;
    listen(staying);
    manager_.addListener(&leaving);
    // The listener is removed from inside its own event, on the telephony queue. The manager's
    // list must bear a change while an event is being handed out, and removeListener must not wait
    // for that queue, or this would hang.
    leaving.onEvent = [&] { manager_.removeListener(&leaving); };
    // Each signal is raised on the telephony queue, and sync returns only when its block has run,
    // so the two stay in order.
    telephonyQueue().sync([&] { manager_.signalStrengthChanged(2); });
    telephonyQueue().sync([&] { manager_.signalStrengthChanged(3); });
    EXPECT_EQ(leaving.events(), (std::vector<std::string>{"signal 2"}));
    EXPECT_EQ(staying.events(), (std::vector<std::string>{"signal 2", "signal 3"}));
}

// A day of calls: one comes in and is answered, a second waits and is answered holding the
// first, the two are swapped, one ends, the held one is released.
TEST_F(TelephonyTest, CallsFromTheServiceReachTheListeners) {
    startService();
    RecordingListener l;
    listen(l);
    // callctl prints the new call's identifier, and the listener records changes as "call " plus
    // that identifier, so this text is all that is needed to wait for the call.
    const std::string first = ctl("incoming '+1 (408) 555-0123' Ann");
    ASSERT_TRUE(l.waitFor("call " + first)) << first;
    CallList list = calls();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].state, BT::kCallStateIncoming);
    EXPECT_EQ(list[0].index, 1u);
    EXPECT_FALSE(list[0].outgoing);
    EXPECT_EQ(list[0].number.getFormatted(), "+14085550123");
    EXPECT_EQ(list[0].name, "Ann");
    // The media daemon's view of the calls follows.
    auto published = platform::telephony::CallObserver(telephonyQueue().queue(), nullptr).calls();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].uuid, first);

    // The answer is reported with the same text as the call's arrival. Without clearing, the next
    // wait would end at once on the old event and the state might be read too early.
    l.clear();
    EXPECT_EQ(manager_.answerIncomingCall("unit-1"), 0);
    ASSERT_TRUE(l.waitFor("call " + first));
    EXPECT_EQ(stateOf(calls(), first), BT::kCallStateActive);
    // The call is active by now, so there is no incoming one left to answer.
    EXPECT_EQ(manager_.answerIncomingCall("unit-1"), 13);

    const std::string second = ctl("incoming 5550199");
    ASSERT_TRUE(l.waitFor("call " + second));
    list = calls();
    EXPECT_EQ(stateOf(list, second), BT::kCallStateWaiting);
    EXPECT_EQ(list[list.findByIdentifier(UUID::parse(second).value())].index, 2u);

    l.clear();
    // What this does depends on the calls there are: with an active and a waiting call it holds
    // one and answers the other, with an active and a held call it swaps them, and with only a
    // held call it resumes it. The test goes through the three in that order.
    EXPECT_EQ(manager_.holdActiveCalls("unit-1"), 0);  // holds the first, answers the second
    ASSERT_TRUE(l.waitFor("call " + second));
    list = calls();
    EXPECT_EQ(stateOf(list, first), BT::kCallStateHeld);
    EXPECT_EQ(stateOf(list, second), BT::kCallStateActive);

    l.clear();
    EXPECT_EQ(manager_.holdActiveCalls("unit-1"), 0);  // swaps
    ASSERT_TRUE(l.waitFor("call " + first));
    ASSERT_TRUE(l.waitFor("call " + second));
    list = calls();
    EXPECT_EQ(stateOf(list, first), BT::kCallStateActive);
    EXPECT_EQ(stateOf(list, second), BT::kCallStateHeld);

    l.clear();
    EXPECT_EQ(ctl("hangup " + first), "");
    // The end of a call is reported like any other change, under the identifier of a call that is
    // then missing from the list.
    ASSERT_TRUE(l.waitFor("call " + first));
    list = calls();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(stateOf(list, second), BT::kCallStateHeld);
    EXPECT_EQ(list[0].index, 2u);  // kept across refreshes
    // One call exists but it is held, so there is nothing active to hang up.
    EXPECT_EQ(manager_.hangupActiveCall(), 13);

    l.clear();
    EXPECT_EQ(manager_.holdActiveCalls("unit-1"), 0);  // only held: resumes
    ASSERT_TRUE(l.waitFor("call " + second));
    EXPECT_EQ(stateOf(calls(), second), BT::kCallStateActive);
    l.clear();
    EXPECT_EQ(manager_.hangupActiveCall(), 0);
    ASSERT_TRUE(l.waitFor("call " + second));
    EXPECT_TRUE(calls().empty());
    // Two kinds of refusal: 13 when no call is in the state the command needs, 15 when the
    // identifier names no current call.
    EXPECT_EQ(manager_.releaseHeldCalls(), 13);
    EXPECT_EQ(manager_.releaseCall(UUID::parse(second).value()), 15);
    EXPECT_EQ(ctl("history TelephonyIncoming").substr(0, 2), "2 ");
}

// A conference is made of the held and the active call, one leaves it privately, tones go to
// the active call, and releasing a call resumes the held one.
TEST_F(TelephonyTest, ConferenceTonesRejectAndRelease) {
    startService();
    RecordingListener l;
    listen(l);
    EXPECT_EQ(manager_.addHeldCall(), 13);
    EXPECT_EQ(manager_.sendDTMFTone('5'), 13);
    const std::string a = ctl("incoming 5550101");
    ASSERT_TRUE(l.waitFor("call " + a));
    EXPECT_EQ(manager_.releaseActiveCalls("unit-1"), 0);  // an incoming call: answered
    const std::string b = ctl("incoming 5550102");
    ASSERT_TRUE(l.waitFor("call " + b));
    l.clear();
    EXPECT_EQ(manager_.holdActiveCalls("unit-1"), 0);
    ASSERT_TRUE(l.waitFor("call " + b));
    EXPECT_EQ(manager_.privateConference(UUID::parse(a).value()), 15);  // not conferenced
    l.clear();
    EXPECT_EQ(manager_.addHeldCall(), 0);
    ASSERT_TRUE(l.waitFor("call " + a));
    // Joining changes two calls, and the event for one says nothing about the other, so the list
    // is read until both are active and conferenced. The size is tested first because an empty
    // list would pass the loop without a single check.
    CallList list = callsWhen([&](const CallList& now) {
        bool all = now.size() == 2;
        for (const auto& c : now) all = all && c.state == BT::kCallStateActive && c.conferenced;
        return all;
    });
    ASSERT_EQ(list.size(), 2u);
    for (const auto& c : list) {
        EXPECT_EQ(c.state, BT::kCallStateActive);
        EXPECT_TRUE(c.conferenced);
    }
    EXPECT_EQ(manager_.sendDTMFTone('5'), 0);
    l.clear();
    EXPECT_EQ(manager_.privateConference(UUID::parse(a).value()), 0);
    ASSERT_TRUE(l.waitFor("call " + a));
    // Splitting again touches both calls: the chosen one stays active, the other is held, and
    // neither counts as conferenced any more.
    list = callsWhen([&](const CallList& now) {
        bool conferenced = false;
        for (const auto& c : now) conferenced = conferenced || c.conferenced;
        return stateOf(now, a) == BT::kCallStateActive && stateOf(now, b) == BT::kCallStateHeld && !conferenced;
    });
    EXPECT_EQ(stateOf(list, a), BT::kCallStateActive);
    EXPECT_EQ(stateOf(list, b), BT::kCallStateHeld);
    for (const auto& c : list) EXPECT_FALSE(c.conferenced);
    l.clear();
    EXPECT_EQ(manager_.releaseCall(UUID::parse(a).value()), 0);
    ASSERT_TRUE(l.waitFor("call " + b));
    // No command resumes b; releasing a does. The list is read until a has gone as well as until b
    // is active, since the two changes may arrive apart.
    list = callsWhen([&](const CallList& now) { return now.size() == 1 && stateOf(now, b) == BT::kCallStateActive; });
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(stateOf(list, b), BT::kCallStateActive);
    const std::string c = ctl("incoming 5550103");
    ASSERT_TRUE(l.waitFor("call " + c));
    l.clear();
    EXPECT_EQ(manager_.rejectIncomingCall(), 0);
    ASSERT_TRUE(l.waitFor("call " + c));
    EXPECT_EQ(calls().size(), 1u);
    // A call that is rejected is filed in the history as missed.
    EXPECT_EQ(ctl("history TelephonyMissed"), "2 missed 5550103");
}

TEST_F(TelephonyTest, ANewCallTakesTheSmallestFreeIndexAndAnEmailHandleIsNoNumber) {
    startService();
    RecordingListener l;
    listen(l);
    // The two commands run from left to right, so a arrives first and takes index 1, and b takes
    // index 2.
    const std::string a = ctl("incoming 5550101"), b = ctl("incoming ann@example.com Ann");
    ASSERT_TRUE(l.waitFor("call " + b));
    CallList list = calls();
    ASSERT_EQ(list.size(), 2u);
    // An address with an @ is no telephone number, so the number stays empty and only the name
    // identifies the caller.
    EXPECT_TRUE(list[1].number.isEmpty());
    EXPECT_EQ(list[1].name, "Ann");
    EXPECT_EQ(ctl("hangup " + a), "");
    ASSERT_TRUE(l.waitFor("call " + a));
    // With a gone, index 1 is free while b keeps 2. The new call takes 1 and not 3, so an index is
    // neither shifted nor simply counted upwards.
    const std::string c = ctl("incoming 5550102");
    ASSERT_TRUE(l.waitFor("call " + c));
    list = calls();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[list.findByIdentifier(UUID::parse(b).value())].index, 2u);
    EXPECT_EQ(list[list.findByIdentifier(UUID::parse(c).value())].index, 1u);
}

TEST_F(TelephonyTest, DialRedialAndTheHistory) {
    startService();
    RecordingListener l;
    listen(l);
    // Nothing dialled yet.
    EXPECT_EQ(manager_.redialLastNumber("unit-1"), 14);
    {
        CallHistoryClient history(kCallHistoryOutgoing, 0, 1);
        EXPECT_EQ(history.getSize(), 0u);
        // The service answered but had no call to give, so there is a record with empty fields. A
        // service that does not answer gives a null record, as the later tests show.
        EXPECT_EQ(history.getRecentCall(0)->callerId, "");  // a reply without keys: empty fields
    }
    EXPECT_EQ(manager_.dialNumber(PhoneNumber("+1 (408) 555-0100"), "unit-1"), 0);
    // dialNumber returns only a result code, so the identifier is taken from the service's own
    // list, where it is the first 36 characters, the length of a UUID in text form.
    ASSERT_TRUE(l.waitFor("call " + ctl("list").substr(0, 36)));
    CallList list = calls();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].state, BT::kCallStateDialing);
    EXPECT_TRUE(list[0].outgoing);
    const std::string uuid = list[0].identifier.string();
    l.clear();
    // Stands for the far end starting to ring, which moves the call from dialing to alerting.
    EXPECT_EQ(ctl("alert"), "");
    ASSERT_TRUE(l.waitFor("call " + uuid));
    EXPECT_EQ(stateOf(calls(), uuid), BT::kCallStateAlerting);
    EXPECT_EQ(manager_.hangupActiveCall(), 0);
    ASSERT_TRUE(l.waitFor("call " + uuid));
    {
        CallHistoryClient history(kCallHistoryOutgoing, 0, 1);
        ASSERT_EQ(history.getSize(), 1u);
        auto last = history.getRecentCall(0);
        ASSERT_TRUE(last);
        EXPECT_EQ(last->callerId, "+14085550100");
        EXPECT_EQ(last->status, "outgoing");
        EXPECT_EQ(last->providerIdentifier, "");
        EXPECT_NE(last->legacyIdentifier, 0u);
        EXPECT_GT(last->date, 0);
    }
    // The history is on disk: a restarted service still has it.
    service_.reset();
    startService();
    l.clear();
    EXPECT_EQ(manager_.redialLastNumber("unit-2"), 0);
    list = {};
    // The event and the manager's list need not change at the same moment, so the list is read
    // again while it is still empty.
    for (int i = 0; i < 100 && list.empty(); ++i) {
        ASSERT_TRUE(l.waitFor("call " + ctl("list").substr(0, 36)));
        list = calls();
    }
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].number.getFormatted(), "+14085550100");
    // 145 is the address type that the 3GPP AT commands use for an international number, one
    // written with a leading +.
    EXPECT_EQ(list[0].number.getType(), 145);
}

TEST_F(TelephonyTest, AHistoryThatCannotBeWrittenIsReportedAndKeptForTheNextWrite) {
    // The history's folder is a file: no write can succeed (as root, a read-only folder would
    // not stop one).
    root_.writeFile("/var/db/callservice", "not a folder");
    startService();
    const std::string first = ctl("incoming 5550100");
    // A failed command would return its "exit" text; the length of a UUID shows that a call was
    // really made.
    ASSERT_EQ(first.size(), 36u) << first;
    const std::string ended = ctl("hangup " + first);
    // rfind from position 0 tests only the beginning of the text, so the path that follows may
    // vary with the scratch root.
    EXPECT_EQ(ended.rfind("exit 1: callctl: the call ended, but the call history could not be written to ", 0), 0u)
        << ended;
    EXPECT_EQ(ctl("list"), "") << "the call ended all the same";
    // Once the folder can be made, the next ended call writes both.
    std::filesystem::remove(root_("/var/db/callservice"));
    const std::string second = ctl("incoming 5550101");
    EXPECT_EQ(ctl("hangup " + second), "");
    // The restart drops what the service held in memory, so both calls found below must have come
    // from the disk: the second one, and the first, whose own write failed.
    service_.reset();
    startService();
    const std::string history = ctl("history");
    EXPECT_NE(history.find(" missed 5550100"), std::string::npos) << history;
    EXPECT_NE(history.find(" missed 5550101"), std::string::npos) << history;
}

TEST_F(TelephonyTest, NetworkStateAndItsEvents) {
    startService();
    RecordingListener l;
    listen(l);
    // The three numbers come back through the selector of getSignalStrength: 0 gives 4, 1 gives
    // -61 and 2 gives 5.
    EXPECT_EQ(ctl("signal 4 -61 5"), "");
    ASSERT_TRUE(l.waitFor("signal 4"));
    int32_t value = 99;
    EXPECT_EQ(manager_.getSignalStrength(&value, 1), 0);
    EXPECT_EQ(value, -61);
    EXPECT_EQ(manager_.getSignalStrength(&value, 2), 0);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(manager_.getSignalStrength(&value, 0), 0);
    EXPECT_EQ(value, 4);
    value = 99;
    // An unknown selector is no error, but nothing is written: the result is 0 and the marker 99
    // stays.
    EXPECT_EQ(manager_.getSignalStrength(&value, 3), 0);
    EXPECT_EQ(value, 99);

    EXPECT_EQ(ctl("operator 'Far Mobile' manual"), "");
    ASSERT_TRUE(l.waitFor("registration"));  // the selection changed too
    // One command causes two events. As waitFor searches the whole record, it does not matter
    // which of them came first.
    EXPECT_TRUE(l.waitFor("operator"));
    OperatorStatus op;
    EXPECT_EQ(manager_.getOperatorStatus(&op), 0);
    EXPECT_EQ(op.name, "Far Mobile");
    EXPECT_EQ(op.mode, 1);

    l.clear();
    EXPECT_EQ(ctl("registration roaming"), "");
    ASSERT_TRUE(l.waitFor("registration"));
    RegistrationStatus reg;
    EXPECT_EQ(manager_.getRegistrationStatus(&reg), 0);
    EXPECT_TRUE(reg.registered);
    EXPECT_TRUE(reg.roaming);
    EXPECT_EQ(ctl("registration searching"), "");
    ASSERT_TRUE(l.waitFor("registration"));
    EXPECT_EQ(manager_.getRegistrationStatus(&reg), 0);
    EXPECT_FALSE(reg.registered);
    EXPECT_FALSE(reg.roaming);

    EXPECT_EQ(ctl("transmit started"), "");
    ASSERT_TRUE(l.waitFor("transmit started"));
    bool tx = false;
    EXPECT_EQ(manager_.getTransmitState(&tx), 0);
    EXPECT_TRUE(tx);

    EXPECT_TRUE(manager_.supports3WC());
    // Support for three-way calling follows the service's setting while it runs, and the change
    // reaches listeners as a technology event.
    EXPECT_EQ(ctl("conference none"), "");
    ASSERT_TRUE(l.waitFor("technology"));
    EXPECT_FALSE(manager_.supports3WC());

    std::string text;
    EXPECT_EQ(manager_.getMobileSubscriberIdentity(&text), 0);
    EXPECT_EQ(text, "310150123456789");
    EXPECT_EQ(manager_.getMobileEquipmentIdentity(&text), 0);
    EXPECT_EQ(text, "356938035643809");
    EXPECT_EQ(manager_.getCountryCode(&text), 0);
    EXPECT_EQ(text, "us");
    PhoneNumber own;
    EXPECT_EQ(manager_.getSubscriberNumber(&own), 0);
    EXPECT_EQ(own.getFormatted(), "+14085550100");
    // Slot 0 empty: the next slot that holds a number.
    EXPECT_EQ(ctl("number 0"), "");
    EXPECT_EQ(ctl("number 2 5550142"), "");
    EXPECT_EQ(Communicator::myNumber(), "5550142");
}

TEST_F(TelephonyTest, TheVirtualCallReplacesTheListUntilTheNextRefresh) {
    startService();
    RecordingListener l;
    listen(l);
    // The call link's first refresh replaces the list too: a call heard and hung up shows that
    // refresh is behind us before the virtual call is added.
    const std::string before = ctl("incoming 5550100");
    ASSERT_TRUE(l.waitFor("call " + before));
    l.clear();
    EXPECT_EQ(ctl("hangup " + before), "");
    ASSERT_TRUE(l.waitFor("call " + before));
    // Makes sure that the list is empty, so that the single call found later can only be the
    // virtual one.
    ASSERT_TRUE(callsWhen([](const CallList& c) { return c.empty(); }).empty());
    // Both misuses give 15: removing a virtual call that is not there, and adding a second one.
    EXPECT_EQ(manager_.removeVirtualCall(), 15);
    EXPECT_EQ(manager_.addVirtualCall(), 0);
    EXPECT_EQ(manager_.addVirtualCall(), 15);
    CallList list = calls();
    ASSERT_EQ(list.size(), 1u);
    // The virtual call exists only in the manager, so it has the default identifier and not one
    // from the service. Its number is the subscriber's own.
    EXPECT_EQ(list[0].identifier, UUID());
    EXPECT_EQ(list[0].state, BT::kCallStateVirtual);
    EXPECT_EQ(list[0].index, 1u);
    EXPECT_TRUE(list[0].outgoing);
    EXPECT_EQ(list[0].name, "My Number");
    EXPECT_EQ(list[0].number.getFormatted(), "+14085550100");
    EXPECT_EQ(manager_.removeVirtualCall(), 0);
    EXPECT_TRUE(calls().empty());
    // Added a second time to show the other way it can go: the real call's arrival refreshes the
    // list from the service, which knows nothing of the virtual call, so only the incoming one
    // remains.
    EXPECT_EQ(manager_.addVirtualCall(), 0);
    const std::string real = ctl("incoming 5550101");
    ASSERT_TRUE(l.waitFor("call " + real));
    list = calls();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].state, BT::kCallStateIncoming);
}

// Each side believes only an entitled peer: an unentitled service is not heard, and an
// unentitled client is not answered.
TEST_F(TelephonyTest, BothSidesCheckTheOthersEntitlement) {
    for (bool selfEntitled : {false, true}) {
        SCOPED_TRACE(selfEntitled ? "unentitled service" : "unentitled client");
        // Exactly one side lacks its entitlement in each round: with false the client has none and
        // the service does, with true it is the other way round.
        grant(selfEntitled, !selfEntitled);
        startService();
        RecordingListener l;
        // Added directly, so it has to be removed before the round ends and the listener goes out
        // of scope.
        manager_.addListener(&l);
        OperatorStatus op;
        op.name = "untouched";
        EXPECT_EQ(manager_.getOperatorStatus(&op), 2);
        EXPECT_EQ(op.name, "untouched");
        const std::string uuid = ctl("incoming 5550101");
        EXPECT_EQ(ctl("signal 1"), "");
        // The service does have an incoming call by now, but the manager never learnt of it and so
        // finds nothing to answer.
        EXPECT_EQ(manager_.answerIncomingCall("unit-1"), 13);
        {
            CallHistoryClient history(kCallHistoryTelephony, 0, 10);
            EXPECT_EQ(history.getSize(), 0u);
            EXPECT_EQ(history.getRecentCall(0), nullptr);
        }
        manager_.removeListener(&l);
        // Lets an event that is already on the queue finish, so an empty record means that none
        // was delivered, not that one was late.
        telephonyQueue().sync([] {});
        EXPECT_TRUE(l.events().empty());
        // Ends this service before the next round rewrites the entitlement files.
        service_.reset();
    }
}

// The user's numbers and names never reach the log in the clear.
TEST_F(TelephonyTest, NumbersAndNamesAreLoggedPrivate) {
    // Set up before the service and the listener, so that the messages of their first contact are
    // captured too.
    tethrad_test::LogCapture log(root_);
    startService();
    RecordingListener l;
    listen(l);
    const std::string uuid = ctl("incoming +14085550177 Zoltan");
    ASSERT_TRUE(l.waitFor("call " + uuid));
    EXPECT_EQ(manager_.dialNumber(PhoneNumber("5550188"), "unit-1"), 0);
    // These two lines show that both calls were in fact logged. Without them, the search for the
    // secrets below would also pass on a log that says nothing.
    EXPECT_TRUE(log.contains("Updated call(s): <private>"));
    EXPECT_TRUE(log.contains("Dialing '<private>'"));
    for (const char* secret : {"5550177", "Zoltan", "5550188"}) EXPECT_FALSE(log.contains(secret)) << secret;
}

// The provider may come up before the call service, and the service may restart under it.
TEST_F(TelephonyTest, TheServiceMayStartLateAndRestart) {
    // The same listener and manager stay in place through both rounds, so the provider has to find
    // each new service without being registered again.
    RecordingListener l;
    listen(l);
    OperatorStatus op;
    EXPECT_EQ(manager_.getOperatorStatus(&op), 2);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run ? "restarted" : "started late");
        startService();
        EXPECT_EQ(manager_.getOperatorStatus(&op), 0);
        EXPECT_EQ(op.name, "Zelko Mobile");
        l.clear();
        const std::string uuid = ctl("incoming 5550101");
        ASSERT_TRUE(l.waitFor("call " + uuid));
        EXPECT_EQ(stateOf(calls(), uuid), BT::kCallStateIncoming);
        // The service ends while its call is still incoming. The next round must connect again and
        // show the new call in its proper state.
        service_.reset();
    }
}

TEST_F(TelephonyTest, WithoutTheServiceQueriesFailAndHistoryIsEmpty) {
    RecordingListener l;
    listen(l);
    OperatorStatus op;
    EXPECT_EQ(manager_.getOperatorStatus(&op), 2);
    // Without a service the call commands fail with the same codes as when there is simply no
    // fitting call or no number to redial.
    EXPECT_EQ(manager_.answerIncomingCall("unit-1"), 13);
    EXPECT_EQ(manager_.redialLastNumber("unit-1"), 14);
    CallHistoryClient history(kCallHistoryTelephonyMissed, 0, 1);
    EXPECT_EQ(history.getSize(), 0u);
    // No reply came at all, so the record is null and not one with empty fields; callers have to
    // check for it.
    EXPECT_EQ(history.getRecentCall(0), nullptr);
}

}  // namespace
