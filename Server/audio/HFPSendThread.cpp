/*
 * Paces hands-free uplink audio from a device's input ring to the controller's SCO link. On a
 * timer, step() lowers the estimate of queued bytes, feeds handleInput() when it reaches zero and,
 * while streaming, runs sendCycle(), which fills the buffer and writes it out in packets.
 * dataAvailable() may come from another thread but merely moves the state machine, so bytes leave
 * from step() alone. State changes run under the host's profile lock, which must be recursive
 * because these methods nest. The AAC-ELD variant replaces fill() and shares the rest.
 */
#include "Server/audio/HFPSendThread.h"

#include <algorithm>
#include <cstring>

#include "Server/audio/HFPAudioDevice.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/LogCategories.h"
#include "platform/log/Log.h"

namespace {

platform::log::Log* audioLog() { return logHandle(LogCategory::Audio); }

constexpr uint64_t kAACPeriodMicroseconds = 20000;
constexpr uint32_t kAACHeaderSize = 2;

}  // namespace

// The smaller of the codec's size and the HCI length wins. With an HCI length of 240, mSBC at 60
// air bytes gives 240 and CVSD at 30 gives 60; an air length of 0 or an unlisted codec falls back
// to the HCI length.
uint32_t HFPSendThread::packetSize(uint32_t hciLength, uint32_t otaLength, uint32_t codec) {
    uint32_t size = hciLength;
    if (otaLength != 0) {
        switch (codec) {
            // CVSD carries 16-bit samples where the air carries 8 bits each; mSBC's frames
            // are carried as 4 times the air length.
            case kCodecCVSD: size = otaLength * 2; break;
            case kCodecMSBC: size = otaLength * 4; break;
            case kCodecAACELD: size = otaLength; break;
            default: size = hciLength; break;
        }
    }
    return std::min(size, hciLength);
}

// How long the audio in one packet lasts, so that one packet per period keeps up with the voice.
// 240 bytes of mSBC last about 7500 microseconds, 60 bytes of CVSD about 3750; AAC-ELD ignores the
// size because its frames are compressed.
uint64_t HFPSendThread::periodFor(uint32_t packetSize, uint32_t codec) {
    if (codec == kCodecAACELD) return kAACPeriodMicroseconds;
    // 16-bit samples: 16 kHz is 32000 bytes a second, 8 kHz 16000.
    if (codec == kCodecMSBC) return static_cast<uint64_t>(packetSize / 32000.0 * 1e6);
    return static_cast<uint64_t>(static_cast<float>(packetSize) / 16000.0f * 1e6f);
}

const char* HFPSendThread::stateName(uint32_t state) {
    switch (state) {
        case kIdle: return "Idle";
        case kJitter: return "Jitter";
        case kStreaming: return "Streaming";
        default: return "Unknown";
    }
}

const char* HFPSendThread::inputName(uint32_t input) {
    switch (input) {
        case kDataAvail: return "DataAvail";
        case kControllerExhausted: return "ControllerExhausted";
        case kSharedBufferExhausted: return "SharedBufferExhausted";
        default: return "Unknown";
    }
}

const char* HFPSendThread::sendStateName(uint32_t state) {
    switch (state) {
        case kFilling: return "Filling";
        case kSending: return "Sending";
        case kFinalizing: return "Finalizing";
        default: return "Unknown";
    }
}

