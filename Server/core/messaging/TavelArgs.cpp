#include "Server/core/messaging/TavelArgs.h"

#include <algorithm>

#include "Server/platform/LogCategories.h"

using platform::tavel::Object;
using platform::tavel::Type;

namespace {
platform::log::Log* tavelLog() {
    return logHandle(LogCategory::Tavel);
}
}  // namespace

int readInt64(const Object& o, int64_t& out) {
    if (o.type() != Type::Int64) {
        platform::log::logError(tavelLog(), "Tavel object is not an integer (type is %{public}s)",
                                o.typeName());
        return 3;
    }
    out = *o.asInt64();
    return 0;
}

int readString(const Object& o, std::string& out) {
    if (o.type() != Type::String) {
        platform::log::logError(tavelLog(), "Tavel object is not an string (type is %{public}s)",
                                o.typeName());
        return 3;
    }
    const auto text = *o.asString();
    if (text.size() > kTavelMaxStringLength) {
        platform::log::logError(tavelLog(), "Tavel string of %zu bytes refused (at most %zu)", text.size(),
                                kTavelMaxStringLength);
        return 3;
    }
    out = std::string(text);
    return 0;
}

int readName(const Object& o, std::string& out) {
    if (o.type() == Type::String && o.asString()->size() > kTavelMaxNameLength) {
        platform::log::logError(tavelLog(), "Tavel name of %zu bytes refused (at most %zu)", o.asString()->size(),
                                kTavelMaxNameLength);
        return 3;
    }
    return readString(o, out);
}

int readDataOrNull(const Object& o, TavelBytes& out) {
    if (o.type() == Type::Null) return 0;
    if (o.type() != Type::Data) {
        platform::log::logError(tavelLog(), "Tavel object is neither data nor null (type is %{public}s)",
                                o.typeName());
        return 3;
    }
    out = *o.asData();
    return 0;
}

int readUuid(const Object& o, TavelUuid& out) {
    if (o.type() != Type::Uuid) {
        platform::log::logError(tavelLog(), "Tavel object is not an uuid (type is %{public}s)", o.typeName());
        return 3;
    }
    auto u = *o.asUuid();
    if (u.isNull()) {
        platform::log::logError(tavelLog(), "UUID cannot be NULL (all 0's)");
        return 3;
    }
    std::copy(u.bytes.begin(), u.bytes.end(), out.begin());
    return 0;
}

int readBluetoothUuid(const Object& o, BluetoothUUID& out) {
    const auto* d = o.type() == Type::Data ? o.asData() : nullptr;
    if (!d) {
        platform::log::logError(tavelLog(), "Tavel object is not a data (type is %{public}s)", o.typeName());
        return 3;
    }
    // A BluetoothUUID holds only these widths; any other data is a wrong argument.
    if (d->size() != 2 && d->size() != 4 && d->size() != 16) {
        platform::log::logError(tavelLog(), "Tavel data of %zu bytes is not a Bluetooth UUID", d->size());
        return 3;
    }
    out = BluetoothUUID::fromBytes(d->data(), d->size());
    return 0;
}

int readObject(const Object& o, const Object*& out) {
    out = &o;
    return 0;
}

namespace {
// Runs `reader` on each member in order and hands each value to `keep`; the first member
// that fails stops the walk (members kept before it stay).
template <typename T, typename Keep>
int readArray(const Object& o, int (*reader)(const Object&, T&), Keep keep) {
    const auto* a = o.asArray();
    if (!a) {
        platform::log::logError(tavelLog(), "Tavel object is not an array (type is %{public}s)",
                                o.typeName());
        return 3;
    }
    for (const auto& member : *a) {
        T value{};
        if (int r = reader(member, value)) return r;
        keep(value);
    }
    return 0;
}
}  // namespace

int readUuidArray(const Object& o, std::vector<TavelUuid>& out) {
    return readArray<TavelUuid>(o, readUuid, [&](const TavelUuid& u) { out.push_back(u); });
}

int readBluetoothUuidArray(const Object& o, std::vector<BluetoothUUID>& out) {
    return readArray<BluetoothUUID>(o, readBluetoothUuid, [&](const BluetoothUUID& u) {
        if (std::find(out.begin(), out.end(), u) == out.end()) out.push_back(u);
    });
}

int readMessageArgs(const Object* arguments, bool requireAll, const std::vector<TavelArg>& args) {
    if (!arguments || !arguments->isDictionary()) return 3;
    for (const auto& a : args) {
        const Object* value = arguments->get(a.key);
        if (!value) {
            if (!requireAll) continue;
            platform::log::logFault(tavelLog(), "No Tavel object for key: %{public}s", a.key);
            return 3;
        }
        if (int r = a.read(*value)) return r;
    }
    return 0;
}

std::optional<TavelUuid> uuidForKey(const Object& dictionary, const char* key) {
    auto u = dictionary.getUuid(key);
    if (!u) return std::nullopt;
    TavelUuid out;
    std::copy(u->bytes.begin(), u->bytes.end(), out.begin());
    return out;
}

std::optional<std::string> stringForKey(const Object& dictionary, const char* key) {
    auto s = dictionary.getString(key);
    if (!s) {
        platform::log::logError(tavelLog(), "Unable to convert key %s to String", key);
        return std::nullopt;
    }
    return std::string(*s);
}

std::optional<uint16_t> tavelMessageId(const Object& message) {
    auto id = message.getInt64(kRKMsgId);
    if (!id) return std::nullopt;
    return static_cast<uint16_t>(*id & 0xFFFF);
}

const Object* tavelMessageArgs(const Object& message) {
    return message.get(kRKMsgArgs);
}

Object tavelClientMessage(int64_t id, Object arguments) {
    Object m = Object::dictionary();
    m.set(kRKMsgId, Object::int64(id));
    if (!arguments.isNull()) m.set(kRKMsgArgs, std::move(arguments));
    return m;
}
