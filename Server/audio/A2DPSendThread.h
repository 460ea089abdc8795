#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "Server/audio/A2DPStreamConfig.h"
#include "Server/audio/AudioSendThread.h"
#include "Server/core/Locks.h"
#include "stack/runtime/status.h"

class A2DPAudioDeviceInterface;
class A2DPSendThread;
class A2DPTimedSendThread;

// What a sender needs of the A2DP manager: its lock, its stream records and the media send.
class A2DPSendThreadHost {
  public:
    virtual RecursiveMutex& profileLock() = 0;
    virtual A2DPStreamConfigList& streamConfigs() = 0;
    virtual OI_STATUS sendMediaPacket(const uint8_t* payload, uint32_t length, uint8_t payloadHeader,
                                      uint16_t handle) = 0;

  protected:
    ~A2DPSendThreadHost() = default;
};

// The transfer common to the A2DP senders: encoded frames from the device's input ring into
// one media packet of a fixed number of frames, handed to the manager. Every read is bounded
// by the room left in the packet buffer: a frame that does not fit waits for the next packet,
// and one larger than the whole buffer is dropped and counted.
class A2DPFrameGatherer {
  public:
    // The fixed header of each AAC frame in an AAC packet, before the frame's length bytes.
    static constexpr uint8_t kAACFrameHeader[9] = {0x47, 0xFC, 0x00, 0x00, 0xB0, 0x90, 0x80, 0x03, 0x00};
    static constexpr uint32_t kAACSlack = 14;

    // With the manager's lock held: the stream's device, frame count and buffer.
    A2DPFrameGatherer(A2DPSendThreadHost& host, uint16_t handle, bool aac);

    // One wake-up's transfer, under the manager's lock: every full packet the ring holds.
    // False once the stream's context no longer holds the sender (the semaphore sender in its
    // first field, the timed one in its second).
    bool step(const A2DPSendThread* plain, const A2DPTimedSendThread* timed);

    // Writes the length of an AAC frame as the AAC packet carries it; the count of bytes.
    static uint32_t writeAACLength(uint8_t* out, uint32_t length);

    uint16_t handle() const { return handle_; }
    uint32_t framesPerPacket() const { return framesPerPacket_; }
    uint32_t bufferSize() const { return size_; }
    uint64_t droppedFrames() const { return dropped_; }
    // The device's RTP interval as the last step read it; before the device has one, the
    // stream's own packet interval.
    uint64_t periodMicroseconds() const { return period_; }

  private:
    bool fill();
    bool fillAAC();
    // The next frame into the scratch buffer unless one is already waiting there; its length, 0 when none.
    uint32_t nextFrame();
    void dropFrame(uint32_t length);
    void readPeriod();

    A2DPSendThreadHost& host_;
    A2DPAudioDeviceInterface* device_ = nullptr;
    uint16_t handle_;
    bool aac_;
    std::unique_ptr<uint8_t[]> buffer_;
    uint32_t size_ = 0;
    uint32_t fill_ = 0;
    uint32_t frames_ = 0;
    uint32_t framesPerPacket_ = 0;
    std::atomic<uint64_t> period_{20000};
    // A frame read from the ring but not yet in a packet.
    std::unique_ptr<uint8_t[]> scratch_;
    uint32_t pending_ = 0;
    uint64_t dropped_ = 0;
};

// Paced by the manager's signal when the plug-in reports new audio: the SBC sender, or with
// `aac` its variant that frames each AAC frame.
class A2DPSendThread : public SemaphoreAudioSendThread {
  public:
    // Made with the manager's lock held; deletes itself once it has ended.
    A2DPSendThread(A2DPSendThreadHost& host, uint16_t handle, bool aac);
    const A2DPFrameGatherer& gatherer() const { return gatherer_; }

  protected:
    uint64_t periodMicroseconds() override;
    bool step() override;

  private:
    A2DPFrameGatherer gatherer_;
};

// Paced by absolute deadlines every 23 ms (used on the maker's TV box).
class A2DPTimedSendThread : public TimedAudioSendThread {
  public:
    static constexpr uint64_t kPeriodMicroseconds = 23000;
    A2DPTimedSendThread(A2DPSendThreadHost& host, uint16_t handle);

  protected:
    uint64_t periodMicroseconds() override { return kPeriodMicroseconds; }
    bool step() override;

  private:
    A2DPFrameGatherer gatherer_;
};
