// Device identity and device info against the real daemon: the identifier file as another
// program (Python) reads it, replacement rights, and device-info changes reaching clients.
#include <sys/stat.h>

#include <cstdio>

#include "media/client/SVPairedDevice.h"
#include "media/core/SVDDeviceInfo.h"
#include "media/core/tests/DaemonFixture.h"
#include "platform/devprops/DeviceProperties.h"
#include "platform/management/Management.h"

namespace sonivod_testing {
namespace {

// Runs a Python program with `arg` and answers its standard output.
std::string python(const std::string& program, const std::string& arg) {
    std::string command = "python3 -c '" + program + "' '" + arg + "' 2>&1";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[512];
        while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The identifier as the archive's root object, checked to be a UUID, and the backup mark.
constexpr const char* kReadIdentifierFile =
    "import plistlib, sys, os, uuid\n"
    "a = plistlib.load(open(sys.argv[1], \"rb\"))\n"
    "root = a[\"$objects\"][a[\"$top\"][\"root\"].data]\n"
    "try:\n"
    "    kind = \"uuid\" if str(uuid.UUID(root)).upper() == root.upper() else \"other\"\n"
    "except ValueError:\n"
    "    kind = \"other\"\n"
    "print(root, kind, os.getxattr(sys.argv[1], \"user.com.zelko.ExcludedFromBackup\").decode())\n";

constexpr const char* kReadIdentifier =
    "import plistlib, sys\n"
    "a = plistlib.load(open(sys.argv[1], \"rb\"))\n"
    "print(a[\"$objects\"][a[\"$top\"][\"root\"].data])\n";

struct stat statOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st;
}

class DeviceInfoTest : public MediaAppTest {
  protected:
    std::optional<SVPairedDevice> currentDeviceInfo(const std::optional<std::string>& legacy = std::nullopt,
                                                    uint64_t* error = nullptr) {
        auto m = message(kSVTavelGetCurrentDeviceInfoMessage);
        if (legacy) m.set(kSVTavelPairedExternalDeviceIDKey, platform::tavel::Object::string(*legacy));
        auto reply = request(m);
        if (error) *error = reply.getUInt64(kSVTavelErrorCodeKey).value_or(0);
        const auto* data = reply.getData(kSVTavelPairedExternalDeviceKey);
        if (!data) return std::nullopt;
        return SVPairedDeviceCreateFromExternalRepresentation(*data);
    }
    std::string path() const { return root_("/var/mobile/Library/Sonivo/DeviceInfo.plist"); }
};

TEST_F(DeviceInfoTest, TheIdentifierIsMadeOnceExcludedFromBackupAndReplacedOnlyByAnEntitledClient) {
    platform::devprops::setAnswer(platform::devprops::kUserAssignedDeviceName, "Wrist");
    startDaemon();
    auto first = currentDeviceInfo();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->identifier);
    EXPECT_EQ(first->name, "Wrist");
    EXPECT_TRUE(first->pairingAllowed);
    EXPECT_EQ(python(kReadIdentifierFile, path()), *first->identifier + " uuid 1");

    // Asked again, the same identifier; the file is not written again.
    struct stat before = statOf(path());
    EXPECT_EQ(currentDeviceInfo()->identifier, first->identifier);
    EXPECT_EQ(statOf(path()).st_ino, before.st_ino);

    // Without the entitlement a client cannot replace it; a value that is no identifier is refused.
    uint64_t error = 0;
    EXPECT_FALSE(currentDeviceInfo(std::string("legacy-1"), &error));
    EXPECT_EQ(error, kSVErrorCodeNotEntitled);
    auto bad = message(kSVTavelGetCurrentDeviceInfoMessage);
    bad.set(kSVTavelPairedExternalDeviceIDKey, platform::tavel::Object::uint64(5));
    EXPECT_EQ(request(bad).getUInt64(kSVTavelErrorCodeKey), kSVErrorCodeInvalidArgument);
    bad.set(kSVTavelPairedExternalDeviceIDKey, platform::tavel::Object::string(""));
    EXPECT_EQ(request(bad).getUInt64(kSVTavelErrorCodeKey), kSVErrorCodeInvalidArgument);
    EXPECT_EQ(python(kReadIdentifier, path()), *first->identifier);

