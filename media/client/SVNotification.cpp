#include "media/client/SVNotification.h"

#include "media/client/SVDefines.h"
#include "media/client/SVValues.h"

using platform::tavel::Object;

Object SVNotificationMessageCreate(const std::string& name, const platform::Value& userInfo) {
    Object message = Object::dictionary();
    message.set(kSVTavelMessageIDKey, Object::uint64(kSVTavelNotificationMessage));
    message.set(kSVTavelNotificationNameKey, Object::string(name));
    message.set(kSVTavelNotificationUserInfoDataKey, Object::data(SVUserInfoEncode(userInfo)));
    return message;
}

bool SVNotificationMessageParse(const Object& message, std::string& name, platform::Value& userInfo) {
    if (message.getUInt64(kSVTavelMessageIDKey) != kSVTavelNotificationMessage) return false;
    auto n = message.getString(kSVTavelNotificationNameKey);
    if (!n) return false;
    name = std::string(*n);
    userInfo = platform::Value(platform::Value::Dictionary{});
    if (const auto* data = message.getData(kSVTavelNotificationUserInfoDataKey))
        if (auto decoded = SVUserInfoDecode(*data)) userInfo = *decoded;
    return true;
}
