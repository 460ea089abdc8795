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

#include <sbc/sbc.h>

#include <cstring>
#include <fstream>

#include "Server/audio/AudioRingBuffer.h"
#include "platform/audio/BluetoothAudioPlugin.h"
#include "platform/cli/CommandLine.h"
#include "platform/queue/Queue.h"
#include "platform/queue/Source.h"
#include "platform/tavel/Socket.h"
#include "platform/telephony/CallService.h"
#include "tools/tavelctl/MessageText.h"

namespace btaudio = platform::audio::btaudio;
using platform::tavel::Object;

namespace {

// Serves the audio plug-in link and plays the audio system's side of it. Events from the service
// run on a serial queue, are printed as lines and, with --auto, start a feeder thread per device
// that fills its send ring and signals the data. The main thread meanwhile turns lines of standard
// input into calls on the same service, and with --follow-calls a further queue selects routes as
// calls come and go. These paths share the maps of devices, feeders and rates, which are used
// under feedersMutex. Feeder threads are joined by their destructors, so where a feeder is
// destroyed decides who waits for it.
const platform::cli::Program kProgram(
    "audioplugin",
    "usage: audioplugin [--auto] [--wav FILE] [--ring BYTES] [--packet BYTES] [--interval MS] [--sco-out FILE]\n"
    "                   [--no-close-answer] [--follow-calls]\n"
    "  Serves the audio plug-in link (" + std::string(btaudio::kServiceName) + ") and prints one line per event:\n"
    "  ready, published DEVICE TYPE PROPERTIES, property DEVICE ENTRIES, close DEVICE,\n"
    "  transport-ready DEVICE, gone DEVICE, unexpected DEVICE MESSAGE.\n"
    "  --auto              starts audio on every device that publishes and feeds its ring with a\n"
    "                      440 Hz tone (16-bit stereo at 44.1 kHz). A device with the SBC codec (0),\n"
    "                      a bitpool, a frame count and an RTP interval gets that many SBC frames\n"
    "                      (44.1 kHz stereo, 16 blocks, 8 subbands, loudness) every interval, one\n"
    "                      ring packet each; any other device gets one PCM packet per --interval\n"
    "  --wav FILE          encodes FILE (16-bit stereo PCM at 44.1 kHz, repeated) instead of the tone\n"
    "  --ring BYTES        size of the rings --auto makes (default 16384)\n"
    "  --packet BYTES      payload of a --auto packet (default 512)\n"
    "  --interval MS       time between --auto packets (default 20)\n"
    "  --sco-out FILE      with --auto, appends what a hands-free ('tsco') device writes into its\n"
    "                      receive ring to FILE\n"
    "  --no-close-answer   leaves Close unanswered\n"
    "  --follow-calls      follows the device's calls at the call service (" + std::string(platform::telephony::kCallServiceName) + "):\n"
    "                      while a call is active or being placed, every hands-free ('tsco') device\n"
    "                      is given the HCI route for a call ('shci', 'rcal', 16000 Hz when the device\n"
    "                      says it has wide-band speech, else 8000), and route 0 when none is; each\n"
    "                      choice is a line route DEVICE SOURCE REASON RATE\n"
    "Commands on standard input, one per line:\n"
    "  start DEVICE SEND RECEIVE   new rings of those sizes (0 leaves one out), then StartAudio\n"
    "  stop DEVICE | available DEVICE | message DEVICE NUMBER\n"
    "  packet DEVICE LENGTH [COUNT]  packets into the send ring, each followed by a 'data' signal\n"
    "  signal DEVICE CODE          a signalling message with a four-letter code\n"
    "  read DEVICE                 one packet from the receive ring, in hex\n"
    "  property DEVICE JSON        a property update (a JSON object)\n"
    "  command DEVICE NUMBER [JSON]\n"
    "  sco DEVICE SOURCE REASON RATE  SelectScoDataSource (four-letter source and reason, 0 for\n"
    "                      none); with --auto a 'tsco' device's send ring then gets 16-bit mono PCM\n"
    "                      at 8000 Hz, or mSBC frames at 16000 Hz, every 7.5 ms\n"
    "  quit\n"
    "  At the end of input it goes on serving until it is stopped.\n"
    "Exit status: 0 after quit, 1 when the service cannot be served, 2 bad usage.\n");

// Lines come from the main thread, the event queue and the call queue; the lock keeps each line
// and its newline together.
std::mutex outputMutex;
void say(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed after each line, so that a program reading this through a pipe sees an event when it
    // happens.
    std::fflush(stdout);
}

// Takes the low 32 bits with the highest byte first: 0x7473636F gives "tsco". Bytes that cannot be
// printed become '?', so the result is four characters long and cannot break the output line.
std::string fourCC(int64_t code) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        char c = static_cast<char>((code >> shift) & 0xFF);
        s += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return s;
}

