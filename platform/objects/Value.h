#pragma once

#include <sys/single_threaded.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/objects/Date.h"
#include "platform/objects/URL.h"
#include "platform/objects/UUID.h"

namespace platform {

class Error;
class Value;

namespace detail {
// Blocks for dictionary entries, from the pool that also holds Values' shared storage.
void* allocateEntry(size_t size);
void freeEntry(void* p, size_t size) noexcept;

// What the standard allocators of Value's containers do instead of the general heap; the
// std::allocator specialisations below add only their constructors and comparison.
template <class T>
struct PoolAllocator {
    using value_type = T;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using propagate_on_container_move_assignment = std::true_type;
    using is_always_equal = std::true_type;

    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(allocateEntry(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept { freeEntry(p, n * sizeof(T)); }
};
}  // namespace detail

}  // namespace platform

#define PLATFORM_POOLED_STD_ALLOCATOR(T)                                                   \
    template <>                                                                             \
    class std::allocator<T> : public platform::detail::PoolAllocator<T> {                   \
      public:                                                                               \
        allocator() noexcept = default;                                                     \
        template <class U>                                                                  \
        allocator(const allocator<U>&) noexcept {}                                          \
        friend bool operator==(const allocator&, const allocator&) noexcept { return true; } \
    };

#if defined(__GLIBCXX__)
// The entries of a Value::Dictionary (a tree node each) are most of a parsed document's
// allocations: they come from Value's block pool rather than the general heap, with the
// container's type unchanged. (This names the standard library's node type; with another
// library the entries use the general heap.)
namespace platform::detail {
using DictionaryNode = std::_Rb_tree_node<std::pair<const std::string, platform::Value>>;
}
PLATFORM_POOLED_STD_ALLOCATOR(platform::detail::DictionaryNode)
#endif
// The buffers of small arrays of Values come from the same pool.
PLATFORM_POOLED_STD_ALLOCATOR(platform::Value)
#undef PLATFORM_POOLED_STD_ALLOCATOR

namespace platform {

// One value of the platform's core object types: null, boolean, signed and unsigned 64-bit
// integers, double, string (UTF-8), data, date, UUID, URL, array, dictionary (string keys),
// set, and error.
//
// Value semantics: a copy behaves as an independent value. Strings, data, UUIDs, URLs,
// containers and errors live in shared, counted storage, so copying is O(1) (numbers, booleans
// and dates are held in the Value itself); a mutating call on a container copies
// its storage first when another Value still shares it (copy on write). A Value must not be
// mutated while another thread reads the same Value object; copies may be used freely on
// other threads.
//
// Equality is deep. Signed and unsigned integers are equal when they hold the same number
// (so an unsigned 5 equals a signed 5); a boolean is never equal to an integer, and an
// integer never equals a double. Dictionaries are unordered (kept sorted by key); a set holds
// each value once (kept in the total order of compare()).
class Value {
  public:
    enum class Kind {
        Null,
        Bool,
        Int,
        UInt,
        Real,
        String,
        Data,
        Date,
        UUID,
        URL,
        Array,
        Dictionary,
        Set,
        Error
    };

    using Array = std::vector<Value>;
    using Dictionary = std::map<std::string, Value, std::less<>>;
    using Data = std::vector<uint8_t>;

    Value() noexcept {}
    Value(std::nullptr_t) {}
    Value(bool b) : Value(Kind::Bool, b ? 1 : 0) {}
    template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>) Value(T n)
        : Value(Kind::Int, static_cast<uint64_t>(static_cast<int64_t>(n))) {}
    template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>) Value(T n)
        : Value(Kind::UInt, static_cast<uint64_t>(n)) {}
    Value(double d) : kind_(static_cast<uint8_t>(Kind::Real)) { bits_.d = d; }
    Value(const char* s);
    Value(std::string_view s);
    Value(const std::string& s);
    Value(std::string&& s);
    Value(Data d);
    Value(platform::Date d) : kind_(static_cast<uint8_t>(Kind::Date)) { bits_.d = d.secondsSinceReference; }
    Value(const platform::UUID& u);
    Value(platform::URL u);
    Value(Array a);
    Value(Dictionary d);
    Value(const platform::Error& e);
    Value(std::shared_ptr<const platform::Error> e);

