/*
 * Reads and publishes system state through media that other processes can see as well: preference
 * domains, named notifications, netlink sockets, the power-supply directory and directories of
 * small record files. Writers store first and post a notification afterwards, so an observer that
 * reads again on waking finds the new value. The record files carry their owner's pid in the name,
 * which lets a reader skip records whose process has gone. The sleep handshake joins these parts:
 * the sleeper sets a round number as a notification's state, registrants write that round with
 * their answer into a file, and the sleeper counts the files. Failures come back as an empty
 * optional, a null pointer, an empty string or false.
 */
#include "platform/sysstate/SystemState.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/paths/paths.h"
#include "platform/plist/FileIO.h"
#include "platform/plist/PropertyList.h"
#include "platform/prefs/Preferences.h"
#include "platform/queue/Source.h"

namespace platform::sysstate {

namespace {

prefs::Domain configDomain() {
    return prefs::Domain(kConfigStoreDomain, prefs::User::Any, prefs::Host::Any);
}

prefs::Domain radiosDomain() {
    return prefs::Domain(kRadiosDomain, prefs::User::Any, prefs::Host::Any);
}

}  // namespace

std::optional<Value> copyConfigValue(std::string_view key) {
    return prefs::copyValue(key, configDomain());
}

// True means the value was stored; the outcome of the post is not reported. A failed write posts
// nothing, so observers are not woken for an unchanged value.
bool setConfigValue(std::string_view key, const Value& value) {
    if (!prefs::setValue(key, value, configDomain())) return false;
    notify::post(configNotificationName(key));
    return true;
}

bool removeConfigValue(std::string_view key) {
    if (!prefs::removeValue(key, configDomain())) return false;
    notify::post(configNotificationName(key));
    return true;
}

// Writers and ConfigStoreSession both build the name here. The two sides must agree on it exactly,
// or a change would be posted under a name that no session listens to.
std::string configNotificationName(std::string_view key) {
    return std::string(kConfigStoreDomain) + "." + std::string(key);
}

std::string kernelHostName() {
    // The buffer starts zeroed and its last byte is withheld from the call, so the text is
    // terminated even if a long name is cut at 255 bytes.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

// The handler sits behind a shared pointer because the registered callbacks keep their own
// reference to it. One that is still running when the session is destroyed keeps the handler
// alive.
ConfigStoreSession::ConfigStoreSession(std::shared_ptr<queue::Queue> queue, Handler handler)
    : queue_(std::move(queue)), handler_(std::make_shared<Handler>(std::move(handler))) {}

ConfigStoreSession::~ConfigStoreSession() {
    cancelAll();
}

void ConfigStoreSession::cancelAll() {
    for (notify::Token t : tokens_) notify::cancel(t);
    tokens_.clear();
}

// Replaces the whole set of watched keys instead of adding to it; an empty list just stops
// watching. A false result can be partial: keys that did register stay active. A key given twice
// is registered twice, so one change then calls the handler two times.
bool ConfigStoreSession::setNotificationKeys(const std::vector<std::string>& keys) {
    cancelAll();
    bool ok = true;
    for (const std::string& key : keys) {
        notify::Token token = -1;
        // The callback captures this local copy and the key, not the session itself, so it has no
        // pointer to a destroyed session.
        std::shared_ptr<Handler> handler = handler_;
        uint32_t status = notify::registerDispatch(configNotificationName(key), token, queue_,
                                                   [handler, key](notify::Token) { (*handler)(key); });
        if (status == notify::kStatusOK)
            tokens_.push_back(token);
        else
            ok = false;
    }
    return ok;
}

// An absent argument leaves that stored setting as it is. With both absent nothing is written, but
// the apply notification is still posted. When values are given, a failed write returns before the
// post.
bool applyRadios(std::optional<bool> airplaneMode, std::optional<bool> lowPowerMode) {
    Value::Dictionary set;
    if (airplaneMode) set.emplace(kAirplaneModeKey, Value(*airplaneMode));
    if (lowPowerMode) set.emplace(kLowPowerModeKey, Value(*lowPowerMode));
    if (!set.empty() && !prefs::setMultiple(set, {}, radiosDomain())) return false;
    return notify::post(kRadiosApplyNotification) == notify::kStatusOK;
}

// ---- Network reachability ------------------------------------------------------------

bool isCellularInterface(std::string_view name) {
    // These are prefixes, so "rmnet_data0" matches "rmnet" while "wlan0" matches none. A name
    // shorter than a prefix is simply unequal, because substr stops at the end of the name.
    for (std::string_view prefix : {"rmnet", "wwan", "ccmni", "pdp_ip"})
        if (name.substr(0, prefix.size()) == prefix) return true;
    return false;
}

namespace {

// Closes the socket on every way out of readDefaultRoute, including its early returns.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The output interfaces of the default routes of the main table in a route dump.
bool collectDefaultRoutes(const uint8_t* data, size_t length, std::vector<int>& interfaces, bool& done) {
    // A dump can arrive in several datagrams, so interfaces grows across calls. Returning true
    // with done still false tells the caller to receive more; NLMSG_DONE is what ends the dump.
    size_t len = length;
    for (auto* h = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type == NLMSG_DONE) {
            done = true;
            return true;
        }
        if (h->nlmsg_type == NLMSG_ERROR) return false;
        if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) continue;
        auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
        // A destination prefix of length 0 matches every address, which is what makes a route a
        // default one. Types other than unicast, such as unreachable or blackhole, lead to no
        // interface.
        if (rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) continue;
        // The header field has 8 bits and cannot hold a table number such as 1000. The RTA_TABLE
        // attribute carries the full 32 bits and replaces this value when present.
        uint32_t table = rt->rtm_table;
        int oif = 0;
        int attrLen = static_cast<int>(RTM_PAYLOAD(h));
        for (auto* a = RTM_RTA(rt); RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
            if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= 4) std::memcpy(&table, RTA_DATA(a), 4);
            if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= 4) std::memcpy(&oif, RTA_DATA(a), 4);
        }
        // A route without an RTA_OIF attribute leaves oif at 0 and is not recorded.
        if (table == RT_TABLE_MAIN && oif > 0) interfaces.push_back(oif);
    }
    return true;
}

}  // namespace

