#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/tavel/Connection.h"
#include "platform/tavel/Object.h"

// The platform's test-tool service "com.zelko.Vexlo" on Linux: it runs the controller's
// built-in scripts. "boot" names the firmware; "init" powers the controller on and "deepsleep"
// off: a virtual controller through its control socket (resume / stop), a real one through its
// rfkill switch (unblock / block). What it reports comes from "/etc/zelko/Vexlo.plist":
//   "firmware"      string, the firmware text of every reply (at most 127 characters)
//   "manufacturer"  integer 0 to 65535
//   "controlSocket" string, a virtual controller's control socket (a path below the root)
//   "controller"    integer, that controller's index (default 0)
//   "rfkill"        integer, the rfkill switch of a real controller (/sys/class/rfkill/rfkillN)
// A key of the wrong type or out of range is left out (and logged).
namespace platform::vexlo {

constexpr const char* kServiceName = "com.zelko.Vexlo";

struct Config {
    std::string firmware;
    std::optional<int64_t> manufacturer;
    std::string controlSocket;
    int64_t controller = 0;
    std::optional<int64_t> rfkill;
};

std::string configPath();
Config loadConfig(const std::string& path);

// The answer to one message: {"result", "firmware", "manufacturer"} for "RunBuiltinScript";
// "result" 0 done, 1 failed, 3 an unknown script or message.
platform::tavel::Object answer(const Config& config, const platform::tavel::Object& message);

// Serves the service until stop().
class Server {
  public:
    explicit Server(Config config);
    ~Server();
    bool start(std::string* error);
    void stop();

  private:
    Config config_;
    std::shared_ptr<platform::tavel::Connection> listener_;
};

}  // namespace platform::vexlo
