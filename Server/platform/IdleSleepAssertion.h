#pragma once

#include <cstdint>
#include <memory>
#include <string>

// Keeps the system from sleeping while the user is idle, from construction until destruction
// (an idle-sleep power assertion of platform/sysstate named by the given text). An assertion
// the platform refused is logged; the holder then holds nothing.
class IdleSleepAssertion {
  public:
    explicit IdleSleepAssertion(const std::string& name);
    virtual ~IdleSleepAssertion();
    IdleSleepAssertion(const IdleSleepAssertion&) = delete;
    IdleSleepAssertion& operator=(const IdleSleepAssertion&) = delete;

    static std::unique_ptr<IdleSleepAssertion> create(const std::string& name);
    bool held() const { return id_ != 0; }

  private:
    uint32_t id_ = 0;
};

// Gives the host stack its power assertion (held while the stack has work for the controller)
// as an idle-sleep assertion of the platform.
void installStackPowerAssertionService();
