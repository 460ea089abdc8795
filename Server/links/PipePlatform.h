#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/nexus/Nexus.h"
#include "platform/queue/Queue.h"
#include "platform/queue/Source.h"
#include "stack/hci/hci_connection.h"
#include "stack/l2cap/l2cap_api.h"
#include "stack/runtime/status.h"

// One block of stack data on its way to an application: pipe ID, length, then the bytes.
struct PipeDataRecord {
    uint16_t pipeId = 0;
    uint32_t length = 0;
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
    const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(this + 1); }
    // One allocation holding the header and a copy of the bytes; freed with free().
    static PipeDataRecord* create(uint16_t pipeId, const uint8_t* data, size_t length);
};
struct PipeDataRecordFree {
    void operator()(PipeDataRecord* r) const;
};
using PipeDataRecordPtr = std::unique_ptr<PipeDataRecord, PipeDataRecordFree>;

enum class PipeKind : uint8_t {
    ScalablePipe = 0,  // companion-link pipes
    L2capChannel = 1,  // LE credit-based channels of applications
};

// The calls the pipe platform makes into the host stack, each under the stack lock. Tests
// replace it to answer as a busy or failing stack would.
class PipeStackPort {
  public:
    virtual ~PipeStackPort() = default;
    virtual OI_STATUS l2capWrite(OI_L2CAP_WRITE_CFM complete, uint16_t cid, uint8_t* data, uint16_t length);
    virtual OI_STATUS clSendData(OI_L2CAP_WRITE_CFM complete, OI_HCI_CONNECTION* connection, uint16_t pipeId,
                                 uint8_t* data, uint16_t length, bool ownsData);
    virtual OI_STATUS allocWriteBuffer(OI_HCI_CONNECTION* connection, uint8_t** buffer, uint32_t* size);
    virtual void freeWriteBuffer(uint8_t* buffer);
    virtual OI_STATUS maxWriteSize(OI_HCI_CONNECTION* connection, uint32_t* size);
    virtual void logPipeStats(uint16_t pipeId, uint16_t length, bool received);
    // The link's device address for the high-priority tagging (false when unknown).
    virtual bool deviceAddress(OI_HCI_CONNECTION* connection, BD_ADDR* address);
};

// Coalescing of transmit-ring synchronisation of a kernel-channel pipe. Times are
// nanoseconds of the monotonic raw clock.
struct PipeCoalescing {
    static constexpr uint32_t kLengthThreshold = 1979;
    static constexpr uint32_t kLengthWeightExp = 2;
    static constexpr uint64_t kInitialInterval = 20'000'000;
    static constexpr uint32_t kIntervalWeightExp = 2;
    static constexpr uint64_t kMaxHold = 250'000'000;

    uint32_t averageLength = 0;
    uint64_t lastWriteTime = 0;
    uint64_t averageInterval = 0;
    uint64_t lastFlushTime = 0;
    bool timerArmed = false;

    // Whether a write of `length` bytes at `now` synchronises the ring at once; updates the
    // averages. `heldCount` and `heldLimit` are the pipe's filled-but-unsynchronised slots.
    bool shouldFlush(uint64_t now, uint32_t length, int priority, uint32_t heldCount, uint32_t heldLimit);
    // The timer's deadline: twice the average interval, within 1 ms and 20 ms.
    uint64_t flushDeadline() const;
};

struct PlatformPipe {
    uint16_t pipeId = 0;
    OI_HCI_CONNECTION* connection = nullptr;
    bool readSuspended = false;
    std::deque<PipeDataRecordPtr> pendingWrites;
    size_t writeOffset = 0;
    std::shared_ptr<platform::queue::Source> readSource;
    std::shared_ptr<platform::queue::Source> writeSource;
    bool writeSourceRunning = false;
    int descriptor = -1;
    int clientDescriptor = -1;

    // Kernel channels only.
    platform::nexus::Uuid channelUuid{};
    std::unique_ptr<platform::nexus::Channel> channel;
    uint32_t txSlots = 0, rxSlots = 0, heldLimit = 0, rxSyncLimit = 0;
    uint32_t heldCount = 0, rxSyncCount = 0;
    PipeCoalescing coalescing;
    std::shared_ptr<platform::queue::TimerSource> timer;
    std::vector<uint8_t> stackBound;  // capacity 675 (isochronous) or 4096
    size_t stackBoundUsed = 0;

    // Bytes read from a socket that the stack refused; sent before anything newer.
    std::vector<uint8_t> unsent;
    // The SDU L2CAP sends from until its write completes (kind 1).
    std::vector<uint8_t> inFlight;
    std::shared_ptr<platform::queue::TimerSource> retryTimer;
    bool retryArmed = false;
    // The application's end failed a write: nothing more goes to it.
    bool clientGone = false;

