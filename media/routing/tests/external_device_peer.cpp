// An external device's own process for tests: serves the device transport under the name given
// by "serve NAME" on standard input, prints each request it gets as one line, and sends the
// events that later input lines ask for to every host connected to it.
//
// It is also a remote: "browse" finds the daemon's streaming service ("found SOCKET" or
// "none"), "connect" connects to it ("connect PORT" to a TCP port on 127.0.0.1), "send TYPE
// [IDENTIFIER]" and "deviceinfo NAME" send protocol frames ("generic KEY|- DATA ID" a generic
// message, "command N ID [HEX]" a remote-control command, with those bytes as its options),
// "close" ends the connection; every frame received prints as "frame type=T identifier=I
// error=E payload=N", and the end of the connection as "disconnected E". "close" first waits
// (up to 10 s) until what was sent has left. "subscribe NOWPLAYING VOLUME ID" sends client
// updates config (0|1 each), "getvolume [UID]" and "setvolume VOLUME [UID]" ask for a volume
// (identifier "vol"), and "await TYPE" waits (up to 10 s) for a frame of that type ("got TYPE"
// or "timeout TYPE"). "setting NAME 0|1" sets one of the daemon's external-device switches in
// the root's user settings (deviceSupportsExternalRemoteControl, shouldInitializeGenericLumoskService,
// shouldInitializeTelevisionLumoskService), for scripts/run before it starts the daemon.
// A remote of the network service: "find [NAME]" asks the root's mDNS responder (its address
// and port as the "com.zelko.dnssd" preferences give them) for the "_sonivo-remote._tcp"
// instance named NAME (the rest of the line; with none, the first it answers) and prints
// "found NAME ADDRESS PORT" or "none"; "connect secure" connects to the port found, encrypted;
// there "deviceinfo NAME [BUNDLE VERSION]" names this remote by its pairing identifier, "pair"
// runs pair setup (the device shows a PIN: "pin?"; "pin NNNN" types it) and "verify" checks an
// earlier pairing, each ending "paired" or "pairing failed E" (deviceinfo there prints
// "identifier ID"); once paired every frame it sends is sealed. "button PAGE USAGE 0|1" sends a
// key, "touchpad" registers a touch surface and "touch X Y PHASE" touches it. A state frame
// (type 4) also prints "state playback=P queue=[item,...]", an item with artwork marked "(art)".
// "deviceupdate NAME [BUNDLE VERSION]" sends the device info as an update (37, identifier
// "update"); "queue ID LOCATION LENGTH [BUNDLE]" asks for the playback queue (32) of the active
// player, or of the app BUNDLE, under identifier ID; "lyrics TOKEN [end]" sends a lyrics event
// (44) that starts, or with "end" ends.
// "microphone NAME" registers a voice-input device (identifier "voice"; its answer also prints
// "voicedevice id=N error=E") and "voice HEX TIME GAIN" sends it audio ("voicefill COUNT SIZE"
// COUNT packets of SIZE bytes each, "deviceinfos COUNT NAME" COUNT device infos, each then
// printing "filled N" with the number sent); the input mode the
// daemon sets prints as "inputmode M".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "media/client/SVExternalClientConnection.h"
#include "media/client/SVHIDTouchEvent.h"
#include "media/client/SVLyricsEvent.h"
#include "media/client/SVPairedDevice.h"
#include "media/client/SVRemotePairingClient.h"
#include "media/client/SVUserSettings.h"
#include "media/client/SVValues.h"
#include "media/client/SVVirtualVoiceInputDevice.h"
#include "media/routing/SVAVRoutingDiscoverySession.h"
#include "media/routing/SVDLocalExternalDeviceRemoteServer.h"
#include "platform/cli/CommandLine.h"
#include "platform/dnssd/DnsMessage.h"
#include "platform/dnssd/NetService.h"
#include "platform/paths/paths.h"
#include "platform/tavel/ObjectConnection.h"
#include "platform/tavel/Socket.h"

