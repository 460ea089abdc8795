// Command records and contexts as values: what each kind of command is, where it points and what
// copies of it keep.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "media/client/SVDefines.h"
#include "media/client/SonivoProtocol.pb.h"
#include "media/core/SVDRemoteControlCommand.h"
#include "platform/plist/PropertyList.h"

namespace {

// With no client given, the path names no destination, so the destination tests start from an
// empty slot. The player is left out in both cases.
SVPlayerPath localPath(std::optional<SVNowPlayingClientRecord> client = std::nullopt) {
    return SVPlayerPath{SVOrigin::localOrigin(), std::move(client), std::nullopt};
}

// The music app as a remote names it, on a device of its own.
SVNowPlayingClientRecord musicApp() {
    // The pid of 812 is also written out as a literal in the protocol round-trip test, so the two
    // must change together.
    SVNowPlayingClientRecord app;
    app.processIdentifier = 812;
    app.bundleIdentifier = "com.example.music";
    return app;
}

SVOrigin theirOrigin() {
    SVOrigin theirs;
    // What matters about 77 is that it differs from the local origin: tests look for it in encoded
    // data and check that it is replaced on a received command.
    theirs.identifier = 77;
    theirs.displayName = "Their device";
    return theirs;
}

// The serializer's result is dereferenced unchecked, so pass only values that a property list can
// hold. The parameter need not be a dictionary: some tests pass an array to get bytes that parse
// but are no valid options.
std::vector<uint8_t> options(const platform::Value& dictionary) {
    return *platform::plist::serializeData(dictionary, platform::plist::Format::Binary);
}

TEST(RemoteControlCommand, KindsOfCommandsFollowTheirType) {
    struct Case {
        uint32_t type;
        bool contextSensitive;
        bool launches;
    } cases[] = {{0, true, true}, {2, false, true}, {122, true, true}, {125, true, true}, {1, false, false}, {4, false, false}};
    // The two traits are separate: type 2 launches an app without being context sensitive, while
    // 0, 122 and 125 are both and 1 and 4 are neither.
    for (const auto& c : cases) {
        // No options are given and the sender and path are the same in each row, so the type alone
        // can account for the differences.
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
    // All three getters read from the encoded dictionary, since neither the sender nor the path is
    // given anything to derive them from. The interface identifier is what makes this an AVRCP
    // command.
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
        // The constructor accepts such bytes and merely finds no keys in them. Reading a protocol
        // message is stricter: there the same kinds of options make the whole command fail.
        SVDRemoteControlCommand odd(1, localPath(), std::nullopt, bytes);
        EXPECT_FALSE(odd.contextID());
        EXPECT_FALSE(odd.isAVRCPCommand());
    }
    // The accessory and button daemons are known by their names.
    EXPECT_TRUE(SVDRemoteControlCommand(0, localPath(), std::string("iap2d"), std::nullopt).originatedFromAccessory());
    EXPECT_FALSE(SVDRemoteControlCommand(0, localPath(), std::string("com.example.app"), std::nullopt).originatedFromAccessory());
    // A command without a sender is not taken for one from an accessory; the missing name has to
    // be handled before it is compared.
    EXPECT_FALSE(SVDRemoteControlCommand(0, localPath(), std::nullopt, std::nullopt).originatedFromAccessory());
    EXPECT_TRUE(SVDRemoteControlCommand(0, localPath(), std::string("hidremoted"), std::nullopt).originatedFromHID());
}

TEST(RemoteControlCommand, DestinationsAreMadeOnlyWhereThePathHasNone) {
    SVDMutableRemoteControlCommand command(0, localPath(), std::nullopt, std::nullopt);
    // Without a client the display ID is absent, while the process ID has no absent form and reads
    // as 0.
    EXPECT_FALSE(command.destinationAppDisplayID());
    EXPECT_EQ(command.destinationAppProcessID(), 0);
    // The path has no client yet, so this setter has to create one; its pid stays 0 until it is
    // set below.
    command.setDestinationAppDisplayID("com.example.music");
    EXPECT_EQ(command.destinationAppDisplayID(), "com.example.music");
    command.setDestinationAppDisplayID("");  // kept
    command.setDestinationAppProcessID(0);   // kept
    command.setDestinationAppProcessID(-3);  // kept
    EXPECT_EQ(command.destinationAppDisplayID(), "com.example.music");
    EXPECT_EQ(command.destinationAppProcessID(), 0);
    // A positive pid is stored on the client that the display ID created, unlike the 0 and -3
    // above.
    command.setDestinationAppProcessID(42);
    EXPECT_EQ(command.destinationAppProcessID(), 42);

    // The other way round: here the pid creates the client.
    SVDMutableRemoteControlCommand byPid(0, localPath(), std::nullopt, std::nullopt);
    byPid.setDestinationAppProcessID(7);
    EXPECT_EQ(byPid.destinationAppProcessID(), 7);
    // An empty string, not an absent value: once a client exists its identifier is returned even
    // if nobody has named it. Callers that test only for presence would take this for a named app.
    EXPECT_EQ(byPid.destinationAppDisplayID(), "");
}

TEST(RemoteControlCommand, CopiesCarryChangedOptionsAndRoutedOnesNoCompletion) {
    SVDMutableRemoteControlCommand command(0, localPath(), std::string("com.example.sender"),
                                           options(platform::Value::dictionary({{"keep", "1"}})));
    // This changes a single key on options that arrived as bytes, so the command has to merge it
    // with "keep" and encode the result when its data is next asked for.
    command.setOptionValue(platform::Value("ctx-2"), kSVSonivoOptionContextID);
    // Stays 0 to the end of the test: copying a command or routing it must not run the handler.
    int completions = 0;
    command.setCompletionHandler([&](uint64_t, std::vector<uint8_t>) { ++completions; });
    const SVDRemoteControlCommand copy = command;
    EXPECT_EQ(copy.contextID(), "ctx-2");
    // The creation time is carried over, not taken anew when the copy is made.
    EXPECT_EQ(copy.dateCreated()->secondsSinceReference, command.dateCreated()->secondsSinceReference);
    ASSERT_TRUE(copy.completionHandler());
    // The encoded options carry the change and what was there before.
    SVDRemoteControlCommand decoded(0, localPath(), std::nullopt, copy.optionsData());
    EXPECT_EQ(decoded.contextID(), "ctx-2");
    // The check on asString() turns a value that is no string into an empty one, so the comparison
    // fails instead of dereferencing nothing.
    EXPECT_EQ(decoded.optionValueForKey("keep")->asString() ? *decoded.optionValueForKey("keep")->asString() : "",
              "1");
    // An empty value removes the key; new data replaces what was parsed.
    command.setOptionValue(std::nullopt, "keep");
    EXPECT_FALSE(SVDRemoteControlCommand(0, localPath(), std::nullopt, command.optionsData()).optionValueForKey("keep"));
    command.setOptionsData(std::nullopt);
    EXPECT_FALSE(command.contextID());

    // Built from a copy that was just shown to hold a handler, so its absence below is the work of
    // the routed type.
    SVDRoutedRemoteControlCommand routed(copy, "com.example.music");
    EXPECT_FALSE(routed.completionHandler());
    EXPECT_EQ(routed.routedAppDisplayID(), "com.example.music");
    EXPECT_NE(routed.description().find("routedToApp = com.example.music"), std::string::npos);
    EXPECT_EQ(completions, 0);
}

// What another device sent: its options as a binary property list, its path on this device's
// local origin, and nothing of a sender, a time or app options; what cannot be read is none.
TEST(RemoteControlCommand, ACommandFromAnotherDeviceIsTakenOntoTheLocalOrigin) {
    // Both inputs differ on purpose from what is expected back: the path starts on origin 77 and
    // the options are XML, so a reader that merely passed them through would fail.
    const SVNowPlayingClientRecord app = musicApp();
    const auto path = SVPlayerPath{theirOrigin(), app, std::nullopt}.externalRepresentation();
    auto xml = platform::plist::serializeData(
        platform::Value::dictionary({{kSVSonivoOptionContextID, "ctx"}}), platform::plist::Format::XML);
    sonivo::protocol::SendCommand message;
    message.set_command(kSVCommandPause);
    message.set_options(std::string(xml->begin(), xml->end()));
    message.set_player_path(std::string(path.begin(), path.end()));

    auto command = SVDRemoteControlCommand::initWithProtocolMessage(message);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->commandType(), kSVCommandPause);
    // Only the origin is replaced; the client, with its pid and bundle identifier, comes through
    // as sent.
    EXPECT_EQ(command->playerPath(), (SVPlayerPath{SVOrigin::localOrigin(), app, std::nullopt}));
    EXPECT_FALSE(command->senderAppDisplayID());
    EXPECT_FALSE(command->dateCreated());
    EXPECT_EQ(command->appOptions(), 0u);
    ASSERT_TRUE(command->optionsData());
    // Starts as XML so that the binary result below can only have been written by the parser.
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
    // Each row has one unreadable field and leaves the other empty, so one bad field is enough to
    // refuse the message.
    for (auto [optionBytes, pathBytes] : {std::pair<std::string, std::string>{"\x01\x02", ""},
                                          {std::string(list.begin(), list.end()), ""},
                                          {"", "\xff\xff\xff"}}) {
        sonivo::protocol::SendCommand odd;
        odd.set_options(optionBytes);
        odd.set_player_path(pathBytes);
        // The bytes are not printable, so a failure reports their sizes instead: 2/0 is the first
        // row and 0/3 the last.
        EXPECT_FALSE(SVDRemoteControlCommand::initWithProtocolMessage(odd))
            << optionBytes.size() << "/" << pathBytes.size();
    }
}

// Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
// With null data the parse is skipped, and the caller goes on with a default message after the
// failure is recorded.
sonivo::protocol::SendCommand decoded(const std::shared_ptr<const std::vector<uint8_t>>& data) {
    sonivo::protocol::SendCommand message;
    EXPECT_TRUE(data && message.ParseFromArray(data->data(), static_cast<int>(data->size())));
    return message;
}

std::optional<platform::Value> decodedOptions(const std::string& bytes) {
    // An unset bytes field reads as empty in protobuf, so this maps it to the same "no options"
    // that the case tables use.
    if (bytes.empty()) return std::nullopt;
    return platform::plist::parse(std::string_view(bytes));
}

// The protocol form carries every field of the command, is encoded once, and reads back into
// the same command (its path taken onto the local origin, as any received command's is).
TEST(RemoteControlCommand, ItsProtocolDataCarriesItsFieldsAndReadsBack) {
    const SVNowPlayingClientRecord music = musicApp();
    const auto avrcp = platform::Value::dictionary(
        {{kSVSonivoOptionContextID, "ctx"}, {kSVSonivoOptionRemoteControlInterfaceIdentifier, "com.zelko.AVRCP"}});
    struct Case {
        const char* name;
        SVPlayerPath path;
        std::optional<std::string> sender;
        std::optional<platform::Value> options;
        uint32_t appOptions;
    } cases[] = {
        {"local, client, options", SVPlayerPath{SVOrigin::localOrigin(), music, SVPlayerRecord{"p", "Player"}},
         std::string("com.example.remote"), avrcp, kSVSendCommandAppOptionLaunchApplication},
        {"local, client, no options", SVPlayerPath{SVOrigin::localOrigin(), music, std::nullopt},
         std::string("com.zelko.sonivod"), std::nullopt, 0},
        {"no origin, no client, no options", SVPlayerPath{}, std::nullopt, std::nullopt, 0},
        {"other origin, no client, options", SVPlayerPath{theirOrigin(), std::nullopt, std::nullopt},
         std::string("com.example.remote"), platform::Value::dictionary({{kSVSonivoOptionSourceID, "route-1"}}), 0},
    };
    // The rows vary origin, client, sender and options, so both the presence and the absence of
    // each optional field gets encoded.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SVDMutableRemoteControlCommand command(kSVCommandNextTrack, c.path, c.sender,
                                               c.options ? std::optional(options(*c.options)) : std::nullopt);
        // Set before the first encoding below; the constructor takes no app options.
        command.setAppOptions(c.appOptions);
        const auto data = command.protobufData();
        const auto message = decoded(data);
        EXPECT_EQ(message.command(), kSVCommandNextTrack);
        EXPECT_EQ(decodedOptions(message.options()), c.options);
        // A path without an origin is written as identifier 0, while the other device's is written
        // as 77.
        EXPECT_EQ(message.origin_identifier(), c.path.origin ? c.path.origin->identifier : 0);
        EXPECT_EQ(message.has_sender_id(), c.sender.has_value());
        EXPECT_EQ(message.sender_id(), c.sender.value_or(""));
        // Presence is checked apart from the value, because an unset string field also reads as ""
        // and the value alone could not tell the two apart.
        EXPECT_EQ(message.has_destination_app_display_id(), c.path.client.has_value());
        EXPECT_EQ(message.destination_app_display_id(), c.path.client ? c.path.client->bundleIdentifier : "");
        EXPECT_EQ(message.destination_app_process_id(), c.path.client ? 812 : 0);
        // The interface identifier is copied out of the options into a field of its own. The last
        // row has options but no such key, so there the field must stay unset.
        EXPECT_EQ(message.has_remote_control_interface_identifier(), command.remoteControlInterfaceID().has_value());
        EXPECT_EQ(message.remote_control_interface_identifier(), command.remoteControlInterfaceID().value_or(""));
        EXPECT_EQ(message.app_options(), c.appOptions);
        // The encoded path still has its own origin, even none at all; moving it onto the local
        // origin happens only on reading.
        EXPECT_EQ(SVPlayerPath::fromExternalRepresentation(
                      std::vector<uint8_t>(message.player_path().begin(), message.player_path().end())),
                  c.path);

        // Kept: the same data, not encoded again.
        EXPECT_EQ(command.protobufData(), data);

        // Read from the message as encoded, with sender and app options still in it. The first row
        // sets both, so their absence on the result shows that the reader drops them.
        auto back = SVDRemoteControlCommand::initWithProtocolMessage(message);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->commandType(), command.commandType());
        EXPECT_EQ(back->playerPath(), SVNowPlayingPlayerPathGetResolvedExternalDevicePlayerPath(c.path, SVOrigin::localOrigin()));
        EXPECT_EQ(back->optionsData() ? platform::plist::parse(*back->optionsData()) : std::nullopt, c.options);
        EXPECT_EQ(back->remoteControlInterfaceID(), command.remoteControlInterfaceID());
        // Who sent it and what it may launch are never what a message claims.
        EXPECT_FALSE(back->senderAppDisplayID());
        EXPECT_EQ(back->appOptions(), 0u);
    }
}

