#pragma once

// The A2DP source: the one object that speaks AVDTP signalling to audio sinks and owns the life
// of every A2DP stream. Stack callbacks only copy their arguments into a task for the media
// queue; every handler runs there under the profile's recursive lock, and takes the stack lock
// (after its own) only around calls into the host stack.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Server/audio/A2DPAudioDevice.h"
#include "Server/audio/A2DPMediaTiming.h"
#include "Server/audio/A2DPSendThread.h"
#include "Server/audio/A2DPStreamConfig.h"
#include "Server/audio/RemoteMediaSession.h"
#include "Server/core/Locks.h"
#include "Server/handsfree/TelephonyManager.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/Profile.h"
#include "Server/managers/ServiceManager.h"
#include "stack/profiles/avdtp.h"

class A2DPProfile : public Profile,
                    public BTAudioDeviceListener,
                    public SdpQueryListener,
                    public DeviceEventListener,
                    public A2DPSendThreadHost {
  public:
    // Service events sent to the owning service.
    static constexpr int kServiceEventStreamingStarted = 201;
    static constexpr int kServiceEventStreamingStopped = 202;
    // The media channel's default flush timeout, ms.
    static constexpr uint16_t kMediaFlushTimeoutMs = 800;
    static constexpr uint64_t kDiscoverDelayMs = 2000;
    static constexpr uint64_t kSuspendRetryMs = 2000;
    static constexpr uint64_t kStreamCheckMs = 12000;

    static A2DPProfile* instance();

    // Profile.
    unsigned getMaxConnections() override { return 3; }
    int initialize() override;
    int registerProfile() override;
    int deregisterProfile() override;
    int cleanup() override;
    int connect(Device* device) override;
    int disconnect(Device* device) override;

    // BTAudioDeviceListener.
    void audioStarted(AudioDeviceInterface* device) override;
    void audioAvailable(AudioDeviceInterface*) override {}
    void dataAvailable(AudioDeviceInterface* device) override;
    void audioStopped(AudioDeviceInterface* device) override;
    void pluginRestarted(AudioDeviceInterface*) override {}
    void volumeChanged(AudioDeviceInterface* device, float volume) override;

    // The deferred SDP query of an incoming connection has finished.
    void sdpQueryComplete(Device* device, int result) override;
    void acceptPendingConnection(Device* device);
    // DeviceEventListener: a device's name may have changed.
    void deviceChanged(Device* device) override;

    // Used across the A2DP handlers; each takes the lock itself.
    void disconnectDevice(const BD_ADDR& address);
    int selectConfiguration(const BD_ADDR& address);
    void discover(const BD_ADDR& address);
    int getAvdtpVersion(Device* device, uint16_t& version);

    // Streaming control.
    int startMediaConnection(Device* device);
    int startStreaming(const BD_ADDR& address);
    int stopStreaming(const BD_ADDR& address);
    int suspendStream(Device* device);
    void suspendEvent(uint16_t handle);

    // The stream's audio device.
    bool configureMediaChannel(uint16_t handle, uint16_t mtu, Device* device);
    int createAudioDevice(uint16_t handle, Device* device);
    void removeAudioDevice(A2DPAudioContext* context, A2DPAudioDeviceInterface* device);

    // For other managers (they do not take the profile's lock, but read the records under it).
    int setAbsoluteVolumeSupported(const BD_ADDR& address, bool supported);
    int setRemoteVolume(const BD_ADDR& address, float volume);
    // The earbuds reported a change: the stream's audio device takes the new in-ear states (and
    // primary side and microphone role), in-ear detection setting or remote stream state.
    int setInEarStatus(Device* device);
    int setInEarDetection(Device* device);
    int setRemoteStreamState(Device* device, int32_t state);

    // What tests and the daemon's diagnostics read (under the lock).
    uint32_t streamState(const BD_ADDR& address);
    uint16_t streamHandle(const BD_ADDR& address);
    int connectedDeviceCount();
    A2DPAudioDeviceInterface* audioDevice(uint16_t handle);
    RecursiveMutex& lock() { return lock_; }
    A2DPMediaTiming& mediaTiming() { return mediaTiming_; }

    // A2DPSendThreadHost: what the senders use, each step under the profile's lock.
    RecursiveMutex& profileLock() override { return lock_; }
    A2DPStreamConfigList& streamConfigs() override { return streamConfigs_; }
    OI_STATUS sendMediaPacket(const uint8_t* payload, uint32_t length, uint8_t payloadHeader,
                              uint16_t handle) override;
    bool initiatedConnection(const BD_ADDR& address);

    // The AVDTP handlers, run on the media queue with copies of the callbacks' arguments.
    void ConnectInd(const BD_ADDR& address);
    void ConnectCfm(const BD_ADDR& address, OI_STATUS status);
    void disconnectCB(const BD_ADDR& address, OI_STATUS reason);
    void DiscoverCfm(const BD_ADDR& address, const std::vector<OI_AVDTP_SEP_INFO>& endpoints,
                     OI_UINT8 status);
    void GetCapabilitiesCfm(const BD_ADDR& address, OI_UINT8 seid,
                            const std::vector<OI_AVDTP_CAPABILITY>& caps, OI_UINT8 status, bool all);
    void SetConfigInd(OI_UINT8 label, const BD_ADDR& address, OI_UINT8 localSeid, OI_UINT8 remoteSeid,
                      uint16_t handle, const std::vector<OI_AVDTP_CAPABILITY>& caps);
    void SetConfigCfm(uint16_t handle, OI_UINT8 status);
    void GetConfigCfm(uint16_t handle, OI_UINT8 status);
    void OpenCfm(uint16_t handle, uint16_t mtu, OI_UINT8 status);
    void OpenInd(OI_UINT8 label, uint16_t handle);
    void CloseInd(OI_UINT8 label, uint16_t handle);
    void CloseCfm(uint16_t handle);
    void StartInd(OI_UINT8 label, const std::vector<uint16_t>& handles);
    void StartCfm(const std::vector<uint16_t>& handles, OI_UINT8 status);
    int SuspendInd(OI_UINT8 label, const std::vector<uint16_t>& handles);
    int SuspendCfm(const std::vector<uint16_t>& handles, OI_UINT8 status);
    void ReconfigureInd(OI_UINT8 label, uint16_t handle);
    void ReconfigureCfm(uint16_t handle);
    void SecurityControlInd(OI_UINT8 label, uint16_t handle, const std::vector<OI_BYTE>& data);
    void SecurityControlCfm(uint16_t handle);
    void AbortInd(OI_UINT8 label, uint16_t handle);
    void AbortCfm(uint16_t handle);
    int DelayReportInd(uint16_t handle, OI_UINT8 label, uint16_t delay);
    void MediaFlushInd(const BD_ADDR& address);

    // The channel parameters registered with AVDTP (tests read the flush timeout).
    const OI_L2CAP_CONNECT_PARAMS& mediaChannelParams() const { return mediaParams_; }
    // Whether a sink that started its stream has its media session (tests).
    bool hasMediaSession(Device* device) {
        MutexGuard g(lock_);
        return mediaSessions_.count(device) != 0;
    }

    // Transmit power while streaming (external amplifier or PER-based power control). On the
    // media queue under the profile's lock; `withListener` also sets the connection's policy
    // and follows the cellular transmitter.
    void updateEPA(Device* device, uint8_t transmitState, bool withListener);
    // Undoes it when streaming stops.
    void stopEPA(Device* device);
    // The cellular transmitter changed (any thread): re-applied to the streaming sink.
    void transmitStateChanged(bool started);
    // The sink whose stream has a sender; null when none.
    Device* findStreamingDevice();
    // The chosen powers and threshold (dBm), read by the link manager without a lock.
    int8_t getEPASettings(int8_t* high, int8_t* low, int8_t* threshold);
    // The default threshold (dBm) of a sink; the ACL packet types of a new A2DP link.
    static int8_t defaultEpaThreshold(Device* device);
    static uint16_t aclPacketTypes(bool powerControl);
    static constexpr uint16_t kPacketTypesPowerControl = 0xEE1C, kPacketTypesBasicRate = 0xFF1E;
    // Adds (true) or removes a telephony listener on the telephony queue; the daemon installs
    // the telephony manager's (this library does not link it).
    using TelephonyListenerHook = std::function<void(TelephonyEventListener*, bool add)>;
    static void setTelephonyListenerHook(TelephonyListenerHook hook);
    static TelephonyListenerHook telephonyListenerHook();

  private:
    A2DPProfile();
    ~A2DPProfile() override = default;

    class Telephony : public TelephonyEventListener {
      public:
        explicit Telephony(A2DPProfile* p) : p_(p) {}
        void callStatusChanged(const UUID&) override {}
        void operatorStatusChanged() override {}
        void wirelessTechnologyChanged() override {}
        void registrationStatusChanged() override {}
        void signalStrengthChanged(uint8_t) override {}
        void transmitStateChanged(bool started) override { p_->transmitStateChanged(started); }

      private:
        A2DPProfile* p_;
    };
    void setAclPacketTypes(const BD_ADDR& address);

    // The stream of an audio device among the active handles; 0 when none (logged).
    uint16_t activeHandleOf(AudioDeviceInterface* device, bool logMissingContext);
    void restartCheck(uint16_t handle);
    void postDelayed(uint64_t delayMs, std::function<void()> work);
    void startSendThread(A2DPAudioDeviceInterface* device, uint16_t handle);
    void createSendThreads(A2DPAudioContext* context, uint16_t handle, bool aac, bool tv);
    // Wakes the semaphore sender (so it sees it is no longer wanted) and forgets both senders.
    static void dropSenders(A2DPAudioContext* context);
    static bool isActiveState(uint32_t state);
    void setInitiated(const BD_ADDR& address, bool initiated);
    bool initiated(const BD_ADDR& address) const;

    A2DPStreamConfigList streamConfigs_;
    bool multiStreamStart_ = false;
    int pendingStartCount_ = 0;
    int connectedDeviceCount_ = 0;
    RecursiveMutex lock_;
    // The sinks whose signalling channel this side opened, one entry per sink. Under a lock
    // of its own, never held while another is taken: `connect` sets it with the stack lock
    // held, where taking the profile's lock would invert the order every handler keeps.
    mutable std::mutex initiatedLock_;
    std::vector<BD_ADDR> initiated_;
    // Counts registrations: a delayed check posted before the profile last registered (a
    // stack restart) finds a different number and does nothing.
    uint64_t registration_ = 0;
    OI_L2CAP_CONNECT_PARAMS mediaParams_{};
    A2DPMediaTiming mediaTiming_{streamConfigs_, lock_};
    // The media sessions of sinks that started a stream themselves (their Play goes to the
    // media system); each lives until its sink disconnects.
    std::map<Device*, std::unique_ptr<RemoteMediaSession>> mediaSessions_;
    // Written under lock_, read by the link manager without one.
    std::atomic<int8_t> epaHighTxPower_{0}, epaLowTxPower_{0}, epaThreshold_{0};
    Telephony telephony_{this};
    // Whether telephony_ is among the telephony manager's listeners (changed on its queue).
    std::atomic<bool> telephonyListening_{false};
};