// An empty optional means the query itself failed. A dump that completes without finding a default
// route returns a DefaultRoute whose present flag was not set here, so callers can tell "offline"
// from "unknown".
std::optional<DefaultRoute> readDefaultRoute() {
    Fd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (sock.fd < 0) return std::nullopt;
    struct {
        nlmsghdr header;
        rtmsg message;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    // AF_UNSPEC asks for the routes of every address family, so IPv4 and IPv6 default routes are
    // gathered in one dump.
    request.message.rtm_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(sock.fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0)
        return std::nullopt;
    std::vector<int> interfaces;
    std::vector<uint8_t> buffer(32768);
    bool done = false;
    while (!done) {
        ssize_t n = ::recv(sock.fd, buffer.data(), buffer.size(), 0);
        // A failed receive throws away the routes gathered so far, since an incomplete dump could
        // miss the non-cellular route and give the wrong answer.
        if (n <= 0) return std::nullopt;
        if (!collectDefaultRoutes(buffer.data(), static_cast<size_t>(n), interfaces, done))
            return std::nullopt;
    }
    DefaultRoute route;
    // The first non-cellular default route wins, as the system would prefer it.
    for (int index : interfaces) {
        char name[IF_NAMESIZE + 1] = {};
        bool cellular = ::if_indextoname(static_cast<unsigned>(index), name) && isCellularInterface(name);
        // The first route is taken whatever it is, and later a cellular choice gives way to a
        // non-cellular one. For cellular, Wi-Fi, Ethernet the result goes from cellular to
        // non-cellular at the second entry and stays there. An index whose name cannot be looked
        // up counts as non-cellular.
        if (!route.present || (route.cellular && !cellular)) route = {true, cellular};
    }
    return route;
}

// The source is cancelled before the descriptor is closed, so that it is not left watching a
// number the process may already have reused. The early returns in create rely on this destructor
// for their cleanup.
struct RouteWatcher::Impl {
    int fd = -1;
    std::shared_ptr<queue::FdSource> source;
    ~Impl() {
        if (source) source->cancel();
        if (fd >= 0) ::close(fd);
    }
};

std::unique_ptr<RouteWatcher> RouteWatcher::create(std::shared_ptr<queue::Queue> queue,
                                                   std::function<void()> handler) {
    std::unique_ptr<RouteWatcher> watcher(new RouteWatcher());
    watcher->impl_ = std::make_unique<Impl>();
    Impl& impl = *watcher->impl_;
    impl.fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (impl.fd < 0) return nullptr;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // The groups cover links, routes and addresses of both IP families, so the handler may also
    // run when the default route has not changed.
    local.nl_groups =
        RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(impl.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return nullptr;
    impl.source = queue::FdSource::create(impl.fd, queue::FdSource::Kind::Read, queue);
    if (!impl.source) return nullptr;
    // The event handler gets the descriptor by value and does not refer to the watcher or its
    // Impl.
    int fd = impl.fd;
    impl.source->setEventHandler([fd, handler = std::move(handler)] {
        // Drain what arrived: the handler reads the state again, so the messages themselves
        // do not matter.
        uint8_t buffer[8192];
        // A burst of messages leads to one handler call. With five queued, the loop reads all
        // five, stops when the next read finds nothing, and then calls the handler once.
        bool any = false;
        while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) any = true;
        if (any) handler();
    });
    // Resumed last, so that the event handler is already in place when events start to arrive.
    impl.source->resume();
    return watcher;
}

// Defaulted here, where Impl is a complete type, because destroying impl_ needs its destructor.
RouteWatcher::~RouteWatcher() = default;

// ---- Power supplies ------------------------------------------------------------------

namespace {

// A file that cannot be opened gives an empty optional, while an empty file gives an empty string.
// Trailing blanks and line ends are trimmed because callers compare the text exactly, as with
// "Battery" or "1".
std::optional<std::string> readAttribute(const std::string& dir, const char* name) {
    std::ifstream in(dir + "/" + name);
    if (!in) return std::nullopt;
    std::string value;
    std::getline(in, value);
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ' || value.back() == '\r'))
        value.pop_back();
    return value;
}

struct Supply {
    std::string dir;
    std::string type;
    bool online = false;
};

// A missing or unreadable directory yields no supplies rather than an exception, through the
// error_code overloads. Entries without a readable type are dropped.
std::vector<Supply> supplies() {
    std::vector<Supply> out;
    std::string base = paths::resolve(kPowerSupplyDirectory);
    std::error_code ec;
    std::vector<std::string> names;
    for (auto it = std::filesystem::directory_iterator(base, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        names.push_back(it->path().filename().string());
    // Directory order is unspecified; sorting makes "the first battery" the same one on every
    // call, for example BAT0 before BAT1.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        Supply s;
        s.dir = base + "/" + name;
        s.type = readAttribute(s.dir, "type").value_or("");
        s.online = readAttribute(s.dir, "online").value_or("0") == "1";
        if (!s.type.empty()) out.push_back(std::move(s));
    }
    return out;
}

}  // namespace

bool hasBattery() {
    for (const Supply& s : supplies())
        if (s.type == "Battery") return true;
    return false;
}

// The first battery in name order decides the result. If its capacity is missing or malformed the
// reading is empty, and later batteries are not tried.
std::optional<BatteryReading> readBattery() {
    for (const Supply& s : supplies()) {
        if (s.type != "Battery") continue;
        auto capacity = readAttribute(s.dir, "capacity");
        if (!capacity || capacity->empty()) return std::nullopt;
        char* end = nullptr;
        long percent = std::strtol(capacity->c_str(), &end, 10);
        // The whole text must be a number: "85" leaves end at the terminator, while "85%" leaves
        // it at the percent sign and is refused. Values above 100 are accepted and lowered to 100
        // below.
        if (*end != 0 || percent < 0) return std::nullopt;
        BatteryReading r;
        r.percent = static_cast<unsigned>(std::min(percent, 100L));
        std::string status = readAttribute(s.dir, "status").value_or("");
        // "Full" counts as charging too. Any other status, or a missing one, reads as not
        // charging.
        r.charging = status == "Charging" || status == "Full";
        return r;
    }
    return std::nullopt;
}

// An online wireless supply wins over a wired one, and a wired one over the battery. Wireless can
// return from inside the loop because nothing outranks it; the others must wait until every supply
// was seen. If there are only offline chargers and no battery, the result is empty.
std::optional<int> readPowerSource() {
    std::vector<Supply> all = supplies();
    if (all.empty()) return std::nullopt;
    bool battery = false;
    bool wired = false;
    for (const Supply& s : all) {
        if (s.type == "Battery") {
            battery = true;
        } else if (s.online) {
            if (s.type == "Wireless") return kPowerSourceWireless;
            wired = true;
        }
    }
    if (wired) return kPowerSourceExternal;
    if (battery) return kPowerSourceBattery;
    return std::nullopt;
}

// ---- System sleep and wake -----------------------------------------------------------

namespace {

// Gives several registrations in one process separate record names, such as "4120-1" and "4120-2".
// It is atomic because no lock is held when it is advanced.
std::atomic<uint64_t> nextRegistrationSerial{1};

// Signal 0 delivers nothing and just tests whether the process can be signalled. EPERM still
// proves that it exists, under another user.
bool registrantIsAlive(int pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::string registrationDirectory() {
    return paths::resolve(kSleepRegistrationDirectory);
}

// "<round> <1|2>" of a registration's answer file; none when it has not answered `round`.
std::optional<uint64_t> answerFor(const std::string& record, uint64_t round) {
    // The round in the file must match: a file holding "77 1" says nothing about round 78. This is
    // how an answer left over from an earlier question is ignored without deleting the file.
    std::ifstream in(record + ".answer");
    uint64_t answered = 0, answer = 0;
    if (!(in >> answered >> answer) || answered != round) return std::nullopt;
    return answer;
}

}  // namespace

std::unique_ptr<SystemPowerRegistration> SystemPowerRegistration::create(std::shared_ptr<queue::Queue> queue,
                                                                         Handler handler) {
    // Adapts the direct handler to the asynchronous form by answering with its return value before
    // the callback ends.
    auto h = std::make_shared<Handler>(std::move(handler));
    return createAsync(std::move(queue), [h](SystemPowerMessage message, Answer answer) { answer((*h)(message)); });
}

std::unique_ptr<SystemPowerRegistration> SystemPowerRegistration::createAsync(std::shared_ptr<queue::Queue> queue,
                                                                              AsyncHandler handler) {
    std::unique_ptr<SystemPowerRegistration> r(new SystemPowerRegistration());
    r->handler_ = std::make_shared<AsyncHandler>(std::move(handler));
    const std::string directory = registrationDirectory();
    // Mode 01777 is for a directory shared between users: each may add records, and the sticky bit
    // keeps ordinary users from removing those of others.
    if (!paths::makeDirectories(directory, 01777)) return nullptr;
    r->record_ = directory + "/" + std::to_string(::getpid()) + "-" + std::to_string(nextRegistrationSerial++);
    {
        // The file stays empty because its name holds all that the sleeper needs. From here on the
        // sleeper counts this registration. If a later step fails, destroying r cancels the tokens
        // gained so far and removes the file.
        std::ofstream out(r->record_, std::ios::trunc);
        if (!out) return nullptr;
    }
    // The answers flag separates the two questions the sleeper waits on from the three plain
    // announcements. For an announcement the handler still receives an answer function, but
    // calling it does nothing.
    struct Entry {
        const char* name;
        SystemPowerMessage message;
        bool answers;
    };
    for (Entry e : {Entry{kCanSleepNotification, kCanSystemSleep, true},
                    Entry{kWillSleepNotification, kSystemWillSleep, true},
                    Entry{kWillNotSleepNotification, kSystemWillNotSleep, false},
                    Entry{kHasPoweredOnNotification, kSystemHasPoweredOn, false},
                    Entry{kWillPowerOnNotification, kSystemWillPowerOn, false}}) {
        notify::Token token = -1;
        std::shared_ptr<AsyncHandler> h = r->handler_;
        std::string record = r->record_;
        uint32_t status = notify::registerDispatch(e.name, token, queue, [h, e, record](notify::Token t) {
            // The sleeper names each question by the state it set before posting it.
            uint64_t round = 0;
            // If the state cannot be read or was not set, round stays 0 and no answer is written.
            // The sleeper therefore avoids 0 as a round number.
            notify::getState(t, round);
            // Copies of the answer function share this flag, so the first call for a question
            // settles it and later calls, even from another thread, change nothing.
            auto once = std::make_shared<std::atomic<bool>>(false);
            (*h)(e.message, [e, record, round, once](bool allow) {
                if (!e.answers || round == 0 || once->exchange(true)) return;
                // The answer is written under a temporary name and renamed into place, so the
                // sleeper reads either the previous file or the complete new one. The post comes
                // after the rename, so that the woken sleeper finds the answer there.
                std::string temp = record + ".answer.tmp";
                {
                    std::ofstream out(temp, std::ios::trunc);
                    out << round << " " << (allow ? kSleepAllow : kSleepCancel) << "\n";
                }
                ::rename(temp.c_str(), (record + ".answer").c_str());
                notify::post(kSleepAnswerNotification);
            });
        });
        if (status != notify::kStatusOK) return nullptr;
        r->tokens_.push_back(token);
    }
    return r;
}

// The files are removed before the final post, so the sleeper's next scan no longer counts this
// registration. record_ is still empty if creation failed before a name was chosen.
SystemPowerRegistration::~SystemPowerRegistration() {
    for (notify::Token t : tokens_) notify::cancel(t);
    if (!record_.empty()) {
        ::unlink(record_.c_str());
        ::unlink((record_ + ".answer").c_str());
    }
    // Its answer may still come: the sleeper no longer counts it.
    notify::post(kSleepAnswerNotification);
}

namespace {

// Posts the question and waits until every live registration answered it, or the time is up.
std::optional<bool> postAndAwait(const char* name, int timeoutMs) {
    // Owned jointly with the notification callback, so a late callback still has a valid mutex and
    // counter after postAndAwait has returned.
    struct Wait {
        std::mutex m;
        std::condition_variable cv;
        uint64_t posts = 0;
    };
    auto wait = std::make_shared<Wait>();
    auto q = queue::Queue::createSerial("com.zelko.sysstate.sleeper");
    notify::Token token = -1;
    // Listening starts before the question is posted; otherwise a quick registrant could answer
    // before anyone was there to be woken.
    if (notify::registerDispatch(kSleepAnswerNotification, token, q, [wait](notify::Token) {
            std::lock_guard<std::mutex> lock(wait->m);
            ++wait->posts;
            wait->cv.notify_all();
        }) != notify::kStatusOK)
        return std::nullopt;
    std::random_device random;
    // A random 64-bit round makes it very unlikely that an old answer file matches a new question.
    // Zero is drawn again because registrants read it as "no question".
    uint64_t round = 0;
    while (round == 0) round = (static_cast<uint64_t>(random()) << 32) | random();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    setNotificationState(name, round, true);
    std::optional<bool> result;
    for (;;) {
        size_t live = 0, answered = 0;
        bool cancelled = false;
        std::error_code ec;
        // The counts are rebuilt from the directory on each pass, so registrations that appear,
        // leave or die during the wait change the total needed.
        for (const auto& entry : std::filesystem::directory_iterator(registrationDirectory(), ec)) {
            const std::string file = entry.path().filename().string();
            int pid = 0;
            unsigned long long serial = 0;
            char extra = 0;
            // Exactly two conversions are wanted. "4120-1" gives two, while "4120-1.answer" gives
            // three because the dot lands in extra, so answer files are not taken for
            // registrations.
            if (std::sscanf(file.c_str(), "%d-%llu%c", &pid, &serial, &extra) != 2) continue;
            if (!registrantIsAlive(pid)) continue;
            ++live;
            if (auto answer = answerFor(entry.path().string(), round)) {
                ++answered;
                cancelled = cancelled || *answer != kSleepAllow;
            }
        }
        // One refusal turns the result false, but the loop still waits for the other registrants.
        // With three live, two allowing and one refusing, it ends as false once the third answer
        // is in.
        if (live > 0 && answered == live) {
            result = !cancelled;
            break;
        }
        // Having no live registrant ends the wait at once with an empty result. The same result
        // comes at the deadline when some did not answer and none refused, so empty means "no
        // verdict", not permission.
        if (live == 0 || std::chrono::steady_clock::now() >= deadline) {
            // Not everyone answered in time: a refusal still counts.
            if (cancelled) result = false;
            break;
        }
        std::unique_lock<std::mutex> lock(wait->m);
        // The count is taken after the scan, so a post that came in between is already included
        // and will not end the wait. The 100 ms limit bounds how late its answer is noticed.
        uint64_t seen = wait->posts;
        // Woken by each answer; looked at again now and then in case a registrant died.
        wait->cv.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)),
                            [&] { return wait->posts != seen; });
    }
    notify::cancel(token);
    return result;
}

}  // namespace

