/*
 * Runs the dialog client against a service played by this test process or by a separate program,
 * each under its own scratch root. DialogServer listens on the service name and records what it is
 * shown, while registerAsDialogService writes the registry entry that makes a program count as the
 * service. Tests that expect an answer must register before presenting, since the client checks
 * its peer before it sends anything. Handlers and test bodies share DialogServer::State, guarded
 * by its mutex and signalled through its condition variable.
 */
#include "platform/dialogs/Dialogs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "platform/tavel/tests/PeerProcess.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using namespace std::chrono_literals;
using platform::dialogs::Dialog;
using platform::dialogs::Response;

Response askWithin20s(const Dialog& d) {
    // A promise can't be copied but a std::function must be, so the callback holds it through a
    // shared pointer. A second set_value would throw, so this also relies on the completion
    // running once.
    auto answer = std::make_shared<std::promise<Response>>();
    auto future = answer->get_future();
    // The returned handle is dropped at once, so the answer has to arrive without the caller
    // keeping it.
    platform::dialogs::present(d, nullptr, [answer](const Response& r) { answer->set_value(r); });
    EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
    return future.valid() ? future.get() : Response();
}

// This test process as the dialog service: each dialog is recorded and answered with the
// default button and "1234" typed, unless it stays until withdrawn; a connection that its
// presenter closed is counted.
class DialogServer {
  public:
    DialogServer() : s_(std::make_shared<State>()) {
        listener_ = platform::tavel::ObjectListener::createServiceListener(platform::dialogs::kServiceName);
        // The handlers capture the shared state and not the server object, so one that runs late
        // still finds a live mutex and counters.
        auto s = s_;
        listener_->setDelegate([s](platform::tavel::ObjectListener&,
                                   const std::shared_ptr<platform::tavel::ObjectConnection>& c) {
            c->setExportedInterface(platform::dialogs::serviceInterface());
            auto table = std::make_shared<platform::tavel::MethodTable>();
            table->on(platform::dialogs::kPresentSelector,
                      [s](platform::tavel::Arguments a, platform::tavel::ReplyBlock reply) {
                          auto d = Dialog::fromValue(a[0]);
                          std::lock_guard<std::mutex> lock(s->m);
                          // A dialog that can't be decoded is recorded as an empty one, so the
                          // size of seen counts every call that arrived.
                          s->seen.push_back(d.value_or(Dialog{}));
                          if (d && d->staysUntilWithdrawn) {
                              // Keeping the reply block leaves the call unanswered, which is how a
                              // dialog still on screen looks to the presenter.
                              s->held.push_back(std::move(reply));
                          } else {
                              Response r;
                              r.button = platform::dialogs::kButtonDefault;
                              r.texts = {"1234"};
                              reply({r.toValue()});
                          }
                          s->cv.notify_all();
                      });
            c->setExportedObject(table);
            c->setInvalidationHandler([s] {
                std::lock_guard<std::mutex> lock(s->m);
                ++s->closed;
                s->cv.notify_all();
            });
            // Resumed last, when the interface, the method table and the invalidation handler are
            // in place for the first message.
            c->resume();
            return true;
        });
        listener_->resume();
    }
    ~DialogServer() {
        listener_->invalidate();
        // Declared before the lock and so destroyed after it is released: the held replies are let
        // go with the mutex free, whatever their destruction sets off.
        std::vector<platform::tavel::ReplyBlock> dropped;
        std::lock_guard<std::mutex> lock(s_->m);
        dropped.swap(s_->held);
    }
    // The condition runs with the state's mutex held, so it may read the state directly but must
    // not lock it again. The result is false if it still does not hold after 20 seconds.
    bool waitFor(const std::function<bool()>& condition) {
        std::unique_lock<std::mutex> lock(s_->m);
        return s_->cv.wait_for(lock, 20s, condition);
    }
    struct State {
        std::mutex m;
        std::condition_variable cv;
        std::vector<Dialog> seen;
        std::vector<platform::tavel::ReplyBlock> held;
        int closed = 0;
    };
    std::shared_ptr<State> s_;

  private:
    std::shared_ptr<platform::tavel::ObjectListener> listener_;
};

// Registers `program` (this test program unless told) as the dialog service.
void registerAsDialogService(
    zelko::testing::ScratchRoot& root,
    const std::string& program = std::filesystem::read_symlink("/proc/self/exe").string()) {
    root.writeFile("/etc/tavel/entitlements.d/dialogs.plist",
                   "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Executable</key><string>" +
                       program + "</string><key>SigningIdentifier</key><string>" +
                       platform::dialogs::kServiceSigningIdentifier + "</string></dict></plist>");
}

// Most fields differ from their defaults, so one lost on the way shows up when dialogs are
// compared. It stays until withdrawn; tests that want an immediate answer clear that flag first.
Dialog sample() {
    Dialog d;
    d.header = "Title";
    d.message = "Say the PIN";
    d.defaultButton = "OK";
    d.alternateButton = "Cancel";
    d.textFields = {{"PIN", true, 3}};
    d.topmost = d.showOnLockScreen = true;
    d.dismissesLockScreenOverlays = false;
    d.staysUntilWithdrawn = true;
    return d;
}

