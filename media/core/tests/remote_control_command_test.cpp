// Command records and contexts as values: what each kind of command is, where it points and what
// copies of it keep.
#include <gtest/gtest.h>

#include "media/client/SVDefines.h"
#include "media/client/SonivoProtocol.pb.h"
#include "media/core/SVDRemoteControlCommand.h"
#include "platform/plist/PropertyList.h"

namespace {

SVPlayerPath localPath(std::optional<SVNowPlayingClientRecord> client = std::nullopt) {
    return SVPlayerPath{SVOrigin::localOrigin(), std::move(client), std::nullopt};
}

std::vector<uint8_t> options(const platform::Value& dictionary) {
    return *platform::plist::serializeData(dictionary, platform::plist::Format::Binary);
}

TEST(RemoteControlCommand, KindsOfCommandsFollowTheirType) {
    struct Case {
        uint32_t type;
        bool contextSensitive;
        bool launches;
    } cases[] = {{0, true, true}, {2, false, true}, {122, true, true}, {125, true, true}, {1, false, false}, {4, false, false}};
    for (const auto& c : cases) {
        SVDRemoteControlCommand command(c.type, localPath(), std::string("com.example.sender"), std::nullopt);
        EXPECT_EQ(command.isContextSensitive(), c.contextSensitive) << c.type;
        EXPECT_EQ(command.shouldImplicitlyLaunchApplication(), c.launches) << c.type;
        EXPECT_FALSE(command.isNavigational()) << c.type;
    }
    EXPECT_TRUE(SVDRemoteControlCommand(kSVCommandNavigationFirst, localPath(), std::nullopt, std::nullopt).isNavigational());
    EXPECT_TRUE(SVSonivoCommandIsContextual(kSVCommandContextualNext));
    EXPECT_FALSE(SVSonivoCommandIsContextual(kSVCommandNextTrack));
}

TEST(RemoteControlCommand, OptionsNameTheRouteContextAndInterface) {
    SVDRemoteControlCommand command(
        1, localPath(), std::nullopt,
        options(platform::Value::dictionary({{kSVSonivoOptionSourceID, "route-1"},
                                             {kSVSonivoOptionContextID, "ctx"},
                                             {kSVSonivoOptionRemoteControlInterfaceIdentifier, "com.zelko.AVRCP"}})));
    EXPECT_EQ(command.routeUID(), "route-1");
    EXPECT_EQ(command.contextID(), "ctx");
    EXPECT_TRUE(command.isAVRCPCommand());
    // Options that are no dictionary, or no property list at all, count as none.
    for (const auto& bytes : {std::vector<uint8_t>{1, 2, 3}, options(platform::Value::array({"x"}))}) {
        SVDRemoteControlCommand odd(1, localPath(), std::nullopt, bytes);
        EXPECT_FALSE(odd.contextID());
        EXPECT_FALSE(odd.isAVRCPCommand());
    }
    // The accessory and button daemons are known by their names.
    EXPECT_TRUE(SVDRemoteControlCommand(0, localPath(), std::string("iap2d"), std::nullopt).originatedFromAccessory());
    EXPECT_FALSE(SVDRemoteControlCommand(0, localPath(), std::string("com.example.app"), std::nullopt).originatedFromAccessory());
    EXPECT_FALSE(SVDRemoteControlCommand(0, localPath(), std::nullopt, std::nullopt).originatedFromAccessory());
    EXPECT_TRUE(SVDRemoteControlCommand(0, localPath(), std::string("hidremoted"), std::nullopt).originatedFromHID());
}

TEST(RemoteControlCommand, DestinationsAreMadeOnlyWhereThePathHasNone) {
    SVDMutableRemoteControlCommand command(0, localPath(), std::nullopt, std::nullopt);
    EXPECT_FALSE(command.destinationAppDisplayID());
    EXPECT_EQ(command.destinationAppProcessID(), 0);
    command.setDestinationAppDisplayID("com.example.music");
    EXPECT_EQ(command.destinationAppDisplayID(), "com.example.music");
    command.setDestinationAppDisplayID("");  // kept
    command.setDestinationAppProcessID(0);   // kept
    command.setDestinationAppProcessID(-3);  // kept
    EXPECT_EQ(command.destinationAppDisplayID(), "com.example.music");
    EXPECT_EQ(command.destinationAppProcessID(), 0);
    command.setDestinationAppProcessID(42);
    EXPECT_EQ(command.destinationAppProcessID(), 42);

    SVDMutableRemoteControlCommand byPid(0, localPath(), std::nullopt, std::nullopt);
    byPid.setDestinationAppProcessID(7);
    EXPECT_EQ(byPid.destinationAppProcessID(), 7);
    EXPECT_EQ(byPid.destinationAppDisplayID(), "");
}

TEST(RemoteControlCommand, CopiesCarryChangedOptionsAndRoutedOnesNoCompletion) {
    SVDMutableRemoteControlCommand command(0, localPath(), std::string("com.example.sender"),
                                           options(platform::Value::dictionary({{"keep", "1"}})));
    command.setOptionValue(platform::Value("ctx-2"), kSVSonivoOptionContextID);
    int completions = 0;
    command.setCompletionHandler([&](uint64_t, std::vector<uint8_t>) { ++completions; });
    const SVDRemoteControlCommand copy = command;
    EXPECT_EQ(copy.contextID(), "ctx-2");
    EXPECT_EQ(copy.dateCreated()->secondsSinceReference, command.dateCreated()->secondsSinceReference);
    ASSERT_TRUE(copy.completionHandler());
    // The encoded options carry the change and what was there before.
    SVDRemoteControlCommand decoded(0, localPath(), std::nullopt, copy.optionsData());
    EXPECT_EQ(decoded.contextID(), "ctx-2");
    EXPECT_EQ(decoded.optionValueForKey("keep")->asString() ? *decoded.optionValueForKey("keep")->asString() : "",
              "1");
    // An empty value removes the key; new data replaces what was parsed.
    command.setOptionValue(std::nullopt, "keep");
    EXPECT_FALSE(SVDRemoteControlCommand(0, localPath(), std::nullopt, command.optionsData()).optionValueForKey("keep"));
    command.setOptionsData(std::nullopt);
    EXPECT_FALSE(command.contextID());

    SVDRoutedRemoteControlCommand routed(copy, "com.example.music");
    EXPECT_FALSE(routed.completionHandler());
    EXPECT_EQ(routed.routedAppDisplayID(), "com.example.music");
    EXPECT_NE(routed.description().find("routedToApp = com.example.music"), std::string::npos);
    EXPECT_EQ(completions, 0);
}

// What another device sent: its options as a binary property list, its path on this device's
// local origin, and nothing of a sender, a time or app options; what cannot be read is none.
TEST(RemoteControlCommand, ACommandFromAnotherDeviceIsTakenOntoTheLocalOrigin) {
    SVNowPlayingClientRecord app;
    app.processIdentifier = 812;
    app.bundleIdentifier = "com.example.music";
    SVOrigin theirs;
    theirs.identifier = 77;
    theirs.displayName = "Their device";
    const auto path = SVPlayerPath{theirs, app, std::nullopt}.externalRepresentation();
    auto xml = platform::plist::serializeData(
        platform::Value::dictionary({{kSVSonivoOptionContextID, "ctx"}}), platform::plist::Format::XML);
    sonivo::protocol::SendCommand message;
    message.set_command(kSVCommandPause);
    message.set_options(std::string(xml->begin(), xml->end()));
    message.set_player_path(std::string(path.begin(), path.end()));

    auto command = SVDRemoteControlCommand::initWithProtocolMessage(message);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->commandType(), kSVCommandPause);
    EXPECT_EQ(command->playerPath(), (SVPlayerPath{SVOrigin::localOrigin(), app, std::nullopt}));
    EXPECT_FALSE(command->senderAppDisplayID());
    EXPECT_FALSE(command->dateCreated());
    EXPECT_EQ(command->appOptions(), 0u);
    ASSERT_TRUE(command->optionsData());
    platform::plist::Format format = platform::plist::Format::XML;
    EXPECT_TRUE(platform::plist::parse(*command->optionsData(), nullptr, &format));
    EXPECT_EQ(format, platform::plist::Format::Binary);
    EXPECT_EQ(command->contextID(), "ctx");
    // Copies keep the missing time.
    EXPECT_FALSE(SVDMutableRemoteControlCommand(*command).dateCreated());

