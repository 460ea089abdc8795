// The audio system's Bluetooth plug-in, as far as the daemon meets it: serves the plug-in
// link, prints what the daemon's audio devices tell it and does what standard input says.

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Server/audio/AudioRingBuffer.h"
#include "platform/audio/BluetoothAudioPlugin.h"
#include "platform/cli/CommandLine.h"
#include "platform/queue/Queue.h"
#include "platform/queue/Source.h"
#include "platform/tavel/Socket.h"
#include "tools/tavelctl/MessageText.h"

namespace btaudio = platform::audio::btaudio;
using platform::tavel::Object;

namespace {

const platform::cli::Program kProgram(
    "audioplugin",
    "usage: audioplugin [--auto] [--ring BYTES] [--packet BYTES] [--interval MS] [--no-close-answer]\n"
    "  Serves the audio plug-in link (" + std::string(btaudio::kServiceName) + ") and prints one line per event:\n"
    "  ready, published DEVICE TYPE PROPERTIES, property DEVICE ENTRIES, close DEVICE,\n"
    "  transport-ready DEVICE, gone DEVICE, unexpected DEVICE MESSAGE.\n"
    "  --auto              starts audio on every device that publishes and feeds its ring with a\n"
    "                      440 Hz tone (16-bit stereo at 44.1 kHz), one packet per interval\n"
    "  --ring BYTES        size of the rings --auto makes (default 16384)\n"
    "  --packet BYTES      payload of a --auto packet (default 512)\n"
    "  --interval MS       time between --auto packets (default 20)\n"
    "  --no-close-answer   leaves Close unanswered\n"
    "Commands on standard input, one per line:\n"
    "  start DEVICE SEND RECEIVE   new rings of those sizes (0 leaves one out), then StartAudio\n"
    "  stop DEVICE | available DEVICE | message DEVICE NUMBER\n"
    "  packet DEVICE LENGTH [COUNT]  packets into the send ring, each followed by a 'data' signal\n"
    "  signal DEVICE CODE          a signalling message with a four-letter code\n"
    "  read DEVICE                 one packet from the receive ring, in hex\n"
    "  property DEVICE JSON        a property update (a JSON object)\n"
    "  command DEVICE NUMBER [JSON]\n"
    "  quit\n"
    "  At the end of input it goes on serving until it is stopped.\n"
    "Exit status: 0 after quit, 1 when the service cannot be served, 2 bad usage.\n");

std::mutex outputMutex;
void say(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string fourCC(int64_t code) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        char c = static_cast<char>((code >> shift) & 0xFF);
        s += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return s;
}

struct Options {
    bool automatic = false;
    uint32_t ring = 16384;
    uint32_t packet = 512;
    long intervalMs = 20;
};

// Feeds one device's send ring with a tone until the device goes.
class ToneFeeder {
  public:
    ToneFeeder(btaudio::PluginService& service, uint64_t device, const Options& options)
        : thread_([this, &service, device, options] { run(service, device, options); }) {}
    ~ToneFeeder() {
        stop_ = true;
        thread_.join();
    }

