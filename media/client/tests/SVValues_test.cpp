/*
 * Tests the values clients and the daemon exchange, the user settings file, and the playback-queue
 * cache and subscriptions. Most value tests encode, decode and compare, then feed malformed bytes
 * that must be refused. The settings tests work on files under a scratch root, which has to exist
 * before the settings are first read. The cache tests put each answer into a short string so that
 * a table of requests and policies can be compared at a glance.
 */
#include "media/client/SVPlaybackQueueRequest.h"
#include "media/client/SVPlaybackQueueSubscriptions.h"
#include "media/client/SVValues.h"

#include <gtest/gtest.h>

#include "media/client/SVDefines.h"
#include "media/client/SVNotification.h"
#include "media/client/SVPairedDevice.h"
#include "media/client/SVUserSettings.h"
#include "platform/paths/paths.h"
#include "platform/plist/PropertyList.h"
#include "testing/scratch/FifoTrap.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using platform::Value;
using platform::tavel::Object;

// The four shapes run from no part at all to all three, with one that has a client and player but
// no origin. Each part has to be absent or present on its own after decoding.
TEST(SVValues, PlayerPathRoundTripsInEveryShape) {
    SVNowPlayingClientRecord client{4321, "com.example.music", "Music", "com.example.parent", 2, SVColor{1, 0.5f, 0, 1}, 501};
    const SVPlayerPath cases[] = {
        SVPlayerPath{},
        SVPlayerPath{SVOrigin::localOrigin(), std::nullopt, std::nullopt},
        SVPlayerPath{SVOrigin{77, "Living Room", 3}, client, SVPlayerRecord::defaultPlayer()},
        SVPlayerPath{std::nullopt, client, SVPlayerRecord{"p1", ""}},
    };
    for (const auto& path : cases) {
        auto back = SVPlayerPath::fromExternalRepresentation(path.externalRepresentation());
        // An assertion, not an expectation, because the next line dereferences the result.
        ASSERT_TRUE(back) << path.description();
        EXPECT_EQ(*back, path) << path.description();
        // Through a message and through a user-info dictionary as well.
        Object message = Object::dictionary();
        SVPlayerPathAddToMessage(message, path);
        EXPECT_EQ(SVPlayerPathCreateFromMessage(message), path);
        // Starts as a default Value, not as a dictionary made beforehand, so adding the path has
        // to produce something that encodes.
        Value userInfo;
        SVPlayerPathAddToUserInfo(userInfo, path);
        auto decoded = SVUserInfoDecode(SVUserInfoEncode(userInfo));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(SVPlayerPathFromUserInfo(*decoded), path);
    }
    // A message with no path in it gives nothing, while the first case above, an empty path that
    // was added, comes back as a path. The two must stay distinguishable.
    EXPECT_FALSE(SVPlayerPathCreateFromMessage(Object::dictionary()));
    EXPECT_TRUE(SVOrigin::localOrigin().isLocal());
    EXPECT_FALSE((SVOrigin{77, "Living Room", 3}).isLocal());
}

TEST(SVValues, AnOriginCarriesItsDeviceInfoWhichIsNotPartOfItsIdentity) {
    SVOrigin plain{77, "Living Room", 3};
    SVOrigin described = plain;
    described.deviceInfo.emplace();
    described.deviceInfo->localReceiverPairingIdentity = "LEADER-1";
    auto back = SVOrigin::fromExternalRepresentation(described.externalRepresentation());
    ASSERT_TRUE(back && SVOriginGetDeviceInfo(*back));
    // Equality ignores the device info, so comparing origins would not notice its loss; the
    // pairing identity is read out to prove that it crossed.
    EXPECT_EQ(SVPairedDeviceCopyLocalReceiverPairingIdentity(*SVOriginGetDeviceInfo(*back)), "LEADER-1");
    EXPECT_EQ(*back, plain);
    back = SVOrigin::fromExternalRepresentation(plain.externalRepresentation());
    ASSERT_TRUE(back);
    // Device info that was never set must stay absent, not come back as an empty record.
    EXPECT_FALSE(SVOriginGetDeviceInfo(*back));
}

