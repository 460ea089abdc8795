#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/client/SVValues.h"
#include "platform/objects/Date.h"
#include "platform/objects/Value.h"

namespace sonivo::protocol {
class SendCommand;
}

// The player path that a command and its copies hold together: a destination named through one
// copy is the destination of all of them. The copies travel to other queues (contexts, app
// queues, launch answers) while one of them may still be changed, so the path is read and
// changed under its own lock.
class SVDSharedPlayerPath {
  public:
    explicit SVDSharedPlayerPath(SVPlayerPath path) : path_(std::move(path)) {}
    SVPlayerPath path() const {
        std::lock_guard lock(mutex_);
        return path_;
    }
    // The path with the count of changes it has seen, read together.
    std::pair<SVPlayerPath, uint64_t> pathAndGeneration() const {
        std::lock_guard lock(mutex_);
        return {path_, generation_};
    }
    // `edit` changes the path in place and says whether it changed anything.
    template <typename Edit>
    void change(Edit&& edit) {
        std::lock_guard lock(mutex_);
        if (edit(path_)) ++generation_;
    }

  private:
    mutable std::mutex mutex_;
    SVPlayerPath path_;
    uint64_t generation_ = 0;
};

// A remote-control command on its way through the daemon: what to do, where it is aimed, who
// sent it and its options (a binary property list of a dictionary, also reachable one value at
// a time).
class SVDRemoteControlCommand {
  public:
    // send error, statuses data
    using CompletionHandler = std::function<void(uint64_t, std::vector<uint8_t>)>;

    // Created now, on a path object of its own.
    SVDRemoteControlCommand(uint32_t commandType, SVPlayerPath playerPath,
                            std::optional<std::string> senderAppDisplayID,
                            std::optional<std::vector<uint8_t>> optionsData);
    // A command another device sent: its type, its options re-encoded as a binary property
    // list and its player path taken onto this device's local origin (the device names origins
    // of its own). No sender, no creation time, no app options. None when its options are no
    // property list of a dictionary or its player path cannot be read.
    static std::optional<SVDRemoteControlCommand> initWithProtocolMessage(
        const sonivo::protocol::SendCommand& message);
    virtual ~SVDRemoteControlCommand() = default;
    // A copy holds the same player path object and the options as they stand; it encodes its
    // protocol data anew. (A move is a copy: no command is ever left without a path.)
    SVDRemoteControlCommand(const SVDRemoteControlCommand&) = default;
    SVDRemoteControlCommand& operator=(const SVDRemoteControlCommand&) = default;

    uint32_t commandType() const { return commandType_; }
    // The path as it stands now (a copy may change its client).
    SVPlayerPath playerPath() const { return playerPath_->path(); }
    // None for a command that came without one (from another device's protocol message).
    const std::optional<platform::Date>& dateCreated() const { return dateCreated_; }
    const std::optional<std::string>& senderAppDisplayID() const { return senderAppDisplayID_; }
    // Bit 0 asks to launch the destination app when it is not available.
    uint32_t appOptions() const { return appOptions_; }
    // The options as they stand, re-encoded once a value was changed.
    std::optional<std::vector<uint8_t>> optionsData() const;
    std::optional<platform::Value> optionValueForKey(const std::string& key) const;

    std::optional<std::string> destinationAppDisplayID() const;
    pid_t destinationAppProcessID() const;
    std::optional<std::string> routeUID() const;
    std::optional<std::string> contextID() const;
    std::optional<std::string> remoteControlInterfaceID() const;
    bool isNavigational() const;
    // Play and the two commands that start something new go to where a context's last ones went.
    bool isContextSensitive() const;
    bool shouldImplicitlyLaunchApplication() const;
    // Sent by an accessory-protocol daemon or the Bluetooth remote-control agent (names are the
    // setting "AccessoryProcessNames" of the daemon's domain).
    bool originatedFromAccessory() const;
    // Sent by the hardware-button daemon (setting "HIDProcessNames").
    bool originatedFromHID() const;
    bool isAVRCPCommand() const;
    // The command as the client library's received-command protocol message, encoded on first
    // use and kept: later calls answer the same data as long as nothing in it changed.
    std::shared_ptr<const std::vector<uint8_t>> protobufData() const;

    // Whether the sender may have apps other than its own launched or allowed to start playing:
    // the daemon's own commands may; a client's need its app-launch entitlement.
    bool senderMayLaunchApplications() const { return senderMayLaunchApplications_; }
    void setSenderMayLaunchApplications(bool value) { senderMayLaunchApplications_ = value; }

