#include "testing/peerhost/PeerHost.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "stack/runtime/stackwrapper.h"

namespace peerhost {

namespace {

// Enough for a walk-through's history; the oldest go first.
constexpr size_t kMaxEvents = 1000;

}  // namespace

Host& Host::instance() {
    static Host host;
    return host;
}

void Host::event(const std::string& line) {
    std::lock_guard<std::mutex> l(m_);
    events_.emplace_back(next_++, line);
    while (events_.size() > kMaxEvents) events_.pop_front();
    std::printf("peer: event %s\n", line.c_str());
    std::fflush(stdout);
}

std::vector<std::pair<uint64_t, std::string>> Host::eventsFrom(uint64_t from) {
    std::lock_guard<std::mutex> l(m_);
    std::vector<std::pair<uint64_t, std::string>> out;
    for (const auto& e : events_)
        if (e.first >= from) out.push_back(e);
    return out;
}

uint64_t Host::nextEvent() {
    std::lock_guard<std::mutex> l(m_);
    return next_;
}

void Host::clear() {
    std::lock_guard<std::mutex> l(m_);
    cleared_ = next_;
}

uint64_t Host::clearedAt() {
    std::lock_guard<std::mutex> l(m_);
    return cleared_;
}

std::string addressText(const BD_ADDR& addr) {
    char b[18];
    std::snprintf(b, sizeof b, "%02X:%02X:%02X:%02X:%02X:%02X", addr.addr[0], addr.addr[1], addr.addr[2],
                  addr.addr[3], addr.addr[4], addr.addr[5]);
    return b;
}

std::string hexText(const OI_BYTE* data, size_t length) {
    std::string out;
    char b[3];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(b, sizeof b, "%02x", data[i]);
        out += b;
    }
    return out;
}

std::string leAddressText(const OI_UINT8* a) {
    char b[32];
    std::snprintf(b, sizeof b, "%02X:%02X:%02X:%02X:%02X:%02X%s", a[1], a[2], a[3], a[4], a[5], a[6],
                  a[0] ? " random" : "");
    return b;
}

const char* pairingModeName(PairingMode mode) {
    switch (mode) {
        case PairingMode::JustWorks:
            return "justworks";
        case PairingMode::Numeric:
            return "numeric";
        case PairingMode::Passkey:
            return "passkey";
    }
    return "?";
}

namespace {

const char* kCoreHelp =
    "help                      this list\n"
    "status                    name, pairing mode and each role's state\n"
    "pairing justworks|numeric|passkey [NNNNNN]\n"
    "                          how the peer's user answers classic and LE pairing (a\n"
    "                          keyboard waits for its passkey, given now or later)\n"
    "events                    the events since the last clear, numbered\n"
    "clear                     later events and waits start from now\n"
    "wait [-t SECONDS] PREFIX  the first event since the last clear that starts with PREFIX\n"
    "                          (waiting up to SECONDS, 10 unless given)\n";

bool parsePairing(std::istream& in, Host& host, std::string* error) {
    std::string mode;
    in >> mode;
    if (mode == "justworks") {
        host.pairing = PairingMode::JustWorks;
    } else if (mode == "numeric") {
        host.pairing = PairingMode::Numeric;
    } else if (mode == "passkey") {
        std::string digits;
        in >> digits;
        char* end = nullptr;
        unsigned long v = digits.empty() ? 0 : std::strtoul(digits.c_str(), &end, 10);
        if (!digits.empty() && (*end || v > 999999)) {
            *error = "the passkey is a number 0..999999";
            return false;
        }
        host.pairing = PairingMode::Passkey;
        host.havePasskey = !digits.empty();
        host.passkey = uint32_t(v);
    } else {
        *error = "unknown pairing mode \"" + mode + "\" (justworks, numeric, passkey [NNNNNN])";
        return false;
    }
    return true;
}

}  // namespace

Lines Host::command(const std::string& line, bool* waiting, std::string* waitPrefix, int* waitSeconds) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    Lines out;
    std::string error;
    *waiting = false;
    if (verb.empty()) return {"error empty command"};
    if (verb == "help") {
        std::istringstream help(kCoreHelp);
        for (std::string l; std::getline(help, l);) out.push_back(l);
        for (const Module* m : modules()) {
            std::istringstream more(m->help);
            for (std::string l; std::getline(more, l);) out.push_back(l);
        }
    } else if (verb == "events") {
        for (const auto& [n, text] : eventsFrom(clearedAt())) out.push_back(std::to_string(n) + " " + text);
    } else if (verb == "clear") {
        clear();
    } else if (verb == "wait") {
        *waitSeconds = 10;
        std::string word;
        in >> word;
        if (word == "-t") {
            std::string seconds;
            in >> seconds;
            char* end = nullptr;
            long v = seconds.empty() ? 0 : std::strtol(seconds.c_str(), &end, 10);
            if (seconds.empty() || *end || v < 1 || v > 300) return {"error wait -t needs seconds 1..300"};
            *waitSeconds = int(v);
            in >> word;
        }
        // The prefix is the rest of the line, blanks and all.
        std::string rest;
        std::getline(in, rest);
        *waitPrefix = word + rest;
        if (waitPrefix->empty()) return {"error wait needs a prefix"};
        *waiting = true;
        return {};
    } else {
        OI_StackLock();
        bool served = false;
        if (verb == "status") {
            served = true;
            out.push_back("name " + name);
            out.push_back(std::string("pairing ") + pairingModeName(pairing) +
                          (pairing == PairingMode::Passkey && havePasskey ? " " + std::to_string(passkey) : ""));
            for (const Module* m : modules())
                if (m->status) m->status(*this, out);
        } else if (verb == "pairing") {
            served = true;
            if (parsePairing(in, *this, &error)) {
                for (const Module* m : modules())
                    if (m->pairingChanged) m->pairingChanged(*this);
            }
        } else {
            for (const Module* m : modules()) {
                if (m->serve && (served = m->serve(*this, verb, in, out, &error))) break;
            }
        }
        OI_StackUnlock();
        if (!served) error = "unknown command \"" + verb + "\" (help lists them)";
    }
    if (!error.empty()) return {"error " + error};
    out.push_back("ok");
    return out;
}

}  // namespace peerhost
