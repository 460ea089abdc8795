#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "platform/plist/KeyedArchive.h"
#include "platform/plist/PropertyList.h"
#include "platform/tavel/Connection.h"
#include "platform/tavel/tests/PeerProcess.h"
#include "testing/scratch/ScratchRoot.h"
#include "tools/tavelctl/MessageText.h"

namespace {

using namespace platform::tavel;
using zelko::testing::PeerProcess;

constexpr const char* kService = "com.zelko.test.ctl";

std::string allOutput(PeerProcess& p) {
    std::string out, line;
    for (;;) {
        line = p.readLine();
        if (line.empty()) break;
        out += line + "\n";
    }
    return out;
}

std::string tavelctlPath() {
    std::string self(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
    self.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return self.substr(0, self.rfind('/') + 1) + "tavelctl";
}

// A listener that keeps the last message and answers with {"ok": true, "n": number of keys},
// and the entries of the message's "answer" dictionary, if it has one.
// Its handlers reach the state through a weak reference: an event the connections deliver
// after the service is gone finds nothing, and one being handled keeps the state alive.
class Service {
  public:
    explicit Service(std::string name = kService) : state_(std::make_shared<State>()) {
        std::string error;
        listener_ = Connection::createServiceListener(name, nullptr, &error);
        EXPECT_TRUE(listener_) << error;
        std::weak_ptr<State> weakState = state_;
        listener_->setEventHandler([weakState](const Object& ev) {
            auto peer = ev.asConnection();
            auto state = weakState.lock();
            if (!peer || !state) return;
            std::weak_ptr<Connection> weak = peer;
            peer->setEventHandler([weakState, weak](const Object& m) {
                auto c = weak.lock();
                auto state = weakState.lock();
                if (!c || !state || !m.isDictionary()) return;
                {
                    std::lock_guard<std::mutex> lock(state->mu);
                    state->last = m;
                    ++state->received;
                }
                state->cv.notify_all();
                Object reply = createReply(m);
                if (reply.isNull()) return;
                reply.set("ok", Object::boolean(true));
                reply.set("n", Object::int64(static_cast<int64_t>(m.count())));
                reply.set("u", Object::uint64(UINT64_MAX));
                auto bytes = [](const std::string& s) {
                    return Object::data(std::vector<uint8_t>(s.begin(), s.end()));
                };
                reply.set("plist",
                          bytes(*platform::plist::serialize(
                              platform::Value::dictionary({{"RouteName", platform::Value("Kitchen")}}),
                              platform::plist::Format::Binary)));
                reply.set("archive", bytes(*platform::plist::archivedData(platform::Value("archived root"))));
                reply.set("bytes", bytes("bplist but not one"));
                if (const Object* answer = m.get("answer"); answer && answer->asDictionary())
                    for (const auto& [key, value] : *answer->asDictionary()) reply.set(key, value);
                c->send(reply);
            });
            peer->resume();
            std::lock_guard<std::mutex> lock(state->mu);
            state->peers.push_back(peer);
        });
        listener_->resume();
    }
    ~Service() {
        listener_->cancel();
        std::vector<std::shared_ptr<Connection>> peers;
        {
            std::lock_guard<std::mutex> lock(state_->mu);
            peers.swap(state_->peers);
        }
        for (auto& p : peers) p->cancel();
    }
    Object last() {
        std::lock_guard<std::mutex> lock(state_->mu);
        return state_->last;
    }
    // The last message once `count` messages have come.
    Object waitForMessage(int count = 1) {
        std::unique_lock<std::mutex> lock(state_->mu);
        state_->cv.wait(lock, [this, count] { return state_->received >= count; });
        return state_->last;
    }

  private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        int received = 0;
        std::vector<std::shared_ptr<Connection>> peers;
        Object last;
    };
    std::shared_ptr<State> state_;
    std::shared_ptr<Connection> listener_;
};

TEST(Tavelctl, SendsJsonMessageWithTypedValuesAndPrintsReply) {
    zelko::testing::ScratchRoot root;
    Service service;
    std::string msg =
        R"({"kRKMsgId": 46, "kRKMsgArgs": {"kRKMsgArgDeviceUUID": {"$uuid": "00112233-4455-6677-8899-AABBCCDDEEFF"},
        "kRKMsgArgData": {"$data": "AAEC/w=="}, "big": {"$uint64": 18446744073709551615}, "when": {"$date": 10.5},
        "x": 1.5, "s": "caf\u00e9", "list": [true, null, -7]}})";
    PeerProcess ctl("tavelctl", {kService, msg});
    std::string out = allOutput(ctl);
    EXPECT_EQ(ctl.wait(), 0);
    EXPECT_NE(out.find("\"ok\": true"), std::string::npos) << out;
    EXPECT_NE(out.find("\"n\": 2"), std::string::npos) << out;
    EXPECT_NE(out.find("{\"$uint64\": 18446744073709551615}"), std::string::npos) << out;

    Object m = service.last();
    EXPECT_EQ(m.getInt64("kRKMsgId"), 46);
    const Object* args = m.get("kRKMsgArgs");
    ASSERT_TRUE(args);
    EXPECT_EQ(args->getUuid("kRKMsgArgDeviceUUID")->bytes[15], 0xFF);
    EXPECT_EQ(*args->getData("kRKMsgArgData"), (std::vector<uint8_t>{0, 1, 2, 255}));
    EXPECT_EQ(args->getUInt64("big"), UINT64_MAX);
    EXPECT_EQ(args->get("when")->asDate(), 10.5);
    EXPECT_EQ(args->getDouble("x"), 1.5);
    EXPECT_EQ(args->getString("s"), "caf\xC3\xA9");
    EXPECT_EQ(args->get("list")->count(), 3u);
}