// Whatever the data carries is kept only while it holds: a change on the command, or a copy
// whose options change afterwards, encodes anew, and the copy's change stays its own.
TEST(RemoteControlCommand, ProtocolDataFollowsChangesAndIsNotSharedWithChangedCopies) {
    SVDMutableRemoteControlCommand command(kSVCommandPlay, localPath(), std::string("com.example.sender"),
                                           options(platform::Value::dictionary({{kSVSonivoOptionContextID, "ctx"}})));
    // Holding this pointer lets the test compare identity later: equality of shared pointers means
    // the very same buffer, not equal bytes.
    const auto first = command.protobufData();

    // Copied after the command has encoded itself, so data kept from that encoding must not
    // survive the copy's own change.
    SVDMutableRemoteControlCommand copy(command);
    copy.setOptionValue(platform::Value("other"), kSVSonivoOptionContextID);
    EXPECT_EQ(decodedOptions(decoded(copy.protobufData()).options()),
              platform::Value::dictionary({{kSVSonivoOptionContextID, "other"}}));
    // The copy's change must neither alter the original's options nor make it throw away its data.
    EXPECT_EQ(command.protobufData(), first);

    // Each row pairs a setter with a check on the decoded message. A new buffer alone would not
    // do, since it could have been encoded from old values.
    struct Change {
        const char* name;
        std::function<void(SVDMutableRemoteControlCommand&)> apply;
        std::function<bool(const sonivo::protocol::SendCommand&)> seen;
    } changes[] = {
        {"type", [](auto& c) { c.setCommandType(kSVCommandPause); },
         [](const auto& m) { return m.command() == kSVCommandPause; }},
        {"option", [](auto& c) { c.setOptionValue(platform::Value("ctx-2"), kSVSonivoOptionContextID); },
         [](const auto& m) { return *decodedOptions(m.options()) ==
                                                    platform::Value::dictionary({{kSVSonivoOptionContextID, "ctx-2"}}); }},
        {"options data", [](auto& c) { c.setOptionsData(std::nullopt); }, [](const auto& m) { return m.options().empty(); }},
        {"app options", [](auto& c) { c.setAppOptions(1); }, [](const auto& m) { return m.app_options() == 1; }},
        {"sender", [](auto& c) { c.setSenderAppDisplayID(std::nullopt); }, [](const auto& m) { return !m.has_sender_id(); }},
        {"path", [](auto& c) { c.setPlayerPath(SVPlayerPath{}); }, [](const auto& m) { return m.origin_identifier() == 0; }},
        {"destination", [](auto& c) { c.setDestinationAppProcessID(99); },
         [](const auto& m) { return m.destination_app_process_id() == 99; }},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        // A fresh command for each row, so that each setter has to discard the kept data by itself
        // and cannot profit from an earlier change.
        SVDMutableRemoteControlCommand changed(kSVCommandPlay, localPath(), std::string("com.example.sender"),
                                               options(platform::Value::dictionary({{kSVSonivoOptionContextID, "ctx"}})));
        // Encoding first gives the change something to make stale. Keeping the pointer alive also
        // means the new buffer cannot reuse its address, which would upset the comparison below.
        const auto before = changed.protobufData();
        change.apply(changed);
        const auto after = changed.protobufData();
        EXPECT_NE(after, before);
        EXPECT_TRUE(change.seen(decoded(after)));
    }
}

