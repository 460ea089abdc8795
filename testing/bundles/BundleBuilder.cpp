#include "testing/bundles/BundleBuilder.h"

#include "platform/paths/paths.h"
#include "platform/plist/FileIO.h"
#include "platform/plist/PropertyList.h"

using platform::Value;

namespace zelko::testing {

std::string BundleBuilder::make(const std::string& systemPath, const std::string& identifier,
                                const Value::Dictionary& info, const SliceSpec& slice) const {
    std::string dir = root_(systemPath);
    platform::paths::makeDirectories(dir, 0755);
    std::string name = systemPath.substr(systemPath.find_last_of('/') + 1);
    name = name.substr(0, name.find_last_of('.'));
    Value::Dictionary plist{{"QMBundleExecutable", Value(name)},
                            {"QMBundleVersion", Value("1.0")},
                            {"QMBundleName", Value(name)}};
    if (!identifier.empty()) plist["QMBundleIdentifier"] = Value(identifier);
    for (const auto& [k, v] : info) {
        if (v.isNull())
            plist.erase(k);
        else
            plist[k] = v;
    }
    platform::plist::writeFileAtomically(
        dir + "/Info.plist", *platform::plist::serialize(Value(plist), platform::plist::Format::XML));
    if (const std::string* exe =
            plist.count("QMBundleExecutable") ? plist["QMBundleExecutable"].asString() : nullptr)
        if (exe->find('/') == std::string::npos && !exe->empty())
            platform::plist::writeFileAtomically(dir + "/" + *exe, buildSlice(slice), nullptr, 0755);
    return dir;
}

std::string BundleBuilder::makeExtension(const std::string& parent, const std::string& name,
                                         const std::string& identifier, const std::string& point,
                                         const Value::Dictionary& info, const Value::Dictionary& attributes,
                                         const std::string& subdirectory, bool registerPoint) const {
    Value::Dictionary jx{{"JXExtensionPointIdentifier", Value(point)},
                         {"JXExtensionPrincipalClass", Value("Principal")}};
    if (!attributes.empty()) jx["JXExtensionAttributes"] = Value(attributes);
    Value::Dictionary all{{"JXExtension", Value(jx)}};
    for (const auto& [k, v] : info) all[k] = v;
    if (registerPoint) registerExtensionPoint(point);
    return make(parent + "/" + subdirectory + "/" + name + ".appex", identifier, all);
}

void BundleBuilder::writeRawInfoPlist(const std::string& systemPath, const std::string& bytes) const {
    platform::plist::writeFileAtomically(root_(systemPath) + "/Info.plist", bytes);
}

void BundleBuilder::registerExtensionPoint(const std::string& point,
                                           const Value::Dictionary& defaults) const {
    std::string file = root_("/System/Library/Extensions/ExtensionPoints.plist");
    platform::paths::makeDirectories(file.substr(0, file.find_last_of('/')), 0755);
    Value::Dictionary registry;
    if (auto v = platform::plist::readFile(file); v && v->isDictionary()) registry = *v->asDictionary();
    if (registry.count(point) && defaults.empty()) return;
    registry[point] = Value(defaults);
    platform::plist::writeFileAtomically(
        file, *platform::plist::serialize(Value(registry), platform::plist::Format::XML));
}

bool BundleBuilder::sign(const std::string& systemPath, const std::string& identifier,
                         const std::optional<Value>& entitlements,
                         const platform::codesign::SigningIdentity* identity, const std::string& team) const {
    platform::codesign::SignOptions options;
    options.identifier = identifier;
    options.team = team;
    options.entitlements = entitlements;
    options.adHoc = identity == nullptr;
    std::string why;
    return platform::codesign::signBundle(root_(systemPath), options, identity, &why);
}

}  // namespace zelko::testing
