#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::tavel {

class Connection;
class Object;

using Array = std::vector<Object>;
using Dictionary = std::map<std::string, Object, std::less<>>;

enum class Type {
    Null,
    Bool,
    Int64,
    UInt64,
    Double,
    String,
    Data,
    Uuid,
    Date,
    Array,
    Dictionary,
    FileDescriptor,
    SharedMemory,
    Endpoint,
    Connection,
    Error,
};

// The kinds of error events a connection delivers to its event handler.
enum class ErrorKind {
    ConnectionInterrupted,  // the peer went away but may come back
    ConnectionInvalid,      // cancelled, never reachable, or broken for good
    ReplyTimedOut,          // a synchronous send gave up waiting
    MessageNotSent,         // the message cannot travel (no dictionary, too large, a connection...)
};

// An owned file descriptor, closed when the last object referring to it goes away.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // A new descriptor for the same open file (close-on-exec), or -1.
    int dup() const;

  private:
    int fd_;
};

// A shared memory region: a sealed-size memfd and its length. Each side maps it itself.
class SharedMemory {
  public:
    // Creates a zero-filled region of `size` bytes; null on failure.
    static std::shared_ptr<SharedMemory> create(size_t size);
    // Adopts a descriptor received from a peer; null when it is smaller than `size`.
    static std::shared_ptr<SharedMemory> adopt(int fd, size_t size);
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    int fd() const { return fd_; }
    size_t size() const { return size_; }
    // The region mapped read-write in this process (mapped on first use); null when mapping fails.
    uint8_t* data();

  private:
    SharedMemory(int fd, size_t size) : fd_(fd), size_(size) {}
    int fd_;
    size_t size_;
    void* map_ = nullptr;
};

// Opaque handle of an anonymous listener; sent in a message, it lets the receiver open a
// private connection to that listener (Connection::createFromEndpoint).
class Endpoint {
  public:
    explicit Endpoint(int rendezvousFd) : fd_(rendezvousFd) {}
    int fd() const { return fd_.get(); }

  private:
    FileDescriptor fd_;
};

struct UuidBytes {
    std::array<uint8_t, 16> bytes{};
    bool isNull() const;
    bool operator==(const UuidBytes&) const = default;
};

namespace detail {
struct ReplyContext;
}

// The typed value of a message. Copies are cheap: containers are shared and copied on write.
class Object {
  public:
    Object() = default;  // null
    static Object null() { return Object(); }
    static Object boolean(bool v);
    static Object int64(int64_t v);
    static Object uint64(uint64_t v);
    static Object real(double v);
    static Object string(std::string_view v);
    static Object data(const void* bytes, size_t size);
    static Object data(std::vector<uint8_t> bytes);
    static Object uuid(const UuidBytes& v);
    // Seconds since 2001-01-01 00:00:00 UTC.
    static Object date(double secondsSinceReferenceDate);
    static Object array(Array items = {});
    static Object dictionary(Dictionary entries = {});
    // Takes ownership of `fd`.
    static Object fileDescriptor(int fd);
    // Duplicates `fd`; the caller keeps its own.
    static Object fileDescriptorCopy(int fd);
    static Object sharedMemory(std::shared_ptr<SharedMemory> region);
    static Object endpoint(std::shared_ptr<Endpoint> endpoint);
    static Object connection(std::shared_ptr<Connection> connection);
    static Object error(ErrorKind kind);

    Type type() const { return type_; }
    bool isNull() const { return type_ == Type::Null; }
    bool isDictionary() const { return type_ == Type::Dictionary; }
    bool isError() const { return type_ == Type::Error; }
    // The type's name as it appears in logs ("int64", "bool", "dictionary", ...).
    const char* typeName() const;
    std::string description() const;

    // Strict typed reads: empty on any other type (a boolean is not an integer). Strings come
    // as views into the object: keep the object alive while the view is used.
    std::optional<bool> asBool() const;
    std::optional<int64_t> asInt64() const;
    std::optional<uint64_t> asUInt64() const;
    std::optional<double> asDouble() const;
    std::optional<std::string_view> asString() const;
    const std::vector<uint8_t>* asData() const;
    std::optional<UuidBytes> asUuid() const;
    std::optional<double> asDate() const;
    const Array* asArray() const;
    const Dictionary* asDictionary() const;
    // The descriptor (still owned by the object), or -1.
    int fd() const;
    std::shared_ptr<SharedMemory> asSharedMemory() const;
    std::shared_ptr<Endpoint> asEndpoint() const;
    std::shared_ptr<Connection> asConnection() const;
    std::optional<ErrorKind> asError() const;

    // Dictionary access. `get` returns null when the key is missing or this is no dictionary.
    const Object* get(std::string_view key) const;
    bool contains(std::string_view key) const { return get(key) != nullptr; }
    // Sets a key; turns a null object into an empty dictionary first. No effect on other types.
    Object& set(std::string_view key, Object value);
    void remove(std::string_view key);
    std::optional<int64_t> getInt64(std::string_view key) const;
    std::optional<uint64_t> getUInt64(std::string_view key) const;
    std::optional<bool> getBool(std::string_view key) const;
    std::optional<double> getDouble(std::string_view key) const;
    std::optional<std::string_view> getString(std::string_view key) const;
    const std::vector<uint8_t>* getData(std::string_view key) const;
    std::optional<UuidBytes> getUuid(std::string_view key) const;

    // Array access.
    size_t count() const;
    void append(Object value);

    // Deep equality of values; descriptors compare by identity of the shared holder.
    bool operator==(const Object& other) const;

    // The connection a received message came on (null for local objects).
    std::shared_ptr<Connection> remoteConnection() const;
    // Whether the sender of this received message waits for a reply.
    bool expectsReply() const;

  private:
    friend struct detail::ReplyContext;
    friend class Connection;
    friend class WireAccess;
    Type type_ = Type::Null;
    union {
        uint64_t u_ = 0;
        int64_t i_;
        bool b_;
        double d_;
        ErrorKind e_;
    };
    std::shared_ptr<void> p_;  // string, data, uuid, array, dictionary, fd, shm, endpoint, connection
    std::shared_ptr<detail::ReplyContext> reply_;  // set on received messages and on replies
    void detach();
};

// A reply to `request`: an empty dictionary that, sent on any connection, goes back to the
// request's sender as its answer. Null when the request is no received message asking for one.
Object createReply(const Object& request);

// Text of an error kind: "connection interrupted", "connection invalid", "reply timed out",
// "message not sent".
const char* errorDescription(ErrorKind kind);

}  // namespace platform::tavel
