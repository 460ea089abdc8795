/*
 * Stamps each encoded payload with an RTP header and hands it to AVDTP. A clock request notes the
 * host time; its completion moves to the media queue and yields a base of Bluetooth clock plus
 * elapsed time. The first packet after that read takes its media time from the base, and later
 * packets add the host time since the one before. When the stack's queue is full, the oldest
 * packet is dropped and the new one is sent again. Where both locks are held, the profile lock is
 * taken before the stack lock.
 */
#include "Server/audio/A2DPMediaTiming.h"

#include <atomic>
#include <ctime>

#include "Server/core/WorkQueue.h"
#include "Server/platform/LogCategories.h"
#include "platform/ktrace/Trace.h"
#include "platform/log/Log.h"
#include "stack/classic/devmgr.h"
#include "stack/hci/hci_api.h"
#include "stack/profiles/avdtp.h"

namespace {

platform::log::Log* a2dpLog() { return logHandle(LogCategory::A2DP); }

// The one object that takes clock completions (the stack's callback carries no context).
std::atomic<A2DPMediaTiming*> clockReceiver{nullptr};

uint64_t monotonicNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

A2DPMediaTiming::A2DPMediaTiming(A2DPStreamConfigList& streams, RecursiveMutex& profileLock)
    : streams_(streams), lock_(profileLock) {
    clockReceiver = this;
}

A2DPMediaTiming::~A2DPMediaTiming() {
    A2DPMediaTiming* self = this;
    // The exchange succeeds only while the pointer still names this object, so an instance created
    // later keeps receiving completions.
    clockReceiver.compare_exchange_strong(self, nullptr);
}

uint64_t A2DPMediaTiming::hostTime() { return monotonicNanoseconds(); }

OI_STATUS A2DPMediaTiming::requestClock(const BD_ADDR& address) {
    StackLockGuard stack;
    return OI_HCI_ReadClock(clockCompleted, &address, 0);
}

void A2DPMediaTiming::buildRtpHeader(uint16_t sequence, uint32_t timestampMs, RtpHeader& header) {
    uint8_t* b = header.bytes;
    b[0] = 0x80;  // version 2, no padding, extension or CSRC
    b[1] = 0x60;  // no marker, payload type 96
    b[2] = static_cast<uint8_t>(sequence >> 8);
    b[3] = static_cast<uint8_t>(sequence);
    // Most significant byte first: 1000 ms is 0x3E8 and goes out as 00 00 03 E8.
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(timestampMs >> (24 - 8 * i));
    b[8] = b[9] = b[10] = b[11] = 0;  // SSRC
}

void A2DPMediaTiming::startStreaming(uint16_t handle) {
    MutexGuard guard(lock_);
    if (A2DPStreamConfig* r = streams_.find(handle)) r->sequence = 1;
}

// A zero media time makes the next sendMediaPacket derive its time afresh. If no clock has been
// requested since, base and request time are both 0 and the result is plain host time in µs.
void A2DPMediaTiming::audioStarted() {
    MutexGuard guard(lock_);
    clockRequestTime_ = 0;
    btClockBaseUs_ = 0;
    mediaTimeUs_ = 0;
}

OI_STATUS A2DPMediaTiming::readPiconetClock(uint16_t handle) {
    MutexGuard guard(lock_);
    const BD_ADDR address = streams_.getAddress(handle);
    OI_STATUS status = requestClock(address);
    // Stamped after the request has gone out, so a quick completion can carry an earlier time;
    // microsecondsSince then gives 0 instead of wrapping.
    clockRequestTime_ = hostTime();
    return status;
}

void A2DPMediaTiming::clockCompleted(OI_STATUS status, OI_HCI_CONNECTION* link, OI_UINT32 clock, OI_UINT16 accuracy) {
    // The completion time is taken at once; the rest waits for the media queue.
    A2DPMediaTiming* receiver = clockReceiver;
    if (!receiver) return;
    const uint64_t completed = receiver->hostTime();
    mediaQueue().async([status, link, clock, accuracy, completed] {
        // Loaded again because the object may have been destroyed between the callback and this
        // task.
        A2DPMediaTiming* target = clockReceiver;
        if (!target) return;
        OI_STATUS lookup;
        {
            StackLockGuard stack;
            BD_ADDR address{};
            lookup = OI_DEVMGR_GetAclConnectionIds(link, &address);
        }
        if (lookup != OI_OK) {
            platform::log::logError(a2dpLog(), "Failed to read BT clock");
            return;
        }
        target->piconetClockRead(status, clock, accuracy, completed);
    });
}

void A2DPMediaTiming::piconetClockRead(OI_STATUS status, uint32_t clock, uint32_t accuracy, uint64_t completionTime) {
    MutexGuard guard(lock_);
    // A failed read leaves the media time alone, so a running stream goes on counting from its
    // last packet.
    if (status != OI_OK) {
        platform::log::logError(a2dpLog(), "Piconet clock read error %{bluetooth:OI_STATUS}u", status);
        return;
    }
    mediaTimeUs_ = 0;
    // 312.5 µs per tick, exactly: a float product would be off by up to milliseconds.
    const uint64_t clockUs = static_cast<uint64_t>(clock) * 625 / 2;
    // For example, clock 3200 is 1000000 µs; with 4 ms between request and completion the base is
    // 1004000. The request time then becomes the completion time, so a packet sent 10 ms later
    // gets 1014000.
    btClockBaseUs_ = microsecondsSince(clockRequestTime_, completionTime) + clockUs;
    clockRequestTime_ = completionTime;
    btClock_ = clock;
    platform::log::logDebug(a2dpLog(), "status %d, clock %uus, accuracy %u, adjusted clock %uus", 0,
                            static_cast<unsigned>(clockUs), accuracy, static_cast<unsigned>(btClockBaseUs_));
}

// sendMediaPacket passes the number after the packet's own, so there packet 50 (passed as 51) is
// the first to be reported.
void A2DPMediaTiming::reportPurged(uint16_t handle, uint16_t sequence) {
    if (sequence > kPurgeReportAfter && purged_) purged_(handle, mediaTimeUs_);
}

OI_STATUS A2DPMediaTiming::sendMediaPacket(const uint8_t* payload, uint32_t length, uint8_t payloadHeader,
                                           uint16_t handle) {
    MutexGuard guard(lock_);
    A2DPStreamConfig* stream = streams_.find(handle);
    if (!stream) return OI_AVDTP_INVALID_STREAM_HANDLE;
    const uint16_t s = stream->sequence;
    // The number is used up even when the payload is empty or refused below, and it wraps from
    // 65535 to 0.
    stream->sequence = static_cast<uint16_t>(s + 1);
    if (length == 0) return OI_OK;
    // A payload the media packet cannot describe is not cut short.
    if (length > 0xFFFF || !payload) return OI_STATUS_INVALID_PARAMETERS;
    // Counting from 1, packet 430 is the first to ask for the clock. The wrap to 0 asks as well.
    // The nested call takes lock_ again, which needs the recursive mutex.
    if (static_cast<uint16_t>(s + 1) % kClockReadInterval == 0) readPiconetClock(handle);

    const uint64_t now = hostTime();
    if (mediaTimeUs_ != 0)
        mediaTimeUs_ += microsecondsSince(lastPacketTime_, now);
    else
        mediaTimeUs_ = btClockBaseUs_ + microsecondsSince(clockRequestTime_, now);
    lastPacketTime_ = now;
    const uint64_t mediaMs = mediaTimeUs_ / 1000;

    OI_AVDTP_MEDIA_PACKET packet{};
    RtpHeader header;
    buildRtpHeader(s, static_cast<uint32_t>(mediaMs), header);
    for (int i = 0; i < 12; ++i) packet.mediaHeader[i] = header.bytes[i];
    packet.payloadHeader = payloadHeader;
    packet.payloadLength = static_cast<OI_UINT16>(length);
    packet.payload = payload;
    platform::ktrace::emit(kTraceSend, s);

    // Held from the first send through the drop and the second send, so no other holder of the
    // stack lock can fill the freed place.
    StackLockGuard stack;
    OI_STATUS result = OI_AVDTP_SendMediaPacket(handle, &packet);
    if (result != OI_STATUS_WRITE_IN_PROGRESS) return result;

    // The queue is full: the oldest queued packet goes, never the newest.
    platform::ktrace::emit(kTraceQueueFull, s, mediaMs);
    platform::log::logError(a2dpLog(),
                            "A2DP packet flushed: Audio Queue full, remove oldest and insert sequence=%d (latest), "
                            "timestamp=%llu",
                            s, static_cast<unsigned long long>(mediaMs));
    OI_STATUS dropped = OI_AVDTP_DropOldestMediaPacket(handle);
    if (dropped != OI_OK) {
        platform::log::logError(a2dpLog(), "Fail to dequeue head: status %d", dropped);
        // This error empties the whole queue; the new packet is not retried and the caller gets
        // the drop's status.
        if (dropped == OI_L2CAP_DEQUEUE_ERT_ERROR) OI_AVDTP_FlushMediaQueue(handle);
        result = dropped;
    } else {
        result = OI_AVDTP_SendMediaPacket(handle, &packet);
        if (result != OI_OK && result != OI_STATUS_SEND_COMPLETE)
            platform::log::logError(a2dpLog(), "AVDTP send error %d", result);
    }
    // Released before the purge handler runs, which is therefore called with the profile lock but
    // without this guard's stack lock.
    stack.unlock();
    reportPurged(handle, stream->sequence);
    return result;
}

// An address without a stream is still traced and logged, with sequence 0, but not reported as
// purged.
void A2DPMediaTiming::mediaFlushInd(const BD_ADDR& address) {
    MutexGuard guard(lock_);
    A2DPStreamConfig* stream = streams_.find(address);
    const uint16_t handle = stream ? static_cast<uint16_t>(stream->handle) : 0;
    const uint16_t sequence = stream ? stream->sequence : 0;
    const uint64_t mediaMs = mediaTimeUs_ / 1000;
    platform::ktrace::emit(kTraceFlushed, sequence, mediaMs);
    platform::log::logError(a2dpLog(),
                            "A2DP packet flushed: L2CAP (chip) flush occured. Current sequence=%d, timestamp=%llu",
                            sequence, static_cast<unsigned long long>(mediaMs));
    if (stream) reportPurged(handle, static_cast<uint16_t>(sequence));
}
