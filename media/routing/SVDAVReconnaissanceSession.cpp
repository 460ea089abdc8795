#include "media/routing/SVDAVReconnaissanceSession.h"

#include "media/client/SVDefines.h"
#include "media/core/SVDLog.h"
#include "media/routing/SVDAVRoutingDataSources.h"
#include "platform/notify/NotificationCenter.h"

std::shared_ptr<SVDAVReconnaissanceSession> SVDAVReconnaissanceSession::create(
    const std::string& routeUID, std::shared_ptr<platform::queue::Queue> queue) {
    auto session = std::shared_ptr<SVDAVReconnaissanceSession>(new SVDAVReconnaissanceSession(routeUID, queue));
    session->routingDataSource_ = SVDMediaServerAVRoutingDataSource::create(queue);
    std::weak_ptr<SVDAVReconnaissanceSession> weak = session;
    session->observer_ = platform::notify::NotificationCenter::defaultCenter().addObserver(
        kSVDAVRoutingDataSourcePickableRoutesDidChangeNotification, session->routingDataSource_.get(), nullptr,
        [weak](const platform::notify::Notification&) {
            if (auto self = weak.lock()) self->pickableRoutesDidChange();
        });
    return session;
}

SVDAVReconnaissanceSession::~SVDAVReconnaissanceSession() {
    cancelSearch();
    platform::notify::NotificationCenter::defaultCenter().removeObserver(observer_);
}

void SVDAVReconnaissanceSession::beginSearchWithTimeout(double seconds, Callback callback) {
    if (searchInProgress_) cancelSearch();
    platform::log::logDefault(SVDLogGeneral(), "[ReconnaissanceSession] Beginning search with timeout %f", seconds);
    searchInProgress_ = true;
    timeoutInterval_ = seconds;
    callback_ = std::move(callback);
    uint64_t generation = ++generation_;
    std::weak_ptr<SVDAVReconnaissanceSession> weak = weak_from_this();
    queue_->after(std::chrono::milliseconds(static_cast<int64_t>(std::max(0.0, seconds) * 1000)),
                  [weak, generation] {
                      if (auto self = weak.lock()) self->timeoutTimerFired(generation);
                  });
    routingDataSource_->setDiscoveryMode(kSVRouteDiscoveryModeDetailed);
}

void SVDAVReconnaissanceSession::cancelSearch() {
    if (!searchInProgress_) return;
    platform::log::logDefault(SVDLogGeneral(), "[ReconnaissanceSession] Cancelling search for session %p",
                              static_cast<const void*>(this));
    auto callback = callback_;
    endSearch();
    if (callback) callback(nullptr, kSVErrorCodeSearchCancelled);
}

void SVDAVReconnaissanceSession::pickableRoutesDidChange() {
    if (!searchInProgress_) return;
    for (const auto& route : routingDataSource_->pickableRoutesForCategory(std::nullopt))
        if (route->matchesUniqueIdentifier(routeUID_)) {
            concludeSearchWithRoute(route);
            return;
        }
}

void SVDAVReconnaissanceSession::concludeSearchWithRoute(std::shared_ptr<SVDAVRoute> route) {
    platform::log::logDefault(SVDLogGeneral(), "[ReconnaissanceSession] Found route matching query: %s",
                              route->description().c_str());
    auto keep = shared_from_this();  // the callback may drop the last outside reference
    auto callback = callback_;
    endSearch();
    if (callback) callback(std::move(route), std::nullopt);
}

void SVDAVReconnaissanceSession::timeoutTimerFired(uint64_t generation) {
    if (!searchInProgress_ || generation != generation_) return;
    platform::log::logDefault(SVDLogGeneral(), "[ReconnaissanceSession] Session timed out after %f seconds",
                              timeoutInterval_);
    auto keep = shared_from_this();
    auto callback = callback_;
    endSearch();
    if (callback) callback(nullptr, kSVErrorCodeSearchTimedOut);
}

void SVDAVReconnaissanceSession::endSearch() {
    if (!searchInProgress_) return;
    searchInProgress_ = false;
    ++generation_;  // the pending timer of this search does nothing now
    routingDataSource_->setDiscoveryMode(kSVRouteDiscoveryModeDisabled);
}
