#include "media/routing/SVDRemoteControlNetworkService.h"

#include <cstdio>

#include "media/client/SVDefines.h"
#include "media/client/SVUserSettings.h"
#include "media/core/SVDDeviceInfo.h"
#include "media/core/SVDLog.h"
#include "media/routing/SVDAVRoutingServer.h"
#include "platform/management/Management.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/queue/Queue.h"

using platform::dnssd::NetService;
using platform::dnssd::TXTEntries;

namespace {

// What a client asking the daemon for its device info gets: the record, with the device
// identifier made first when there is none yet.
// The device record holds no pairing identity; remotes read it from the TXT record to verify a
// pairing, so it is this device's own (made when there is none yet).
SVPairedDevice withPairingIdentity(SVPairedDevice info) {
    if (!info.localReceiverPairingIdentity || info.localReceiverPairingIdentity->empty())
        info.localReceiverPairingIdentity = SVDLocalAVRoutingServer::localReceiverPairingIdentity();
    return info;
}

SVPairedDevice currentDeviceInfo() {
    SVDEnsureDeviceInfoFile(SVPairedDeviceGetLegacyIdentifier());
    return withPairingIdentity(SVCreateCurrentDeviceInfo());
}

std::string hexAddress(const std::vector<uint8_t>& bytes) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(b, sizeof b, i ? ":%02X" : "%02X", bytes[i]);
        out += b;
    }
    return out;
}

}  // namespace

TXTEntries SVDRemoteControlNetworkService::txtEntries(
    const SVPairedDevice& info, const std::optional<std::vector<uint8_t>>& bluetoothAddress) {
    TXTEntries entries;
    // Each "key=value" string of a TXT record holds at most 255 bytes.
    auto text = [&](const char* key, const std::optional<std::string>& value) {
        std::string cut =
            platform::dnssd::cutAtCharacter(value.value_or(""), 255 - std::string(key).size() - 1);
        entries.emplace_back(key, std::vector<uint8_t>(cut.begin(), cut.end()));
    };
    text(kSVExternalDeviceUniqueIdentifierTXTRecordKey, info.identifier);
    text(kSVExternalDeviceNameTXTRecordKey, info.name);
    text(kSVExternalDeviceModelNameTXTRecordKey, info.model);
    text(kSVExternalDeviceSystemBuildVersionTXTRecordKey, info.systemBuildVersion);
    text(kSVExternalDeviceAllowPairingTXTRecordKey,
         std::string(SVPairedDeviceIsPairingAllowed(info) ? "YES" : "NO"));
    entries.emplace_back(kSVExternalDeviceBluetoothAddressTXTRecordKey,
                         bluetoothAddress.value_or(std::vector<uint8_t>{}));
    text(kSVExternalDeviceLocalVireloReceiverPairingIdentityKey,
         SVPairedDeviceCopyLocalReceiverPairingIdentity(info));
    return entries;
}

SVDRemoteControlNetworkService::SVDRemoteControlNetworkService(std::string type, Options options)
    : netServiceType_(std::move(type)), options_(std::move(options)) {}

std::shared_ptr<SVDRemoteControlNetworkService> SVDRemoteControlNetworkService::initWithNetServiceType(
    const std::string& type) {
    return initWithNetServiceType(type, Options{});
}

std::shared_ptr<SVDRemoteControlNetworkService> SVDRemoteControlNetworkService::initWithNetServiceType(
    const std::string& type, Options options) {
    std::shared_ptr<SVDRemoteControlNetworkService> service(
        new SVDRemoteControlNetworkService(type, std::move(options)));
    service->setUp();
    return service;
}

