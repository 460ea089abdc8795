#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/core/SVDDiagnostic.h"
#include "media/core/SVDSonivoClient.h"
#include "media/core/SVDTavelReceiver.h"
#include "platform/objects/Error.h"
#include "platform/objects/Value.h"

// An initiate-playback request held for an app that is not ready yet.
class SVDInitiatePlaybackMessage {
  public:
    SVDInitiatePlaybackMessage(std::string bundleID, std::vector<uint8_t> indexPathData)
        : bundleID_(std::move(bundleID)), indexPathData_(std::move(indexPathData)) {}
    const std::string& bundleID() const { return bundleID_; }
    const std::vector<uint8_t>& indexPathData() const { return indexPathData_; }

  private:
    std::string bundleID_;
    std::vector<uint8_t> indexPathData_;
};

// Per app, the mask of browsable-content interfaces it declared, kept in the daemon's
// preferences.
class SVDBrowsableContentAPICoordinator {
  public:
    SVDBrowsableContentAPICoordinator();
    uint32_t supportedAPIsForApplication(const std::optional<std::string>& bundleIdentifier) const;
    void setSupportedAPIs(uint32_t mask, const std::optional<std::string>& bundleIdentifier);
    // Apps whose mask holds every bit of `mask` (0: every app).
    std::vector<std::string> applicationsSupportingAPIs(uint32_t mask) const;

  private:
    platform::Value::Dictionary persistenceDictionary_;
};

// Carries browsable-content requests between clients and media apps: relays them, launches an
// app that does not run, holds what waits for it and starts playback in it.
class SVDBrowsableContentServer : public SVDTavelReceiver {
  public:
    // What waits for one app, and for how long.
    static constexpr size_t kMaxQueuedMessagesPerApp = 16;
    static std::chrono::milliseconds& queuedMessageLifetimeForTesting();

    static std::shared_ptr<SVDBrowsableContentServer> create();
    ~SVDBrowsableContentServer() override;
    void handleTavelMessage(const platform::tavel::Object& message,
                            const std::shared_ptr<SVDSonivoClient>& client) override;
    SVDBrowsableContentAPICoordinator& apiCoordinator() { return apiCoordinator_; }
    std::vector<SVDInitiatePlaybackMessage> queuedInitiatePlaybackMessages() const;
    void collectDiagnostic(SVDDiagnostic& diagnostic) const;
    // The daemon's own playback-queue initialization request to a connected app (for an
    // activity); completion on the main queue with the app's error, if any.
    void requestPlaybackQueueInitialization(const std::string& bundleIdentifier,
                                            std::function<void(std::optional<platform::Error>)> completion);

  private:
    SVDBrowsableContentServer();
    using Handler = void (SVDBrowsableContentServer::*)(const platform::tavel::Object&,
                                                        const std::shared_ptr<SVDSonivoClient>&);
    std::shared_ptr<SVDSonivoClient> destinationClient(const platform::tavel::Object& message) const;
    void handleBeginLoadingBrowsableContentMessage(const platform::tavel::Object& message,
                                                   const std::shared_ptr<SVDSonivoClient>& client);
    void handleRelayMessage(const platform::tavel::Object& message,
                            const std::shared_ptr<SVDSonivoClient>& client);
    void handleRequestPlaybackInitializationMessage(const platform::tavel::Object& message,
                                                    const std::shared_ptr<SVDSonivoClient>& client);
    void handleRequestPlaybackQueueInitializationMessage(const platform::tavel::Object& message,
                                                         const std::shared_ptr<SVDSonivoClient>& client);
    void handleGetSupportedBrowsableContentAPIsMessage(const platform::tavel::Object& message,
                                                       const std::shared_ptr<SVDSonivoClient>& client);
    void handleSetSupportedBrowsableContentAPIsMessage(const platform::tavel::Object& message,
                                                       const std::shared_ptr<SVDSonivoClient>& client);
    void handleGetAppsSupportingBrowsableContentAPIsMessage(const platform::tavel::Object& message,
                                                            const std::shared_ptr<SVDSonivoClient>& client);

    void handleBrowsableContentDidFinishLoading(const std::shared_ptr<SVDSonivoClient>& client,
                                                const std::vector<uint8_t>& indexPathData,
                                                const std::optional<platform::Error>& error);
    void sendBeginLoading(const platform::tavel::Object& message,
                          const std::shared_ptr<SVDSonivoClient>& destination);
    void clientCanBeNowPlayingAppDidChange(const SVDSonivoClient& changed);
    void sendQueuedBeginLoadingMessagesForAvailableApp(const std::string& bundleIdentifier);
    void clearQueuedBeginLoadingMessagesForApp(const std::string& bundleIdentifier);
    void sendInitiatePlaybackMessage(const SVDInitiatePlaybackMessage& message);
    void takeProcessAssertionForClient(const std::shared_ptr<SVDSonivoClient>& client);
    // Lets the app start playback and keeps it running for a short while.
    void prepareForPlaybackInitialization(const std::shared_ptr<SVDSonivoClient>& destination);
    void relayMessage(const platform::tavel::Object& message,
                      const std::optional<std::string>& bundleIdentifier);
    void handleSupportedAPIsDidChangeForClient(const std::shared_ptr<SVDSonivoClient>& client);
    // Whether `client` may launch or bless `bundleIdentifier`: its own app, the daemon itself,
    // or with the app-launch entitlement. Refused senders waiting for a reply are told 7.
    bool mayLaunch(const platform::tavel::Object& message, const std::shared_ptr<SVDSonivoClient>& client,
                   const std::string& bundleIdentifier) const;
    // Room for one more held message of `bundleIdentifier`; refused senders are told 14.
    bool hasRoomFor(const platform::tavel::Object& message, const std::string& bundleIdentifier) const;
    void scheduleExpiry();
    void expireQueuedMessages();

    template <class T>
    struct Held {
        T value;
        std::chrono::steady_clock::time_point queuedAt;
        uint64_t serial;
    };
    std::vector<Held<SVDInitiatePlaybackMessage>> queuedInitiatePlaybackMessages_;
    std::vector<Held<platform::tavel::Object>> queuedRelayableMessages_;
    std::map<std::string, std::function<void(const std::shared_ptr<SVDSonivoClient>&)>>
        queuedBeginLoadingBlocks_;
    SVDBrowsableContentAPICoordinator apiCoordinator_;
    uint64_t canBeNowPlayingObserver_ = 0;
    bool expiryScheduled_ = false;
    uint64_t nextSerial_ = 0;
    // Launches whose message will be held when they complete, per app: they count to the bound.
    std::map<std::string, size_t> pendingLaunches_;
    void launchAndHold(const std::string& bundle, std::function<void(SVDBrowsableContentServer&)> hold,
                       std::function<void()> failed);
};
