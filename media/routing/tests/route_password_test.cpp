// Saved route passwords, prompts and route failures against the real daemon: the test process
// stands in for the user at the system dialog service and for the audio system (its state, and
// its output-device authorization service), and reads the keychain the daemon writes.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>

#include "media/core/tests/DaemonFixture.h"
#include "media/routing/SVDAVRoutingServer.h"
#include "platform/audio/OutputDeviceAuthorization.h"
#include "platform/audio/OutputDevices.h"
#include "platform/audio/SystemController.h"
#include "platform/dialogs/Dialogs.h"
#include "platform/keychain/Keychain.h"
#include "platform/notify/Notify.h"
#include "platform/plist/PropertyList.h"

namespace sonivod_testing {
namespace {

using platform::Value;
using platform::tavel::Arguments;
using platform::tavel::ObjectConnection;
using platform::tavel::ReplyBlock;
namespace audio = platform::audio;
namespace dialogs = platform::dialogs;

constexpr const char* kRoutePasswords = "<key>com.zelko.sonivod.route-passwords</key><true/>";
constexpr int64_t kPortStatusAuthenticationFailed = 200401;  // route status 2
constexpr int64_t kPortStatusBusy = 200453;                  // route status 3

bool waitFor(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The user at the dialog service: every dialog is recorded; alerts are answered at once,
// prompts (dialogs with a text field) wait for answer(). The state is shared with the
// connection handlers, which may run after this object is gone.
class DialogUser {
  public:
    DialogUser() : s_(std::make_shared<State>()) {
        listener_ = platform::tavel::ObjectListener::createServiceListener(dialogs::kServiceName);
        auto s = s_;
        listener_->setDelegate([s](platform::tavel::ObjectListener&, const std::shared_ptr<ObjectConnection>& c) {
            c->setExportedInterface(dialogs::serviceInterface());
            auto table = std::make_shared<platform::tavel::MethodTable>();
            table->on(dialogs::kPresentSelector, [s](Arguments a, ReplyBlock reply) {
                auto d = dialogs::Dialog::fromValue(a[0]).value_or(dialogs::Dialog{});
                std::lock_guard<std::mutex> lock(s->m);
                s->shown.push_back(d);
                if (d.textFields.empty()) {
                    dialogs::Response r;
                    r.button = dialogs::kButtonDefault;
                    reply({r.toValue()});
                } else {
                    s->waiting.push_back(std::move(reply));
                }
                s->cv.notify_all();
            });
            c->setExportedObject(table);
            c->resume();
            return true;
        });
        listener_->resume();
    }
    ~DialogUser() {
        listener_->invalidate();
        // A held prompt goes away unanswered, as when the user never looks.
        std::deque<ReplyBlock> dropped;
        std::lock_guard<std::mutex> lock(s_->m);
        dropped.swap(s_->waiting);
    }
    // The `index`-th dialog shown (0 the first), waited for.
    std::optional<dialogs::Dialog> dialog(size_t index) {
        std::unique_lock<std::mutex> lock(s_->m);
        if (!s_->cv.wait_for(lock, 20s, [&] { return s_->shown.size() > index; })) return std::nullopt;
        return s_->shown[index];
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(s_->m);
        return s_->shown.size();
    }
    // Answers the oldest waiting prompt.
    void answer(int64_t button, const std::string& text) {
        ReplyBlock reply;
        {
            std::unique_lock<std::mutex> lock(s_->m);
            s_->cv.wait_for(lock, 20s, [&] { return !s_->waiting.empty(); });
            if (s_->waiting.empty()) return;
            reply = std::move(s_->waiting.front());
            s_->waiting.pop_front();
        }
        dialogs::Response r;
        r.button = button;
        r.texts = {text};
        reply({r.toValue()});
    }

  private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        std::vector<dialogs::Dialog> shown;
        std::deque<ReplyBlock> waiting;
    };
    std::shared_ptr<State> s_;
    std::shared_ptr<platform::tavel::ObjectListener> listener_;
};

// The audio system's authorization service, with the daemon as its session's delegate. The
// state is shared with the connection handlers, which may run after this object is gone.
class AudioAuthorization {
  public:
    AudioAuthorization() : s_(std::make_shared<State>()) {
        listener_ = platform::tavel::ObjectListener::createServiceListener(audio::kOutputDeviceAuthorizationServiceName);
        auto s = s_;
        listener_->setDelegate([s](platform::tavel::ObjectListener&, const std::shared_ptr<ObjectConnection>& c) {
            c->setExportedInterface(audio::authorization::serviceInterface());
            c->setRemoteObjectInterface(audio::authorization::delegateInterface());
            auto table = std::make_shared<platform::tavel::MethodTable>();
            table
                ->on(audio::authorization::kRespondToRequest,
                     [s](Arguments a, ReplyBlock reply) {
                         bool accept;
                         {
                             std::lock_guard<std::mutex> lock(s->m);
                             accept = s->accept;
                         }
                         s->add("respond " + *a[0].asString() + " " + *a[1].asString());
                         reply({Value(accept)});
                     })
                .on(audio::authorization::kCancelRequest,
                    [s](Arguments a, ReplyBlock) { s->add("cancel " + *a[0].asString()); });
            c->setExportedObject(table);
            c->resume();
            std::lock_guard<std::mutex> lock(s->m);
            s->delegate = c;
            s->cv.notify_all();
            return true;
        });
        listener_->resume();
    }
    ~AudioAuthorization() {
        listener_->invalidate();
        std::shared_ptr<ObjectConnection> d;
        {
            std::lock_guard<std::mutex> lock(s_->m);
            d = std::move(s_->delegate);
        }
        if (d) d->invalidate();
    }
    bool waitForDelegate() {
        std::unique_lock<std::mutex> lock(s_->m);
        return s_->cv.wait_for(lock, 20s, [&] { return s_->delegate != nullptr; });
    }
    void setAccepts(bool accept) {
        std::lock_guard<std::mutex> lock(s_->m);
        s_->accept = accept;
    }
    void request(const std::string& id, const audio::OutputDevice& device, const char* tokenType) {
        delegate()->remoteObjectProxy()->invoke(
            audio::authorization::kDidProvideRequest,
            {Value::dictionary({{audio::AuthorizationRequest::kIdentifierKey, id},
                                {audio::AuthorizationRequest::kOutputDeviceKey, device.toValue()},
                                {audio::AuthorizationRequest::kTokenTypeKey, tokenType},
                                {audio::AuthorizationRequest::kStatusKey, 0}})});
    }
    std::string shouldRetry() {
        std::string answer = "failed";
        delegate()
            ->synchronousRemoteObjectProxyWithErrorHandler([](const platform::Error&) {})
            ->invoke(audio::authorization::kShouldRetryRequest, {Value::dictionary({{"ID", "r"}}), Value("timeout")},
                     [&](Arguments a) { answer = a.at(0).asBool() == true ? "YES" : "NO"; });
        return answer;
    }
    // The next line starting with `prefix`, taken out; empty after 20 s.
    std::string take(const std::string& prefix) {
        std::unique_lock<std::mutex> lock(s_->m);
        std::string found;
        s_->cv.wait_for(lock, 20s, [&] {
            for (auto it = s_->lines.begin(); it != s_->lines.end(); ++it)
                if (it->compare(0, prefix.size(), prefix) == 0) {
                    found = *it;
                    s_->lines.erase(it);
                    return true;
                }
            return false;
        });
        return found;
    }