using platform::Value;
using platform::tavel::Arguments;
using platform::tavel::ObjectConnection;
using platform::tavel::ReplyBlock;
namespace T = SVAVExternalDeviceTransport;

namespace {
std::mutex outputLock;
std::mutex hostsLock;
std::vector<std::weak_ptr<ObjectConnection>> hosts;
uint64_t connectAnswer = 2;

void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(outputLock);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// "0a1b..." as bytes.
std::string bytesOfHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    return bytes;
}

std::string text(const platform::Value& v) {
    if (const std::string* s = v.asString()) return *s;
    if (const auto* d = v.asData()) return std::string(d->begin(), d->end());
    if (v.isNull()) return "-";
    if (auto n = v.asDouble(); n && !v.isInteger()) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g", *n);
        return buf;
    }
    return v.description();
}

void toHosts(const char* selector, Arguments args) {
    std::lock_guard<std::mutex> lock(hostsLock);
    for (const auto& w : hosts)
        if (auto c = w.lock()) c->remoteObjectProxy()->invoke(selector, args);
}

bool serve(const std::string& name) {
    std::string error;
    auto listener = platform::tavel::ObjectListener::createServiceListener(name, &error);
    if (!listener) {
        say("error " + error);
        return false;
    }
    listener->setDelegate([](platform::tavel::ObjectListener&, const std::shared_ptr<ObjectConnection>& c) {
        c->setExportedInterface(T::deviceInterface());
        c->setRemoteObjectInterface(T::hostInterface());
        auto table = std::make_shared<platform::tavel::MethodTable>();
        auto line = [](std::string head) {
            return [head](Arguments a, ReplyBlock) {
                std::string l = head;
                for (const auto& v : a) l += " " + text(v);
                say(l);
            };
        };
        table->on(T::kConnect,
                  [](Arguments a, ReplyBlock reply) {
                      say("connect " + text(a[0]));
                      reply({Value(connectAnswer)});
                  })
            .on(T::kDisconnect, line("disconnect"))
            .on(T::kUnpair, line("unpair"))
            .on(T::kVolume, [](Arguments, ReplyBlock reply) { reply({Value(0.25), Value()}); })
            .on(T::kOutputDeviceVolume,
                [](Arguments a, ReplyBlock reply) {
                    say("volume-of " + text(a[0]));
                    reply({Value(0.5), Value()});
                })
            .on(T::kSetVolume,
                [](Arguments a, ReplyBlock reply) {
                    say("setvolume " + text(a[0]));
                    reply({Value()});
                })
            .on(T::kSetOutputDeviceVolume,
                [](Arguments a, ReplyBlock reply) {
                    say("setvolume " + text(a[0]) + " " + text(a[1]));
                    reply({Value()});
                })
            .on(T::kModifyOutputContext,
                [](Arguments a, ReplyBlock reply) {
                    std::string l = "context " + text(a[0]);
                    for (size_t i = 1; i < 4; ++i) {
                        l += " [";
                        if (const auto* items = a[i].asArray())
                            for (const auto& item : *items) l += text(item) + ",";
                        l += "]";
                    }
                    say(l);
                    reply({Value()});
                })
            .on(T::kSendCustomData, line("custom"))
            .on(T::kPing,
                [](Arguments a, ReplyBlock reply) {
                    say("ping " + text(a[0]));
                    reply({Value("pong")});
                })
            .on(T::kSetConnectionRecoveryBehavior, line("recovery"))
            .on(T::kSetWantsNowPlayingNotifications, line("wants-nowplaying"))
            .on(T::kSetWantsVolumeNotifications, line("wants-volume"));
        c->setExportedObject(table);
        {
            std::lock_guard<std::mutex> lock(hostsLock);
            hosts.push_back(c);
        }
        c->resume();
        say("host");
        return true;
    });
    listener->resume();
    // Kept for the process's life.
    static auto keep = listener;
    return true;
}
std::mutex framesLock;
std::condition_variable framesChanged;
std::vector<uint32_t> frameTypes;

