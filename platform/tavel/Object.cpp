/*
 * Implements the tagged value that messages are built from, plus the descriptor and memory-region
 * owners it can carry. A type tag selects where the value lives: numbers, booleans, dates and
 * error kinds sit inline, everything else hangs off one type-erased shared pointer. Copying an
 * object therefore shares its payload, and the mutators clone a shared dictionary or array before
 * they change it. Readers check the tag before they cast, so a wrong type yields empty, null or -1
 * instead of a misread payload. A separate reply context ties a received request to its
 * connection, and createReply() carries that link over to the answer.
 */
#include "platform/tavel/Object.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/tavel/Connection.h"
#include "platform/tavel/detail/ReplyContext.h"

namespace platform::tavel {

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

// The caller owns the returned descriptor and must close it; this object keeps its own. Gives -1
// when nothing is held or when the process has no descriptor left.
int FileDescriptor::dup() const {
    return fd_ < 0 ? -1 : ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
}

// Returns null when the file can't be made or sized. The region isn't mapped here; data() does
// that on first use.
std::shared_ptr<SharedMemory> SharedMemory::create(size_t size) {
    int fd = ::memfd_create("tavel-shm", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return nullptr;
    // A new memfd is empty, so it has to be sized before the seals go on: F_SEAL_GROW would make
    // this call fail.
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        ::close(fd);
        return nullptr;
    }
    // The size is fixed, so a receiver's mapping can never run past the end of the file.
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
    return std::shared_ptr<SharedMemory>(new SharedMemory(fd, size));
}

// Takes over `fd` whatever the outcome: it is closed on each refusal, so the caller must not close
// it again. `size` is the claimed length and may be smaller than the file, but not larger: a claim
// of 8192 on a 4096-byte file gives null.
std::shared_ptr<SharedMemory> SharedMemory::adopt(int fd, size_t size) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < size) {
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    // A region the sender could still shrink would fault our mapping; insist on the seal.
    int seals = ::fcntl(fd, F_GET_SEALS);
    // Files that don't support sealing make F_GET_SEALS fail with -1, so an ordinary disk file is
    // refused here too. Only the shrink seal matters, since a file that grows leaves the mapped
    // range intact.
    if (seals < 0 || !(seals & F_SEAL_SHRINK)) {
        ::close(fd);
        return nullptr;
    }
    return std::shared_ptr<SharedMemory>(new SharedMemory(fd, size));
}

SharedMemory::~SharedMemory() {
    // A failed mmap leaves MAP_FAILED in map_, which is not null and must not be unmapped.
    if (map_ && map_ != MAP_FAILED) ::munmap(map_, size_);
    if (fd_ >= 0) ::close(fd_);
}

// Maps the whole region on first call and returns the same address afterwards. The pointer dies
// with this object, so hold the region for as long as the memory is used.
uint8_t* SharedMemory::data() {
    // mmap rejects a zero length, so an empty region has no address at all.
    if (size_ == 0) return nullptr;
    // A failure is remembered as MAP_FAILED, so later calls return null without trying again.
    if (!map_) map_ = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    return map_ == MAP_FAILED ? nullptr : static_cast<uint8_t*>(map_);
}

bool UuidBytes::isNull() const {
    for (uint8_t b : bytes)
        if (b) return false;
    return true;
}

namespace {
// The shared pointer keeps the deleter of the real T even after it becomes shared_ptr<void>, so
// strings, vectors and containers are still destroyed properly. The tag set beside it must match
// T, because the readers cast back on the tag alone.
template <class T>
std::shared_ptr<void> box(T v) {
    return std::make_shared<T>(std::move(v));
}
}  // namespace

