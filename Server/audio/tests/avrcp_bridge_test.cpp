// The media bridge and the remote media session against a real tools/avrcpservice process.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "Server/audio/AVRCPMediaBridge.h"
#include "Server/audio/RemoteMediaSession.h"
#include "Server/audio/tests/PluginProcess.h"
#include "Server/core/WorkQueue.h"
#include "Server/managers/Device.h"
#include "platform/audio/AVRCPService.h"
#include "testing/scratch/ScratchRoot.h"

using platform::tavel::Object;
namespace avrcp = platform::audio::avrcp;

namespace {

using audio_test::entitlementsFor;

// Lines that something records from another thread, waited for rather than slept on.
class Record {
  public:
    void add(std::string line) {
        std::lock_guard<std::mutex> lock(m_);
        lines_.push_back(std::move(line));
        cv_.notify_all();
    }
    // The first `n` lines, once there are that many (fewer after 20 s).
    std::vector<std::string> wait(size_t n) {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait_for(lock, std::chrono::seconds(20), [&] { return lines_.size() >= n; });
        // Copies everything recorded so far, which can be more than n lines, so a test that
        // compares the whole vector also notices a surplus line that has already arrived. A
        // timeout is not reported here; the caller sees it as a short result.
        return lines_;
    }
    std::vector<std::string> now() {
        std::lock_guard<std::mutex> lock(m_);
        return lines_;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

std::string regText(const std::unique_ptr<NotificationRegistration>& r) {
    // A null registration adds nothing. That is how the expected lines tell a reply to a
    // registration, such as "uids 0 label 5", from an unasked change, such as "uids 0 final".
    return r ? " label " + std::to_string(r->label) : "";
}

// Turns each callback into one line of text, so that tests can compare values and order together.
// The registration arrives by unique_ptr and is freed when the callback returns; only its label is
// kept.
class RecordingListener : public RemoteMediaListener {
  public:
    Record record;
    void playbackStatusChanged(uint8_t s, bool f, Device*, std::unique_ptr<NotificationRegistration> r) override {
        record.add("playback " + std::to_string(s) + (f ? " final" : "") + regText(r));
    }
    void trackChanged(uint64_t t, bool f, Device*, std::unique_ptr<NotificationRegistration> r) override {
        record.add("track " + std::to_string(t) + (f ? " final" : "") + regText(r));
    }
    void settingsChanged(uint8_t a, uint8_t b, bool f, Device*, std::unique_ptr<NotificationRegistration> r) override {
        record.add("settings " + std::to_string(a) + " " + std::to_string(b) + (f ? " final" : "") + regText(r));
    }
    void nowPlayingContentChanged(bool f, Device*, std::unique_ptr<NotificationRegistration> r) override {
        record.add(std::string("nowplaying") + (f ? " final" : "") + regText(r));
    }
    void availablePlayersChanged(bool f, Device*, std::unique_ptr<NotificationRegistration> r) override {
        record.add(std::string("players") + (f ? " final" : "") + regText(r));
    }
    void addressedPlayerChanged(uint16_t p, uint16_t c, bool f, Device*,
                                std::unique_ptr<NotificationRegistration> r) override {
        record.add("addressed " + std::to_string(p) + " " + std::to_string(c) + (f ? " final" : "") + regText(r));
    }
    void uidsChanged(uint16_t c, bool f, Device*, std::unique_ptr<NotificationRegistration> r) override {
        record.add("uids " + std::to_string(c) + (f ? " final" : "") + regText(r));
    }
};

// Stands at the far end of a session, where notifications would leave for the controller. All
// overrides go through note(), so a final one reads CHANGED and a first answer reads INTERIM, each
// with the label of the registration it answers.
class RecordingSender : public RemoteNotificationSender {
  public:
    Record record;
    void note(const std::string& what, bool f, Device* d, const NotificationRegistration& r) {
        record.add(what + (f ? " CHANGED" : " INTERIM") + " label " + std::to_string(r.label) +
                   (d ? " " + d->addressString() : ""));
    }
    void sendPlaybackStatusNotification(uint8_t s, bool f, Device* d, const NotificationRegistration& r) override {
        note("playback " + std::to_string(s), f, d, r);
    }
    void sendTrackChangedNotification(uint64_t t, bool f, Device* d, const NotificationRegistration& r) override {
        note("track " + std::to_string(t), f, d, r);
    }
    void sendSettingsChangedNotification(uint8_t a, uint8_t b, bool f, Device* d,
                                         const NotificationRegistration& r) override {
        note("settings " + std::to_string(a) + " " + std::to_string(b), f, d, r);
    }
    void sendNowPlayingChangedNotification(bool f, Device* d, const NotificationRegistration& r) override {
        note("nowplaying", f, d, r);
    }
    void sendAvailablePlayersChangedNotification(bool f, Device* d, const NotificationRegistration& r) override {
        note("players", f, d, r);
    }
    void sendAddressedPlayerChangedNotification(uint16_t p, uint16_t c, bool f, Device* d,
                                                const NotificationRegistration& r) override {
        note("addressed " + std::to_string(p) + " " + std::to_string(c), f, d, r);
    }
    void sendUidsChangedNotification(uint16_t c, bool f, Device* d, const NotificationRegistration& r) override {
        note("uids " + std::to_string(c), f, d, r);
    }
};

BD_ADDR testAddress() {
    return BD_ADDR{{0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13}};
}

// Each call makes a separate object, because the bridge or session takes ownership of it. The
// label is what tells registrations apart, as the address is the same for all.
std::unique_ptr<NotificationRegistration> registration(uint8_t label) {
    auto r = std::make_unique<NotificationRegistration>();
    r->address = testAddress();
    r->label = label;
    return r;
}

// Runs on the media queue once everything posted there before it has run.
void drainMediaQueue() {
    mediaQueue().sync([] {});
}

class AVRCPBridgeTest : public ::testing::Test {
  protected:
    void SetUp() override { startService(true); }
    void TearDown() override { service_.reset(); }

    void startService(bool entitled) {
        // Entitlements are written before the service is launched. The test program's own is
        // written in either case; the service's depends on the argument, and passing false does
        // not remove a file left by an earlier call.
        root_.writeFile("/etc/tavel/entitlements.d/tests.plist", entitlementsFor(audio_test::selfPath(), avrcp::kClientEntitlement));
        if (entitled)
            root_.writeFile("/etc/tavel/entitlements.d/avrcpservice.plist",
                            entitlementsFor(audio_test::besideTest("avrcpservice"), avrcp::kServiceEntitlement));
        service_ = std::make_unique<audio_test::PluginProcess>(audio_test::besideTest("avrcpservice"),
                                                               std::vector<std::string>{});
        // Waiting for this line keeps a test from connecting before the service says it is up.
        ASSERT_EQ(service_->readLine(), "ready");
    }
    // A command on the service's standard input, and its answer line.
    std::string control(const std::string& line) {
        service_->command(line);
        // Whatever matching line arrives becomes plain "done", and no line becomes an empty
        // string, so callers have one value to compare with. It also means the service has
        // answered the command before the test moves on.
        return service_->waitFor("done").empty() ? "" : "done";
    }
    // Settings through the bridge, waited for: also makes the bridge one of the service's
    // clients, which events go to.
    std::vector<int> settings(AVRCPMediaBridge& bridge) {
        Record r;
        bridge.GetSettings([&r](bool ok, uint8_t repeat, uint8_t shuffle) {
            r.add(std::to_string(ok) + " " + std::to_string(repeat) + " " + std::to_string(shuffle));
        });
        auto lines = r.wait(1);
        // An empty vector means that no reply came in time. Tests that call this only to become a
        // client check for size 3, which covers a failed reply as well as a good one, since both
        // carry three numbers.
        if (lines.empty()) return {};
        int ok, repeat, shuffle;
        std::sscanf(lines[0].c_str(), "%d %d %d", &ok, &repeat, &shuffle);
        return {ok, repeat, shuffle};
    }

    // Declared first and so destroyed last: the scratch files outlast the service process and
    // everything else in the fixture. Bridges are locals of the tests and hold a pointer to
    // listener_, which outlives them in the same way.
    zelko::testing::ScratchRoot root_;
    std::unique_ptr<audio_test::PluginProcess> service_;
    Device device_{testAddress()};
    RecordingListener listener_;
};

TEST_F(AVRCPBridgeTest, MediaCommandsReachTheServiceWithTheirSource) {
    auto bridge = AVRCPMediaBridge::create(&listener_);
    // Pairs of the code passed in and the command number the service prints. 502 and 503 both
    // become 1, and the order is not kept throughout: 504 gives 5 but 505 gives 4.
    const std::pair<int, int> cases[] = {{501, 0}, {502, 1}, {503, 1}, {504, 5}, {505, 4},
                                         {509, 8}, {510, 9}, {511, 10}, {512, 11}};
    for (const auto& [code, command] : cases) {
        // Volume keys and unknown codes send nothing: the next line is the command after them.
        bridge->SendCommand(&device_, 507);
        bridge->SendCommand(&device_, 600);
        bridge->SendCommand(&device_, code);
        EXPECT_EQ(service_->waitFor("SendCommand"), "SendCommand " + std::to_string(command) + " 00:1A:7D:DA:71:13")
            << code;
    }
}

TEST_F(AVRCPBridgeTest, SettingsGoBothWaysInTheServicesNumbers) {
    auto bridge = AVRCPMediaBridge::create(&listener_);
    bridge->SetSettings(0, 0);  // no AVRCP value: nothing is sent
    // One usable value is enough for a request. Repeat 4 has no counterpart and goes out as -1,
    // while shuffle 2 becomes the service's 3.
    bridge->SetSettings(4, 2);
    EXPECT_EQ(service_->waitFor("SetSettings"), "SetSettings -1 3");
    EXPECT_EQ(settings(*bridge), (std::vector<int>{1, 1, 2}));  // the service's shuffle 3 is AVRCP's 2
    ASSERT_EQ(control("shuffle albums"), "done");  // the service's 2: AVRCP group shuffle
    ASSERT_EQ(control("repeat all"), "done");
    EXPECT_EQ(settings(*bridge), (std::vector<int>{1, 3, 3}));
    // The service still holds repeat 3 and shuffle 3 in AVRCP numbers, so the 1 and 1 that come
    // back with ok 0 are the defaults and not its state.
    ASSERT_EQ(control("fail GetSettings 3"), "done");
    EXPECT_EQ(settings(*bridge), (std::vector<int>{0, 1, 1}));
}

TEST_F(AVRCPBridgeTest, TheTrackAndPlayStatusComeFromThePlayer) {
    auto bridge = AVRCPMediaBridge::create(&listener_);
    Record r;
    bridge->GetElementAttributes([&r](bool ok, const AVRCPElementAttributes& e) {
        r.add(std::to_string(ok) + " " + e.title + "|" + e.artist + "|" + e.album + "|" + e.genre + " " +
              std::to_string(e.trackNumber) + "/" + std::to_string(e.totalTracks) + " " + std::to_string(e.playingTime));
    });
    bridge->GetPlayStatus([&r](bool ok, uint32_t length, uint32_t position, uint8_t status) {
        r.add(std::to_string(ok) + " " + std::to_string(length) + " " + std::to_string(position) + " " +
              std::to_string(status));
    });
    // Two requests are outstanding at once, and the checks below rely on their replies arriving in
    // the order in which they were made.
    auto lines = r.wait(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "1 Morning Light|The Arbours|Low Tide|Folk 1/3 215000");
    EXPECT_EQ(lines[1], "1 215000 0 0");
    ASSERT_EQ(control("title A title of several words"), "done");
    // Adds a third line to the same record, which is why the next check waits for 3 and looks at
    // the last.
    bridge->GetElementAttributes([&r](bool, const AVRCPElementAttributes& e) { r.add(e.title); });
    EXPECT_EQ(r.wait(3).back(), "A title of several words");
}

TEST_F(AVRCPBridgeTest, RegistrationRepliesGoToTheListenerWithTheirRegistration) {
    auto bridge = AVRCPMediaBridge::create(&listener_);
    // Only the first of the five registrations fails. It must still reach the listener with its
    // own label, carrying the default track, which is the largest 64-bit value.
    ASSERT_EQ(control("fail RegisterForTrackChanges 3"), "done");
    bridge->RegisterForTrackChanges(&device_, registration(1));
    bridge->RegisterForPlaybackStateChanges(&device_, registration(2));
    bridge->RegisterForSettingsChanges(&device_, registration(3));
    bridge->RegisterForPlayerChanges(&device_, registration(4));
    bridge->registerUidsChanges(&device_, registration(5));
    auto lines = listener_.record.wait(5);
    EXPECT_EQ(lines, (std::vector<std::string>{"track 18446744073709551615 label 1", "playback 0 label 2",
                                               "settings 1 1 label 3", "addressed 1 0 label 4", "uids 0 label 5"}));
}

TEST_F(AVRCPBridgeTest, EventsAreReportedAsChanges) {
    auto bridge = AVRCPMediaBridge::create(&listener_);
    // The reply shows that the service knows this bridge as a client. Without this exchange the
    // events below could be sent before it was one, and be missed.
    ASSERT_EQ(settings(*bridge).size(), 3u);
    // Seven commands give seven lines, but not one each: the player change gives two, and the
    // unknown event gives none. Player id 65541 is cut to 16 bits, 65541 - 65536 = 5, hence
    // "addressed 5".
    for (const char* line : {"event PlayerDidChange kPlayerId=65541", "play", "next", "event LibraryDidChange",
                             "event PlaybackQueueDidChange", "event NoSuchEvent kPlayerId=1", "repeat one"})
        ASSERT_EQ(control(line), "done") << line;
    auto lines = listener_.record.wait(7);
    EXPECT_EQ(lines, (std::vector<std::string>{"players final", "addressed 5 0 final", "playback 1 final",
                                               "track 2 final", "uids 0 final", "nowplaying final",
                                               "settings 2 1 final"}));
}

TEST_F(AVRCPBridgeTest, BrowsingRequestsAndTheirArguments) {
    auto bridge = AVRCPMediaBridge::create(&listener_);
    // An id above 255 shows the narrowing in a player item: 300 is reported as 44, which is 300 -
    // 256.
    ASSERT_EQ(control("player 300"), "done");
    Record r;
    bridge->GetFolderItems(0, 0, 9, {}, [&r](uint8_t status, uint16_t counter, const auto& items) {
        // A failed ASSERT leaves only this callback. No line is added then, so the wait for seven
        // lines at the end comes up short.
        ASSERT_EQ(items.size(), 1u);
        ASSERT_EQ(items[0]->itemType, BT::RemoteItem::kMediaPlayer);
        // The cast holds because itemType was checked on the line before.
        auto* player = static_cast<BT::RemoteMediaPlayerItem*>(items[0].get());
        r.add(std::to_string(status) + " " + std::to_string(counter) + " player " + std::to_string(player->playerId) +
              " " + player->name);
    });
    // An empty attribute list is left out of a folder request altogether; the second request, with
    // {1, 7}, does carry kAttributeIDs.
    EXPECT_EQ(service_->waitFor("request GetFolderItems"), "request GetFolderItems kEndItem,kScope,kStartItem");
    bridge->GetFolderItems(3, 0, 1, {1, 7}, [&r](uint8_t status, uint16_t, const auto& items) {
        std::string text = std::to_string(status);
        for (const auto& item : items) {
            text += " " + std::to_string(item->uid) + ":" + item->name;
            for (const auto& a : static_cast<BT::RemoteMediaElementItem*>(item.get())->attributes)
                text += "," + std::to_string(a->attributeId) + "=" + a->value;
        }
        r.add(text);
    });
    EXPECT_EQ(service_->waitFor("request GetFolderItems"),
              "request GetFolderItems kAttributeIDs,kEndItem,kScope,kStartItem");
    // Here an empty list is still sent, unlike in GetFolderItems, and the reply holds seven
    // attributes.
    bridge->GetItemAttributes(3, 2, 0, {}, [&r](uint8_t status, const auto& attributes) {
        r.add(std::to_string(status) + " " + std::to_string(attributes.size()) + " attributes");
    });
    EXPECT_EQ(service_->waitFor("request GetItemAttributes"),
              "request GetItemAttributes kAttributeIDs,kScope,kUid,kUidCounter");
    // No item has uid 99. The callback still runs, with status 9 and no attributes.
    bridge->GetItemAttributes(3, 99, 0, {1}, [&r](uint8_t status, const auto& attributes) {
        r.add(std::to_string(status) + " " + std::to_string(attributes.size()) + " attributes");
    });
    bridge->SetBrowsedPlayer(300, [&r](uint8_t status, uint16_t, uint32_t n, const std::vector<std::string>& f) {
        r.add(std::to_string(status) + " " + std::to_string(n) + " " + (f.empty() ? "" : f[0]));
    });
    bridge->Search("Harbour", [&r](uint8_t status, uint16_t, uint32_t n) {
        r.add(std::to_string(status) + " found " + std::to_string(n));
    });
    bridge->PlayItem(3, 3, 0, [&r](uint8_t status) { r.add("play " + std::to_string(status)); });
    // Seven requests were made with one line each, so a callback that never ran would leave the
    // record short.
    auto lines = r.wait(7);
    EXPECT_EQ(lines, (std::vector<std::string>{"4 0 player 44 Music",
                                               "4 1:Morning Light,1=Morning Light,7=215000 2:Second Street,"
                                               "1=Second Street,7=187000",
                                               "4 7 attributes", "9 0 attributes", "4 3 Music", "4 found 1",
                                               "play 4"}));
}

// Replies and events from a process that is not the media system's service are not believed.
TEST_F(AVRCPBridgeTest, AServiceWithoutItsEntitlementIsNotBelieved) {
    // The running process goes first, then the entitlement that SetUp() wrote. Without the
    // removal, startService(false) would launch a service that is still entitled.
    service_.reset();
    ::unlink(root_("/etc/tavel/entitlements.d/avrcpservice.plist").c_str());
    startService(false);
    auto bridge = AVRCPMediaBridge::create(&listener_);
    // The service is running and has settings to give, yet the result is the same as for a failed
    // request.
    EXPECT_EQ(settings(*bridge), (std::vector<int>{0, 1, 1}));
    ASSERT_EQ(control("play"), "done");
    bridge->registerUidsChanges(&device_, registration(9));
    // The play event came before the registration's reply, and was dropped.
    EXPECT_EQ(listener_.record.wait(1), (std::vector<std::string>{"uids 0 label 9"}));
}

// The player and its remote control are the user's: a client without the entitlement is cut
// off, and its requests end with the defaults.
TEST_F(AVRCPBridgeTest, TheServiceAnswersOnlyEntitledClients) {
    ::unlink(root_("/etc/tavel/entitlements.d/tests.plist").c_str());
    auto bridge = AVRCPMediaBridge::create(&listener_);
    // The bridge is created after the test's entitlement has been removed, so this first request
    // is already made without it.
    bridge->SendCommand(&device_, 501);
    EXPECT_EQ(settings(*bridge), (std::vector<int>{0, 1, 1}));
    EXPECT_EQ(service_->waitFor("refused"), std::string("refused a client without ") + avrcp::kClientEntitlement);
    // Refusing a client must not stop the service: it still answers on its standard input.
    ASSERT_EQ(control("status"), "done");
}

TEST_F(AVRCPBridgeTest, WithoutTheServiceEveryRequestGetsItsDefaults) {
    service_.reset();
    auto bridge = AVRCPMediaBridge::create(&listener_);
    Record r;
    bridge->GetPlayStatus([&r](bool ok, uint32_t length, uint32_t position, uint8_t status) {
        r.add(std::to_string(ok) + " " + std::to_string(length) + " " + std::to_string(position) + " " +
              std::to_string(status));
    });
    // Without a service the status is 3, where a successful browsing request gives 4.
    bridge->SetAddressedPlayer(1, [&r](uint8_t status) { r.add("status " + std::to_string(status)); });
    bridge->RegisterForPlayerChanges(&device_, registration(3));
    EXPECT_EQ(r.wait(2), (std::vector<std::string>{"0 0 0 0", "status 3"}));
    // The registration is answered too, with its label intact, so a controller waiting on it is
    // not left without a reply.
    EXPECT_EQ(listener_.record.wait(1), (std::vector<std::string>{"addressed 1 0 label 3"}));
}

TEST_F(AVRCPBridgeTest, AClosedBridgeStillCompletesButTellsTheListenerNothing) {
    auto bridge = AVRCPMediaBridge::create(&listener_);
    // Makes the bridge a client before it is closed, so that its later silence comes from the
    // close and not from never having been known to the service.
    ASSERT_EQ(settings(*bridge).size(), 3u);
    Record r;
    bridge->RegisterForPlaybackStateChanges(&device_, registration(1));
    bridge->GetSettings([&r](bool ok, uint8_t, uint8_t) { r.add(ok ? "ok" : "failed"); });
    // Both requests may still be under way here. The settings callback must run all the same, as
    // ok or as failed, so only the number of lines is checked.
    bridge.reset();
    EXPECT_EQ(r.wait(1).size(), 1u);
    // The registration's own reply may come before the close: only what follows must not.
    drainMediaQueue();
    const std::vector<std::string> beforeClose = listener_.record.now();
    // A second bridge sees the change that the closed one no longer reports.
    RecordingListener other;
    auto second = AVRCPMediaBridge::create(&other);
    ASSERT_EQ(settings(*second).size(), 3u);
    ASSERT_EQ(control("play"), "done");
    EXPECT_EQ(other.record.wait(1), (std::vector<std::string>{"playback 1 final"}));
    // The second listener has the event by now, so the service has sent it. Draining the queue
    // lets anything already posted for the closed bridge run before the comparison.
    drainMediaQueue();
    EXPECT_EQ(listener_.record.now(), beforeClose);
}

// What the service says is checked: kinds, bounded texts, times clamped to u32.
TEST(AVRCPBridgeDecodeTest, RepliesOfTheWrongKindOrSizeAreBoundedNotTrusted) {
    Object r = Object::dictionary();
    r.set("kTitle", Object::int64(5));
    // A cut after 1024 bytes would keep only the first half of the two-byte é. The expected text
    // has 1023 bytes, so the cut moves back to a whole character.
    r.set("kArtist", Object::string(std::string(1023, 'a') + "\xC3\xA9"));  // 1025 bytes, é at the cut
    // A number sent as text is not parsed: this becomes 0, not 3. The negative count below also
    // becomes 0 instead of wrapping round to a huge unsigned value.
    r.set("kQueueIndex", Object::string("3"));
    r.set("kQueueCount", Object::int64(-2));
    r.set("kDuration", Object::real(std::nan("")));
    auto e = AVRCPMediaBridge::decodeElementAttributes(r);
    EXPECT_EQ(e.title, "");
    EXPECT_EQ(e.artist, std::string(1023, 'a'));
    EXPECT_EQ(e.trackNumber, 0u);
    EXPECT_EQ(e.totalTracks, 0u);
    EXPECT_EQ(e.playingTime, 0u);

    // Fractions are dropped, so 123.9 gives 123. Values outside the range have to be clamped
    // before the conversion, since converting a double that does not fit in a uint32_t is
    // undefined in C++.
    const std::pair<double, uint32_t> times[] = {{std::nan(""), 0}, {-5, 0}, {0, 0}, {123.9, 123},
                                                 {4294967295.0, 4294967295u}, {1e12, 4294967295u},
                                                 {std::numeric_limits<double>::infinity(), 4294967295u}};
    for (const auto& [in, out] : times) EXPECT_EQ(AVRCPMediaBridge::clampMilliseconds(in), out) << in;

    Object items = Object::array();
    for (int i = 0; i < 1100; ++i) {
        Object item = Object::dictionary();
        item.set("kName", Object::string("x"));
        item.set("kIsFolder", Object::boolean(true));
        // Only the low eight bits are kept: 0x103 is 259, and 259 - 256 = 3.
        item.set("kFolderType", Object::int64(0x103));
        items.append(std::move(item));
    }
    items.append(Object::string("not an item"));
    Object reply = Object::dictionary();
    reply.set("kItems", items);
    auto decoded = AVRCPMediaBridge::decodeFolderItems(1, reply);
    // The list stops at 1024 items, so the last 76 of the 1100 folders are dropped along with what
    // follows them.
    ASSERT_EQ(decoded.size(), 1024u);
    EXPECT_EQ(static_cast<BT::RemoteFolderItem*>(decoded[0].get())->folderType, 3);
    Object nameless = Object::dictionary();
    nameless.set("kPlayerId", Object::int64(1));
    // An item without a name is dropped even though it has an id, so callers of decodeItem() must
    // expect null.
    EXPECT_EQ(AVRCPMediaBridge::decodeItem(0, nameless), nullptr);
}

TEST(AVRCPBridgeDecodeTest, RepeatAndShuffleMappings) {
    const int64_t service[] = {-1, 0, 1, 2, 3, 4};
    // Entries line up with service[] by index. The two sides number shuffle 2 and 3 the opposite
    // way round, and anything outside 1 to 3 falls back to 1.
    const uint8_t repeat[] = {1, 1, 1, 2, 3, 1}, shuffle[] = {1, 1, 1, 3, 2, 1};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(AVRCPMediaBridge::repeatFromService(service[i]), repeat[i]) << service[i];
        EXPECT_EQ(AVRCPMediaBridge::shuffleFromService(service[i]), shuffle[i]) << service[i];
    }
    // Indexed by the AVRCP value, with -1 where there is nothing to send. Shuffle is not
    // symmetrical: the service's 2 reads as 3, but 3 is not sent back as 2.
    const int64_t toRepeat[] = {-1, 1, 2, 3, -1}, toShuffle[] = {-1, 1, 3, -1, -1};
    for (uint8_t v = 0; v < 5; ++v) {
        EXPECT_EQ(AVRCPMediaBridge::repeatToService(v), toRepeat[v]) << int(v);
        EXPECT_EQ(AVRCPMediaBridge::shuffleToService(v), toShuffle[v]) << int(v);
    }
}

// ---- the session ------------------------------------------------------------------------

class RemoteMediaSessionTest : public AVRCPBridgeTest {
  protected:
    void SetUp() override {
        AVRCPBridgeTest::SetUp();
        // Set before the session exists, so its first notification already has a receiver.
        // TearDown() goes the other way round: the session ends first, then the pointer to sender_
        // is cleared, and the service stops last.
        RemoteMediaSession::setNotificationSender(&sender_);
        session_ = std::make_unique<RemoteMediaSession>();
    }
    void TearDown() override {
        session_.reset();
        RemoteMediaSession::setNotificationSender(nullptr);
        AVRCPBridgeTest::TearDown();
    }
    size_t pending(uint8_t event) {
        size_t n = 0;
        // Reads the count on the media queue, after work posted there earlier, so the test thread
        // does not touch the session's state while a callback is changing it.
        mediaQueue().sync([&] { n = session_->pendingRegistrations(event); });
        return n;
    }