// True means every live registrant allowed sleep and false means at least one refused. An empty
// result covers no registrants, missing answers and a failed notification setup.
std::optional<bool> askCanSystemSleep(int timeoutMs) {
    return postAndAwait(kCanSleepNotification, timeoutMs);
}

std::optional<bool> announceSystemWillSleep(int timeoutMs) {
    return postAndAwait(kWillSleepNotification, timeoutMs);
}

// The three plain announcements set no round and wait for nobody.
void announceSystemWillNotSleep() {
    notify::post(kWillNotSleepNotification);
}

void announceSystemHasPoweredOn() {
    notify::post(kHasPoweredOnNotification);
}

void announceSystemWillPowerOn() {
    notify::post(kWillPowerOnNotification);
}

// ---- Other named states --------------------------------------------------------------

std::optional<uint64_t> notificationState(std::string_view name) {
    // The token exists just to reach the state and is cancelled on both outcomes of the read. A
    // state of 0 is a valid result, distinct from the empty one.
    notify::Token token = -1;
    if (notify::registerCheck(name, token) != notify::kStatusOK) return std::nullopt;
    uint64_t state = 0;
    uint32_t status = notify::getState(token, state);
    notify::cancel(token);
    if (status != notify::kStatusOK) return std::nullopt;
    return state;
}

