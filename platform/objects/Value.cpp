#include "platform/objects/Value.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "platform/objects/Error.h"

namespace platform {

namespace {

template <class T>
int cmp3(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// NaN sorts after every number and equals itself, so that the order stays total.
int compareDouble(double a, double b) {
    bool an = std::isnan(a), bn = std::isnan(b);
    if (an || bn) return an == bn ? 0 : (an ? 1 : -1);
    return cmp3(a, b);
}

size_t mix(size_t seed, size_t v) {
    return seed ^ (v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Kinds that compare by number share one rank.
int rank(Value::Kind k) {
    if (k == Value::Kind::UInt) return static_cast<int>(Value::Kind::Int);
    return static_cast<int>(k);
}

const Value& nullValue() {
    static const Value v;
    return v;
}

}  // namespace

Value::Value(const char* s) : v_(std::make_shared<const std::string>(s ? s : "")) {}
Value::Value(std::string_view s) : v_(std::make_shared<const std::string>(s)) {}
Value::Value(const std::string& s) : v_(std::make_shared<const std::string>(s)) {}
Value::Value(std::string&& s) : v_(std::make_shared<const std::string>(std::move(s))) {}
Value::Value(Data d) : v_(std::make_shared<const Data>(std::move(d))) {}
Value::Value(platform::URL u) : v_(std::make_shared<const platform::URL>(std::move(u))) {}
Value::Value(Array a) : v_(std::make_shared<Array>(std::move(a))) {}
Value::Value(Dictionary d) : v_(std::make_shared<Dictionary>(std::move(d))) {}
Value::Value(const platform::Error& e) : v_(std::make_shared<const platform::Error>(e)) {}
Value::Value(std::shared_ptr<const platform::Error> e) {
    if (e) v_ = std::move(e);
}

Value Value::set(Array items) {
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
    Value v;
    v.v_ = std::make_shared<SetStorage>(SetStorage{std::move(items)});
    return v;
}

Value Value::data(const void* bytes, size_t size) {
    auto p = static_cast<const uint8_t*>(bytes);
    return Value(Data(p, p + size));
}

const char* Value::kindName(Kind k) {
    switch (k) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return "boolean";
        case Kind::Int:
            return "integer";
        case Kind::UInt:
            return "unsigned integer";
        case Kind::Real:
            return "real";
        case Kind::String:
            return "string";
        case Kind::Data:
            return "data";
        case Kind::Date:
            return "date";
        case Kind::UUID:
            return "UUID";
        case Kind::URL:
            return "URL";
        case Kind::Array:
            return "array";
        case Kind::Dictionary:
            return "dictionary";
        case Kind::Set:
            return "set";
        case Kind::Error:
            return "error";
    }
    return "?";
}

std::optional<bool> Value::asBool() const {
    if (auto p = std::get_if<bool>(&v_)) return *p;
    return std::nullopt;
}

std::optional<int64_t> Value::asInt() const {
    if (auto p = std::get_if<int64_t>(&v_)) return *p;
    if (auto p = std::get_if<uint64_t>(&v_); p && *p <= static_cast<uint64_t>(INT64_MAX))
        return static_cast<int64_t>(*p);
    return std::nullopt;
}

std::optional<uint64_t> Value::asUInt() const {
    if (auto p = std::get_if<uint64_t>(&v_)) return *p;
    if (auto p = std::get_if<int64_t>(&v_); p && *p >= 0) return static_cast<uint64_t>(*p);
    return std::nullopt;
}

std::optional<double> Value::asDouble() const {
    if (auto p = std::get_if<double>(&v_)) return *p;
    if (auto p = std::get_if<int64_t>(&v_)) return static_cast<double>(*p);
    if (auto p = std::get_if<uint64_t>(&v_)) return static_cast<double>(*p);
    return std::nullopt;
}

const std::string* Value::asString() const {
    auto p = std::get_if<std::shared_ptr<const std::string>>(&v_);
    return p ? p->get() : nullptr;
}

const Value::Data* Value::asData() const {
    auto p = std::get_if<std::shared_ptr<const Data>>(&v_);
    return p ? p->get() : nullptr;
}

std::optional<Date> Value::asDate() const {
    if (auto p = std::get_if<platform::Date>(&v_)) return *p;
    return std::nullopt;
}

std::optional<UUID> Value::asUUID() const {
    if (auto p = std::get_if<platform::UUID>(&v_)) return *p;
    return std::nullopt;
}

const URL* Value::asURL() const {
    auto p = std::get_if<std::shared_ptr<const platform::URL>>(&v_);
    return p ? p->get() : nullptr;
}

const Value::Array* Value::asArray() const {
    auto p = std::get_if<std::shared_ptr<Array>>(&v_);
    return p ? p->get() : nullptr;
}

const Value::Dictionary* Value::asDictionary() const {
    auto p = std::get_if<std::shared_ptr<Dictionary>>(&v_);
    return p ? p->get() : nullptr;
}

const Value::Array* Value::asSet() const {
    auto p = std::get_if<std::shared_ptr<SetStorage>>(&v_);
    return p ? &(*p)->items : nullptr;
}

const Error* Value::asError() const {
    auto p = std::get_if<std::shared_ptr<const platform::Error>>(&v_);
    return p ? p->get() : nullptr;
}

std::shared_ptr<const Error> Value::errorPtr() const {
    auto p = std::get_if<std::shared_ptr<const platform::Error>>(&v_);
    return p ? *p : nullptr;
}

const Value* Value::get(std::string_view key) const {
    const Dictionary* d = asDictionary();
    if (!d) return nullptr;
    auto it = d->find(key);
    return it == d->end() ? nullptr : &it->second;
}

const Value& Value::operator[](std::string_view key) const {
    const Value* v = get(key);
    return v ? *v : nullValue();
}

std::optional<bool> Value::getBool(std::string_view key) const {
    return (*this)[key].asBool();
}
std::optional<int64_t> Value::getInt(std::string_view key) const {
    return (*this)[key].asInt();
}
std::optional<uint64_t> Value::getUInt(std::string_view key) const {
    return (*this)[key].asUInt();
}
std::optional<double> Value::getDouble(std::string_view key) const {
    return (*this)[key].asDouble();
}
const std::string* Value::getString(std::string_view key) const {
    return (*this)[key].asString();
}
const Value::Data* Value::getData(std::string_view key) const {
    return (*this)[key].asData();
}
std::optional<Date> Value::getDate(std::string_view key) const {
    return (*this)[key].asDate();
}
std::optional<UUID> Value::getUUID(std::string_view key) const {
    return (*this)[key].asUUID();
}
const URL* Value::getURL(std::string_view key) const {
    return (*this)[key].asURL();
}
const Value::Array* Value::getArray(std::string_view key) const {
    return (*this)[key].asArray();
}
const Value::Dictionary* Value::getDictionary(std::string_view key) const {
    return (*this)[key].asDictionary();
}
const Value::Array* Value::getSet(std::string_view key) const {
    return (*this)[key].asSet();
}
const Error* Value::getError(std::string_view key) const {
    return (*this)[key].asError();
}

size_t Value::size() const {
    if (auto a = asArray()) return a->size();
    if (auto d = asDictionary()) return d->size();
    if (auto s = asSet()) return s->size();
    if (auto s = asString()) return s->size();
    if (auto d = asData()) return d->size();
    return 0;
}

const Value* Value::at(size_t index) const {
    const Array* a = asArray();
    return a && index < a->size() ? &(*a)[index] : nullptr;
}

bool Value::containsMember(const Value& v) const {
    if (auto s = asSet()) return std::binary_search(s->begin(), s->end(), v);
    if (auto a = asArray()) return std::find(a->begin(), a->end(), v) != a->end();
    return false;
}

Value::Dictionary* Value::mutableDictionary() {
    auto p = std::get_if<std::shared_ptr<Dictionary>>(&v_);
    if (!p) return nullptr;
    if (p->use_count() > 1) *p = std::make_shared<Dictionary>(**p);
    return p->get();
}

Value::Array* Value::mutableArray() {
    auto p = std::get_if<std::shared_ptr<Array>>(&v_);
    if (!p) return nullptr;
    if (p->use_count() > 1) *p = std::make_shared<Array>(**p);
    return p->get();
}

bool Value::setValue(std::string_view key, Value v) {
    Dictionary* d = mutableDictionary();
    if (!d) return false;
    auto it = d->find(key);
    if (it != d->end())
        it->second = std::move(v);
    else
        d->emplace(std::string(key), std::move(v));
    return true;
}

bool Value::removeValue(std::string_view key) {
    if (!isDictionary()) return false;
    if (auto it = asDictionary()->find(key); it != asDictionary()->end()) {
        Dictionary* d = mutableDictionary();
        d->erase(d->find(key));
    }
    return true;
}

bool Value::append(Value v) {
    Array* a = mutableArray();
    if (!a) return false;
    a->push_back(std::move(v));
    return true;
}

bool Value::insert(Value v) {
    auto p = std::get_if<std::shared_ptr<SetStorage>>(&v_);
    if (!p) return false;
    auto& items = (*p)->items;
    auto pos = std::lower_bound(items.begin(), items.end(), v);
    if (pos != items.end() && *pos == v) return true;
    size_t index = static_cast<size_t>(pos - items.begin());
    if (p->use_count() > 1) *p = std::make_shared<SetStorage>(**p);
    (*p)->items.insert((*p)->items.begin() + static_cast<std::ptrdiff_t>(index), std::move(v));
    return true;
}

const void* Value::storageIdentity() const {
    return std::visit(
        [](const auto& x) -> const void* {
            if constexpr (requires { x.get(); })
                return x.get();
            else
                return nullptr;
        },
        v_);
}

int Value::compare(const Value& a, const Value& b) {
    Kind ka = a.kind(), kb = b.kind();
    if (rank(ka) != rank(kb)) return cmp3(rank(ka), rank(kb));
    switch (ka) {
        case Kind::Null:
            return 0;
        case Kind::Bool:
            return cmp3(*a.asBool(), *b.asBool());
        case Kind::Int:
        case Kind::UInt: {
            bool aNeg = ka == Kind::Int && *a.asInt() < 0;
            bool bNeg = kb == Kind::Int && *b.asInt() < 0;
            if (aNeg != bNeg) return aNeg ? -1 : 1;
            if (aNeg) return cmp3(*a.asInt(), *b.asInt());
            return cmp3(*a.asUInt(), *b.asUInt());
        }
        case Kind::Real:
            return compareDouble(*a.asDouble(), *b.asDouble());
        case Kind::String:
            return cmp3(*a.asString(), *b.asString());
        case Kind::Data:
            return cmp3(*a.asData(), *b.asData());
        case Kind::Date:
            return compareDouble(a.asDate()->secondsSinceReference, b.asDate()->secondsSinceReference);
        case Kind::UUID:
            return cmp3(*a.asUUID(), *b.asUUID());
        case Kind::URL:
            return cmp3(a.asURL()->string(), b.asURL()->string());
        case Kind::Array:
        case Kind::Set: {
            const Array& x = ka == Kind::Array ? *a.asArray() : *a.asSet();
            const Array& y = ka == Kind::Array ? *b.asArray() : *b.asSet();
            if (&x == &y) return 0;
            for (size_t i = 0; i < x.size() && i < y.size(); ++i)
                if (int c = compare(x[i], y[i])) return c;
            return cmp3(x.size(), y.size());
        }
        case Kind::Dictionary: {
            const Dictionary& x = *a.asDictionary();
            const Dictionary& y = *b.asDictionary();
            if (&x == &y) return 0;
            auto i = x.begin(), j = y.begin();
            for (; i != x.end() && j != y.end(); ++i, ++j) {
                if (int c = cmp3(i->first, j->first)) return c;
                if (int c = compare(i->second, j->second)) return c;
            }
            return cmp3(x.size(), y.size());
        }
        case Kind::Error: {
            const Error& x = *a.asError();
            const Error& y = *b.asError();
            if (int c = cmp3(x.domain(), y.domain())) return c;
            if (int c = cmp3(x.code(), y.code())) return c;
            return compare(Value(x.userInfo()), Value(y.userInfo()));
        }
    }
    return 0;
}

size_t Value::hash() const {
    size_t h = static_cast<size_t>(rank(kind())) * 0x100000001b3ULL;
    switch (kind()) {
        case Kind::Null:
            break;
        case Kind::Bool:
            h = mix(h, *asBool());
            break;
        case Kind::Int:
        case Kind::UInt:
            // Equal numbers of either signedness must hash alike.
            h = mix(h, kind() == Kind::Int ? static_cast<size_t>(*asInt()) : static_cast<size_t>(*asUInt()));
            break;
        case Kind::Real: {
            double d = *asDouble();
            h = mix(h, std::isnan(d) ? 0x7ff8 : std::hash<double>()(d == 0 ? 0.0 : d));
            break;
        }
        case Kind::String:
            h = mix(h, std::hash<std::string>()(*asString()));
            break;
        case Kind::Data:
            h = mix(h, std::hash<std::string_view>()(std::string_view(
                           reinterpret_cast<const char*>(asData()->data()), asData()->size())));
            break;
        case Kind::Date:
            h = mix(h, std::hash<double>()(asDate()->secondsSinceReference));
            break;
        case Kind::UUID:
            for (auto b : std::get<platform::UUID>(v_).bytes()) h = mix(h, b);
            break;
        case Kind::URL:
            h = mix(h, std::hash<std::string>()(asURL()->string()));
            break;
        case Kind::Array:
            for (const auto& v : *asArray()) h = mix(h, v.hash());
            break;
        case Kind::Set:
            for (const auto& v : *asSet()) h = mix(h, v.hash());
            break;
        case Kind::Dictionary:
            for (const auto& [k, v] : *asDictionary()) h = mix(mix(h, std::hash<std::string>()(k)), v.hash());
            break;
        case Kind::Error:
            h = mix(h, std::hash<std::string>()(asError()->domain()));
            h = mix(h, static_cast<size_t>(asError()->code()));
            h = mix(h, Value(asError()->userInfo()).hash());
            break;
    }
    return h;
}

namespace {

void appendQuoted(std::string& out, const std::string& s) {
    bool plain = !s.empty();
    for (unsigned char c : s)
        if (!(std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '/' || c >= 0x80)) plain = false;
    if (plain) {
        out += s;
        return;
    }
    out += '"';
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    out += '"';
}

void indent(std::string& out, int depth) {
    out.append(static_cast<size_t>(depth) * 4, ' ');
}

}  // namespace

void Value::appendDescription(std::string& out, int depth, bool quoteStrings) const {
    char buf[64];
    switch (kind()) {
        case Kind::Null:
            out += "<null>";
            break;
        case Kind::Bool:
            out += *asBool() ? "1" : "0";
            break;
        case Kind::Int:
            out += std::to_string(*asInt());
            break;
        case Kind::UInt:
            out += std::to_string(*asUInt());
            break;
        case Kind::Real:
            std::snprintf(buf, sizeof buf, "%.17g", *asDouble());
            out += buf;
            break;
        case Kind::String:
            if (quoteStrings)
                appendQuoted(out, *asString());
            else
                out += *asString();
            break;
        case Kind::Data: {
            static const char digits[] = "0123456789abcdef";
            out += '<';
            const Data& d = *asData();
            for (size_t i = 0; i < d.size(); ++i) {
                if (i && i % 4 == 0) out += ' ';
                out += digits[d[i] >> 4];
                out += digits[d[i] & 0xF];
            }
            out += '>';
            break;
        }
        case Kind::Date: {
            std::string iso = asDate()->iso8601();  // YYYY-MM-DDTHH:MM:SSZ
            out += iso.substr(0, 10) + " " + iso.substr(11, 8) + " +0000";
            break;
        }
        case Kind::UUID:
            out += asUUID()->string();
            break;
        case Kind::URL:
            out += asURL()->string();
            break;
        case Kind::Array:
        case Kind::Set: {
            const Array& a = isArray() ? *asArray() : *asSet();
            out += isArray() ? "(" : "{(";
            if (!a.empty()) out += '\n';
            for (size_t i = 0; i < a.size(); ++i) {
                indent(out, depth + 1);
                a[i].appendDescription(out, depth + 1, true);
                out += i + 1 < a.size() ? ",\n" : "\n";
            }
            if (!a.empty()) indent(out, depth);
            out += isArray() ? ")" : ")}";
            break;
        }
        case Kind::Dictionary: {
            out += "{";
            const Dictionary& d = *asDictionary();
            if (!d.empty()) out += '\n';
            for (const auto& [k, v] : d) {
                indent(out, depth + 1);
                appendQuoted(out, k);
                out += " = ";
                v.appendDescription(out, depth + 1, true);
                out += ";\n";
            }
            if (!d.empty()) indent(out, depth);
            out += "}";
            break;
        }
        case Kind::Error:
            out += asError()->description();
            break;
    }
}

std::string Value::description() const {
    std::string out;
    appendDescription(out, 0, false);
    return out;
}

std::ostream& operator<<(std::ostream& os, const Value& v) {
    return os << v.description();
}

}  // namespace platform
