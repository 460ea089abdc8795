#pragma once

#include <array>
#include <cstdint>

class Session;

// Points of interest of the daemon's work as kernel trace points (code 0x2B83 << 16 | event << 2,
// four arguments), so that a system-wide trace shows them on its timeline. Every mark is off
// unless the debug setting "Signposts"/"Enabled" was true when the object was made; a later
// change waits for the daemon's restart.
enum class SignpostEvent : uint64_t {
    GattIndication = 1,
    HidInputReport = 2,
    HandsfreeCommand = 3,
    ServiceEvent = 4,
    VoiceCommandStart = 6,
    AvrcpCommand = 7,
    AvrcpPlaybackNotification = 8,
    HandsfreeAudioConnect = 11,
    ScanStart = 15,
    ScanStop = 16,
    ConnectPeripheral = 17,
    ConnectionResult = 18,
    PairingStart = 19,
    PairingEnd = 20,
    PipeDataFromStack = 21,
    PipeDataToSocket = 22,
};

class Signpost {
  public:
    // Made on first use; reads the setting then.
    static Signpost* instance();
    // Reads the setting and opens the trace marker below the root (tests make their own).
    Signpost();
    virtual ~Signpost();
    Signpost(const Signpost&) = delete;
    Signpost& operator=(const Signpost&) = delete;

    static constexpr uint32_t code(uint64_t event) {
        return (0x2Bu << 24) | (0x83u << 16) | static_cast<uint32_t>((event & 0x3FFF) << 2);
    }
    bool enabled() const { return enabled_; }

    // Event 1 and 2: the absolute time traced (nanoseconds of the monotonic clock), 0 when off.
    virtual uint64_t traceTimestamp1();
    virtual uint64_t traceTimestamp2();
    // Each accepts only its own events; any other event is not traced.
    virtual void traceEvent3to6(uint64_t event);
    virtual void traceEvent7to8(uint64_t event);
    virtual void traceEvent9to12(uint64_t event);
    // 15, 16, 21, 22 with the hash of the session's name.
    virtual void traceSessionEvent(uint64_t event, const Session& session);
    // 17 to 20 with the hashes of the session's name (0 without one) and of the device's
    // identifier as upper-case UUID text.
    virtual void traceDeviceEvent(uint64_t event, const Session* session, const std::array<uint8_t, 16>& device);
    virtual void tracePipeEvent(uint64_t event);

  private:
    void emit(uint64_t event, uint64_t a1 = 0, uint64_t a2 = 0);

    bool enabled_ = false;
    int marker_ = -1;
};