// The state is set before the post because receivers read it when they wake. The token is already
// cancelled by then, so callers such as postAndAwait depend on the state outlasting it. The result
// reports the setting alone, not the post.
bool setNotificationState(std::string_view name, uint64_t state, bool postToo) {
    notify::Token token = -1;
    if (notify::registerCheck(name, token) != notify::kStatusOK) return false;
    bool ok = notify::setState(token, state) == notify::kStatusOK;
    notify::cancel(token);
    if (ok && postToo) notify::post(name);
    return ok;
}

// ---- Idle-sleep power assertions ------------------------------------------------------

namespace {

// logind's idle inhibitor, through the system's sd-bus library when it is there: the
// descriptor of an "Inhibit" call, -1 when there is no bus, no library or no answer.
int logindIdleInhibitor(const std::string& name) {
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (!address && ::access("/run/dbus/system_bus_socket", F_OK) != 0) return -1;
    // Must keep the field layout of the library's sd_bus_error, because the library writes into it
    // through a pointer.
    struct BusError {
        const char* name;
        const char* message;
        int needFree;
    };
    using Open = int (*)(void**);
    using Call = int (*)(void*, const char*, const char*, const char*, const char*, BusError*, void**,
                         const char*, ...);
    using Read = int (*)(void*, const char*, ...);
    using Unref = void* (*)(void*);
    using ErrorFree = void (*)(BusError*);
    // Being static, the load is tried once per process. A failure is remembered too, and later
    // calls return -1 without trying again.
    static void* library = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library) return -1;
    auto open = reinterpret_cast<Open>(::dlsym(library, "sd_bus_open_system"));
    auto call = reinterpret_cast<Call>(::dlsym(library, "sd_bus_call_method"));
    auto read = reinterpret_cast<Read>(::dlsym(library, "sd_bus_message_read"));
    auto unrefMessage = reinterpret_cast<Unref>(::dlsym(library, "sd_bus_message_unref"));
    auto closeBus = reinterpret_cast<Unref>(::dlsym(library, "sd_bus_flush_close_unref"));
    auto freeError = reinterpret_cast<ErrorFree>(::dlsym(library, "sd_bus_error_free"));
    if (!open || !call || !read || !unrefMessage || !closeBus || !freeError) return -1;
    void* bus = nullptr;
    if (open(&bus) < 0) return -1;
    BusError error{nullptr, nullptr, 0};
    void* reply = nullptr;
    int fd = -1;
    // "ssss" announces four string arguments: what to inhibit, who asks, why, and the mode. The
    // variadic call cannot check them, so the format and the arguments must be changed together.
    if (call(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
             "Inhibit", &error, &reply, "ssss", "idle", "zelko", name.c_str(), "block") >= 0) {
        // The inhibitor lasts as long as a copy of its descriptor is open. The duplicate is
        // numbered 3 or higher, clear of the standard streams, and closes on exec, so a program
        // started later does not prolong it.
        int received = -1;
        // The reply owns its descriptor: keep a copy.
        if (read(reply, "h", &received) >= 0 && received >= 0) fd = ::fcntl(received, F_DUPFD_CLOEXEC, 3);
        unrefMessage(reply);
    }
    freeError(&error);
    closeBus(bus);
    return fd;
}