HFPSendThread::HFPSendThread(HFPSendThreadHost& host, uint16_t hfpHandle, uint32_t hciLength, uint32_t otaLength,
                             uint32_t scoBuffers, uint32_t codec)
    : TimedAudioSendThread("HFPSendThread"), host_(host), hfpHandle_(hfpHandle), codec_(codec),
      scoBuffers_(scoBuffers), packetSize_(packetSize(hciLength, otaLength, codec)), otaLength_(otaLength) {
    MutexGuard g(host_.profileLock());
    HFPSendThread* current = nullptr;
    host_.sendContext(hfpHandle_, &device_, &current);
    sco_ = host_.scoConnection(hfpHandle_);
    // A controller that reports no buffers still gets room for one packet.
    bufferSize_ = std::max<uint32_t>(hciLength * scoBuffers_, std::max<uint32_t>(packetSize_, kAACHeaderSize));
    buffer_ = std::make_unique<uint8_t[]>(bufferSize_);
    std::memset(buffer_.get(), 0, bufferSize_);
    period_ = periodFor(packetSize_, codec_);
    int32_t jitter = 0;
    // A missing, zero or negative setting leaves the default of one packet.
    if (DebugSettings* s = DebugSettings::instance(); s && s->getInt("HFP", "Jitter", jitter) && jitter > 0)
        jitter_ = static_cast<uint32_t>(jitter);
    platform::log::logDefault(audioLog(),
                              "SendThread with codec type %d, interval %llu, buffer size %zu, jitter %d, "
                              "spec-ErroneousData %d",
                              static_cast<int>(codec_), static_cast<unsigned long long>(period_),
                              static_cast<size_t>(packetSize_), static_cast<int>(jitter_),
                              host_.reportsErroneousData() ? 1 : 0);
}

HFPSendThread::~HFPSendThread() {
    // A sender that replaced this one keeps its own SCO handle: only this one's goes.
    MutexGuard g(host_.profileLock());
    sco_ = nullptr;
}

void HFPSendThread::setScoHandle(OI_HCI_CONNECTION* sco) { sco_ = sco; }

void HFPSendThread::dataAvailable() { handleInput(kDataAvail); }

// A failed start leaves launched_ false, so a later call tries again; after a success, further
// calls just report it.
bool HFPSendThread::launch() {
    if (launched_) return true;
    launched_ = start();
    return launched_;
}

// Idle goes to Streaming on an exhausted controller once the thread has started. Streaming drops
// to Jitter when the controller is empty and less than the target is on hand; new data brings it
// back with a burst. With 60-byte packets and a jitter of 3 the target is 180 bytes. Other pairs
// of state and input, kSharedBufferExhausted included, change nothing.
void HFPSendThread::handleInput(uint32_t input) {
    MutexGuard g(host_.profileLock());
    const uint64_t s = device_ ? device_->inputBytesAvailable() : 0;
    const uint64_t have = fill_ + s;
    const uint64_t need = static_cast<uint64_t>(packetSize_) * jitter_;
    uint32_t next = state_;
    if (state_ == kIdle && input == kControllerExhausted) {
        if (isStarted()) next = kStreaming;
    } else if (state_ == kStreaming && input == kControllerExhausted) {
        if (have < need) next = kJitter;
    } else if (state_ == kJitter && input == kDataAvail) {
        if (have >= need) {
            next = kStreaming;
            burst_ = true;
        }
    }
    if (next == state_) return;
    platform::log::logDebug(audioLog(), "Input: %{public}s. State: %{public}s -> %{public}s. SendState %{public}s",
                            inputName(input), stateName(state_), stateName(next), sendStateName(sendState_));
    state_ = next;
}

bool HFPSendThread::step() {
    MutexGuard g(host_.profileLock());
    HFPAudioDeviceInterface* device = nullptr;
    HFPSendThread* current = nullptr;
    // Once the context is gone or names another sender, this one must leave the device and the
    // link alone, so it returns before using either.
    if (!host_.sendContext(hfpHandle_, &device, &current) || current != this) return false;
    device_ = device;
    // One packet leaves the controller per interval.
    if (outstanding_ == 0) {
        // The estimate is already zero: subtracting a packet here would wrap the unsigned value.
        handleInput(kControllerExhausted);
    } else {
        outstanding_ = static_cast<uint16_t>(outstanding_ - packetSize_);
        if (outstanding_ == 0) handleInput(kControllerExhausted);
    }
    if (state_ != kStreaming) return true;
    uint32_t n = 1;
    if (burst_) {
        burst_ = false;
        // With nothing outstanding and 60-byte packets, 576 / 60 gives 9 cycles. Testing the
        // packet size first also keeps a zero out of the division.
        const uint32_t room = outstanding_ < kBurstRoom ? kBurstRoom - outstanding_ : 0;
        n = packetSize_ == 0 || packetSize_ > room ? 0 : room / packetSize_;
    }
    for (uint32_t i = 0; i < n; ++i) sendCycle();
    return true;
}