TEST(SVValues, UserInfoKeepsEveryKindItCanCarry) {
    // 1 << 63 is one more than INT64_MAX, so it survives only if unsigned integers keep their own
    // kind. The data begins with a zero byte and is given a length, so treating it as a C string
    // would cut it to nothing. The list nests a dictionary to reach the recursive case.
    Value info = Value::dictionary({
        {"b", true},
        {"i", int64_t{-5}},
        {"u", uint64_t{1} << 63},
        {"d", 2.5},
        {"s", "text"},
        {"data", Value::data("\x00\x01", 2)},
        {"date", platform::Date{12345.5}},
        {"uuid", platform::UUID::random()},
        {"list", Value::array({1, "two", Value::dictionary({{"k", 3}})})},
        {"url", *platform::URL::parse("https://example.com/a")},
    });
    auto back = SVUserInfoDecode(SVUserInfoEncode(info));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, info);
    // Garbage and non-dictionaries are refused rather than half read.
    EXPECT_FALSE(SVUserInfoDecode({0xff, 0xff, 0xff}));
    // No bytes at all is an error too, not an empty dictionary.
    EXPECT_FALSE(SVUserInfoDecode({}));
}

TEST(SVValues, TransactionPacketsAndActivityRoundTrip) {
    // The packets are opposites: the first has bytes but no user info, the second has encoded user
    // info but no bytes. Absent and empty fields therefore both pass through the encoding.
    std::vector<SVTransactionPacket> packets = {
        {"item-1", std::nullopt, {1, 2, 3}},
        {"item-2", SVUserInfoEncode(Value::dictionary({{kSVPlaybackQueueRequestIDUserInfoKey, "req"}})), {}},
    };
    auto back =
        SVTransactionPacketsFromExternalRepresentation(SVTransactionPacketsExternalRepresentation(packets));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, packets);

    SVApplicationActivity activity{"act", 99, "com.example.a", "com.example.b", 2};
    EXPECT_EQ(SVApplicationActivity::fromExternalRepresentation(activity.externalRepresentation()), activity);
}

TEST(SVValues, NotificationMessageCarriesNameAndUserInfo) {
    Value info = Value::dictionary({{"k", 1}});
    Object message = SVNotificationMessageCreate(kSVSonivoContentItemsUpdatedNotification, info);
    // The ID needs more than 32 bits, so it has to be stored and read as a 64-bit number.
    EXPECT_EQ(message.getUInt64(kSVTavelMessageIDKey), uint64_t{0xf000000002});
    std::string name;
    Value userInfo;
    ASSERT_TRUE(SVNotificationMessageParse(message, name, userInfo));
    EXPECT_EQ(name, kSVSonivoContentItemsUpdatedNotification);
    EXPECT_EQ(userInfo, info);

    Object other = Object::dictionary();
    other.set(kSVTavelMessageIDKey, Object::uint64(0xf10));
    // A message with another ID is not a notification. Only the refusal is checked here; name and
    // userInfo still hold whatever the earlier parse and this call left in them.
    EXPECT_FALSE(SVNotificationMessageParse(other, name, userInfo));
}