  private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        std::shared_ptr<ObjectConnection> delegate;
        std::deque<std::string> lines;
        bool accept = true;
        void add(std::string line) {
            std::lock_guard<std::mutex> lock(m);
            lines.push_back(std::move(line));
            cv.notify_all();
        }
    };
    std::shared_ptr<ObjectConnection> delegate() {
        std::lock_guard<std::mutex> lock(s_->m);
        return s_->delegate;
    }
    std::shared_ptr<State> s_;
    std::shared_ptr<platform::tavel::ObjectListener> listener_;
};

std::optional<std::string> saved(const std::string& account) {
    return platform::keychain::SecItemCopySecret({SVDLocalAVRoutingServer::kRoutePasswordService, account,
                                                 SVDLocalAVRoutingServer::kRoutePasswordAccessGroup},
                                                nullptr);
}

void save(const std::string& account, const std::string& password) {
    platform::keychain::SecItemUpdate({SVDLocalAVRoutingServer::kRoutePasswordService, account,
                                       SVDLocalAVRoutingServer::kRoutePasswordAccessGroup},
                                      password, nullptr);
}

Value route(const std::string& uid, const std::string& name, const std::string& model = "", int64_t flags = 0) {
    Value d = Value::dictionary({{audio::kRouteUIDKey, uid}, {audio::kRouteNameKey, name}, {audio::kRouteTypeKey, "Wireless"}});
    d.setValue("VireloPortExtendedInfo", Value::dictionary({{"model", model}, {"systemFlags", flags}}));
    return d;
}

void portStatus(const Value& routeDescription, int64_t portStatus) {
    Value change = routeDescription;
    change.setValue(audio::kPortStatusChangeReasonKey, portStatus);
    audio::SystemController::shared().publishAttribute(audio::kPortStatusChangeAttribute, change);
}

class RoutePasswordTest : public MediaAppTest {
  protected:
    void SetUp() override {
        MediaAppTest::SetUp();
        // The daemon shows its prompts to this test process, which stands in for the dialog
        // service and so carries its signing identifier.
        root_.writeFile("/etc/tavel/entitlements.d/dialog-service.plist",
                        registryEntry(std::filesystem::read_symlink("/proc/self/exe").string(),
                                      dialogs::kServiceSigningIdentifier));
    }
    size_t logCount(const std::string& text) {
        std::string l = log();
        size_t n = 0;
        for (auto at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
        return n;
    }
    // Whether the named cancel notification was posted since the last look.
    bool cancelPosted() {
        bool posted = false;
        platform::notify::check(cancelToken_, posted);
        return posted;
    }
    void watchCancel() {
        platform::notify::registerCheck(SVDLocalAVRoutingServer::kPasswordAlertDidCancelNotification, cancelToken_);
        cancelPosted();  // a check token starts out posted
    }
    void TearDown() override {
        if (cancelToken_ >= 0) platform::notify::cancel(cancelToken_);
        MediaAppTest::TearDown();
    }
    int cancelToken_ = -1;
    static std::string tail(const std::string& text) { return text.size() > 4000 ? text.substr(text.size() - 4000) : text; }
};

TEST_F(RoutePasswordTest, SavedPasswordsAreReadAndWrittenOnlyByEntitledClientsAndNeverLogged) {
    registerClient("com.example.settings", kRoutePasswords);
    startDaemon();
    auto c = client();
    EXPECT_EQ(errorOf(ask(*c, "983048 SVTAVEL_ROUTE_NAME_KEY=s:Kitchen SVTAVEL_ROUTE_PASSWORD_KEY=s:open-sesame")), "0");
    EXPECT_EQ(saved("Kitchen").value_or("none"), "open-sesame");
    EXPECT_NE(ask(*c, "983047 SVTAVEL_ROUTE_NAME_KEY=s:Kitchen").find("open-sesame"), std::string::npos);
    // Nothing saved: the reply has no password.
    EXPECT_EQ(ask(*c, "983047 SVTAVEL_ROUTE_NAME_KEY=s:Hall").find("SVTAVEL_ROUTE_PASSWORD_KEY"), std::string::npos);
    EXPECT_EQ(errorOf(ask(*c, "983048 SVTAVEL_ROUTE_PASSWORD_KEY=s:x")), "2");  // no name
    // No password: deleted. This reply has once failed to come under heavy load: say what the
    // daemon and the client were doing when it does.
    EXPECT_EQ(errorOf(ask(*c, "983048 SVTAVEL_ROUTE_NAME_KEY=s:Kitchen")), "0")
        << "daemon log tail:\n" << tail(log()) << "\nclient log tail:\n" << tail(root_.readFile("/client.log"));
    EXPECT_FALSE(saved("Kitchen"));
    EXPECT_EQ(log().find("open-sesame"), std::string::npos);

    // The test process has no entitlement.
    save("Hall", "secret-hall");
    auto m = message(0xf0007);
    m.set(kSVTavelRouteNameKey, platform::tavel::Object::string("Hall"));
    auto reply = request(m);
    EXPECT_EQ(reply.getUInt64(kSVTavelErrorCodeKey), kSVErrorCodeNotEntitled);
    EXPECT_FALSE(reply.getString(kSVTavelRoutePasswordKey));
}

// A PIN is digits, and the log holds times and process ids: the PIN is long enough to be no pid
// and is looked for only as a whole number, not as part of a longer one.
constexpr const char* kPin = "27182818";
bool containsWord(const std::string& text, const std::string& word) {
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        bool before = at > 0 && isDigit(text[at - 1]);
        bool after = at + word.size() < text.size() && isDigit(text[at + word.size()]);
        if (!before && !after) return true;
    }
    return false;
}

TEST_F(RoutePasswordTest, AuthorizationRequestsUseASavedPasswordOrAskTheUserOnce) {
    DialogUser user;
    AudioAuthorization authorization;
    watchCancel();
    startDaemon();
    ASSERT_TRUE(authorization.waitForDelegate());

    // Saved under the hardware-address text only: that one is used, and deleted when refused.
    audio::OutputDevice den;
    den.ID = "DEN-1";
    den.name = "Den";
    den.hardwareAddress = std::vector<uint8_t>{0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5, 0x99};
    save("A0:B1:C2:D3:E4:F5", "from-the-address");
    authorization.setAccepts(false);
    authorization.request("r1", den, audio::kAuthorizationTokenTypePassword);
    EXPECT_EQ(authorization.take("respond r1"), "respond r1 from-the-address");
    EXPECT_TRUE(waitFor([] { return !saved("A0:B1:C2:D3:E4:F5"); }));
    EXPECT_NE(log().find("Using saved password for Den"), std::string::npos);

    // Nothing saved now: the user is asked for the PIN; a second request meanwhile is cancelled.
    authorization.setAccepts(true);
    authorization.request("r2", den, audio::kAuthorizationTokenTypePIN);
    auto prompt = user.dialog(0);
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->header, "Enter Code");
    EXPECT_NE(prompt->message.find("Den"), std::string::npos);
    ASSERT_EQ(prompt->textFields.size(), 1u);
    EXPECT_EQ(prompt->textFields[0].keyboardType, 3);
    EXPECT_TRUE(prompt->textFields[0].secure && prompt->topmost && prompt->showOnLockScreen);
    EXPECT_EQ(authorization.shouldRetry(), "NO");
    authorization.request("r3", den, audio::kAuthorizationTokenTypePIN);
    EXPECT_EQ(authorization.take("cancel"), "cancel r3");
    EXPECT_NE(log().find("a password dialog is already being shown."), std::string::npos);