Object Object::boolean(bool v) {
    Object o;
    o.type_ = Type::Bool;
    o.b_ = v;
    return o;
}
Object Object::int64(int64_t v) {
    Object o;
    o.type_ = Type::Int64;
    o.i_ = v;
    return o;
}
Object Object::uint64(uint64_t v) {
    Object o;
    o.type_ = Type::UInt64;
    o.u_ = v;
    return o;
}
Object Object::real(double v) {
    Object o;
    o.type_ = Type::Double;
    o.d_ = v;
    return o;
}
Object Object::string(std::string_view v) {
    Object o;
    o.type_ = Type::String;
    o.p_ = box(std::string(v));
    return o;
}
// Copies the bytes, so the caller's buffer may go away afterwards. A null pointer is fine when the
// size is 0.
Object Object::data(const void* bytes, size_t size) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    return data(std::vector<uint8_t>(p, p + size));
}
Object Object::data(std::vector<uint8_t> bytes) {
    Object o;
    o.type_ = Type::Data;
    o.p_ = box(std::move(bytes));
    return o;
}
Object Object::uuid(const UuidBytes& v) {
    Object o;
    o.type_ = Type::Uuid;
    o.p_ = box(v);
    return o;
}
Object Object::date(double seconds) {
    Object o;
    o.type_ = Type::Date;
    o.d_ = seconds;
    return o;
}
Object Object::array(Array items) {
    Object o;
    o.type_ = Type::Array;
    o.p_ = box(std::move(items));
    return o;
}
Object Object::dictionary(Dictionary entries) {
    Object o;
    o.type_ = Type::Dictionary;
    o.p_ = box(std::move(entries));
    return o;
}
// Takes ownership: the descriptor is closed when the last object sharing this payload goes. Use
// fileDescriptorCopy() to keep your own.
Object Object::fileDescriptor(int fd) {
    Object o;
    o.type_ = Type::FileDescriptor;
    o.p_ = std::make_shared<FileDescriptor>(fd);
    return o;
}
// Leaves the caller's descriptor alone. If it is negative or can't be duplicated, the result still
// has the descriptor type but holds -1, so check fd() rather than the type.
Object Object::fileDescriptorCopy(int fd) {
    return fileDescriptor(fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}
Object Object::sharedMemory(std::shared_ptr<SharedMemory> region) {
    // A null region never gets the SharedMemory tag, which lets description() dereference the
    // region without a check. Endpoints and connections are refused in the same way.
    if (!region) return Object();
    Object o;
    o.type_ = Type::SharedMemory;
    o.p_ = std::move(region);
    return o;
}
Object Object::endpoint(std::shared_ptr<Endpoint> endpoint) {
    if (!endpoint) return Object();
    Object o;
    o.type_ = Type::Endpoint;
    o.p_ = std::move(endpoint);
    return o;
}
Object Object::connection(std::shared_ptr<Connection> connection) {
    if (!connection) return Object();
    Object o;
    o.type_ = Type::Connection;
    o.p_ = std::move(connection);
    return o;
}
Object Object::error(ErrorKind kind) {
    Object o;
    o.type_ = Type::Error;
    o.e_ = kind;
    return o;
}

const char* Object::typeName() const {
    switch (type_) {
        case Type::Null:
            return "null";
        case Type::Bool:
            return "bool";
        case Type::Int64:
            return "int64";
        case Type::UInt64:
            return "uint64";
        case Type::Double:
            return "double";
        case Type::String:
            return "string";
        case Type::Data:
            return "data";
        case Type::Uuid:
            return "uuid";
        case Type::Date:
            return "date";
        case Type::Array:
            return "array";
        case Type::Dictionary:
            return "dictionary";
        case Type::FileDescriptor:
            return "fd";
        case Type::SharedMemory:
            return "shmem";
        case Type::Endpoint:
            return "endpoint";
        case Type::Connection:
            return "connection";
        case Type::Error:
            return "error";
    }
    // Reached only when the tag holds a value outside the enumerators; leaving out a default case
    // lets the compiler warn about a newly added type.
    return "unknown";
}

const char* errorDescription(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::ConnectionInterrupted:
            return "connection interrupted";
        case ErrorKind::ConnectionInvalid:
            return "connection invalid";
        case ErrorKind::ReplyTimedOut:
            return "reply timed out";
        case ErrorKind::MessageNotSent:
            return "message not sent";
    }
    return "unknown error";
}

