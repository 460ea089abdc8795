#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "Server/audio/AudioSendThread.h"
#include "Server/core/Locks.h"
#include "stack/hci/hci_connection.h"
#include "stack/runtime/status.h"

class HFPAudioDeviceInterface;
class HFPSendThread;

// What a hands-free sender needs of the gateway: its lock, the link's audio context and the
// SCO data path.
class HFPSendThreadHost {
  public:
    virtual RecursiveMutex& profileLock() = 0;
    // Under the lock: the audio device of the link's context entry for the handle and the
    // sender the context holds; false when the link or its context is gone.
    virtual bool sendContext(uint16_t hfpHandle, HFPAudioDeviceInterface** device, HFPSendThread** sender) = 0;
    // Under the lock: the link's SCO connection, null while there is none.
    virtual OI_HCI_CONNECTION* scoConnection(uint16_t hfpHandle) = 0;
    // One HCI SCO packet (the stack lock taken inside).
    virtual OI_STATUS writeScoPacket(OI_HCI_CONNECTION* sco, const uint8_t* data, uint8_t length) = 0;
    // Whether the controller reports erroneous SCO data as such (logged only).
    virtual bool reportsErroneousData() { return false; }

  protected:
    ~HFPSendThreadHost() = default;
};

// Moves the uplink voice that the plug-in writes into the hands-free device's input ring to
// the controller, one packet per over-the-air interval. It keeps an estimate of what it has
// queued in the controller, stops when the ring runs dry (Jitter) and refills the controller
// in one burst when enough is back.
class HFPSendThread : public TimedAudioSendThread {
  public:
    enum Codec : uint32_t { kCodecCVSD = 1, kCodecMSBC = 2, kCodecAACELD = 128 };
    enum State : uint32_t { kIdle = 0, kJitter = 1, kStreaming = 2 };
    enum Input : uint32_t { kDataAvail = 0, kControllerExhausted = 1, kSharedBufferExhausted = 2 };
    enum SendState : uint32_t { kFilling = 0, kSending = 1, kFinalizing = 2 };
    // What the controller is assumed to hold at most after a burst.
    static constexpr uint32_t kBurstRoom = 576;

    // Bytes of SCO data per over-the-air interval, and that interval.
    static uint32_t packetSize(uint32_t hciLength, uint32_t otaLength, uint32_t codec);
    static uint64_t periodFor(uint32_t packetSize, uint32_t codec);
    static const char* stateName(uint32_t state);
    static const char* inputName(uint32_t input);
    static const char* sendStateName(uint32_t state);

    // Made with the gateway's lock held; deletes itself once it has ended.
    HFPSendThread(HFPSendThreadHost& host, uint16_t hfpHandle, uint32_t hciLength, uint32_t otaLength,
                  uint32_t scoBuffers, uint32_t codec);
    ~HFPSendThread() override;

    void setScoHandle(OI_HCI_CONNECTION* sco);
    OI_HCI_CONNECTION* getScoHandle() const { return sco_; }
    // The plug-in has written more audio (on its connection's thread).
    void dataAvailable();
    // Starts the thread once (under the gateway's lock); whether it was started.
    bool launch();
    bool launched() const { return launched_; }

    uint16_t hfpHandle() const { return hfpHandle_; }
    uint32_t codec() const { return codec_; }
    uint32_t packetSize() const { return packetSize_; }
    uint32_t otaLength() const { return otaLength_; }
    uint32_t jitter() const { return jitter_; }
    uint32_t state() const { return state_; }
    uint32_t sendState() const { return sendState_; }
    uint16_t outstanding() const { return outstanding_; }
    bool burst() const { return burst_; }

  protected:
    uint64_t periodMicroseconds() override { return period_; }
    bool step() override;
    virtual bool fill();

    void handleInput(uint32_t input);
    void sendCycle();
    void write();

    HFPSendThreadHost& host_;
    HFPAudioDeviceInterface* device_ = nullptr;
    uint16_t hfpHandle_;
    std::atomic<OI_HCI_CONNECTION*> sco_{nullptr};
    std::unique_ptr<uint8_t[]> buffer_;
    uint32_t bufferSize_ = 0;
    uint32_t fill_ = 0;
    uint32_t codec_;
    uint32_t scoBuffers_;
    uint32_t packetSize_;
    uint32_t otaLength_;
    uint8_t sequence_ = 0;
    uint16_t outstanding_ = 0;
    uint32_t state_ = kIdle;
    bool burst_ = false;
    uint32_t jitter_ = 1;
    uint32_t sendState_ = kFilling;
    uint64_t period_ = 0;
    bool launched_ = false;
};

// The AAC-ELD variant: one encoded frame per packet behind a 2-byte header (sequence number,
// frame length), every 20 ms.
class HFPAACSendThread : public HFPSendThread {
  public:
    HFPAACSendThread(HFPSendThreadHost& host, uint16_t hfpHandle, uint32_t hciLength, uint32_t otaLength,
                     uint32_t scoBuffers);

  protected:
    bool fill() override;
};
