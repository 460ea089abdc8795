/*
 * Moves encoded frames from an audio device's input ring into media packets and hands each packet
 * to the host. Both senders own a gatherer; every wake-up runs its step, which takes the profile
 * lock, checks that the stream's context still names that sender, and sends until no further
 * packet is ready. A frame that was read but not placed stays in the scratch buffer, with its
 * length in pending_, and opens a later packet. The plain path keeps a partly filled packet
 * between wake-ups, while the AAC path sends what it has.
 */
#include "Server/audio/A2DPSendThread.h"

#include <cstring>

#include "Server/audio/A2DPAudioDevice.h"
#include "Server/platform/LogCategories.h"
#include "platform/log/Log.h"

namespace {

platform::log::Log* a2dpLog() { return logHandle(LogCategory::A2DP); }

// The largest packet the ring can hold.
constexpr uint32_t kLargestFrame = 0xFFFF;

}  // namespace

A2DPFrameGatherer::A2DPFrameGatherer(A2DPSendThreadHost& host, uint16_t handle, bool aac)
    : host_(host), handle_(handle), aac_(aac) {
    A2DPStreamConfigList& streams = host.streamConfigs();
    if (A2DPAudioContext* context = streams.getAudioContext(handle)) device_ = context->deviceForHandle(handle);
    const double interval = streams.getPacketInterval(handle);
    // An interval below 1 would truncate to zero, so the default period stays in that case.
    if (interval >= 1) period_ = static_cast<uint64_t>(interval);
    readPeriod();
    int32_t count = 0, length = 0;
    if (device_ && device_->getFrameCount(count) && count > 0) framesPerPacket_ = static_cast<uint32_t>(count);
    if (device_) device_->getFrameLen(length);
    // For example, 5 frames of 119 bytes give 5 * (119 + 8) = 635 bytes, or 649 with the AAC
    // slack. The product is taken in 64 bits so that it cannot wrap before the cap below.
    const uint64_t size = static_cast<uint64_t>(framesPerPacket_) * (static_cast<uint64_t>(length > 0 ? length : 0) + 8) +
                          (aac ? kAACSlack : 0);
    // A media packet carries at most 65535 bytes.
    size_ = static_cast<uint32_t>(size > kLargestFrame ? kLargestFrame : size);
    buffer_ = std::make_unique<uint8_t[]>(size_ ? size_ : 1);
    scratch_ = std::make_unique<uint8_t[]>(kLargestFrame);
}

// The bytes add up to the length, and the first one below 255 ends it: 254 is FE, 255 is FF 00,
// 600 is FF FF 5A. The last byte is therefore written even when it is zero.
uint32_t A2DPFrameGatherer::writeAACLength(uint8_t* out, uint32_t length) {
    if (length < 255) {
        out[0] = static_cast<uint8_t>(length);
        return 1;
    }
    const uint32_t ffs = (length - 255) / 255 + 1;
    for (uint32_t i = 0; i < ffs; ++i) out[i] = 0xFF;
    out[ffs] = static_cast<uint8_t>(length - 255 * ffs);
    return ffs + 1;
}

uint32_t A2DPFrameGatherer::nextFrame() {
    if (pending_ == 0 && device_) pending_ = device_->readInputPacket(scratch_.get(), kLargestFrame);
    return pending_;
}

void A2DPFrameGatherer::dropFrame(uint32_t length) {
    ++dropped_;
    pending_ = 0;
    platform::log::logError(a2dpLog(), "Dropped a frame of %u bytes for handle %d: larger than the packet (%llu dropped)",
                            length, handle_, static_cast<unsigned long long>(dropped_));
}

void A2DPFrameGatherer::readPeriod() {
    int32_t interval = 0;
    if (device_ && device_->getRtpInterval(interval) && interval > 0) period_ = static_cast<uint64_t>(interval);
}

bool A2DPFrameGatherer::fill() {
    while (frames_ < framesPerPacket_) {
        const uint32_t n = nextFrame();
        // The partial packet stays in fill_ and frames_, and the next wake-up continues it.
        if (n == 0) return false;
        // This must come before the room check: a frame larger than the buffer would not fit an
        // empty packet either, and would stay pending for good.
        if (n > size_) {
            dropFrame(n);
            continue;
        }
        // No room for the whole frame: the packet goes with what it has, the frame starts the next.
        if (fill_ + n > size_) return frames_ > 0;
        std::memcpy(buffer_.get() + fill_, scratch_.get(), n);
        fill_ += n;
        ++frames_;
        pending_ = 0;
    }
    return frames_ > 0;
}

bool A2DPFrameGatherer::fillAAC() {
    fill_ = 0;
    uint32_t read = 0;
    for (uint32_t slot = 0; slot < framesPerPacket_; ++slot) {
        const uint32_t n = nextFrame();
        // An empty read uses up the slot without ending the packet.
        if (n == 0) continue;
        // This gives 259 bytes; the longest frame, 65535, needs 258 (257 of FF and a final zero).
        uint8_t length[kLargestFrame / 255 + 2];
        const uint32_t lengthBytes = writeAACLength(length, n);
        const uint32_t framed = sizeof kAACFrameHeader + lengthBytes + n;
        if (framed > size_) {
            dropFrame(n);
            continue;
        }
        // A frame that got this far fits an empty packet, so the loop breaks only when at least
        // one frame is already in.
        if (fill_ + framed > size_) break;  // waits for the next packet
        uint8_t* p = buffer_.get() + fill_;
        std::memcpy(p, kAACFrameHeader, sizeof kAACFrameHeader);
        std::memcpy(p + sizeof kAACFrameHeader, length, lengthBytes);
        std::memcpy(p + sizeof kAACFrameHeader + lengthBytes, scratch_.get(), n);
        fill_ += framed;
        pending_ = 0;
        ++read;
    }
    // An AAC packet has no payload header.
    frames_ = 0;
    return read > 0;
}

bool A2DPFrameGatherer::step(const A2DPSendThread* plain, const A2DPTimedSendThread* timed) {
    MutexGuard guard(host_.profileLock());
    A2DPStreamConfig* stream = host_.streamConfigs().find(handle_);
    A2DPAudioContext* context = stream ? stream->audioContext.get() : nullptr;
    if (!context || (plain && context->sendThread != plain) || (timed && context->timedSendThread != timed))
        return false;
    // The device lives as long as the context holds it.
    device_ = context->deviceForHandle(handle_);
    readPeriod();
    for (;;) {
        const bool complete = aac_ ? fillAAC() : fill();
        if (!complete) return true;
        host_.sendMediaPacket(buffer_.get(), fill_, static_cast<uint8_t>(frames_), handle_);
        // The plain path relies on this reset, because fill appends to whatever is there.
        fill_ = 0;
        frames_ = 0;
    }
}

A2DPSendThread::A2DPSendThread(A2DPSendThreadHost& host, uint16_t handle, bool aac)
    : SemaphoreAudioSendThread("A2DP SendThread"), gatherer_(host, handle, aac) {}

uint64_t A2DPSendThread::periodMicroseconds() { return gatherer_.periodMicroseconds(); }

bool A2DPSendThread::step() { return gatherer_.step(this, nullptr); }

A2DPTimedSendThread::A2DPTimedSendThread(A2DPSendThreadHost& host, uint16_t handle)
    : TimedAudioSendThread("A2DP Zelko TV SendThread"), gatherer_(host, handle, false) {}

bool A2DPTimedSendThread::step() { return gatherer_.step(nullptr, this); }