TEST(SVUserSettings, ValuesPersistInTheFileWithDefaultsBefore) {
    zelko::testing::ScratchRoot root;
    auto& settings = SVUserSettings::currentSettings();
    // Nothing has been written under the new root yet, so these three reads show the defaults.
    EXPECT_TRUE(settings.connectedClientPIDs().empty());
    EXPECT_FALSE(settings.deviceSupportsExternalRemoteControl());
    EXPECT_EQ(settings.maxTransactionMemorySize(), 1000000);

    // Deliberately unsorted, so the comparison below also shows that the order is kept.
    settings.setConnectedClientPIDs({3, 1, 2});
    settings.setDeviceSupportsExternalRemoteControl(true);
    settings.setMaxTransactionMemorySize(15000);
    settings.setTransactionWaitDurationOnOutOfMemory(0.05);
    EXPECT_EQ(settings.connectedClientPIDs(), (std::vector<int64_t>{3, 1, 2}));
    EXPECT_TRUE(settings.deviceSupportsExternalRemoteControl());
    EXPECT_EQ(settings.maxTransactionMemorySize(), 15000);
    EXPECT_DOUBLE_EQ(settings.transactionWaitDurationOnOutOfMemory(), 0.05);

    // A corrupt file reads as defaults instead of failing.
    root.writeFile("/var/mobile/Library/Sonivo/UserSettings", "not settings");
    // The same settings object was given three PIDs above, so an empty list shows that the getter
    // goes back to the file instead of answering from what was set.
    EXPECT_TRUE(settings.connectedClientPIDs().empty());
}

// The settings live in the user's directory: a FIFO there reads as defaults at once, and a
// link planted where a temporary file might go is never written through.
TEST(SVUserSettings, PlantedFilesNeitherHoldNorRedirectTheDaemon) {
    zelko::testing::ScratchRoot root;
    const std::string file = root("/var/mobile/Library/Sonivo/UserSettings");
    // The FIFO and the link below need their parent directory, which a new scratch root may not
    // have.
    ASSERT_TRUE(platform::paths::makeDirectories(root("/var/mobile/Library/Sonivo")));
    auto& settings = SVUserSettings::currentSettings();
    {
        zelko::testing::FifoTrap trap(file);
        // Opening a FIFO for reading normally waits for a writer, and there is none here, so a
        // plain open would hang the test at this line.
        EXPECT_TRUE(settings.connectedClientPIDs().empty());
        EXPECT_FALSE(trap.sprung());
    }
    // Clears the path of the FIFO so that the second half starts with no settings file.
    ASSERT_EQ(::unlink(file.c_str()), 0);
    const std::string victim = root.writeFile("/etc/victim", "keep");
    // The link has to sit at the name a writer could pick for its temporary file: the settings
    // path, ".tmp." and this process's ID. If the naming in the settings code changes, this line
    // must follow or the test no longer exercises anything.
    const std::string planted = file + ".tmp." + std::to_string(::getpid());
    ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
    settings.setMaxTransactionMemorySize(4242);
    // The planted link must not make the save fail either: the new value has to be readable
    // afterwards.
    EXPECT_EQ(settings.maxTransactionMemorySize(), 4242);
    EXPECT_EQ(root.readFile("/etc/victim"), "keep");
}

TEST(SVValues, ContentItemsRoundTripAndAreCutIntoOneKindPerName) {
    // Sets one field for each kind of content, so that every content name below has something to
    // cut out.
    SVContentItem full;
    full.identifier = "i1";
    full.ancestorIdentifier = "base";
    full.artworkData = std::vector<uint8_t>{1, 2};
    full.artworkWidth = 300;
    full.lyrics = "la la";
    full.languageOptions = Value::array({"en"});
    full.info = Value::dictionary({{"k", 1}});
    full.nowPlayingInfo = Value::dictionary({{"title", "T"}});
    EXPECT_EQ(SVContentItem::fromExternalRepresentation(full.externalRepresentation()), full);
    EXPECT_FALSE(SVContentItem::fromExternalRepresentation({0xff, 0xff}));

    SVContentItem bare;
    bare.identifier = "i2";
    for (uint64_t name = 0; name <= 9; ++name) {
        auto part = SVContentItemCreatePartForTransactionName(full, name);
        // Counts every number from kSVTransactionNameArtwork to kSVTransactionNameContentItems as
        // a content name. A content name added outside that span would need this condition
        // changed.
        bool contentName = name >= kSVTransactionNameArtwork && name <= kSVTransactionNameContentItems;
        ASSERT_EQ(part.has_value(), contentName) << name;
        // A bare item has nothing but itself to give.
        EXPECT_EQ(SVContentItemCreatePartForTransactionName(bare, name).has_value(),
                  name == kSVTransactionNameContentItems)
            << name;
        if (!part) continue;
        EXPECT_EQ(part->identifier, "i1");
        // A part keeps the item's ancestor, so this gives "base" and not the item's own "i1".
        EXPECT_EQ(part->ancestorIdentifierOrIdentifier(), "base");
        // Each of the five kinds may appear only in the part cut for its own name. It follows that
        // the kSVTransactionNameContentItems part of a full item carries none of them.
        EXPECT_EQ(part->artworkData.has_value(), name == kSVTransactionNameArtwork) << name;
        EXPECT_EQ(part->lyrics.has_value(), name == kSVTransactionNameLyrics) << name;
        EXPECT_EQ(part->languageOptions.has_value(), name == kSVTransactionNameLanguageOptions) << name;
        EXPECT_EQ(part->info.has_value(), name == kSVTransactionNameInfo) << name;
        EXPECT_EQ(part->nowPlayingInfo.has_value(), name == kSVTransactionNameMetadata) << name;
    }
}

}  // namespace