namespace {
// Only quotes and backslashes are escaped, so a"b becomes "a\"b"; line breaks and other control
// characters pass through unchanged.
void appendQuoted(std::string& out, std::string_view s) {
    out.push_back('"');
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
}
}  // namespace

// Text for people and logs, built recursively for containers. Data is written out in full, two
// characters a byte, so large payloads give large strings.
std::string Object::description() const {
    char buf[64];
    switch (type_) {
        case Type::Null:
            return "null";
        case Type::Bool:
            return b_ ? "true" : "false";
        case Type::Int64:
            std::snprintf(buf, sizeof buf, "%" PRId64, i_);
            return buf;
        case Type::UInt64:
            // The trailing u tells the two integer types apart: 5 is an int64, 5u a uint64.
            std::snprintf(buf, sizeof buf, "%" PRIu64 "u", u_);
            return buf;
        case Type::Double:
            // Seventeen significant digits are enough to recover the exact double, at the price of
            // output such as 0.10000000000000001 for 0.1.
            std::snprintf(buf, sizeof buf, "%.17g", d_);
            return buf;
        case Type::Date:
            std::snprintf(buf, sizeof buf, "<date %.3f>", d_);
            return buf;
        case Type::String: {
            std::string out;
            appendQuoted(out, *asString());
            return out;
        }
        case Type::Data: {
            std::string out = "<data ";
            for (uint8_t b : *asData()) {
                std::snprintf(buf, sizeof buf, "%02x", b);
                out += buf;
            }
            return out + ">";
        }
        case Type::Uuid: {
            const auto& u = static_cast<const UuidBytes*>(p_.get())->bytes;
            std::string out;
            for (size_t i = 0; i < 16; ++i) {
                // Hyphens before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping of hex
                // digits.
                if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
                std::snprintf(buf, sizeof buf, "%02X", u[i]);
                out += buf;
            }
            return out;
        }
        case Type::Array: {
            std::string out = "[";
            bool first = true;
            for (const auto& v : *asArray()) {
                if (!first) out += ", ";
                first = false;
                out += v.description();
            }
            return out + "]";
        }
        case Type::Dictionary: {
            std::string out = "{";
            bool first = true;
            for (const auto& [k, v] : *asDictionary()) {
                if (!first) out += ", ";
                first = false;
                appendQuoted(out, k);
                out += ": " + v.description();
            }
            return out + "}";
        }
        case Type::FileDescriptor:
            std::snprintf(buf, sizeof buf, "<fd %d>", fd());
            return buf;
        case Type::SharedMemory:
            std::snprintf(buf, sizeof buf, "<shmem %zu bytes>", asSharedMemory()->size());
            return buf;
        case Type::Endpoint:
            return "<endpoint>";
        case Type::Connection:
            return "<connection>";
        case Type::Error:
            return std::string("<error: ") + errorDescription(e_) + ">";
    }
    return "<unknown>";
}

