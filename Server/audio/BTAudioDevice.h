#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Server/audio/AudioRingBuffer.h"
#include "Server/core/Thread.h"
#include "Server/core/WorkQueue.h"
#include "platform/objects/Value.h"
#include "platform/tavel/Connection.h"
#include "platform/tavel/Object.h"

class BTAudioDevice;

// The operations every audio device offers its profile; the A2DP and hands-free interfaces
// start with these.
class AudioDeviceInterface {
  public:
    virtual void publish() = 0;
    virtual void close() = 0;
    virtual void setDeviceUID(const std::string& uid) = 0;
    virtual void setName(const std::string& name) = 0;
    virtual bool hasAudioBuffers() = 0;
    virtual uint32_t inputBytesAvailable() = 0;
    virtual uint32_t readInput(void* destination, uint32_t n) = 0;
    virtual uint32_t readInputPacket(void* destination, uint32_t destinationSize) = 0;
    virtual bool readInputPacketPair(void* first, uint32_t firstSize, uint32_t* firstLength, void* second,
                                     uint32_t secondSize, uint32_t* secondLength) = 0;
    virtual uint32_t writeOutput(const void* source, uint32_t n) = 0;
    virtual uint32_t writeOutputPacket(const void* source, uint32_t n) = 0;
    virtual void sendTransportReady() = 0;
    virtual void setVolumeIsAbsolute(bool absolute) = 0;
    virtual void setVolumeScalar(float volume) = 0;
    virtual bool getVolumeScalar(float& volume) = 0;
    virtual void setLatency(int32_t latency) = 0;
    virtual void setIsZelkoAudioDevice(bool value) = 0;
    virtual void setInEarDetection(bool value) = 0;
    virtual void setInEarEnabled(bool value) = 0;
    virtual void setInEarStatusPrimary(int32_t status) = 0;
    virtual void setInEarStatusSecondary(int32_t status) = 0;
    virtual void setPrimaryBudSide(int32_t side) = 0;
    virtual void setFixedMicRole(int32_t role) = 0;
    virtual void setRemoteStreamState(int32_t state) = 0;

  protected:
    virtual ~AudioDeviceInterface() = default;
};

// What a profile hears of its devices, each call naming the device.
class BTAudioDeviceListener {
  public:
    virtual ~BTAudioDeviceListener() = default;
    virtual void audioStarted(AudioDeviceInterface* device) = 0;
    virtual void audioAvailable(AudioDeviceInterface* device) = 0;
    virtual void dataAvailable(AudioDeviceInterface* device) = 0;
    virtual void audioStopped(AudioDeviceInterface* device) = 0;
    virtual void pluginRestarted(AudioDeviceInterface* device) = 0;
    virtual void volumeChanged(AudioDeviceInterface* device, float volume) = 0;
};

// The device's link to the audio plug-in: a connection to the plug-in's named service, whose
// events arrive on the device's queue, and a thread that serves the signalling port (the
// plug-in's real-time 'data' signals) at round-robin priority 63.
class TavelAudioPluginConnection : public Thread {
  public:
    // How long a Close may go unanswered before the device is torn down anyway.
    static constexpr uint64_t kCloseAnswerTimeoutMs = 2000;
    // How often a device whose plug-in is gone tries to reach it again.
    static constexpr uint64_t kReconnectIntervalMs = 250;

    TavelAudioPluginConnection(BTAudioDevice* owner, const std::shared_ptr<platform::queue::Queue>& queue);
    ~TavelAudioPluginConnection() override;

    void send(int64_t id, const platform::tavel::Object& arguments = {});
    // The end of the signalling socket the plug-in writes to (sent in Publish).
    int signallingPortForPlugin() const { return pluginEnd_; }
    bool published() const { return published_; }
    void setPublished() { published_ = true; }
    bool closing() const { return closing_; }
    void setClosing() { closing_ = true; }
    bool invalid() const { return invalid_; }
    // Cancels the connection and stops the thread; the owner is deleted once both are done.
    void tearDown();
    // Whether the process serving the plug-in's name is the entitled plug-in.
    bool peerIsPlugin() const;

  protected:
    void run() override;

  private:
    friend class BTAudioDevice;
    void connect();
    void replaceConnection();
    void reconnectLater();
    void handleEvent(const platform::tavel::Object& event);
    void finishedOne();

    BTAudioDevice* owner_;
    bool published_ = false;
    bool closing_ = false;
    bool invalid_ = false;
    bool tornDown_ = false;
    bool finalizerArmed_ = false;
    std::shared_ptr<platform::queue::Queue> queue_;
    std::shared_ptr<platform::tavel::Connection> connection_;
    // The signalling socket pair: the plug-in's end goes out in Publish, ours is served by the
    // thread; a second pair that only this process holds carries the thread's own 'stop', so
    // the plug-in cannot end the thread.
    int pluginEnd_ = -1;
    int portEnd_ = -1;
    int stopSend_ = -1;
    int stopReceive_ = -1;
    // The device goes once the thread has ended and the connection is finalised.
    std::atomic<int> pendingFinishes_{2};
    // Expires with the device; work posted for later checks it.
    std::shared_ptr<char> lifetime_ = std::make_shared<char>();
};