    registerClient("com.example.remote",
                   "<key>com.zelko.sonivod.device-identity</key><true/>");
    auto c = client();
    std::string reply = ask(*c, "3854 SVTAVEL_PAIRED_EXTERNAL_DEVICE_ID=s:legacy-1");
    EXPECT_NE(reply.find("device=legacy-1|Wrist|pairing=1"), std::string::npos) << reply;
    EXPECT_EQ(python(kReadIdentifier, path()), "legacy-1");
    EXPECT_NE(log().find("DeviceID already exists but replacing with legacy " + *first->identifier + " -> legacy-1"),
              std::string::npos);
    // The same identifier again leaves the file alone.
    before = statOf(path());
    reply = ask(*c, "3854 SVTAVEL_PAIRED_EXTERNAL_DEVICE_ID=s:legacy-1");
    EXPECT_NE(reply.find("device=legacy-1|"), std::string::npos) << reply;
    EXPECT_EQ(statOf(path()).st_ino, before.st_ino);
}

TEST_F(DeviceInfoTest, AFirstRequestWithALegacyIdentifierCreatesTheFileWithIt) {
    registerClient("com.example.remote", "<key>com.zelko.sonivod.device-identity</key><true/>");
    startDaemon();
    auto c = client();
    std::string reply = ask(*c, "3854 SVTAVEL_PAIRED_EXTERNAL_DEVICE_ID=s:OLD-ID");
    EXPECT_NE(reply.find("device=OLD-ID|"), std::string::npos) << reply;
    EXPECT_EQ(python(kReadIdentifierFile, path()), "OLD-ID other 1");
}

TEST_F(DeviceInfoTest, NameChangesAndTheExplicitPairingRefusalReachEveryClient) {
    platform::devprops::setAnswer(platform::devprops::kUserAssignedDeviceName, "Before");
    startDaemon();
    auto c = client();
    ASSERT_FALSE(ask(*c, "3856").empty());  // registered with the daemon

    ASSERT_TRUE(platform::devprops::setAnswer(platform::devprops::kUserAssignedDeviceName, "After"));
    std::string note = c->expect("notify kSVDeviceInfoDidChangeNotification");
    EXPECT_NE(note.find("|After|pairing=1"), std::string::npos) << note;

    // Between unset and explicit yes pairing stays allowed: no change; explicit no is one.
    namespace mgmt = platform::management;
    ASSERT_TRUE(mgmt::setEffectiveBoolValue(mgmt::kAllowRemoteAppPairingSetting, mgmt::kBoolValueYes));
    ASSERT_TRUE(mgmt::setEffectiveBoolValue(mgmt::kAllowRemoteAppPairingSetting, mgmt::kBoolValueUnset));
    ASSERT_TRUE(mgmt::setEffectiveBoolValue(mgmt::kAllowRemoteAppPairingSetting, mgmt::kBoolValueNo));
    note = c->expect("notify kSVDeviceInfoDidChangeNotification");
    EXPECT_NE(note.find("|After|pairing=0"), std::string::npos) << note;
    // A later name change shows that nothing else was queued in between.
    ASSERT_TRUE(platform::devprops::setAnswer(platform::devprops::kUserAssignedDeviceName, "Last"));
    note = c->expect("notify kSVDeviceInfoDidChangeNotification");
    EXPECT_NE(note.find("|Last|pairing=0"), std::string::npos) << note;
}

TEST(DeviceNetworkID, TheFirstAddressThatIsThereIsTheDevicesNetworkIdentifier) {
    zelko::testing::ScratchRoot root;
    namespace devprops = platform::devprops;
    EXPECT_FALSE(SVDCopyDeviceNetworkID());
    devprops::setAnswer(devprops::kWifiAddress, "aa:bb");
    EXPECT_EQ(SVDCopyDeviceNetworkID(), "aa:bb");
    devprops::setAnswer(devprops::kWifiAddressData, platform::Value::data(std::string_view("cc:dd")));
    EXPECT_EQ(SVDCopyDeviceNetworkID(), "cc:dd");
    devprops::setAnswer(devprops::kEthernetMacAddress, "");  // empty counts as none
    EXPECT_EQ(SVDCopyDeviceNetworkID(), "cc:dd");
    devprops::setAnswer(devprops::kEthernetMacAddress, "ee:ff");
    EXPECT_EQ(SVDCopyDeviceNetworkID(), "ee:ff");
}

}  // namespace
}  // namespace sonivod_testing
