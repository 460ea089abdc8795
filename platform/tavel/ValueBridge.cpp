/*
 * Two recursive conversions, toObject and toValue, walk a tree of values and build its counterpart
 * node by node. Kinds that exist on both sides map directly, while a URL, set or error is wrapped
 * under a reserved key, and toValue looks for those same keys before it treats a dictionary as an
 * ordinary one. The two functions share no state beyond the key constants, so a change to the
 * shape one of them writes has to be matched in the other.
 */
#include "platform/tavel/ValueBridge.h"

#include "platform/objects/Error.h"

namespace platform::tavel {

namespace {
// These keys are part of the message format: if sender and receiver disagreed on one, the wrapper
// would arrive as a plain dictionary.
constexpr const char* kUrlKey = "$tavel.url";
constexpr const char* kSetKey = "$tavel.set";
constexpr const char* kErrorKey = "$tavel.error";

UuidBytes bytesOf(const platform::UUID& u) {
    UuidBytes b;
    for (size_t i = 0; i < 16; ++i) b.bytes[i] = u.bytes()[i];
    return b;
}

// Builds the dictionary with exactly one entry that toValue tests for; a second key here would
// fail its size check.
Object wrap(const char* key, Object inner) {
    Object o = Object::dictionary();
    o.set(key, std::move(inner));
    return o;
}
}  // namespace

Object toObject(const platform::Value& v) {
    using K = platform::Value::Kind;
    switch (v.kind()) {
        case K::Null:
            return Object();
        case K::Bool:
            return Object::boolean(*v.asBool());
        case K::Int:
            return Object::int64(*v.asInt());
        case K::UInt:
            return Object::uint64(*v.asUInt());
        case K::Real:
            return Object::real(*v.asDouble());
        case K::String:
            return Object::string(*v.asString());
        case K::Data:
            return Object::data(*v.asData());
        case K::Date:
            return Object::date(v.asDate()->secondsSinceReference);
        case K::UUID:
            return Object::uuid(bytesOf(*v.asUUID()));
        case K::URL:
            return wrap(kUrlKey, Object::string(v.asURL()->string()));
        case K::Array: {
            Array items;
            for (const auto& item : *v.asArray()) items.push_back(toObject(item));
            return Object::array(std::move(items));
        }
        case K::Dictionary: {
            Dictionary entries;
            for (const auto& [k, item] : *v.asDictionary()) entries.emplace(k, toObject(item));
            return Object::dictionary(std::move(entries));
        }
        case K::Set: {
            Array items;
            for (const auto& item : *v.asSet()) items.push_back(toObject(item));
            // Members go out in the set's iteration order, and the key alone tells them from an
            // ordinary array on the way back.
            return wrap(kSetKey, Object::array(std::move(items)));
        }
        case K::Error: {
            const platform::Error* e = v.asError();
            Object o = Object::dictionary();
            o.set("domain", Object::string(e->domain()));
            o.set("code", Object::int64(e->code()));
            // Putting userInfo in a Value lets the same recursion convert it, including URLs, sets
            // or errors nested inside.
            o.set("userInfo", toObject(platform::Value(e->userInfo())));
            return wrap(kErrorKey, std::move(o));
        }
    }
    return Object();
}

platform::Value toValue(const Object& o) {
    switch (o.type()) {
        case Type::Null:
            return platform::Value();
        case Type::Bool:
            return platform::Value(*o.asBool());
        case Type::Int64:
            return platform::Value(*o.asInt64());
        case Type::UInt64:
            return platform::Value(*o.asUInt64());
        case Type::Double:
            return platform::Value(*o.asDouble());
        case Type::String:
            return platform::Value(std::string(*o.asString()));
        case Type::Data:
            return platform::Value(*o.asData());
        case Type::Date:
            return platform::Value(platform::Date{*o.asDate()});
        case Type::Uuid: {
            platform::UUID::Bytes b{};
            for (size_t i = 0; i < 16; ++i) b[i] = o.asUuid()->bytes[i];
            return platform::Value(platform::UUID(b));
        }
        case Type::Array: {
            platform::Value::Array items;
            for (const auto& item : *o.asArray()) items.push_back(toValue(item));
            return platform::Value(std::move(items));
        }
        case Type::Dictionary: {
            const Dictionary& d = *o.asDictionary();
            // A wrapper is recognised by its single key together with the type of the inner value.
            // If either differs, or the URL text does not parse, control falls through to the
            // plain conversion below and the content is kept: {"$tavel.url": 5} stays a dictionary
            // with that one entry.
            if (d.size() == 1) {
                const auto& [key, inner] = *d.begin();
                if (key == kUrlKey && inner.type() == Type::String)
                    if (auto url = platform::URL::parse(*inner.asString())) return platform::Value(*url);
                if (key == kSetKey && inner.type() == Type::Array) {
                    platform::Value::Array items;
                    for (const auto& item : *inner.asArray()) items.push_back(toValue(item));
                    return platform::Value::set(std::move(items));
                }
                if (key == kErrorKey && inner.isDictionary()) {
                    // Absent parts do not reject the error: no domain gives an empty string, no
                    // code gives 0, and a userInfo that does not convert to a dictionary gives an
                    // empty one.
                    platform::Value info = toValue(inner.get("userInfo") ? *inner.get("userInfo") : Object());
                    platform::Value::Dictionary userInfo;
                    if (const auto* dict = info.asDictionary()) userInfo = *dict;
                    return platform::Value(
                        platform::Error(std::string(inner.getString("domain").value_or("")),
                                        inner.getInt64("code").value_or(0), std::move(userInfo)));
                }
            }
            platform::Value::Dictionary entries;
            for (const auto& [k, item] : d) entries.emplace(k, toValue(item));
            return platform::Value(std::move(entries));
        }
        default:
            return platform::Value();
    }
}

}  // namespace platform::tavel