// The inhibitor stays -1 for an assertion at the off level or when logind gave none; the record
// file stands on its own in both cases.
struct HeldAssertion {
    std::string record;
    int inhibitor = -1;
};

struct Assertions {
    std::mutex mutex;
    std::map<PowerAssertionId, HeldAssertion> held;
    PowerAssertionId last = 0;
};
Assertions& assertions() {
    static Assertions* a = new Assertions;  // released from other objects' destructors at exit
    return *a;
}

// The pid comes from a file name, and kill gives 0 and negative numbers a special meaning as
// process groups, so they are ruled out first.
bool processIsAlive(int pid) {
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

}  // namespace

// Succeeds once the record is written, even when no logind inhibitor could be had. Callers
// therefore cannot tell from the id whether the system is really held awake.
std::optional<PowerAssertionId> createPowerAssertion(std::string_view kind, uint32_t level,
                                                     std::string_view name) {
    if (kind != kPreventUserIdleSystemSleep) return std::nullopt;
    if (level != kPowerAssertionLevelOn && level != kPowerAssertionLevelOff) return std::nullopt;
    if (name.empty() || name.size() > 128) return std::nullopt;
    const std::string directory = paths::resolve(kPowerAssertionDirectory);
    if (!paths::makeDirectories(directory, 0755) && errno != EEXIST) return std::nullopt;
    Assertions& a = assertions();
    std::lock_guard<std::mutex> lock(a.mutex);
    PowerAssertionId id = ++a.last;
    // Zero is not handed out as an id: when the counter wraps round to 0, the second increment
    // makes it 1.
    if (id == 0) id = ++a.last;
    const int pid = static_cast<int>(::getpid());
    Value record = Value::dictionary({{"Kind", Value(std::string(kind))},
                                      {"Level", Value(static_cast<int64_t>(level))},
                                      {"Name", Value(std::string(name))},
                                      {"PID", Value(static_cast<int64_t>(pid))}});
    auto bytes = plist::serialize(record, plist::Format::XML);
    const std::string path = directory + "/" + std::to_string(pid) + "-" + std::to_string(id) + ".plist";
    if (!bytes || !plist::writeFileAtomically(path, *bytes, nullptr, 0644)) return std::nullopt;
    HeldAssertion held{path, -1};
    if (level == kPowerAssertionLevelOn) held.inhibitor = logindIdleInhibitor(std::string(name));
    a.held.emplace(id, std::move(held));
    return id;
}

