// The profile's side of easy pair without a running stack: what the companion link and the
// unpair requests do to the connection records (the sends themselves find no stack and fail).
#include <gtest/gtest.h>

#include "Server/accessory/hxlp/EasyPairAgent.h"
#include "Server/accessory/hxlp/HXLPProfile.h"
#include "Server/managers/tests/DeviceFixture.h"

namespace {

class EasyPairProfileTest : public DeviceFixture {
  protected:
    void SetUp() override {
        DeviceFixture::SetUp();
        profile = HXLPProfile::instance();
        accessory = device(0x71);
    }
    void TearDown() override {
        profile->companionLinkDisconnected(peer);
        profile->handleDisconnected(accessory->address(), 0x13);
        HXLPService::instance()->getWorkQueue()->sync([] {});
        profile->unpairByCompanion = false;
        profile->companionAddress = {};
        DeviceFixture::TearDown();
    }
    void connect() {
        profile->handleConnected(accessory->address(), 672, 0);
        HXLPService::instance()->getWorkQueue()->sync([] {});
    }
    // The record's agent state: -1 without a record or agent, else the answers it waits for.
    int pending() {
        int out = -1;
        profile->withConnection(accessory, [&](HXLPConnection& r) {
            if (r.easyPairAgent) out = r.easyPairAgent->pending();
        });
        return out;
    }
    bool unpairPending() {
        bool out = false;
        profile->withConnection(accessory, [&](HXLPConnection& r) { out = r.unpairPending; });
        return out;
    }

    HXLPProfile* profile = nullptr;
    Device* accessory = nullptr;
    LeDeviceId peer{};
};

// The companion link's coming starts an agent per record, its going ends them all; companion
// answers while it is down reach no agent.
TEST_F(EasyPairProfileTest, TheCompanionLinkStartsAndEndsTheAgents) {
    connect();
    EXPECT_EQ(pending(), -1) << "no agent while the companion link is down";
    profile->companionLinkConnected(peer);
    EXPECT_TRUE(profile->companionConnected);
    EXPECT_EQ(pending(), 2);
    profile->handlePairStateResponse(accessory, kEasyPairPaired);
    EXPECT_EQ(pending(), 1);
    profile->companionLinkDisconnected(peer);
    EXPECT_FALSE(profile->companionConnected);
    EXPECT_EQ(profile->companionVersion, 0);
    EXPECT_EQ(pending(), -1);
    profile->handlePairStateResponse(accessory, kEasyPairPaired);
    EXPECT_EQ(pending(), -1);
}

// Unpairing a connected accessory waits for its pair status answer, which then deletes the key
// rather than feeding an agent; without a record nothing waits.
TEST_F(EasyPairProfileTest, EasyUnpairWaitsForTheAccessorysAnswer) {
    Device* other = device(0x72);
    EXPECT_FALSE(profile->easyUnpair(other));

    connect();
    profile->companionLinkConnected(peer);
    profile->unpairByCompanion = true;
    EXPECT_TRUE(profile->easyUnpair(accessory));
    EXPECT_FALSE(profile->unpairByCompanion) << "a companion's unpair is not sent back";
    EXPECT_TRUE(unpairPending());
    const int before = pending();
    profile->handlePairStatusResponse(accessory->address(), accessory->address(), 1);
    EXPECT_FALSE(unpairPending());
    EXPECT_EQ(pending(), before) << "the answer went to the unpair, not to the agent";
}

}  // namespace
