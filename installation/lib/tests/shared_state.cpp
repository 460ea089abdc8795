// The installation library keeps process-wide state (the shared configuration with its settings
// and built-in maps): every test starts from a fresh one, so cases pass in any order and in one
// process, as they do one per process.

#include <gtest/gtest.h>

#include "installation/lib/PVGlobalConfiguration.h"

namespace {

class SharedStateReset : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { PVGlobalConfiguration::resetSharedInstance(); }
    void OnTestEnd(const ::testing::TestInfo&) override { PVGlobalConfiguration::resetSharedInstance(); }
};

const bool installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new SharedStateReset);
    return true;
}();

}  // namespace
