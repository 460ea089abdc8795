/*
 * Answers which app owns audio playback by asking the system audio controller and caching what it
 * says. Change notifications arrive on one serial queue, refresh the cache under the mutex, and
 * then call the delegate with the mutex released, because the delegate asks this object for the
 * new values. The display ID and the pid are each worked out from the other or from the controller
 * when first needed. A reset of the media services empties the cache and registers the observers
 * again.
 */
#include "media/core/SVDNowPlayingDataSource.h"

#include <cstdio>

#include "media/core/SVDLog.h"
#include "media/core/SVDUtilities.h"
#include "platform/apps/Apps.h"
#include "platform/audio/SystemController.h"

namespace {

using platform::audio::SystemController;

// The media server names two of the system's own apps by internal identifiers.
std::string publicDisplayID(const std::string& id) {
    // Applied just as the display ID is handed out. The cache, the log and the description keep
    // the raw form, so a cached "com.zelko.mediaserver.music" is returned as "com.zelko.Music".
    if (id == "com.zelko.mediaserver.music") return "com.zelko.Music";
    if (id == "com.zelko.mediaserver.podcasts") return "com.zelko.podcasts";
    return id;
}

// An empty string or a value of another type counts as no answer, so callers have one "unknown"
// case to test.
std::optional<std::string> controllerDisplayID() {
    const platform::Value v =
        SystemController::shared().attribute(platform::audio::kNowPlayingAppDisplayIDAttribute);
    if (const auto* s = v.asString(); s && !s->empty()) return *s;
    return std::nullopt;
}

// A missing or non-boolean answer reads as false. Use it only where false is the right default;
// shouldSendCommand reads its attribute itself because its default is the opposite.
bool controllerBool(const char* attribute) {
    const platform::Value v = SystemController::shared().attribute(attribute);
    return v.asBool().value_or(false);
}

}  // namespace

// The origin client is not consulted: whichever origin is passed gets a source of the same kind.
std::shared_ptr<SVDNowPlayingDataSource> SVDNowPlayingDataSource::create(
    const std::shared_ptr<SVDNowPlayingOriginClient>&) {
    return SVDMediaServerNowPlayingDataSource::create();
}

std::shared_ptr<SVDMediaServerNowPlayingDataSource> SVDMediaServerNowPlayingDataSource::create() {
    auto source =
        std::shared_ptr<SVDMediaServerNowPlayingDataSource>(new SVDMediaServerNowPlayingDataSource());
    // Has to wait until a shared_ptr owns the object. In the constructor weak_from_this() would be
    // empty, and the handlers could never lock it.
    source->startObserving();
    return source;
}

// Fills the display ID and the playing flag but leaves the pid at -1, so the process look-up is
// put off until someone asks for it.
SVDMediaServerNowPlayingDataSource::SVDMediaServerNowPlayingDataSource()
    : notificationQueue_(
          platform::queue::Queue::createSerial("com.zelko.sonivo.SVDMediaServerNowPlayingDataSource")) {
    cachedNowPlayingAppDisplayID_ = controllerDisplayID();
    cachedNowPlayingAppIsPlaying_ = controllerBool(platform::audio::kNowPlayingAppIsPlayingAttribute);
    // The handler is empty because calls are never acted on as they happen;
    // anyApplicationIsPlaying reads the observer's current list instead.
    callObserver_ = std::make_unique<platform::telephony::CallObserver>(
        notificationQueue_, [](const platform::telephony::Call&) {});
}

SVDMediaServerNowPlayingDataSource::~SVDMediaServerNowPlayingDataSource() {
    stopObserving();
    // stopObserving leaves this registration in place, so it is cancelled here. A token of 0
    // counts as registered; only a negative one means none.
    if (resetToken_ >= 0) platform::notify::cancel(resetToken_);
}

void SVDMediaServerNowPlayingDataSource::startObserving() {
    platform::log::logInfo(SVDLogGeneral(),
                           "[MediaServerNowPlayingDataSource] Start observing the media server");
    // Handlers hold a weak pointer. A strong one would let the registrations keep the source
    // alive, and its destructor, which cancels them, would not run.
    std::weak_ptr<SVDMediaServerNowPlayingDataSource> weak = weak_from_this();
    auto observe = [&](const char* attribute, void (SVDMediaServerNowPlayingDataSource::*handler)()) {
        platform::notify::Token token = -1;
        platform::notify::registerDispatch(SystemController::notificationName(attribute), token,
                                           notificationQueue_, [weak, handler](platform::notify::Token) {
                                               if (auto self = weak.lock()) ((*self).*handler)();
                                           });
        // A token still at -1 means that nothing was registered, so there is nothing to cancel
        // later.
        if (token >= 0) tokens_.push_back(token);
    };
    observe(platform::audio::kNowPlayingAppPIDAttribute,
            &SVDMediaServerNowPlayingDataSource::_nowPlayingAppDidChangeNotification);
    observe(platform::audio::kNowPlayingAppIsPlayingAttribute,
            &SVDMediaServerNowPlayingDataSource::_nowPlayingAppIsPlayingDidChangeNotification);
    observe(platform::audio::kSomeClientIsPlayingAttribute,
            &SVDMediaServerNowPlayingDataSource::_someAppIsPlayingDidChangeNotification);
    // This method runs again after every reset while the reset registration is still there.
    // Without the test a second one would be added and the first token lost.
    if (resetToken_ < 0)
        platform::notify::registerDispatch(platform::audio::kMediaServicesWereResetNotification, resetToken_,
                                           notificationQueue_, [weak](platform::notify::Token) {
                                               if (auto self = weak.lock()) self->_mediaServicesWereReset();
                                           });
}

