#pragma once

// What the runtime's tests share: a fresh memory zone, the log records written, a clock the
// test moves by hand, and the build kind.

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "stack/core/stack_reset.h"
#include "stack/runtime/cmdchain.h"
#include "stack/runtime/config.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/fatal.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/seams.h"

namespace runtime_test {

struct LoggedRecord {
    std::string category;
    OI_LOG_LEVEL level;
    std::string format;
    std::string text;
    bool hasStatus;
    OI_STATUS status;
};

class LogCapture {
public:
    LogCapture() { OI_Log_SetObserver(&LogCapture::observe, this); }
    ~LogCapture() { OI_Log_SetObserver(nullptr, nullptr); }
    std::vector<LoggedRecord> records() {
        std::lock_guard<std::mutex> l(mutex_);
        return records_;
    }
    bool contains(const std::string& text) {
        for (auto& r : records())
            if (r.text == text) return true;
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> l(mutex_);
        records_.clear();
    }

private:
    static void observe(void* ctx, const OI_LOG_RECORD* r) {
        auto* self = static_cast<LogCapture*>(ctx);
        std::lock_guard<std::mutex> l(self->mutex_);
        self->records_.push_back({OI_Log_HandleCategory(r->handle), r->level, r->format, r->text, r->hasStatus != 0,
                                  r->status});
    }
    std::mutex mutex_;
    std::vector<LoggedRecord> records_;
};

// A clock in milliseconds that only moves when the test says so. Timed waits return at once
// when the time is already past, and otherwise poll briefly for a signal or a move.
class ManualClock {
public:
    ManualClock() {
        OI_PORT_CLOCK c = {&ManualClock::absolute, &ManualClock::timebase, &ManualClock::wait, this};
        OI_Port_SetClock(&c);
    }
    ~ManualClock() { OI_Port_SetClock(nullptr); }
    void setMs(OI_UINT64 ms) { ms_.store(ms); }
    // Moving the clock wakes a sleeper under its own mutex, so that no wake-up of the stack
    // thread can be lost between a poll and a signal.
    void advanceMs(OI_UINT64 ms) {
        pthread_mutex_t* m = waitMutex_.load();
        pthread_cond_t* c = waitCond_.load();
        if (!m || !c) {
            ms_.fetch_add(ms);
            return;
        }
        pthread_mutex_lock(m);
        ms_.fetch_add(ms);
        ++advances_;
        pthread_cond_broadcast(c);
        pthread_mutex_unlock(m);
    }
    OI_UINT64 ms() const { return ms_.load(); }
    std::vector<OI_UINT32> waits() {
        std::lock_guard<std::mutex> l(mutex_);
        return waits_;
    }
    size_t waitCount() {
        std::lock_guard<std::mutex> l(mutex_);
        return waits_.size();
    }

private:
    static OI_UINT64 absolute(void* ctx) { return static_cast<ManualClock*>(ctx)->ms_.load() * 1000000ull; }
    static void timebase(void*, OI_UINT32* n, OI_UINT32* d) { *n = 1, *d = 1; }
    static int wait(void* ctx, pthread_cond_t* cond, pthread_mutex_t* mutex, OI_UINT32 ms) {
        auto* self = static_cast<ManualClock*>(ctx);
        {
            std::lock_guard<std::mutex> l(self->mutex_);
            self->waits_.push_back(ms);
        }
        self->waitMutex_.store(mutex);
        self->waitCond_.store(cond);
        const OI_UINT64 deadline = self->ms_.load() + ms;
        // The caller holds `mutex`; advances change the clock only under it, so the deadline
        // check and the sleep cannot miss one. Any other wake-up is the caller's signal.
        while (self->ms_.load() < deadline) {
            const OI_UINT64 seen = self->advances_;
            int rc = pthread_cond_wait(cond, mutex);
            if (rc != 0) return rc;
            if (self->advances_ == seen) return 0;
        }
        return ETIMEDOUT;
    }
    std::atomic<OI_UINT64> ms_{0};
    std::atomic<pthread_mutex_t*> waitMutex_{nullptr};
    std::atomic<pthread_cond_t*> waitCond_{nullptr};
    OI_UINT64 advances_ = 0;  // guarded by the sleeper's mutex
    std::mutex mutex_;
    std::vector<OI_UINT32> waits_;
};

// A fresh zone and configuration table per test; the build kind set per test.
class RuntimeTest : public ::testing::Test {
protected:
    // Before the members of derived fixtures (log captures, clocks), which install hooks.
    RuntimeTest() { OI_Stack_ResetAll(); }
    void SetUp() override {
        OI_MEMMGR_Init(nullptr);
        OI_ConfigTable_Init();
    }
    void TearDown() override {
        OI_MEMMGR_FailAfter(-1);
        OI_Seam_ResetAll();
        OI_SetBuildKindQuery(nullptr);
        OI_CmdChain_Reset();
        OI_InitFlags_ClearAll();
        OI_MEMMGR_Terminate();
        OI_Stack_ResetAll();
    }
    static OI_BOOL internal() { return TRUE; }
    static OI_BOOL customer() { return FALSE; }
    void setInternalBuild(bool yes) { OI_SetBuildKindQuery(yes ? internal : customer); }
    size_t liveAllocations() {
        OI_MEMMGR_STATS s{};
        OI_MEMMGR_GetStats(&s);
        return s.allocations;
    }
};

}  // namespace runtime_test