    const CompletionHandler& completionHandler() const { return completionHandler_; }
    void setCompletionHandler(CompletionHandler handler) { completionHandler_ = std::move(handler); }

    std::string description() const;
    std::string debugDescription() const;

    static constexpr const char* kAccessoryProcessNamesKey = "AccessoryProcessNames";
    static constexpr const char* kHIDProcessNamesKey = "HIDProcessNames";

  protected:
    const platform::Value& parsedOptions() const;
    // Something the protocol data carries changed.
    void dropProtobufData() { protobufData_.data.reset(); }

    uint32_t commandType_ = 0;
    std::optional<std::vector<uint8_t>> optionsData_;
    std::shared_ptr<SVDSharedPlayerPath> playerPath_;
    std::optional<platform::Date> dateCreated_;
    std::optional<std::string> senderAppDisplayID_;
    uint32_t appOptions_ = 0;
    CompletionHandler completionHandler_;
    mutable std::optional<platform::Value> parsedOptions_;  // decoded on first use
    bool optionsChanged_ = false;
    bool senderMayLaunchApplications_ = true;
    // The encoded protocol message and the generation of the path it was built from. A copy
    // (or a command assigned another) starts without it: the data is each command's own.
    struct ProtobufDataCache {
        std::shared_ptr<const std::vector<uint8_t>> data;
        uint64_t pathGeneration = 0;
        ProtobufDataCache() = default;
        ProtobufDataCache(const ProtobufDataCache&) {}
        ProtobufDataCache& operator=(const ProtobufDataCache&) {
            data.reset();
            return *this;
        }
    };
    mutable ProtobufDataCache protobufData_;
};

class SVDMutableRemoteControlCommand : public SVDRemoteControlCommand {
  public:
    using SVDRemoteControlCommand::SVDRemoteControlCommand;
    explicit SVDMutableRemoteControlCommand(const SVDRemoteControlCommand& command)
        : SVDRemoteControlCommand(command) {}

    void setCommandType(uint32_t type) {
        commandType_ = type;
        dropProtobufData();
    }
    void setAppOptions(uint32_t options) {
        appOptions_ = options;
        dropProtobufData();
    }
    void setOptionsData(std::optional<std::vector<uint8_t>> data);
    // A path object of this command's own: the copies that held the old one keep it.
    void setPlayerPath(SVPlayerPath path) {
        playerPath_ = std::make_shared<SVDSharedPlayerPath>(std::move(path));
        dropProtobufData();
    }
    void setDateCreated(std::optional<platform::Date> date) { dateCreated_ = date; }
    void setSenderAppDisplayID(std::optional<std::string> sender) {
        senderAppDisplayID_ = std::move(sender);
        dropProtobufData();
    }
    // Names the app on the path: makes the path's client when it has none, else changes it
    // only to a non-empty identifier / a positive process id. The path object is changed in
    // place, so every copy that holds it has the new destination.
    void setDestinationAppDisplayID(const std::string& bundleIdentifier);
    void setDestinationAppProcessID(pid_t pid);
    // An empty value removes the key.
    void setOptionValue(const std::optional<platform::Value>& value, const std::string& key);
};

// A command as it was delivered, with the app it went to; it never carries a completion.
class SVDRoutedRemoteControlCommand : public SVDRemoteControlCommand {
  public:
    SVDRoutedRemoteControlCommand(const SVDRemoteControlCommand& command, std::string routedApp);
    const std::string& routedAppDisplayID() const { return routedAppDisplayID_; }
    std::string description() const;

  private:
    std::string routedAppDisplayID_;
};

// Which app the commands of one context went to, newest last.
class SVDRemoteControlContext {
  public:
    SVDRemoteControlContext(std::string contextID, std::optional<std::string> originatingAppDisplayID)
        : contextID_(std::move(contextID)), originatingAppDisplayID_(std::move(originatingAppDisplayID)) {}
    // Keeps the newest kMaximumRoutedCommands.
    void addRoutedCommand(SVDRoutedRemoteControlCommand command);
    void clearRoutedCommands() { routedCommands_.clear(); }
    std::vector<SVDRoutedRemoteControlCommand> routedCommands() const { return routedCommands_; }
    const std::string& contextID() const { return contextID_; }
    const std::optional<std::string>& originatingAppDisplayID() const { return originatingAppDisplayID_; }

    static constexpr size_t kMaximumRoutedCommands = 32;

  private:
    std::vector<SVDRoutedRemoteControlCommand> routedCommands_;
    std::string contextID_;
    std::optional<std::string> originatingAppDisplayID_;
};