TEST(Tavelctl, SendsPropertyListMessage) {
    zelko::testing::ScratchRoot root;
    Service service;
    std::string plist = root.writeFile("/msg.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>SVTAVEL_MESSAGE_ID_KEY</key><integer>3856</integer>
<key>flag</key><true/></dict></plist>)");
    PeerProcess ctl("tavelctl", {"--plist", kService, "@" + plist});
    allOutput(ctl);
    EXPECT_EQ(ctl.wait(), 0);
    Object m = service.last();
    EXPECT_EQ(m.getInt64("SVTAVEL_MESSAGE_ID_KEY"), 0xf10);
    EXPECT_EQ(m.getBool("flag"), true);
}

TEST(Tavelctl, FailuresHaveTheirOwnExitStatus) {
    zelko::testing::ScratchRoot root;
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{"com.zelko.test.nobody", "{}"}, 1},
        {{kService, "{\"a\": }"}, 2},
        {{kService, "[1, 2]"}, 2},
        {{kService, "{\"a\": 1, \"a\": 2}"}, 2},
        {{"--plist", kService, "not a plist"}, 2},
        {{"--timeout"}, 2},
        {{"--timeout", "abc", kService, "{}"}, 2},
        {{"--bogus", kService, "{}"}, 2},
        {{kService, "{}", "extra"}, 2},
        {{kService, "@/no/such/file"}, 2},
    };
    for (const auto& c : cases) {
        PeerProcess ctl("tavelctl", c.args);
        allOutput(ctl);
        EXPECT_EQ(ctl.wait(), c.status) << c.args.back();
    }
}

// A daemon's refusal (an error code in its reply) ends tavelctl with 1, the reply printed and the
// code said; a code of 0, a code nested deeper, another key, or the same key from a service whose
// daemon does not use it is an answer like any other.
TEST(Tavelctl, ARefusalInTheReplyEndsWithOne) {
    zelko::testing::ScratchRoot root;
    struct Case {
        const char* service;
        const char* answer;
        int status;
        const char* said;
    };
    const Case cases[] = {
        {"com.zelko.sonivod.tavel", R"({"SVTAVEL_ERROR_CODE_KEY": {"$uint64": 5}})", 1,
         "com.zelko.sonivod.tavel answered SVTAVEL_ERROR_CODE_KEY 5"},
        {"com.zelko.sonivod.tavel", R"({"SVTAVEL_ERROR_CODE_KEY": 26})", 1, "SVTAVEL_ERROR_CODE_KEY 26"},
        {"com.zelko.sonivod.tavel", R"({"SVTAVEL_ERROR_CODE_KEY": {"$uint64": 0}})", 0, nullptr},
        {"com.zelko.sonivod.tavel", R"({"SVTAVEL_ROUTES_KEY": [{"SVTAVEL_ERROR_CODE_KEY": 6}]})", 0, nullptr},
        {"com.zelko.sonivod.tavel", R"({"kRKMsgArgResult": 102})", 0, nullptr},
        {"com.zelko.server.bluetooth.general.tavel", R"({"kRKMsgArgResult": 102})", 1,
         "com.zelko.server.bluetooth.general.tavel answered kRKMsgArgResult 102"},
        {"com.zelko.server.bluetooth.le.att.tavel", R"({"kRKMsgArgResult": -1})", 1, "kRKMsgArgResult -1"},
        {"com.zelko.server.bluetooth.le.pipe.tavel", R"({"kRKMsgArgResult": 0})", 0, nullptr},
        {"com.zelko.server.bluetooth.general.tavel", R"({"kRKMsgArgStatus": 12, "kRKMsgArgResult": 0})", 0,
         nullptr},
        {kService, R"({"SVTAVEL_ERROR_CODE_KEY": 5, "kRKMsgArgResult": 3})", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.service) + " " + c.answer);
        Service service(c.service);
        PeerProcess ctl("/bin/sh", {"-c", "\"$0\" \"$1\" \"$2\" 2>&1", tavelctlPath(), c.service,
                                    std::string(R"({"answer": )") + c.answer + "}"});
        std::string out = allOutput(ctl);
        EXPECT_EQ(ctl.wait(), c.status) << out;
        // The reply is printed either way.
        EXPECT_NE(out.find("\"ok\": true"), std::string::npos) << out;
        if (c.said)
            EXPECT_NE(out.find(c.said), std::string::npos) << out;
        else
            EXPECT_EQ(out.find("answered"), std::string::npos) << out;
    }
}