void SVDRemoteControlNetworkService::setUp() {
    std::weak_ptr<SVDRemoteControlNetworkService> weak = weak_from_this();
    auto main = platform::queue::Queue::main();
    if (options_.bluetooth) {
        bluetoothClient_ = SVDBluetoothClient::create(main, [weak](const std::vector<uint8_t>& address) {
            if (auto self = weak.lock()) self->bluetoothAddressDidChange(address);
        });
    }
    auto provider = options_.currentDeviceInfo;
    main->async([weak, provider] {
        auto self = weak.lock();
        if (!self) return;
        SVPairedDevice info = provider ? provider() : currentDeviceInfo();
        self->initializeLumoskServiceWithDeviceInfo(info);
    });
    deviceInfoObserver_ = platform::notify::NotificationCenter::defaultCenter().addObserver(
        kSVDeviceInfoDidChangeNotification, nullptr, nullptr,
        [weak](const platform::notify::Notification& n) {
            auto self = weak.lock();
            if (!self) return;
            platform::log::logDefault(
                SVDLogGeneral(),
                "[SVDRemoteControlNetworkService] Updating txtData because deviceInfo changed...");
            std::optional<SVPairedDevice> info;
            if (const auto* data = n.userInfo.getData(kSVPairedDeviceUserInfoKey))
                info = SVPairedDeviceCreateFromExternalRepresentation(
                    std::vector<uint8_t>(data->begin(), data->end()));
            if (info && !self->options_.currentDeviceInfo) info = withPairingIdentity(*info);
            // The service is only touched on the main queue.
            platform::queue::Queue::main()->async([weak, info] {
                if (auto s = weak.lock()) s->txtDataChangedWithDeviceInfo(info);
            });
        });
    restrictionObserver_ = platform::management::addObserver(main, [weak] {
        auto self = weak.lock();
        if (!self) return;
        platform::log::logDefault(
            SVDLogGeneral(),
            "[SVDRemoteControlNetworkService] Updating txtData because device restrictions changed...");
        self->txtDataChanged();
    });
}

SVDRemoteControlNetworkService::~SVDRemoteControlNetworkService() {
    platform::notify::NotificationCenter::defaultCenter().removeObserver(deviceInfoObserver_);
    if (restrictionObserver_ >= 0) platform::management::removeObserver(restrictionObserver_);
    if (bluetoothClient_) bluetoothClient_->invalidate();
    if (networkService_) networkService_->stop();
}

std::string SVDRemoteControlNetworkService::description() const {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    return std::string("<SVDRemoteControlNetworkService ") + address + " \"" + netServiceType_ + "\">";
}

void SVDRemoteControlNetworkService::bluetoothAddressDidChange(const std::vector<uint8_t>& address) {
    platform::log::logDefault(SVDLogGeneral(),
                              "[SVDRemoteControlNetworkService] Bluetooth address changed to %{public}s",
                              hexAddress(address).c_str());
    lastKnownBluetoothAddress_ = address;
    txtDataChanged();
}

void SVDRemoteControlNetworkService::start() {
    platform::log::logDefault(
        SVDLogGeneral(),
        "[SVDRemoteControlNetworkService] Starting network service: %{public}s for type %{public}s",
        networkService_ ? networkService_->description().c_str() : "(null)", netServiceType_.c_str());
    if (bluetoothClient_) bluetoothClient_->activate();
    publish();
    started_ = true;
}

void SVDRemoteControlNetworkService::publish() {
    if (networkService_) networkService_->publish(NetService::kListenForConnections);
}

void SVDRemoteControlNetworkService::stop() {
    platform::log::logDefault(
        SVDLogGeneral(),
        "[SVDRemoteControlNetworkService] Stopping network service %{public}s for type %{public}s",
        networkService_ ? networkService_->description().c_str() : "(null)", netServiceType_.c_str());
    if (bluetoothClient_) bluetoothClient_->invalidate();
    if (networkService_) networkService_->stop();
    started_ = false;
}

