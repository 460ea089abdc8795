#pragma once

// provisd and the helper service running below a scratch root, and the data-migration host
// as a real process that loads a plug-in of the build.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/tests/ProvisdProcessTest.h"

class MigratorHostTest : public ProvisdProcessTest {
  protected:
    struct HostRun {
        int status = -1;
        std::string output;
    };

    // The host's registry entry: the operations it may call.
    void entitleHost(const std::vector<std::string>& spis) {
        std::string names;
        for (const auto& s : spis) names += "<string>" + s + "</string>";
        root.writeFile("/etc/tavel/entitlements.d/movarahost.plist",
                       helper_testing::registryEntry(helper_testing::buildPath("platform/movara/movarahost"),
                                                     "com.zelko.movarahost",
                                                     "<key>com.zelko.private.provistal.allowedSPI</key><array>" +
                                                         names + "</array>"));
    }

    HostRun runHost(const std::string& plugin, const std::vector<std::string>& flags = {}) {
        std::vector<std::string> argv{helper_testing::buildPath("platform/movara/movarahost")};
        argv.insert(argv.end(), flags.begin(), flags.end());
        argv.push_back(helper_testing::buildPath("installation/migrators/" + plugin));
        const std::string out = root("/host" + std::to_string(++hostRuns_) + ".out");
        helper_testing::Process host(argv, out);
        HostRun r;
        r.status = host.wait();
        r.output = helper_testing::readAll(out);
        return r;
    }

    static bool contains(const std::string& text, const std::string& what) {
        return text.find(what) != std::string::npos;
    }

  private:
    int hostRuns_ = 0;
};
