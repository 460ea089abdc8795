#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "installation/lib/PVGlobalConfiguration.h"
#include "installation/lib/tests/TestLog.h"
#include "platform/containers/ContainerManager.h"
#include "platform/plist/PropertyList.h"
#include "testing/bundles/BundleBuilder.h"
#include "testing/codesign/TestPKI.h"

// A scratch root with the device's OS version and build, a test log, bundle and signing
// helpers; the built-in app maps are rescanned around each test.
class DaemonTest : public ::testing::Test {
  public:
    zelko::testing::ScratchRoot root;
    TestLog log{root};
    zelko::testing::BundleBuilder builder{root};
    zelko::testing::TestPKI pki{root};

    void SetUp() override {
        std::filesystem::create_directories(root("/etc/zelko"));
        platform::plist::writeFile(
            root("/etc/zelko/DeviceProperties.plist"),
            platform::Value::dictionary({{"ProductVersion", "4.2"}, {"BuildVersion", "21A100"}}),
            platform::plist::Format::XML);
        PVGlobalConfiguration::sharedInstance().reScanSystemApps();
    }
    void TearDown() override {
        platform::containers::ContainerManager::shared().drain();
        PVGlobalConfiguration::sharedInstance().reScanSystemApps();
    }
    platform::URL url(const std::string& systemPath) {
        return platform::URL::fileURL(root(systemPath), true);
    }
};