TEST(Tavelctl, DataHoldingAPropertyListIsShownDecodedBesideItsBase64) {
    zelko::testing::ScratchRoot root;
    Service service;
    PeerProcess ctl("tavelctl", {kService, "{}"});
    std::string out = allOutput(ctl);
    EXPECT_EQ(ctl.wait(), 0);
    EXPECT_NE(out.find("\"$plist\": {\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\"RouteName\": \"Kitchen\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"$archive\": {\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\"root\": \"archived root\""), std::string::npos) << out;
    // Data that only looks like a property list stays base64 alone.
    EXPECT_NE(out.find("\"bytes\": {\"$data\": \""), std::string::npos) << out;

    PeerProcess raw("tavelctl", {"--raw", kService, "{}"});
    out = allOutput(raw);
    EXPECT_EQ(raw.wait(), 0);
    EXPECT_EQ(out.find("$plist"), std::string::npos) << out;
    EXPECT_EQ(out.find("$archive"), std::string::npos) << out;
}

TEST(Tavelctl, AMessageItsDaemonNeverAnswersIsSentOneWayAndSaidSo) {
    zelko::testing::ScratchRoot root;
    Service sonivod("com.zelko.sonivod.tavel");
    // The keep-alive; ids of the now-playing group no handler uses (0xf023, above 0xf026); a
    // routing, a browsable-content and a virtual-audio-input id without a handler.
    int sent = 0;
    for (uint64_t id : {3842ULL, 0xf023ULL, 0xf027ULL, 0xf0012ULL, 0xf00000cULL, 0xf0000000007ULL}) {
        SCOPED_TRACE(id);
        const std::string text = std::to_string(id);
        // Through a shell, for what it says on standard error.
        PeerProcess ctl(
            "/bin/sh",
            {"-c", "\"$0\" com.zelko.sonivod.tavel '{\"SVTAVEL_MESSAGE_ID_KEY\": " + text + "}' 2>&1",
             tavelctlPath()});
        std::string out = allOutput(ctl);
        EXPECT_EQ(ctl.wait(), 0) << out;
        EXPECT_NE(out.find("message " + text + " of com.zelko.sonivod.tavel is one-way"), std::string::npos)
            << out;
        Object m = sonivod.waitForMessage(++sent);
        EXPECT_EQ(
            m.getUInt64("SVTAVEL_MESSAGE_ID_KEY").value_or(m.getInt64("SVTAVEL_MESSAGE_ID_KEY").value_or(0)),
            id);
        EXPECT_FALSE(m.expectsReply());
    }
}

TEST(Tavelctl, DecodedDataReadsBackAsTheDataAlone) {
    std::string error;
    auto v = tavelctl::parseJson(R"({"d": {"$data": "AAE=", "$plist": {"x": 1}}})", error);
    ASSERT_TRUE(v) << error;
    EXPECT_EQ(*v->getData("d"), (std::vector<uint8_t>{0, 1}));
}

TEST(Tavelctl, JsonNotationRoundTrips) {
    std::string error;
    auto v =
        tavelctl::parseJson(R"({"a": [1, -2, 3.25, "x", {"$uint64": 5}, {"$data": ""}], "b": {}})", error);
    ASSERT_TRUE(v) << error;
    auto again = tavelctl::parseJson(tavelctl::toJson(*v, 2), error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(*again, *v);
    EXPECT_FALSE(tavelctl::parseJson("{\"$uuid\": \"not-a-uuid\"}", error));
    EXPECT_FALSE(tavelctl::parseJson("99999999999999999999", error));
}

}  // namespace
