// What the audio plug-in's process may send a device. The first byte picks the form: odd, the
// rest is a message body as it comes off the wire (any message number, arguments of any kind);
// even, a StartAudio whose regions hold the rest as their bytes (a hostile ring header and
// data), followed by the reads and writes a sender makes and a StopAudio.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Server/audio/BTAudioDevice.h"
#include "platform/audio/BluetoothAudioPlugin.h"
#include "platform/log/Log.h"
#include "platform/tavel/Wire.h"

namespace {

namespace btaudio = platform::audio::btaudio;
using platform::tavel::Object;

class FuzzDevice : public BTAudioDevice {
  public:
    FuzzDevice() : BTAudioDevice(btaudio::kTransportACL, mediaQueue()) {}
    bool hasAudioBuffers() override { return inputMapped(); }

  protected:
    void onAudioStarted() override {}
    void onAudioAvailable() override {}
    void onDataAvailable() override {}
    void onAudioStopped() override {}
    void onVolumeChanged(float) override {}
    void onPluginRestarted() override {}
};

// One device for every input: making one starts a thread and a connection.
FuzzDevice* device() {
    static FuzzDevice* d = [] {
        platform::log::Settings quiet;
        quiet.file = "/dev/null";
        platform::log::configure(quiet);
        FuzzDevice* made = nullptr;
        mediaQueue().sync([&] { made = new FuzzDevice(); });
        return made;
    }();
    return d;
}

Object message(int64_t id, Object args = {}) {
    Object m = Object::dictionary();
    m.set(btaudio::kMsgIdKey, Object::int64(id));
    if (!args.isNull()) m.set(btaudio::kMsgArgsKey, std::move(args));
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    FuzzDevice* d = device();
    if (data[0] & 1) {
        std::vector<int> fds;
        Object decoded;
        std::string error;
        if (!platform::tavel::wire::decode(data + 1, size - 1, fds, decoded, error)) return 0;
        mediaQueue().sync([&] { d->handlePluginMessage(decoded); });
        return 0;
    }
    auto region = platform::tavel::SharedMemory::create(size - 1 > 0 ? size - 1 : 1);
    if (!region || !region->data()) return 0;
    std::memcpy(region->data(), data + 1, size - 1);
    Object args = Object::dictionary();
    args.set(btaudio::kArgSharedMemoryOutput, Object::sharedMemory(region));
    if (data[0] & 2) args.set(btaudio::kArgSharedMemoryInput, Object::sharedMemory(region));
    mediaQueue().sync([&] {
        d->handlePluginMessage(message(btaudio::kMsgStartAudio, args));
        uint8_t packet[512], second[512];
        uint32_t a = 0, b = 0;
        for (int i = 0; i < 16; ++i) {
            d->inputBytesAvailable();
            d->readInputPacket(packet, sizeof packet);
            d->readInputPacketPair(packet, sizeof packet, &a, second, sizeof second, &b);
            d->readInput(packet, static_cast<uint32_t>(i * 37));
            d->writeOutputPacket(packet, static_cast<uint32_t>(i * 11));
        }
        d->handlePluginMessage(message(btaudio::kMsgStopAudio));
    });
    return 0;
}