  private:
    void run(btaudio::PluginService& service, uint64_t device, const Options& options) {
        auto region = service.sendRegion(device);
        BT::AudioRingBuffer ring;
        if (!region || !ring.attach(region->data(), region->size())) return;
        std::vector<uint8_t> packet(options.packet & ~3u);
        double phase = 0;
        auto next = std::chrono::steady_clock::now();
        while (!stop_) {
            for (size_t i = 0; i + 3 < packet.size(); i += 4) {
                auto sample = static_cast<int16_t>(std::sin(phase) * 8000);
                phase += 2 * M_PI * 440 / 44100;
                for (int channel = 0; channel < 2; ++channel) {
                    packet[i + 2 * channel] = static_cast<uint8_t>(sample & 0xFF);
                    packet[i + 2 * channel + 1] = static_cast<uint8_t>((sample >> 8) & 0xFF);
                }
            }
            ring.writePacket(packet.data(), static_cast<uint32_t>(packet.size()));
            service.signal(device, btaudio::kSignalData);
            next += std::chrono::milliseconds(options.intervalMs);
            std::this_thread::sleep_until(next);
        }
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string hex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += {digits[p[i] >> 4], digits[p[i] & 15]};
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    platform::cli::Arguments args;
    if (auto end = kProgram.parseNoOperands(
            argc, argv, {{"--auto"}, {"--ring", true}, {"--packet", true}, {"--interval", true}, {"--no-close-answer"}},
            args))
        return *end;
    // Made before any other thread, so that the stop signals reach only these: a stop removes
    // the served socket and ends the process at once, whatever audio is in flight.
    auto stops = platform::queue::createStopSignalSources(platform::queue::Queue::createSerial("audioplugin.stop"),
                                                          [](const char*) {
                                                              platform::tavel::socket::removeBoundSockets();
                                                              std::fflush(stdout);
                                                              ::_exit(0);
                                                          });
    Options options;
    options.automatic = args.has("--auto");
    long value = 0;
    if (args.values.count("--ring")) {
        if (auto end = kProgram.positiveNumber("--ring", args.value("--ring"), value)) return *end;
        options.ring = static_cast<uint32_t>(value);
    }
    if (args.values.count("--packet")) {
        if (auto end = kProgram.positiveNumber("--packet", args.value("--packet"), value)) return *end;
        if (value > 0xFFFF) return kProgram.usageError("--packet: at most 65535 bytes");
        options.packet = static_cast<uint32_t>(value);
    }
    if (args.values.count("--interval")) {
        if (auto end = kProgram.positiveNumber("--interval", args.value("--interval"), options.intervalMs)) return *end;
    }

    auto queue = platform::queue::Queue::createSerial("audioplugin");
    std::mutex feedersMutex;
    std::map<uint64_t, std::unique_ptr<ToneFeeder>> feeders;
    btaudio::PluginService* servicePointer = nullptr;
    btaudio::PluginService service(
        [&](const btaudio::PluginService::Event& e) {
            using Kind = btaudio::PluginService::Event::Kind;
            const std::string device = std::to_string(e.device);
            switch (e.kind) {
                case Kind::Published:
                    say("published " + device + " " + fourCC(e.type) + " " + tavelctl::toJson(e.properties));
                    if (options.automatic && servicePointer->startAudio(e.device, options.ring, options.ring)) {
                        std::lock_guard lock(feedersMutex);
                        feeders[e.device] = std::make_unique<ToneFeeder>(*servicePointer, e.device, options);
                    }
                    break;
                case Kind::PropertyChanged: say("property " + device + " " + tavelctl::toJson(e.properties)); break;
                case Kind::CloseRequested: say("close " + device); break;
                case Kind::TransportReady: say("transport-ready " + device); break;
                case Kind::Gone: {
                    std::unique_ptr<ToneFeeder> feeder;
                    {
                        std::lock_guard lock(feedersMutex);
                        auto it = feeders.find(e.device);
                        if (it != feeders.end()) feeder = std::move(it->second), feeders.erase(it);
                    }
                    say("gone " + device);
                    break;
                }
                case Kind::Unexpected: say("unexpected " + device + " " + btaudio::messageName(e.id)); break;
            }
        },
        queue);
    servicePointer = &service;
    service.setAnswerClose(!args.has("--no-close-answer"));
    std::string error;
    if (!service.start(&error)) return kProgram.failure("cannot serve " + std::string(btaudio::kServiceName) + ": " + error);
    say("ready");

    std::string line;
    bool quit = false;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string verb;
        uint64_t device = 0;
        if (!(in >> verb)) continue;
        if (verb == "quit") {
            quit = true;
            break;
        }
        in >> device;
        bool ok = true;
        if (verb == "start") {
            uint32_t send = 0, receive = 0;
            in >> send >> receive;
            ok = service.startAudio(device, send, receive);
        } else if (verb == "stop") {
            ok = service.stopAudio(device);
        } else if (verb == "available") {
            ok = service.sendMessage(device, btaudio::kMsgAudioAvailable);
        } else if (verb == "message") {
            int64_t number = 0;
            in >> number;
            ok = service.sendMessage(device, number);
        } else if (verb == "packet") {
            uint32_t length = 0, count = 1, written = 0;
            in >> length;
            if (!(in >> count)) count = 1;
            auto region = service.sendRegion(device);
            BT::AudioRingBuffer ring;
            ok = region && ring.attach(region->data(), region->size());
            std::vector<uint8_t> payload(length);
            for (uint32_t n = 0; ok && n < count; ++n) {
                for (uint32_t i = 0; i < length; ++i) payload[i] = static_cast<uint8_t>(n + i);
                if (ring.writePacket(payload.data(), length) != 0) ++written;
                service.signal(device, btaudio::kSignalData);
            }
            if (ok) say("wrote " + std::to_string(device) + " " + std::to_string(written));
        } else if (verb == "signal") {
            std::string code;
            in >> code;
            code.resize(4, ' ');
            ok = service.signal(device, btaudio::fourCharCode({code[0], code[1], code[2], code[3], 0}));
        } else if (verb == "read") {
            auto region = service.receiveRegion(device);
            BT::AudioRingBuffer ring;
            ok = region && ring.attach(region->data(), region->size());
            if (ok) {
                std::vector<uint8_t> packet(0xFFFF);
                uint32_t n = ring.readPacket(packet.data(), static_cast<uint32_t>(packet.size()));
                say("read " + std::to_string(device) + " " + std::to_string(n) + " " + hex(packet.data(), n));
            }
        } else if (verb == "property" || verb == "command") {
            int64_t number = btaudio::kMsgPropertyChanged;
            if (verb == "command") in >> number;
            std::string json;
            std::getline(in, json);
            Object entries = Object::dictionary();
            if (json.find_first_not_of(' ') != std::string::npos) {
                std::string why;
                auto parsed = tavelctl::parseJson(json, why);
                if (!parsed) {
                    say("error not JSON: " + why);
                    continue;
                }
                entries = *parsed;
            }
            ok = service.sendMessage(device, number, entries);
        } else {
            say("error unknown command " + verb);
            continue;
        }
        say(ok ? "ok " + verb : "error " + verb + " " + std::to_string(device));
    }
    if (quit) {
        // Events may still be on their way to the service's handler: leave without tearing down.
        std::fflush(stdout);
        ::_exit(0);
    }
    // Without (more) input the plug-in goes on serving until it is stopped.
    for (;;) ::pause();
}