    RecordingSender sender_;
    std::unique_ptr<RemoteMediaSession> session_;
};

TEST_F(RemoteMediaSessionTest, ANewerRegistrationReplacesTheOlderAndOnlyItGetsTheChange) {
    session_->registerTrackChanged(&device_, registration(1));
    session_->registerTrackChanged(&device_, registration(2));
    // Both registrations get their interim answer, though the second replaces the first. Only one
    // is then pending, and the change goes to label 2 alone.
    EXPECT_EQ(sender_.record.wait(2), (std::vector<std::string>{"track 1 INTERIM label 1 00:1A:7D:DA:71:13",
                                                                "track 1 INTERIM label 2 00:1A:7D:DA:71:13"}));
    EXPECT_EQ(pending(0x02), 1u);
    ASSERT_EQ(control("next"), "done");
    auto lines = sender_.record.wait(3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "track 2 CHANGED label 2 00:1A:7D:DA:71:13");
    EXPECT_EQ(pending(0x02), 0u);
    // Not renewed: a further change answers nobody until the controller registers again.
    ASSERT_EQ(control("next"), "done");
    // Serves as a marker: had the second track change been sent to anyone, its line would come
    // before this interim answer and the total would be more than 4.
    session_->registerPlaybackStatus(&device_, registration(3));
    lines = sender_.record.wait(4);
    EXPECT_EQ(lines.back(), "playback 0 INTERIM label 3 00:1A:7D:DA:71:13");
    EXPECT_EQ(lines.size(), 4u);
}

TEST_F(RemoteMediaSessionTest, AReleasedSessionAnswersNothingMore) {
    session_->registerPlaybackStatus(&device_, registration(1));
    ASSERT_EQ(sender_.record.wait(1).size(), 1u);
    RemoteMediaSession::release(std::move(session_));
    RecordingListener other;
    // A separate bridge shows when the service has sent the change. Without it, an unchanged
    // record could simply mean that the event had not arrived yet.
    auto witness = AVRCPMediaBridge::create(&other);
    ASSERT_EQ(settings(*witness).size(), 3u);
    ASSERT_EQ(control("play"), "done");
    EXPECT_EQ(other.record.wait(1), (std::vector<std::string>{"playback 1 final"}));
    drainMediaQueue();
    EXPECT_EQ(sender_.record.now().size(), 1u);
}

TEST_F(RemoteMediaSessionTest, AChangeWithoutRegistrationSendsNothing) {
    session_->registerSettingsChanged(&device_, registration(1));
    ASSERT_EQ(sender_.record.wait(1).size(), 1u);
    ASSERT_EQ(control("play"), "done");  // playback: nobody registered
    ASSERT_EQ(control("repeat all"), "done");
    // The playback change was caused first, so it would be the second line if it had been sent.
    // Finding the settings change there shows that it was not.
    auto lines = sender_.record.wait(2);
    EXPECT_EQ(lines, (std::vector<std::string>{"settings 1 1 INTERIM label 1 00:1A:7D:DA:71:13",
                                               "settings 3 1 CHANGED label 1 00:1A:7D:DA:71:13"}));
}

TEST_F(RemoteMediaSessionTest, AFailedRegistrationStillGetsAnInterimWithTheDefault) {
    // Makes the real status 1, so that the 0 in the interim answer can only be the default for the
    // failed registration.
    ASSERT_EQ(control("play"), "done");
    ASSERT_EQ(control("fail RegisterForPlaybackStateChanges 3"), "done");
    session_->registerPlaybackStatus(&device_, registration(7));
    EXPECT_EQ(sender_.record.wait(1), (std::vector<std::string>{"playback 0 INTERIM label 7 00:1A:7D:DA:71:13"}));
    // The service restarting ends a pending UIDs registration with a change.
    session_->registerUidsChanged(&device_, registration(8));
    // The interim answer must be out before the service is stopped, so that the registration is
    // pending when the restart happens.
    ASSERT_EQ(sender_.record.wait(2).size(), 2u);
    service_.reset();
    startService(true);
    auto lines = sender_.record.wait(3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "uids 0 CHANGED label 8 00:1A:7D:DA:71:13");
}

}  // namespace
