// A plug-in for the host's tests: it logs its host flags and succeeds, unless the file
// "/fail" exists below the root (then it fails) or "/no-object" does (then its entry point
// gives nothing).
#include <unistd.h>

#include "platform/movara/Movarator.h"
#include "platform/paths/paths.h"

namespace {

class TestMigrator : public platform::movara::Movarator {
  public:
    TestMigrator() { log(nullptr, platform::movara::kLogLevelError, "TestMigrator: made by %s", "its entry point"); }
    std::string dataClassName() const override { return "TestMigrator"; }
    bool performMigration() override {
        log(__builtin_return_address(0), platform::movara::kLogLevelNotice,
            "TestMigrator: upgrade %d backup %d cloud %d other device %d", didUpgrade(), didRestoreFromBackup(),
            didRestoreFromCloudBackup(), didMigrateBackupFromDifferentDevice());
        return ::access(platform::paths::resolve("/fail").c_str(), F_OK) != 0;
    }
};

}  // namespace

extern "C" platform::movara::Movarator* MovaraCreatePrincipalObject() {
    if (::access(platform::paths::resolve("/no-object").c_str(), F_OK) == 0) return nullptr;
    return new TestMigrator;
}
