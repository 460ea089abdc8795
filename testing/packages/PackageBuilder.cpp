#include "testing/packages/PackageBuilder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zelko::testing {

namespace fs = std::filesystem;

std::string shellQuoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

namespace {

std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> sortedNames(const fs::path& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct DeltaWalk {
    fs::path oldRoot, newRoot, outRoot;
    std::string manifest;
    std::vector<std::string> listed;

    void record(char command, const std::string& relative) {
        manifest += command + relative + "\n";
        listed.push_back(command + relative);
    }
    void copyWhole(const fs::path& from, const fs::path& to) {
        fs::create_directories(to.parent_path());
        fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    // Entries of the new tree that the old one lacks go into the package as they are.
    void addNew(const std::string& relative) {
        fs::path n = newRoot / relative;
        for (const std::string& name : sortedNames(n)) {
            std::string r = relative.empty() ? name : relative + "/" + name;
            if (!fs::exists(fs::symlink_status(oldRoot / r))) copyWhole(newRoot / r, outRoot / r);
        }
    }
    void walk(const std::string& relative) {
        for (const std::string& name : sortedNames(oldRoot / relative)) {
            std::string r = relative.empty() ? name : relative + "/" + name;
            fs::path o = oldRoot / r, n = newRoot / r;
            auto os = fs::symlink_status(o), ns = fs::symlink_status(n);
            if (!fs::exists(ns)) {
                record('-', r);
            } else if (os.type() != ns.type()) {
                record('+', r);
                copyWhole(n, outRoot / r);
            } else if (fs::is_directory(os)) {
                fs::create_directories(outRoot / r);
                walk(r);
            } else if (fs::is_symlink(os)) {
                if (fs::read_symlink(o) != fs::read_symlink(n)) {
                    record('+', r);
                    copyWhole(n, outRoot / r);
                }
            } else if (contents(o) != contents(n)) {
                if (relative.empty() && name == "Info.plist") {
                    record('+', r);
                    copyWhole(n, outRoot / r);
                } else {
                    record('^', r);
                    fs::create_directories((outRoot / r).parent_path());
                    runCommand("bsdiff " + shellQuoted(o.string()) + " " + shellQuoted(n.string()) + " " +
                               shellQuoted((outRoot / r).string()));
                }
            }
        }
        addNew(relative);
    }
};

}  // namespace

bool runCommand(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

std::string PackageBuilder::zip(const std::string& directory, const std::string& archive) const {
    std::string out = root_(archive);
    fs::create_directories(fs::path(out).parent_path());
    fs::remove(out);
    runCommand("cd " + shellQuoted(root_(directory)) + " && zip -q -r -y " + shellQuoted(out) + " .");
    return out;
}

std::vector<std::string> PackageBuilder::delta(const std::string& oldApp, const std::string& newApp,
                                               const std::string& package, const std::string& identifier,
                                               const std::string& sourceVersionLine) const {
    DeltaWalk w;
    w.oldRoot = root_(oldApp);
    w.newRoot = root_(newApp);
    w.outRoot = fs::path(root_(package)) / "Payload" / fs::path(w.newRoot).filename();
    fs::create_directories(w.outRoot);
    w.manifest = "jvqD\n1\n" + sourceVersionLine + "\n";
    w.walk("");
    w.manifest += "xEOF\n";
    std::ofstream(fs::path(root_(package)) / ("com.zelko.deltainstallcommands." + identifier), std::ios::binary)
        << w.manifest;
    return w.listed;
}

}  // namespace zelko::testing
