// Audio from the plug-in to the AVDTP call, beside its floor. A second process serves the
// plug-in link as the audio system's plug-in does: it starts audio on the published 'tacl'
// device, writes one 600-byte frame into the send ring every 2 ms, each stamped with the
// monotonic clock, and signals 'data'. This process holds the A2DP audio device and its
// plain sender, which gathers the frame into a media packet and hands it to the media side
// (RTP header, clock, the AVDTP call); the latency is the stamp's age there. The floor: the
// same stamped frame copied through a bare memfd and announced by an eventfd write between
// two processes, read out here with one memcpy. Both report the mean and p99 latency and
// this process's CPU time per packet.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Server/audio/A2DPAudioDevice.h"
#include "Server/audio/A2DPMediaTiming.h"
#include "Server/audio/A2DPSendThread.h"
#include "Server/audio/AudioRingBuffer.h"
#include "platform/audio/BluetoothAudioPlugin.h"
#include "platform/queue/Queue.h"

namespace {

namespace btaudio = platform::audio::btaudio;

constexpr uint32_t kFrame = 600;
constexpr uint64_t kIntervalNs = 2'000'000;
constexpr int kWarmUp = 50;
constexpr int kPackets = 1000;
constexpr uint16_t kHandle = 1;

uint64_t nowNs(clockid_t clock = CLOCK_MONOTONIC) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void sleepUntil(uint64_t deadline) {
    timespec ts{static_cast<time_t>(deadline / 1000000000ull), static_cast<long>(deadline % 1000000000ull)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
}

// The stamped frames, one every interval, each after `ready` says the reader is there.
template <typename Write>
void stampedFrames(Write write) {
    uint8_t frame[kFrame];
    std::memset(frame, 0x5A, sizeof frame);
    uint64_t deadline = nowNs();
    for (;;) {
        deadline += kIntervalNs;
        sleepUntil(deadline);
        const uint64_t stamp = nowNs();
        std::memcpy(frame, &stamp, sizeof stamp);
        write(frame);
    }
}

// The plug-in's process: serves the link, starts audio on each published device and feeds it.
[[noreturn]] void pluginProcess() {
    auto queue = platform::queue::Queue::createSerial("bench.plugin");
    btaudio::PluginService* self = nullptr;
    btaudio::PluginService service(
        [&](const btaudio::PluginService::Event& e) {
            if (e.kind != btaudio::PluginService::Event::Kind::Published) return;
            if (!self->startAudio(e.device, 16384, 0)) return;
            const uint64_t device = e.device;
            std::thread([self, device] {
                auto region = self->sendRegion(device);
                BT::AudioRingBuffer ring;
                if (!region || !ring.attach(region->data(), static_cast<uint32_t>(region->size()))) return;
                stampedFrames([&](const uint8_t* frame) {
                    ring.writePacket(frame, kFrame);
                    self->signal(device, btaudio::kSignalData);
                });
            }).detach();
        },
        queue);
    self = &service;
    std::string error;
    if (!service.start(&error)) {
        std::fprintf(stderr, "bench plug-in: cannot serve: %s\n", error.c_str());
        ::_exit(1);
    }
    for (;;) ::pause();
}

// The floor's writer: a memfd region and an eventfd, both made before the fork.
struct Floor {
    int memfd = -1;
    int event = -1;
    int go[2] = {-1, -1};  // the reader's word to begin
    uint8_t* region = nullptr;
};
Floor gFloor;

[[noreturn]] void floorWriter() {
    char c;
    if (::read(gFloor.go[0], &c, 1) != 1) ::_exit(0);
    stampedFrames([](const uint8_t* frame) {
        std::memcpy(gFloor.region, frame, kFrame);
        const uint64_t one = 1;
        if (::write(gFloor.event, &one, sizeof one) != sizeof one) ::_exit(1);
    });
    ::_exit(0);
}

struct Latencies {
    std::vector<uint64_t> ns;
    void report(benchmark::State& state, uint64_t cpuNs) {
        std::sort(ns.begin(), ns.end());
        double sum = 0;
        for (uint64_t v : ns) sum += static_cast<double>(v);
        const double n = static_cast<double>(ns.size());
        state.counters["mean_us"] = sum / n / 1000;
        state.counters["p99_us"] = static_cast<double>(ns[ns.size() * 99 / 100]) / 1000;
        state.counters["cpu_us_per_packet"] = static_cast<double>(cpuNs) / n / 1000;
    }
};

// The daemon's side: the manager's lock, stream record and media timing; the device's 'data'
// signal wakes the sender, and each packet handed on records its frame's age.
class Host : public A2DPSendThreadHost, public BTAudioDeviceListener {
  public:
    Host() : timing_(list_, lock_) {
        A2DPStreamConfig* r = list_.create(BD_ADDR{{1, 2, 3, 4, 5, 6}}, nullptr);
        r->handle = kHandle;
        timing_.startStreaming(kHandle);
        latencies.ns.reserve(kPackets);
    }
    RecursiveMutex& profileLock() override { return lock_; }
    A2DPStreamConfigList& streamConfigs() override { return list_; }
    OI_STATUS sendMediaPacket(const uint8_t* payload, uint32_t length, uint8_t header, uint16_t handle) override {
        // No stack runs here: the AVDTP call refuses the packet once it has been built.
        timing_.sendMediaPacket(payload, length, header, handle);
        const uint64_t now = nowNs();
        uint64_t stamp;
        std::memcpy(&stamp, payload, sizeof stamp);
        std::lock_guard g(m_);
        if (++seen_ == kWarmUp) cpuStart_ = nowNs(CLOCK_PROCESS_CPUTIME_ID);
        if (seen_ > kWarmUp && latencies.ns.size() < kPackets) {
            latencies.ns.push_back(now - stamp);
            if (latencies.ns.size() == kPackets) {
                cpuNs = nowNs(CLOCK_PROCESS_CPUTIME_ID) - cpuStart_;
                cv_.notify_all();
            }
        }
        return OI_OK;
    }
    void audioStarted(AudioDeviceInterface*) override {
        std::lock_guard g(m_);
        started_ = true;
        cv_.notify_all();
    }
    void dataAvailable(AudioDeviceInterface*) override {
        MutexGuard g(lock_);
        if (sender) sender->signal();
    }
    void audioAvailable(AudioDeviceInterface*) override {}
    void audioStopped(AudioDeviceInterface*) override {}
    void pluginRestarted(AudioDeviceInterface*) override {}
    void volumeChanged(AudioDeviceInterface*, float) override {}

    bool waitStarted() {
        std::unique_lock g(m_);
        return cv_.wait_for(g, std::chrono::seconds(30), [&] { return started_; });
    }
    bool waitDone() {
        std::unique_lock g(m_);
        return cv_.wait_for(g, std::chrono::seconds(60), [&] { return latencies.ns.size() == kPackets; });
    }
    // The device in the stream's context and a plain sender reading it.
    bool startSender(A2DPAudioDeviceInterface* device) {
        MutexGuard g(lock_);
        A2DPStreamConfig* r = list_.find(kHandle);
        r->audioContext = std::make_unique<A2DPAudioContext>();
        r->audioContext->entries.push_back({device, kHandle});
        sender = new A2DPSendThread(*this, kHandle, false);
        r->audioContext->sendThread = sender;
        return sender->start();
    }
    // Takes the sender out of the context (it ends and deletes itself) and closes the device.
    void stop() {
        MutexGuard g(lock_);
        A2DPStreamConfig* r = list_.find(kHandle);
        r->audioContext->sendThread = nullptr;
        if (sender) sender->signal();
        sender = nullptr;
        mediaQueue().sync([&] { r->audioContext.reset(); });
    }

    Latencies latencies;
    uint64_t cpuNs = 0;
    A2DPSendThread* sender = nullptr;

  private:
    RecursiveMutex lock_;
    A2DPStreamConfigList list_{A2DPSystemFacts{}};
    A2DPMediaTiming timing_;
    std::mutex m_;
    std::condition_variable cv_;
    bool started_ = false;
    int seen_ = 0;
    uint64_t cpuStart_ = 0;
};

void BM_PluginToAvdtpPacket(benchmark::State& state) {
    for (auto _ : state) {
        // The closing device and the ending sender may still call it: it outlives them.
        Host& host = *new Host;
        A2DPAudioDeviceInterface* device = nullptr;
        mediaQueue().sync([&] {
            device = A2DPAudioDevice::create(&host);
            device->setCodec(0);
            device->setFrameCount(1);
            device->setFrameLen(static_cast<int32_t>(kFrame));
            device->setRtpInterval(static_cast<int32_t>(kIntervalNs / 1000));
            device->publish();
        });
        if (!host.waitStarted()) {
            state.SkipWithError("the plug-in did not start audio");
            return;
        }
        if (!host.startSender(device)) {
            state.SkipWithError("cannot start the sender");
            return;
        }
        const bool done = host.waitDone();
        host.stop();
        if (!done) {
            state.SkipWithError("the packets did not all come");
            return;
        }
        host.latencies.report(state, host.cpuNs);
    }
}
BENCHMARK(BM_PluginToAvdtpPacket)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemfdEventfdHandover(benchmark::State& state) {
    for (auto _ : state) {
        Latencies latencies;
        latencies.ns.reserve(kPackets);
        uint8_t frame[kFrame];
        if (::write(gFloor.go[1], "g", 1) != 1) {
            state.SkipWithError("the floor's writer is gone");
            return;
        }
        uint64_t cpuStart = 0;
        for (int i = 0; i < kWarmUp + kPackets; ++i) {
            uint64_t count;
            if (::read(gFloor.event, &count, sizeof count) != sizeof count) {
                state.SkipWithError("eventfd read");
                return;
            }
            std::memcpy(frame, gFloor.region, kFrame);
            const uint64_t now = nowNs();
            uint64_t stamp;
            std::memcpy(&stamp, frame, sizeof stamp);
            if (i == kWarmUp - 1) cpuStart = nowNs(CLOCK_PROCESS_CPUTIME_ID);
            if (i >= kWarmUp) latencies.ns.push_back(now - stamp);
        }
        latencies.report(state, nowNs(CLOCK_PROCESS_CPUTIME_ID) - cpuStart);
    }
}
BENCHMARK(BM_MemfdEventfdHandover)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // A root of its own, where this program is entitled as the audio plug-in.
    char root[] = "/tmp/a2dp-plugin-bench-XXXXXX";
    if (!::mkdtemp(root)) return 1;
    ::setenv("ZELKO_ROOT", root, 1);
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = 0;
    const std::string entitlements = std::string(root) + "/etc/tavel/entitlements.d";
    if (std::system(("mkdir -p " + entitlements).c_str()) != 0) return 1;
    if (FILE* f = std::fopen((entitlements + "/audioplugin.plist").c_str(), "w")) {
        std::fprintf(f,
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                     "<key>Executable</key><string>%s</string><key>SigningIdentifier</key>"
                     "<string>com.zelko.bench.audioplugin</string><key>Entitlements</key><dict><key>%s</key>"
                     "<true/></dict></dict></plist>\n",
                     self, btaudio::kPluginEntitlement);
        std::fclose(f);
    } else {
        return 1;
    }
    gFloor.memfd = ::memfd_create("bench.floor", MFD_CLOEXEC);
    gFloor.event = ::eventfd(0, EFD_CLOEXEC);
    if (gFloor.memfd < 0 || gFloor.event < 0 || ::ftruncate(gFloor.memfd, 4096) != 0 || ::pipe(gFloor.go) != 0)
        return 1;
    void* region = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, gFloor.memfd, 0);
    if (region == MAP_FAILED) return 1;
    gFloor.region = static_cast<uint8_t*>(region);
    // Both writers fork before this process has threads, and go with it.
    const pid_t plugin = ::fork();
    if (plugin == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        pluginProcess();
    }
    const pid_t writer = ::fork();
    if (writer == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        floorWriter();
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (pid_t p : {plugin, writer}) {
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
    }
    std::system(("rm -rf " + std::string(root)).c_str());
    // The daemon side's queues and closed devices still wind down: leave without running the
    // static destructors under them.
    std::fflush(stdout);
    ::_exit(0);
}
