#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// User-space channels between the daemon and an application. An instance is one sealed
// memfd holding two rings of fixed-size slots (one per direction) and an eventfd per
// direction that wakes the ring's reader or writer; the daemon's end is port 1, the
// application's port 0. The application obtains the memfd and eventfds by the instance UUID
// from the daemon's nexus service (`NexusServer`), which hands them only to the process bound
// to port 0, as the kernel reports it for the connection.
namespace platform::nexus {

using Uuid = std::array<std::uint8_t, 16>;
std::string uuidString(const Uuid& uuid);
std::optional<Uuid> uuidFromString(const std::string& text);

inline constexpr std::uint32_t kMaxSlotSize = 2048;
inline constexpr std::uint32_t kMaxSlots = 1024;

// Nexus attributes of a provider.
struct NexusAttributes {
    std::uint64_t slotBufferSize = kMaxSlotSize;
    std::uint64_t txRings = 1;
    std::uint64_t rxRings = 1;
    std::uint64_t txSlots = 32;
    std::uint64_t rxSlots = 32;
};

// The layout of an instance's shared memory (all little-endian on this machine):
// header, then the ring carried from port 1 to port 0, then the ring from port 0 to port 1.
struct RingHeader {
    std::uint32_t slotCount;
    std::uint32_t slotSize;
    // Slots published by the writer and slots released by the reader, both counting up.
    std::atomic<std::uint32_t> produced;
    std::atomic<std::uint32_t> consumed;
};
struct SlotHeader {
    std::uint32_t length;
};
struct SharedHeader {
    std::uint32_t magic;
    std::uint32_t version;
    RingHeader rings[2];  // 0: port 1 -> port 0, 1: port 0 -> port 1
};
inline constexpr std::uint32_t kMagic = 0x4e585331;  // "NXS1"
std::size_t sharedSize(std::uint32_t slotCount0, std::uint32_t slotCount1, std::uint32_t slotSize);

// Reads the length of a slot as written by the other side, which is not trusted: a length
// larger than the slot's buffer gives nullopt.
std::optional<std::uint32_t> checkedSlotLength(const std::uint8_t* slot, std::size_t slotStride,
                                               std::uint32_t slotSize);

// The descriptors of one instance: the memfd and, per ring, the eventfd its reader waits on
// (data published) and the one its writer waits on (slots released) are the same eventfd of
// the opposite end, so one eventfd wakes each end.
struct InstanceFds {
    int memfd = -1;
    int wakePort0 = -1;  // readable when port 0 has something to look at
    int wakePort1 = -1;  // readable when port 1 has something to look at
};

// The provider side: instances and their binding to processes.
class Controller {
  public:
    static std::unique_ptr<Controller> create();
    ~Controller();

    // 0 or an errno value.
    int registerProvider(const std::string& name, int type, const NexusAttributes& attributes,
                         Uuid* provider);
    int deregisterProvider(const Uuid& provider);
    int allocProviderInstance(const Uuid& provider, Uuid* instance);
    int bindProviderInstance(const Uuid& instance, int port, pid_t pid);
    int freeProviderInstance(const Uuid& instance);

    // The process bound to a port, or -1.
    pid_t boundProcess(const Uuid& instance, int port);
    // Duplicates of the instance's descriptors for the process bound to port 0; false when
    // `pid` is not that process or the instance is unknown.
    bool descriptorsFor(const Uuid& instance, pid_t pid, InstanceFds* out);
    // The daemon's own copies, for opening port 1.
    bool descriptorsForPort1(const Uuid& instance, InstanceFds* out);

  private:
    Controller() = default;
    struct Instance;
    struct Provider;
    std::mutex mutex_;
    std::map<Uuid, std::unique_ptr<Provider>> providers_;
    std::map<Uuid, std::unique_ptr<Instance>> instances_;
};

// One end of an instance.
class Channel {
  public:
    enum class Ring { Tx, Rx };

    // Opens the end at `port` (0 or 1) over the descriptors (duplicated, the caller keeps
    // its own). Null when the memory does not hold a valid instance.
    static std::unique_ptr<Channel> open(const InstanceFds& fds, int port);
    ~Channel();

    // The descriptor that becomes readable when the other end synchronised a ring.
    int descriptor() const { return wakeSelf_; }
    // Clears the descriptor's readiness; call before looking at the rings. The number of
    // synchronisations of the other end since the last call.
    std::uint64_t clearWake();

    std::uint32_t slotCount(Ring ring) const;
    std::uint32_t slotSize(Ring ring) const;

    // Transmit: free slots in order. The next free slot after those already taken since the
    // last advance, or -1 when the ring is full.
    int nextTxSlot();
    std::uint8_t* txBuffer(int slot);
    void setTxLength(int slot, std::uint32_t length);
    // Marks taken slots up to and including `slot` as filled (not yet visible to the reader).
    void advanceTx(int slot);
    // Free transmit slots not yet taken.
    std::uint32_t txAvailable() const;

    // Receive: slots published by the other end in order. The next one after those already
    // taken, or -1. `length` gets its checked length; a slot with a bad length reads as
    // length 0 and is flagged through `bad`.
    int nextRxSlot(std::uint32_t* length, bool* bad = nullptr);
    const std::uint8_t* rxBuffer(int slot) const;
    // Releases taken slots up to and including `slot` (not yet visible to the writer).
    void advanceRx(int slot);
    // Gives back the slots taken since the last advance: they are read again next time.
    void rewindRx() { rxTaken_ = rxAdvanced_; }
    // Published slots not yet taken.
    std::uint32_t rxAvailable() const;

    // Makes advanced slots of the ring visible to the other end and wakes it.
    void sync(Ring ring);

  private:
    Channel() = default;
    RingHeader* ring(int index) const;
    std::uint8_t* slotAt(int index, std::uint32_t slot) const;

    int memfd_ = -1;
    int wakeSelf_ = -1;
    int wakePeer_ = -1;
    std::uint8_t* base_ = nullptr;
    std::size_t size_ = 0;
    int txIndex_ = 0;
    int rxIndex_ = 1;
    std::size_t offsets_[2] = {0, 0};
    std::uint32_t slotCounts_[2] = {0, 0};
    std::uint32_t slotSize_ = 0;
    // Local positions: taken, advanced (filled or released) and synchronised.
    std::uint32_t txTaken_ = 0, txAdvanced_ = 0, txCached_ = 0;
    std::uint32_t rxTaken_ = 0, rxAdvanced_ = 0;
};

// The nexus service: hands an instance's descriptors, by UUID, to the process bound to its
// port 0. Request {"uuid": string}; reply {"result": 0, "memfd", "wake0", "wake1"} or
// {"result": errno}.
inline constexpr const char* kServiceName = "com.zelko.nexus";
class NexusServer {
  public:
    // Serves `controller` (which must outlive the server) under `serviceName`.
    static std::unique_ptr<NexusServer> start(Controller* controller,
                                              const std::string& serviceName = kServiceName);
    ~NexusServer();

  private:
    NexusServer() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The application side: the channel of instance `uuid` from the nexus service. Null with
// `error` (an errno value) when refused or unreachable.
std::unique_ptr<Channel> openClientChannel(const Uuid& uuid, int* error = nullptr,
                                           const std::string& serviceName = kServiceName);

}  // namespace platform::nexus