void HFPSendThread::sendCycle() {
    MutexGuard g(host_.profileLock());
    if (sendState_ == kFinalizing) {
        fill_ = 0;
        sendState_ = kFilling;
    }
    if (sendState_ == kFilling) {
        // With too little data the state stays at Filling, so the next step tries again.
        if (!fill()) {
            handleInput(kSharedBufferExhausted);
            return;
        }
        sendState_ = kSending;
    }
    if (sendState_ == kSending) {
        write();
        sendState_ = kFinalizing;
        fill_ = 0;
        sendState_ = kFilling;
    }
}

bool HFPSendThread::fill() {
    const uint32_t available = device_ ? device_->inputBytesAvailable() : 0;
    // Less than a full packet stays in the ring for a later step. Refusing a zero packet size also
    // protects write(), whose loop would not advance in chunks of zero.
    if (available < packetSize_ || packetSize_ == 0) {
        platform::log::logDebug(audioLog(), "Filling done, not enough data.  shared %zu, fill %zu",
                                static_cast<size_t>(available), static_cast<size_t>(fill_));
        return false;
    }
    // With scoBuffers_ at 0 the inner minimum is 0, so the outer maximum raises the request to one
    // packet, which the constructor made room for.
    const uint32_t want = std::max(std::min(packetSize_ * scoBuffers_, bufferSize_), packetSize_);
    fill_ = device_->readInput(buffer_.get(), want);
    return fill_ != 0;
}

void HFPSendThread::write() {
    uint32_t offset = 0;
    while (offset < fill_) {
        const uint32_t chunk = std::min(packetSize_, fill_ - offset);
        // Read once into a local: setScoHandle() takes no lock and may swap the handle between the
        // test and the call.
        OI_HCI_CONNECTION* sco = sco_;
        if (!sco)
            platform::log::logError(audioLog(), "No Sco Connection handle to write to");
        else
            host_.writeScoPacket(sco, buffer_.get() + offset, static_cast<uint8_t>(chunk));
        // Counted even without a handle, so the pacing in step() carries on and the audio is
        // dropped rather than kept.
        outstanding_ = static_cast<uint16_t>(outstanding_ + chunk);
        offset += chunk;
    }
}

HFPAACSendThread::HFPAACSendThread(HFPSendThreadHost& host, uint16_t hfpHandle, uint32_t hciLength,
                                   uint32_t otaLength, uint32_t scoBuffers)
    : HFPSendThread(host, hfpHandle, hciLength, otaLength, scoBuffers, kCodecAACELD) {}

// Builds one packet per call: sequence octet, length octet, frame. With packetSize_ at 60 the room
// is 58, so a 70-byte frame is cut to 58 and a 40-byte one is followed by 18 zeros.
bool HFPAACSendThread::fill() {
    if (!device_ || packetSize_ < kAACHeaderSize) return false;
    // The frame is bounded by the packet less its header; the rest of the packet is zeros,
    // not what an earlier frame left there.
    const uint32_t room = packetSize_ - kAACHeaderSize;
    uint32_t length = device_->readInputPacket(buffer_.get() + kAACHeaderSize, bufferSize_ - kAACHeaderSize);
    if (length == 0) return false;
    if (length > room) {
        platform::log::logError(audioLog(), "AAC-ELD frame of %zu bytes cut to %zu", static_cast<size_t>(length),
                                static_cast<size_t>(room));
        length = room;
    }
    std::memset(buffer_.get() + kAACHeaderSize + length, 0, room - length);
    // Wraps from 255 to 0. A call that finds no frame has returned earlier and uses up no number.
    buffer_[0] = sequence_++;
    buffer_[1] = static_cast<uint8_t>(length);
    // Padding counts as filled, so write() sends exactly one full packet.
    fill_ = packetSize_;
    platform::log::logDebug(audioLog(), "HF (AAC) Sending %zu of %zu filled. Oustanding %d -> %d",
                            static_cast<size_t>(length), static_cast<size_t>(packetSize_),
                            static_cast<int>(outstanding_), static_cast<int>(outstanding_) + 1);
    return true;
}
