/*
 * Gives a service process its listening sockets, an exit when idle, delayed activities and event
 * streams. The four parts share no state: each keeps process-wide data under a mutex of its own.
 * Sockets wait in a table between claim() and check-in; open transactions are counted, and a timer
 * armed at zero ends the process if nothing has changed since. An activity is a cancellable task
 * that runs once, and a stream turns notifications into dictionary events for one handler.
 * Activity and stream handlers run with no lock held here, so they can call back into these
 * functions.
 */
#include "platform/launch/Launch.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "platform/notify/NotificationCenter.h"
#include "platform/notify/Notify.h"
#include "platform/tavel/Activation.h"
#include "platform/tavel/Socket.h"
#include "platform/tavel/ValueBridge.h"

namespace platform::launch {

using platform::queue::Queue;
using platform::tavel::Object;

// ---- check-in ------------------------------------------------------------------------

namespace {
std::mutex gClaimMutex;
// The table owns its sockets. takeClaimed() removes the entry it returns, so a descriptor is
// handed to one caller only, who then owns it.
std::map<std::string, int, std::less<>> gClaimed;  // service name -> listening socket

int takeClaimed(std::string_view serviceName) {
    std::lock_guard<std::mutex> lock(gClaimMutex);
    auto it = gClaimed.find(serviceName);
    if (it == gClaimed.end()) return -1;
    int fd = it->second;
    gClaimed.erase(it);
    return fd;
}
}  // namespace

int checkInSocket(std::string_view serviceName, std::string* error) {
    std::string path = platform::tavel::socket::servicePath(serviceName);
    if (path.empty()) {
        if (error) *error = "invalid service name \"" + std::string(serviceName) + "\"";
        return -1;
    }
    // A claimed socket goes first because claim() has already taken it from activation or bound
    // the path. Next comes a socket passed in by activation, and only without either is the path
    // bound here.
    int fd = takeClaimed(serviceName);
    if (fd >= 0) return fd;
    fd = platform::tavel::activation::takeListeningSocket(serviceName);
    if (fd >= 0) return fd;
    std::string why;
    fd = platform::tavel::socket::listenAt(path, why);
    if (fd < 0 && error) *error = why;
    return fd;
}

std::shared_ptr<platform::tavel::Connection> checkIn(std::string_view serviceName,
                                                     platform::tavel::QueueRef queue, std::string* error) {
    // A claimed socket must be used up here, since it already holds the service's listening place;
    // otherwise the listener is created from the name.
    if (int fd = takeClaimed(serviceName); fd >= 0)
        return platform::tavel::Connection::createListenerFromSocket(fd, std::string(serviceName),
                                                                     std::move(queue));
    return platform::tavel::Connection::createServiceListener(serviceName, std::move(queue), error);
}

bool claim(std::string_view serviceName, std::string* error) {
    {
        std::lock_guard<std::mutex> lock(gClaimMutex);
        if (gClaimed.count(serviceName)) return true;
    }
    // Called without the lock, because checkInSocket() takes the same mutex, which is not
    // recursive.
    int fd = checkInSocket(serviceName, error);
    if (fd < 0) return false;
    std::lock_guard<std::mutex> lock(gClaimMutex);
    gClaimed.emplace(std::string(serviceName), fd);
    return true;
}

// ---- transactions --------------------------------------------------------------------

namespace {
std::mutex gIdleMutex;
size_t gOpen = 0;
uint64_t gIdleEpoch = 0;  // bumped whenever the count changes
std::optional<std::chrono::milliseconds> gIdleTime;

// The caller holds gIdleMutex. Timers are not cancelled; a stale one is told by its epoch. Example
// with 500 ms: armed at 0 with epoch 1, a transaction opens at 300 (epoch 2) and ends at 400
// (epoch 3). The timer at 500 finds 3 instead of 1 and does nothing; the one armed at 400 exits at
// 900.
void armIdleLocked() {
    if (!gIdleTime || gOpen != 0) return;
    uint64_t epoch = gIdleEpoch;
    Queue::global(platform::queue::QoS::Utility)->after(*gIdleTime, [epoch] {
        // Held up to the exit, so that no transaction can begin between the check and the end of
        // the process.
        std::lock_guard<std::mutex> lock(gIdleMutex);
        if (gOpen == 0 && gIdleEpoch == epoch) {
            // _exit() runs no static destructors or atexit handlers and does not flush stdio, so
            // buffered output is written out first.
            std::fflush(nullptr);
            ::_exit(0);
        }
    });
}
}  // namespace

std::shared_ptr<Transaction> Transaction::begin(std::string name) {
    std::lock_guard<std::mutex> lock(gIdleMutex);
    ++gOpen;
    ++gIdleEpoch;
    return std::shared_ptr<Transaction>(new Transaction(std::move(name)));
}

void Transaction::end() {
    std::lock_guard<std::mutex> lock(gIdleMutex);
    // Makes a second end() harmless: the destructor calls it again after an explicit one, and the
    // count must drop once per transaction.
    if (!open_) return;
    open_ = false;
    --gOpen;
    ++gIdleEpoch;
    armIdleLocked();
}

Transaction::~Transaction() {
    end();
}

size_t openTransactionCount() {
    std::lock_guard<std::mutex> lock(gIdleMutex);
    return gOpen;
}

void exitWhenIdle(std::chrono::milliseconds idleTime) {
    std::lock_guard<std::mutex> lock(gIdleMutex);
    gIdleTime = idleTime;
    // Makes timers armed for an earlier idle time stale. If no transaction is open, the new time
    // starts running at once.
    ++gIdleEpoch;
    armIdleLocked();
}

// ---- activities ----------------------------------------------------------------------

namespace {
struct Activity {
    // Shared with the queued task. It serves as the cancel flag and, by its address, as the mark
    // of which registration an entry belongs to.
    std::shared_ptr<std::atomic<bool>> cancelled;
};
std::mutex gActivityMutex;
std::map<std::string, Activity> gActivities;
}  // namespace

void registerActivity(const std::string& identifier, const ActivityCriteria& criteria,
                      std::function<void()> handler) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard<std::mutex> lock(gActivityMutex);
        auto it = gActivities.find(identifier);
        // Registering an identifier again replaces the activity: the earlier task stays queued but
        // returns when it sees its flag.
        if (it != gActivities.end()) *it->second.cancelled = true;
        gActivities[identifier] = Activity{cancelled};
    }
    auto delay = std::max(criteria.delay, std::chrono::milliseconds(0));
    Queue::global(criteria.priority)->after(delay, [identifier, cancelled, handler = std::move(handler)] {
        {
            std::lock_guard<std::mutex> lock(gActivityMutex);
            if (*cancelled) return;
            auto it = gActivities.find(identifier);
            // The entry goes before the handler runs, so the handler can register the same
            // identifier again without having the new entry erased. From here on
            // unregisterActivity() no longer finds this run.
            if (it != gActivities.end() && it->second.cancelled == cancelled) gActivities.erase(it);
        }
        handler();
    });
}