    Value(const Value& o) noexcept : bits_(o.bits_), kind_(o.kind_) {
        if (counted()) retain(bits_.s);
    }
    Value(Value&& o) noexcept : bits_(o.bits_), kind_(o.kind_) { o.kind_ = 0; }
    Value& operator=(const Value& o) noexcept {
        Value copy(o);
        swap(copy);
        return *this;
    }
    Value& operator=(Value&& o) noexcept {
        Value moved(std::move(o));
        swap(moved);
        return *this;
    }
    ~Value() {
        if (counted()) drop();
    }

    // Builders for the forms a constructor cannot tell apart.
    static Value array(std::initializer_list<Value> items) { return Value(Array(items)); }
    static Value dictionary(std::initializer_list<std::pair<const std::string, Value>> items) {
        return Value(Dictionary(items));
    }
    static Value set(Array items);  // duplicates collapse
    static Value set(std::initializer_list<Value> items) { return set(Array(items)); }
    static Value data(const void* bytes, size_t size);
    static Value data(std::string_view bytes) { return data(bytes.data(), bytes.size()); }

    Kind kind() const { return static_cast<Kind>(kind_); }
    bool isNull() const { return kind() == Kind::Null; }
    bool isBool() const { return kind() == Kind::Bool; }
    bool isInteger() const { return kind() == Kind::Int || kind() == Kind::UInt; }
    bool isNumber() const { return isInteger() || kind() == Kind::Real; }  // a boolean is not
    bool isString() const { return kind() == Kind::String; }
    bool isData() const { return kind() == Kind::Data; }
    bool isDate() const { return kind() == Kind::Date; }
    bool isUUID() const { return kind() == Kind::UUID; }
    bool isURL() const { return kind() == Kind::URL; }
    bool isArray() const { return kind() == Kind::Array; }
    bool isDictionary() const { return kind() == Kind::Dictionary; }
    bool isSet() const { return kind() == Kind::Set; }
    bool isError() const { return kind() == Kind::Error; }
    static const char* kindName(Kind k);

    // Typed accessors: nothing (or nullptr) when the value is of another kind.
    std::optional<bool> asBool() const;
    // An integer of either signedness that fits the asked-for type.
    std::optional<int64_t> asInt() const;
    std::optional<uint64_t> asUInt() const;
    // A double, or an integer converted to double.
    std::optional<double> asDouble() const;
    const std::string* asString() const;
    const Data* asData() const;
    std::optional<platform::Date> asDate() const;
    std::optional<platform::UUID> asUUID() const;
    const platform::URL* asURL() const;
    const Array* asArray() const;
    const Dictionary* asDictionary() const;
    const Array* asSet() const;  // members in compare() order
    const platform::Error* asError() const;
    std::shared_ptr<const platform::Error> errorPtr() const;

    // Dictionary look-ups: nothing when this is not a dictionary, the key is absent or the
    // value has another kind.
    const Value* get(std::string_view key) const;
    const Value& operator[](std::string_view key) const;  // a null Value when absent
    bool contains(std::string_view key) const { return get(key) != nullptr; }
    std::optional<bool> getBool(std::string_view key) const;
    std::optional<int64_t> getInt(std::string_view key) const;
    std::optional<uint64_t> getUInt(std::string_view key) const;
    std::optional<double> getDouble(std::string_view key) const;
    const std::string* getString(std::string_view key) const;
    const Data* getData(std::string_view key) const;
    std::optional<platform::Date> getDate(std::string_view key) const;
    std::optional<platform::UUID> getUUID(std::string_view key) const;
    const platform::URL* getURL(std::string_view key) const;
    const Array* getArray(std::string_view key) const;
    const Dictionary* getDictionary(std::string_view key) const;
    const Array* getSet(std::string_view key) const;
    const platform::Error* getError(std::string_view key) const;

