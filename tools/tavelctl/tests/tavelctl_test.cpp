#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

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

// A listener that keeps the last message and answers with {"ok": true, "n": number of keys}.
class Service {
  public:
    Service() {
        std::string error;
        listener_ = Connection::createServiceListener(kService, nullptr, &error);
        EXPECT_TRUE(listener_) << error;
        listener_->setEventHandler([this](const Object& ev) {
            auto peer = ev.asConnection();
            if (!peer) return;
            std::weak_ptr<Connection> weak = peer;
            peer->setEventHandler([this, weak](const Object& m) {
                auto c = weak.lock();
                if (!c || !m.isDictionary()) return;
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    last_ = m;
                }
                Object reply = createReply(m);
                reply.set("ok", Object::boolean(true));
                reply.set("n", Object::int64(static_cast<int64_t>(m.count())));
                reply.set("u", Object::uint64(UINT64_MAX));
                c->send(reply);
            });
            peer->resume();
            std::lock_guard<std::mutex> lock(mu_);
            peers_.push_back(peer);
        });
        listener_->resume();
    }
    ~Service() {
        listener_->cancel();
        std::lock_guard<std::mutex> lock(mu_);
        for (auto& p : peers_) p->cancel();
    }
    Object last() {
        std::lock_guard<std::mutex> lock(mu_);
        return last_;
    }

  private:
    std::mutex mu_;
    std::shared_ptr<Connection> listener_;
    std::vector<std::shared_ptr<Connection>> peers_;
    Object last_;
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
    };
    for (const auto& c : cases) {
        PeerProcess ctl("tavelctl", c.args);
        allOutput(ctl);
        EXPECT_EQ(ctl.wait(), c.status) << c.args.back();
    }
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