// Copies hold one path object: a destination named on any of them is every one's; a path set
// on one is its own.
TEST(RemoteControlCommand, CopiesShareThePathTheirDestinationIsSetOn) {
    // This command has no setters called on it; whatever changes in its path comes through the
    // mutable copy.
    SVDRemoteControlCommand command(kSVCommandPlay, localPath(), std::string("com.example.sender"),
                                    options(platform::Value::dictionary({{kSVSonivoOptionContextID, "ctx"}})));
    // Encoded before any copy exists, so the data kept here has to be noticed as stale although
    // the change is made through another object.
    const auto encoded = command.protobufData();
    SVDMutableRemoteControlCommand mutableCopy(command);
    const SVDRoutedRemoteControlCommand routed(command, "com.example.music");
    // Copying a routed command into the plain type keeps only the base part, which must still hold
    // the shared path.
    const SVDRemoteControlCommand plainCopy = routed;

    // The shared path has no client yet, so this creates one inside the shared object; creating it
    // in a private copy would leave the other three without a destination.
    mutableCopy.setDestinationAppDisplayID("com.example.music");
    mutableCopy.setDestinationAppProcessID(812);
    // Pointers, not copies, so the loops look at the original four objects.
    const std::vector<const SVDRemoteControlCommand*> holders{&command, &mutableCopy, &routed, &plainCopy};
    for (const SVDRemoteControlCommand* c : holders) {
        EXPECT_EQ(c->destinationAppDisplayID(), "com.example.music");
        EXPECT_EQ(c->destinationAppProcessID(), 812);
        // What was encoded before the change is not handed out after it.
        EXPECT_EQ(decoded(c->protobufData()).destination_app_process_id(), 812);
    }
    EXPECT_NE(command.protobufData(), encoded);
    // Only the identifier changes on the existing client; an empty one or a pid of 0 changes nothing.
    mutableCopy.setDestinationAppDisplayID("com.example.radio");
    mutableCopy.setDestinationAppDisplayID("");
    mutableCopy.setDestinationAppProcessID(0);
    // Read through the routed command, which was not touched: it sees the new name together with
    // the pid of 812 set earlier.
    EXPECT_EQ(routed.destinationAppDisplayID(), "com.example.radio");
    EXPECT_EQ(routed.destinationAppProcessID(), 812);

    // A path of its own: the others stay on the shared one, and its changes are its alone.
    const SVPlayerPath shared = command.playerPath();
    SVDMutableRemoteControlCommand moved(command);
    // The order matters: replacing the path first detaches this copy. Naming the destination
    // before that would write to the path the four holders share.
    moved.setPlayerPath(SVPlayerPath{SVOrigin::localOrigin(), std::nullopt, std::nullopt});
    moved.setDestinationAppDisplayID("com.example.podcasts");
    EXPECT_EQ(moved.destinationAppDisplayID(), "com.example.podcasts");
    for (const SVDRemoteControlCommand* c : holders) EXPECT_EQ(c->playerPath(), shared);
    // A command assigned from another takes that one's path.
    SVDRemoteControlCommand assigned(kSVCommandPause, SVPlayerPath{}, std::nullopt, std::nullopt);
    // Assignment shares the path object just as copy construction does: the pid of 5 set on the
    // source afterwards shows up here too.
    assigned = moved;
    moved.setDestinationAppProcessID(5);
    EXPECT_EQ(assigned.destinationAppProcessID(), 5);
}

