#include "platform/objects/Value.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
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

using ErrorPtr = std::shared_ptr<const Error>;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PLATFORM_VALUE_POOL 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PLATFORM_VALUE_POOL 0
#endif
#endif
#ifndef PLATFORM_VALUE_POOL
#define PLATFORM_VALUE_POOL 1
#endif

#if PLATFORM_VALUE_POOL
// Storage blocks, dictionary entries and small arrays' buffers by size class (8-byte steps up
// to 80 bytes). A parsed document allocates and later frees hundreds of thousands of them.
// Each thread keeps the blocks it frees for its next allocations, in two batches a class
// (arrays of addresses, so that taking a block does not wait for the block's own memory);
// further full batches go to a depot that any thread refills from. Blocks are carved from
// slabs kept for the life of the process, so the pool holds the peak of what was once live.
// (Sanitizer builds use the global allocator, which checks every block.)
constexpr size_t kGrain = 8;
constexpr size_t kClasses = 10;
constexpr uint32_t kBatch = 256;
constexpr size_t kSlabBytes = 64 * 1024;
constexpr size_t kCarve = 64;

struct Batch {
    uint32_t count = 0;
    void* blocks[kBatch];
};

struct Depot {
    std::mutex lock;
    std::vector<Batch*> full[kClasses];  // never empty batches
    std::vector<Batch*> shells;          // empty batches for reuse
};

Depot& depot() {
    // Outlives every thread's last free. A child forked while another thread held the lock
    // gets it unlocked, as the system allocator's own locks are.
    static Depot* d = [] {
        auto* made = new Depot;
        pthread_atfork([] { depot().lock.lock(); }, [] { depot().lock.unlock(); },
                       [] { depot().lock.unlock(); });
        return made;
    }();
    return *d;
}

struct ThreadCache {
    Batch* list[kClasses];
    Batch* spare[kClasses];
    char* slab;
    char* slabEnd;
    bool registered;
    bool exiting;
};

thread_local constinit ThreadCache cache{};

Batch* shell(Depot& d) {
    if (d.shells.empty()) return new Batch;
    Batch* b = d.shells.back();
    d.shells.pop_back();
    return b;
}

// Hands a batch to the depot: a filled one for other threads, an empty one as a shell.
void giveBack(size_t c, Batch* b) {
    if (!b) return;
    Depot& d = depot();
    std::lock_guard<std::mutex> hold(d.lock);
    (b->count ? d.full[c] : d.shells).push_back(b);
}

// At thread exit every kept block goes to the depot; later frees on this thread go there too.
struct ThreadExit {
    ~ThreadExit() {
        for (size_t c = 0; c < kClasses; ++c) {
            giveBack(c, std::exchange(cache.list[c], nullptr));
            giveBack(c, std::exchange(cache.spare[c], nullptr));
        }
        cache.exiting = true;
    }
};

void registerThread() {
    static thread_local ThreadExit atExit;
    (void)atExit;
    cache.registered = true;
}

[[gnu::noinline]] void* allocateSlow(size_t c) {
    ThreadCache& t = cache;
    size_t size = (c + 1) * kGrain;
    if (!t.registered) registerThread();
    if (t.exiting) return ::operator new(size);  // joins the pool when freed
    if (!t.list[c]) t.list[c] = new Batch;
    if (t.spare[c] && t.spare[c]->count) {
        std::swap(t.list[c], t.spare[c]);
    } else {
        Depot& d = depot();
        std::lock_guard<std::mutex> hold(d.lock);
        if (!d.full[c].empty()) {
            d.shells.push_back(t.list[c]);
            t.list[c] = d.full[c].back();
            d.full[c].pop_back();
        }
    }
    Batch* l = t.list[c];
    if (!l->count) {
        // Nothing kept: a run of blocks from this thread's slab.
        if (static_cast<size_t>(t.slabEnd - t.slab) < size) {
            t.slab = static_cast<char*>(::operator new(kSlabBytes));
            t.slabEnd = t.slab + kSlabBytes;
        }
        size_t n = std::min<size_t>(static_cast<size_t>(t.slabEnd - t.slab) / size, kCarve);
        for (size_t k = n; k > 0; --k) l->blocks[l->count++] = t.slab + (k - 1) * size;
        t.slab += n * size;
    }
    return l->blocks[--l->count];
}

