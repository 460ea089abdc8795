// The hands-free senders on a clock the test moves: what each over-the-air interval sends from
// the device's input ring, the stop when the ring runs dry and the burst when it is back, the
// AAC-ELD framing, and the end of a sender taken out of its context.
#include "Server/audio/HFPSendThread.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "Server/audio/AudioRingBuffer.h"
#include "Server/audio/HFPAudioDevice.h"
#include "Server/core/WorkQueue.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/tests/LogCapture.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

constexpr uint16_t kHfpHandle = 7;

class JitterSettings : public DebugSettings {
  public:
    int32_t jitter = 0;
    bool getInt(const std::string& section, const std::string& key, int32_t& out) override {
        if (section != "HFP" || key != "Jitter" || jitter == 0) return false;
        out = jitter;
        return true;
    }
};

// The gateway's side: its lock, the link's context (device and sender) and the SCO packets.
class Gateway : public HFPSendThreadHost {
  public:
    RecursiveMutex& profileLock() override { return lock; }
    bool sendContext(uint16_t handle, HFPAudioDeviceInterface** d, HFPSendThread** s) override {
        if (handle != kHfpHandle || !linked) return false;
        if (d) *d = device;
        if (s) *s = sender;
        return true;
    }
    OI_HCI_CONNECTION* scoConnection(uint16_t) override { return sco; }
    OI_STATUS writeScoPacket(OI_HCI_CONNECTION* link, const uint8_t* data, uint8_t length) override {
        std::lock_guard g(m);
        packets.push_back({link, std::vector<uint8_t>(data, data + length)});
        return OI_OK;
    }
    struct Packet {
        OI_HCI_CONNECTION* link;
        std::vector<uint8_t> bytes;
    };
    std::vector<Packet> taken() {
        std::lock_guard g(m);
        return std::exchange(packets, {});
    }

    RecursiveMutex lock;
    bool linked = true;
    HFPAudioDeviceInterface* device = nullptr;
    HFPSendThread* sender = nullptr;
    OI_HCI_CONNECTION* sco = nullptr;

  private:
    std::mutex m;
    std::vector<Packet> packets;
};

// What the test sees of a sender's cycles: after each step the sender waits for `tick`.
struct Pacer {
    std::mutex m;
    std::condition_variable cv;
    unsigned stepsDone = 0;
    unsigned ticks = 0;
    bool gone = false;

    void waitSteps(unsigned n) {
        std::unique_lock g(m);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::minutes(1), [&] { return stepsDone >= n || gone; }));
    }
    void tick() {
        std::lock_guard g(m);
        ++ticks;
        cv.notify_all();
    }
    void waitGone() {
        std::unique_lock g(m);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::minutes(1), [&] { return gone; }));
    }
};

template <typename Base>
class Paced : public Base {
  public:
    template <typename... Args>
    Paced(Pacer& pacer, Args&&... args) : Base(std::forward<Args>(args)...), pacer_(pacer) {}
    ~Paced() override {
        std::lock_guard g(pacer_.m);
        pacer_.gone = true;
        pacer_.cv.notify_all();
    }
    uint64_t hostTime() override { return now_; }
    void sleepUntil(uint64_t deadline) override {
        std::unique_lock g(pacer_.m);
        ++pacer_.stepsDone;
        pacer_.cv.notify_all();
        const unsigned want = pacer_.stepsDone;
        pacer_.cv.wait(g, [&] { return pacer_.ticks >= want; });
        now_ = deadline;
    }

  private:
    Pacer& pacer_;
    uint64_t now_ = 1'000'000'000;
};

struct Region {
    explicit Region(uint32_t capacity) : bytes(BT::AudioRingBuffer::kDataOffset + capacity) {
        for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(capacity >> (8 * i));
        std::memcpy(bytes.data() + BT::AudioRingBuffer::kMarkerOffset, BT::AudioRingBuffer::kMarker,
                    BT::AudioRingBuffer::kMarkerLength);
    }
    std::vector<uint8_t> bytes;
};

std::vector<uint8_t> pattern(uint32_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i);
    return v;
}

class HFPSendThreadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        DebugSettings::install(&settings_);
        telephonyQueue().sync([&] {
            gateway_.device = HFPAudioDevice::create(nullptr);
            // The plug-in's rings, as StartAudio would map them.
            static_cast<BTAudioDevice*>(static_cast<HFPAudioDevice*>(gateway_.device))
                ->receiveSharedMemory(input_.bytes.data(), static_cast<uint32_t>(input_.bytes.size()),
                                      output_.bytes.data(), static_cast<uint32_t>(output_.bytes.size()));
        });
        ASSERT_TRUE(writer_.attach(input_.bytes.data(), input_.bytes.size()));
        gateway_.sco = reinterpret_cast<OI_HCI_CONNECTION*>(&scoLink_);
    }
    void TearDown() override {
        stop();
        telephonyQueue().sync([&] { gateway_.device->close(); });
        DebugSettings::install(nullptr);
    }
    template <typename Sender, typename... Args>
    Sender* start(Args&&... args) {
        MutexGuard g(gateway_.lock);
        auto* s = new Sender(pacer_, gateway_, kHfpHandle, std::forward<Args>(args)...);
        gateway_.sender = s;
        EXPECT_TRUE(s->start());
        return s;
    }
    void stop() {
        {
            MutexGuard g(gateway_.lock);
            if (!gateway_.sender) return;
            gateway_.sender = nullptr;
        }
        pacer_.tick();
        pacer_.waitGone();
    }
    void audio(const std::vector<uint8_t>& bytes) { ASSERT_EQ(writer_.write(bytes.data(), bytes.size()), bytes.size()); }
    void frame(const std::vector<uint8_t>& bytes) { ASSERT_NE(writer_.writePacket(bytes.data(), bytes.size()), 0u); }
    // Lets the sender run its next step and waits until it is done.
    void nextStep() {
        const unsigned done = [&] {
            std::lock_guard g(pacer_.m);
            return pacer_.stepsDone;
        }();
        pacer_.tick();
        pacer_.waitSteps(done + 1);
    }

    zelko::testing::ScratchRoot root_;
    tethrad_test::LogCapture log_{root_};
    JitterSettings settings_;
    Gateway gateway_;
    Pacer pacer_;
    Region input_{4096}, output_{4096};
    BT::AudioRingBuffer writer_;
    int scoLink_ = 0;
};

using CvsdSender = Paced<HFPSendThread>;
using AacSender = Paced<HFPAACSendThread>;

TEST(HFPSendThreadSizes, PacketSizeAndPeriodFollowTheCodecAndTheAirPacket) {
    struct Case {
        uint32_t codec, hci, ota, size;
        uint64_t period;
    };
    const Case cases[] = {
        {HFPSendThread::kCodecCVSD, 64, 30, 60, 3750},      // 16-bit samples at 8 kHz
        {HFPSendThread::kCodecCVSD, 48, 30, 48, 3000},      // capped by the HCI length
        {HFPSendThread::kCodecMSBC, 240, 60, 240, 7500},    // 16 kHz
        {HFPSendThread::kCodecAACELD, 60, 60, 60, 20000},   // one frame every 20 ms
        {HFPSendThread::kCodecAACELD, 60, 120, 60, 20000},  // capped by the HCI length
        {HFPSendThread::kCodecCVSD, 64, 0, 64, 4000},       // no air length: the HCI length
        {77, 64, 30, 64, 4000},                             // unknown codec: the HCI length
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "codec " << c.codec << " hci " << c.hci << " ota " << c.ota);
        const uint32_t size = HFPSendThread::packetSize(c.hci, c.ota, c.codec);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(HFPSendThread::periodFor(size, c.codec), c.period);
    }
}

// One packet per interval, in ring order, each on the link's SCO connection; the sender's
// outstanding count stays level.
TEST_F(HFPSendThreadTest, CvsdSendsOnePacketPerIntervalInRingOrder) {
    const auto bytes = pattern(180, 1);
    audio(bytes);
    auto* s = start<CvsdSender>(64u, 30u, 1u, HFPSendThread::kCodecCVSD);
    pacer_.waitSteps(1);
    EXPECT_TRUE(log_.contains("SendThread with codec type 1, interval 3750, buffer size 60, jitter 1"));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto packets = gateway_.taken();
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].link, gateway_.sco);
        EXPECT_EQ(packets[0].bytes, std::vector<uint8_t>(bytes.begin() + 60 * i, bytes.begin() + 60 * (i + 1)));
        EXPECT_EQ(s->state(), HFPSendThread::kStreaming);
        EXPECT_EQ(s->outstanding(), 60);
        nextStep();
    }
    EXPECT_TRUE(gateway_.taken().empty()) << "the ring is empty";
}

