/*
 * Turns a Dialog into one call to the dialog service and brings the user's answer back as a
 * Response. present opens a connection, checks who is at the other end, sends the dialog as a
 * Value and decodes the reply; presentAndWait blocks on top of it. A reply, a connection error, a
 * withdrawal and a refused peer all end in the same finish closure, whose once flag lets a single
 * one of them reach the completion. The handle given to the caller shares the connection and that
 * closure, so withdrawing works while the call is pending.
 */
#include "platform/dialogs/Dialogs.h"

#include <condition_variable>
#include <mutex>

#include "platform/log/Log.h"

namespace platform::dialogs {

namespace {

platform::log::Log* dialogsLog() {
    static platform::log::Log* log = platform::log::create("com.zelko.dialogs", "Client");
    return log;
}

// The handle behind PresentedDialog. The mutex guards both members, which present fills in only
// once a connection exists; before that, withdraw does nothing.
class Presented : public PresentedDialog {
  public:
    explicit Presented(Dialog d) : PresentedDialog(std::move(d)) {}
    void withdraw() override {
        std::shared_ptr<platform::tavel::ObjectConnection> c;
        std::function<void()> cancel;
        {
            // Both members are taken out under the lock but used after it is released. With no
            // queue the completion runs inside cancel, and if it called withdraw again while the
            // lock was held it would deadlock.
            std::lock_guard<std::mutex> lock(m);
            c = std::move(connection);
            cancel = std::move(finishWithNone);
        }
        if (c) c->invalidate();
        if (cancel) cancel();
    }
    std::mutex m;
    std::shared_ptr<platform::tavel::ObjectConnection> connection;
    std::function<void()> finishWithNone;
};

// Whether the process at the other end is the dialog service.
bool isDialogService(const platform::tavel::ObjectConnection& c) {
    auto id = c.auditToken();
    // A peer whose audit token can't be had counts as not being the service.
    return id && id->signingIdentifier == kServiceSigningIdentifier;
}

std::string stringAt(const platform::Value& v, const char* key) {
    const std::string* s = v.getString(key);
    return s ? *s : std::string();
}

}  // namespace

platform::Value Dialog::toValue() const {
    platform::Value::Array fields;
    for (const auto& f : textFields)
        fields.push_back(platform::Value::dictionary(
            {{"Title", f.title}, {"Secure", f.secure}, {"KeyboardType", f.keyboardType}}));
    platform::Value v = platform::Value::dictionary({{"Header", header},
                                                     {"Message", message},
                                                     {"DefaultButton", defaultButton},
                                                     {"TextFields", platform::Value(fields)},
                                                     {"Topmost", topmost},
                                                     {"ForcedModalAppearance", forcedModalAppearance},
                                                     {"ShowOnLockScreen", showOnLockScreen},
                                                     {"DismissesLockScreenOverlays", dismissesLockScreenOverlays},
                                                     {"StaysUntilWithdrawn", staysUntilWithdrawn}});
    // The key is left out when there is no alternate button, so fromValue can tell "no button"
    // from a button with an empty title.
    if (alternateButton) v.setValue("AlternateButton", *alternateButton);
    return v;
}

// Only a value that is not a dictionary is refused. A missing key falls back to a default, which
// for the flags equals the one in the struct, so DismissesLockScreenOverlays is true when absent.
std::optional<Dialog> Dialog::fromValue(const platform::Value& v) {
    if (!v.isDictionary()) return std::nullopt;
    Dialog d;
    d.header = stringAt(v, "Header");
    d.message = stringAt(v, "Message");
    d.defaultButton = stringAt(v, "DefaultButton");
    if (const std::string* s = v.getString("AlternateButton")) d.alternateButton = *s;
    if (const auto* fields = v.getArray("TextFields"))
        for (const auto& f : *fields)
            d.textFields.push_back({stringAt(f, "Title"), f.getBool("Secure").value_or(false),
                                    f.getInt("KeyboardType").value_or(0)});
    d.topmost = v.getBool("Topmost").value_or(false);
    d.forcedModalAppearance = v.getBool("ForcedModalAppearance").value_or(false);
    d.showOnLockScreen = v.getBool("ShowOnLockScreen").value_or(false);
    d.dismissesLockScreenOverlays = v.getBool("DismissesLockScreenOverlays").value_or(true);
    d.staysUntilWithdrawn = v.getBool("StaysUntilWithdrawn").value_or(false);
    return d;
}

platform::Value Response::toValue() const {
    platform::Value::Array list;
    for (const auto& t : texts) list.push_back(t);
    return platform::Value::dictionary({{"Button", button}, {"Texts", platform::Value(list)}});
}

Response Response::fromValue(const platform::Value& v) {
    Response r;
    r.button = v.getInt("Button").value_or(kButtonNone);
    // An entry that is not a string becomes an empty text instead of being skipped, so the texts
    // after it keep their index and still match their fields.
    if (const auto* list = v.getArray("Texts"))
        for (const auto& t : *list) r.texts.push_back(t.isString() ? *t.asString() : std::string());
    return r;
}

platform::tavel::Interface serviceInterface() {
    return platform::tavel::Interface("SystemDialogService").method(kPresentSelector, 1);
}

std::shared_ptr<PresentedDialog> present(const Dialog& dialog, std::shared_ptr<platform::queue::Queue> queue,
                                         std::function<void(const Response&)> completion) {
    auto presented = std::make_shared<Presented>(dialog);
    auto connection = platform::tavel::ObjectConnection::createServiceConnection(kServiceName);
    // Shared by each copy of finish, because the reply, the error handler and withdraw hold
    // separate copies and may run on different threads.
    auto once = std::make_shared<std::once_flag>();
    auto finish = [queue, completion, once](Response r) {
        std::call_once(*once, [&] {
            if (!completion) return;
            // Without a queue the completion runs on whichever thread finishes, which may be the
            // caller's own, before present has returned.
            if (queue)
                queue->async([completion, r] { completion(r); });
            else
                completion(r);
        });
    };
    if (!connection) {
        finish(Response());
        return presented;
    }
    {
        // Set before the connection is resumed and checked, since the refusal below relies on
        // withdraw finding both members.
        std::lock_guard<std::mutex> lock(presented->m);
        presented->connection = connection;
        presented->finishWithNone = [finish] { finish(Response()); };
    }
    connection->setRemoteObjectInterface(serviceInterface());
    connection->resume();
    // Connected (or refused) by now: nothing of the dialog, which may hold a PIN, goes to a
    // process that merely took the name.
    if (!isDialogService(*connection)) {
        if (auto id = connection->auditToken())
            platform::log::logError(dialogsLog(),
                                    "Not showing a dialog to pid %d, which is not the dialog service",
                                    int(id->pid));
        // Closes the connection and runs the completion with no button, so the caller still gets
        // its one answer.
        presented->withdraw();
        return presented;
    }
    // The reply handler holds the connection weakly, so a handler still waiting for its reply does
    // not by itself keep the connection alive.
    std::weak_ptr<platform::tavel::ObjectConnection> weak = connection;
    connection->remoteObjectProxyWithErrorHandler([finish](const platform::Error&) { finish(Response()); })
        ->invoke(kPresentSelector, {dialog.toValue()}, [finish, weak](platform::tavel::Arguments a) {
            auto c = weak.lock();
            if (c && !isDialogService(*c)) {
                platform::log::logError(dialogsLog(),
                                        "Ignoring a dialog answer from pid %d, which is not the dialog service",
                                        int(c->processIdentifier()));
                finish(Response());
            } else {
                // A reply without arguments counts as no button; a Value that lacks "Button"
                // decodes to the same.
                finish(a.empty() ? Response() : Response::fromValue(a[0]));
            }
            // One dialog per connection: done with it.
            if (c) c->invalidate();
        });
    return presented;
}

Response presentAndWait(const Dialog& dialog) {
    struct Wait {
        std::mutex m;
        std::condition_variable cv;
        std::optional<Response> answer;
    };
    // On the heap and shared with the completion: the waiter can wake and return while the other
    // thread is still leaving notify_all or the lock, and the mutex must outlive that.
    auto wait = std::make_shared<Wait>();
    auto presented = present(dialog, nullptr, [wait](const Response& r) {
        std::lock_guard<std::mutex> lock(wait->m);
        wait->answer = r;
        wait->cv.notify_all();
    });
    // Locked only after present returns. With no connection the completion has already run on this
    // thread and taken the same mutex, so locking earlier would deadlock; the predicate then sees
    // the stored answer and does not wait.
    std::unique_lock<std::mutex> lock(wait->m);
    wait->cv.wait(lock, [&] { return wait->answer.has_value(); });
    return *wait->answer;
}

}  // namespace platform::dialogs
