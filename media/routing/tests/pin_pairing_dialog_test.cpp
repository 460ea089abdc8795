// The PIN dialog against dialogctl, the tool that stands in for the user at the system dialog
// service, run as a real process.
#include "media/routing/SVDPinPairingDialog.h"

#include <gtest/gtest.h>

#include <sstream>

#include <fstream>

#include <future>

#include "media/core/tests/DaemonFixture.h"
#include "media/routing/SVDExternalDeviceServerClientConnection.h"
#include "platform/runloop/RunLoop.h"
#include "platform/streams/Streams.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

namespace streams = platform::streams;
using platform::runloop::RunLoop;
using namespace sonivod_testing;
using namespace std::chrono_literals;

// One counter takes both callbacks, so a test that finds it at 0 knows that neither the open nor
// the close callback was called. It is atomic so that a callback on another thread could be
// counted without a data race.
struct RecordingDelegate : SVDPinPairingDialogDelegate {
    std::atomic<int> calls{0};
    void pinPairingDialogDidOpen(SVDPinPairingDialog&,
                                 const std::shared_ptr<SVDExternalDeviceServerClientConnection>&) override {
        ++calls;
    }
    void pinPairingDialogDidClose(SVDPinPairingDialog&,
                                  const std::shared_ptr<SVDExternalDeviceServerClientConnection>&,
                                  bool) override {
        ++calls;
    }
};

class PinPairingDialogTest : public ::testing::Test {
  protected:
    // The registry entry is written before dialogctl starts, and the tool must report "ready"
    // before the dialog is created, so no test shows a PIN too early.
    void SetUp() override {
        const std::string tool = buildPath("tools/dialogctl/dialogctl");
        root_.writeFile("/etc/tavel/entitlements.d/dialogctl.plist",
                        registryEntry(tool, platform::dialogs::kServiceSigningIdentifier));
        user_ = std::make_unique<Child>(tool, root_("/dialogctl.log"));
        ASSERT_EQ(user_->expect("ready"), "ready");
        std::string error;
        // Port 0 lets the system pick a free port, which client() reads back. The handler drops
        // the accepted streams because the tests need connections only as keys, not for traffic.
        listener_ = streams::Listener::create(
            RunLoop::current(), "127.0.0.1", 0, [](streams::StreamPair) {}, error);
        ASSERT_TRUE(listener_) << error;
        dialog_ = SVDPinPairingDialog::create();
        dialog_->setDelegate(delegate_);
    }
    void TearDown() override {
        dialog_.reset();
        listener_->close();
    }
    // Each call connects anew and returns a distinct object, so two calls give two clients whose
    // alerts are tracked apart. EXPECT is used because ASSERT cannot return from a non-void
    // function.
    std::shared_ptr<SVDExternalDeviceServerClientConnection> client() {
        std::string error;
        auto pair = streams::StreamPair::toHost("127.0.0.1", listener_->port(), error);
        EXPECT_TRUE(pair) << error;
        return std::make_shared<SVDExternalDeviceServerClientConnection>(std::move(pair), RunLoop::current());
    }

    // Declared first and so destroyed last: user_ goes before the scratch root that holds its log.
    zelko::testing::ScratchRoot root_;
    std::unique_ptr<Child> user_;
    std::shared_ptr<streams::Listener> listener_;
    std::shared_ptr<SVDPinPairingDialog> dialog_;
    std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
};

