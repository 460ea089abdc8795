#pragma once

// The daemon's signposts, on for the whole test program and seen through the trace observer.
// The setting is read once, by the first mark of the process, so it is turned on before any
// test runs; a watch then counts the points of one event while it lives.

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "Server/core/Signpost.h"
#include "Server/platform/DebugSettings.h"
#include "platform/ktrace/Trace.h"
#include "platform/objects/Value.h"
#include "platform/prefs/Preferences.h"
#include "testing/scratch/ScratchRoot.h"

class SignpostsOn : public ::testing::Environment {
  public:
    void SetUp() override {
        zelko::testing::ScratchRoot root;
        ASSERT_TRUE(platform::prefs::setValue("Signposts",
                                              platform::Value::dictionary({{"Enabled", platform::Value(true)}}),
                                              platform::prefs::Domain(DebugSettings::kDomain)));
        ASSERT_TRUE(Signpost::instance()->enabled()) << "a mark came before the setting";
    }
};
inline ::testing::Environment* const kSignpostsOn = ::testing::AddGlobalTestEnvironment(new SignpostsOn);

class SignpostWatch {
  public:
    explicit SignpostWatch(SignpostEvent event) : code_(Signpost::code(static_cast<uint64_t>(event))) {
        platform::ktrace::setObserver([this](uint32_t code, uint64_t arg1, uint64_t) {
            if (code != code_) return;
            std::lock_guard<std::mutex> lock(m_);
            firstArguments_.push_back(arg1);
        });
    }
    ~SignpostWatch() { platform::ktrace::setObserver({}); }
    SignpostWatch(const SignpostWatch&) = delete;
    SignpostWatch& operator=(const SignpostWatch&) = delete;

    // The first argument of each point so far, in order.
    std::vector<uint64_t> points() {
        std::lock_guard<std::mutex> lock(m_);
        return firstArguments_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_);
        firstArguments_.clear();
    }

  private:
    const uint32_t code_;
    std::mutex m_;
    std::vector<uint64_t> firstArguments_;
};