// 16-bit stereo samples at 44.1 kHz: a tone, or a WAV file played round and round.
class PcmSource {
  public:
    // Empty when the file is not 16-bit stereo PCM at 44.1 kHz; `why` says what is wrong.
    static std::shared_ptr<PcmSource> wav(const std::string& path, std::string& why) {
        // Reads the whole file into memory and walks its chunks, picking up the format and the
        // samples and passing over the rest.
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            why = "cannot be read";
            return nullptr;
        }
        std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // These readers do not check bounds; each use must first make sure that the bytes are
        // there. Both are little-endian: 44 AC 00 00 reads as 0xAC44, which is 44100.
        auto u16 = [&](size_t at) { return static_cast<uint32_t>(b[at] | b[at + 1] << 8); };
        auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
        // The size is tested first, because the comparisons read up to byte 12.
        if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
            why = "is not a WAV file";
            return nullptr;
        }
        bool format = false;
        auto source = std::make_shared<PcmSource>();
        // Every chunk begins with a four-letter name and a 32-bit size, so at least eight bytes
        // must be left for another one.
        for (size_t at = 12; at + 8 <= b.size();) {
            const uint32_t size = u32(at + 4);
            const size_t body = at + 8;
            // Compared by subtraction, which cannot wrap because body is at most the file size. A
            // chunk that claims more than the file holds ends the walk, and its content is not
            // used.
            if (size > b.size() - body) break;
            if (std::memcmp(b.data() + at, "fmt ", 4) == 0 && size >= 16) {
                // Format tag 1 (PCM), two channels, the sample rate and, at offset 14, the bits
                // per sample; the size of at least 16 tested above covers these reads.
                format = u16(body) == 1 && u16(body + 2) == 2 && u32(body + 4) == 44100 && u16(body + 14) == 16;
            } else if (std::memcmp(b.data() + at, "data", 4) == 0) {
                // Takes whole samples only: an odd last byte is left out.
                for (size_t i = body; i + 1 < body + size; i += 2)
                    source->samples_.push_back(static_cast<int16_t>(u16(i)));
            }
            // Chunks are padded to an even length that their size does not count: a chunk of 5
            // bytes advances by 6.
            at = body + size + (size & 1);
        }
        // Checked after the walk, so it does not matter in which order the format and data chunks
        // came. Two samples are the least that make one stereo frame.
        if (!format || source->samples_.size() < 2) {
            why = "is not 16-bit stereo PCM at 44100 Hz with samples";
            return nullptr;
        }
        // Drops a left sample without its right one, 7 samples becoming 6. next() relies on the
        // even count to read position_ + 1 and to stay on left samples after wrapping.
        source->samples_.resize(source->samples_.size() & ~size_t{1});
        return source;
    }

    // `frames` stereo frames into `out`, little-endian.
    void next(uint8_t* out, size_t frames) {
        // The position and the phase are kept between calls, so consecutive packets join without a
        // jump in the sound.
        for (size_t i = 0; i < frames; ++i) {
            int16_t left, right;
            if (samples_.empty()) {
                // The peak of 8000 is about a quarter of the 16-bit range.
                left = right = static_cast<int16_t>(std::sin(phase_) * 8000);
                // One sample's share of a 440 Hz cycle; a full cycle takes about 100 samples.
                phase_ += 2 * M_PI * 440 / 44100;
            } else {
                left = samples_[position_];
                right = samples_[position_ + 1];
                // Starts again at the end: with 6 samples the position goes 0, 2, 4 and back to 0.
                position_ = (position_ + 2) % samples_.size();
            }
            for (int16_t v : {left, right}) {
                *out++ = static_cast<uint8_t>(v & 0xFF);
                *out++ = static_cast<uint8_t>((v >> 8) & 0xFF);
            }
        }
    }

  private:
    std::vector<int16_t> samples_;  // interleaved; empty: the tone
    size_t position_ = 0;
    double phase_ = 0;
};