    user.answer(dialogs::kButtonDefault, kPin);
    EXPECT_EQ(authorization.take("respond r2"), std::string("respond r2 ") + kPin);
    EXPECT_TRUE(waitFor([] { return saved("Den") == std::optional<std::string>(kPin); }));
    EXPECT_TRUE(waitFor([&] { return authorization.shouldRetry() == "YES"; }));

    // Cancelled by the user: the request is cancelled and the cancel notification posted.
    audio::OutputDevice hall;
    hall.ID = "HALL-1";
    hall.name = "Hall";
    authorization.request("r4", hall, audio::kAuthorizationTokenTypePassword);
    auto second = user.dialog(1);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->header, "Enter Password");
    user.answer(dialogs::kButtonAlternate, "");
    EXPECT_EQ(authorization.take("cancel"), "cancel r4");
    EXPECT_TRUE(waitFor([&] { return cancelPosted(); }));
    EXPECT_FALSE(saved("Hall"));
    for (const char* secret : {kPin, "from-the-address"}) EXPECT_FALSE(containsWord(log(), secret)) << secret;
}

TEST_F(RoutePasswordTest, RouteFailuresPromptOrAlertOncePerStatusUnlessThePickSaidToIgnoreThem) {
    DialogUser user;
    watchCancel();
    Value kitchen = route("KITCHEN-virelo", "Kitchen");
    Value tv = route("TV-9", "Living Room", "ZelkoTV5,1");
    Value quiet = route("QUIET-7", "Study");
    audio::SystemController::shared().publishAttribute(audio::kPickableRoutesAttribute, Value::array({kitchen, tv, quiet}));
    registerClient("com.example.picker", "<key>com.zelko.sonivod.route-selection</key><true/>");
    startDaemon();

    // A busy TV box: its own header, shown once for the repeated status.
    portStatus(tv, kPortStatusBusy);
    auto alert = user.dialog(0);
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->header, "TV Is Busy");
    EXPECT_NE(alert->message.find("Living Room"), std::string::npos);
    EXPECT_TRUE(alert->textFields.empty());
    portStatus(tv, kPortStatusBusy);
    EXPECT_TRUE(waitFor([&] { return logCount("status code has not changed and already prompted user") == 1; }));
    EXPECT_EQ(user.count(), 1u);

    // A wrong password: the saved one is deleted and the user asked; the answer picks the route
    // again with it and keeps it.
    save("Kitchen", "stale");
    auto c = client();
    portStatus(kitchen, kPortStatusAuthenticationFailed);
    auto prompt = user.dialog(1);
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->header, "Enter Password");
    EXPECT_FALSE(saved("Kitchen"));
    user.answer(dialogs::kButtonDefault, "fresh-one");
    EXPECT_TRUE(waitFor([] { return saved("Kitchen") == std::optional<std::string>("fresh-one"); }));

    // An empty answer cancels.
    portStatus(kitchen, kPortStatusAuthenticationFailed);
    ASSERT_TRUE(user.dialog(2));
    user.answer(dialogs::kButtonDefault, "");
    EXPECT_TRUE(waitFor([&] { return cancelPosted(); }));

    // Picked with bit 0: neither its authentication failure nor its busy status is shown.
    auto pick = [&](const Value& r, int options) {
        auto data = platform::plist::serializeData(r, platform::plist::Format::Binary);
        return errorOf(ask(*c, "983043 SVTAVEL_ROUTE_DESCRIPTION_DATA_KEY=x:" +
                                   hexOf(std::vector<uint8_t>(data->begin(), data->end())) +
                                   " SVTAVEL_ROUTE_OPTIONS_KEY=u:" + std::to_string(options)));
    };
    EXPECT_EQ(pick(quiet, 1), "0");
    portStatus(quiet, kPortStatusAuthenticationFailed);
    EXPECT_TRUE(waitFor([&] { return log().find("Ignoring VAD port authentication failure.") != std::string::npos; }));
    portStatus(quiet, kPortStatusBusy);
    EXPECT_TRUE(waitFor([&] { return logCount("status code has not changed and already prompted user") == 2; }));

    // A new pick of the TV lets its busy status alert again.
    EXPECT_EQ(pick(tv, 0), "0");
    portStatus(tv, kPortStatusBusy);
    auto again = user.dialog(3);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->header, "TV Is Busy");
    EXPECT_EQ(user.count(), 4u);
    EXPECT_EQ(log().find("fresh-one"), std::string::npos);
}

