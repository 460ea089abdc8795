#include "platform/dialogs/Dialogs.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "testing/scratch/ScratchRoot.h"

namespace {

using namespace std::chrono_literals;
using platform::dialogs::Dialog;
using platform::dialogs::Response;

Response presentAndWait(const Dialog& d) {
    auto answer = std::make_shared<std::promise<Response>>();
    auto future = answer->get_future();
    platform::dialogs::present(d, nullptr, [answer](const Response& r) { answer->set_value(r); });
    EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
    return future.valid() ? future.get() : Response();
}

TEST(Dialogs, TheServerSeesTheDialogAndItsAnswerComesBack) {
    zelko::testing::ScratchRoot root;
    std::mutex m;
    std::optional<Dialog> seen;
    auto listener = platform::tavel::ObjectListener::createServiceListener(platform::dialogs::kServiceName);
    ASSERT_TRUE(listener);
    listener->setDelegate([&](platform::tavel::ObjectListener&, const std::shared_ptr<platform::tavel::ObjectConnection>& c) {
        c->setExportedInterface(platform::dialogs::serviceInterface());
        auto table = std::make_shared<platform::tavel::MethodTable>();
        table->on(platform::dialogs::kPresentSelector, [&](platform::tavel::Arguments a, platform::tavel::ReplyBlock reply) {
            {
                std::lock_guard<std::mutex> lock(m);
                seen = Dialog::fromValue(a[0]);
            }
            Response r;
            r.button = platform::dialogs::kButtonDefault;
            r.texts = {"1234"};
            reply({r.toValue()});
        });
        c->setExportedObject(table);
        c->resume();
        return true;
    });
    listener->resume();

    Dialog d;
    d.header = "Title";
    d.message = "Say the PIN";
    d.defaultButton = "OK";
    d.alternateButton = "Cancel";
    d.textFields = {{"PIN", true, 3}};
    d.topmost = d.showOnLockScreen = true;
    d.dismissesLockScreenOverlays = false;
    Response r = presentAndWait(d);
    EXPECT_EQ(r.button, platform::dialogs::kButtonDefault);
    EXPECT_EQ(r.texts, std::vector<std::string>{"1234"});
    std::lock_guard<std::mutex> lock(m);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->toValue(), d.toValue());
    EXPECT_EQ(seen->textFields.at(0).keyboardType, 3);
    listener->invalidate();
}

TEST(Dialogs, WithoutADialogServiceTheAnswerIsNoButton) {
    zelko::testing::ScratchRoot root;
    Dialog d;
    d.header = "Nobody sees this";
    EXPECT_EQ(presentAndWait(d).button, platform::dialogs::kButtonNone);
}

}  // namespace