std::optional<bool> Object::asBool() const {
    if (type_ != Type::Bool) return std::nullopt;
    return b_;
}
std::optional<int64_t> Object::asInt64() const {
    if (type_ != Type::Int64) return std::nullopt;
    return i_;
}
// Integers are not converted between signedness: int64(5) reads as empty here. Code that accepts
// either, such as entryUser() in the registry, has to try both readers.
std::optional<uint64_t> Object::asUInt64() const {
    if (type_ != Type::UInt64) return std::nullopt;
    return u_;
}
std::optional<double> Object::asDouble() const {
    if (type_ != Type::Double) return std::nullopt;
    return d_;
}
// The view points into the shared payload and is valid only while some object still holds it; copy
// it to keep it longer. asData(), asArray() and asDictionary() lend pointers on the same terms.
std::optional<std::string_view> Object::asString() const {
    if (type_ != Type::String) return std::nullopt;
    return std::string_view(*static_cast<const std::string*>(p_.get()));
}
const std::vector<uint8_t>* Object::asData() const {
    return type_ == Type::Data ? static_cast<const std::vector<uint8_t>*>(p_.get()) : nullptr;
}
std::optional<UuidBytes> Object::asUuid() const {
    if (type_ != Type::Uuid) return std::nullopt;
    return *static_cast<const UuidBytes*>(p_.get());
}
std::optional<double> Object::asDate() const {
    if (type_ != Type::Date) return std::nullopt;
    return d_;
}
const Array* Object::asArray() const {
    return type_ == Type::Array ? static_cast<const Array*>(p_.get()) : nullptr;
}
const Dictionary* Object::asDictionary() const {
    return type_ == Type::Dictionary ? static_cast<const Dictionary*>(p_.get()) : nullptr;
}
// The descriptor is borrowed: don't close it, and duplicate it if it must outlive the object.
// Shared memory answers too, with the file behind the region.
int Object::fd() const {
    if (type_ == Type::FileDescriptor) return static_cast<const FileDescriptor*>(p_.get())->get();
    if (type_ == Type::SharedMemory) return static_cast<const SharedMemory*>(p_.get())->fd();
    return -1;
}
// Returns a share of the same region, not a copy, so writes through it show in every object that
// holds the region.
std::shared_ptr<SharedMemory> Object::asSharedMemory() const {
    if (type_ != Type::SharedMemory) return nullptr;
    return std::static_pointer_cast<SharedMemory>(p_);
}
std::shared_ptr<Endpoint> Object::asEndpoint() const {
    if (type_ != Type::Endpoint) return nullptr;
    return std::static_pointer_cast<Endpoint>(p_);
}
std::shared_ptr<Connection> Object::asConnection() const {
    if (type_ != Type::Connection) return nullptr;
    return std::static_pointer_cast<Connection>(p_);
}
std::optional<ErrorKind> Object::asError() const {
    if (type_ != Type::Error) return std::nullopt;
    return e_;
}

// Must run before any change to a container. With b a copy of a, the count is 2, so b.set() first
// gives b its own dictionary and a keeps the old one. The clone is one level deep: nested
// containers stay shared until they are changed themselves. Only p_ is replaced, so the reply
// context stays in place.
void Object::detach() {
    if (p_.use_count() <= 1) return;
    if (type_ == Type::Dictionary)
        p_ = box(*static_cast<const Dictionary*>(p_.get()));
    else if (type_ == Type::Array)
        p_ = box(*static_cast<const Array*>(p_.get()));
}

// Null means either no such key or not a dictionary. The pointer leads into the dictionary itself,
// so don't use it after that entry is removed or the dictionary is gone.
const Object* Object::get(std::string_view key) const {
    const Dictionary* d = asDictionary();
    if (!d) return nullptr;
    auto it = d->find(key);
    return it == d->end() ? nullptr : &it->second;
}

// Replaces the value of an existing key. A null object turns into a dictionary first, while any
// other type is left unchanged without an error. Returns the object itself so that calls can be
// chained.
Object& Object::set(std::string_view key, Object value) {
    if (type_ == Type::Null) *this = dictionary();
    if (type_ != Type::Dictionary) return *this;
    detach();
    auto& d = *static_cast<Dictionary*>(p_.get());
    // `value` arrived by value, so o.set("k", o) raises the share count and detach() clones: the
    // entry holds the old dictionary, and no cycle forms.
    d.insert_or_assign(std::string(key), std::move(value));
    return *this;
}

void Object::remove(std::string_view key) {
    if (type_ != Type::Dictionary) return;
    detach();
    auto& d = *static_cast<Dictionary*>(p_.get());
    auto it = d.find(key);
    if (it != d.end()) d.erase(it);
}

