/*
 * Exercises a nexus instance from the daemon's end, with a second process or a second channel as
 * the other end. The fixture builds a controller, a service on top of it and one instance with
 * eight slots per ring, and the tests then bind ports, open port 1 and move slots through shared
 * memory. Spawned peers hold off their request to the service until told to go, which lets a test
 * settle the bindings first. The remaining cases write hostile values straight into the mapping,
 * or check the errno values of the controller.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/nexus/Nexus.h"
#include "testing/scratch/ScratchRoot.h"
#include "testing/scratch/SpawnedPeer.h"

namespace {

using namespace platform::nexus;

using Peer = zelko::testing::SpawnedPeer;

class NexusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        controller = Controller::create();
        ASSERT_TRUE(controller);
        server = NexusServer::start(controller.get());
        ASSERT_TRUE(server);
        NexusAttributes a;
        a.txSlots = 8;
        a.rxSlots = 8;
        ASSERT_EQ(controller->registerProvider("com.zelko.bluetooth.Pipe", 0, a, &provider), 0);
        ASSERT_EQ(controller->allocProviderInstance(provider, &instance), 0);
    }
    // Opens the daemon's end and closes the descriptors it was given: Channel::open duplicates
    // them, so the channel keeps working. Null when the instance is unknown.
    std::unique_ptr<Channel> openPort1() {
        InstanceFds fds;
        if (!controller->descriptorsForPort1(instance, &fds)) return nullptr;
        auto c = Channel::open(fds, 1);
        for (int fd : {fds.memfd, fds.wakePort0, fds.wakePort1}) ::close(fd);
        return c;
    }

    // Members are destroyed in reverse order, so the server goes before the controller it serves,
    // as NexusServer::start requires. Keep this order.
    zelko::testing::ScratchRoot root;
    std::unique_ptr<Controller> controller;
    std::unique_ptr<NexusServer> server;
    Uuid provider{}, instance{};
};

TEST(NexusUuid, RoundTripsAndRejectsMalformedText) {
    Uuid u{};
    // Gives the bytes 0x00, 0x11, up to 0xff (15 * 17 = 255), so both digits of a byte take on
    // each hex value.
    for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(i * 17);
    EXPECT_EQ(uuidFromString(uuidString(u)), u);
    // In order: empty, one digit too many, a missing dash, a digit that is not hex, and an
    // underscore in place of the last dash.
    for (const char* bad : {"", "00112233-4455-6677-8899-aabbccddeeff0", "0011223344556677-8899-aabbccddeeff",
                            "00112233-4455-6677-8899-aabbccddeefg", "00112233-4455-6677-8899_aabbccddeeff"})
        EXPECT_FALSE(uuidFromString(bad)) << bad;
}

// Packets sent from the daemon's end come back echoed by a real second process, in order and
// byte for byte, through rings smaller than the burst (so both ends wait for slots).
TEST_F(NexusTest, EchoAcrossProcessesThroughSmallRings) {
    // Five times the eight slots of a ring, so slots have to be released and reused before the run
    // can finish.
    const int kPackets = 40;
    Peer peer("nexus_peer", {"echo", uuidString(instance), std::to_string(kPackets)});
    ASSERT_EQ(peer.line(), "ready");
    // Binding has to come before go(): the peer asks for the descriptors right after that line,
    // and port 0 must already belong to its pid.
    ASSERT_EQ(controller->bindProviderInstance(instance, 1, ::getpid()), 0);
    ASSERT_EQ(controller->bindProviderInstance(instance, 0, peer.pid()), 0);
    auto channel = openPort1();
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->slotCount(Channel::Ring::Tx), 8u);
    EXPECT_EQ(channel->slotSize(Channel::Ring::Tx), 2048u);
    peer.go();

    auto packet = [](int i) {
        // Lengths run from 0 to 2048, the full slot. Packet 0 is empty, packet 21 has 2037 bytes
        // and packet 22 wraps to 2134 - 2049 = 85. The bytes depend on i, so a swapped packet
        // shows.
        std::vector<uint8_t> p(static_cast<size_t>(i * 97 % 2049));
        for (size_t k = 0; k < p.size(); ++k) p[k] = static_cast<uint8_t>(i + k);
        return p;
    };
    int sent = 0, received = 0;
    while (received < kPackets) {
        // Cleared before the rings are looked at: a sync that arrives later makes the descriptor
        // readable again, and the poll below returns at once instead of missing it.
        channel->clearWake();
        bool progressed = false;
        int slot;
        // The count is tested first, so no slot is taken that would then stay unfilled.
        while (sent < kPackets && (slot = channel->nextTxSlot()) >= 0) {
            const auto p = packet(sent++);
            if (!p.empty()) std::memcpy(channel->txBuffer(slot), p.data(), p.size());
            channel->setTxLength(slot, static_cast<uint32_t>(p.size()));
            channel->advanceTx(slot);
            progressed = true;
        }
        if (progressed) channel->sync(Channel::Ring::Tx);
        uint32_t length;
        bool bad = false;
        bool got = false;
        while ((slot = channel->nextRxSlot(&length, &bad)) >= 0) {
            ASSERT_FALSE(bad);
            const auto expected = packet(received++);
            ASSERT_EQ(length, expected.size());
            // An empty packet has no bytes to compare, so memcmp is skipped for length 0.
            ASSERT_TRUE(length == 0 || std::memcmp(channel->rxBuffer(slot), expected.data(), length) == 0);
            channel->advanceRx(slot);
            got = true;
        }
        // Makes the released slots visible to the peer, which may be waiting for room to send its
        // echoes.
        if (got) channel->sync(Channel::Ring::Rx);
        // Sleeps only after a pass that neither sent nor received, since progress on one ring may
        // have opened room on the other.
        if (!progressed && !got) {
            pollfd p{channel->descriptor(), POLLIN, 0};
            ASSERT_GT(::poll(&p, 1, 20000), 0) << "stuck after " << received;
        }
    }
    EXPECT_EQ(peer.line(), "echoed " + std::to_string(kPackets));
    EXPECT_EQ(peer.wait(), 0);
}

// Only the process bound to port 0 gets the instance; an unknown instance is refused the same way.
TEST_F(NexusTest, RefusesProcessesNotBoundToTheInstance) {
    Peer intruder("nexus_peer", {"open", uuidString(instance)});
    ASSERT_EQ(intruder.line(), "ready");
    // Port 0 goes to the test process itself, so the spawned peer asks with a pid that does not
    // match.
    ASSERT_EQ(controller->bindProviderInstance(instance, 0, ::getpid()), 0);
    intruder.go();
    EXPECT_EQ(intruder.line(), std::to_string(EPERM));

    Uuid unknown = instance;
    // Flipping the bits of one byte gives a well-formed UUID that differs from the instance's, so
    // the refusal comes from the lookup and not from parsing.
    unknown[0] ^= 0xff;
    Peer stranger("nexus_peer", {"open", uuidString(unknown)});
    ASSERT_EQ(stranger.line(), "ready");
    stranger.go();
    EXPECT_EQ(stranger.line(), std::to_string(EPERM));

    // A port stays with the process it was bound to.
    EXPECT_EQ(controller->bindProviderInstance(instance, 0, ::getpid() + 1), EBUSY);
    EXPECT_EQ(controller->bindProviderInstance(instance, 2, ::getpid()), EINVAL);
}

// What the other end writes into the shared memory is checked: a slot length beyond the slot
// and a published count beyond the ring are not believed.
TEST_F(NexusTest, SlotLengthsAndCountsFromThePeerAreChecked) {
    InstanceFds fds;
    ASSERT_TRUE(controller->descriptorsForPort1(instance, &fds));
    auto daemon = Channel::open(fds, 1);
    auto app = Channel::open(fds, 0);
    ASSERT_TRUE(daemon && app);
    const size_t size = sharedSize(8, 8, 2048);
    auto* mem =
        static_cast<uint8_t*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fds.memfd, 0));
    ASSERT_NE(mem, MAP_FAILED);
    auto* header = reinterpret_cast<SharedHeader*>(mem);

    // Port 0 transmits on rings[1], which is the ring the daemon receives from.
    int slot = app->nextTxSlot();
    app->setTxLength(slot, 10);
    app->advanceTx(slot);
    app->sync(Channel::Ring::Tx);
    // The app rewrites the length after publishing it.
    const uint32_t huge = 5000;
    // rxBuffer points just past the SlotHeader, so stepping back by its size reaches the length
    // field of slot 0. 5000 exceeds the 2048-byte slot.
    std::memcpy(const_cast<uint8_t*>(daemon->rxBuffer(0)) - sizeof(SlotHeader), &huge, sizeof huge);
    uint32_t length = 1;
    bool bad = false;
    // The slot is still returned, with length 0 and the bad flag, so the reader can release it and
    // move on.
    ASSERT_EQ(daemon->nextRxSlot(&length, &bad), 0);
    EXPECT_TRUE(bad);
    EXPECT_EQ(length, 0u);
    daemon->advanceRx(0);

    // One slot has been taken so far, so 1000 would mean 999 waiting in a ring of eight. The
    // daemon treats that as nothing to read.
    header->rings[1].produced.store(1000);
    EXPECT_EQ(daemon->rxAvailable(), 0u);
    EXPECT_EQ(daemon->nextRxSlot(&length, &bad), -1);
    // Nor a geometry changed after the daemon opened its end.
    header->rings[1].slotSize = 1u << 30;
    // The daemon answers from the geometry it holds locally, not from the shared header.
    EXPECT_EQ(daemon->slotSize(Channel::Ring::Rx), 2048u);
    // The daemon has sent nothing, so this claims more released slots than were produced. The free
    // count must still stay within the ring's eight.
    header->rings[0].consumed.store(12345);
    EXPECT_LE(daemon->txAvailable(), 8u);

    ::munmap(mem, size);
    for (int fd : {fds.memfd, fds.wakePort0, fds.wakePort1}) ::close(fd);
}

TEST_F(NexusTest, FreedInstanceIsGoneAndAttributesAreBounded) {
    EXPECT_EQ(controller->freeProviderInstance(instance), 0);
    InstanceFds fds;
    EXPECT_FALSE(controller->descriptorsForPort1(instance, &fds));
    EXPECT_EQ(controller->freeProviderInstance(instance), ENOENT);
    Uuid p;
    NexusAttributes big;
    // Twice kMaxSlotSize.
    big.slotBufferSize = 4096;
    EXPECT_EQ(controller->registerProvider("x", 0, big, &p), EINVAL);
    NexusAttributes none;
    none.txSlots = 0;
    EXPECT_EQ(controller->registerProvider("x", 0, none, &p), EINVAL);
}

}  // namespace