// Looks in this process's own table, so it cannot release another process's assertion, and a
// second release of the same id returns false. Closing the descriptor is what ends the logind
// inhibitor.
bool releasePowerAssertion(PowerAssertionId id) {
    Assertions& a = assertions();
    std::lock_guard<std::mutex> lock(a.mutex);
    auto it = a.held.find(id);
    if (it == a.held.end()) return false;
    ::unlink(it->second.record.c_str());
    if (it->second.inhibitor >= 0) ::close(it->second.inhibitor);
    a.held.erase(it);
    return true;
}

std::vector<PowerAssertionRecord> listPowerAssertions() {
    std::vector<PowerAssertionRecord> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(paths::resolve(kPowerAssertionDirectory), ec)) {
        const std::string file = entry.path().filename().string();
        int pid = 0;
        unsigned id = 0;
        char end = 0;
        // The last letter of the suffix is read into end, which proves that the literal text
        // before it matched. "4120-7.plist" gives three conversions with 't', while "4120-7.txt"
        // stops after two.
        if (std::sscanf(file.c_str(), "%d-%u.plis%c", &pid, &id, &end) != 3 || end != 't') continue;
        // A process that ended without releasing leaves its file behind; such records are passed
        // over here but not deleted.
        if (!processIsAlive(pid)) continue;
        auto value = plist::readFile(entry.path().string());
        if (!value) continue;
        PowerAssertionRecord r;
        r.pid = pid;
        r.id = id;
        // The pid and id come from the file name and the rest from the contents. A missing field
        // keeps the record's default instead of dropping the record.
        if (const std::string* k = value->getString("Kind")) r.kind = *k;
        if (auto level = value->getInt("Level")) r.level = static_cast<uint32_t>(*level);
        if (const std::string* n = value->getString("Name")) r.name = *n;
        out.push_back(std::move(r));
    }
    std::sort(out.begin(), out.end(), [](const PowerAssertionRecord& x, const PowerAssertionRecord& y) {
        return x.pid != y.pid ? x.pid < y.pid : x.id < y.id;
    });
    return out;
}