void SVDMediaServerNowPlayingDataSource::stopObserving() {
    platform::log::logInfo(SVDLogGeneral(),
                           "[MediaServerNowPlayingDataSource] Stop observing the media server");
    for (auto token : tokens_) platform::notify::cancel(token);
    tokens_.clear();
}

std::optional<std::string> SVDMediaServerNowPlayingDataSource::nowPlayingApplicationDisplayID() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A failed look-up leaves the cache empty, so the next call tries again. With the pid at -1
    // the controller is asked; with a cached pid the ID comes from that process.
    if (!cachedNowPlayingAppDisplayID_) {
        if (cachedNowPlayingAppPID_ == -1) {
            cachedNowPlayingAppDisplayID_ = controllerDisplayID();
        } else {
            const std::string id = platform::apps::bundleIdentifierForProcess(cachedNowPlayingAppPID_);
            if (!id.empty()) cachedNowPlayingAppDisplayID_ = id;
        }
    }
    if (!cachedNowPlayingAppDisplayID_) return std::nullopt;
    return publicDisplayID(*cachedNowPlayingAppDisplayID_);
}

pid_t SVDMediaServerNowPlayingDataSource::nowPlayingApplicationPID() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The lock ends with this block because nowPlayingApplicationDisplayID takes the same
        // mutex, which is not recursive; calling it with the lock held would deadlock.
        if (cachedNowPlayingAppPID_ != -1) return cachedNowPlayingAppPID_;
    }
    const auto displayID = nowPlayingApplicationDisplayID();
    pid_t pid = 0;
    if (displayID) {
        pid = SVDProcessIDForApplication(*displayID);
        ++processLookups_;
    }
    // The controller's own pid is the fallback, used when there is no display ID or no process was
    // found for it.
    if (pid == 0 || pid == -1) {
        const platform::Value v =
            SystemController::shared().attribute(platform::audio::kNowPlayingAppPIDAttribute);
        // The signed reading is preferred, then the unsigned one, then 0. If only asUInt answers,
        // with 412, the pid is 412.
        pid = static_cast<pid_t>(v.asInt().value_or(v.asUInt() ? static_cast<int64_t>(*v.asUInt()) : 0));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // A result of 0 is cached as well. Only -1 means "not looked up", so 0 is returned until an
    // app change or a reset puts -1 back.
    cachedNowPlayingAppPID_ = pid;
    return pid;
}

bool SVDMediaServerNowPlayingDataSource::nowPlayingApplicationIsPlaying() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cachedNowPlayingAppIsPlaying_;
}

bool SVDMediaServerNowPlayingDataSource::nowPlayingApplicationIsInterrupted() {
    return controllerBool(platform::audio::kNowPlayingAppIsInterruptedAttribute);
}

// True only when no call is in progress, a report has been cached, its route has the counted name
// and it says playing. A playing report whose route is named "Speaker" therefore gives false.
bool SVDMediaServerNowPlayingDataSource::anyApplicationIsPlaying() {
    // Calls that ended are history, not a call in progress.
    for (const auto& call : callObserver_->calls())
        if (!call.hasEnded) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!cachedAnyAppPlaybackState_) return false;
    const auto* name = cachedAnyAppPlaybackState_->pickedRoute.getString(kRouteNameKey);
    return name && *name == kCountedRouteName && cachedAnyAppPlaybackState_->isPlaying;
}

bool SVDMediaServerNowPlayingDataSource::shouldSendCommand(bool originatedFromAccessory) {
    if (!originatedFromAccessory) return true;
    const platform::Value v = SystemController::shared().attribute(
        platform::audio::kShouldIgnorePlayCommandsFromAccessoryAttribute);
    // Without a boolean answer the command is let through; only an explicit true from the
    // controller holds it back.
    if (auto ignore = v.asBool()) return !*ignore;
    return true;
}

std::optional<SVDAnyAppPlaybackState> SVDMediaServerNowPlayingDataSource::cachedAnyAppPlaybackState() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cachedAnyAppPlaybackState_;
}

void SVDMediaServerNowPlayingDataSource::setCachedAnyAppPlaybackState(
    std::optional<SVDAnyAppPlaybackState> state) {
    std::lock_guard<std::mutex> lock(mutex_);
    cachedAnyAppPlaybackState_ = std::move(state);
}