TEST_F(RoutePasswordTest, AConnectionFailureAlertsByItsReasonAndNamesTheDeviceWhenKnown) {
    DialogUser user;
    startDaemon();
    audio::SystemController::shared().publishAttribute(
        audio::kOutputDeviceConnectionFailureAttribute,
        Value::dictionary({{audio::kConnectionFailureReasonKey, audio::kConnectionFailureReasonOutOfRange}}));
    auto alert = user.dialog(0);
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->header, "Cannot Connect");
    EXPECT_NE(alert->message.find("<Unknown>"), std::string::npos);
    EXPECT_NE(alert->message.find("out of range"), std::string::npos);

    audio::OutputDevice porch;
    porch.ID = "PORCH-1";
    porch.name = "Porch";
    audio::SystemController::shared().publishAttribute(
        audio::kOutputDeviceConnectionFailureAttribute,
        Value::dictionary({{audio::kConnectionFailureOutputDeviceKey, porch.toValue()},
                           {audio::kConnectionFailureReasonKey, audio::kConnectionFailureReasonDeviceInUse}}));
    auto busy = user.dialog(1);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->header, "Speaker Is Busy");
    EXPECT_NE(busy->message.find("Porch"), std::string::npos);
}

// The ignore set's rule for route UIDs.
TEST(RoutePasswords, IgnoreEntriesMatchWhenTheLongerContainsTheShorter) {
    struct Case {
        const char* entry;
        const char* uid;
        bool match;
    } cases[] = {
        {"ABC", "ABCD", true}, {"XABCDY", "ABCD", true}, {"ABCD", "ABCD", true},
        {"ABCD", "ABCE", false}, {"ABC", "XYZW", false}, {"", "ABCD", false}, {"ABCD", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SVDLocalAVRoutingServer::routeUIDMatchesIgnoreEntry(c.entry, c.uid), c.match)
            << c.entry << " / " << c.uid;
}

}  // namespace
}  // namespace sonivod_testing