// ---- Accessory power sources ---------------------------------------------------------

namespace {

struct PowerSources {
    std::mutex mutex;
    std::map<PowerSourceId, std::string> held;  // id -> record path
    PowerSourceId last = 0;
};
PowerSources& powerSources() {
    static PowerSources* s = new PowerSources;  // released from other objects' destructors at exit
    return *s;
}

// The registry's directory, made when missing; refused when it is a link or not a directory,
// so that a record never lands where someone else pointed it.
std::optional<std::string> powerSourceDirectory() {
    const std::string directory = paths::resolve(kPowerSourceRegistryDirectory);
    if (!paths::makeDirectories(directory, 0755) && errno != EEXIST) return std::nullopt;
    // lstat does not follow a final link, so a link to a directory fails the S_ISDIR test as well.
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return directory;
}

bool writePowerSourceRecord(const std::string& path, const Value& details) {
    auto bytes = plist::serialize(details, plist::Format::XML);
    return bytes && plist::writeFileAtomically(path, *bytes, nullptr, 0644);
}

}  // namespace

// The source starts with an empty dictionary, so it is already listed before setPowerSourceDetails
// gives it any content.
std::optional<PowerSourceId> createPowerSource() {
    auto directory = powerSourceDirectory();
    if (!directory) return std::nullopt;
    PowerSources& s = powerSources();
    std::unique_lock<std::mutex> lock(s.mutex);
    PowerSourceId id = ++s.last;
    if (id == 0) id = ++s.last;
    const std::string path =
        *directory + "/" + std::to_string(::getpid()) + "-" + std::to_string(id) + ".plist";
    if (!writePowerSourceRecord(path, Value(Value::Dictionary{}))) return std::nullopt;
    s.held.emplace(id, path);
    // Unlocked before posting, so that an observer in this process which reacts by calling back in
    // does not have to wait for this call.
    lock.unlock();
    notify::post(kAccessoryPowerSourceNotification);
    return id;
}

