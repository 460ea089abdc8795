/*
 * Plays one end of an RFCOMM serial link for tests, with its state in the single global peer.
 * Connect and accept both end in onConnected, which raises up and starts the write queue. Outgoing
 * bytes are cut into frames, queued in tx and moved one at a time through inFlight by pump, which
 * runs again from each write confirmation. Incoming bytes and link changes leave as text lines
 * through the sink. servePeerVerb maps command words onto these functions and turns their status
 * into an answer line.
 */
#include "testing/stack/spp_peer.h"

#include <cstdio>
#include <deque>
#include <utility>

#include "stack/profiles/rfcomm.h"

namespace spppeer {
namespace {

// Serves both as the frame size given to RFCOMM and as the cut size in send, so a queued chunk
// fits one write.
constexpr OI_UINT16 kFrameSize = 1007;

struct Peer {
    std::function<void(const std::string&)> sink;
    OI_UINT8 serverChannel = 0;
    OI_RFCOMM_LINK_HANDLE link = 0;
    bool connecting = false;
    bool up = false;
    bool counting = false;
    // Grows whether or not counting is on and survives a disconnect; only reset() takes it back to
    // 0.
    size_t received = 0;
    std::deque<std::vector<OI_BYTE>> tx;
    // Owns the bytes RFCOMM is still reading, so it must stay unchanged until onWriteCfm. Being
    // non-empty is also the mark that a write is running.
    std::vector<OI_BYTE> inFlight;
};
Peer peer;

void event(const std::string& line) {
    if (peer.sink) peer.sink(line);
}

std::string hex(const OI_BYTE* data, size_t n) {
    std::string out;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", data[i]);
        out += b;
    }
    return out;
}

void pump();

void onWriteCfm(OI_RFCOMM_LINK_HANDLE, const OI_BYTE*, OI_UINT16 length, OI_STATUS status) {
    peer.inFlight.clear();
    event("spp sent " + std::to_string(length) + " " + std::to_string(status));
    pump();
}

void pump() {
    // Queued chunks are never empty, because send refuses empty input, so an empty inFlight
    // reliably means no write is running.
    if (!peer.inFlight.empty() || peer.tx.empty() || !peer.up) return;
    peer.inFlight = std::move(peer.tx.front());
    peer.tx.pop_front();
    OI_STATUS s = OI_RFCOMM_Write(onWriteCfm, peer.link, peer.inFlight.data(),
                                  static_cast<OI_UINT16>(peer.inFlight.size()));
    if (s != OI_OK) {
        // A refused write gets no confirmation here, so the mark is taken back by hand. That chunk
        // is dropped, and the rest of the queue waits for the next call of pump.
        peer.inFlight.clear();
        event("spp writefail " + std::to_string(s));
    }
}

void onData(OI_RFCOMM_LINK_HANDLE, const OI_BYTE* data, OI_UINT16 length) {
    peer.received += length;
    if (!peer.counting) event("spp data " + hex(data, length));
}

void onDisconnect(OI_RFCOMM_LINK_HANDLE h, OI_STATUS reason) {
    // A link other than the current one, such as one refused while busy, must not wipe the state
    // of the link in use.
    if (h != peer.link) return;
    peer.up = peer.connecting = false;
    peer.link = 0;
    peer.tx.clear();
    peer.inFlight.clear();
    event("spp disconnected " + std::to_string(reason));
}

const OI_RFCOMM_SERVER_CALLBACKS kCallbacks = {onDisconnect, onData, nullptr, nullptr, nullptr};

void onConnected(OI_RFCOMM_LINK_HANDLE h, OI_UINT16, OI_STATUS status) {
    peer.connecting = false;
    if (status != OI_OK) {
        peer.link = 0;
        event("spp connectfail " + std::to_string(status));
        return;
    }
    peer.link = h;
    peer.up = true;
    event("spp connected");
    pump();
}

void onConnectInd(const BD_ADDR*, OI_UINT8, OI_UINT16, OI_RFCOMM_LINK_HANDLE h) {
    const bool busy = peer.up || peer.connecting;
    if (!busy) {
        // Set before the accept call, so that onConnected has the last word even if it runs inside
        // that call.
        peer.connecting = true;
        peer.link = h;
    }
    OI_RFCOMM_Accept(onConnected, h, busy ? FALSE : TRUE);
}

std::vector<OI_BYTE> unhex(const std::string& text) {
    std::vector<OI_BYTE> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<OI_BYTE>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace

void setEventSink(std::function<void(const std::string&)> sink) {
    peer.sink = std::move(sink);
}

OI_STATUS listen(OI_UINT8 channel) {
    OI_UINT8 ch = channel;
    OI_STATUS s =
        OI_RFCOMM_RegisterServer(onConnectInd, &kCallbacks, kFrameSize, 0, &ch, &OI_RFCOMM_ConnectPolicy);
    if (s == OI_OK) peer.serverChannel = ch;
    return s;
}

OI_STATUS connect(const BD_ADDR& target, OI_UINT8 channel) {
    if (peer.up || peer.connecting) return OI_STATUS_INVALID_STATE;
    OI_RFCOMM_LINK_HANDLE h = 0;
    OI_STATUS s = OI_RFCOMM_Connect(onConnected, &kCallbacks, &target, channel, kFrameSize, 0, &h,
                                    &OI_RFCOMM_ConnectPolicy);
    if (s == OI_OK) {
        peer.connecting = true;
        peer.link = h;
    }
    return s;
}

OI_STATUS disconnect() {
    if (!peer.link) return OI_STATUS_INVALID_STATE;
    return OI_RFCOMM_Disconnect(peer.link);
}

OI_STATUS send(const std::vector<OI_BYTE>& bytes) {
    if (!peer.up) return OI_STATUS_INVALID_STATE;
    if (bytes.empty()) return OI_STATUS_INVALID_PARAMETERS;
    // 2500 bytes become chunks of 1007, 1007 and 486; std::min keeps the last one inside the
    // input.
    for (size_t off = 0; off < bytes.size(); off += kFrameSize)
        peer.tx.emplace_back(bytes.begin() + long(off),
                             bytes.begin() + long(std::min(bytes.size(), off + kFrameSize)));
    pump();
    return OI_OK;
}

void reset() {
    // The sink outlives the reset, so a caller installs it once and still gets events afterwards.
    auto sink = std::move(peer.sink);
    peer = Peer{};
    peer.sink = std::move(sink);
}

bool servePeerVerb(const std::string& verb, std::istream& in, const BD_ADDR& target,
                   std::vector<std::string>& out) {
    if (verb != "spp") return false;
    std::string what;
    in >> what;
    // Stays the answer for an unknown word, a channel outside 1 to 30 or malformed hex.
    OI_STATUS s = OI_STATUS_INVALID_PARAMETERS;
    if (what == "listen" || what == "connect") {
        unsigned ch = 0;
        if (in >> ch && ch >= 1 && ch <= 30)
            s = what == "listen" ? listen(static_cast<OI_UINT8>(ch))
                                 : connect(target, static_cast<OI_UINT8>(ch));
    } else if (what == "disconnect") {
        s = disconnect();
    } else if (what == "send") {
        std::string text;
        in >> text;
        if (!text.empty() && text.size() % 2 == 0 &&
            text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos)
            s = send(unhex(text));
    } else if (what == "text") {
        std::string text;
        // Skips the blanks after the verb, then takes the whole rest of the line, so spaces inside
        // the text are sent too.
        std::getline(in >> std::ws, text);
        s = send(std::vector<OI_BYTE>(text.begin(), text.end()));
    } else if (what == "count") {
        std::string on;
        in >> on;
        if (on == "on" || on == "off") {
            peer.counting = on == "on";
            s = OI_OK;
        }
    } else if (what == "status") {
        out.push_back(std::string("spp ") + (peer.up           ? "connected"
                                             : peer.connecting ? "connecting"
                                                               : "idle"));
        out.push_back("spp received " + std::to_string(peer.received));
        return true;
    }
    out.push_back("status " + std::to_string(s));
    return true;
}

}  // namespace spppeer