std::shared_ptr<SVRemotePairingClient> pairing;
std::atomic<bool> sealed{false};
// What the pairing step waited for came: the PIN is asked for, or the attempt ended.
std::mutex pairingLock;
std::condition_variable pairingChanged;
bool pinAsked = false, pairingDone = false;

void pairingEvent(bool& flag) {
    {
        std::lock_guard<std::mutex> lock(pairingLock);
        flag = true;
    }
    pairingChanged.notify_all();
}
// Waits (up to 30 s) until the PIN is asked for (`orPin`) or the attempt ended.
void awaitPairing(bool orPin) {
    std::unique_lock<std::mutex> lock(pairingLock);
    if (!pairingChanged.wait_for(lock, std::chrono::seconds(30), [&] { return pairingDone || (orPin && pinAsked); }))
        say("timeout pairing");
}

void sayState(const SVProtocolMessage& m) {
    sonivo::protocol::SetState state;
    if (!m.decode(state)) return;
    std::string line = "state playback=" + (state.has_playback_state() ? std::to_string(state.playback_state()) : "-");
    if (state.has_playback_queue()) {
        line += " queue=[";
        auto queue = SVPlaybackQueue::fromExternalRepresentation(
            std::vector<uint8_t>(state.playback_queue().begin(), state.playback_queue().end()));
        bool first = true;
        for (const auto& item : queue ? queue->contentItems : std::vector<SVContentItem>{}) {
            line += (first ? "" : ",") + item.identifier + (item.artworkData ? "(art)" : "");
            first = false;
        }
        line += "]";
    }
    say(line);
}

struct RemoteDelegate : SVExternalClientConnectionDelegate {
    void clientConnectionDidReceiveMessage(SVExternalClientConnection&, const SVProtocolMessage& m) override {
        if (auto p = pairing; p && p->handleMessage(m)) return;
        {
            std::lock_guard<std::mutex> lock(framesLock);
            frameTypes.push_back(m.type);
        }
        framesChanged.notify_all();
        say("frame type=" + std::to_string(m.type) + " identifier=" + m.identifier +
            " error=" + std::to_string(m.error) + " payload=" + std::to_string(m.payload.size()));
        if (m.type == kSVProtocolMessageTypeSetState) sayState(m);
        if (m.type == kSVProtocolMessageTypeRegisterVoiceInputDeviceResponse) {
            sonivo::protocol::RegisterVoiceInputDeviceResponse response;
            if (m.decode(response))
                say("voicedevice id=" + std::to_string(response.device_identifier()) +
                    " error=" + std::to_string(response.error_code()));
        }
        if (m.type == kSVProtocolMessageTypeRegisterForGameControllerEvents) {
            sonivo::protocol::RegisterForGameControllerEvents events;
            if (m.decode(events)) say("inputmode " + std::to_string(events.input_mode()));
        }
    }
    void clientConnectionDidDisconnect(SVExternalClientConnection&, int64_t error) override {
        say("disconnected " + std::to_string(error));
    }
};

std::unique_ptr<SVRunLoopThread> remoteThread;
std::shared_ptr<SVExternalClientConnection> remote;
auto remoteDelegate = std::make_shared<RemoteDelegate>();

// The streaming service's socket below the root; "" when the daemon does not serve it.
std::string browse() {
    std::string path = platform::paths::resolve(SVDLocalExternalDeviceRemoteServer::kServiceSocketPath);
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) ? path : std::string();
}

const SVPairingStore kStore{"remote", false};
unsigned foundPort = 0;
std::string foundAddress = "127.0.0.1";  // the responder's: the service listens there too
std::string foundIdentity;               // the device's pairing identity, from the TXT record
bool secure = false;