// The new dictionary replaces the old record entirely; keys left out are lost. The directory is
// checked again on each write, since it may have been removed or replaced after the source was
// created.
bool setPowerSourceDetails(PowerSourceId id, const Value& details) {
    if (!details.isDictionary()) return false;
    PowerSources& s = powerSources();
    std::unique_lock<std::mutex> lock(s.mutex);
    auto it = s.held.find(id);
    if (it == s.held.end() || !powerSourceDirectory() || !writePowerSourceRecord(it->second, details))
        return false;
    lock.unlock();
    notify::post(kAccessoryPowerSourceNotification);
    return true;
}

// The file is gone before the post, so observers that list the sources on waking no longer find
// it. Unknown ids return false and post nothing.
bool releasePowerSource(PowerSourceId id) {
    PowerSources& s = powerSources();
    std::unique_lock<std::mutex> lock(s.mutex);
    auto it = s.held.find(id);
    if (it == s.held.end()) return false;
    ::unlink(it->second.c_str());
    s.held.erase(it);
    lock.unlock();
    notify::post(kAccessoryPowerSourceNotification);
    return true;
}

std::vector<PowerSourceRecord> listPowerSources() {
    std::vector<PowerSourceRecord> out;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator(paths::resolve(kPowerSourceRegistryDirectory), ec)) {
        const std::string file = entry.path().filename().string();
        int pid = 0;
        unsigned id = 0;
        char end = 0;
        if (std::sscanf(file.c_str(), "%d-%u.plis%c", &pid, &id, &end) != 3 || end != 't') continue;
        // Links are skipped because reading one would follow it to a file outside the registry.
        if (!processIsAlive(pid) || entry.is_symlink(ec)) continue;
        auto value = plist::readFile(entry.path().string());
        if (!value || !value->isDictionary()) continue;
        out.push_back(PowerSourceRecord{pid, id, std::move(*value)});
    }
    std::sort(out.begin(), out.end(), [](const PowerSourceRecord& x, const PowerSourceRecord& y) {
        return x.pid != y.pid ? x.pid < y.pid : x.id < y.id;
    });
    return out;
}

}  // namespace platform::sysstate
