// The easy-pair agent between a companion (side A) and an accessory (side B), through a sender
// that records what each side is asked and answers nothing by itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Server/accessory/hxlp/EasyPairAgent.h"
#include "Server/accessory/hxlp/HXLPProfile.h"
#include "Server/managers/DeviceAddress.h"

namespace {

BD_ADDR address(uint8_t last) {
    BD_ADDR a{};
    a.addr[0] = 0x02;
    a.addr[5] = last;
    return a;
}
const BD_ADDR kCompanion = address(0xA0);
const BD_ADDR kAccessory = address(0xB0);

struct RecordingSender : EasyPairSender {
    struct Key {
        std::string to, about;
        std::vector<uint8_t> key;
    };
    std::vector<std::string> asked;  // "to about"
    std::vector<Key> keys;
    std::vector<int> outcomes;
    int sendPairStateRequest(const BD_ADDR& to, const BD_ADDR& about) override {
        asked.push_back(bdAddrToString(to) + " " + bdAddrToString(about));
        return 0;
    }
    int sendStoreLinkKeyRequest(const BD_ADDR& to, const BD_ADDR& about, const uint8_t* key, uint8_t length) override {
        keys.push_back({bdAddrToString(to), bdAddrToString(about), std::vector<uint8_t>(key, key + length)});
        return 0;
    }
    void easyPairFinished(const BD_ADDR&, const BD_ADDR&, int outcome) override { outcomes.push_back(outcome); }
};

class EasyPairAgentTest : public ::testing::Test {
  protected:
    RecordingSender sender;
    EasyPairAgent agent{kCompanion, kAccessory, &sender};
    const std::string companion = bdAddrToString(kCompanion), accessory = bdAddrToString(kAccessory);
};

// A start asks both sides once; a second start while answers are awaited sends nothing.
TEST_F(EasyPairAgentTest, StartAsksBothSidesOnce) {
    EXPECT_EQ(agent.start(), 1);
    EXPECT_EQ(sender.asked, (std::vector<std::string>{companion + " " + accessory, accessory + " " + companion}));
    EXPECT_EQ(agent.pending(), 2);
    EXPECT_EQ(agent.start(), 0);
    EXPECT_EQ(sender.asked.size(), 2u);
    EasyPairAgent withoutSender(kCompanion, kAccessory, nullptr);
    EXPECT_EQ(withoutSender.start(), 0);
}

// The pair states of the two sides, the store results, and how each pass ends.
TEST_F(EasyPairAgentTest, PairStatesAndStoreResultsDecideTheOutcome) {
    struct Case {
        const char* name;
        uint8_t companionState, accessoryState;
        bool keysSent;
        uint8_t companionStore, accessoryStore;
        int outcome;
    };
    const Case cases[] = {
        {"both paired", 2, 2, false, 0, 0, 1},
        {"accessory not paired, both stores succeed", 2, 1, true, 0, 0, 0},
        {"neither paired, both stores succeed", 1, 1, true, 0, 0, 0},
        {"the companion's store fails", 1, 2, true, 1, 0, 2},
        {"the accessory's store fails", 2, 1, true, 0, 1, 2},
    };
    for (const Case& c : cases) {
        RecordingSender s;
        EasyPairAgent a(kCompanion, kAccessory, &s);
        ASSERT_EQ(a.start(), 1) << c.name;
        a.handlePairState(kCompanion, kAccessory, c.companionState);
        EXPECT_TRUE(s.keys.empty()) << c.name << ": one answer is not enough";
        a.handlePairState(kAccessory, kCompanion, c.accessoryState);
        if (!c.keysSent) {
            EXPECT_TRUE(s.keys.empty()) << c.name;
            EXPECT_EQ(s.outcomes, std::vector<int>{c.outcome}) << c.name;
            EXPECT_EQ(a.pending(), 0) << c.name;
            continue;
        }
        // One fresh 16-byte key, the same to both sides.
        ASSERT_EQ(s.keys.size(), 2u) << c.name;
        EXPECT_EQ(s.keys[0].to, companion);
        EXPECT_EQ(s.keys[0].about, accessory);
        EXPECT_EQ(s.keys[1].to, accessory);
        EXPECT_EQ(s.keys[1].about, companion);
        EXPECT_EQ(s.keys[0].key.size(), 16u);
        EXPECT_EQ(s.keys[0].key, s.keys[1].key) << c.name;
        EXPECT_NE(s.keys[0].key, std::vector<uint8_t>(16, 0));
        EXPECT_TRUE(s.outcomes.empty());
        a.handleLinkKeyStoreResult(kCompanion, kAccessory, c.companionStore);
        EXPECT_TRUE(s.outcomes.empty()) << c.name;
        a.handleLinkKeyStoreResult(kAccessory, kCompanion, c.accessoryStore);
        EXPECT_EQ(s.outcomes, std::vector<int>{c.outcome}) << c.name;
        // Finished: it may start again.
        EXPECT_EQ(a.start(), 1) << c.name;
    }
}

// Each pass draws its own key.
TEST_F(EasyPairAgentTest, EveryPassDrawsANewKey) {
    std::vector<std::vector<uint8_t>> drawn;
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_EQ(agent.start(), 1);
        agent.handlePairState(kCompanion, kAccessory, 1);
        agent.handlePairState(kAccessory, kCompanion, 1);
        ASSERT_FALSE(sender.keys.empty());
        drawn.push_back(sender.keys.back().key);
        agent.handleLinkKeyStoreResult(kCompanion, kAccessory, 0);
        agent.handleLinkKeyStoreResult(kAccessory, kCompanion, 0);
    }
    EXPECT_NE(drawn[0], drawn[1]);
}

// Answers nobody asked for change nothing; a pass without answers ends at its time-out, and
// only the pass it was set for.
TEST_F(EasyPairAgentTest, StrayAnswersAndTimeOuts) {
    agent.handlePairState(kCompanion, kAccessory, 2);
    agent.handleLinkKeyStoreResult(kCompanion, kAccessory, 0);
    EXPECT_EQ(agent.pending(), 0);
    EXPECT_TRUE(sender.outcomes.empty());

    ASSERT_EQ(agent.start(), 1);
    const uint64_t first = agent.pass();
    agent.handlePairState(address(0xCC), kAccessory, 2);  // from neither side
    EXPECT_EQ(agent.pending(), 2);
    agent.handlePairState(kCompanion, kAccessory, 2);
    EXPECT_FALSE(agent.timedOut(first - 1));
    EXPECT_TRUE(agent.timedOut(first));
    EXPECT_EQ(agent.pending(), 0);
    EXPECT_FALSE(agent.timedOut(first)) << "a pass ends once";
    ASSERT_EQ(agent.start(), 1);
    EXPECT_FALSE(agent.timedOut(first)) << "an old pass's timer leaves the new one alone";
}

}  // namespace
