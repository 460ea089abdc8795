/*
 * Registers DNS-SD services and answers multicast DNS questions about them. NetService is the
 * handle callers hold: its publish, stop and TXT changes are handed to the Responder's run loop,
 * where the socket, the entries and the timers are used without a lock. An entry is probed, then
 * published and announced; a clash renames it and probes again, or fails it when renaming is off.
 * Incoming packets go from readable() through handlePacket() to checkConflicts() and, for queries,
 * on to answer(). With no configured interfaces nothing is multicast: probing becomes a plain
 * delay and replies go straight to the asker.
 */
#include "platform/dnssd/NetService.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "platform/log/Log.h"
#include "platform/prefs/Preferences.h"

namespace platform::dnssd {

using runloop::Clock;
using runloop::RunLoop;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kHostTTL = 120;       // RFC 6762 section 10: host records
constexpr std::uint32_t kServiceTTL = 4500;   // PTR, SRV, TXT
constexpr std::uint32_t kLegacyTTL = 10;      // replies to legacy resolvers, section 6.7
constexpr int kUnicastRepliesPerSecond = 20;  // per asking address
// A PTR question for this name lists the service types on offer rather than the instances of one
// type.
const std::string kServicesName = "_services._dns-sd._udp.local.";

platform::log::Log* dnssdLog() {
    static platform::log::Log* log = platform::log::create("com.zelko.dnssd", "responder");
    return log;
}

// The cast to unsigned char matters: UTF-8 bytes above 0x7F can be negative as plain char, and
// std::tolower is undefined for those.
std::string lowerCase(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Identifies a record by name, type and data. The TTL and cache-flush bit are left out on purpose,
// so a querier's copy with a partly elapsed TTL still matches ours. answer() uses the key to drop
// duplicates, to suppress known answers and to space out multicasts.
std::string recordKey(const Record& r) {
    return lowerCase(r.name) + "/" + std::to_string(r.type) + "/" +
           std::string(r.rdata.begin(), r.rdata.end());
}

// A label that is safe as a host name: letters, digits and '-'.
std::string hostLabel(const std::string& raw) {
    // The name ends at the first dot, and each byte that is not a letter or digit becomes '-':
    // "Living Room.lan" gives "Living-Room". A two-byte UTF-8 character turns into two dashes.
    // Input that is empty or starts with a dot gives "device".
    std::string out;
    for (char c : raw) {
        if (c == '.') break;
        out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '-');
    }
    if (out.empty()) out = "device";
    return out.substr(0, kMaxLabelLength);
}

std::string machineHostName() {
    // The zeroed buffer and the byte held back from gethostname() keep the string terminated even
    // when a long name is cut. If nothing is written the result is empty, which hostLabel() turns
    // into "device".
    char buf[256] = {};
    gethostname(buf, sizeof(buf) - 1);
    return buf;
}

// The error dictionary that netServiceDidNotPublish() receives.
platform::Value errorValue(std::int64_t code, const std::string& why) {
    return platform::Value::dictionary({{"code", code}, {"description", why}});
}

}  // namespace