// With jitter 3 and 60-byte packets the sender waits in Jitter until fill plus ring reach
// 180 bytes, then refills the controller up to 576 bytes at once: 9 packets.
TEST_F(HFPSendThreadTest, ADryRingStopsTheSenderUntilJitterPacketsAreBackThenItBursts) {
    settings_.jitter = 3;
    auto* s = start<CvsdSender>(64u, 30u, 1u, HFPSendThread::kCodecCVSD);
    pacer_.waitSteps(1);
    EXPECT_EQ(s->jitter(), 3u);
    EXPECT_EQ(s->state(), HFPSendThread::kStreaming) << "the first step finds the controller empty";
    nextStep();
    EXPECT_EQ(s->state(), HFPSendThread::kJitter);

    audio(pattern(179, 0));
    s->dataAvailable();
    EXPECT_EQ(s->state(), HFPSendThread::kJitter) << "179 bytes are short of 3 packets";
    nextStep();
    EXPECT_TRUE(gateway_.taken().empty());

    audio(pattern(600 - 179, 179));
    s->dataAvailable();
    EXPECT_EQ(s->state(), HFPSendThread::kStreaming);
    EXPECT_TRUE(s->burst());
    nextStep();
    auto packets = gateway_.taken();
    ASSERT_EQ(packets.size(), 9u) << "(576 - 0) / 60";
    EXPECT_EQ(s->outstanding(), 540);
    EXPECT_FALSE(s->burst());
    const auto all = pattern(600, 0);
    EXPECT_EQ(packets[8].bytes, std::vector<uint8_t>(all.begin() + 480, all.begin() + 540));
    // Back to one a period, the controller draining one a period.
    nextStep();
    EXPECT_EQ(gateway_.taken().size(), 1u);
    EXPECT_EQ(s->outstanding(), 540);
}

// Without a SCO connection nothing reaches the controller, but the bytes count as sent, so
// the sender keeps its pace; a handle given later is used from then on.
TEST_F(HFPSendThreadTest, WithoutAScoHandleEachWriteIsLoggedAndStillCounted) {
    gateway_.sco = nullptr;
    audio(pattern(120, 3));
    auto* s = start<CvsdSender>(64u, 30u, 1u, HFPSendThread::kCodecCVSD);
    pacer_.waitSteps(1);
    EXPECT_EQ(s->getScoHandle(), nullptr);
    EXPECT_TRUE(gateway_.taken().empty());
    EXPECT_EQ(s->outstanding(), 60);
    EXPECT_EQ(log_.count("No Sco Connection handle to write to"), 1u);
    auto* link = reinterpret_cast<OI_HCI_CONNECTION*>(&scoLink_);
    s->setScoHandle(link);
    nextStep();
    auto packets = gateway_.taken();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].link, link);
}

// Each AAC-ELD packet is the header (sequence, frame length) and one frame; a frame longer
// than the packet allows is cut, and what follows a short frame is zeros, not the rest of an
// earlier one.
TEST_F(HFPSendThreadTest, AacPacketsCarryOneBoundedFrameBehindTheirHeader) {
    frame(pattern(70, 0x40));
    frame(pattern(10, 0x80));
    // Enough behind it that the ring still holds a packet's worth when the controller drains.
    frame(pattern(50, 0xC0));
    auto* s = start<AacSender>(60u, 60u, 2u);
    pacer_.waitSteps(1);
    EXPECT_EQ(s->codec(), HFPSendThread::kCodecAACELD);
    EXPECT_EQ(s->packetSize(), 60u);
    auto packets = gateway_.taken();
    ASSERT_EQ(packets.size(), 1u);
    std::vector<uint8_t> first = {0, 58};
    const auto long_ = pattern(58, 0x40);
    first.insert(first.end(), long_.begin(), long_.end());
    EXPECT_EQ(packets[0].bytes, first);
    EXPECT_TRUE(log_.contains("AAC-ELD frame of 70 bytes cut to 58"));

    nextStep();
    packets = gateway_.taken();
    ASSERT_EQ(packets.size(), 1u);
    std::vector<uint8_t> second(60, 0);
    second[0] = 1;
    second[1] = 10;
    const auto short_ = pattern(10, 0x80);
    std::copy(short_.begin(), short_.end(), second.begin() + 2);
    EXPECT_EQ(packets[0].bytes, second);
}

// A sender that is no longer its link's ends and deletes itself; the sender that replaced it
// keeps its SCO handle.
TEST_F(HFPSendThreadTest, ASenderTakenOutOfItsContextEndsAndLeavesItsReplacementsHandle) {
    start<CvsdSender>(64u, 30u, 1u, HFPSendThread::kCodecCVSD);
    pacer_.waitSteps(1);
    Pacer other;
    HFPSendThread* replacement = nullptr;
    {
        MutexGuard g(gateway_.lock);
        replacement = new Paced<HFPSendThread>(other, gateway_, kHfpHandle, 64u, 30u, 1u,
                                               static_cast<uint32_t>(HFPSendThread::kCodecCVSD));
        gateway_.sender = replacement;
    }
    pacer_.tick();
    pacer_.waitGone();
    EXPECT_EQ(replacement->getScoHandle(), gateway_.sco);
    {
        MutexGuard g(gateway_.lock);
        gateway_.sender = nullptr;
    }
    delete replacement;  // never started
}

}  // namespace