// True means that the registered handler has not started and will not; false also covers one that
// is already running.
bool unregisterActivity(const std::string& identifier) {
    std::lock_guard<std::mutex> lock(gActivityMutex);
    auto it = gActivities.find(identifier);
    if (it == gActivities.end()) return false;
    *it->second.cancelled = true;
    gActivities.erase(it);
    return true;
}

bool isActivityRegistered(const std::string& identifier) {
    std::lock_guard<std::mutex> lock(gActivityMutex);
    return gActivities.count(identifier) != 0;
}

// ---- event streams -------------------------------------------------------------------

namespace {
struct Stream {
    std::shared_ptr<Queue> queue;
    std::shared_ptr<StreamHandler> handler;
    std::map<std::string, uint64_t> matches;  // name -> notify token or observer token
};

std::mutex gStreamMutex;
// Allocated once and never destroyed, so a callback arriving while the process shuts down still
// finds the map.
std::map<std::string, Stream>& streams() {
    static auto* s = new std::map<std::string, Stream>();
    return *s;
}

bool knownStream(std::string_view s) {
    return s == kNotificationStream || s == kDistributedNotificationStream;
}

void deliver(const std::string& stream, Object event) {
    // Queue and handler are copied under the lock and used after it is released. An event already
    // queued keeps its handler alive and goes to it even if the handler is replaced meanwhile.
    // Without a handler the event is dropped.
    std::shared_ptr<Queue> q;
    std::shared_ptr<StreamHandler> h;
    {
        std::lock_guard<std::mutex> lock(gStreamMutex);
        auto it = streams().find(stream);
        if (it == streams().end() || !it->second.handler) return;
        q = it->second.queue;
        h = it->second.handler;
    }
    q->async([h, event = std::move(event)] { (*h)(event); });
}

const std::shared_ptr<Queue>& streamQueue() {
    static auto* q = new std::shared_ptr<Queue>(Queue::createSerial("com.zelko.launch.streams"));
    return *q;
}
}  // namespace