std::string cutAtCharacter(const std::string& s, std::size_t max) {
    if (s.size() <= max) return s;
    // s[n] is the first byte to be dropped. While it is a UTF-8 continuation byte (10xxxxxx) the
    // cut would split a character, so it moves back. "aé" is 61 C3 A9: with max 2 the cut lands on
    // A9, moves to C3 and leaves "a".
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

// Each entry becomes one length byte followed by "key=value": key "a" with value "1" gives 03 61
// 3D 31. An empty value still writes the '='. Entries whose key is empty or contains '=' are left
// out.
std::vector<std::uint8_t> dataFromTXTRecordDictionary(const TXTEntries& entries) {
    std::vector<std::uint8_t> out;
    for (const auto& [key, value] : entries) {
        if (key.empty() || key.find('=') != std::string::npos) continue;  // RFC 6763 section 6.4
        std::string s = key + "=";
        s.append(value.begin(), value.end());
        // The length has to fit in one byte, so an entry is cut at 255 bytes, counting key and
        // '='.
        if (s.size() > 255) s.resize(255);
        out.push_back(static_cast<std::uint8_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

// Reverses dataFromTXTRecordDictionary(). Entries keep their wire order and repeated keys are
// kept. A string without '=' becomes a key with an empty value, so "a" and "a=" read the same.
std::optional<TXTEntries> dictionaryFromTXTRecordData(const std::vector<std::uint8_t>& data) {
    TXTEntries out;
    std::size_t p = 0;
    while (p < data.size()) {
        std::size_t len = data[p++];
        // p is at most data.size() here, so the subtraction cannot wrap. A length that runs past
        // the end rejects the whole data, including entries already read.
        if (len > data.size() - p) return std::nullopt;
        std::string s(data.begin() + static_cast<std::ptrdiff_t>(p),
                      data.begin() + static_cast<std::ptrdiff_t>(p + len));
        p += len;
        if (s.empty()) continue;
        auto eq = s.find('=');
        // Without an '=' eq is npos, and substr() then takes the whole string as the key.
        std::string key = s.substr(0, eq);
        std::vector<std::uint8_t> value;
        if (eq != std::string::npos) value.assign(s.begin() + static_cast<std::ptrdiff_t>(eq + 1), s.end());
        out.emplace_back(std::move(key), std::move(value));
    }
    return out;
}

Configuration Configuration::load() {
    // Each setting starts from its default and is replaced when the stored value exists and has
    // the expected type; otherwise the default stands.
    Configuration c;
    platform::prefs::Domain domain("com.zelko.dnssd", platform::prefs::User::Any);
    if (auto v = platform::prefs::copyValue("Interfaces", domain); v && v->asArray()) {
        for (const auto& item : *v->asArray())
            if (auto s = item.asString(); s && !s->empty()) c.interfaces.push_back(*s);
    }
    if (auto v = platform::prefs::copyValue("UnicastAddress", domain); v && v->asString())
        c.unicastAddress = *v->asString();
    // The range is checked before narrowing, since 65536 would otherwise wrap to 0. Port 0 is
    // accepted and lets the kernel choose; boundPort() then tells which one it was.
    if (auto v = platform::prefs::copyValue("Port", domain);
        v && v->asInt() && *v->asInt() >= 0 && *v->asInt() <= 65535)
        c.port = static_cast<std::uint16_t>(*v->asInt());
    if (auto v = platform::prefs::copyValue("HostName", domain); v && v->asString())
        c.hostName = *v->asString();
    if (auto v = platform::prefs::copyValue("ServiceName", domain); v && v->asString())
        c.defaultServiceName = *v->asString();
    return c;
}

// ---- NetService ---------------------------------------------------------------------------

NetService::NetService(Private, std::shared_ptr<Responder> responder, std::string type, std::string name,
                       std::uint16_t port)
    : responder_(std::move(responder)), type_(std::move(type)), name_(std::move(name)), port_(port) {}

// Returns nullptr for a domain other than local, a malformed type or a missing responder. An empty
// domain means local. The type is stored in full, so "_http._tcp." becomes "_http._tcp.local.".
std::shared_ptr<NetService> NetService::create(const std::string& domain, const std::string& type,
                                               const std::string& name, std::uint16_t port,
                                               std::shared_ptr<Responder> responder) {
    if (!domain.empty() && !sameName(domain, "local.")) return nullptr;
    auto labels = splitName(type);
    // "_name._tcp" or "_name._udp", RFC 6763 section 7.
    if (!labels || labels->size() != 2 || (*labels)[0].size() < 2 || (*labels)[0][0] != '_' ||
        (lowerCase((*labels)[1]) != "_tcp" && lowerCase((*labels)[1]) != "_udp"))
        return nullptr;
    if (!responder) responder = Responder::shared();
    if (!responder) return nullptr;
    std::string instance = name.empty() ? responder->defaultServiceName() : name;
    // The instance name is a single DNS label, hence the limit of 63 bytes; the cut does not split
    // a UTF-8 character.
    instance = cutAtCharacter(instance, kMaxLabelLength);
    return std::make_shared<NetService>(Private{}, std::move(responder), joinLabels(*labels) + "local.",
                                        std::move(instance), port);
}

// Sends no goodbye. The responder refers to the service weakly and drops its entry when a probe
// tick or the next query finds it expired; call stop() first to withdraw the records from the
// network.
NetService::~NetService() = default;

void NetService::setDelegate(std::weak_ptr<NetServiceDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void NetService::setTXTRecordData(std::vector<std::uint8_t> data) {
    {
        // The lock must be released before onLoop(): on the loop thread the work runs at once, and
        // txtChanged() reads the data back through txtRecordData(), which takes the same mutex.
        std::lock_guard lock(mutex_);
        txt_ = std::move(data);
    }
    auto self = shared_from_this();
    responder_->onLoop([self] { self->responder_->txtChanged(self); });
}

std::vector<std::uint8_t> NetService::txtRecordData() const {
    std::lock_guard lock(mutex_);
    return txt_;
}

void NetService::setIncludesPeerToPeer(bool include) {
    {
        // The flag is kept for includesPeerToPeer() to report; publishing does not consult it.
        std::lock_guard lock(mutex_);
        peerToPeer_ = include;
    }
    if (include)
        platform::log::logDefault(dnssdLog(),
                                  "Peer-to-peer interfaces asked for %{public}s, but they are not served; "
                                  "publishing on the configured interfaces only",
                                  type_.c_str());
}

bool NetService::includesPeerToPeer() const {
    std::lock_guard lock(mutex_);
    return peerToPeer_;
}

void NetService::publish(unsigned options) {
    // The captured shared_ptr keeps the service alive until the loop has run the work. It also
    // means the service must be owned by a shared_ptr, as create() arranges. The outcome arrives
    // through the delegate, not from this call.
    auto self = shared_from_this();
    responder_->onLoop([self, options] { self->responder_->publish(self, options); });
}

void NetService::stop() {
    auto self = shared_from_this();
    responder_->onLoop([self] { self->responder_->stop(self); });
}

std::string NetService::name() const {
    // Locked because conflict() may rename the service on the loop while another thread reads the
    // name. After a rename this returns the new name, such as "Web (2)".
    std::lock_guard lock(mutex_);
    return name_;
}

std::uint16_t NetService::port() const {
    // Until publishing reaches the loop this is the port given to create(); afterwards it is the
    // port the listener really got, if one was asked for.
    std::lock_guard lock(mutex_);
    return port_;
}

std::string NetService::description() const {
    // name() and port() each take mutex_, so this must not be called with that mutex held.
    return "<NetService " + name() + "." + type_ + " port " + std::to_string(port()) + ">";
}

// ---- Responder ----------------------------------------------------------------------------

struct Responder::Entry {
    // Weak, so that being published does not keep a service alive.
    std::weak_ptr<NetService> service;
    // answer() speaks for Published entries; a Probing one has not yet earned its name.
    enum class State { Probing, Published } state = State::Probing;
    unsigned options = 0;
    // The name first asked for. Renames build on it, so a second conflict gives "Web (3)" and not
    // "Web (2) (3)".
    std::string baseName;
    // Kept across conflicts, so a suffix that was refused is not tried again.
    int renames = 0;
    // Counts timer ticks of the current probing round, even when no packet is sent for want of
    // interfaces.
    int probesSent = 0;
    std::string instance;  // "Name._type._tcp.local."
    // The port put in the SRV record: the listener's own when there is one, else the service's.
    std::uint16_t port = 0;
    // One slot for three uses: the probe ticks, the second announcement, and the pause after a
    // lost tie-break.
    std::shared_ptr<RunLoop::Timer> timer;
    std::shared_ptr<streams::Listener> listener;
};

Responder::Responder(Private, Configuration config, std::shared_ptr<RunLoop> loop)
    : config_(std::move(config)), loop_(std::move(loop)) {
    std::string host = config_.hostName.empty() ? machineHostName() : config_.hostName;
    // The host gets one label under local: "box.example" is published as "box.local.".
    host_ = joinLabels({hostLabel(host)}) + "local.";
    defaultName_ = config_.defaultServiceName.empty() ? hostLabel(host) : config_.defaultServiceName;
}

std::shared_ptr<Responder> Responder::create(Configuration config, std::shared_ptr<RunLoop> loop) {
    if (!loop) return nullptr;
    return std::make_shared<Responder>(Private{}, std::move(config), std::move(loop));
}

// Created on first use from the stored preferences and the main run loop, then kept until the
// process ends, so later preference changes have no effect on it. If creation fails, the next call
// tries again.
std::shared_ptr<Responder> Responder::shared() {
    static std::mutex m;
    static std::shared_ptr<Responder> shared;
    std::lock_guard lock(m);
    if (!shared) shared = create(Configuration::load(), RunLoop::main());
    return shared;
}

Responder::~Responder() {
    // The loop must stop watching the descriptor before it is closed, since its number may be
    // reused at once.
    if (source_) source_->remove();
    if (fd_ >= 0) ::close(fd_);
}

std::string Responder::hostName() const {
    return host_;
}
std::string Responder::defaultServiceName() const {
    return defaultName_;
}

std::uint16_t Responder::boundPort() const {
    std::lock_guard lock(portMutex_);
    return boundPort_;
}

void Responder::onLoop(std::function<void()> work) {
    // Work runs before this returns when called on the loop, and later otherwise. Callers must
    // therefore not hold a lock that the work takes, nor count on its effects being visible
    // afterwards.
    if (loop_->isCurrent()) {
        work();
    } else {
        loop_->perform(std::move(work));
    }
}

// Opens the socket on the first publish and does nothing once it is open. fd_ is assigned near the
// end, after every step that can fail, so a failed attempt leaves it unset and the next publish()
// starts over.
bool Responder::ensureSocket(std::string& error) {
    if (fd_ >= 0) return true;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(config_.port);
    bool multicast = !config_.interfaces.empty();
    if (multicast) {
        // Other responders on this host may share the port (RFC 6762 section 15.1).
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
        // The wildcard address is needed to hear the group: on Linux a socket bound to one unicast
        // address does not receive datagrams sent to a multicast address.
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (inet_pton(AF_INET, config_.unicastAddress.c_str(), &addr.sin_addr) != 1) {
        error = "not an IPv4 address: " + config_.unicastAddress;
        ::close(fd);
        return false;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        error = "cannot bind UDP port " + std::to_string(config_.port) + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    // An earlier attempt may have filled these before failing at a later step.
    interfaceIndexes_.clear();
    addresses_.clear();
    if (multicast) {
        // RFC 6762 section 11 asks for an IP TTL of 255. Loopback lets other programs on this host
        // hear us; our own copies are recognised in handlePacket().
        unsigned char ttl = 255, loop = 1;
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop));
        for (const auto& name : config_.interfaces) {
            unsigned index = if_nametoindex(name.c_str());
            ip_mreqn mreq{};
            inet_pton(AF_INET, "224.0.0.251", &mreq.imr_multiaddr);
            mreq.imr_ifindex = static_cast<int>(index);
            // if_nametoindex() returns 0 for an unknown name. Joining with index 0 would let the
            // kernel pick an interface, so that case is refused first.
            if (index == 0 || setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) != 0) {
                platform::log::logError(dnssdLog(), "Cannot join the mDNS group on %{public}s: %{public}s",
                                        name.c_str(), std::strerror(errno));
                // One bad interface does not stop the rest; opening fails when none of them could
                // join.
                continue;
            }
            interfaceIndexes_.push_back(index);
        }
        if (interfaceIndexes_.empty()) {
            error = "no configured interface could join the mDNS group";
            ::close(fd);
            return false;
        }
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) == 0) {
            for (ifaddrs* i = list; i; i = i->ifa_next) {
                // An interface may be listed without an address. IPv6 addresses are passed over,
                // since the responder publishes A records.
                if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
                if (std::find(config_.interfaces.begin(), config_.interfaces.end(), i->ifa_name) ==
                    config_.interfaces.end())
                    continue;
                auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
                auto* b = reinterpret_cast<std::uint8_t*>(&in->sin_addr);
                addresses_.emplace_back(b, b + 4);
            }
            freeifaddrs(list);
        }
    } else {
        auto* b = reinterpret_cast<std::uint8_t*>(&addr.sin_addr);
        // The wildcard is no address a client could connect to, so loopback is published in its
        // place.
        if (addr.sin_addr.s_addr == htonl(INADDR_ANY)) {
            addresses_.push_back({127, 0, 0, 1});
        } else {
            addresses_.emplace_back(b, b + 4);
        }
    }
    socklen_t len = sizeof(addr);
    // Reads back the real port, which matters when port 0 was configured. It overwrites addr, so
    // the address must have been copied out before.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // A strong reference would form a cycle: the responder owns the source, and the source owns
    // this callback.
    std::weak_ptr<Responder> weak = weak_from_this();
    source_ = loop_->addFd(fd, RunLoop::kReadable, [weak](std::uint32_t) {
        if (auto self = weak.lock()) self->readable();
    });
    if (!source_) {
        error = std::string("cannot watch the mDNS socket: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    fd_ = fd;
    {
        std::lock_guard lock(portMutex_);
        boundPort_ = ntohs(addr.sin_port);
    }
    platform::log::logDefault(
        dnssdLog(), "mDNS responder on port %u, %{public}s", boundPort_,
        multicast ? "multicast on the configured interfaces" : config_.unicastAddress.c_str());
    return true;
}

// Matches by identity. An expired entry locks to null and so does not match a live service;
// callers must pass a non-null one.
std::shared_ptr<Responder::Entry> Responder::entryFor(const std::shared_ptr<NetService>& service) const {
    for (const auto& e : entries_)
        if (e->service.lock() == service) return e;
    return nullptr;
}

bool Responder::nameTaken(const std::string& instance, const Entry* except) const {
    for (const auto& e : entries_)
        if (e.get() != except && sameName(e->instance, instance)) return true;
    return false;
}

void Responder::publish(const std::shared_ptr<NetService>& service, unsigned options) {
    if (entryFor(service)) return;  // already published or probing
    // The socket and the listener come first because the SRV record needs the final port. A
    // failure up to then reports an entry that is not yet in entries_, which failed() allows for.
    auto entry = std::make_shared<Entry>();
    entry->service = service;
    entry->options = options;
    entry->baseName = service->name();
    entry->port = service->port();
    std::string error;
    if (!ensureSocket(error)) {
        failed(entry, kErrorSocket, error);
        return;
    }
    if (options & NetService::kListenForConnections) {
        std::weak_ptr<NetService> weakService = service;
        // With multicast on, connections are accepted on all interfaces; otherwise on the address
        // the UDP socket uses.
        std::string address = config_.interfaces.empty() ? config_.unicastAddress : "0.0.0.0";
        entry->listener = streams::Listener::create(
            loop_, address, entry->port,
            [weakService](streams::StreamPair pair) {
                auto s = weakService.lock();
                if (!s) return;
                std::shared_ptr<NetServiceDelegate> d;
                {
                    // The delegate is copied under the lock and called without it, so its callback
                    // may use the service's locking methods.
                    std::lock_guard lock(s->mutex_);
                    d = s->delegate_.lock();
                }
                if (d) d->netServiceDidAcceptConnection(*s, std::move(pair));
            },
            error);
        if (!entry->listener) {
            failed(entry, kErrorSocket, error);
            return;
        }
        // When port 0 was asked for, this is the port the system chose.
        entry->port = entry->listener->port();
    }
    {
        std::lock_guard lock(service->mutex_);
        service->port_ = entry->port;
    }
    // joinLabels() escapes dots in the name, so "v1.2" stays one label: "v1\.2._http._tcp.local.".
    entry->instance = joinLabels({entry->baseName}) + service->type();
    // entries_ holds the lasting reference. Timers hold weak ones, so erasing an entry is enough
    // to make their callbacks do nothing.
    entries_.push_back(entry);
    // A name this responder already holds is a conflict known without asking the network.
    if (nameTaken(entry->instance, entry.get())) {
        conflict(entry);
        return;
    }
    probe(entry);
}

// RFC 6762 section 8.1: three probes 250 ms apart, the first after a random delay of up to
// 250 ms; a conflicting answer in that time renames the service.
void Responder::probe(const std::shared_ptr<Entry>& entry) {
    // Starts a fresh round for whatever name entry->instance holds now; called on publishing,
    // after a rename and after a lost tie-break.
    entry->state = Entry::State::Probing;
    entry->probesSent = 0;
    if (entry->timer) entry->timer->invalidate();
    static thread_local std::minstd_rand rng(std::random_device{}());
    // The remainder runs from 0 to probeInterval inclusive, which keeps hosts that start together
    // from probing in step.
    auto first = std::chrono::milliseconds(rng() % (config_.probeInterval.count() + 1));
    std::weak_ptr<Entry> weak = entry;
    std::weak_ptr<Responder> self = weak_from_this();
    // With a 250 ms interval and a first delay of 100 ms, ticks one to three send probes at 100,
    // 350 and 600 ms and the fourth, at 850 ms, publishes. The last probe thus also gets a full
    // interval in which to be answered.
    entry->timer = loop_->addTimer(first, config_.probeInterval, [weak, self] {
        auto e = weak.lock();
        auto r = self.lock();
        if (!e || !r || e->state != Entry::State::Probing) return;
        if (e->service.expired()) {  // its owner let it go unpublished
            e->timer->invalidate();
            std::erase(r->entries_, e);
            return;
        }
        if (e->probesSent == 3) {
            e->timer->invalidate();
            r->published(e);
            return;
        }
        ++e->probesSent;
        if (r->config_.interfaces.empty()) return;  // nobody to ask without multicast
        MessageWriter w(0, 0);
        // Asked without the unicast-response bit, for the same reason as in answer().
        Question q{e->instance, kTypeANY, kClassIN, false};
        w.addQuestion(q);
        // The authority section shows other probers what we intend to claim, for the tie-break in
        // checkConflicts(). The PTR record is left out because many instances share its name.
        for (const auto& rec : r->serviceRecords(*e, kServiceTTL))
            if (rec.type != kTypePTR) w.addAuthority(rec);
        r->sendMulticast(w.finish());
    });
}

void Responder::conflict(const std::shared_ptr<Entry>& entry) {
    // Reached from probing and published entries alike. A published one returns to Probing and is
    // not answered for until its new name has been probed.
    auto service = entry->service.lock();
    if (!service) return;
    if (entry->timer) entry->timer->invalidate();
    if (entry->options & NetService::kNoAutoRename) {
        failed(entry, kErrorCollision, "the name " + entry->baseName + " is taken");
        return;
    }
    // RFC 6763 section 9 style: "Name (2)", "Name (3)", ...
    std::string candidate;
    do {
        ++entry->renames;
        std::string suffix = " (" + std::to_string(entry->renames + 1) + ")";
        // The suffix must fit within the 63-byte label: " (2)" takes 4 bytes, so the base is cut
        // to 59 at most.
        candidate = cutAtCharacter(entry->baseName, kMaxLabelLength - suffix.size()) + suffix;
        entry->instance = joinLabels({candidate}) + service->type();
    } while (nameTaken(entry->instance, entry.get()) && entry->renames < 1000);
    platform::log::logDefault(dnssdLog(), "Name conflict for %{public}s: renamed to %{public}s",
                              entry->baseName.c_str(), candidate.c_str());
    {
        std::lock_guard lock(service->mutex_);
        // Set before probing, so name() already shows the new name when the delegate hears of the
        // publication.
        service->name_ = candidate;
    }
    probe(entry);
}

void Responder::published(const std::shared_ptr<Entry>& entry) {
    // From here on answer() includes the entry.
    entry->state = Entry::State::Published;
    auto service = entry->service.lock();
    if (!service) return;
    platform::log::logDefault(dnssdLog(), "Published %{public}s on port %u", entry->instance.c_str(),
                              entry->port);
    // RFC 6762 section 8.3: announced twice, one second apart.
    announce(entry, kServiceTTL);
    std::weak_ptr<Entry> weak = entry;
    std::weak_ptr<Responder> self = weak_from_this();
    entry->timer = loop_->addTimer(1s, 0s, [weak, self] {
        auto e = weak.lock();
        auto r = self.lock();
        if (e && r && e->state == Entry::State::Published) {
            // announce() does not look at this table. Clearing it lets answer() multicast records
            // again without waiting out the spacing from earlier replies.
            r->lastMulticast_.clear();
            r->announce(e, kServiceTTL);
        }
    });
    std::shared_ptr<NetServiceDelegate> d;
    {
        std::lock_guard lock(service->mutex_);
        d = service->delegate_.lock();
    }
    // Called last and without the lock. The caller's reference keeps the entry valid even if the
    // delegate stops the service here.
    if (d) d->netServiceDidPublish(*service);
}

void Responder::announce(const std::shared_ptr<Entry>& entry, std::uint32_t ttl) {
    if (config_.interfaces.empty()) return;
    // 0x8400 is the response bit 0x8000 with the authoritative-answer bit 0x0400.
    MessageWriter w(0, 0x8400);
    for (const auto& rec : serviceRecords(*entry, ttl)) w.addAnswer(rec);
    for (const auto& rec : addressRecords(ttl ? kHostTTL : 0)) w.addAnswer(rec);
    sendMulticast(w.finish());
}

void Responder::failed(const std::shared_ptr<Entry>& entry, std::int64_t code, const std::string& why) {
    auto service = entry->service.lock();
    if (entry->timer) entry->timer->invalidate();
    if (entry->listener) entry->listener->close();
    // Finds nothing to remove when publishing failed before the entry was added.
    entries_.erase(std::remove(entries_.begin(), entries_.end(), entry), entries_.end());
    platform::log::logError(dnssdLog(), "Cannot publish %{public}s: %{public}s",
                            service ? service->description().c_str() : "a service", why.c_str());
    if (!service) return;
    std::shared_ptr<NetServiceDelegate> d;
    {
        std::lock_guard lock(service->mutex_);
        d = service->delegate_.lock();
    }
    // Called after this returns, so a delegate may publish again from its callback.
    std::weak_ptr<NetService> weak = service;
    auto error = errorValue(code, why);
    loop_->perform([weak, d, error] {
        auto s = weak.lock();
        if (s && d) d->netServiceDidNotPublish(*s, error);
    });
}

void Responder::stop(const std::shared_ptr<NetService>& service) {
    auto entry = entryFor(service);
    // Stopping a service that was not published, or was stopped already, has no effect.
    if (!entry) return;
    if (entry->timer) entry->timer->invalidate();
    if (entry->listener) entry->listener->close();
    if (entry->state == Entry::State::Published) {
        // Goodbye (RFC 6762 section 10.1): the service records with a TTL of 0.
        if (!config_.interfaces.empty()) {
            MessageWriter w(0, 0x8400);
            // The address records are left out, unlike in announce(): other services published
            // here still rely on them.
            for (const auto& rec : serviceRecords(*entry, 0)) w.addAnswer(rec);
            sendMulticast(w.finish());
        }
    }
    entries_.erase(std::remove(entries_.begin(), entries_.end(), entry), entries_.end());
    platform::log::logDefault(dnssdLog(), "Stopped %{public}s", entry->instance.c_str());
}

void Responder::txtChanged(const std::shared_ptr<NetService>& service) {
    auto entry = entryFor(service);
    // Nothing to send while probing: serviceRecords() reads the TXT data afresh each time, so
    // later probes and the announcement carry the new value.
    if (!entry || entry->state != Entry::State::Published) return;
    if (config_.interfaces.empty()) return;
    MessageWriter w(0, 0x8400);
    for (const auto& rec : serviceRecords(*entry, kServiceTTL))
        if (rec.type == kTypeTXT) w.addAnswer(rec);
    sendMulticast(w.finish());
}

std::vector<Record> Responder::addressRecords(std::uint32_t ttl) const {
    std::vector<Record> out;
    for (const auto& a : addresses_) out.push_back(aRecord(host_, a.data(), ttl));
    return out;
}

// The order PTR, SRV, TXT is fixed, since answer() picks the records by index. The result is empty
// once the service is gone, so check before indexing.
std::vector<Record> Responder::serviceRecords(const Entry& entry, std::uint32_t ttl) const {
    std::vector<Record> out;
    auto service = entry.service.lock();
    if (!service) return out;
    out.push_back(ptrRecord(service->type(), entry.instance, ttl));
    out.push_back(srvRecord(entry.instance, host_, entry.port, ttl));
    out.push_back(txtRecord(entry.instance, service->txtRecordData(), ttl));
    return out;
}

void Responder::sendMulticast(const std::vector<std::uint8_t>& packet) {
    if (fd_ < 0 || interfaceIndexes_.empty()) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
    // Stored before sending, so that the copy looped back to us can be recognised. One copy serves
    // all interfaces, and the last 16 packets are kept.
    recentlySent_.push_back(packet);
    if (recentlySent_.size() > 16) recentlySent_.erase(recentlySent_.begin());
    for (unsigned index : interfaceIndexes_) {
        ip_mreqn m{};
        m.imr_ifindex = static_cast<int>(index);
        // Selects the outgoing interface for the sendto() that follows; without it each round
        // would use the same one.
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof(m));
        sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
}

void Responder::sendTo(const std::vector<std::uint8_t>& packet, const void* to) {
    if (fd_ < 0) return;
    // The pointer must refer to a sockaddr_in, whose size is assumed here.
    sendto(fd_, packet.data(), packet.size(), 0, static_cast<const sockaddr*>(to), sizeof(sockaddr_in));
}

// Answers go to whoever claims to have asked: a bounded number per address and second, so
// the responder cannot be made to flood a third party.
bool Responder::allowUnicastReply(std::uint32_t address) {
    auto now = Clock::now();
    // Bounds the table's memory, at the cost of starting every count afresh.
    if (unicastBudget_.size() > 1024) unicastBudget_.clear();
    auto& [since, count] = unicastBudget_[address];
    // The window opens with the first reply, not on a clock second. If it opens at 0.3 s, 20
    // replies may go out, a 21st at 0.9 s is dropped, and a request at 1.3 s opens a new window.
    if (now - since >= 1s) {
        since = now;
        count = 0;
    }
    return ++count <= kUnicastRepliesPerSecond;
}

void Responder::readable() {
    // The extra byte shows up oversized datagrams: they arrive as more than kMaxPacket bytes and
    // the parser refuses them, where an exact buffer would cut them unnoticed.
    std::uint8_t buf[kMaxPacket + 1];
    // Limits how many packets one wakeup handles, so a busy network cannot hold up the loop's
    // other work. The socket does not block, so recvfrom() fails once the queue is empty.
    for (int i = 0; i < 64; ++i) {
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return;
        handlePacket(buf, static_cast<std::size_t>(n), &from);
    }
}

void Responder::handlePacket(const std::uint8_t* data, std::size_t size, const void* fromPtr) {
    // Our own multicast comes back through the loop.
    for (const auto& sent : recentlySent_)
        if (sent.size() == size && std::memcmp(sent.data(), data, size) == 0) return;
    auto message = parseMessage(data, size);
    if (!message || !message->isStandard()) return;
    if (message->isResponse()) {
        checkConflicts(*message);
        return;
    }
    // Probes are queries too, with the claimed records in the authority section, so they are
    // checked for a tie-break before being answered.
    checkConflicts(*message);
    answer(*message, fromPtr);
}

// A response that claims one of our unique names with other data is a conflict (RFC 6762
// sections 8.1 and 9); so is a simultaneous probe for the name that wins the tie-break of
// section 8.2, which sends us back to probing after a second.
void Responder::checkConflicts(const Message& message) {
    // A copy, because conflict() can end in failed(), which erases from entries_ during the loop.
    auto entries = entries_;
    for (const auto& entry : entries) {
        // The TTL of 0 has no bearing here: class, type and data are what gets compared.
        auto ours = serviceRecords(*entry, 0);
        auto differs = [&](const Record& r) {
            if (!sameName(r.name, entry->instance) || (r.type != kTypeSRV && r.type != kTypeTXT))
                return false;
            // The same data under our name is not a conflict, as when another responder publishes
            // an identical record.
            for (const auto& o : ours)
                if (o.type == r.type && o.rdata == r.rdata) return false;
            return true;
        };
        bool clash = false;
        if (message.isResponse()) {
            for (const auto* section : {&message.answers, &message.additionals})
                for (const auto& r : *section) clash = clash || differs(r);
            // Called once per packet, however many records clash, so one response cannot use up
            // several suffixes.
            if (clash) conflict(entry);
            continue;
        }
        // A published entry does not take part in tie-breaks; answer() defends its name instead.
        if (entry->state != Entry::State::Probing) continue;
        std::vector<const Record*> theirs;
        for (const auto& r : message.authorities)
            if (sameName(r.name, entry->instance)) theirs.push_back(&r);
        if (theirs.empty()) continue;
        auto key = [](const Record& r) {
            // Class, type and data in big-endian bytes, so comparing vectors gives the order
            // section 8.2 asks for. TXT (type 16, 00 10) sorts ahead of SRV (type 33, 00 21).
            std::vector<std::uint8_t> k = {
                static_cast<std::uint8_t>(r.klass >> 8), static_cast<std::uint8_t>(r.klass),
                static_cast<std::uint8_t>(r.type >> 8), static_cast<std::uint8_t>(r.type)};
            k.insert(k.end(), r.rdata.begin(), r.rdata.end());
            return k;
        };
        std::vector<std::vector<std::uint8_t>> a, b;
        for (const auto& o : ours)
            if (o.type != kTypePTR) a.push_back(key(o));
        for (const auto* r : theirs) b.push_back(key(*r));
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        if (a == b) continue;  // the same records: not a conflict
        // The later list wins, so ours being smaller means we yield. With equal TXT data, priority
        // and weight, port 8080 (1F 90) loses to 9090 (23 82). When ours is the greater, probing
        // simply carries on.
        if (std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end())) {
            if (entry->timer) entry->timer->invalidate();
            std::weak_ptr<Entry> weak = entry;
            std::weak_ptr<Responder> self = weak_from_this();
            entry->timer = loop_->addTimer(1s, 0s, [weak, self] {
                auto e = weak.lock();
                auto r = self.lock();
                // The same name is tried again. If the other host has taken it by then, its
                // response leads to conflict() and a rename.
                if (e && r) r->probe(e);
            });
        }
    }
}

void Responder::answer(const Message& query, const void* fromPtr) {
    // Drops services whose owners let them go without calling stop().
    std::erase_if(entries_, [](const std::shared_ptr<Entry>& e) { return e->service.expired(); });
    const auto& from = *static_cast<const sockaddr_in*>(fromPtr);
    bool legacy = ntohs(from.sin_port) != 5353;  // RFC 6762 section 6.7
    // Where multicast is on, a querier on port 5353 is answered on the group even when it asks
    // for a unicast reply (section 5.4 allows it): responders on one host share that port, and
    // a unicast datagram to it reaches only one of their sockets.
    bool unicast = legacy || config_.interfaces.empty();

    std::vector<Record> answers, additionals;
    auto add = [](std::vector<Record>& list, const Record& r) {
        // Several questions or services can lead to the same record. Two services of one type give
        // two PTR answers but share a single set of address records.
        for (const auto& x : list)
            if (recordKey(x) == recordKey(r)) return;
        list.push_back(r);
    };
    for (const auto& q : query.questions) {
        // The value 255 means "any" for classes as well as for types, so the type constant serves
        // for both.
        if (q.klass != kClassIN && q.klass != kTypeANY) continue;
        bool any = q.type == kTypeANY;
        for (const auto& entry : entries_) {
            if (entry->state != Entry::State::Published) continue;
            auto records = serviceRecords(*entry, kServiceTTL);
            if (records.empty()) continue;
            auto service = entry->service.lock();
            if ((any || q.type == kTypePTR) && sameName(q.name, service->type())) {
                // The PTR is the answer proper. SRV, TXT and addresses ride along as additionals
                // and spare the asker further queries.
                add(answers, records[0]);
                add(additionals, records[1]);
                add(additionals, records[2]);
                for (const auto& a : addressRecords(kHostTTL)) add(additionals, a);
            }
            if ((any || q.type == kTypePTR) && sameName(q.name, kServicesName)) {
                add(answers, ptrRecord(kServicesName, service->type(), kServiceTTL));
            }
            if (sameName(q.name, entry->instance)) {
                if (any || q.type == kTypeSRV) add(answers, records[1]);
                if (any || q.type == kTypeTXT) add(answers, records[2]);
                // Added for any question about the instance, but additionals alone do not cause a
                // reply: with no answers the method returns below.
                for (const auto& a : addressRecords(kHostTTL)) add(additionals, a);
            }
        }
        if ((any || q.type == kTypeA) && sameName(q.name, host_))
            for (const auto& a : addressRecords(kHostTTL)) add(answers, a);
    }
    // Known-answer suppression (RFC 6762 section 7.1).
    auto known = [&](const Record& r) {
        // A query's answer section lists what the asker already holds. Our record is suppressed if
        // at least half its lifetime remains there: with a TTL of 4500, a copy at 2250 suppresses
        // it and one at 2249 does not.
        for (const auto& k : query.answers)
            if (recordKey(k) == recordKey(r) && k.ttl >= r.ttl / 2) return true;
        return false;
    };
    answers.erase(std::remove_if(answers.begin(), answers.end(), known), answers.end());
    if (answers.empty()) return;
    // A record wanted by one question may have been an additional for another; it is sent once, as
    // an answer.
    for (const auto& a : answers)
        additionals.erase(std::remove_if(additionals.begin(), additionals.end(),
                                         [&](const Record& r) { return recordKey(r) == recordKey(a); }),
                          additionals.end());

    // A probe for a name we hold is answered on the group, where the prober surely hears it
    // (a unicast reply to a shared port may reach another socket on its host).
    bool defence = !legacy && !query.authorities.empty() && !config_.interfaces.empty();
    if (unicast) {
        if (!allowUnicastReply(from.sin_addr.s_addr)) return;
        // A legacy resolver gets its id and questions back and short TTLs (section 6.7).
        MessageWriter w(legacy ? query.id : 0, 0x8400);
        if (legacy)
            for (const auto& q : query.questions) w.addQuestion(Question{q.name, q.type, q.klass, false});
        // Iterates over copies, so the shortened TTLs stay within this reply.
        for (auto r : answers) {
            if (legacy) {
                r.ttl = std::min(r.ttl, kLegacyTTL);
                // The flag shares the class field: a plain DNS resolver would read 0x8001 there
                // instead of class 1.
                r.cacheFlush = false;
            }
            w.addAnswer(r);
        }
        for (auto r : additionals) {
            if (legacy) {
                r.ttl = std::min(r.ttl, kLegacyTTL);
                r.cacheFlush = false;
            }
            w.addAdditional(r);
        }
        sendTo(w.finish(), &from);
        return;
    }
    // Multicast: a record goes out at most once a second, a probe defence at most every
    // 250 ms (section 6).
    auto now = Clock::now();
    auto spacing = defence ? std::chrono::milliseconds(250) : std::chrono::milliseconds(1000);
    // Judged record by record, so new ones go out while recent ones are held back. An SRV sent 400
    // ms ago is repeated to defend against a probe but withheld from an ordinary query.
    std::erase_if(answers, [&](const Record& r) {
        auto it = lastMulticast_.find(recordKey(r));
        return it != lastMulticast_.end() && now - it->second < spacing;
    });
    if (answers.empty()) return;
    // Bounds the table, and has to come before the new times are stored or they would be lost.
    if (lastMulticast_.size() > 4096) lastMulticast_.clear();
    MessageWriter w(0, 0x8400);
    for (const auto& r : answers) {
        // Only answers are timed; additionals go out with them whether or not they were sent
        // recently.
        lastMulticast_[recordKey(r)] = now;
        w.addAnswer(r);
    }
    for (const auto& r : additionals) w.addAdditional(r);
    sendMulticast(w.finish());
}

}  // namespace platform::dnssd