TEST(SVValues, PlaybackQueuesAndCommandListsRoundTripAndMerge) {
    SVContentItem a;
    a.identifier = "a";
    a.playbackRate = 1.0f;
    a.artworkIdentifier = "art-a";
    SVContentItem b;
    b.identifier = "b";
    b.lyrics = "la";
    const SVPlaybackQueue queue{{a, b}};
    EXPECT_EQ(SVPlaybackQueue::fromExternalRepresentation(queue.externalRepresentation()), queue);

    // Merge updates the kinds an item carries, keeps the others and adds new items at the end.
    SVPlaybackQueue merged = queue;
    SVContentItem a2;
    a2.identifier = "a";
    a2.lyrics = "new";
    SVContentItem c;
    c.identifier = "c";
    // The new item comes before the update on purpose. The result must still be a, b, c: known
    // items keep their place, whatever the order of the incoming list.
    merged.merge(SVPlaybackQueue{{c, a2}});
    ASSERT_EQ(merged.contentItems.size(), 3u);
    EXPECT_EQ(merged.contentItems[0].lyrics, "new");
    // a2 has no playback rate, so the rate of 1.0 that a had before must survive the merge.
    EXPECT_EQ(merged.contentItems[0].playbackRate, 1.0f);
    EXPECT_EQ(merged.contentItems[2].identifier, "c");
    // A null item is allowed and reads as a rate of 0.
    EXPECT_EQ(SVContentItemPlaybackRate(nullptr), 0.0f);

    // The first command has no options and the second has an empty dictionary; the encoding must
    // not turn one into the other.
    const std::vector<SVCommandInfo> commands{{0, true, std::nullopt},
                                              {24, false, platform::Value(platform::Value::Dictionary{})}};
    EXPECT_EQ(
        SVCommandInfoArrayFromExternalRepresentation(SVCommandInfoArrayExternalRepresentation(commands)),
        commands);
    EXPECT_FALSE(SVCommandInfoArrayFromExternalRepresentation({0xff, 0xff}));
    EXPECT_TRUE(SVPlaybackStateIsAdvancing(kSVPlaybackStatePlaying));
    EXPECT_FALSE(SVPlaybackStateIsAdvancing(kSVPlaybackStatePaused));
}