    // Element count of an array, dictionary, set, string (bytes) or data; 0 otherwise.
    size_t size() const;
    // Array element; nullptr when out of range or not an array.
    const Value* at(size_t index) const;
    // Membership of a set (or element of an array).
    bool containsMember(const Value& v) const;

    // Mutation of containers (copy on write). Each returns false, changing nothing, when
    // this value is of another kind.
    bool setValue(std::string_view key, Value v);  // dictionary
    bool removeValue(std::string_view key);        // dictionary
    bool append(Value v);                          // array
    bool insert(Value v);                          // set
    Dictionary* mutableDictionary();
    Array* mutableArray();

    // A readable rendering for logs ("%@"): strings as they are at the top level.
    std::string description() const;

    // The address of the shared storage of a string, data, URL, container or error (nullptr
    // for the other kinds): copies share it, so writers can store a shared subtree once.
    const void* storageIdentity() const;

    size_t hash() const;
    // A total order over all values (kinds first, then contents); 0 means equal.
    static int compare(const Value& a, const Value& b);
    friend bool operator==(const Value& a, const Value& b) { return compare(a, b) == 0; }
    friend bool operator<(const Value& a, const Value& b) { return compare(a, b) < 0; }

  private:
    // The shared storage of the kinds not held inline: a count in front of the payload
    // (Value.cpp defines the payload of each kind), one allocation per payload.
    struct Storage {
        std::atomic<uint32_t> refs{1};
    };
    template <class T>
    struct Box;
    // Kinds whose Values point to Storage.
    static constexpr uint32_t kCountedKinds =
        1u << static_cast<int>(Kind::String) | 1u << static_cast<int>(Kind::Data) |
        1u << static_cast<int>(Kind::UUID) | 1u << static_cast<int>(Kind::URL) |
        1u << static_cast<int>(Kind::Array) | 1u << static_cast<int>(Kind::Dictionary) |
        1u << static_cast<int>(Kind::Set) | 1u << static_cast<int>(Kind::Error);

    Value(Kind k, uint64_t bits) : kind_(static_cast<uint8_t>(k)) { bits_.u = bits; }
    bool counted() const { return (kCountedKinds >> kind_) & 1; }
    void swap(Value& o) noexcept {
        std::swap(bits_, o.bits_);
        std::swap(kind_, o.kind_);
    }
    // A process with one thread needs no atomic operations (as the standard library's shared
    // pointers also do).
    static void retain(Storage* s) noexcept {
        if (__libc_single_threaded)
            s->refs.store(s->refs.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        else
            s->refs.fetch_add(1, std::memory_order_relaxed);
    }
    void drop() noexcept {
        Storage* s = bits_.s;
        bool last;
        if (__libc_single_threaded) {
            uint32_t n = s->refs.load(std::memory_order_relaxed);
            last = n == 1;
            if (!last) s->refs.store(n - 1, std::memory_order_relaxed);
        } else {
            last = s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1;
        }
        if (last) destroy();
    }
    void destroy() noexcept;  // frees the storage this Value held the last reference to
    template <class T, class... A>
    void emplace(Kind k, A&&... args);
    template <class T>
    T& payload() const;
    template <class T>
    T* unshared();
    void appendDescription(std::string& out, int depth, bool quoteStrings) const;

    union Bits {
        uint64_t u = 0;  // booleans and integers
        double d;        // reals and dates
        Storage* s;      // the counted kinds
    } bits_;
    uint8_t kind_ = static_cast<uint8_t>(Kind::Null);
};

// Writes description(), so that test failures and logs show values readably.
std::ostream& operator<<(std::ostream& os, const Value& v);

}  // namespace platform

template <>
struct std::hash<platform::Value> {
    size_t operator()(const platform::Value& v) const { return v.hash(); }
};
