#pragma once

#include <memory>
#include <string>

#include "platform/launch/Launch.h"

// Keeps the daemon itself from being stopped as idle while some long activity runs: one
// keep-alive transaction of the service manager per instance.
class SVDRunAssertion {
  public:
    static std::shared_ptr<SVDRunAssertion> runAssertionWithName(const std::string& name) {
        return std::make_shared<SVDRunAssertion>(name);
    }
    explicit SVDRunAssertion(std::string name)
        : name_(std::move(name)), transaction_(platform::launch::Transaction::begin(name_)) {}
    const std::string& name() const { return name_; }
    std::string description() const;

  private:
    const std::string name_;
    std::shared_ptr<platform::launch::Transaction> transaction_;
};