// The copies of one command live on different queues: reading the shared path on some while one
// names the destination is safe (the sanitizer builds watch it).
TEST(RemoteControlCommand, ASharedPathIsReadWhileACopyNamesTheDestination) {
    SVDRemoteControlCommand command(kSVCommandPlay, localPath(), std::nullopt, std::nullopt);
    SVDMutableRemoteControlCommand writer(command);
    std::atomic<bool> written{false};
    // Sized before the threads start and never resized, because each reader holds a reference to
    // its own element. No two threads write the same one, so no lock is needed.
    std::vector<pid_t> lastSeen(3, 0);
    std::vector<std::thread> readers;
    for (size_t r = 0; r < lastSeen.size(); ++r)
        readers.emplace_back([copy = SVDRoutedRemoteControlCommand(command, "app"), &written, &seen = lastSeen[r]] {
            // The flag is read before the pid. A reader that sees it set then makes one more full
            // pass after the writer's last change, so it must end on 400; with the flag read
            // afterwards it could stop on an older pid.
            for (bool last = false; !last;) {
                last = written.load();
                // Read before the data is encoded. The pids only rise, so the encoded one may be
                // newer than this but not older, which is why the check allows inequality in one
                // direction.
                seen = copy.destinationAppProcessID();
                // The data is never older than the path it was read after.
                EXPECT_LE(seen, decoded(copy.protobufData()).destination_app_process_id());
                (void)copy.description();
            }
        });
    // Starts at 1 because a pid of 0 would be ignored, and rises steadily because the readers'
    // comparison depends on it.
    for (pid_t pid = 1; pid <= 400; ++pid) {
        writer.setDestinationAppProcessID(pid);
        // Changing the name as well makes the readers' copies of a string overlap with its
        // replacement. It cycles through seven names; pid 400 ends on "com.example.app1".
        writer.setDestinationAppDisplayID("com.example.app" + std::to_string(pid % 7));
    }
    // Set only after the last setter has returned, so a reader that sees it also sees the final
    // pid.
    written = true;
    // The elements of lastSeen are plain integers, so they may be compared only once the threads
    // have been joined.
    for (auto& t : readers) t.join();
    EXPECT_EQ(lastSeen, std::vector<pid_t>(lastSeen.size(), 400));
}

