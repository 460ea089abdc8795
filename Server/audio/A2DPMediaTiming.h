#pragma once

#include <cstdint>
#include <functional>

#include "Server/audio/A2DPStreamConfig.h"
#include "Server/core/Locks.h"
#include "stack/hci/hci_connection.h"
#include "stack/runtime/status.h"

// The media side of the A2DP source: the RTP header in front of each encoded payload, the
// media clock behind its timestamp (the controller's piconet clock, advanced with the host
// clock and read again every 431 packets), and what a full media queue or a controller flush
// does. The A2DP manager owns one and hands it its lock: every call but the clock's
// completion on the stack thread is made with that lock held, and the media-clock fields and
// the streams' sequence numbers change only under it.
//
// Host time is CLOCK_MONOTONIC nanoseconds (a timebase of 1/1).
class A2DPMediaTiming {
  public:
    static constexpr uint32_t kTraceSend = 0x2B834044;
    static constexpr uint32_t kTraceQueueFull = 0x2B834048;
    static constexpr uint32_t kTraceFlushed = 0x2B83404C;
    // The piconet clock is read again whenever the next sequence number is a multiple of this.
    static constexpr uint32_t kClockReadInterval = 431;
    // Purged media is reported to the link manager once a stream is past its first packets.
    static constexpr uint32_t kPurgeReportAfter = 50;

    struct RtpHeader {
        uint8_t bytes[12];
    };

    A2DPMediaTiming(A2DPStreamConfigList& streams, RecursiveMutex& profileLock);
    virtual ~A2DPMediaTiming();
    A2DPMediaTiming(const A2DPMediaTiming&) = delete;
    A2DPMediaTiming& operator=(const A2DPMediaTiming&) = delete;

    // The link manager's record of purged media (handle, media time in µs); none by default.
    void setPurgedDataHandler(std::function<void(uint16_t, uint64_t)> handler) { purged_ = std::move(handler); }
    bool hasPurgedDataHandler() const { return static_cast<bool>(purged_); }

    // A stream starts streaming: its sequence numbers start again at 1.
    void startStreaming(uint16_t handle);
    // Audio starts: the clock is read again, and the next packet's media time derives from it.
    void audioStarted();

    // One payload to the stream's media channel, with its RTP header and payload header byte
    // (none when 0). The result of the (last) send, or of a failed drop of the oldest packet.
    OI_STATUS sendMediaPacket(const uint8_t* payload, uint32_t length, uint8_t payloadHeader, uint16_t handle);
    // Asks the controller for the clock of the stream's link: the result of the request.
    OI_STATUS readPiconetClock(uint16_t handle);
    // The clock arrived (status, clock in units of 312.5 µs, accuracy, host time of completion).
    void piconetClockRead(OI_STATUS status, uint32_t clock, uint32_t accuracy, uint64_t completionTime);
    // The controller flushed a media packet of the address's channel.
    void mediaFlushInd(const BD_ADDR& address);

    static void buildRtpHeader(uint16_t sequence, uint32_t timestampMs, RtpHeader& header);

    uint64_t btClockBaseUs() const { return btClockBaseUs_; }
    uint64_t mediaTimeUs() const { return mediaTimeUs_; }
    uint32_t btClock() const { return btClock_; }

  protected:
    virtual uint64_t hostTime();
    // Sends HCI Read Clock; the completion comes back through piconetClockRead.
    virtual OI_STATUS requestClock(const BD_ADDR& address);

  private:
    static void clockCompleted(OI_STATUS status, OI_HCI_CONNECTION* link, OI_UINT32 clock, OI_UINT16 accuracy);
    uint64_t microsecondsSince(uint64_t then, uint64_t now) const { return now > then ? (now - then) / 1000 : 0; }
    void reportPurged(uint16_t handle, uint16_t sequence);

    A2DPStreamConfigList& streams_;
    RecursiveMutex& lock_;
    std::function<void(uint16_t, uint64_t)> purged_;
    uint64_t clockRequestTime_ = 0;
    uint64_t btClockBaseUs_ = 0;
    uint64_t mediaTimeUs_ = 0;
    uint64_t lastPacketTime_ = 0;
    uint32_t btClock_ = 0;
};
