// Bytes a remote writes on its stream connection: the frame reader cuts them into envelopes,
// fed in two pieces at a point the input picks, so splits inside headers and bodies are reached.
// Every message that comes out is framed again and must read back the same; the typed messages
// the daemon decodes from a payload are tried on each.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "media/client/SVHIDTouchEvent.h"
#include "media/client/SVLyricsEvent.h"
#include "media/client/SVPairedDevice.h"
#include "media/client/SVProtocolMessage.h"
#include "media/client/SVValues.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t* bytes = data + 1;
    size_t n = size - 1;
    size_t cut = data[0] % (n + 1);
    SVProtocolFrameReader reader;
    reader.append(bytes, cut);
    reader.append(bytes + cut, n - cut);
    SVProtocolMessage message;
    std::string error;
    while (reader.next(message, error) == SVProtocolFrameReader::Result::Message) {
        std::string frame = SVProtocolFrameEncode(message);
        SVProtocolFrameReader again;
        again.append(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
        SVProtocolMessage back;
        if (again.next(back, error) != SVProtocolFrameReader::Result::Message) std::abort();
        if (back.type != message.type || back.identifier != message.identifier || back.payload != message.payload ||
            back.error != message.error || back.encryptionType != message.encryptionType)
            std::abort();
        sonivo::protocol::DeviceInfo info;
        if (message.decode(info)) (void)SVPairedDeviceFromProtocol(info);
        sonivo::protocol::TouchEvent touch;
        SVHIDTouchEvent event;
        if (message.decode(touch))
            (void)SVHIDTouchEventFromData(reinterpret_cast<const uint8_t*>(touch.event().data()), touch.event().size(),
                                          &event);
        // A remote's command names a player path the daemon reads from its bytes.
        sonivo::protocol::SendCommand command;
        if (message.decode(command) && !command.player_path().empty())
            (void)SVPlayerPath::fromExternalRepresentation(
                std::vector<uint8_t>(command.player_path().begin(), command.player_path().end()));
        sonivo::protocol::LyricsEvent lyrics;
        if (message.decode(lyrics)) (void)SVLyricsEvent::fromProtocol(lyrics);
        // Subscriptions, volumes and output-context requests.
        sonivo::protocol::ClientUpdatesConfig config;
        (void)message.decode(config);
        sonivo::protocol::GetVolume get;
        (void)message.decode(get);
        sonivo::protocol::SetVolume set;
        (void)message.decode(set);
        sonivo::protocol::ModifyOutputContextRequest modify;
        (void)message.decode(modify);
        (void)message.description();
    }
    return 0;
}