[[gnu::noinline]] void freeSlow(size_t c, void* p) {
    ThreadCache& t = cache;
    if (!t.registered) registerThread();
    Depot& d = depot();
    if (t.exiting) {
        std::lock_guard<std::mutex> hold(d.lock);
        auto& full = d.full[c];
        if (full.empty() || full.back()->count == kBatch) full.push_back(shell(d));
        full.back()->blocks[full.back()->count++] = p;
        return;
    }
    if (!t.list[c]) t.list[c] = new Batch;
    if (t.list[c]->count == kBatch) {
        if (!t.spare[c]) t.spare[c] = new Batch;
        if (t.spare[c]->count) {
            // Both kept batches hold blocks: the older goes to the depot.
            std::lock_guard<std::mutex> hold(d.lock);
            d.full[c].push_back(t.spare[c]);
            t.spare[c] = shell(d);
        }
        std::swap(t.list[c], t.spare[c]);
    }
    Batch* l = t.list[c];
    l->blocks[l->count++] = p;
}

// Size class `c`: blocks of (c + 1) * kGrain bytes.
inline void* allocateBlock(size_t c) {
    Batch* l = cache.list[c];
    if (l && l->count) return l->blocks[--l->count];
    return allocateSlow(c);
}

inline void freeBlock(size_t c, void* p) {
    Batch* l = cache.list[c];
    if (l && l->count < kBatch) {
        l->blocks[l->count++] = p;
        return;
    }
    freeSlow(c, p);
}

constexpr size_t sizeClass(size_t size) {
    return (size - 1) / kGrain;
}
#endif

}  // namespace

namespace detail {

void* allocateEntry(size_t size) {
#if PLATFORM_VALUE_POOL
    if (size - 1 < kGrain * kClasses) return allocateBlock(sizeClass(size));
#endif
    return ::operator new(size);
}

void freeEntry(void* p, size_t size) noexcept {
#if PLATFORM_VALUE_POOL
    if (size - 1 < kGrain * kClasses) return freeBlock(sizeClass(size), p);
#endif
    // Sized deallocation is not on by default in every compiler we build with.
#if defined(__cpp_sized_deallocation)
    ::operator delete(p, size);
#else
    (void)size;
    ::operator delete(p);
#endif
}

}  // namespace detail

// Each payload and its count in one allocation.
template <class T>
struct Value::Box : Value::Storage {
    template <class... A>
    explicit Box(A&&... args) : value(std::forward<A>(args)...) {}
    T value;

#if PLATFORM_VALUE_POOL
    static_assert(alignof(T) <= kGrain);
    static void* operator new(size_t) {
        static_assert(sizeof(Box) <= kGrain * kClasses);
        return allocateBlock(sizeClass(sizeof(Box)));
    }
    static void operator delete(void* p) { freeBlock(sizeClass(sizeof(Box)), p); }
#endif
};

template <class T, class... A>
void Value::emplace(Kind k, A&&... args) {
    bits_.s = new Box<T>(std::forward<A>(args)...);
    kind_ = static_cast<uint8_t>(k);
}

template <class T>
T& Value::payload() const {
    return static_cast<Box<T>*>(bits_.s)->value;
}

// The payload, copied first when another Value still shares it (copy on write).
template <class T>
T* Value::unshared() {
    if (bits_.s->refs.load(std::memory_order_acquire) > 1) {
        Value copy;
        copy.emplace<T>(static_cast<Kind>(kind_), payload<T>());
        swap(copy);
    }
    return &payload<T>();
}

void Value::destroy() noexcept {
    Storage* s = bits_.s;
    switch (kind()) {
        case Kind::String:
            delete static_cast<Box<std::string>*>(s);
            break;
        case Kind::Data:
            delete static_cast<Box<Data>*>(s);
            break;
        case Kind::UUID:
            delete static_cast<Box<platform::UUID>*>(s);
            break;
        case Kind::URL:
            delete static_cast<Box<platform::URL>*>(s);
            break;
        case Kind::Array:
        case Kind::Set:
            delete static_cast<Box<Array>*>(s);
            break;
        case Kind::Dictionary:
            delete static_cast<Box<Dictionary>*>(s);
            break;
        case Kind::Error:
            delete static_cast<Box<ErrorPtr>*>(s);
            break;
        default:
            break;
    }
}

