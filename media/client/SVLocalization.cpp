#include "media/client/SVLocalization.h"

#include <map>

namespace {
const std::map<std::string, std::string>& table() {
    static const std::map<std::string, std::string> texts = {
        {"OK", "OK"},
        {"CANCEL", "Cancel"},
        {"EXTERNAL_DEVICE_AUTHENTICATION_PIN_DIALOG_HEADER", "Enter this code on the remote"},
        {"VIRELO_PIN_ALERT_TITLE", "Enter Code"},
        {"VIRELO_PASSWORD_ALERT_TITLE", "Enter Password"},
        {"VIRELO_PIN_ALERT_MESSAGE_FORMAT_%@", "Enter the code shown on \u201c%@\u201d."},
        {"VIRELO_PASSWORD_ALERT_MESSAGE_FORMAT_%@", "Enter the password for \u201c%@\u201d."},
        {"VIRELO_PASSCODE_ALERT_PLACEHOLDER", "Code"},
        {"VIRELO_PASSWORD_ALERT_PLACEHOLDER", "Password"},
        {"VIRELO_BUSY_ZTV_ALERT_TITLE", "TV Is Busy"},
        {"VIRELO_BUSY_ALERT_TITLE", "Speaker Is Busy"},
        {"VIRELO_BUSY_ALERT_MESSAGE_FORMAT_%@", "\u201c%@\u201d is being used by another device."},
        {"VIRELO_GENERIC_ERROR_ALERT_TITLE", "Cannot Connect"},
        {"VIRELO_OUT_OF_RANGE_ALERT_MESSAGE_FORMAT_%@", "\u201c%@\u201d is out of range."},
        {"VIRELO_GENERIC_ALERT_MESSAGE_FORMAT_%@", "Could not connect to \u201c%@\u201d."},
    };
    return texts;
}
}  // namespace

std::string SVLocalizedString(const std::string& key) {
    auto it = table().find(key);
    return it == table().end() ? key : it->second;
}

std::string SVLocalizedStringWithFormat(const std::string& key, const std::string& argument) {
    std::string text = SVLocalizedString(key);
    // The argument goes in as it is: a name with "%" in it formats nothing.
    auto at = text.find("%@");
    if (at != std::string::npos) text.replace(at, 2, argument);
    return text;
}
