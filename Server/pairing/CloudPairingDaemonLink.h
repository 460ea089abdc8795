#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Server/pairing/CloudPairing.h"
#include "platform/queue/Queue.h"
#include "platform/tavel/Connection.h"
#include "platform/tavel/Object.h"

// The cloud pairing object's link with the cloud pairing daemon: the daemon connects to our
// listener to deliver cloud-database results (other devices' keys, upload confirmations, the
// loss of the key zone) and the cloud pairing client's events; we send it our own requests
// (key uploads, check-ins) on a connection of our own. Runs on the LE queue, like the object.
class CloudPairingDaemonLink {
  public:
    static constexpr const char* kListenerName = "com.zelko.bluetooth.nimbra.tavel";
    static constexpr const char* kDaemonServiceName = "com.zelko.Kavrix.cloudpairing";
    // Only the cloud pairing daemon may hand us other devices' keys or confirm our uploads.
    static constexpr const char* kEntitlement = "com.zelko.server.bluetooth.cloudpairing";
    // The preference holding the cloud identifier whose keys the daemon confirmed.
    static constexpr const char* kUploadedPreference = "UploadedQJT7KeysForLocalDevice";

    // Where the cloud pairing client's events go (the daemon's client).
    struct ClientEvents {
        std::function<void(bool)> signInStatusChanged;
        std::function<void(const uint8_t*, size_t)> masterKeysReceived;
        std::function<void()> masterKeysNotAvailable;
        std::function<void(const uint8_t*, size_t)> deviceInfoReceived;
        std::function<void(bool)> deviceInfoUploadStatus;
        std::function<void(const uint8_t*, size_t)> deviceInfoUpdated;
        // The device-information fetch a push asks for.
        std::function<void()> getDeviceInfoList;
    };
    struct Options {
        ClientEvents client;
        // Sends one request {"kMsgId", "kMsgArgs"} to the daemon; the daemon's connection by
        // default (see sendToDaemon).
        std::function<void(const platform::tavel::Object& message)> send;
        // The preference "UploadedQJT7KeysForLocalDevice": read, and written (none removes it),
        // both synchronised.
        std::function<std::optional<std::string>()> readUploaded;
        std::function<void(const std::optional<std::string>&)> writeUploaded;
        // A delayed step on the LE queue (the main queue's steps run there too: the object's
        // state lives on the LE queue).
        std::function<void(uint64_t milliseconds, std::function<void()>)> schedule;
        std::function<uint32_t()> random;
        // How long an upload may go unconfirmed before it is sent again.
        uint64_t uploadRetryMs = 30000;
    };
    CloudPairingDaemonLink(CloudPairing& pairing, Options options);
    ~CloudPairingDaemonLink();
    CloudPairingDaemonLink(const CloudPairingDaemonLink&) = delete;
    CloudPairingDaemonLink& operator=(const CloudPairingDaemonLink&) = delete;

    // Creates the listener with its events on `queue`; false (logged) when it cannot be made.
    bool startListener(std::shared_ptr<platform::queue::Queue> queue);

    // One message the daemon sent on the listener (a dictionary; anything else is ignored).
    void handleMsg(const platform::tavel::Object& message);
    // Sends a request to the daemon (`args` left out when null).
    void veldradMsg(const char* id, const platform::tavel::Object& args = platform::tavel::Object());

    void uploadPublicKeys();
    void uuidUploaded(const platform::tavel::Object& value);
    void keysReceivedFromNimbra(const platform::tavel::Object& keys);
    void duzazZoneLost();
    // Asks every eligible peer but "Pivora" ones to fetch from the cloud database.
    void sendNimbraPush();
    // A peer's "NimbraFetch": fetches the device list 2 s later, at most once per 20 s.
    void nimbraFetchReceived();
    // "checkQJT7Support" (the daemon answers with its encryption support); the update flag is
    // set for 5 s.
    void needsNimbraUpdate();
    bool updatingNimbra() const { return updatingNimbra_; }
    // "checkIn".
    void launchCloudPair();

    bool needsNimbraPush() const { return needsNimbraPush_; }
    const std::vector<std::string>& cloudUploadedKeys() const { return cloudUploadedKeys_; }

  private:
    void handleConnectionEvent(const platform::tavel::Object& event);
    void accept(const std::shared_ptr<platform::tavel::Connection>& client);
    void sendToDaemon(const platform::tavel::Object& message);
    bool uploaded(const std::string& id) const;
    void markUploaded(const std::string& id);
    void scheduleRetry(const std::string& id);

    CloudPairing& pairing_;
    Options options_;
    std::shared_ptr<platform::tavel::Connection> nimbraConnection_;
    std::shared_ptr<platform::tavel::Connection> serverConnection_;
    std::vector<std::shared_ptr<platform::tavel::Connection>> clients_;
    std::shared_ptr<platform::queue::Queue> queue_;
    bool needsNimbraPush_ = false;
    bool updatingNimbra_ = false;
    bool processingPush_ = false;
    std::vector<std::string> cloudUploadedKeys_;
    // Delayed steps run only while this object lives (they run on the LE queue, as it does).
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