// One unicast mDNS query for the service's PTRs, asked again while the instance is not among
// them (it may still be probing); the answer's SRV names the port and its TXT the device's
// pairing identity. An empty `wanted` takes the first instance.
void find(const std::string& wanted) {
    namespace dns = platform::dnssd;
    const std::string type = "_sonivo-remote._tcp.local.";
    foundPort = 0;
    foundIdentity.clear();
    auto config = dns::Configuration::load();
    foundAddress = config.unicastAddress;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(config.port);
    if (::inet_pton(AF_INET, config.unicastAddress.c_str(), &to.sin_addr) != 1)
        return say("error not an IPv4 address: " + config.unicastAddress);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return say("error no socket");
    dns::MessageWriter writer(0, 0);
    writer.addQuestion({type, dns::kTypePTR, dns::kClassIN, true});
    auto packet = writer.finish();
    std::string name;
    for (int attempt = 0; attempt < 5 && foundPort == 0; ++attempt) {
        ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        std::vector<uint8_t> buffer(dns::kMaxPacket);
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) continue;
        auto message = dns::parseMessage(buffer.data(), static_cast<size_t>(n));
        if (!message || !message->isResponse()) continue;
        std::vector<dns::Record> records = message->answers;
        records.insert(records.end(), message->additionals.begin(), message->additionals.end());
        for (const auto& r : records) {
            if (r.type != dns::kTypePTR || !name.empty() || !dns::sameName(r.name, type)) continue;
            if (wanted.empty() || dns::sameName(r.target, dns::joinLabels({wanted}) + type)) name = r.target;
        }
        for (const auto& r : records) {
            if (!dns::sameName(r.name, name)) continue;
            if (r.type == dns::kTypeSRV) foundPort = r.port;
            if (r.type == dns::kTypeTXT)
                if (auto entries = dns::dictionaryFromTXTRecordData(r.rdata))
                    for (const auto& [key, value] : *entries)
                        if (key == "LocalReceiverPairingIdentity") foundIdentity.assign(value.begin(), value.end());
        }
    }
    ::close(fd);
    if (foundPort == 0) return say("none");
    auto labels = dns::splitName(name);
    say("found " + (labels && !labels->empty() ? labels->front() : name) + " " + foundAddress + " " +
        std::to_string(foundPort));
}

// The streaming service's socket without a port, the network service's port found when
// secure, or a TCP port on 127.0.0.1.
void connectRemote(unsigned port) {
    std::string error;
    platform::streams::StreamPair pair;
    std::string where;
    if (port == 0 && !secure) {
        where = browse();
        if (where.empty()) return say("error no service");
        int fd = platform::tavel::socket::connectTo(where);
        if (fd < 0) return say("error cannot connect to " + where + ": " + std::strerror(errno));
        pair = platform::streams::StreamPair::withSocket(fd);
    } else {
        if (port == 0) port = foundPort;
        if (port == 0 || port > 65535) return say("error no service");
        where = std::to_string(port);
        pair = platform::streams::StreamPair::toHost(secure ? foundAddress : "127.0.0.1",
                                                     static_cast<uint16_t>(port), error);
    }
    if (!pair) return say("error " + error);
    if (!remoteThread) remoteThread = std::make_unique<SVRunLoopThread>("peer.streams");
    remote = std::make_shared<SVExternalClientConnection>(std::move(pair), remoteThread->loop());
    remote->setCryptoEnabled(secure);
    remote->setDelegate(remoteDelegate);
    sealed = false;
    pairing.reset();
    say(remote->start() ? "connected " + where : std::string("error not started"));
}

bool sendQuietly(SVProtocolMessage message) {
    if (!remote) return false;
    if (sealed) message.encryptionType = kSVProtocolEncryptionTypeSession;
    return remote->sendMessage(std::move(message));
}

void sendRemote(SVProtocolMessage message) {
    if (!remote) return say("error not connected");
    say(sendQuietly(std::move(message)) ? "sent" : "error not sent");
}
}  // namespace