// Filled in by main() before the service starts. Each ToneFeeder's thread works on its own copy.
struct Options {
    std::string scoOut;
    bool automatic = false;
    uint32_t ring = 16384;
    uint32_t packet = 512;
    long intervalMs = 20;
    std::shared_ptr<PcmSource> wav;
};

// What a device published about its encoding.
struct EncoderSettings {
    // The codec starts at -1 because 0 is a real value, SBC; a device that never names its codec
    // is thus not taken for an SBC one.
    int64_t codec = -1, bitpool = 0, frames = 0, intervalUs = 0;
    // Changes only the fields whose keys are present, so an update that carries just a new bitpool
    // leaves the codec, frame count and interval as they were.
    void update(const Object& properties) {
        auto take = [&](const char* key, int64_t& field) {
            if (auto v = properties.getInt64(key)) field = *v;
        };
        take("kBTAudioMsgPropertyCodec", codec);
        take("kBTAudioMsgPropertyBitpool", bitpool);
        take("kBTAudioMsgPropertyFrameCount", frames);
        take("kBTAudioMsgPropertyRtpInterval", intervalUs);
    }
    static EncoderSettings from(const Object& properties) {
        EncoderSettings s;
        s.update(properties);
        return s;
    }
    // All four values must be usable, otherwise the device gets PCM: codec 0 and bitpool 53 with
    // an interval of 0 is not enough. The bitpool limit keeps the encoded frame within run()'s
    // buffer, and the interval limit of one second bounds how long the thread sleeps and its
    // destructor waits.
    bool sbc() const {
        return codec == 0 && bitpool >= 2 && bitpool <= 250 && frames > 0 && frames <= 64 && intervalUs > 0 &&
               intervalUs <= 1000000;
    }
};

// Feeds one device's send ring until the device goes: SBC frames at the device's bitpool and
// frame count every RTP interval, or PCM packets when the device does not ask for SBC.
class ToneFeeder {
  public:
    // The thread gets a copy of the options but only a reference to the service, which therefore
    // must outlive the feeder.
    ToneFeeder(btaudio::PluginService& service, uint64_t device, const Options& options, const Object& properties)
        : settings_(EncoderSettings::from(properties)),
          source_(options.wav ? options.wav : std::make_shared<PcmSource>()),
          thread_([this, &service, device, options] { run(service, device, options); }) {}
    // Waits for the thread, which looks at stop_ once per round, so this can block for about one
    // packet interval. Do not destroy a feeder where others are kept waiting.
    ~ToneFeeder() {
        stop_ = true;
        thread_.join();
    }
    // Called from the event handler while the thread runs; the new values take effect with the
    // next round.
    void update(const Object& properties) {
        std::lock_guard lock(m_);
        settings_.update(properties);
    }