Value::Value(const char* s) {
    emplace<std::string>(Kind::String, s ? s : "");
}
Value::Value(std::string_view s) {
    emplace<std::string>(Kind::String, s);
}
Value::Value(const std::string& s) {
    emplace<std::string>(Kind::String, s);
}
Value::Value(std::string&& s) {
    emplace<std::string>(Kind::String, std::move(s));
}
Value::Value(Data d) {
    emplace<Data>(Kind::Data, std::move(d));
}
Value::Value(const platform::UUID& u) {
    emplace<platform::UUID>(Kind::UUID, u);
}
Value::Value(platform::URL u) {
    emplace<platform::URL>(Kind::URL, std::move(u));
}
Value::Value(Array a) {
    emplace<Array>(Kind::Array, std::move(a));
}
Value::Value(Dictionary d) {
    emplace<Dictionary>(Kind::Dictionary, std::move(d));
}
Value::Value(const platform::Error& e) {
    emplace<ErrorPtr>(Kind::Error, std::make_shared<const platform::Error>(e));
}
Value::Value(std::shared_ptr<const platform::Error> e) {
    if (e) emplace<ErrorPtr>(Kind::Error, std::move(e));
}

Value Value::set(Array items) {
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
    Value v;
    v.emplace<Array>(Kind::Set, std::move(items));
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
    if (kind() == Kind::Bool) return bits_.u != 0;
    return std::nullopt;
}

std::optional<int64_t> Value::asInt() const {
    if (kind() == Kind::Int || (kind() == Kind::UInt && bits_.u <= static_cast<uint64_t>(INT64_MAX)))
        return static_cast<int64_t>(bits_.u);
    return std::nullopt;
}

std::optional<uint64_t> Value::asUInt() const {
    if (kind() == Kind::UInt || (kind() == Kind::Int && static_cast<int64_t>(bits_.u) >= 0)) return bits_.u;
    return std::nullopt;
}

std::optional<double> Value::asDouble() const {
    if (kind() == Kind::Real) return bits_.d;
    if (kind() == Kind::Int) return static_cast<double>(static_cast<int64_t>(bits_.u));
    if (kind() == Kind::UInt) return static_cast<double>(bits_.u);
    return std::nullopt;
}

const std::string* Value::asString() const {
    return kind() == Kind::String ? &payload<std::string>() : nullptr;
}

const Value::Data* Value::asData() const {
    return kind() == Kind::Data ? &payload<Data>() : nullptr;
}

std::optional<Date> Value::asDate() const {
    if (kind() == Kind::Date) return Date{bits_.d};
    return std::nullopt;
}

std::optional<UUID> Value::asUUID() const {
    if (kind() == Kind::UUID) return payload<platform::UUID>();
    return std::nullopt;
}

const URL* Value::asURL() const {
    return kind() == Kind::URL ? &payload<platform::URL>() : nullptr;
}

const Value::Array* Value::asArray() const {
    return kind() == Kind::Array ? &payload<Array>() : nullptr;
}

const Value::Dictionary* Value::asDictionary() const {
    return kind() == Kind::Dictionary ? &payload<Dictionary>() : nullptr;
}

const Value::Array* Value::asSet() const {
    return kind() == Kind::Set ? &payload<Array>() : nullptr;
}

const Error* Value::asError() const {
    return kind() == Kind::Error ? payload<ErrorPtr>().get() : nullptr;
}

std::shared_ptr<const Error> Value::errorPtr() const {
    return kind() == Kind::Error ? payload<ErrorPtr>() : nullptr;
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
    return kind() == Kind::Dictionary ? unshared<Dictionary>() : nullptr;
}

Value::Array* Value::mutableArray() {
    return kind() == Kind::Array ? unshared<Array>() : nullptr;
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
    if (kind() != Kind::Set) return false;
    const Array& items = payload<Array>();
    auto pos = std::lower_bound(items.begin(), items.end(), v);
    if (pos != items.end() && *pos == v) return true;
    auto index = pos - items.begin();
    Array* own = unshared<Array>();
    own->insert(own->begin() + index, std::move(v));
    return true;
}

const void* Value::storageIdentity() const {
    switch (kind()) {
        case Kind::String:
        case Kind::Data:
        case Kind::URL:
        case Kind::Array:
        case Kind::Dictionary:
        case Kind::Set:
            return bits_.s;
        case Kind::Error:
            return payload<ErrorPtr>().get();
        default:
            return nullptr;
    }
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
            for (auto b : payload<platform::UUID>().bytes()) h = mix(h, b);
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
