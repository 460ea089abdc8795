#pragma once

// The whole stack started through its own start-up sequence over the virtual controller's
// transport, on the real clock and its real stack thread. The process-ending paths go to a
// recording terminator, so a failed start comes back to the test.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/objects/Value.h"
#include "stack/core/stack_init.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/fatal.h"
#include "testing/scratch/ScratchRoot.h"
#include "testing/stack/bd_addr.h"
#include "testing/vcontroller/Air.h"
#include "testing/vcontroller/Controller.h"

namespace startuptest {

using Bytes = std::vector<OI_BYTE>;

struct Ending {
    OI_TERMINATE_KIND kind;
    int exitStatus;
};

class StackFixture : public ::testing::Test {
  public:
    void SetUp() override;
    void TearDown() override;

    // The controller the stack opens; added by start() with the defaults when not before.
    zelko::testing::vcontroller::Controller& useController(
        const zelko::testing::vcontroller::ControllerConfig& config = {});
    OI_STATUS start(OI_STACK_CUSTOMIZE_FUNC customize = nullptr);
    void stop();

    bool logged(const std::string& text) const;
    size_t countLogged(const std::string& text) const;
    std::vector<Ending> endings() const;
    // The parameters of every command of that opcode the controller received.
    std::vector<Bytes> commands(OI_UINT16 opcode) const;
    // The local address as the stack stores it (most significant byte first).
    BD_ADDR localAddress() const;
    // Writes a value into the stack's settings domain.
    void setSetting(const std::string& key, const platform::Value& value);

    zelko::testing::ScratchRoot root;
    std::string home;
    zelko::testing::vcontroller::Air air;
    zelko::testing::vcontroller::Controller* controller = nullptr;
    bool started = false;

  private:
    static void onLog(void* self, const OI_LOG_RECORD* record);
    static void onEnd(OI_TERMINATE_KIND kind, int exitStatus);
    mutable std::mutex mutex_;
    std::vector<std::string> logs_;
    std::vector<Ending> endings_;
};

using stacktest::toBdAddr;

}  // namespace startuptest