    int priority = 0;
    PipeKind kind = PipeKind::ScalablePipe;
    uint16_t outMtu = 0;
    int64_t suspendedSeconds = 0, suspendedMs = 0;

    bool isNexus() const { return channel != nullptr; }
};

// Moves the bytes of open pipes between the host stack and applications, over a socket pair
// per pipe or a kernel channel, on one serial queue of fixed-priority threads.
class PipePlatform {
  public:
    static PipePlatform* instance();

    static constexpr int kStatusExists = 103;
    static constexpr int kStatusNoResources = 4;
    static constexpr int kStatusNoNexus = 114;
    static constexpr size_t kIsoStackBufferSize = 675;
    static constexpr size_t kStackBufferSize = 4096;
    static constexpr size_t kReadSize = 2036;
    static constexpr size_t kLocalBufferSize = 2048;

    // The socket pair creators get the application's end in `descriptor`, theirs to own.
    int createSocketPipe(OI_HCI_CONNECTION* connection, uint16_t pipeId, pid_t pid, int* descriptor,
                         int priority);
    int createChannelSocketPipe(OI_HCI_CONNECTION* connection, uint16_t cid, pid_t pid, uint16_t outMtu,
                                int* descriptor);
    int createNexusPipe(OI_HCI_CONNECTION* connection, uint16_t pipeId, pid_t pid,
                        platform::nexus::Uuid* uuid, int priority);
    void destroyPipe(uint16_t pipeId);
    bool hasPipe(uint16_t pipeId);
    bool hasIsochronousPipe(OI_HCI_CONNECTION* connection);

    // Scalable-pipe data from the companion; `stackLockHeld` tells whether the caller holds it.
    void deliverFromStack(uint16_t pipeId, const uint8_t* data, size_t length, bool stackLockHeld);
    // L2CAP channel data; any thread.
    void receiveFromStack(uint16_t cid, const uint8_t* data, size_t length);
    void statedump();

    // The nexus controller (null when none could be made).
    platform::nexus::Controller* nexusController() { return nexus_.get(); }

    // For tests: the stack calls go to `port` (null restores the stack), the clock to `clock`.
    void setStackPortForTesting(std::unique_ptr<PipeStackPort> port);
    void setClockForTesting(std::function<uint64_t()> clock);
    // Destroys every pipe. For tests.
    void destroyAllForTesting();
    // Runs `work` on the pipe queue and waits.
    void syncOnQueue(const std::function<void()>& work);
    const std::shared_ptr<platform::queue::Queue>& queue() const { return queue_; }

  private:
    PipePlatform();
    int createSocketPipeOnQueue(OI_HCI_CONNECTION* connection, uint16_t pipeId, int* descriptor, int priority,
                                PipeKind kind, uint16_t outMtu);
    bool makeSources(PlatformPipe& pipe);
    void handleStackData(PipeDataRecordPtr record);
    void drainPendingWrites(uint16_t pipeId);
    bool writeToPipe(PlatformPipe& pipe, PipeDataRecord& record);
    bool writeToChannel(PlatformPipe& pipe, PipeDataRecord& record);
    void armFlushTimer(PlatformPipe& pipe, bool arm);
    void flushTimerFired(uint16_t pipeId);
    void readSourceFired(uint16_t pipeId);
    void stackReadyForData(uint16_t pipeId);
    void forwardAgain(PlatformPipe& pipe);
    void setReadSuspended(PlatformPipe& pipe, bool suspended);
    bool pipeToStack(PlatformPipe& pipe);
    bool socketToStack(PlatformPipe& pipe);
    bool channelToStack(PlatformPipe& pipe);
    OI_STATUS writeToStack(PlatformPipe& pipe, uint8_t* data, uint16_t length, bool ownsData);
    void scheduleRetry(PlatformPipe& pipe);
    void freePipe(std::unique_ptr<PlatformPipe> pipe);
    uint64_t now() const;
    PlatformPipe* find(uint16_t pipeId);
    static void writeComplete(OI_UINT16 id, void* buffer, OI_UINT16 length, OI_STATUS status);

    std::shared_ptr<platform::queue::Queue> root_;
    std::shared_ptr<platform::queue::Queue> queue_;
    std::map<uint16_t, std::unique_ptr<PlatformPipe>> pipes_;
    std::map<int, uint16_t> sockets_;
    std::unique_ptr<platform::nexus::Controller> nexus_;
    std::unique_ptr<platform::nexus::NexusServer> nexusServer_;
    platform::nexus::Uuid provider_{};
    uint64_t txSlots_ = 32, rxSlots_ = 32;
    bool logTx_ = false;
    bool logRx_ = false;
    bool isochronousPipePresent_ = false;
    std::unique_ptr<PipeStackPort> stackPort_;
    std::function<uint64_t()> clock_;
};
