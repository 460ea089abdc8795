/*
 * Lists audio routes, applies picks to output contexts and keeps the system's route discovery mode
 * in step with what the data sources ask for. The media-server source reads routes from the system
 * controller and turns its notifications into notification-center posts, but hands picks to an
 * output-device source it creates on first need. That source sets a device at once when the route
 * carries one; otherwise it splits the route's UID and starts a timed search whose completion sets
 * the device later. Discovery modes go to a process-wide coordinator, which guards its map with a
 * serial queue. Sources and searches must be owned by shared pointers before they observe or
 * begin, because their callbacks hold weak references and do nothing once the owner is gone.
 */
#include "media/routing/SVDAVRoutingDataSources.h"

#include <algorithm>
#include <cctype>

#include "media/client/SVDefines.h"
#include "media/core/SVDDeviceInfo.h"
#include "media/core/SVDLog.h"
#include "platform/audio/SystemController.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/notify/Notify.h"

using platform::Value;
namespace audio = platform::audio;

namespace {

std::string upper(std::string s) {
    // The cast to unsigned char is needed because toupper has undefined behaviour for negative
    // values other than EOF, which a plain char can hold for bytes above 127.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Gives log text for a null route as well as for a route without a name, so callers can log before
// or after a failed pick without checking the pointer.
std::string routeName(const std::shared_ptr<SVDAVRoute>& route) {
    auto name = route ? route->name() : std::nullopt;
    return name.value_or("(null)");
}

}  // namespace

// Accepts a status either as a plain number or as a four-character code, and both spellings share
// a case: 200453 and 'psbs' both give 3. Only -71891 gives 4. An unlisted value is logged and
// becomes 5, so the result stays within 0 to 5.
int32_t SVDAVRouteStatusForPortStatus(int64_t portStatus) {
    switch (portStatus) {
        case 0:
        case 0x70736F6B:  // 'psok'
            return 0;
        case 200470:
        case 0x70736172:  // 'psar'
            return 1;
        case 200401:
        case 0x70736166:  // 'psaf'
            return 2;
        case 200453:
        case 0x70736273:  // 'psbs'
            return 3;
        case -71891:
            return 4;
        default:
            platform::log::logError(SVDLogGeneral(), "Virelo Error: Unknown VADPortStatus: %d",
                                    static_cast<int>(portStatus));
            return 5;
    }
}

// Looks at the text after the last hyphen only, so hyphens inside the device's own UID survive:
// "AA-BB-screen" gives "AA-BB" with type 3, while "AA-BB" gives "AA-BB" with type 0 because "BB"
// is not a known suffix. The suffix comparison is case-sensitive.
SVDAVOutputDeviceUID SVDAVSplitRouteUID(const std::string& uid) {
    auto hyphen = uid.rfind('-');
    if (hyphen != std::string::npos) {
        std::string last = uid.substr(hyphen + 1);
        int type = 0;
        if (last == "virelo" || last == "tacl" || last == "tsco")
            type = 2;
        else if (last == "screen")
            type = 3;
        if (type != 0) return {uid.substr(0, hyphen), type};
    }
    return {uid, 0};
}

const char* SVDAVOutputContextTypeName(int type) {
    static const char* names[] = {"Unknown",           "SharedAudioPresentation", "SharedSystemAudio",
                                  "SharedSystemScreen", "JubrelAudio",             "Auxiliary"};
    // The range test comes before the array access, so negative numbers and numbers above 5 are
    // legal arguments. The bound has to move together with the table.
    return type >= 0 && type <= 5 ? names[type] : "<Unknown>";
}

// ---- coordinator ----------------------------------------------------------------------------

SVDMediaServerStateCoordinator& SVDMediaServerStateCoordinator::sharedCoordinator() {
    // The object is allocated once and not deleted, so a data source destroyed late in process
    // exit can still call clearDiscoveryMode on it.
    static auto* coordinator = new SVDMediaServerStateCoordinator();
    return *coordinator;
}

SVDMediaServerStateCoordinator::SVDMediaServerStateCoordinator()
    : serialQueue_(platform::queue::Queue::createSerial("_SVDMediaServerStateCoordinator")) {}

// Records the mode this source wants, replacing its earlier wish, and then recomputes the system's
// mode. The work is synchronous, so the system has been asked for the new mode by the time this
// returns, and the by-reference captures stay valid. A null source is ignored.
void SVDMediaServerStateCoordinator::setDiscoveryMode(uint32_t mode, const SVDAVRoutingDataSource* dataSource) {
    if (!dataSource) return;
    serialQueue_->sync([&] {
        // The address serves purely as a key: the coordinator neither owns nor dereferences the
        // source. An entry must therefore be cleared before its source dies, or the stale mode
        // would go on counting and could be mistaken for that of a new source at the same address.
        modes_[reinterpret_cast<uintptr_t>(dataSource)] = mode;
        updateSystemDiscoveryMode();
    });
}

void SVDMediaServerStateCoordinator::clearDiscoveryMode(const SVDAVRoutingDataSource* dataSource) {
    if (!dataSource) return;
    serialQueue_->sync([&] {
        // Erasing a source that has no entry does nothing. When the last entry goes, the
        // recomputed mode is 0.
        modes_.erase(reinterpret_cast<uintptr_t>(dataSource));
        updateSystemDiscoveryMode();
    });
}

void SVDMediaServerStateCoordinator::updateSystemDiscoveryMode() {
    // The most demanding source wins: with wishes of 0 and 1 the largest is 1, and when the source
    // asking for 1 is cleared it falls back to 0. The upper bound is tested after the merge, on
    // the largest value alone.
    uint32_t largest = 0;
    for (const auto& [source, mode] : modes_) largest = std::max(largest, mode);
    uint32_t mode = largest <= kSVRouteDiscoveryModeDetailed ? largest : kSVRouteDiscoveryModeDisabled;
    platform::log::logDefault(SVDLogGeneral(), "Updating media server route discovery mode to %{public}s",
                              SVSonivoCopyRouteDiscoveryModeDescription(mode).c_str());
    platform::Error error;
    // A failure is logged and goes no further. The entries in modes_ stay as they are, so the next
    // set or clear computes from them and tries again.
    if (!audio::SystemController::shared().setAttribute(audio::kDiscoveryModeAttribute, uint64_t{mode}, &error))
        platform::log::logError(SVDLogGeneral(), "Failed to set media server route discovery mode: %{public}s",
                                error.description().c_str());
}

// ---- output-device search -------------------------------------------------------------------

std::shared_ptr<SVAVReconnaissanceSession> SVAVReconnaissanceSession::create(std::vector<std::string> uids,
                                                                           uint32_t) {
    // The constructor is private, so make_shared cannot reach it. The session has to be owned by a
    // shared pointer because begin takes weak references to it. The second argument of create is
    // not used.
    auto session = std::shared_ptr<SVAVReconnaissanceSession>(new SVAVReconnaissanceSession());
    session->uids_ = std::move(uids);
    return session;
}

SVAVReconnaissanceSession::~SVAVReconnaissanceSession() {
    // Dropping the last reference to a running search still reports to its completion, with the
    // cancelled code, on the thread that drops it. Weak pointers to the session have already
    // expired by then, so the completion cannot lock it.
    cancel();
}

// A device without an ID matches nothing. Otherwise one equal UID is enough; with weak matching
// on, "aa:01" also matches "AA:01", since both sides are upper-cased.
bool SVAVReconnaissanceSession::matches(const audio::OutputDevice& device) const {
    if (!device.ID) return false;
    for (const auto& uid : uids_)
        if (*device.ID == uid || (weakMatching_ && upper(*device.ID) == upper(uid))) return true;
    return false;
}

void SVAVReconnaissanceSession::begin(double timeoutSeconds, std::shared_ptr<platform::queue::Queue> queue,
                                      Completion completion) {
    // Starting again ends a search still in progress, whose completion receives the cancelled code
    // before the new one is stored.
    cancel();
    running_ = true;
    // Timers of earlier searches are not revoked, so each search gets its own number. If the first
    // begin has number 1 and a second has number 2, the first timer finds 1 against 2 and leaves
    // the second search alone.
    uint64_t generation = ++generation_;
    queue_ = std::move(queue);
    completion_ = std::move(completion);
    // The callbacks must not keep the session alive. Whoever calls begin has to hold the shared
    // pointer, or the search ends as cancelled when the last reference goes.
    std::weak_ptr<SVAVReconnaissanceSession> weak = weak_from_this();
    // Registration comes before the first look, so a device that appears between the two is still
    // noticed through its notification.
    platform::notify::registerDispatch(audio::SystemController::notificationName(audio::kOutputDevicesAttribute),
                                       token_, queue_, [weak](platform::notify::Token) {
                                           if (auto self = weak.lock()) self->look();
                                       });
    // Never inside begin: the caller has not kept the session yet.
    queue_->async([weak] {
        if (auto self = weak.lock()) self->look();
    });
    // The time is cut to whole milliseconds and negative values count as zero: 5.0 becomes 5000 ms
    // and -1 becomes 0 ms.
    queue_->after(std::chrono::milliseconds(static_cast<int64_t>(std::max(0.0, timeoutSeconds) * 1000)),
                  [weak, generation] {
                      auto self = weak.lock();
                      if (self && self->running_ && self->generation_ == generation)
                          self->finish({}, kSVErrorCodeSearchTimedOut);
                  });
}

void SVAVReconnaissanceSession::look() {
    // A look may already be queued when the search ends, so a late one has to stop here instead of
    // reporting a second time.
    if (!running_) return;
    std::vector<audio::OutputDevice> found;
    for (const auto& device : audio::availableOutputDevices())
        if (matches(device)) found.push_back(device);
    // Finding nothing does not end the search; it goes on waiting for the next device change or
    // the timeout. All matches of one look are reported together.
    if (!found.empty()) finish(std::move(found), std::nullopt);
}

void SVAVReconnaissanceSession::cancel() {
    if (running_) finish({}, kSVErrorCodeSearchCancelled);
}

// Every ending goes through here: devices found, timeout or cancellation. The state is reset and
// the completion moved out before it is called, so it runs once per begin, and it may itself call
// begin without its new completion being wiped afterwards.
void SVAVReconnaissanceSession::finish(std::vector<audio::OutputDevice> devices, std::optional<uint64_t> error) {
    running_ = false;
    if (token_ >= 0) platform::notify::cancel(token_);
    token_ = -1;
    auto completion = std::exchange(completion_, nullptr);
    if (completion) completion(std::move(devices), error);
}

// ---- output-device source -------------------------------------------------------------------

SVDOutputDeviceRoutingDataSource::SVDOutputDeviceRoutingDataSource(std::shared_ptr<platform::queue::Queue> queue)
    : queue_(std::move(queue)) {}

// The category and source are ignored: every available device is listed whatever was asked. Each
// call builds new route objects, so pointers from two calls should not be compared.
SVDAVRoutingDataSource::Routes SVDOutputDeviceRoutingDataSource::pickableRoutesForCategory(
    const std::optional<std::string>&, uint32_t) {
    Routes routes;
    for (const auto& device : audio::availableOutputDevices())
        routes.push_back(std::make_shared<SVDAVOutputDeviceRoute>(device));
    return routes;
}

std::shared_ptr<SVDAVRoute> SVDOutputDeviceRoutingDataSource::pickedRoute() {
    return pickedRouteForCategory(std::string(audio::kMediaPlaybackCategory), 0);
}

std::shared_ptr<SVDAVRoute> SVDOutputDeviceRoutingDataSource::pickedRouteForCategory(
    const std::optional<std::string>&, uint32_t) {
    // Reports the device of the shared system audio context for any category. The returned pointer
    // is not null even when that context has no device, so callers must ask the route itself
    // rather than test the pointer.
    return std::make_shared<SVDAVOutputDeviceRoute>(audio::OutputContext::sharedSystemAudio().outputDevice());
}

bool SVDOutputDeviceRoutingDataSource::setPickedRoute(const std::shared_ptr<SVDAVRoute>& route,
                                                      const std::optional<std::string>& password, uint32_t source) {
    return setPickedSystemRoute(route, password, source);
}

// Handles three kinds of route in order: one carrying its device, the speaker, and one known by
// UID alone. For the last kind true means that a search was started; whether a device was found
// and set is known later, and is reported to the log alone.
bool SVDOutputDeviceRoutingDataSource::setPickedSystemRoute(const std::shared_ptr<SVDAVRoute>& route,
                                                            const std::optional<std::string>& password, uint32_t) {
    if (!route) return false;
    auto uid = route->uniqueIdentifier();
    Value options;
    // Without a password the options stay a default Value. They are captured by the search's
    // completion too, so the password reaches the context however late the device turns up.
    if (password) options = Value::dictionary({{audio::kOutputContextPasswordOption, *password}});
    platform::log::logDefault(SVDLogGeneral(), "[ODDSRouting] Setting picked system route to: %{public}s",
                              route->description().c_str());
    if (const auto* deviceRoute = dynamic_cast<const SVDAVOutputDeviceRoute*>(route.get())) {
        platform::log::logDefault(SVDLogGeneral(),
                                  "[ODDSRouting] Route is an output device-based route. Setting the following "
                                  "device on the output context: %{public}s",
                                  deviceRoute->description().c_str());
        platform::Error error;
        if (!audio::OutputContext::sharedSystemAudio().setOutputDevice(deviceRoute->outputDevice(), options, &error))
            platform::log::logError(SVDLogGeneral(), "[ODDSRouting] Failed to set output device: %{public}s",
                                    error.description().c_str());
        return true;
    }
    // The speaker test comes before any use of the UID, so a speaker route that has one is handled
    // by clearing contexts and is not searched for. Any other route without a UID gives nothing to
    // search by and is refused.
    if (!uid || route->isSpeakerRoute()) {
        if (route->isSpeakerRoute()) {
            platform::log::logDefault(SVDLogGeneral(),
                                      "[ODDSRouting] Requested to pick speaker route. Clearing output devices from "
                                      "system screen and system music contexts: %{public}s %{public}s",
                                      audio::OutputContext::sharedSystemScreen().name().c_str(),
                                      audio::OutputContext::sharedAudioPresentation().name().c_str());
            audio::OutputContext::sharedSystemScreen().setOutputDevice(std::nullopt);
            audio::OutputContext::sharedAudioPresentation().setOutputDevices({});
            return true;
        }
        platform::log::logError(SVDLogGeneral(),
                                "[ODDSRouting] Route is not an output device-based route and a route UID is not "
                                "available. Cannot pick route.");
        return false;
    }
    // For example, "AA-BB-tacl" searches for device "AA-BB" and targets context type 2, while a
    // UID with no known suffix is searched whole with type 0.
    SVDAVOutputDeviceUID split = SVDAVSplitRouteUID(*uid);
    platform::log::logDefault(SVDLogGeneral(),
                              "[ODDSRouting] Route is not an output device-based route. Beginning search for "
                              "device matching UID \"%{public}s\"",
                              split.deviceUID.c_str());
    auto search = SVAVReconnaissanceSession::create({split.deviceUID}, 1);
    search->setUseWeakMatching(true);
    // This source owns the search and the search owns its completion, so strong captures of either
    // would form a cycle that keeps them alive. The route's text is copied now because the
    // completion outlives this call.
    std::weak_ptr<SVDOutputDeviceRoutingDataSource> weakSelf = weak_from_this();
    std::weak_ptr<SVAVReconnaissanceSession> weakSearch = search;
    std::string routeText = route->description();
    search->begin(5.0, queue_,
                  [weakSelf, weakSearch, split, options, routeText](std::vector<audio::OutputDevice> devices,
                                                                    std::optional<uint64_t> error) {
                      if (!devices.empty()) {
                          int type = split.contextType;
                          auto context = audio::OutputContext::shared(type);
                          // The splitter yields 0, 2 or 3. Type 0, meaning no known suffix, has no
                          // context of its own here and falls back to system audio, as does a type
                          // for which no context comes back. The type is changed along with the
                          // context so that the log names the right one.
                          if (type < 1 || type > 5 || !context) {
                              platform::log::logDefault(SVDLogGeneral(),
                                                        "[ODDSRouting] No output context strictly matches "
                                                        "compatible context type. Using system audio context.");
                              type = audio::kOutputContextSharedSystemAudio;
                              context = audio::OutputContext::sharedSystemAudio();
                          }
                          platform::log::logDefault(
                              SVDLogGeneral(),
                              "[ODDSRouting] Found output device: %{public}s - setting on context %{public}s "
                              "(%{public}s)",
                              devices.front().description().c_str(), context->name().c_str(),
                              SVDAVOutputContextTypeName(type));
                          platform::Error setError;
                          // If several devices matched, the first in the system's order is used
                          // and the others are ignored.
                          if (!context->setOutputDevice(devices.front(), options, &setError))
                              platform::log::logError(SVDLogGeneral(),
                                                      "[ODDSRouting] Failed to set output device: %{public}s",
                                                      setError.description().c_str());
                      } else {
                          platform::log::logError(
                              SVDLogGeneral(),
                              "[ODDSRouting] Could not find output device for route %{public}s - error = "
                              "%{public}s",
                              routeText.c_str(), error ? SVErrorCodeDescription(*error) : "(null)");
                      }
                      // The finished search is taken off the list, which would otherwise grow with
                      // every pick. The local shared pointer keeps the session alive through the
                      // erase, as its finish is still on the stack. When the source or session is
                      // already being destroyed the lock fails and there is nothing to remove.
                      auto self = weakSelf.lock();
                      auto session = weakSearch.lock();
                      if (self && session) std::erase(self->activeSearches_, session);
                  });
    // This list holds the lasting reference to the search. Without it the session would be
    // destroyed on return and end as cancelled.
    activeSearches_.push_back(search);
    return true;
}

bool SVDOutputDeviceRoutingDataSource::resetPickedRouteForSource(uint32_t) {
    // An empty optional takes the device off the system audio context; the other contexts are left
    // as they are.
    audio::OutputContext::sharedSystemAudio().setOutputDevice(std::nullopt);
    return true;
}

bool SVDOutputDeviceRoutingDataSource::resetPickedSystemRouteForSource(uint32_t) {
    return resetPickedRouteForSource(0);
}

bool SVDOutputDeviceRoutingDataSource::unpickVireloRoutes() {
    audio::OutputContext::sharedSystemAudio().setOutputDevice(std::nullopt);
    return true;
}

uint32_t SVDOutputDeviceRoutingDataSource::discoveryMode() {
    return audio::outputDeviceDiscoveryMode();
}

void SVDOutputDeviceRoutingDataSource::setDiscoveryMode(uint32_t mode) {
    platform::log::logDefault(SVDLogGeneral(), "[ODDSRouting] Setting system discovery mode to %{public}s",
                              SVSonivoCopyRouteDiscoveryModeDescription(mode).c_str());
    // Values 0 to 2 pass through and larger ones become 0, so a mode of 5 switches to 0 instead of
    // reaching the audio system.
    audio::setOutputDeviceDiscoveryMode(mode < 3 ? mode : 0);
}

bool SVDOutputDeviceRoutingDataSource::currentRouteSupportsVolumeControl() {
    auto device = audio::OutputContext::sharedSystemAudio().outputDevice();
    // With no device on the system audio context the answer is false.
    return device && device->canSetVolume;
}

// ---- media-server source --------------------------------------------------------------------

std::shared_ptr<SVDMediaServerAVRoutingDataSource> SVDMediaServerAVRoutingDataSource::create(
    std::shared_ptr<platform::queue::Queue> queue) {
    // Construction and observing are separate steps because weak_from_this yields an empty pointer
    // inside a constructor. Handlers registered there would not find their source.
    auto source = std::shared_ptr<SVDMediaServerAVRoutingDataSource>(new SVDMediaServerAVRoutingDataSource(queue));
    source->startObserving();
    return source;
}

// Cancels the registrations, then withdraws this source's mode so that the system can drop to what
// the remaining sources need. A source that never set a mode skips the second step and causes no
// update.
SVDMediaServerAVRoutingDataSource::~SVDMediaServerAVRoutingDataSource() {
    stopObserving();
    if (registeredWithCoordinator_) SVDMediaServerStateCoordinator::sharedCoordinator().clearDiscoveryMode(this);
}

void SVDMediaServerAVRoutingDataSource::startObserving() {
    std::weak_ptr<SVDMediaServerAVRoutingDataSource> weak = weak_from_this();
    // Registers one handler on the source's queue and keeps its token for stopObserving only if
    // registration succeeded. The handler receives the source by reference, held alive by the
    // locked pointer while it runs.
    auto watch = [&](const std::string& name, std::function<void(SVDMediaServerAVRoutingDataSource&)> handler) {
        platform::notify::Token token = -1;
        if (platform::notify::registerDispatch(name, token, queue_,
                                               [weak, handler](platform::notify::Token) {
                                                   if (auto self = weak.lock()) handler(*self);
                                               }) == platform::notify::kStatusOK)
            tokens_.push_back(token);
    };
    auto name = [](const std::string& attribute) { return audio::SystemController::notificationName(attribute); };
    watch(name(audio::kCurrentRouteHasVolumeControlAttribute), [](SVDMediaServerAVRoutingDataSource& self) {
        // The notification carries no value, so the current one is read when it arrives. A missing
        // or non-boolean attribute counts as no volume control.
        bool available = audio::SystemController::shared()
                             .attribute(audio::kCurrentRouteHasVolumeControlAttribute)
                             .asBool()
                             .value_or(false);
        self.post(kSVDAVRoutingDataSourcePickedRouteVolumeControlAvailabilityDidChangeNotification,
                  Value::dictionary({{kSVDAVRoutingDataSourceVolumeControlAvailableUserInfoKey, available}}));
    });
    watch(name(audio::kCurrentExternalScreenAttribute), [](SVDMediaServerAVRoutingDataSource& self) {
        self.post(kSVDAVRoutingDataSourceExternalScreenDidChangeNotification);
    });
    // Pickable routes are announced under the bare attribute name and under that name followed by
    // a dot and a category. All three lead to the same post, so observers may hear of one change
    // more than once and should read the routes afresh.
    for (std::string attribute :
         {std::string(audio::kPickableRoutesAttribute),
          std::string(audio::kPickableRoutesAttribute) + "." + audio::kAudioVideoCategory,
          std::string(audio::kPickableRoutesAttribute) + "." + audio::kDefaultCategory})
        watch(name(attribute), [](SVDMediaServerAVRoutingDataSource& self) {
            self.post(kSVDAVRoutingDataSourcePickableRoutesDidChangeNotification);
        });
    watch(name(audio::kPortStatusChangeAttribute),
          [](SVDMediaServerAVRoutingDataSource& self) { self.portStatusDidChange(); });
    watch(audio::kMediaServicesWereResetNotification,
          [](SVDMediaServerAVRoutingDataSource& self) { self.mediaServicesWereReset(); });
}

void SVDMediaServerAVRoutingDataSource::stopObserving() {
    // The list is cleared after cancelling so that a later startObserving begins empty and no
    // token is cancelled twice.
    for (int token : tokens_) platform::notify::cancel(token);
    tokens_.clear();
}

void SVDMediaServerAVRoutingDataSource::post(const char* name, Value userInfo) {
    // The class has two bases, so its own address and that of its SVDAVRoutingDataSource part may
    // differ. The cast makes the sender the base pointer, which is what an observer holding the
    // source through the base would compare with.
    platform::notify::NotificationCenter::defaultCenter().post(name, static_cast<SVDAVRoutingDataSource*>(this),
                                                               std::move(userInfo));
}

// Status and route are taken from one reading of the attribute, so they belong to the same change.
// A change without an integer reason counts as port status 0 and so as route status 0; a reason of
// 200453 is posted as 3. Anything other than a dictionary is dropped without a post.
void SVDMediaServerAVRoutingDataSource::portStatusDidChange() {
    Value change = audio::SystemController::shared().attribute(audio::kPortStatusChangeAttribute);
    if (!change.isDictionary()) return;
    const Value* reason = change.get(audio::kPortStatusChangeReasonKey);
    int64_t portStatus = reason && reason->asInt() ? *reason->asInt() : 0;
    int32_t status = SVDAVRouteStatusForPortStatus(portStatus);
    auto route = std::make_shared<SVDMediaServerAVRoute>(change);
    std::string name = route->name().value_or("(null)");
    platform::log::logDefault(SVDLogGeneral(), "VAD port status changed to %i for route %s",
                              static_cast<int>(portStatus), name.c_str());
    platform::log::logDefault(SVDLogGeneral(), "SVSonivoRouteStatus changed to %i for route %s", status, name.c_str());
    // The route travels in the user info as its description.
    post(kSVDAVRoutingDataSourceRouteStatusDidChangeNotification,
         Value::dictionary({{kSVDAVRoutingDataSourceAVRouteUserInfoKey, change},
                            {kSVDAVRoutingDataSourceRouteStatusUserInfoKey, int64_t{status}}}));
}

void SVDMediaServerAVRoutingDataSource::mediaServicesWereReset() {
    platform::log::logDefault(SVDLogGeneral(),
                              "[MediaServerAVRoutingDataSource] Media services were reset. Re-registering for "
                              "notifications and resetting cache.");
    // The old registrations go first, or each later event would be handled twice. The discovery
    // mode is then sent again, and the posts come last so that observers who reread routes or
    // screen do so after the setup is restored.
    stopObserving();
    startObserving();
    setDiscoveryMode(discoveryMode());
    post(kSVDAVRoutingDataSourcePickableRoutesDidChangeNotification);
    post(kSVDAVRoutingDataSourceExternalScreenDidChangeNotification);
}

const std::shared_ptr<SVDOutputDeviceRoutingDataSource>& SVDMediaServerAVRoutingDataSource::oddsShimDataSource() {
    // Created on first use and then kept, so searches started by earlier picks stay owned for as
    // long as this source lives. It shares this source's queue.
    if (!oddsShimDataSource_) oddsShimDataSource_ = std::make_shared<SVDOutputDeviceRoutingDataSource>(queue_);
    return oddsShimDataSource_;
}

SVDAVRoutingDataSource::Routes SVDMediaServerAVRoutingDataSource::pickableRoutesForCategory(
    const std::optional<std::string>& category, uint32_t) {
    std::string controllerCategory;
    // The media and system categories are translated to the controller's own names and any other
    // category is passed on unchanged. Without a category the name stays empty.
    if (category) {
        if (*category == kSVDAVRoutingCategoryMedia)
            controllerCategory = audio::kAudioVideoCategory;
        else if (*category == kSVDAVRoutingCategorySystem)
            controllerCategory = audio::kDefaultCategory;
        else
            controllerCategory = *category;
    }
    auto descriptions = audio::SystemController::shared().pickableRoutes(controllerCategory);
    std::string networkID = upper(SVDCopyDeviceNetworkID().value_or(""));
    Routes routes;
    for (auto& description : descriptions) {
        const Value* info = description.get("VireloPortExtendedInfo");
        const Value* deviceID = info ? info->get("deviceID") : nullptr;
        // The network ID was upper-cased above, while the route's deviceID is compared as it
        // stands. An empty network ID marks no route. The mark has to be set before the next
        // statement, because the route is built from this description.
        if (!networkID.empty() && deviceID && deviceID->asString() && *deviceID->asString() == networkID)
            description.setValue(kSVSonivoRouteIsLocalDeviceRouteKey, true);
        routes.push_back(std::make_shared<SVDMediaServerAVRoute>(description));
    }
    return routes;
}

std::shared_ptr<SVDAVRoute> SVDMediaServerAVRoutingDataSource::pickedRoute() {
    return pickedRouteForCategory(std::string(kSVDAVRoutingCategoryMedia), 0);
}

std::shared_ptr<SVDAVRoute> SVDMediaServerAVRoutingDataSource::pickedRouteForCategory(
    const std::optional<std::string>& category, uint32_t source) {
    // Asks the controller again on each call and returns the first route marked as picked, or null
    // if there is none.
    for (const auto& route : pickableRoutesForCategory(category, source))
        if (route->isPicked()) return route;
    return nullptr;
}

bool SVDMediaServerAVRoutingDataSource::setPickedRoute(const std::shared_ptr<SVDAVRoute>& route,
                                                       const std::optional<std::string>& password, uint32_t source) {
    return setPickedSystemRoute(route, password, source);
}

bool SVDMediaServerAVRoutingDataSource::setPickedSystemRoute(const std::shared_ptr<SVDAVRoute>& route,
                                                             const std::optional<std::string>& password,
                                                             uint32_t source) {
    // The pick and its result are the output-device source's, so true can mean that a search has
    // just begun. A null route comes back as false.
    bool picked = oddsShimDataSource()->setPickedSystemRoute(route, password, source);
    platform::log::logDefault(SVDLogGeneral(),
                              picked ? "Successfully picked route named %s. (error = %s)"
                                     : "Failed to pick route named %s. (error = %s)",
                              routeName(route).c_str(), "(null)");
    return picked;
}

// Goes back to the built-in output by picking the first speaker or headphones route in the
// controller's list, through the same path as any other pick. Returns false when the list has
// neither.
bool SVDMediaServerAVRoutingDataSource::resetPickedRouteForSource(uint32_t source) {
    for (const auto& route : pickableRoutesForCategory(std::nullopt, 0)) {
        auto type = route->type();
        if (type == audio::kSpeakerRouteType || type == audio::kHeadphonesRouteType)
            return setPickedRoute(route, std::nullopt, source);
    }
    return false;
}

bool SVDMediaServerAVRoutingDataSource::resetPickedSystemRouteForSource(uint32_t source) {
    return resetPickedRouteForSource(source);
}

bool SVDMediaServerAVRoutingDataSource::unpickVireloRoutes() {
    platform::Error error;
    if (!audio::SystemController::shared().setAttribute(audio::kRouteAwayFromStreamingAttribute, true, &error)) {
        platform::log::logError(SVDLogGeneral(), "Error unpicking Virelo routes. %{public}s",
                                error.description().c_str());
        return false;
    }
    // Observers are told only after the controller accepted the change; on failure the method
    // returns before this.
    post(kSVDAVRoutingDataSourcePickableRoutesDidChangeNotification);
    return true;
}

void SVDMediaServerAVRoutingDataSource::setDiscoveryMode(uint32_t mode) {
    // Has to be worked out before discoveryMode_ is overwritten. Asking for detailed when it is
    // already set gives false, so repeated calls, and the renewal after a media services reset, do
    // not queue another post.
    const bool raisedToDetailed =
        mode == kSVRouteDiscoveryModeDetailed && discoveryMode_ != kSVRouteDiscoveryModeDetailed;
    discoveryMode_ = mode;
    // Tells the destructor that the coordinator may hold an entry under this object's address.
    registeredWithCoordinator_ = true;
    SVDMediaServerStateCoordinator::sharedCoordinator().setDiscoveryMode(mode, this);
    oddsShimDataSource()->setDiscoveryMode(mode);
    // A fresh detailed discovery reports the routes it finds, those listed already among them;
    // whoever raised it and waits for a change would otherwise never hear of those. Never
    // inside the call: the caller may not be ready for the answer yet.
    if (raisedToDetailed) {
        std::weak_ptr<SVDMediaServerAVRoutingDataSource> weak = weak_from_this();
        queue_->async([weak] {
            if (auto self = weak.lock())
                self->post(kSVDAVRoutingDataSourcePickableRoutesDidChangeNotification);
        });
    }
}

uint32_t SVDMediaServerAVRoutingDataSource::externalScreenType() {
    Value screen = audio::SystemController::shared().attribute(audio::kCurrentExternalScreenAttribute);
    // Streaming gives 1 and TV out gives 2; any other value, including an absent one, gives 0.
    if (screen == Value(audio::kExternalScreenTypeStreaming)) return 1;
    if (screen == Value(audio::kExternalScreenTypeTVOut)) return 2;
    return 0;
}

// Reads the same attribute, with the same false default, as the handler that posts volume control
// changes, so a query and a notification agree on what a missing value means.
bool SVDMediaServerAVRoutingDataSource::currentRouteSupportsVolumeControl() {
    return audio::SystemController::shared()
        .attribute(audio::kCurrentRouteHasVolumeControlAttribute)
        .asBool()
        .value_or(false);
}