bool setStreamHandler(std::string_view stream, std::shared_ptr<Queue> queue, StreamHandler handler) {
    if (!knownStream(stream)) return false;
    std::lock_guard<std::mutex> lock(gStreamMutex);
    // Creates the stream if needed, so handler and matches can be set in either order. An empty
    // handler stops delivery but leaves the matches registered.
    Stream& s = streams()[std::string(stream)];
    s.queue = queue ? std::move(queue) : streamQueue();
    s.handler = handler ? std::make_shared<StreamHandler>(std::move(handler)) : nullptr;
    return true;
}

bool addStreamMatch(std::string_view stream, std::string_view name) {
    if (!knownStream(stream) || name.empty()) return false;
    std::string streamName(stream), eventName(name);
    std::lock_guard<std::mutex> lock(gStreamMutex);
    Stream& s = streams()[streamName];
    // A name is registered once per stream; a second registration would deliver each event twice
    // and leave a token that is not recorded.
    if (s.matches.count(eventName)) return true;
    uint64_t token = 0;
    if (stream == kNotificationStream) {
        platform::notify::Token t;
        uint32_t st = platform::notify::registerDispatch(
            eventName, t, streamQueue(), [streamName, eventName](platform::notify::Token tok) {
                // The state is read when the callback runs, not when the notification was posted.
                uint64_t state = 0;
                platform::notify::getState(tok, state);
                Object event = Object::dictionary();
                event.set(kEventNameKey, Object::string(eventName));
                event.set(kEventStateKey, Object::uint64(state));
                deliver(streamName, std::move(event));
            });
        if (st != platform::notify::kStatusOK) return false;
        token = static_cast<uint64_t>(t);
    } else {
        token = platform::notify::DistributedCenter::defaultCenter().addObserver(
            eventName, streamQueue(), [streamName](const std::string& n, const platform::Value& info) {
                Object event = Object::dictionary();
                event.set(kEventNameKey, Object::string(n));
                event.set(kEventUserInfoKey, platform::tavel::toObject(info));
                deliver(streamName, std::move(event));
            });
        // Zero stands for a failed registration here, and nothing is recorded, so the same match
        // can be tried again.
        if (token == 0) return false;
    }
    s.matches.emplace(eventName, token);
    return true;
}

void resetStreams() {
    std::lock_guard<std::mutex> lock(gStreamMutex);
    // The tokens are kept only in this map, so every registration is cancelled before it is
    // cleared. The stream's name tells which of the two interfaces issued the token.
    for (auto& [name, s] : streams())
        for (auto& [n, token] : s.matches) {
            if (name == kNotificationStream)
                platform::notify::cancel(static_cast<platform::notify::Token>(token));
            else
                platform::notify::DistributedCenter::defaultCenter().removeObserver(token);
        }
    streams().clear();
}

}  // namespace platform::launch
