// The peer's roles: the classic device (name, extended inquiry response, discoverable and
// connectable, Secure Simple Pairing answered by the test security owner), the LE peripheral
// (advertising again after every disconnection, SMP answered by the LE test owner) and its SDP
// records, and its GATT server (the name, Service Changed, heart rate and battery services; a
// service can be withdrawn). A later role is one more Module in the table at the end.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <istream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/paths/paths.h"
#include "stack/classic/devmgr.h"
#include "stack/classic/devmgr_settings.h"
#include "stack/classic/secmgr.h"
#include "stack/hci/hci_api.h"
#include "stack/hci/hci_cmd.h"
#include "stack/le/le_att.h"
#include "stack/le/le_att_server.h"
#include "stack/le/le_events.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_gatt_db.h"
#include "stack/le/le_roles.h"
#include "stack/profiles/sdp_db.h"
#include "stack/profiles/sdp_server.h"
#include "testing/companion/companion_role.h"
#include "testing/peerhost/PeerHost.h"
#include "testing/stack/le_security_owner.h"
#include "testing/stack/quasp_accessory.h"
#include "testing/stack/two_stack_fixture.h"

namespace peerhost {

namespace {

Host& host() {
    return Host::instance();
}

std::string onOff(std::istream& in, bool* on, std::string* error) {
    std::string w;
    in >> w;
    if (w == "on" || w == "off") {
        *on = w == "on";
        return w;
    }
    *error = "needs on or off";
    return "";
}

// ---- classic ------------------------------------------------------------------------------

struct ClassicState {
    std::set<std::string> links;  // addresses of the ACL links up
    BD_ADDR last{};
    bool haveLast = false;
    bool discoverable = false;
    bool connectable = false;
    bool passkeyWaiting = false;  // a passkey request the user has not typed into yet
    size_t callsSeen = 0, resultsSeen = 0, numbersSeen = 0, shownSeen = 0;
};
ClassicState classic;

void applyClassicPairing(Host& h) {
    secmgrtest::TestEse& e = h.ese;
    e.confirm = true;
    e.passkey.reset();
    switch (h.pairing) {
        case PairingMode::JustWorks:
            e.ioCapability = 3;  // no input, no output
            break;
        case PairingMode::Numeric:
            e.ioCapability = 1;  // display, yes/no
            break;
        case PairingMode::Passkey:
            e.ioCapability = 2;  // keyboard only
            if (h.havePasskey) e.passkey = h.passkey;
            break;
    }
    if (classic.passkeyWaiting && e.passkey && classic.haveLast) {
        classic.passkeyWaiting = false;
        OI_SECMGR_UserPasskeyReply(1, &classic.last, *e.passkey);
        h.event("classic enters " + std::to_string(*e.passkey));
    }
}

// Whether `text` is `bytes` bytes in hex.
bool isHex(const std::string& text, size_t bytes) {
    return text.size() == 2 * bytes &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// The classic link keys live in the peer's own root, as a device keeps its pairings: a peer
// that restarts still knows the devices it paired with. One line per key: ADDRESS TYPE HEX.
std::string linkKeyFile() {
    return platform::paths::resolve("/var/db/peerhost/ClassicLinkKeys");
}

void loadLinkKeys(secmgrtest::TestEse& e) {
    std::ifstream in(linkKeyFile());
    std::string address, hex;
    OI_UINT32 type = 0;
    while (in >> address >> type >> hex) {
        if (!isHex(hex, 16)) continue;
        secmgrtest::Key k;
        k.type = type;
        k.bytes = l2captest::unhex(hex);
        e.keys[address] = std::move(k);
    }
}

// Writes a key file of the peer's root (its directory 0700) by a rename, so that a peer stopped
// meanwhile leaves the old file or the new one.
void writeKeyFile(const std::string& path, const std::string& text) {
    platform::paths::makeDirectories(path.substr(0, path.rfind('/')), 0700);
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << text;
        if (!out.flush()) {
            std::fprintf(stderr, "peerhost: cannot write %s\n", temporary.c_str());
            return;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
        std::fprintf(stderr, "peerhost: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
}

void saveLinkKeys(const secmgrtest::TestEse& e) {
    std::string text;
    for (const auto& [address, k] : e.keys)
        text += address + ' ' + std::to_string(k.type) + ' ' + hexText(k.bytes.data(), k.bytes.size()) + '\n';
    writeKeyFile(linkKeyFile(), text);
}

void failed(const char* what, OI_STATUS s) {
    host().event(std::string("classic ") + what + " failed " + std::to_string(s));
}

const OI_DEVMGR_EXTRA_CALLBACKS kLinks = {
    nullptr,
    [](OI_STATUS status, OI_HCI_CONNECTION* link, const BD_ADDR* addr, OI_UINT8 linkType, OI_UINT8) {
        if (linkType != 1 || !addr) return;  // ACL only
        host().event("classic connected " + addressText(*addr) + " " + std::to_string(status));
        if (status != OI_OK) return;
        qsptest::linkUp(link);
        classic.links.insert(addressText(*addr));
        classic.last = *addr;
        classic.haveLast = true;
    },
    [](OI_STATUS, OI_HCI_CONNECTION* link, OI_STATUS reason) {
        BD_ADDR a{};
        if (!link || OI_DEVMGR_GetAclConnectionIds(link, &a) != OI_OK) return;
        if (!classic.links.erase(addressText(a))) return;
        host().event("classic disconnected " + addressText(a) + " " + std::to_string(reason));
    },
};

OI_STATUS setDiscoverable(bool on) {
    return OI_DEVMGR_WriteDiscoverability(
        [](OI_STATUS s) {
            if (s != OI_OK) return failed("discoverability", s);
            host().event(std::string("classic discoverable ") + (classic.discoverable ? "on" : "off"));
        },
        on ? 2 : 0);
}

bool classicStart(Host& h, std::string* error) {
    secmgrtest::registerTables(h.ese);
    loadLinkKeys(h.ese);
    // The peer asks for no security of its own; it answers what the other side asks for.
    h.ese.defaultLevel = 0;
    h.ese.serviceLevel = 0;
    applyClassicPairing(h);
    OI_SECMGR_SetBondable(TRUE);
    OI_STATUS s = OI_DEVMGR_EXTRA_Register_Connect_CB(&kLinks);
    if (s != OI_OK) {
        *error = "cannot follow classic links: " + std::to_string(s);
        return false;
    }
    s = OI_HCI_ChangeLocalName(
        [](OI_STATUS st) {
            if (st != OI_OK) failed("name", st);
        },
        h.name.c_str());
    // The extended inquiry response: the complete local name.
    static OI_BYTE eir[240];
    std::memset(eir, 0, sizeof eir);
    eir[0] = OI_BYTE(h.name.size() + 1);
    eir[1] = 0x09;
    std::memcpy(eir + 2, h.name.data(), h.name.size());
    if (s == OI_OK)
        s = OI_HCI_WriteEIR(
            [](OI_STATUS st) {
                if (st != OI_OK) failed("EIR", st);
            },
            0, eir);
    classic.discoverable = true;
    if (s == OI_OK) s = setDiscoverable(true);
    if (s == OI_OK)
        s = _OI_DEVMGR_SetLocalDeviceConnectability(
            [](OI_STATUS st, OI_UINT8) {
                if (st != OI_OK) return failed("connectability", st);
                classic.connectable = true;
                host().event("classic connectable on");
            },
            1);
    if (s != OI_OK) *error = "cannot set up the classic device: " + std::to_string(s);
    return s == OI_OK;
}

// The security owner's calls since the last look, as events.
void classicPoll(Host& h) {
    secmgrtest::TestEse& e = h.ese;
    for (; classic.callsSeen < e.calls.size(); ++classic.callsSeen) {
        const std::string& c = e.calls[classic.callsSeen];
        if (c == "pairingComplete" && classic.resultsSeen < e.pairingResults.size()) {
            h.event("classic paired " + std::to_string(e.pairingResults[classic.resultsSeen++]));
        } else if (c == "userConfirmationRequest" && classic.numbersSeen < e.numericValues.size()) {
            h.event("classic confirm " + std::to_string(e.numericValues[classic.numbersSeen++]));
        } else if (c == "passkeyNotification" && classic.shownSeen < e.displayedPasskeys.size()) {
            h.event("classic shows " + std::to_string(e.displayedPasskeys[classic.shownSeen++]));
        } else if (c == "passkeyRequest" && e.passkey) {
            h.event("classic enters " + std::to_string(*e.passkey));
        } else if (c == "passkeyRequest") {
            classic.passkeyWaiting = true;
            h.event("classic passkey wanted");
        } else if (c == "sspStarted") {
            h.event("classic pairing");
        } else if (c == "linkKeyNotification") {
            saveLinkKeys(e);
        }
    }
}

void classicStatus(Host&, Lines& out) {
    out.push_back(std::string("classic ") + (classic.connectable ? "connectable" : "not connectable") + ", " +
                  (classic.discoverable ? "discoverable" : "not discoverable") + ", " +
                  std::to_string(classic.links.size()) + " link(s)");
    for (const std::string& a : classic.links) out.push_back("classic link " + a);
}

bool classicServe(Host&, const std::string& verb, std::istream& in, Lines&, std::string* error) {
    if (verb != "classic") return false;
    std::string what;
    in >> what;
    if (what == "disconnect") {
        if (classic.links.empty()) {
            *error = "no classic link";
            return true;
        }
        OI_STATUS s = ForceDisconnect(&classic.last, 0x13);
        if (s != OI_OK) *error = "disconnect failed " + std::to_string(s);
    } else if (what == "discoverable") {
        bool on = false;
        if (onOff(in, &on, error).empty()) return true;
        classic.discoverable = on;
        OI_STATUS s = setDiscoverable(on);
        if (s != OI_OK) *error = "discoverability failed " + std::to_string(s);
    } else if (what == "class") {
        // The major and minor device class (bits 0x1FFC of the class of device) that inquiries
        // and connection requests show; the service class bits stay the profiles'.
        std::string text;
        in >> text;
        char* end = nullptr;
        const unsigned long bits = text.empty() ? 0 : std::strtoul(text.c_str(), &end, 16);
        if (text.empty() || *end != '\0' || (bits & ~0x1FFCul) != 0) {
            *error = "classic class takes the device class bits in hex, within 0x1FFC (0x0420 car audio)";
            return true;
        }
        OI_STATUS s = OI_DEVMGR_SetLocalDeviceClass(OI_UINT32(bits & 0x1F00), OI_UINT32(bits & 0xFC));
        if (s != OI_OK) *error = "class of device failed " + std::to_string(s);
    } else {
        *error = "classic takes disconnect, discoverable on|off or class BITS";
    }
    return true;
}

const Module kClassic = {
    "classic",
    "classic disconnect        takes the last classic link down\n"
    "classic discoverable on|off\n"
    "classic class BITS        its major and minor device class in hex (0x0420 car audio, 0x0408\n"
    "                          hands-free, 0 none)\n",
    classicStart,
    classicStatus,
    classicServe,
    [](Host& h) { applyClassicPairing(h); },
    classicPoll,
};

// ---- LE -----------------------------------------------------------------------------------

struct LeState {
    bool advertising = false;  // wanted
    OI_HCI_CONNECTION* link = nullptr;
    std::string peer;
    bool secureConnections = true;  // offered by the peer's SMP ("le sc off": legacy pairing only)
    std::vector<OI_BYTE> manufacturerData;  // advertised in place of the name and 180D when set
    bool derive = false;                    // "le derive on": the classic key derived at pairing
};
LeState le;

// The most manufacturer data one legacy advertisement holds: 31 bytes less the block's length
// and type.
constexpr size_t kMaxManufacturerData = 29;

// Connectable undirected advertising every 100 ms on all three channels, named and with the
// Heart Rate service UUID 180D, so an LE scan has something to find; or, once it is given, a
// manufacturer-specific block alone (after the flags when they still fit), as an accessory
// that advertises data of its own.
OI_STATUS advertise(bool on) {
    if (!on) return OI_HCI_SendCommand(OI_HCI_CMD_LE_SET_ADVERTISE_ENABLE, nullptr, 0);
    static OI_BYTE data[31];
    const std::string& name = host().name;
    const std::vector<OI_BYTE>& mfg = le.manufacturerData;
    OI_UINT8 n = 0;
    if (mfg.empty() || mfg.size() + 5 <= sizeof data)
        for (OI_BYTE b : {0x02, 0x01, 0x06}) data[n++] = b;
    if (!mfg.empty()) {
        data[n++] = OI_BYTE(mfg.size() + 1);
        data[n++] = 0xFF;
        std::memcpy(data + n, mfg.data(), mfg.size());
        n = OI_UINT8(n + mfg.size());
    } else {
        data[n++] = OI_BYTE(name.size() + 1);
        data[n++] = 0x09;
        std::memcpy(data + n, name.data(), name.size());
        n = OI_UINT8(n + name.size());
        for (OI_BYTE b : {0x03, 0x03, 0x0D, 0x18}) data[n++] = b;
    }
    const BD_ADDR none{};
    OI_STATUS s = OI_HCI_SendCommand(OI_HCI_CMD_LE_SET_ADVERTISING_PARAMETERS, nullptr, 0xA0, 0xA0, 0, 0, 0,
                                     &none, 7, 0);
    if (s == OI_OK) s = OI_HCI_SendCommand(OI_HCI_CMD_LE_SET_ADVERTISING_DATA, nullptr, n, data);
    if (s == OI_OK)
        s = OI_HCI_SendCommand(
            OI_HCI_CMD_LE_SET_ADVERTISE_ENABLE,
            [](OI_STATUS st) {
                host().event(st == OI_OK ? "le advertising on"
                                         : "le advertising failed " + std::to_string(st));
            },
            1);
    return s;
}

// A connection ends advertising in the controller; once the link is gone (or was never made)
// the peer advertises again, so that it stays connectable.
void advertiseAgain() {
    if (!le.advertising || le.link) return;
    OI_STATUS s = advertise(true);
    if (s != OI_OK) host().event("le advertising failed " + std::to_string(s));
}

const LE_GAP_CALLBACKS kLeLinks = {
    [](const OI_UINT8* a, OI_HCI_CONNECTION* c, OI_STATUS s) {
        host().event("le connected " + leAddressText(a) + " " + std::to_string(s));
        if (s == OI_OK && c) {
            le.link = c;
            le.peer = leAddressText(a);
            // A bonded central that connects from a private address is known by the IRK it gave,
            // as a real device knows it (the transport switch pages its identity address).
            const LE_SECURITY_KEYS& k = leowner::state().keys;
            if ((k.presence & LE_KEYS_IRK) && (k.presence & LE_KEYS_IDENTITY) && !c->le.identityResolved &&
                LE_Security_ResolveAddressWithIrk(a, k.peerIrk)) {
                std::memcpy(c->le.identityAddress, k.peerIdentityAddress, OI_LE_ADDR_SIZE);
                c->le.identityResolved = 1;
                host().event("le identity " + leAddressText(k.peerIdentityAddress));
            }
        } else {
            advertiseAgain();
        }
    },
    [](OI_HCI_CONNECTION* c, OI_STATUS r) {
        if (c != le.link) return;
        host().event("le disconnected " + le.peer + " " + std::to_string(r));
        le.link = nullptr;
        le.peer.clear();
        advertiseAgain();
    },
    nullptr,
    nullptr,
    [](OI_HCI_CONNECTION* c, OI_STATUS s) {
        if (c == le.link) host().event("le ready " + std::to_string(s));
    },
};

// The LE owner with the capabilities of the mode (input 1 none, 2 yes/no, 3 keyboard; output
// 16 none, 32 display), registered again only when they change, so that a request waiting for
// its passkey keeps waiting; the keys stay.
OI_STATUS leOwner(Host& h) {
    OI_UINT8 input = 1, output = 16;
    if (h.pairing == PairingMode::Numeric) input = 2, output = 32;
    if (h.pairing == PairingMode::Passkey) input = 3, output = 16;
    static int registeredAs = 0;
    const int wanted = input | output | (le.secureConnections ? 0x100 : 0);
    OI_STATUS s = OI_OK;
    if (registeredAs != wanted) {
        const LE_SECURITY_KEYS kept = leowner::state().keys;
        leowner::leaveOwner();
        s = leowner::becomeOwner(input, output, le.secureConnections ? 1 : 0, 0x50);
        leowner::state().keys = kept;
        registeredAs = s == OI_OK ? wanted : 0;
    }
    if (s == OI_OK && h.pairing == PairingMode::Passkey && h.havePasskey) leowner::enterPasskey(h.passkey);
    return s;
}

// The LE keys of the central it bonded with live in the peer's own root too, so that the bond
// outlives a restart: one line, the size of the keys and their bytes in hex.
std::string leKeyFile() {
    return platform::paths::resolve("/var/db/peerhost/LeKeys");
}

void loadLeKeys() {
    std::ifstream in(leKeyFile());
    size_t size = 0;
    std::string hex;
    if (!(in >> size >> hex) || size != sizeof(LE_SECURITY_KEYS) || !isHex(hex, size)) return;
    const std::vector<OI_BYTE> bytes = l2captest::unhex(hex);
    std::memcpy(&leowner::state().keys, bytes.data(), sizeof(LE_SECURITY_KEYS));
}

void saveLeKeys() {
    const LE_SECURITY_KEYS& k = leowner::state().keys;
    if (!k.presence) {
        if (std::remove(leKeyFile().c_str()) != 0 && errno != ENOENT)
            std::fprintf(stderr, "peerhost: cannot remove %s: %s\n", leKeyFile().c_str(), std::strerror(errno));
        return;
    }
    writeKeyFile(leKeyFile(), std::to_string(sizeof k) + ' ' +
                                  hexText(reinterpret_cast<const OI_BYTE*>(&k), sizeof k) + '\n');
}

// After each pairing its keys are kept; with "le derive on" also "le derived ADDR" with the
// classic key kept beside the others, or "le derived none" when the pairing did not agree on
// derivation.
void afterLePairing(OI_STATUS status) {
    if (status != OI_OK) return;
    saveLeKeys();
    if (!le.derive) return;
    const std::string address = leowner::state().keys.deriveLKLTK ? leowner::keepDerivedLinkKey() : "";
    if (!address.empty()) saveLinkKeys(host().ese);
    host().event("le derived " + (address.empty() ? std::string("none") : address));
}

bool leStart(Host& h, std::string* error) {
    OI_STATUS s = LE_GAP_SetRole(LE_ROLE_CENTRAL | LE_ROLE_PERIPHERAL);
    if (s == OI_OK) s = LE_GAP_RegisterCallbacks(&kLeLinks);
    loadLeKeys();
    leowner::setPairedHook(afterLePairing);
    if (s == OI_OK) s = leOwner(h);
    le.advertising = true;
    if (s == OI_OK) s = advertise(true);
    if (s != OI_OK) *error = "cannot set up LE: " + std::to_string(s);
    return s == OI_OK;
}

// The LE owner's lines (pairing, encryption, what its user sees), as events; keys stay out.
void lePoll(Host& h) {
    for (const std::string& l : l2captest::recorder.events.take())
        if (l.rfind("key ", 0) != 0) h.event("le " + l);
}

// The peer as a scanner: passive, with no duplicate filter, so that every advertising event of
// an advertiser nearby is a report. Each advertiser's data is kept with the count of reports
// since it last changed and the time between the first and the last of them; a change is an
// event ("le scanned ADDR HEX", "le scan response ADDR HEX"). At most 64 advertisers are kept.
struct ScanState {
    struct Seen {
        std::string adv, scanResponse;
        unsigned reports = 0;
        std::chrono::steady_clock::time_point first, last;
    };
    bool on = false;
    std::map<std::string, Seen> seen;
};
ScanState scanning;

void scanReport(const LE_SCAN_REPORT* r, void*) {
    if (!scanning.on || !r) return;
    const std::string address = leAddressText(r->address);
    auto it = scanning.seen.find(address);
    if (it == scanning.seen.end()) {
        if (scanning.seen.size() >= 64) return;
        it = scanning.seen.emplace(address, ScanState::Seen{}).first;
    }
    ScanState::Seen& s = it->second;
    const std::string data = hexText(r->data, r->dataLength);
    const auto now = std::chrono::steady_clock::now();
    if (r->eventType == 4) {
        if (data != s.scanResponse) host().event("le scan response " + address + " " + data);
        s.scanResponse = data;
        return;
    }
    if (data != s.adv || !s.reports) {
        s.adv = data;
        s.reports = 0;
        s.first = now;
        host().event("le scanned " + address + " " + data);
    }
    ++s.reports;
    s.last = now;
}

OI_STATUS scan(bool on) {
    if (!on) {
        scanning.on = false;
        return LE_Scan_Stop();
    }
    scanning.seen.clear();
    scanning.on = true;
    return LE_Scan_Start(
        0, 16, 16, 0, 0, [](OI_STATUS s, void*) { host().event("le scan started " + std::to_string(s)); }, scanReport,
        [](OI_STATUS s, void*) { host().event("le scan stopped " + std::to_string(s)); }, nullptr);
}

// One line per advertiser: its data, the reports of it since it last changed and their mean
// spacing in milliseconds.
void scannedLines(Lines& out) {
    for (const auto& [address, s] : scanning.seen) {
        char every[32] = "-";
        if (s.reports > 1)
            std::snprintf(every, sizeof every, "%.2f",
                          std::chrono::duration<double, std::milli>(s.last - s.first).count() / (s.reports - 1));
        out.push_back(address + " adv " + s.adv + " reports " + std::to_string(s.reports) + " every " + every +
                      " ms" + (s.scanResponse.empty() ? "" : " response " + s.scanResponse));
    }
}

void leStatus(Host&, Lines& out) {
    out.push_back(std::string("le ") + (le.link          ? "connected " + le.peer
                                        : le.advertising ? "advertising"
                                                         : "idle"));
}

bool leServe(Host& h, const std::string& verb, std::istream& in, Lines& out, std::string* error) {
    if (verb != "le") return false;
    std::string what;
    in >> what;
    if (what == "disconnect") {
        if (!le.link) {
            *error = "no LE link";
            return true;
        }
        OI_STATUS s = LE_GAP_Disconnect(le.link);
        if (s != OI_OK) *error = "disconnect failed " + std::to_string(s);
    } else if (what == "advertise") {
        std::string word;
        in >> word;
        if (word == "data") {
            std::string text;
            in >> text;
            std::vector<OI_BYTE> bytes;
            if (text != "off") {
                bool digits = !text.empty() && text.size() % 2 == 0 && text.size() / 2 <= kMaxManufacturerData;
                for (char c : text) digits = digits && std::isxdigit(static_cast<unsigned char>(c));
                if (!digits) {
                    *error = "le advertise data needs off or 1 to 29 bytes of manufacturer data in hex (company first)";
                    return true;
                }
                bytes = l2captest::unhex(text);
            }
            le.manufacturerData = std::move(bytes);
            if (!le.advertising || le.link) return true;  // applies when it next advertises
            // The controller takes new parameters only while it does not advertise.
            OI_STATUS s = advertise(false);
            if (s == OI_OK) s = advertise(true);
            if (s != OI_OK) *error = "advertising failed " + std::to_string(s);
            return true;
        }
        std::istringstream rest(word);
        bool on = false;
        if (onOff(rest, &on, error).empty()) return true;
        le.advertising = on;
        if (le.link) return true;  // applies once the link is gone
        OI_STATUS s = advertise(on);
        if (s != OI_OK) *error = "advertising failed " + std::to_string(s);
    } else if (what == "scan") {
        bool on = false;
        if (onOff(in, &on, error).empty()) return true;
        if (on == scanning.on) return true;
        OI_STATUS s = scan(on);
        if (s != OI_OK) {
            scanning.on = false;
            *error = "scan failed " + std::to_string(s);
        }
    } else if (what == "scanned") {
        scannedLines(out);
    } else if (what == "sc") {
        bool on = false;
        if (onOff(in, &on, error).empty()) return true;
        le.secureConnections = on;
        OI_STATUS s = leOwner(h);
        if (s != OI_OK) *error = "owner failed " + std::to_string(s);
    } else if (what == "pair") {
        // As the link's peripheral SMP sends a Security Request; the central decides.
        unsigned mitm = 0;
        in >> mitm;
        OI_STATUS s = le.link ? LE_SMP_StartPairing(le.link, mitm ? 1 : 0) : OI_STATUS_NOT_CONNECTED;
        if (s != OI_OK) *error = "pair failed " + std::to_string(s);
    } else if (what == "derive") {
        // Cross-transport derivation as a third-party device does it: the link-key bit offered
        // and taken in a Secure Connections pairing and, when both sides set it, the classic
        // key derived from the LTK and kept for the central's identity address.
        bool on = false;
        if (onOff(in, &on, error).empty()) return true;
        LE_Security_SetCrossTransportKeyDerivation(on ? TRUE : FALSE);
        le.derive = on;
    } else if (what == "forget") {
        leowner::state().keys = LE_SECURITY_KEYS{};
        saveLeKeys();
    } else if (what == "oob") {
        // What its user was handed of the other side's out-of-band data; "off" forgets it.
        std::string r, c;
        in >> r >> c;
        if (r == "off") {
            leowner::state().oobPeerR.clear();
            leowner::state().oobPeerC.clear();
            (void)LE_Security_SetOobPairing(nullptr, 0);
            return true;
        }
        const auto value = [](const std::string& t) {
            bool ok = t.size() == 32;
            for (char ch : t) ok = ok && std::isxdigit(static_cast<unsigned char>(ch));
            return ok;
        };
        if (!value(r) || !value(c)) {
            *error = "le oob needs R C (16 bytes each in hex) or off";
            return true;
        }
        leowner::state().oobPeerR = l2captest::unhex(r);
        leowner::state().oobPeerC = l2captest::unhex(c);
        OI_STATUS s = LE_Security_SetOobPairing(nullptr, 1);
        if (s != OI_OK) *error = "oob failed " + std::to_string(s);
    } else {
        *error = "le takes disconnect, advertise on|off|data HEX|off, scan on|off, scanned, sc on|off, pair [MITM], derive on|off, forget or oob R C|off";
    }
    return true;
}

const Module kLe = {
    "le",
    "le disconnect             takes the LE link down\n"
    "le advertise on|off       connectable advertising (again after every disconnection)\n"
    "le advertise data HEX|off manufacturer data (company first) advertised in place of name and 180D\n"
    "le scan on|off            passive scan without duplicate filter (events: le scanned ADDR HEX)\n"
    "le scanned                each advertiser seen: its data, reports since it changed, their spacing\n"
    "le sc on|off              whether its SMP offers Secure Connections (on at start)\n"
    "le pair [MITM]            asks the central for security (an SMP Security Request)\n"
    "le derive on|off          derives a classic link key from a Secure Connections pairing that\n"
    "                          agrees to (events: le derived ADDR | none); off at start\n"
    "le forget                 forgets the LE keys it holds\n"
    "le oob R C|off            out-of-band data its user holds of the central (r, C in hex), or none\n",
    leStart,
    leStatus,
    leServe,
    [](Host& h) {
        OI_STATUS s = leOwner(h);
        if (s != OI_OK) h.event("le owner failed " + std::to_string(s));
    },
    lePoll,
};

// ---- GATT server --------------------------------------------------------------------------

// The peer's attribute database. The stack serves the declarations; the values here are the
// name, the battery level and the client configurations. Writes of a configuration are events
// ("gatt configured HANDLE HEX"), and so is every value written to the data sink
// characteristic, which takes writes without response ("gatt written HANDLE HEX"); Read By
// Group Type requests (primary service discoveries) are counted for "status".
struct GattState {
    struct Service {
        uint16_t uuid;
        LE_GATT_ATTRIBUTE service{}, decl{}, value{}, ccc{};
        bool present = false;
    };
    Service gap{0x1800}, gatt{0x1801}, heartRate{0x180D}, battery{0x180F}, sink{0xFFF0};
    OI_BYTE configurations[0x40][2] = {};  // by handle
    OI_BYTE batteryLevel = 100;
    unsigned discoveries = 0;
    bool started = false;
};
GattState gattState;

LE_UUID leUuid16(OI_UINT16 v) {
    LE_UUID u{};
    u.size = 2;
    u.value.uuid32 = v;
    return u;
}

OI_UINT8 readFrom(const OI_BYTE* data, size_t size, OI_UINT16 offset, OI_BYTE* buffer, OI_UINT16 room,
                  OI_UINT16* length) {
    if (offset > size) return 0x07;  // Invalid Offset
    const size_t n = std::min<size_t>(size - offset, room);
    if (n) std::memcpy(buffer, data + offset, n);
    *length = OI_UINT16(n);
    return 0;
}

OI_UINT8 readConfiguration(LE_GATT_ATTRIBUTE* a, OI_UINT16 offset, OI_BYTE* buffer, OI_UINT16 room,
                           OI_UINT16* length, OI_UINT32, LE_ATT_SERVER_SESSION*, LE_GATT_READ_COMPLETE) {
    if (a->handle >= 0x40) return 0x01;
    return readFrom(gattState.configurations[a->handle], 2, offset, buffer, room, length);
}

OI_UINT8 writeConfiguration(LE_GATT_ATTRIBUTE* a, OI_UINT8, OI_UINT16, const OI_BYTE* value, OI_UINT16 length,
                            OI_UINT32, LE_ATT_SERVER_SESSION*, LE_GATT_WRITE_COMPLETE) {
    if (length != 2) return 0x0D;  // Invalid Attribute Value Length
    if (a->handle >= 0x40) return 0x01;
    std::memcpy(gattState.configurations[a->handle], value, 2);
    char text[48];
    std::snprintf(text, sizeof text, "gatt configured 0x%04X %02X%02X", a->handle, value[0], value[1]);
    host().event(text);
    return 0;
}

OI_UINT8 writeSink(LE_GATT_ATTRIBUTE* a, OI_UINT8, OI_UINT16, const OI_BYTE* value, OI_UINT16 length,
                   OI_UINT32, LE_ATT_SERVER_SESSION*, LE_GATT_WRITE_COMPLETE) {
    char text[32];
    std::snprintf(text, sizeof text, "gatt written 0x%04X ", a->handle);
    std::string line = text;
    for (OI_UINT16 i = 0; i < length; ++i) {
        std::snprintf(text, sizeof text, "%02X", value[i]);
        line += text;
    }
    host().event(line);
    return 0;
}

const LE_GATT_SERVER_CALLBACKS kGattServer = {
    [](const LE_UUID* t) -> OI_UINT8 {
        ++gattState.discoveries;
        return LE_GATT_IsUuid16(t, 0x2800) || LE_GATT_IsUuid16(t, 0x2801);
    },
    [](OI_UINT32) {},
    [](LE_ATT_SERVER_SESSION*) {},
    [](LE_ATT_SERVER_SESSION*) {},
    [](OI_UINT32, LE_ATT_SERVER_SESSION*, OI_UINT8, LE_GATT_EXECUTE_COMPLETE) {},
    nullptr,
    nullptr,
};

// One service with one characteristic; with a configuration descriptor when it notifies or
// indicates.
OI_STATUS addService(GattState::Service& sv, uint16_t characteristic, OI_UINT8 properties,
                     LE_GATT_READ_FN read, LE_GATT_WRITE_FN write = nullptr) {
    const LE_UUID service = leUuid16(sv.uuid), value = leUuid16(characteristic), ccc = leUuid16(0x2902);
    const bool configurable = properties & (LE_GATT_PROP_NOTIFY | LE_GATT_PROP_INDICATE);
    OI_STATUS s = LE_GATT_DB_AddService(&sv.service, 1, &service, configurable ? 3 : 2);
    sv.value.permissions = (read ? LE_GATT_PERM_READ : 0) | (write ? LE_GATT_PERM_WRITE : 0);
    if (s == OI_OK)
        s = LE_GATT_DB_AddCharacteristic(sv.service.handle, &sv.decl, properties, configurable ? 2 : 1,
                                         &sv.value, &value, read, write);
    if (s == OI_OK && configurable)
        s = LE_GATT_DB_AddDescriptor(&sv.ccc, sv.decl.handle, LE_GATT_PERM_READ | LE_GATT_PERM_WRITE, &ccc,
                                     readConfiguration, writeConfiguration);
    sv.present = s == OI_OK;
    return s;
}

bool gattStart(Host&, std::string* error) {
    OI_STATUS s = LE_ATT_IsInitialized() ? OI_OK : LE_ATT_Init();
    if (s == OI_OK) s = LE_GATT_DB_Init();
    if (s == OI_OK) s = LE_GATT_DB_RegisterCallbacks(&kGattServer);
    if (s == OI_OK)
        s = addService(gattState.gap, 0x2A00, LE_GATT_PROP_READ,
                       [](LE_GATT_ATTRIBUTE*, OI_UINT16 offset, OI_BYTE* buffer, OI_UINT16 room,
                          OI_UINT16* length, OI_UINT32, LE_ATT_SERVER_SESSION*, LE_GATT_READ_COMPLETE) {
                           const std::string& name = host().name;
                           return readFrom(reinterpret_cast<const OI_BYTE*>(name.data()), name.size(), offset,
                                           buffer, room, length);
                       });
    if (s == OI_OK) s = addService(gattState.gatt, 0x2A05, LE_GATT_PROP_INDICATE, nullptr);
    if (s == OI_OK) s = addService(gattState.heartRate, 0x2A37, LE_GATT_PROP_NOTIFY, nullptr);
    if (s == OI_OK)
        s = addService(gattState.battery, 0x2A19, LE_GATT_PROP_READ,
                       [](LE_GATT_ATTRIBUTE*, OI_UINT16 offset, OI_BYTE* buffer, OI_UINT16 room,
                          OI_UINT16* length, OI_UINT32, LE_ATT_SERVER_SESSION*, LE_GATT_READ_COMPLETE) {
                           return readFrom(&gattState.batteryLevel, 1, offset, buffer, room, length);
                       });
    // Last, so that the services before it keep their handles.
    if (s == OI_OK)
        s = addService(gattState.sink, 0xFFF1, LE_GATT_PROP_WRITE_NO_RESPONSE, nullptr, writeSink);
    if (s != OI_OK) *error = "cannot set up the GATT server: " + std::to_string(s);
    gattState.started = s == OI_OK;
    return gattState.started;
}

void gattStatus(Host&, Lines& out) {
    std::string line = "gatt services";
    char b[16];
    for (const GattState::Service* sv :
         {&gattState.gap, &gattState.gatt, &gattState.heartRate, &gattState.battery, &gattState.sink})
        if (sv->present) {
            std::snprintf(b, sizeof b, " 0x%04X", sv->uuid);
            line += b;
        }
    out.push_back(line);
    out.push_back("gatt discoveries " + std::to_string(gattState.discoveries));
}

// "gatt withdraw UUID": the service leaves the database; when the central asked for Service
// Changed indications (Core Vol 3, Part G, 7.1) one names the range it held.
bool gattServe(Host&, const std::string& verb, std::istream& in, Lines& out, std::string* error) {
    if (verb != "gatt") return false;
    std::string what, uuidText;
    in >> what >> uuidText;
    if (what != "withdraw") {
        *error = "gatt takes withdraw UUID";
        return true;
    }
    const unsigned long uuid = std::strtoul(uuidText.c_str(), nullptr, 16);
    GattState::Service* sv = nullptr;
    for (GattState::Service* c : {&gattState.heartRate, &gattState.battery})
        if (c->uuid == uuid && c->present) sv = c;
    if (!sv) {
        *error = "no such service to withdraw (180D or 180F)";
        return true;
    }
    const OI_UINT16 start = sv->service.handle, end = sv->service.endHandle;
    LE_GATT_DB_RemoveService(&sv->service.handle);
    sv->present = false;
    char b[48];
    std::snprintf(b, sizeof b, "withdrawn 0x%04X 0x%04X", start, end);
    out.push_back(b);
    const OI_BYTE* configured = gattState.configurations[gattState.gatt.ccc.handle];
    if (!le.link || !(configured[0] & 0x02)) {
        out.push_back("no indication (no link, or Service Changed not enabled)");
        return true;
    }
    const OI_BYTE range[4] = {OI_BYTE(start), OI_BYTE(start >> 8), OI_BYTE(end), OI_BYTE(end >> 8)};
    OI_STATUS s =
        LE_GATT_SendCharValUpdate(LE_ATT_FindServerSession(le.link), &gattState.gatt.decl, 0, range, 4);
    if (s != OI_OK)
        *error = "indication failed " + std::to_string(s);
    else
        out.push_back("indicated");
    return true;
}

const Module kGatt = {
    "gatt",    "gatt withdraw 180D|180F   removes the service, indicating its range by Service Changed\n",
    gattStart, gattStatus,
    gattServe, nullptr,
    nullptr,
};

// ---- SDP records --------------------------------------------------------------------------

// A serial-port record: class 0x1101, L2CAP and RFCOMM channel 1, in the public browse group.
struct SerialPortRecord {
    const char* name = "Peer Watch serial port";
    OI_DATAELEM classes[1] = {OI_ELEMENT_UUID16(0x1101)};
    OI_DATAELEM l2cap[1] = {OI_ELEMENT_UUID16(0x0100)};
    OI_DATAELEM rfcomm[2] = {OI_ELEMENT_UUID16(0x0003), OI_ELEMENT_UINT8(1)};
    OI_DATAELEM protocols[2] = {OI_ELEMENT_SEQ(l2cap, 1), OI_ELEMENT_SEQ(rfcomm, 2)};
    OI_DATAELEM browse[1] = {OI_ELEMENT_UUID16(0x1002)};
    OI_SDP_ATTRIBUTE attributes[4];
    OI_SDP_SERVICE_RECORD record;
    OI_UINT32 handle = 0;
    SerialPortRecord() {
        attributes[0] = {0x0001, OI_ELEMENT_SEQ(classes, 1)};
        attributes[1] = {0x0004, OI_ELEMENT_SEQ(protocols, 2)};
        attributes[2] = {0x0005, OI_ELEMENT_SEQ(browse, 1)};
        attributes[3] = {0x0100, OI_ELEMENT_TEXT(name, OI_UINT16(std::strlen(name)))};
        record = {attributes, 4, nullptr, 0};
    }
};
SerialPortRecord serialPort;

const OI_SDP_SERVER_CALLBACKS kAdmission = {
    [](const BD_ADDR* addr) -> OI_BOOL {
        host().event("sdp opened " + (addr ? addressText(*addr) : std::string("?")));
        return TRUE;
    },
};

bool sdpStart(Host&, std::string* error) {
    OI_STATUS s = OI_SDPDB_AddServiceRecord(&serialPort.record, &serialPort.handle);
    if (s == OI_OK) s = OI_SDPServer_RegisterCallback(&kAdmission);
    if (s != OI_OK) *error = "cannot publish the SDP records: " + std::to_string(s);
    return s == OI_OK;
}

void sdpStatus(Host&, Lines& out) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", unsigned(serialPort.handle));
    out.push_back(std::string("sdp record ") + b + " 0x1101 \"" + serialPort.name + "\"");
}

const Module kSdp = {"sdp", "", sdpStart, sdpStatus, nullptr, nullptr, nullptr};

// ---- the companion ------------------------------------------------------------------------

// The companion-link protocol as the slave of the LE link, with services registered on request
// (testing/companion has the verbs, here after "companion").
bool companionStart(Host&, std::string* error) {
    companion::setEventSink([](const std::string& line) { host().event("companion " + line); });
    OI_STATUS s = CL_Init(TRUE, FALSE);
    if (s != OI_OK) *error = "cannot start the companion-link protocol: " + std::to_string(s);
    return s == OI_OK;
}

void companionStatus(Host&, Lines& out) {
    out.push_back("companion peers " + std::to_string(CL_PeerCount()) + " services " +
                  std::to_string(CL_LocalServiceCount()));
}

bool companionServe(Host&, const std::string& verb, std::istream& args, Lines& out, std::string* error) {
    if (verb != "companion") return false;
    std::string sub;
    args >> sub;
    if (!companion::serve(sub, args, le.link, out)) *error = "companion takes a verb of testing/companion";
    return true;
}

const Module kCompanion = {
    "companion",
    "companion clreg NAME TYPE PRIO ENC | clunreg NAME TYPE PRIO | clecho NAME on|off | clsend NAME HEX |\n"
    "          cltimesync | clversion | clstate   the companion-link protocol on the LE link\n",
    companionStart,
    companionStatus,
    companionServe,
    nullptr,
    nullptr,
};

}  // namespace

bool lastClassicLink(BD_ADDR* addr) {
    if (!classic.haveLast) return false;
    *addr = classic.last;
    return true;
}

namespace {
std::string chosenRole = "watch";
}  // namespace

bool setRole(const std::string& role) {
    if (role != "watch" && role != "accessory" && role != "earbuds") return false;
    chosenRole = role;
    if (role != "watch") host().name = "Peer Buds";
    return true;
}

const std::vector<const Module*>& modules() {
    static const std::vector<const Module*> all = {&kClassic,          &kLe,
                                                   &kGatt,             &kSdp,
                                                   &kCompanion,        &audioSinkModule(),
                                                   &handsfreeUnitModule(), &hidKeyboardModule(),
                                                   &avrcpModule(), &serialPortModule(), &quaspModule()};
    // Earbuds may also be Quasp accessories of the device's cloud account.
    static const std::vector<const Module*> accessory = {&kClassic, &accessoryModule(), &quaspModule()};
    // Earbuds that also play audio: the maker's device ID tells the host they detect the ear.
    static const std::vector<const Module*> earbuds = {&kClassic, &accessoryModule(), &deviceIdModule(),
                                                       &audioSinkModule(), &handsfreeUnitModule()};
    return chosenRole == "watch" ? all : chosenRole == "accessory" ? accessory : earbuds;
}

}  // namespace peerhost