TEST_F(PinPairingDialogTest, ThePinIsAnAlertThatStaysUntilItsConnectionsNextPinOrCloseWithdrawsIt) {
    auto a = client(), b = client();
    dialog_->showWithPin("0420", a);
    EXPECT_EQ(user_->expect("dialog 1"),
              "dialog 1: Enter this code on the remote | 0420 | shown until withdrawn, or dismiss with: 1 1");
    // A new PIN for the same connection replaces the one shown.
    dialog_->showWithPin("7311", a);
    EXPECT_EQ(user_->expect("dialog 2"),
              "dialog 2: Enter this code on the remote | 7311 | shown until withdrawn, or dismiss with: 2 1");
    EXPECT_EQ(user_->expect("closed"), "closed 1");
    dialog_->showWithPin("5555", b);
    // Alerts are numbered across connections, so b's first is 3. It leaves a's alert 2 up, as the
    // next two checks show.
    EXPECT_FALSE(user_->expect("dialog 3").empty());
    EXPECT_TRUE(dialog_->isShowingForClient(a));
    EXPECT_TRUE(dialog_->isShowingForClient(b));

    dialog_->closeForClient(b);
    EXPECT_EQ(user_->expect("closed"), "closed 3");
    EXPECT_FALSE(dialog_->isShowingForClient(b));
    dialog_->closeForClient(b);  // nothing left to close
    dialog_->closeAll();
    // Only a's alert 2 is left to withdraw: 1 went when its PIN was replaced, and 3 when b was
    // closed.
    EXPECT_EQ(user_->expect("closed"), "closed 2");
    EXPECT_FALSE(dialog_->isShowingForClient(a));
    EXPECT_EQ(delegate_->calls, 0);
}

TEST_F(PinPairingDialogTest, TheUsersOkDismissesTheAlertAndTellsTheDelegateNothing) {
    auto a = client();
    dialog_->showWithPin("1000", a);
    ASSERT_FALSE(user_->expect("dialog 1").empty());
    // The alert number comes first, then the button, as in the "dismiss with: 1 1" hint that
    // dialogctl prints.
    user_->send("1 1");
    EXPECT_EQ(user_->expect("answered"), "answered 1");
    // Withdrawing an alert the user already dismissed shows nothing more.
    dialog_->closeAll();
    // The second alert acts as a probe: a late withdrawal of alert 1 would show up as "closed 1"
    // ahead of the "closed 2" expected below.
    dialog_->showWithPin("2000", a);
    ASSERT_FALSE(user_->expect("dialog 2").empty());
    dialog_->closeAll();
    EXPECT_EQ(user_->expect("closed"), "closed 2");
    EXPECT_EQ(delegate_->calls, 0);
}

TEST_F(PinPairingDialogTest, AProgramServingTheNameWithoutTheDialogServicesIdentityIsShownNothing) {
    // What the alert carries, as the dialog service would get it.
    auto d = SVDPinPairingDialog_VORN::dialogForPin("9876");
    EXPECT_EQ(d.message, "9876");
    EXPECT_EQ(d.defaultButton, "OK");
    EXPECT_TRUE(d.textFields.empty());
    EXPECT_FALSE(d.alternateButton);
    EXPECT_TRUE(d.staysUntilWithdrawn);
    // Without its registry entry dialogctl still serves the name, but it is not the dialog
    // service: it is sent nothing (the PIN is the message), and the alert ends unanswered.
    std::remove(root_("/etc/tavel/entitlements.d/dialogctl.plist").c_str());
    // The promise is shared because it cannot be copied, while a std::function needs a copyable
    // callback, and because the callback may outlive a timed-out test.
    auto answer = std::make_shared<std::promise<platform::dialogs::Response>>();
    auto future = answer->get_future();
    // Presenting directly, not through dialog_, lets the test see the response itself.
    platform::dialogs::present(d, nullptr, [answer](const platform::dialogs::Response& r) { answer->set_value(r); });
    // A missing answer fails here after 30 seconds; without the ASSERT, future.get() would block.
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(future.get().button, platform::dialogs::kButtonNone);
    std::ifstream log(root_("/dialogctl.log"));
    std::stringstream seen;
    seen << log.rdbuf();
    EXPECT_EQ(seen.str().find("9876"), std::string::npos) << seen.str();
    // The trailing space matters: it matches an alert line such as "dialog 1:" but not the tool's
    // own name, and catches an alert shown without the PIN.
    EXPECT_EQ(seen.str().find("dialog "), std::string::npos) << seen.str();
}

}  // namespace