TEST(SVValues, ColoursAreSixteenBytesOfLittleEndianFloats) {
    const SVColor colour{1.0f, 0.5f, 0.25f, 1.0f};
    // Components follow each other in declaration order, four bytes each, lowest byte first: 0.5f
    // is 0x3f000000 and so becomes 00 00 00 3f.
    const std::vector<uint8_t> expected{0, 0, 0x80, 0x3f, 0, 0, 0, 0x3f, 0, 0, 0x80, 0x3e, 0, 0, 0x80, 0x3f};
    // Both directions are held against fixed bytes, because a round trip alone would also pass if
    // encoder and decoder shared a wrong byte order.
    EXPECT_EQ(colour.data(), expected);
    EXPECT_EQ(SVColor::fromData(expected), colour);
    // Empty, one byte short and one byte over: only exactly 16 bytes make a colour.
    for (size_t size : {0, 15, 17}) EXPECT_FALSE(SVColor::fromData(std::vector<uint8_t>(size, 0))) << size;
}

namespace {

// The artwork identifier is set even without data, which gives an item that names its artwork but
// can't supply it.
SVContentItem itemWithArtwork(const std::string& id, bool data) {
    SVContentItem item;
    item.identifier = id;
    item.artworkIdentifier = "art-" + id;
    if (data) {
        item.artworkData = std::vector<uint8_t>{1, 2, 3};
        item.artworkWidth = 600;
    }
    return item;
}

// Puts an answer into one comparable string: "relay" when the cache gives none, otherwise the
// location and the identifiers, as in "@10:a,c". A queue without items gives "@10:", so an empty
// answer and no answer stay apart.
std::string identifiersOf(const std::optional<SVPlaybackQueue>& queue) {
    if (!queue) return "relay";
    std::string text;
    for (const auto& item : queue->contentItems) text += (text.empty() ? "" : ",") + item.identifier;
    return "@" + std::to_string(queue->location) + ":" + text;
}

}  // namespace