// Like the typed getters below, this gives the same empty result for a missing key and for a value
// of another type; use get() to tell them apart.
std::optional<int64_t> Object::getInt64(std::string_view key) const {
    const Object* o = get(key);
    return o ? o->asInt64() : std::nullopt;
}
std::optional<uint64_t> Object::getUInt64(std::string_view key) const {
    const Object* o = get(key);
    return o ? o->asUInt64() : std::nullopt;
}
std::optional<bool> Object::getBool(std::string_view key) const {
    const Object* o = get(key);
    return o ? o->asBool() : std::nullopt;
}
std::optional<double> Object::getDouble(std::string_view key) const {
    const Object* o = get(key);
    return o ? o->asDouble() : std::nullopt;
}
std::optional<std::string_view> Object::getString(std::string_view key) const {
    const Object* o = get(key);
    return o ? o->asString() : std::nullopt;
}
const std::vector<uint8_t>* Object::getData(std::string_view key) const {
    const Object* o = get(key);
    return o ? o->asData() : nullptr;
}
std::optional<UuidBytes> Object::getUuid(std::string_view key) const {
    const Object* o = get(key);
    return o ? o->asUuid() : std::nullopt;
}

// Counts direct elements only. Strings and data give 0, as do all other types that aren't
// containers.
size_t Object::count() const {
    if (const Array* a = asArray()) return a->size();
    if (const Dictionary* d = asDictionary()) return d->size();
    return 0;
}

// Follows the rules of set(): null becomes an array, other types ignore the call, and a shared
// array is cloned first.
void Object::append(Object value) {
    if (type_ == Type::Null) *this = array();
    if (type_ != Type::Array) return;
    detach();
    static_cast<Array*>(p_.get())->push_back(std::move(value));
}

// The tag is compared first, so int64(1) and uint64(1) differ. Containers compare element by
// element through this same operator. The reply context takes no part, so a request equals a plain
// dictionary with the same entries.
bool Object::operator==(const Object& other) const {
    if (type_ != other.type_) return false;
    switch (type_) {
        case Type::Null:
            return true;
        case Type::Bool:
            return b_ == other.b_;
        case Type::Int64:
            return i_ == other.i_;
        case Type::UInt64:
            return u_ == other.u_;
        case Type::Double:
        case Type::Date:
            // Ordinary floating-point comparison: NaN differs even from itself, so a container
            // holding one may not equal its own copy.
            return d_ == other.d_;
        case Type::String:
            return *asString() == *other.asString();
        case Type::Data:
            return *asData() == *other.asData();
        case Type::Uuid:
            return *asUuid() == *other.asUuid();
        case Type::Array:
            return *asArray() == *other.asArray();
        case Type::Dictionary:
            return *asDictionary() == *other.asDictionary();
        case Type::Error:
            return e_ == other.e_;
        default:
            // Descriptors, memory regions, endpoints and connections are equal only when they
            // share one payload. Two objects wrapping duplicates of the same descriptor differ.
            return p_ == other.p_;
    }
}

// The context holds the connection weakly, so keeping a message doesn't keep its connection alive.
// Null when there is no context or the connection is gone.
std::shared_ptr<Connection> Object::remoteConnection() const {
    return reply_ ? reply_->connection.lock() : nullptr;
}

bool Object::expectsReply() const {
    return reply_ && reply_->expectsReply;
}

// Returns a default Object when the request carries no context or its sender awaits no answer, so
// check the result before filling it in.
Object createReply(const Object& request) {
    auto ctx = detail::ReplyContext::of(request);
    if (!ctx || !ctx->expectsReply) return Object();
    Object reply = Object::dictionary();
    auto rc = std::make_shared<detail::ReplyContext>();
    rc->connection = ctx->connection;
    // The serial is copied from the request so that the reply can be matched to the call that is
    // waiting for it.
    rc->serial = ctx->serial;
    rc->isReply = true;
    detail::ReplyContext::attach(reply, std::move(rc));
    return reply;
}

}  // namespace platform::tavel