    // Without options or a path: none of either, on the local origin.
    sonivo::protocol::SendCommand bare;
    bare.set_command(kSVCommandPlay);
    auto plain = SVDRemoteControlCommand::initWithProtocolMessage(bare);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->playerPath(), (SVPlayerPath{SVOrigin::localOrigin(), std::nullopt, std::nullopt}));
    EXPECT_FALSE(plain->optionsData());

    // Options that are no dictionary, or no property list, and a path that is no path.
    auto list = options(platform::Value::array({"x"}));
    for (auto [optionBytes, pathBytes] : {std::pair<std::string, std::string>{"\x01\x02", ""},
                                          {std::string(list.begin(), list.end()), ""},
                                          {"", "\xff\xff\xff"}}) {
        sonivo::protocol::SendCommand odd;
        odd.set_options(optionBytes);
        odd.set_player_path(pathBytes);
        EXPECT_FALSE(SVDRemoteControlCommand::initWithProtocolMessage(odd))
            << optionBytes.size() << "/" << pathBytes.size();
    }
}

TEST(RemoteControlCommand, ContextsKeepTheirNewestRoutedCommandsAndHandOutSnapshots) {
    SVDRemoteControlContext context("ctx", std::string("com.example.sender"));
    SVDRemoteControlCommand play(0, localPath(), std::nullopt, std::nullopt);
    context.addRoutedCommand(SVDRoutedRemoteControlCommand(play, "first"));
    const auto before = context.routedCommands();
    for (size_t i = 0; i < SVDRemoteControlContext::kMaximumRoutedCommands; ++i)
        context.addRoutedCommand(SVDRoutedRemoteControlCommand(play, "app-" + std::to_string(i)));
    EXPECT_EQ(before.size(), 1u);
    const auto after = context.routedCommands();
    ASSERT_EQ(after.size(), SVDRemoteControlContext::kMaximumRoutedCommands);
    EXPECT_EQ(after.front().routedAppDisplayID(), "app-0");
    EXPECT_EQ(after.back().routedAppDisplayID(),
              "app-" + std::to_string(SVDRemoteControlContext::kMaximumRoutedCommands - 1));
    context.clearRoutedCommands();
    EXPECT_TRUE(context.routedCommands().empty());
}

}  // namespace
