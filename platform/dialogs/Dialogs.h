#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/objects/Value.h"
#include "platform/queue/Queue.h"
#include "platform/tavel/ObjectConnection.h"

// The system dialog service: alerts and prompts with text fields, shown to the user by the
// process that serves "com.zelko.dialogs" (the system's dialog server, or a test standing in
// for the user). Each dialog is one call, on a connection of its own, whose reply is the user's
// answer; texts the user typed travel only in that reply. A presenter that closes the connection
// withdraws the dialog. A dialog goes only to a server whose signing identifier (from the
// entitlement registry, for the process the kernel names as the socket's other end) is the
// dialog service's, checked before anything is sent, and only its answers count: any process
// could take the name while the service is not running.
namespace platform::dialogs {

inline constexpr const char* kServiceName = "com.zelko.dialogs";
inline constexpr const char* kServiceSigningIdentifier = "com.zelko.dialogs";
inline constexpr const char* kPresentSelector = "presentDialog:";  // (dialog) -> (response)

// Buttons of a response: none when the dialog could not be shown or went away.
enum : int64_t {
    kButtonNone = 0,
    kButtonDefault = 1,
    kButtonAlternate = 2,
};

struct TextField {
    std::string title;
    bool secure = false;
    int64_t keyboardType = 0;
};

struct Dialog {
    std::string header;
    std::string message;
    std::string defaultButton;
    std::optional<std::string> alternateButton;
    std::vector<TextField> textFields;
    bool topmost = false;
    bool forcedModalAppearance = false;
    bool showOnLockScreen = false;
    bool dismissesLockScreenOverlays = true;
    // An alert that stays on screen, unanswered, until its presenter withdraws it or the user
    // dismisses it (a code to read, shown while something runs).
    bool staysUntilWithdrawn = false;

    platform::Value toValue() const;
    static std::optional<Dialog> fromValue(const platform::Value& value);
};

struct Response {
    int64_t button = kButtonNone;
    std::vector<std::string> texts;  // what the user typed, per text field; never logged

    platform::Value toValue() const;
    static Response fromValue(const platform::Value& value);
};

platform::tavel::Interface serviceInterface();

// A dialog on screen until its completion ran or it was withdrawn.
class PresentedDialog {
  public:
    virtual ~PresentedDialog() = default;
    const Dialog& dialog() const { return dialog_; }
    // Takes the dialog off the screen; a completion that has not run runs with button none.
    virtual void withdraw() = 0;

  protected:
    explicit PresentedDialog(Dialog dialog) : dialog_(std::move(dialog)) {}

  private:
    Dialog dialog_;
};

// Shows `dialog`; `completion` runs once on `queue` with the answer (button none when no
// dialog service answers, when the process serving the name is not the dialog service (it is
// sent nothing), or when the dialog was withdrawn).
std::shared_ptr<PresentedDialog> present(const Dialog& dialog, std::shared_ptr<platform::queue::Queue> queue,
                                         std::function<void(const Response&)> completion);

// Shows `dialog` and waits for the answer on the calling thread, without a time limit (the
// answer as `present` gives it). Never call it from a queue whose work the answer needs.
Response presentAndWait(const Dialog& dialog);

}  // namespace platform::dialogs
