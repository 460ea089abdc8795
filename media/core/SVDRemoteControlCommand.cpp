#include "media/core/SVDRemoteControlCommand.h"

#include <algorithm>
#include <cstdio>

#include "media/client/SVDefines.h"
#include "media/client/SonivoProtocol.pb.h"
#include "media/core/SVDNowPlayingServer.h"
#include "platform/plist/PropertyList.h"
#include "platform/prefs/Preferences.h"

namespace {

// A list of names from the daemon's preferences, else the defaults.
std::vector<std::string> namesSetting(const char* key, std::vector<std::string> defaults) {
    auto setting = platform::prefs::copyValue(key, platform::prefs::Domain(SVDNowPlayingServer::kPreferencesDomain));
    if (!setting || !setting->isArray()) return defaults;
    std::vector<std::string> names;
    for (const auto& v : *setting->asArray())
        if (v.asString()) names.push_back(*v.asString());
    return names;
}

std::optional<std::string> stringOption(const SVDRemoteControlCommand& command, const char* key) {
    auto value = command.optionValueForKey(key);
    if (!value || !value->asString()) return std::nullopt;
    return *value->asString();
}

std::string address(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

}  // namespace

SVDRemoteControlCommand::SVDRemoteControlCommand(uint32_t commandType, SVPlayerPath playerPath,
                                                 std::optional<std::string> senderAppDisplayID,
                                                 std::optional<std::vector<uint8_t>> optionsData)
    : commandType_(commandType),
      optionsData_(std::move(optionsData)),
      playerPath_(std::make_shared<SVDSharedPlayerPath>(std::move(playerPath))),
      dateCreated_(platform::Date::now()),
      senderAppDisplayID_(std::move(senderAppDisplayID)) {}

std::optional<SVDRemoteControlCommand> SVDRemoteControlCommand::initWithProtocolMessage(
    const sonivo::protocol::SendCommand& message) {
    std::optional<std::vector<uint8_t>> options;
    if (!message.options().empty()) {
        auto parsed = platform::plist::parse(std::string_view(message.options()));
        if (!parsed || !parsed->isDictionary()) return std::nullopt;
        options = platform::plist::serializeData(*parsed, platform::plist::Format::Binary);
        if (!options) return std::nullopt;
    }
    std::optional<SVPlayerPath> given;
    if (!message.player_path().empty()) {
        given = SVPlayerPath::fromExternalRepresentation(
            std::vector<uint8_t>(message.player_path().begin(), message.player_path().end()));
        if (!given) return std::nullopt;
    }
    SVDRemoteControlCommand command(
        message.command(),
        SVNowPlayingPlayerPathGetResolvedExternalDevicePlayerPath(given, SVOrigin::localOrigin()),
        std::nullopt, std::move(options));
    command.dateCreated_.reset();
    return command;
}

const platform::Value& SVDRemoteControlCommand::parsedOptions() const {
    if (!parsedOptions_) {
        std::optional<platform::Value> parsed;
        if (optionsData_) parsed = platform::plist::parse(*optionsData_);
        // Options that are no dictionary count as none.
        parsedOptions_ = parsed && parsed->isDictionary() ? *parsed : platform::Value(platform::Value::Dictionary{});
    }
    return *parsedOptions_;
}

std::optional<std::vector<uint8_t>> SVDRemoteControlCommand::optionsData() const {
    if (!optionsChanged_) return optionsData_;
    return platform::plist::serializeData(parsedOptions(), platform::plist::Format::Binary);
}

std::optional<platform::Value> SVDRemoteControlCommand::optionValueForKey(const std::string& key) const {
    const platform::Value* value = parsedOptions().get(key);
    if (!value) return std::nullopt;
    return *value;
}

std::optional<std::string> SVDRemoteControlCommand::destinationAppDisplayID() const {
    const auto client = playerPath_->path().client;
    if (!client) return std::nullopt;
    return client->bundleIdentifier;
}

pid_t SVDRemoteControlCommand::destinationAppProcessID() const {
    const auto client = playerPath_->path().client;
    return client ? client->processIdentifier : 0;
}

std::optional<std::string> SVDRemoteControlCommand::routeUID() const {
    return stringOption(*this, kSVSonivoOptionSourceID);
}

std::optional<std::string> SVDRemoteControlCommand::contextID() const {
    return stringOption(*this, kSVSonivoOptionContextID);
}

std::optional<std::string> SVDRemoteControlCommand::remoteControlInterfaceID() const {
    return stringOption(*this, kSVSonivoOptionRemoteControlInterfaceIdentifier);
}

bool SVDRemoteControlCommand::isNavigational() const {
    return SVSonivoCommandIsNavigational(commandType_);
}

bool SVDRemoteControlCommand::isContextSensitive() const {
    return commandType_ == 0 || commandType_ == 122 || commandType_ == 125;
}

bool SVDRemoteControlCommand::shouldImplicitlyLaunchApplication() const {
    return commandType_ == 0 || commandType_ == 2 || commandType_ == 122 || commandType_ == 125;
}

bool SVDRemoteControlCommand::originatedFromAccessory() const {
    if (!senderAppDisplayID_) return false;
    const auto names = namesSetting(kAccessoryProcessNamesKey, {"accessoryd", "iap2d", "avrcpagent"});
    return std::find(names.begin(), names.end(), *senderAppDisplayID_) != names.end();
}

bool SVDRemoteControlCommand::originatedFromHID() const {
    if (!senderAppDisplayID_) return false;
    const auto names = namesSetting(kHIDProcessNamesKey, {"com.zelko.hidremoted", "hidremoted"});
    return std::find(names.begin(), names.end(), *senderAppDisplayID_) != names.end();
}

bool SVDRemoteControlCommand::isAVRCPCommand() const {
    return remoteControlInterfaceID() == std::optional<std::string>(kSVSonivoRemoteControlInterfaceAVRCP);
}

std::shared_ptr<const std::vector<uint8_t>> SVDRemoteControlCommand::protobufData() const {
    auto [path, generation] = playerPath_->pathAndGeneration();
    // A copy holding the same path may have named another destination since.
    if (protobufData_.data && protobufData_.pathGeneration == generation) return protobufData_.data;
    sonivo::protocol::SendCommand message;
    message.set_command(commandType_);
    if (auto options = optionsData()) message.set_options(std::string(options->begin(), options->end()));
    message.set_origin_identifier(path.origin ? path.origin->identifier : 0);
    if (senderAppDisplayID_) message.set_sender_id(*senderAppDisplayID_);
    if (path.client) {
        message.set_destination_app_display_id(path.client->bundleIdentifier);
        message.set_destination_app_process_id(static_cast<int64_t>(path.client->processIdentifier));
    }
    if (auto interface = remoteControlInterfaceID())
        message.set_remote_control_interface_identifier(*interface);
    message.set_app_options(appOptions_);
    const auto pathData = path.externalRepresentation();
    message.set_player_path(std::string(pathData.begin(), pathData.end()));
    const std::string bytes = message.SerializeAsString();
    protobufData_.data = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
    protobufData_.pathGeneration = generation;
    return protobufData_.data;
}

std::string SVDRemoteControlCommand::description() const {
    return "<SVDRemoteControlCommand " + address(this) + ", command = " + SVSonivoCopyCommandDescription(commandType_) +
           ", playerPath = " + playerPath().description() +
           ",  remote control interface = " + remoteControlInterfaceID().value_or("(null)") + ">";
}

std::string SVDRemoteControlCommand::debugDescription() const {
    return "<SVDRemoteControlCommand " + address(this) + ", command = " + SVSonivoCopyCommandDescription(commandType_) +
           ", playerPath = " + playerPath().description() +
           ", remote control interface = " + remoteControlInterfaceID().value_or("(null)") +
           ", options = " + parsedOptions().description() + ">";
}

void SVDMutableRemoteControlCommand::setOptionsData(std::optional<std::vector<uint8_t>> data) {
    optionsData_ = std::move(data);
    parsedOptions_.reset();
    optionsChanged_ = false;
    dropProtobufData();
}

void SVDMutableRemoteControlCommand::setDestinationAppDisplayID(const std::string& bundleIdentifier) {
    playerPath_->change([&](SVPlayerPath& path) {
        if (!path.client) {
            SVNowPlayingClientRecord client;
            client.bundleIdentifier = bundleIdentifier;
            path.client = client;
            return true;
        }
        if (bundleIdentifier.empty() || path.client->bundleIdentifier == bundleIdentifier) return false;
        path.client->bundleIdentifier = bundleIdentifier;
        return true;
    });
}

void SVDMutableRemoteControlCommand::setDestinationAppProcessID(pid_t pid) {
    playerPath_->change([&](SVPlayerPath& path) {
        if (!path.client) {
            SVNowPlayingClientRecord client;
            client.processIdentifier = pid;
            path.client = client;
            return true;
        }
        if (pid <= 0 || path.client->processIdentifier == pid) return false;
        path.client->processIdentifier = pid;
        return true;
    });
}

void SVDMutableRemoteControlCommand::setOptionValue(const std::optional<platform::Value>& value,
                                                    const std::string& key) {
    platform::Value options = parsedOptions();
    if (value && !value->isNull())
        options.setValue(key, *value);
    else
        options.removeValue(key);
    parsedOptions_ = std::move(options);
    optionsChanged_ = true;
    dropProtobufData();
}

SVDRoutedRemoteControlCommand::SVDRoutedRemoteControlCommand(const SVDRemoteControlCommand& command,
                                                             std::string routedApp)
    : SVDRemoteControlCommand(command), routedAppDisplayID_(std::move(routedApp)) {
    completionHandler_ = nullptr;
}

std::string SVDRoutedRemoteControlCommand::description() const {
    return "<SVDRoutedRemoteControlCommand " + address(this) + ", command = " +
           SVSonivoCopyCommandDescription(commandType_) + ", routedToApp = " + routedAppDisplayID_ + ">";
}

void SVDRemoteControlContext::addRoutedCommand(SVDRoutedRemoteControlCommand command) {
    routedCommands_.push_back(std::move(command));
    if (routedCommands_.size() > kMaximumRoutedCommands)
        routedCommands_.erase(routedCommands_.begin(),
                              routedCommands_.begin() + static_cast<long>(routedCommands_.size() - kMaximumRoutedCommands));
}