TEST(RemoteControlCommand, ContextsKeepTheirNewestRoutedCommandsAndHandOutSnapshots) {
    SVDRemoteControlContext context("ctx", std::string("com.example.sender"));
    SVDRemoteControlCommand play(0, localPath(), std::nullopt, std::nullopt);
    context.addRoutedCommand(SVDRoutedRemoteControlCommand(play, "first"));
    // Taken while the context holds one command, to show below that a list already handed out does
    // not grow with the context.
    const auto before = context.routedCommands();
    // With "first" already in, this adds one more than the context may hold, so exactly one
    // command has to go.
    for (size_t i = 0; i < SVDRemoteControlContext::kMaximumRoutedCommands; ++i)
        context.addRoutedCommand(SVDRoutedRemoteControlCommand(play, "app-" + std::to_string(i)));
    EXPECT_EQ(before.size(), 1u);
    const auto after = context.routedCommands();
    ASSERT_EQ(after.size(), SVDRemoteControlContext::kMaximumRoutedCommands);
    // The oldest, "first", was dropped, and the rest keep the order in which they were added, from
    // app-0 to the newest at the back.
    EXPECT_EQ(after.front().routedAppDisplayID(), "app-0");
    EXPECT_EQ(after.back().routedAppDisplayID(),
              "app-" + std::to_string(SVDRemoteControlContext::kMaximumRoutedCommands - 1));
    context.clearRoutedCommands();
    EXPECT_TRUE(context.routedCommands().empty());
}

}  // namespace