TEST(Dialogs, TheServiceSeesTheDialogAndItsAnswerComesBack) {
    zelko::testing::ScratchRoot root;
    registerAsDialogService(root);
    DialogServer server;
    Dialog d = sample();
    d.staysUntilWithdrawn = false;
    Response r = askWithin20s(d);
    EXPECT_EQ(r.button, platform::dialogs::kButtonDefault);
    EXPECT_EQ(r.texts, std::vector<std::string>{"1234"});
    // The server's handlers write seen on other threads, so the test body reads it under the same
    // mutex.
    std::lock_guard<std::mutex> lock(server.s_->m);
    ASSERT_EQ(server.s_->seen.size(), 1u);
    // Dialog has no equality operator, so the two are compared in their encoded form.
    EXPECT_EQ(server.s_->seen[0].toValue(), d.toValue());
    EXPECT_EQ(server.s_->seen[0].textFields.at(0).keyboardType, 3);
}

TEST(Dialogs, TheBlockingFormReturnsTheAnswer) {
    zelko::testing::ScratchRoot root;
    registerAsDialogService(root);
    DialogServer server;
    Dialog d = sample();
    d.staysUntilWithdrawn = false;
    Response r = platform::dialogs::presentAndWait(d);
    EXPECT_EQ(r.button, platform::dialogs::kButtonDefault);
    EXPECT_EQ(r.texts, std::vector<std::string>{"1234"});
}

TEST(Dialogs, AProcessThatIsNotTheDialogServiceIsShownNothing) {
    zelko::testing::ScratchRoot root;  // no registry entry: this process is nobody's service
    DialogServer server;
    Dialog d = sample();
    d.staysUntilWithdrawn = false;
    Response r = askWithin20s(d);
    EXPECT_EQ(r.button, platform::dialogs::kButtonNone);
    EXPECT_TRUE(r.texts.empty());
    std::lock_guard<std::mutex> lock(server.s_->m);
    // Getting no button is not enough: the dialog must never have reached the listener.
    EXPECT_TRUE(server.s_->seen.empty());
}

// Another program that serves the name (the user's stand-in, dialogctl, before it is registered)
// is shown nothing, not even the PIN it would answer with; registered, it is shown the next dialog.
TEST(Dialogs, AnotherProgramServingTheNameGetsNoDialogUntilItIsTheService) {
    zelko::testing::ScratchRoot root;
    const std::string input = root("/input");
    ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
    // Its standard input, opened for reading and writing, never ends.
    zelko::testing::PeerProcess impostor("/bin/sh", {"-c", "exec \"$1\" 0<>\"$0\"", input, DIALOGCTL_PATH},
                                         {{"ZELKO_ROOT", root.path()}});
    // Waits until the program reports it is ready, so that the first refusal comes from the
    // identity check and not from an unserved name.
    ASSERT_EQ(impostor.readLine(), "ready");
    Dialog pin;
    pin.header = "Pairing";
    pin.message = "Enter 7391 on the accessory";
    pin.defaultButton = "OK";
    EXPECT_EQ(askWithin20s(pin).button, platform::dialogs::kButtonNone);
    // Registered while it is already running: the next dialog must be accepted without a restart.
    // The path is canonical, with symbolic links resolved.
    registerAsDialogService(root, std::filesystem::canonical(DIALOGCTL_PATH).string());
    pin.message = "Paired";
    EXPECT_EQ(askWithin20s(pin).button, platform::dialogs::kButtonDefault);
    // The number 1 and the text "Paired" together show that the earlier dialog with the code was
    // never received.
    EXPECT_EQ(impostor.readLine(), "dialog 1: Pairing | Paired | answered: OK");
    impostor.kill(SIGTERM);
    impostor.wait();
}

TEST(Dialogs, WithoutADialogServiceTheAnswerIsNoButton) {
    zelko::testing::ScratchRoot root;
    Dialog d;
    d.header = "Nobody sees this";
    EXPECT_EQ(askWithin20s(d).button, platform::dialogs::kButtonNone);
}

TEST(Dialogs, APresenterWithdrawsItsDialogAndTheServiceSeesItGo) {
    zelko::testing::ScratchRoot root;
    registerAsDialogService(root);
    DialogServer server;
    auto answer = std::make_shared<std::promise<Response>>();
    auto future = answer->get_future();
    auto shown =
        platform::dialogs::present(sample(), nullptr, [answer](const Response& r) { answer->set_value(r); });
    // Once the reply is held the dialog has surely been delivered, so the withdrawal below acts on
    // a shown dialog and not on one still on its way.
    ASSERT_TRUE(server.waitFor([&] { return server.s_->held.size() == 1; }));
    EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);  // still on screen
    shown->withdraw();
    ASSERT_TRUE(server.waitFor([&] { return server.s_->closed == 1; }));
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(future.get().button, platform::dialogs::kButtonNone);
    // The connection was taken out by the first call, and the once flag keeps the completion from
    // setting the promise a second time.
    shown->withdraw();  // twice is once
    std::lock_guard<std::mutex> lock(server.s_->m);
    EXPECT_EQ(server.s_->closed, 1);
}

}  // namespace
