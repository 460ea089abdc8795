#pragma once

// The run's second device: a whole host stack of ours on a virtual controller, answering as a
// peer would (test security owners for classic and LE pairing), and told what to do through a
// control socket that takes one command per line. Its roles are modules of one table; each
// module starts on the running stack and may add verbs and status lines of its own.
//
// Control protocol: a client writes a line "VERB ARGS..."; the answer is zero or more lines,
// then "ok", or one line "error TEXT". Events (links, pairing, SDP channels) are numbered lines
// kept in a bounded log; "events" lists those since the last "clear", and "wait [-t SECONDS]
// PREFIX" answers the first such event that starts with PREFIX (the rest of the line), waiting
// for it (10 s unless told, "error timed out ..." after that).

#include <cstdint>
#include <deque>
#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

#include "stack/hci/hci_connection.h"
#include "testing/stack/secmgr_ese.h"

namespace peerhost {

using Lines = std::vector<std::string>;

// How the peer's user answers a pairing, for classic and LE alike.
enum class PairingMode { JustWorks, Numeric, Passkey };

class Host;

// One role of the peer. Every function runs with the stack lock held.
struct Module {
    const char* name;
    // One line per verb the module adds, for "help".
    const char* help;
    // On the running stack; false (with the reason) ends the peer.
    bool (*start)(Host& host, std::string* error);
    // Lines for "status".
    void (*status)(Host& host, Lines& out);
    // A verb of its own: true when it was one (its answer in out, or a refusal in error).
    bool (*serve)(Host& host, const std::string& verb, std::istream& args, Lines& out, std::string* error);
    // Follows a change of the pairing mode.
    void (*pairingChanged)(Host& host);
    // Called often (between commands): turns what happened on the stack into events.
    void (*poll)(Host& host);
};

// The modules of this program's role, in start order.
const std::vector<const Module*>& modules();
// The role, before the stack starts: "watch" (the default: every module above), "accessory"
// (classic device and the earbud accessory, "Peer Buds") or "earbuds" (the accessory with the
// audio sink, the hands-free unit and the device-ID record of in-ear earbuds); false for another.
bool setRole(const std::string& role);
// The audio-sink role (audio_sink.cpp).
const Module& audioSinkModule();
// The hands-free unit role (handsfree_unit.cpp).
const Module& handsfreeUnitModule();
// The AVRCP controller and target roles (avrcp_remote.cpp).
const Module& avrcpModule();
// The Quasp accessory role (quasp.cpp).
const Module& quaspModule();
// The earbud accessory role (accessory.cpp).
const Module& accessoryModule();
// The device-ID record of in-ear earbuds (accessory.cpp).
const Module& deviceIdModule();
// The HID keyboard role (hid_keyboard.cpp).
const Module& hidKeyboardModule();
// The serial port device role (serial_port.cpp).
const Module& serialPortModule();
// The address of the last classic link that came up; false before the first.
bool lastClassicLink(BD_ADDR* addr);

class Host {
  public:
    static Host& instance();

    std::string name = "Peer Watch";
    PairingMode pairing = PairingMode::JustWorks;
    // The passkey the user types (passkey mode); until there is one, a request waits for it.
    bool havePasskey = false;
    uint32_t passkey = 0;
    secmgrtest::TestEse ese;

    // Adds an event line (any thread).
    void event(const std::string& line);
    // Events from `from` on (numbers as given by event order).
    std::vector<std::pair<uint64_t, std::string>> eventsFrom(uint64_t from);
    uint64_t nextEvent();
    // Forgets nothing but moves the start of "events" and "wait" to now.
    void clear();
    uint64_t clearedAt();

    // Runs one command line; the answer lines (ending "ok", or one "error ...").
    Lines command(const std::string& line, bool* waiting, std::string* waitPrefix, int* waitSeconds);

  private:
    std::mutex m_;
    std::deque<std::pair<uint64_t, std::string>> events_;
    uint64_t next_ = 0;
    uint64_t cleared_ = 0;
};

std::string addressText(const BD_ADDR& addr);
std::string leAddressText(const OI_UINT8* address7);
// Bytes as lower-case hexadecimal text, two digits each.
std::string hexText(const OI_BYTE* data, size_t length);
const char* pairingModeName(PairingMode mode);

}  // namespace peerhost