int main(int argc, char** argv) {
    const platform::cli::Program program(
        "sonivo_external_device_peer",
        "usage: sonivo_external_device_peer\n"
        "  An external device's own process: takes commands on standard input, one a line (serve\n"
        "  NAME, answer, state, name, browse, connect [PORT], send TYPE [IDENTIFIER], deviceinfo\n"
        "  NAME, close, subscribe, getvolume, setvolume, await TYPE, setting NAME 0|1, ...; the\n"
        "  comment at the top of its source tells them all) and prints one line for each result.\n"
        "Exit status: 0 at the end of its input, 2 bad usage.\n");
    platform::cli::Arguments parsed;
    if (auto end = program.parseNoOperands(argc, argv, {}, parsed)) return *end;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "serve") {
            std::string name;
            in >> name;
            if (serve(name)) say("ready");
        } else if (command == "answer") {
            in >> connectAnswer;
            say("ok");
        } else if (command == "state") {
            uint64_t state = 0;
            in >> state;
            toHosts(T::kConnectionStateDidChange, {Value(state), Value()});
        } else if (command == "name") {
            std::string name;
            in >> name;
            toHosts(T::kNameDidChange, {Value(name)});
        } else if (command == "custom") {
            std::string name, body;
            in >> name >> body;
            toHosts(T::kDidReceiveCustomData, {Value::data(body), Value(name)});
        } else if (command == "browse") {
            std::string path = browse();
            say(path.empty() ? std::string("none") : "found " + path);
        } else if (command == "find") {
            std::string name;
            std::getline(in >> std::ws, name);
            find(name);
        } else if (command == "connect") {
            std::string how;
            in >> how;
            secure = how == "secure";
            connectRemote(secure ? 0 : static_cast<unsigned>(std::strtoul(how.c_str(), nullptr, 10)));
        } else if (command == "pair" || command == "verify") {
            if (!remote) {
                say("error not connected");
                continue;
            }
            SVPairedDevice device;
            device.localReceiverPairingIdentity = foundIdentity;
            {
                std::lock_guard<std::mutex> lock(pairingLock);
                pinAsked = pairingDone = false;
            }
            pairing = std::make_shared<SVRemotePairingClient>(remote, device, kStore);
            pairing->start(
                command == "pair", false,
                [] {
                    say("pin?");
                    pairingEvent(pinAsked);
                },
                [](const std::optional<platform::Error>& error) {
                    if (error) {
                        say("pairing failed " + std::to_string(error->code()));
                    } else {
                        sealed = true;
                        say("paired");
                    }
                    pairingEvent(pairingDone);
                });
            awaitPairing(true);
        } else if (command == "pin") {
            std::string pin;
            in >> pin;
            if (!pairing) {
                say("error not pairing");
                continue;
            }
            pairing->setPin(pin);
            awaitPairing(false);
        } else if (command == "button") {
            uint32_t page = 0, usage = 0;
            int down = 0;
            in >> page >> usage >> down;
            sonivo::protocol::ButtonEvent button;
            button.set_usage_page(page);
            button.set_usage(usage);
            button.set_down(down != 0);
            sendRemote(SVProtocolMessage(kSVProtocolMessageTypeButtonEvent, button));
        } else if (command == "touchpad") {
            sonivo::protocol::RegisterHIDDevice hid;
            hid.set_screen_width(1000);
            hid.set_screen_height(1000);
            sendRemote(SVProtocolMessage(kSVProtocolMessageTypeRegisterHIDDevice, hid, "hid"));
        } else if (command == "touch") {
            SVHIDTouchEvent event;
            in >> event.point.x >> event.point.y >> event.phase;
            event.finger = 1;
            auto data = SVHIDTouchEventData(event);
            sonivo::protocol::TouchEvent touch;
            touch.set_device_identifier(1);
            touch.set_event(std::string(data.begin(), data.end()));
            sendRemote(SVProtocolMessage(kSVProtocolMessageTypeTouchEvent, touch));
        } else if (command == "microphone") {
            SVVirtualVoiceInputDeviceDescriptor descriptor;
            std::string name;
            std::getline(in >> std::ws, name);
            descriptor.name = name;
            descriptor.sampleRate = 16000;
            auto bytes = descriptor.externalRepresentation();
            sonivo::protocol::RegisterVoiceInputDevice registration;
            registration.set_descriptor(std::string(bytes.begin(), bytes.end()));
            sendRemote(
                SVProtocolMessage(kSVProtocolMessageTypeRegisterVoiceInputDevice, registration, "voice"));
        } else if (command == "voice") {
            std::string hex;
            sonivo::protocol::VoiceInputAudio audio;
            uint64_t time = 0;
            float gain = 0;
            in >> hex >> time >> gain;
            audio.set_audio(bytesOfHex(hex));
            audio.set_time(time);
            audio.set_gain(gain);
            sendRemote(SVProtocolMessage(kSVProtocolMessageTypeVoiceInputAudio, audio));
        } else if (command == "voicefill") {
            size_t count = 0, size = 0;
            in >> count >> size;
            sonivo::protocol::VoiceInputAudio audio;
            audio.set_audio(std::string(size, '\x5a'));
            size_t sent = 0;
            for (size_t i = 0; i < count; ++i) {
                audio.set_time(i);
                sent += sendQuietly(SVProtocolMessage(kSVProtocolMessageTypeVoiceInputAudio, audio));
            }
            say("filled " + std::to_string(sent));
        } else if (command == "deviceinfos") {
            size_t count = 0;
            std::string name;
            in >> count >> name;
            SVPairedDevice device;
            device.name = name;
            device.protocolVersion = 1;
            if (secure) device.identifier = SVRemotePairingClient::localIdentifier(kStore);
            sonivo::protocol::DeviceInfo info;
            SVPairedDeviceToProtocol(device, info);
            size_t sent = 0;
            for (size_t i = 0; i < count; ++i)
                sent += sendQuietly(SVProtocolMessage(kSVProtocolMessageTypeDeviceInfo, info, "info"));
            say("filled " + std::to_string(sent));
        } else if (command == "send") {
            SVProtocolMessage message;
            in >> message.type >> message.identifier;
            sendRemote(std::move(message));
        } else if (command == "generic") {
            std::string key, data, identifier;
            in >> key >> data >> identifier;
            sonivo::protocol::GenericMessage generic;
            generic.set_key(key == "-" ? "" : key);
            generic.set_data(data);
            sendRemote(SVProtocolMessage(kSVProtocolMessageTypeGenericMessage, generic, identifier));
        } else if (command == "command") {
            uint32_t type = 0;
            std::string identifier, options;
            in >> type >> identifier >> options;
            sonivo::protocol::SendCommand send;
            send.set_command(type);
            send.set_options(bytesOfHex(options));
            sendRemote(SVProtocolMessage(kSVProtocolMessageTypeSendCommand, send, identifier));
        } else if (command == "subscribe") {
            int nowPlaying = 0, volume = 0;
            std::string identifier;
            in >> nowPlaying >> volume >> identifier;
            sonivo::protocol::ClientUpdatesConfig config;
            config.set_now_playing_updates(nowPlaying != 0);
            config.set_volume_updates(volume != 0);
            sendRemote(SVProtocolMessage(kSVProtocolMessageTypeClientUpdatesConfig, config, identifier));
        } else if (command == "getvolume") {
            std::string uid;
            sonivo::protocol::GetVolume get;
            if (in >> uid) get.set_output_device_uid(uid);
            sendRemote(SVProtocolMessage(kSVProtocolMessageTypeGetVolume, get, "vol"));
        } else if (command == "setvolume") {
            std::string number, uid;
            in >> number;
            sonivo::protocol::SetVolume set;
            set.set_volume(std::strtof(number.c_str(), nullptr));
            if (in >> uid) set.set_output_device_uid(uid);
            sendRemote(SVProtocolMessage(kSVProtocolMessageTypeSetVolume, set, "vol"));
        } else if (command == "await") {
            uint32_t type = 0;
            in >> type;
            std::unique_lock<std::mutex> lock(framesLock);
            bool got = framesChanged.wait_for(lock, std::chrono::seconds(10), [&] {
                return std::find(frameTypes.begin(), frameTypes.end(), type) != frameTypes.end();
            });
            lock.unlock();
            say((got ? "got " : "timeout ") + std::to_string(type));
        } else if (command == "deviceinfo" || command == "deviceupdate") {
            SVPairedDevice device;
            std::string name, bundle, version;
            in >> name >> bundle >> version;
            device.name = name;
            device.protocolVersion = 1;
            if (!bundle.empty()) device.bundleIdentifier = bundle;
            if (!version.empty()) device.bundleVersion = version;
            if (secure) {
                device.identifier = SVRemotePairingClient::localIdentifier(kStore);
                say("identifier " + device.identifier.value_or("-"));
            }
            sonivo::protocol::DeviceInfo info;
            SVPairedDeviceToProtocol(device, info);
            const bool update = command == "deviceupdate";
            sendRemote(SVProtocolMessage(
                update ? kSVProtocolMessageTypeDeviceInfoUpdate : kSVProtocolMessageTypeDeviceInfo, info,
                update ? "update" : "info"));
        } else if (command == "queue") {
            std::string identifier, bundle;
            SVPlaybackQueueRequest request;
            in >> identifier >> request.location >> request.length >> bundle;
            request.requestIdentifier = identifier;
            sonivo::protocol::PlaybackQueueRequest asked;
            auto bytes = request.externalRepresentation();
            asked.set_request(std::string(bytes.begin(), bytes.end()));
            if (!bundle.empty()) {
                SVPlayerPath path;
                path.client = SVNowPlayingClientRecord{};
                path.client->bundleIdentifier = bundle;
                auto pathBytes = path.externalRepresentation();
                asked.set_player_path(std::string(pathBytes.begin(), pathBytes.end()));
            }
            sendRemote(SVProtocolMessage(kSVProtocolMessageTypePlaybackQueueRequest, asked, identifier));
        } else if (command == "lyrics") {
            std::string token, end;
            in >> token >> end;
            SVLyricsEvent event;
            event.tokenIdentifier = token;
            event.startDate = 1000;
            if (end == "end") event.endDate = 2000;
            sonivo::protocol::LyricsEvent lyrics;
            event.toProtocol(lyrics);
            sendRemote(SVProtocolMessage(kSVProtocolMessageTypeLyricsEvent, lyrics, token));
        } else if (command == "setting") {
            std::string name;
            int value = 0;
            in >> name >> value;
            auto& settings = SVUserSettings::currentSettings();
            if (name == "deviceSupportsExternalRemoteControl") settings.setDeviceSupportsExternalRemoteControl(value);
            else if (name == "shouldInitializeGenericLumoskService") settings.setShouldInitializeGenericLumoskService(value);
            else if (name == "shouldInitializeTelevisionLumoskService")
                settings.setShouldInitializeTelevisionLumoskService(value);
            else {
                say("error unknown setting " + name);
                continue;
            }
            say("ok");
        } else if (command == "close") {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (remote && remote->isConnected() && remote->queuedOutputBytes() > 0 &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (remote) remote->close();
            remote.reset();
            pairing.reset();
            sealed = false;
            say("closed");
        } else if (command == "volume") {
            std::string number, endpoint, outputDevice;
            in >> number >> endpoint >> outputDevice;
            double volume = std::strtod(number.c_str(), nullptr);  // "nan" and "inf" too
            toHosts(T::kVolumeDidChange, {Value(volume), Value(endpoint), Value(outputDevice)});
        }
    }
    if (remote) remote->close();
    remote.reset();
    pairing.reset();
    remoteThread.reset();
    return 0;
}
