/*
 * Runs the real start-up against a virtual controller and records what it does. SetUp resets all
 * modules and installs the fixture's hooks; TearDown stops a started stack, removes the hooks and
 * resets again. Log lines and process endings arrive through static callbacks and are stored under
 * one mutex, which the queries also take. The terminator callback gets no context, so a file-level
 * pointer leads it to the running fixture.
 */
#include "stack/core/tests/stack_fixture.h"

#include <stdlib.h>

#include "platform/prefs/Preferences.h"
#include "stack/core/oem.h"
#include "stack/core/stack_reset.h"
#include "stack/hci/le_host.h"
#include "stack/runtime/debug.h"
#include "testing/stack/bd_addr.h"

namespace startuptest {

namespace vc = zelko::testing::vcontroller;

namespace {
StackFixture* current = nullptr;
OI_BOOL customerBuild() {
    return FALSE;
}
}  // namespace

void StackFixture::SetUp() {
    OI_Stack_ResetAll();
    current = this;
    home = root.path() + "/home/mobile";
    setenv("HOME", home.c_str(), 1);
    OI_Fatal_SetTerminator(onEnd);
    OI_SetBuildKindQuery(customerBuild);
    OI_Log_SetObserver(onLog, this);
}

void StackFixture::TearDown() {
    // The stack has to stop first: the reset below needs its threads gone, and the log observer
    // still points to this fixture.
    if (started) stop();
    OI_Log_SetObserver(nullptr, nullptr);
    OI_Fatal_SetTerminator(nullptr);
    OI_SetBuildKindQuery(nullptr);
    OI_BT_Device_SetConfigHandler(nullptr, nullptr);
    OI_StackWrapper_SetSleep(nullptr);
    LE_Host_Register(nullptr);
    unsetenv("BT_HCI_TRANSPORT");
    current = nullptr;
    OI_Stack_ResetAll();
}

vc::Controller& StackFixture::useController(const vc::ControllerConfig& config) {
    controller = &air.addController(config);
    std::string base = root.path() + "/ctrl";
    EXPECT_TRUE(controller->openFifos(base));
    // Has to be set before start(), whose transport opens the pipes named here.
    setenv("BT_HCI_TRANSPORT", ("VIRT:VIRT:" + base).c_str(), 1);
    return *controller;
}

OI_STATUS StackFixture::start(OI_STACK_CUSTOMIZE_FUNC customize) {
    if (!controller) useController();
    // Set before the result is known, so that TearDown also cleans up after a start that failed.
    started = true;
    return OI_StackWrapper_Init(1, customize);
}

void StackFixture::stop() {
    started = false;
    OI_StackWrapper_Terminate();
}

void StackFixture::onLog(void* self, const OI_LOG_RECORD* record) {
    auto* f = static_cast<StackFixture*>(self);
    std::lock_guard<std::mutex> l(f->mutex_);
    f->logs_.emplace_back(record->text ? record->text : "");
}

void StackFixture::onEnd(OI_TERMINATE_KIND kind, int exitStatus) {
    if (!current) return;
    std::lock_guard<std::mutex> l(current->mutex_);
    current->endings_.push_back({kind, exitStatus});
}

bool StackFixture::logged(const std::string& text) const {
    return countLogged(text) > 0;
}

size_t StackFixture::countLogged(const std::string& text) const {
    std::lock_guard<std::mutex> l(mutex_);
    size_t n = 0;
    // Counts matching lines, not occurrences: a line holding the text twice adds one.
    for (const auto& line : logs_) n += line.find(text) != std::string::npos;
    return n;
}

std::vector<Ending> StackFixture::endings() const {
    std::lock_guard<std::mutex> l(mutex_);
    return endings_;
}

std::vector<Bytes> StackFixture::commands(OI_UINT16 opcode) const {
    std::vector<Bytes> out;
    for (const auto& p : controller->received()) {
        // Opcode and length take three bytes; only what follows is returned.
        if (p.type == 1 && p.opcode() == opcode && p.data.size() >= 3)
            out.emplace_back(p.data.begin() + 3, p.data.end());
    }
    return out;
}

BD_ADDR StackFixture::localAddress() const {
    return toBdAddr(controller->address());
}

void StackFixture::setSetting(const std::string& key, const platform::Value& value) {
    ASSERT_TRUE(platform::prefs::setValue(key, value, platform::prefs::Domain(OI_OEM_SETTINGS_DOMAIN)));
}

}  // namespace startuptest