// Base of the A2DP and hands-free audio devices.
class BTAudioDevice : public virtual AudioDeviceInterface {
  public:
    // The plug-in's debug-settings section.
    static constexpr const char* kPluginSettingsSection = "BTAudioPlugin";

    // Common operations.
    void publish() override;
    void close() override;
    void setDeviceUID(const std::string& uid) override;
    void setName(const std::string& name) override;
    uint32_t inputBytesAvailable() override { return inputRing_.availableToRead(); }
    uint32_t readInput(void* destination, uint32_t n) override { return inputRing_.read(destination, n); }
    uint32_t readInputPacket(void* destination, uint32_t destinationSize) override {
        return inputRing_.readPacket(destination, destinationSize);
    }
    bool readInputPacketPair(void* first, uint32_t firstSize, uint32_t* firstLength, void* second,
                             uint32_t secondSize, uint32_t* secondLength) override {
        return inputRing_.readPacketPair(first, firstSize, firstLength, second, secondSize, secondLength);
    }
    uint32_t writeOutput(const void* source, uint32_t n) override { return outputRing_.write(source, n); }
    uint32_t writeOutputPacket(const void* source, uint32_t n) override { return outputRing_.writePacket(source, n); }
    void sendTransportReady() override;
    void setVolumeIsAbsolute(bool absolute) override;
    void setVolumeScalar(float volume) override;
    bool getVolumeScalar(float& volume) override;
    void setLatency(int32_t latency) override;
    void setIsZelkoAudioDevice(bool value) override;
    void setInEarDetection(bool value) override;
    void setInEarEnabled(bool value) override;
    void setInEarStatusPrimary(int32_t status) override;
    void setInEarStatusSecondary(int32_t status) override;
    void setPrimaryBudSide(int32_t side) override;
    void setFixedMicRole(int32_t role) override;
    void setRemoteStreamState(int32_t state) override;

    // Called by the connection.
    virtual void receiveProperty(const std::string& name, const platform::tavel::Object& value);
    virtual void receiveSharedMemory(uint8_t* inputAddress, uint32_t inputSize, uint8_t* outputAddress,
                                     uint32_t outputSize);
    virtual void receiveAudioAvailable();
    virtual void receiveDataSignal();
    virtual void receiveStopAudio();
    virtual void receiveCommand(int64_t id, const platform::Value& arguments);
    virtual void pluginInterrupted();
    virtual void connectionFinalized();
    // A message from the plug-in (its sender already checked): the message number, then the
    // arguments, each checked for its kind before use.
    void handlePluginMessage(const platform::tavel::Object& message);
    // StartAudio's message: maps the regions, then receiveSharedMemory and onAudioStarted.
    void receiveStartAudio(const platform::tavel::Object* arguments);

    uint32_t transportCode() const { return transportCode_; }
    const std::string& deviceUID() const { return uid_; }
    bool inputMapped() const { return inputRegion_ != nullptr; }
    bool outputMapped() const { return outputRegion_ != nullptr; }

    // Typed property access; the getters answer false when the key is absent or of another kind.
    bool setPropertyIfChanged(const std::string& name, const platform::tavel::Object& value);
    void sendPropertyIfChanged(const std::string& name, const platform::tavel::Object& value);
    void setBoolProperty(const std::string& name, bool value);
    void setIntProperty(const std::string& name, int32_t value);
    void setFloatProperty(const std::string& name, float value);
    void setStringProperty(const std::string& name, const std::string& value);
    bool getProperty(const std::string& name, platform::tavel::Object& value) const;
    bool getBoolProperty(const std::string& name, bool& value) const;
    bool getIntProperty(const std::string& name, int32_t& value) const;
    bool getFloatProperty(const std::string& name, float& value) const;

  protected:
    BTAudioDevice(uint32_t transportCode, WorkQueue& queue);
    ~BTAudioDevice() override;

    virtual void handlePropertyUpdate(const std::string& name, const platform::tavel::Object& value);
    virtual void handleCommand(int64_t id, const platform::Value& arguments);
    virtual void onAudioStarted() = 0;
    virtual void onAudioAvailable() = 0;
    virtual void onDataAvailable() = 0;
    virtual void onAudioStopped() = 0;
    virtual void onVolumeChanged(float volume) = 0;
    virtual void onPluginRestarted() = 0;

    // False when the service's process is not the plug-in.
    bool sendPublish();
    void unmapRegions();

  private:
    friend class TavelAudioPluginConnection;

    uint32_t transportCode_;
    platform::tavel::Object properties_ = platform::tavel::Object::dictionary();
    TavelAudioPluginConnection connection_;
    // A mapping is held by its region object; the device keeps the object while the ring is
    // attached to it.
    std::shared_ptr<platform::tavel::SharedMemory> inputRegion_, outputRegion_;
    std::shared_ptr<platform::tavel::SharedMemory> pendingInput_, pendingOutput_;
    uint8_t* inputAddress_ = nullptr;
    uint32_t inputSize_ = 0;
    BT::AudioRingBuffer inputRing_;
    uint8_t* outputAddress_ = nullptr;
    uint32_t outputSize_ = 0;
    BT::AudioRingBuffer outputRing_;
    std::string uid_;
    pid_t refusedPeer_ = -1;  // the process last refused as the plug-in (logged once)
};