void SVDRemoteControlNetworkService::initializeLumoskServiceWithDeviceInfo(const SVPairedDevice& info) {
    if (networkService_) {
        platform::log::logDefault(SVDLogGeneral(),
                                  "[SVDRemoteControlNetworkService] Stopping lumosk service %{public}s",
                                  networkService_->description().c_str());
        networkService_->stop();
        networkService_.reset();
    }
    platform::log::logDefault(
        SVDLogGeneral(), "[SVDRemoteControlNetworkService] Initializing lumosk service for type %{public}s",
        netServiceType_.c_str());
    networkService_ = NetService::create("local.", netServiceType_, "", 0, options_.responder);
    if (!networkService_) {
        platform::log::logError(SVDLogGeneral(),
                                "[SVDRemoteControlNetworkService] Not a service type: %{public}s",
                                netServiceType_.c_str());
        return;
    }
    networkService_->setDelegate(weak_from_this());
    // The first publication carries the device info as delivered.
    networkService_->setTXTRecordData(
        platform::dnssd::dataFromTXTRecordDictionary(txtEntries(info, std::nullopt)));
    bool peerToPeer =
        SVUserSettings::currentSettings().boolValue("usePeerToPeerExternalDeviceConnections", false);
    platform::log::logDefault(SVDLogGeneral(),
                              "Configuring remote control network service with includesPeerToPeer = %s",
                              peerToPeer ? "YES" : "NO");
    networkService_->setIncludesPeerToPeer(peerToPeer);
    if (started_) start();
}

void SVDRemoteControlNetworkService::txtDataChanged() {
    SVPairedDevice info = options_.currentDeviceInfo ? options_.currentDeviceInfo() : currentDeviceInfo();
    txtDataChangedWithDeviceInfo(info);
}

void SVDRemoteControlNetworkService::txtDataChangedWithDeviceInfo(const std::optional<SVPairedDevice>& info) {
    if (!info) return;
    auto entries = txtEntries(*info, lastKnownBluetoothAddress_);
    std::string shown;
    for (const auto& [key, value] : entries) {
        shown += shown.empty() ? "" : ", ";
        shown +=
            key + "=" +
            (key == kSVExternalDeviceBluetoothAddressTXTRecordKey ? hexAddress(value)
                                                                  : std::string(value.begin(), value.end()));
    }
    platform::log::logDefault(SVDLogGeneral(),
                              "[SVDRemoteControlNetworkService] Updating txtData: %{public}s", shown.c_str());
    if (networkService_)
        networkService_->setTXTRecordData(platform::dnssd::dataFromTXTRecordDictionary(entries));
}

void SVDRemoteControlNetworkService::netServiceDidPublish(NetService& service) {
    platform::log::logDefault(SVDLogGeneral(),
                              "[SVDRemoteControlNetworkService] Remote server advertisement success with "
                              "service: %{public}s using type: "
                              "%{public}s",
                              service.description().c_str(), netServiceType_.c_str());
}

void SVDRemoteControlNetworkService::netServiceDidNotPublish(NetService& service,
                                                             const platform::Value& error) {
    platform::log::logError(SVDLogGeneral(),
                            "[SVDRemoteControlNetworkService] Remote server advertisement failed with "
                            "service: %{public}s error: %{public}s",
                            service.description().c_str(), error.description().c_str());
    platform::log::logDefault(SVDLogGeneral(), "[SVDRemoteControlNetworkService] Retrying after 30s...");
    ++failures_;
    if (networkService_) {
        networkService_->stop();
        networkService_.reset();
    }
    SVPairedDevice info = options_.currentDeviceInfo ? options_.currentDeviceInfo() : currentDeviceInfo();
    std::weak_ptr<SVDRemoteControlNetworkService> weak = weak_from_this();
    platform::queue::Queue::main()->after(options_.retryDelay, [weak, info] {
        if (auto self = weak.lock()) self->initializeLumoskServiceWithDeviceInfo(info);
    });
}

void SVDRemoteControlNetworkService::netServiceDidAcceptConnection(NetService& service,
                                                                   platform::streams::StreamPair pair) {
    platform::log::logDefault(SVDLogGeneral(),
                              "[SVDRemoteControlNetworkService] Did accept connection with service: "
                              "%{public}s using type: %{public}s "
                              "input: %{public}s output: %{public}s",
                              service.description().c_str(), netServiceType_.c_str(),
                              pair.input->peerAddress().c_str(), pair.output->peerAddress().c_str());
    std::weak_ptr<SVDRemoteControlNetworkService> weak = weak_from_this();
    auto delegate = delegate_;
    platform::queue::Queue::global()->async([weak, delegate, pair] {
        auto self = weak.lock();
        auto d = delegate.lock();
        if (self && d) d->connectionBrowser(*self, pair.input, pair.output);
    });
}