  private:
    // Hands out a copy, so one round works with a consistent set even if an update arrives in the
    // middle of it.
    EncoderSettings settings() {
        std::lock_guard lock(m_);
        return settings_;
    }
    void run(btaudio::PluginService& service, uint64_t device, const Options& options) {
        // Kept for the whole run, since the ring works on this region's memory.
        auto region = service.sendRegion(device);
        BT::AudioRingBuffer ring;
        // Without a usable send ring the thread ends at once; the feeder stays as an idle object
        // that can still be updated and destroyed.
        if (!region || !ring.attach(region->data(), region->size())) return;
        sbc_t sbc{};
        sbc_init(&sbc, 0);
        // No accepted bitpool is negative, so the first SBC round always sets up the encoder.
        int64_t bitpool = -1;
        // Rounded down to whole stereo frames of four bytes: 510 becomes 508.
        std::vector<uint8_t> packet(options.packet & ~3u);
        uint8_t pcm[512];   // one SBC frame's samples: 16 blocks x 8 subbands x 2 channels
        // Enough for the largest frame accepted: in this format a frame takes 4 + 8 + 2 x bitpool
        // bytes, so 512 at bitpool 250 and 118 at 53.
        uint8_t frame[512];
        auto next = std::chrono::steady_clock::now();
        while (!stop_) {
            const EncoderSettings s = settings();
            if (s.sbc()) {
                // The encoder is set up again only when the bitpool changes, so that it otherwise
                // keeps its state from frame to frame. sbc_reinit puts its parameters back to
                // defaults, which is why all of them are set again.
                if (s.bitpool != bitpool) {
                    sbc_reinit(&sbc, 0);
                    sbc.frequency = SBC_FREQ_44100;
                    sbc.mode = SBC_MODE_STEREO;
                    sbc.blocks = SBC_BLK_16;
                    sbc.subbands = SBC_SB_8;
                    sbc.allocation = SBC_AM_LOUDNESS;
                    sbc.endian = SBC_LE;
                    sbc.bitpool = static_cast<uint8_t>(s.bitpool);
                    bitpool = s.bitpool;
                }
                for (int64_t f = 0; f < s.frames; ++f) {
                    // 512 bytes are 128 stereo frames, the 16 x 8 samples per channel that one SBC
                    // frame encodes, or about 2.9 ms.
                    source_->next(pcm, sizeof pcm / 4);
                    ssize_t written = 0;
                    // Only a frame that was really encoded is put into the ring. The result of
                    // writePacket is not looked at: a packet that does not go in is lost and the
                    // pace stays the same.
                    if (sbc_encode(&sbc, pcm, sizeof pcm, frame, sizeof frame, &written) > 0 && written > 0)
                        ring.writePacket(frame, static_cast<uint32_t>(written));
                }
                // Counted from the previous deadline and not from now, so the time spent encoding
                // does not add up. After a delay the next rounds follow without sleeping until the
                // schedule is met again.
                next += std::chrono::microseconds(s.intervalUs);
            } else {
                source_->next(packet.data(), packet.size() / 4);
                ring.writePacket(packet.data(), static_cast<uint32_t>(packet.size()));
                next += std::chrono::milliseconds(options.intervalMs);
            }
            // One signal per round, sent after the round's packets are in the ring, so that the
            // reader finds them all when it wakes.
            service.signal(device, btaudio::kSignalData);
            std::this_thread::sleep_until(next);
        }
        sbc_finish(&sbc);
    }
    // Guards settings_, which the event handler writes and the thread reads.
    std::mutex m_;
    EncoderSettings settings_;
    std::shared_ptr<PcmSource> source_;
    std::atomic<bool> stop_{false};
    // Declared last: members are initialised in this order, so the lock, the settings, the source
    // and stop_ exist before run() can touch them.
    std::thread thread_;
};

// A hands-free device's voice once a SCO route is selected: its send ring gets raw bytes (the
// gateway's sender reads them by the over-the-air packet), 16-bit mono PCM for CVSD or 60-byte
// mSBC frames (H2 header, 57-byte frame, pad) for 16 kHz, every 7.5 ms; its receive ring is
// drained into `out` when one is given.
class VoiceFeeder {
  public:
    // Takes the file name by value, and the thread keeps its own copy; the service is held by
    // reference and must outlive the feeder.
    VoiceFeeder(btaudio::PluginService& service, uint64_t device, std::string out)
        : thread_([this, &service, device, out] { run(service, device, out); }) {}
    // The thread checks stop_ every 7.5 ms round, so this wait is normally short.
    ~VoiceFeeder() {
        stop_ = true;
        thread_.join();
    }
    // Takes effect with the next round. A rate other than 8000 or 16000, such as 0 for no route,
    // stops the sending while the receive ring is still drained.
    void setRate(int64_t rate) { rate_ = rate; }