void SVDMediaServerNowPlayingDataSource::_nowPlayingAppDidChangeNotification() {
    const auto displayID = controllerDisplayID();
    platform::log::logDefault(
        SVDLogGeneral(),
        "[MediaServerNowPlayingDataSource] Now playing app change notification received. New now "
        "playing app display ID = %{public}s",
        displayID ? displayID->c_str() : "(null)");
    {
        // The new ID, the cleared pid and the playing flag change under one lock, so a reader
        // can't pair the new app's ID with the old app's pid.
        std::lock_guard<std::mutex> lock(mutex_);
        cachedNowPlayingAppDisplayID_ = displayID;
        cachedNowPlayingAppPID_ = -1;
        cachedNowPlayingAppIsPlaying_ = controllerBool(platform::audio::kNowPlayingAppIsPlayingAttribute);
    }
    // Called with the mutex free: the origin client answers by asking for the pid and the display
    // ID, and both getters lock it.
    if (auto delegate = delegate_.lock()) delegate->nowPlayingApplicationDidChange(*this);
}

void SVDMediaServerNowPlayingDataSource::_nowPlayingAppIsPlayingDidChangeNotification() {
    bool playing;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        playing = cachedNowPlayingAppIsPlaying_ =
            controllerBool(platform::audio::kNowPlayingAppIsPlayingAttribute);
    }
    platform::log::logDefault(
        SVDLogGeneral(),
        "[MediaServerNowPlayingDataSource] Now playing app is playing did change notification "
        "received. Playing = %{public}s",
        playing ? "YES" : "NO");
    if (auto delegate = delegate_.lock()) delegate->nowPlayingApplicationPlaybackStateDidChange(*this);
}

void SVDMediaServerNowPlayingDataSource::_someAppIsPlayingDidChangeNotification() {
    const bool playing = controllerBool(platform::audio::kSomeClientIsPlayingAttribute);
    // The setter takes the mutex itself, so this handler must not hold it here. Flag and route are
    // stored as one value because anyApplicationIsPlaying judges them together.
    setCachedAnyAppPlaybackState(SVDAnyAppPlaybackState{
        playing, SystemController::shared().attribute(platform::audio::kPickedRouteAttribute)});
    platform::log::logDefault(
        SVDLogGeneral(),
        "[MediaServerNowPlayingDataSource] Any app is playing did change notification received. "
        "SomeClientIsPlaying = %{public}s",
        playing ? "YES" : "NO");
    if (auto delegate = delegate_.lock()) delegate->anyApplicationPlaybackStateDidChange(*this);
}

void SVDMediaServerNowPlayingDataSource::_mediaServicesWereReset() {
    platform::log::logDefault(
        SVDLogGeneral(), "[MediaServerNowPlayingDataSource] Media services were reset: clearing the cache");
    // Cancels the three ordinary observers but not the reset one, which is running this handler
    // and must still catch the next reset.
    stopObserving();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cachedNowPlayingAppDisplayID_.reset();
        cachedNowPlayingAppIsPlaying_ = false;
        // With the ID empty and the pid at -1, the next getter call goes back to the controller.
        cachedNowPlayingAppPID_ = -1;
        cachedAnyAppPlaybackState_.reset();
    }
    // Observe again before the delegate hears of the reset: a change it makes or sees in
    // answer would otherwise fall between the two and never be reported.
    startObserving();
    if (auto delegate = delegate_.lock()) {
        // The app change goes first, so that the origin client has chosen its inferred client
        // again before the playback state is applied to it.
        delegate->nowPlayingApplicationDidChange(*this);
        delegate->nowPlayingApplicationPlaybackStateDidChange(*this);
    }
}

std::string SVDMediaServerNowPlayingDataSource::description() {
    std::lock_guard<std::mutex> lock(mutex_);
    char text[512];
    // Asks the controller directly, since the public getter would lock the mutex already held
    // here. Cached and live values are printed side by side, so a stale cache shows up.
    const auto live = controllerDisplayID();
    // Text beyond 511 characters is cut off, not written past the buffer.
    std::snprintf(
        text, sizeof text,
        "<SVDMediaServerNowPlayingDataSource %p pid = %d (live %lld), displayID = %s (live %s), isPlaying = "
        "%s (live %s)>",
        static_cast<const void*>(this), cachedNowPlayingAppPID_,
        static_cast<long long>(SystemController::shared()
                                   .attribute(platform::audio::kNowPlayingAppPIDAttribute)
                                   .asInt()
                                   .value_or(0)),
        cachedNowPlayingAppDisplayID_ ? cachedNowPlayingAppDisplayID_->c_str() : "(null)",
        live ? live->c_str() : "(null)", cachedNowPlayingAppIsPlaying_ ? "true" : "false",
        controllerBool(platform::audio::kNowPlayingAppIsPlayingAttribute) ? "true" : "false");
    return text;
}
