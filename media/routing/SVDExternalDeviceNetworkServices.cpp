#include "media/routing/SVDExternalDeviceNetworkServices.h"

#include "media/client/SVDefines.h"
#include "media/client/SVUserSettings.h"
#include "media/core/SVDLog.h"
#include "platform/runloop/RunLoop.h"

using platform::streams::Event;

std::shared_ptr<SVDExternalDeviceNetworkServices> SVDExternalDeviceNetworkServices::create(
    SVDRemoteControlNetworkService::Options options) {
    auto self = std::make_shared<SVDExternalDeviceNetworkServices>();
    if (!options.acceptGate) options.acceptGate = std::make_shared<SVDNetworkAcceptGate>();
    self->acceptGate_ = options.acceptGate;
    auto& settings = SVUserSettings::currentSettings();
    if (settings.boolValue("shouldInitializeGenericLumoskService", false)) {
        self->generic_ = SVDRemoteControlNetworkService::initWithNetServiceType(
            kSVExternalDeviceLumoskTypeGeneric, options);
        self->generic_->setDelegate(self);
    }
    if (settings.boolValue("shouldInitializeTelevisionLumoskService", false)) {
        self->television_ = SVDRemoteControlNetworkService::initWithNetServiceType(
            kSVExternalDeviceLumoskTypeTelevision, options);
        self->television_->setDelegate(self);
    }
    return self;
}

void SVDExternalDeviceNetworkServices::start() {
    if (generic_) generic_->start();
    if (television_) television_->start();
    vireloService_.start();
}

void SVDExternalDeviceNetworkServices::stop() {
    if (generic_) generic_->stop();
    if (television_) television_->stop();
    vireloService_.stop();
    std::lock_guard lock(mutex_);
    for (auto& pair : connections_) {
        pair.input->close();
        pair.output->close();
    }
    connections_.clear();
}

size_t SVDExternalDeviceNetworkServices::connectionCount() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

size_t SVDExternalDeviceNetworkServices::networkConnectionRoom() {
    auto delegate = connectionDelegate_.lock();
    return delegate ? delegate->networkConnectionRoom() : SIZE_MAX;
}

void SVDExternalDeviceNetworkServices::connectionBrowser(
    SVDRemoteControlNetworkService& service, std::shared_ptr<platform::streams::InputStream> input,
    std::shared_ptr<platform::streams::OutputStream> output) {
    if (auto delegate = connectionDelegate_.lock()) {
        delegate->connectionBrowser(service, std::move(input), std::move(output));
        return;
    }
    std::string peer = input->peerAddress();
    platform::log::logDefault(SVDLogGeneral(),
                              "[SVDExternalDeviceServer] Holding connection from %{public}s on %{public}s",
                              peer.c_str(), service.netServiceType().c_str());
    std::weak_ptr<SVDExternalDeviceNetworkServices> weak = weak_from_this();
    std::weak_ptr<platform::streams::InputStream> weakInput = input;
    // Nothing is read from the peer yet (its protocol is not served): what it sends is
    // dropped, and its end or error closes the connection.
    input->setDelegate([weak, weakInput](Event event) {
        auto in = weakInput.lock();
        if (!in) return;
        if (event == Event::HasBytesAvailable) {
            uint8_t buf[4096];
            while (in->read(buf, sizeof buf) > 0) {
            }
            return;
        }
        if (event == Event::EndEncountered || event == Event::ErrorOccurred) {
            if (auto self = weak.lock()) self->closed(in);
        }
    });
    // The streams run on the main thread's loop, with the network services.
    input->schedule(platform::runloop::RunLoop::main());
    output->schedule(platform::runloop::RunLoop::main());
    {
        std::lock_guard lock(mutex_);
        connections_.push_back({input, output});
    }
    input->open();
    output->open();
}

void SVDExternalDeviceNetworkServices::closed(const std::shared_ptr<platform::streams::InputStream>& input) {
    platform::streams::StreamPair gone;
    {
        std::lock_guard lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end(); ++it) {
            if (it->input == input) {
                gone = *it;
                connections_.erase(it);
                break;
            }
        }
    }
    if (!gone) return;
    platform::log::logDefault(SVDLogGeneral(),
                              "[SVDExternalDeviceServer] Removing connection from %{public}s",
                              gone.input->peerAddress().c_str());
    gone.input->close();
    gone.output->close();
}