  private:
    void run(btaudio::PluginService& service, uint64_t device, const std::string& out) {
        auto sendRegion = service.sendRegion(device);
        auto receiveRegion = service.receiveRegion(device);
        BT::AudioRingBuffer send, receive;
        // Either ring may be missing, so each direction is tried and served on its own.
        const bool sending = sendRegion && send.attach(sendRegion->data(), sendRegion->size());
        const bool receiving = receiveRegion && receive.attach(receiveRegion->data(), receiveRegion->size());
        std::ofstream file;
        // Opened for appending, so audio that is started again adds to the file instead of
        // replacing it.
        if (!out.empty()) file.open(out, std::ios::binary | std::ios::app);
        sbc_t msbc{};
        sbc_init_msbc(&msbc, 0);
        msbc.endian = SBC_LE;
        double phase = 0;
        uint8_t sequence = 0;
        auto next = std::chrono::steady_clock::now();
        while (!stop_) {
            // Read once per round: the number of samples, the step of the phase and the framing
            // must agree even if setRate is called meanwhile.
            const int64_t rate = rate_;
            if (sending && (rate == 8000 || rate == 16000)) {
                // 7.5 ms of samples.
                const size_t samples = rate == 8000 ? 60 : 120;
                // Two bytes per sample: 120 bytes at 8000 Hz and 240 at 16000 Hz, the latter being
                // exactly the 120 samples (15 blocks of 8 subbands) that one mSBC frame encodes.
                std::vector<uint8_t> pcm(samples * 2);
                for (size_t i = 0; i < samples; ++i) {
                    const auto v = static_cast<int16_t>(std::sin(phase) * 8000);
                    phase += 2 * M_PI * 440 / static_cast<double>(rate);
                    pcm[2 * i] = static_cast<uint8_t>(v & 0xFF);
                    pcm[2 * i + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
                }
                if (rate == 8000) {
                    // Plain bytes without packet framing, unlike ToneFeeder's writePacket.
                    send.write(pcm.data(), static_cast<uint32_t>(pcm.size()));
                } else {
                    // H2 synchronisation header: 0x01 and one of four sequence octets.
                    static const uint8_t kH2[4] = {0x08, 0x38, 0xC8, 0xF8};
                    // The remaining bytes start as 0, which also supplies the pad at the end. The
                    // counter's low two bits pick the octet, so the sequence runs 08, 38, C8, F8
                    // and stays in step when the counter wraps from 255 to 0.
                    uint8_t frame[60] = {0x01, kH2[sequence++ & 3]};
                    ssize_t written = 0;
                    // The 57 encoded bytes go behind the two header bytes: 2 + 57 + 1 makes 60. If
                    // encoding fails nothing is written, but the sequence has already moved on, as
                    // if a frame had been lost.
                    if (sbc_encode(&msbc, pcm.data(), pcm.size(), frame + 2, 57, &written) > 0)
                        send.write(frame, sizeof frame);
                }
                service.signal(device, btaudio::kSignalData);
            }
            if (receiving && file.is_open()) {
                // Read in pieces until the ring gives nothing more, so one round empties it even
                // when it holds more than 1024 bytes.
                uint8_t buffer[1024];
                while (uint32_t n = receive.read(buffer, sizeof buffer)) file.write(reinterpret_cast<char*>(buffer), n);
                // The process ends through _exit, which does not flush streams; what is not
                // flushed here would be missing from the file.
                file.flush();
            }
            // Counted from the previous deadline, so the average pace stays at one block every 7.5
            // ms.
            next += std::chrono::microseconds(7500);
            std::this_thread::sleep_until(next);
        }
        sbc_finish(&msbc);
    }
    // Starts at 0, so nothing is sent until a route has been selected.
    std::atomic<int64_t> rate_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A four-letter code as typed ("0" for none), padded with blanks.
int64_t typedCode(std::string c) {
    // A lone "0" means no code and gives the number 0, not the character.
    if (c == "0") return 0;
    // Also cuts longer input: "abc" becomes "abc " and "rcalx" becomes "rcal".
    c.resize(4, ' ');
    return btaudio::fourCharCode({c[0], c[1], c[2], c[3], 0});
}

// Whether the calls need the voice path: one is active, or an outgoing one is being placed
// (its caller hears the network's ringing).
bool voiceCallInProgress(const std::vector<platform::telephony::CallRecord>& calls) {
    // One matching call is enough; an empty list means that no voice path is needed.
    for (const auto& c : calls)
        if (c.status == platform::telephony::kCallStatusActive || c.status == platform::telephony::kCallStatusSending)
            return true;
    return false;
}

std::string hex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    // High half first, so 0x2E is written as "2e".
    for (size_t i = 0; i < n; ++i) s += {digits[p[i] >> 4], digits[p[i] & 15]};
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    platform::cli::Arguments args;
    if (auto end = kProgram.parseNoOperands(
            argc, argv, {{"--auto"}, {"--wav", true}, {"--ring", true}, {"--packet", true}, {"--interval", true}, {"--sco-out", true}, {"--no-close-answer"}, {"--follow-calls"}},
            args))
        return *end;
    // Made before any other thread, so that the stop signals reach only these: a stop removes
    // the served socket and ends the process at once, whatever audio is in flight.
    auto stops = platform::queue::createStopSignalSources(platform::queue::Queue::createSerial("audioplugin.stop"),
                                                          [](const char*) {
                                                              // _exit runs no destructors, so the bound socket has
                                                              // to be removed here or its path would stay behind.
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
    if (args.values.count("--wav")) {
        std::string why;
        // Loaded before the service starts, so a file that cannot be used ends the program with a
        // usage error instead of leaving devices without sound.
        options.wav = PcmSource::wav(args.value("--wav"), why);
        if (!options.wav) return kProgram.usageError("--wav: " + args.value("--wav") + " " + why);
    }
    if (args.values.count("--sco-out")) options.scoOut = args.value("--sco-out");
    if (args.values.count("--interval")) {
        if (auto end = kProgram.positiveNumber("--interval", args.value("--interval"), options.intervalMs)) return *end;
    }

    auto queue = platform::queue::Queue::createSerial("audioplugin");
    // Guards the maps below and inCall, which are used from the event queue, the call queue and
    // the main loop.
    std::mutex feedersMutex;
    std::map<uint64_t, std::unique_ptr<ToneFeeder>> feeders;
    std::map<uint64_t, std::unique_ptr<VoiceFeeder>> voices;
    // Hands-free devices and whether each said it has wide-band speech.
    std::map<uint64_t, bool> scoDevices;
    // The rate each hands-free device's route was last selected at (0: none). Kept apart from
    // its feeder, which exists only once the device's audio has started: a route selected before
    // then is the rate the feeder starts with.
    std::map<uint64_t, int64_t> scoRates;
    bool inCall = false;  // under feedersMutex, with --follow-calls
    // The lambdas below need the service, whose constructor in turn takes one of them. They go
    // through this pointer, which is set before the service is started.
    btaudio::PluginService* servicePointer = nullptr;
    // SelectScoDataSource to `device`; its voice feeder follows the rate (none for route 0).
    auto selectRoute = [&](uint64_t device, int64_t source, int64_t reason, int64_t rate) {
        Object args = Object::dictionary();
        args.set("kBTAudioMsgPropertyScoDataSource", Object::int64(source));
        args.set("kBTAudioMsgPropertyScoRouteReason", Object::int64(reason));
        args.set("kBTAudioMsgPropertyScoSampleRate", Object::int64(rate));
        // Sent before the lock is taken, so other threads do not wait on the map while the message
        // goes out.
        const bool ok = servicePointer->sendMessage(device, btaudio::kMsgSelectScoDataSource, args);
        std::lock_guard lock(feedersMutex);
        // Reason 0 takes the route away: the message still names the rate, but 0 is stored and the
        // feeder falls silent. The rate is stored even when the message could not be sent.
        scoRates[device] = reason == 0 ? 0 : rate;
        auto v = voices.find(device);
        if (v != voices.end()) v->second->setRate(scoRates[device]);
        return ok;
    };
    // The route the calls ask for, as the audio system chooses it.
    auto callRoute = [&](uint64_t device, bool call, bool wideBand) {
        // Chosen from the device's own word: 16000 leads to mSBC frames in its feeder and 8000 to
        // plain PCM.
        const int64_t rate = wideBand ? 16000 : 8000;
        // The source stays 'shci' in both directions; only the reason tells a call from its end.
        const int64_t reason = call ? typedCode("rcal") : 0;
        if (!selectRoute(device, typedCode("shci"), reason, rate))
            say("error route " + std::to_string(device));
        else
            say("route " + std::to_string(device) + " shci " + (call ? "rcal" : "0") + " " + std::to_string(rate));
    };
    btaudio::PluginService service(
        [&](const btaudio::PluginService::Event& e) {
            using Kind = btaudio::PluginService::Event::Kind;
            const std::string device = std::to_string(e.device);
            switch (e.kind) {
                case Kind::Published:
                    say("published " + device + " " + fourCC(e.type) + " " + tavelctl::toJson(e.properties));
                    // Recorded before audio starts and with or without --auto, because following
                    // the calls needs to know each hands-free device.
                    if (e.type == btaudio::kTransportSCO) {
                        std::lock_guard lock(feedersMutex);
                        // A device that does not say whether it has wide-band speech counts as not
                        // having it.
                        scoDevices[e.device] = e.properties.getBool("kBTAudioMsgPropertyWBSSupport").value_or(false);
                    }
                    // The rings must exist before a feeder is made, since its thread asks for them
                    // as soon as it starts. If this fails no feeder is created.
                    if (options.automatic && servicePointer->startAudio(e.device, options.ring, options.ring)) {
                        std::lock_guard lock(feedersMutex);
                        if (e.type == btaudio::kTransportSCO) {
                            auto& voice = voices[e.device];
                            voice = std::make_unique<VoiceFeeder>(*servicePointer, e.device, options.scoOut);
                            // The lookup adds a 0 when no route was selected yet, which keeps the
                            // new feeder quiet.
                            voice->setRate(scoRates[e.device]);
                        } else
                            feeders[e.device] =
                                std::make_unique<ToneFeeder>(*servicePointer, e.device, options, e.properties);
                    }
                    if (e.type == btaudio::kTransportSCO) {
                        // Copied out under the lock and used after it is released: callRoute ends
                        // in selectRoute, which takes the same mutex, and locking it twice on one
                        // thread would hang.
                        bool call = false, wideBand = false;
                        {
                            std::lock_guard lock(feedersMutex);
                            call = inCall;
                            wideBand = scoDevices[e.device];
                        }
                        // A unit that comes during a call gets the call's voice.
                        if (call) callRoute(e.device, true, wideBand);
                    }
                    break;
                case Kind::PropertyChanged: {
                    say("property " + device + " " + tavelctl::toJson(e.properties));
                    std::lock_guard lock(feedersMutex);
                    // Only devices already known as hands-free are updated, so a property of
                    // another device does not add it to the map.
                    if (auto wbs = e.properties.getBool("kBTAudioMsgPropertyWBSSupport"); wbs && scoDevices.count(e.device))
                        scoDevices[e.device] = *wbs;
                    auto it = feeders.find(e.device);
                    // Only tone feeders take encoder settings; a voice feeder depends on the
                    // route's rate alone.
                    if (it != feeders.end()) it->second->update(e.properties);
                    break;
                }
                case Kind::CloseRequested: say("close " + device); break;
                case Kind::TransportReady: say("transport-ready " + device); break;
                case Kind::Gone: {
                    // Moved out of the maps under the lock but destroyed only at the end of this
                    // block. Their destructors join threads that may sleep up to an interval, and
                    // waiting for that under the lock would hold up the other users of the maps.
                    std::unique_ptr<ToneFeeder> feeder;
                    std::unique_ptr<VoiceFeeder> voice;
                    {
                        std::lock_guard lock(feedersMutex);
                        auto it = feeders.find(e.device);
                        if (it != feeders.end()) feeder = std::move(it->second), feeders.erase(it);
                        auto v = voices.find(e.device);
                        if (v != voices.end()) voice = std::move(v->second), voices.erase(v);
                        scoDevices.erase(e.device);
                        scoRates.erase(e.device);
                    }
                    say("gone " + device);
                    break;
                }
                case Kind::Unexpected: say("unexpected " + device + " " + btaudio::messageName(e.id)); break;
            }
        },
        queue);
    // Must come before start(): events may arrive from then on, and the handler uses this pointer.
    servicePointer = &service;
    // Set before serving begins, so that it already holds for the first Close.
    service.setAnswerClose(!args.has("--no-close-answer"));
    std::string error;
    if (!service.start(&error)) return kProgram.failure("cannot serve " + std::string(btaudio::kServiceName) + ": " + error);
    say("ready");

    // The audio system follows the calls: a call's voice goes to the hands-free devices.
    auto callQueue = platform::queue::Queue::createSerial("audioplugin.calls");
    std::unique_ptr<platform::telephony::CallCenter> calls;
    // Acts only when the state changes between call and no call: a second call beginning during
    // the first sends no new route.
    auto followCalls = [&] {
        auto list = calls->currentCalls();
        if (!list) return;  // the service is away: keep the route until it answers
        const bool now = voiceCallInProgress(*list);
        std::map<uint64_t, bool> devices;
        {
            std::lock_guard lock(feedersMutex);
            if (now == inCall) return;
            // The state is set and the devices copied under one lock. A device published at the
            // same moment is either in the copy or finds inCall already set in the Published case,
            // so it cannot miss the call.
            inCall = now;
            devices = scoDevices;
        }
        // Runs on the copy with the lock released, because callRoute takes it again for every
        // device.
        for (const auto& [d, wideBand] : devices) callRoute(d, now, wideBand);
    };
    if (args.has("--follow-calls")) {
        calls = std::make_unique<platform::telephony::CallCenter>(callQueue, [&](const std::string&) { followCalls(); });
        // Looks once at the calls that were already there at the start, on the same queue that was
        // given to the CallCenter.
        callQueue->async(followCalls);
    }

    std::string line;
    bool quit = false;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string verb;
        uint64_t device = 0;
        // A blank line has no verb and is passed over without an answer.
        if (!(in >> verb)) continue;
        if (verb == "quit") {
            quit = true;
            break;
        }
        in >> device;
        bool ok = true;
        if (verb == "start") {
            // A size that is not given stays 0, which leaves that ring out.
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
            // Without a readable count one packet is sent. The value must be set again because a
            // failed conversion stores 0.
            if (!(in >> count)) count = 1;
            auto region = service.sendRegion(device);
            BT::AudioRingBuffer ring;
            // Attached anew for each command, so it works on the device's present ring; without
            // one the loop below does not run.
            ok = region && ring.attach(region->data(), region->size());
            std::vector<uint8_t> payload(length);
            for (uint32_t n = 0; ok && n < count; ++n) {
                // Byte i of packet n is n + i modulo 256, so packets can be told apart at the
                // other end: packet 1 of length 3 is 01 02 03.
                for (uint32_t i = 0; i < length; ++i) payload[i] = static_cast<uint8_t>(n + i);
                // A packet that does not fit returns 0 and is not counted, so "wrote" can show
                // fewer than were asked for while the command still answers ok.
                if (ring.writePacket(payload.data(), length) != 0) ++written;
                service.signal(device, btaudio::kSignalData);
            }
            if (ok) say("wrote " + std::to_string(device) + " " + std::to_string(written));
        } else if (verb == "sco") {
            std::string source, reason;
            int64_t rate = 0;
            in >> source >> reason >> rate;
            // Goes through selectRoute like the automatic choice, so a running voice feeder
            // follows: "sco 5 shci rcal 16000" starts mSBC frames for device 5, and a reason of 0
            // silences it.
            ok = selectRoute(device, typedCode(source), typedCode(reason), rate);
        } else if (verb == "signal") {
            std::string code;
            in >> code;
            // Padded or cut to four characters; here "0" is not special and becomes the character
            // 0 with three blanks.
            code.resize(4, ' ');
            ok = service.signal(device, btaudio::fourCharCode({code[0], code[1], code[2], code[3], 0}));
        } else if (verb == "read") {
            auto region = service.receiveRegion(device);
            BT::AudioRingBuffer ring;
            ok = region && ring.attach(region->data(), region->size());
            if (ok) {
                std::vector<uint8_t> packet(0xFFFF);
                uint32_t n = ring.readPacket(packet.data(), static_cast<uint32_t>(packet.size()));
                // An empty ring shows as a length of 0 with no digits after it.
                say("read " + std::to_string(device) + " " + std::to_string(n) + " " + hex(packet.data(), n));
            }
        } else if (verb == "property" || verb == "command") {
            // The two verbs differ only in the message number: "property" has a fixed one and
            // "command" reads its own first.
            int64_t number = btaudio::kMsgPropertyChanged;
            if (verb == "command") in >> number;
            std::string json;
            // Takes the rest of the line, since the JSON itself may contain blanks.
            std::getline(in, json);
            Object entries = Object::dictionary();
            // With nothing but blanks left, the message goes out with an empty dictionary.
            if (json.find_first_not_of(' ') != std::string::npos) {
                std::string why;
                auto parsed = tavelctl::parseJson(json, why);
                if (!parsed) {
                    say("error not JSON: " + why);
                    // The error line above is the whole answer, so the ok or error line at the end
                    // of the loop is skipped.
                    continue;
                }
                entries = *parsed;
            }
            ok = service.sendMessage(device, number, entries);
        } else {
            say("error unknown command " + verb);
            continue;
        }
        // Closes every command that got this far with one line, which lets a script wait for it
        // before sending the next.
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
