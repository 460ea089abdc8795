// What the audio plug-in's process may send a hands-free device: the first byte odd, the rest
// a message body as it comes off the wire (any message number, arguments of any kind), so that
// the SelectScoDataSource codes and the AllowSCOForTBT update meet values of every kind.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Server/audio/HFPAudioDevice.h"
#include "platform/log/Log.h"
#include "platform/tavel/Wire.h"

namespace {

class QuietDelegate : public HFPAudioDeviceDelegate {
  public:
    void streamWillStart(HFPAudioDeviceInterface*) override {}
    void audioAvailable(HFPAudioDeviceInterface*) override {}
    void ioDataAvailable(HFPAudioDeviceInterface*) override {}
    void streamDidStop(HFPAudioDeviceInterface*) override {}
    void streamReset(HFPAudioDeviceInterface*) override {}
    void volumeDidUpdate(HFPAudioDeviceInterface*, float) override {}
    void scoRouteChange(HFPAudioDeviceInterface*, uint32_t, uint32_t, uint32_t) override {}
    void enableSco(HFPAudioDeviceInterface*, uint32_t, uint32_t, uint32_t) override {}
    void setAllowScoForTBT(HFPAudioDeviceInterface*, bool) override {}
};

// One device for every input: making one starts a thread and a connection.
HFPAudioDevice* device() {
    static HFPAudioDevice* d = [] {
        platform::log::Settings quiet;
        quiet.file = "/dev/null";
        platform::log::configure(quiet);
        static QuietDelegate delegate;
        HFPAudioDevice* made = nullptr;
        telephonyQueue().sync([&] { made = static_cast<HFPAudioDevice*>(HFPAudioDevice::create(&delegate)); });
        return made;
    }();
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || !(data[0] & 1)) return 0;
    HFPAudioDevice* d = device();
    std::vector<int> fds;
    platform::tavel::Object decoded;
    std::string error;
    if (!platform::tavel::wire::decode(data + 1, size - 1, fds, decoded, error)) return 0;
    telephonyQueue().sync([&] { d->handlePluginMessage(decoded); });
    return 0;
}