TEST(SVPlaybackQueueRequest, TheCacheAnswersAsEachPolicyAllows) {
    // Items 10 to 12 of the player's whole queue; c has no artwork data yet.
    SVPlaybackQueue cache{{itemWithArtwork("a", true), itemWithArtwork("b", true), itemWithArtwork("c", false)}, 10};
    auto byIDs = [](std::vector<std::string> ids, bool artwork) {
        auto r = SVPlaybackQueueRequestCreateWithIdentifiers(std::move(ids));
        if (artwork) {
            r.includeArtwork = true;
            r.artworkWidth = r.artworkHeight = 600;
        }
        return r;
    };
    // The cache covers locations 10 to 12. A range of 5 from 11 would end at 15, so it is only
    // partly held, and one of 3 from 0 ends at 2, before the cache starts. From INT64_MIN, a
    // length of INT64_MAX ends below zero, so it must come out empty without overflowing on the
    // way.
    auto range = [](int64_t location, int64_t length) {
        SVPlaybackQueueRequest r;
        r.location = location;
        r.length = length;
        return r;
    };
    struct Case {
        const char* name;
        SVPlaybackQueueRequest request;
        // As the table shows, 1 answers only when everything asked for is there, 2 also accepts
        // missing artwork but no missing item, and 3 gives whatever is held. 4 and the unknown 9
        // never answer from the cache.
        int32_t policy;
        // The location is that of the first item given, not the lowest: "b,a" starts at 11 because
        // b is the second item of a cache that starts at 10. When a range matches nothing, its own
        // location is kept, as in "@0:".
        std::string answer;
    } cases[] = {
        {"complete items", byIDs({"b", "a"}, true), 1, "@11:b,a"},
        {"artwork missing", byIDs({"a", "c"}, true), 1, "relay"},
        {"artwork missing, fetched later", byIDs({"a", "c"}, true), 2, "@10:a,c"},
        {"item missing", byIDs({"a", "z"}, false), 2, "relay"},
        {"whatever is cached", byIDs({"a", "z"}, false), 3, "@10:a"},
        {"range inside", range(11, 2), 1, "@11:b,c"},
        {"range past the end", range(11, 5), 1, "relay"},
        {"range past the end, partial", range(11, 5), 3, "@11:b,c"},
        {"range before the cache", range(0, 3), 3, "@0:"},
        {"range of any size", range(0, INT64_MAX), 3, "@10:a,b,c"},
        {"range below the cache", range(INT64_MIN, INT64_MAX), 3, "@-9223372036854775808:"},
        {"empty range", range(10, 0), 1, "@10:"},
        {"never", byIDs({"a"}, false), 4, "relay"},
        {"unknown policy", byIDs({"a"}, false), 9, "relay"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(identifiersOf(SVPlaybackQueueCreateFromCache(cache, c.request, c.policy)), c.answer) << c.name;
    // Without a cache even policy 3 relays, though with one it may answer with an empty queue.
    EXPECT_EQ(identifiersOf(SVPlaybackQueueCreateFromCache(std::nullopt, byIDs({"a"}, false), 3)), "relay");

    // What the cache gives carries only the kinds asked for.
    auto withoutArtwork = SVPlaybackQueueCreateFromCache(cache, byIDs({"a"}, false), 1);
    ASSERT_TRUE(withoutArtwork);
    EXPECT_FALSE(withoutArtwork->contentItems.at(0).artworkData);
    // Only the data is cut. The identifier stays, so the receiver can still tell which artwork
    // belongs to the item.
    EXPECT_EQ(withoutArtwork->contentItems.at(0).artworkIdentifier, "art-a");
    // A cache at the end of the number line does not wrap around.
    SVPlaybackQueue far{{itemWithArtwork("x", true), itemWithArtwork("y", true)}, INT64_MAX};
    // x sits at INT64_MAX and y would be one past it, a location that int64_t can't hold. Only x
    // may be given, and neither the range's end nor y's place may wrap to a negative number.
    EXPECT_EQ(identifiersOf(SVPlaybackQueueCreateFromCache(far, range(INT64_MAX, 2), 3)),
              "@" + std::to_string(INT64_MAX) + ":x");
}

TEST(SVPlaybackQueueRequest, RequestsRoundTripAndSubscriptionsFollowThem) {
    SVPlaybackQueueRequest r;
    r.requestIdentifier = "r1";
    r.contentItemIdentifiers = {"a", "b"};
    r.includeArtwork = true;
    r.artworkWidth = r.artworkHeight = 300;
    r.cachingPolicy = 2;
    r.legacyNowPlayingInfo = true;
    // Negative, to show that the sign survives the encoding.
    r.location = -4;
    EXPECT_EQ(SVPlaybackQueueRequest::fromExternalRepresentation(r.externalRepresentation()), r);
    // The second request has nothing set, yet it must still count as an entry.
    auto list = SVPlaybackQueueRequestsFromExternalRepresentation(SVPlaybackQueueRequestsExternalRepresentation({r, {}}));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 2u);
    EXPECT_FALSE(SVPlaybackQueueRequestsFromExternalRepresentation({0xff}));
    // Content items are included although no flag of r asks for them, while the caching policy and
    // legacyNowPlayingInfo add no name of their own.
    EXPECT_EQ(SVPlaybackQueueRequestTransactionNames(r),
              (std::set<uint64_t>{kSVTransactionNameArtwork, kSVTransactionNameContentItems}));

    SVPlayerPath path{SVOrigin::localOrigin(), std::nullopt, std::nullopt};
    SVPlaybackQueueSubscriptions subscriptions;
    SVContentItem b = itemWithArtwork("b", true), z = itemWithArtwork("z", true);
    // r asks for artwork and not lyrics, and the queue holds a and b, which fixes what the next
    // three checks may return.
    subscriptions.subscribeToPlaybackQueue(path, SVPlaybackQueue{{itemWithArtwork("a", true), b}, 0}, r);
    const auto artwork = SVPlaybackQueueRequestCreateFromTransactionName(kSVTransactionNameArtwork);
    const auto lyrics = SVPlaybackQueueRequestCreateFromTransactionName(kSVTransactionNameLyrics);
    // z was not in the queue that was subscribed to, so only b is left.
    EXPECT_EQ(subscriptions.subscribedContentItems(path, {z, b}, artwork), std::vector<SVContentItem>{b});
    EXPECT_TRUE(subscriptions.subscribedContentItems(path, {b}, lyrics).empty());
    // An empty path is a path of its own here and does not match subscriptions made for the local
    // origin.
    EXPECT_TRUE(subscriptions.subscribedContentItems(SVPlayerPath{}, {b}, artwork).empty());

    // Outstanding requests: reset from data, kept to the newest past the bound.
    EXPECT_FALSE(subscriptions.hasRequestIdentifier(path, "q0"));
    EXPECT_TRUE(subscriptions.readData(path, SVPlaybackQueueRequestsExternalRepresentation({SVPlaybackQueueRequest{"q0"}})));
    EXPECT_TRUE(subscriptions.hasRequestIdentifier(path, "q0"));
    EXPECT_FALSE(subscriptions.readData(path, {0xff}));
    // Bytes that can't be read leave the earlier requests as they were; a failed read must not
    // clear them.
    EXPECT_TRUE(subscriptions.hasRequestIdentifier(path, "q0"));
    for (size_t i = 1; i <= SVPlaybackQueueSubscriptions::kMaximumRequestsPerPath; ++i)
        subscriptions.addRequest(path, SVPlaybackQueueRequest{"q" + std::to_string(i)});
    // With q0 already there, adding a full bound of requests makes one too many, so just the
    // oldest has to go and q1 stays.
    EXPECT_FALSE(subscriptions.hasRequestIdentifier(path, "q0"));
    EXPECT_TRUE(subscriptions.hasRequestIdentifier(path, "q1"));
    EXPECT_EQ(subscriptions.requests(path).size(), SVPlaybackQueueSubscriptions::kMaximumRequestsPerPath);
    subscriptions.removeRequest(path, "q1");
    EXPECT_FALSE(subscriptions.hasRequestIdentifier(path, "q1"));
    // Subscriptions too: the oldest goes first.
    for (size_t i = 0; i < SVPlaybackQueueSubscriptions::kMaximumSubscriptions; ++i)
        subscriptions.subscribe(path, "s" + std::to_string(i), {kSVTransactionNameLyrics}, {"l"});
    // The new subscriptions fill the bound and are for the lyrics of another item, so none of them
    // can match b's artwork. An empty result therefore means that the first subscription was
    // pushed out.
    EXPECT_TRUE(subscriptions.subscribedContentItems(path, {b}, artwork).empty());
}

TEST(PairedDevice, RoundTripsAndReadsOnlyFieldsOfTheirKind) {
    SVPairedDevice device;
    device.identifier = "ID-1";
    device.name = "Wrist";
    // Set to the opposite of its default, which is true, so a field lost in the encoding would
    // show up as a difference.
    device.pairingAllowed = false;
    device.connected = true;
    auto data = SVPairedDeviceCreateExternalRepresentation(device);
    EXPECT_EQ(SVPairedDeviceCreateFromExternalRepresentation(data), device);

    // Two fields have the wrong kind, an integer identifier and a string for pairingAllowed, and
    // the name is right. The bad ones must be skipped one by one without losing the good one.
    auto odd = platform::plist::serializeData(
        platform::Value::dictionary({{"identifier", int64_t{7}}, {"name", "N"}, {"pairingAllowed", "no"}}),
        platform::plist::Format::Binary);
    auto read = SVPairedDeviceCreateFromExternalRepresentation(*odd);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->identifier);
    EXPECT_EQ(read->name, "N");
    EXPECT_TRUE(read->pairingAllowed);  // the default, not the string
    auto list = platform::plist::serializeData(platform::Value::array({"x"}), platform::plist::Format::Binary);
    // A well-formed property list is not enough: its top level has to be a dictionary.
    EXPECT_FALSE(SVPairedDeviceCreateFromExternalRepresentation(*list));
    EXPECT_FALSE(SVPairedDeviceCreateFromExternalRepresentation({1, 2, 3}));
}
