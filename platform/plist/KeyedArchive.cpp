/*
 * Converts value graphs to and from keyed archives: a flat `$objects` table whose entries refer to
 * each other by index, plus a `$top` dictionary of named entry points. Archiver walks the graph
 * depth first and gives values table slots as it meets them; Unarchiver follows the references
 * back from `$top`, decoding an object once and reusing the result. Index 0 stands for null on
 * both sides. The free functions at the end wrap these two classes, adding the byte encoding and
 * the convention of a single root entry.
 */
#include "platform/plist/KeyedArchive.h"

#include <algorithm>
#include <deque>
#include <unordered_map>

#include "platform/plist/Codecs.h"

namespace platform::plist {

namespace {

constexpr std::string_view kArchiverName = "ZKKeyedArchiver";
constexpr int64_t kArchiveVersion = 100000;
constexpr std::string_view kNull = "$null";
constexpr std::string_view kBaseClass = "ZKObject";

constexpr std::string_view kArrayClass = "ZKArray";
constexpr std::string_view kSetClass = "ZKSet";
constexpr std::string_view kDictionaryClass = "ZKDictionary";
constexpr std::string_view kDateClass = "ZKDate";
constexpr std::string_view kUUIDClass = "ZKUUID";
constexpr std::string_view kURLClass = "ZKURL";
constexpr std::string_view kErrorClass = "ZKError";

constexpr std::string_view kObjectsKey = "ZK.objects";
constexpr std::string_view kKeysKey = "ZK.keys";
constexpr std::string_view kTimeKey = "ZK.time";
constexpr std::string_view kUUIDBytesKey = "ZK.uuidbytes";
constexpr std::string_view kBaseKey = "ZK.base";
constexpr std::string_view kRelativeKey = "ZK.relative";
constexpr std::string_view kDomainKey = "ZKDomain";
constexpr std::string_view kCodeKey = "ZKCode";
constexpr std::string_view kUserInfoKey = "ZKUserInfo";

// Builds a reference to table entry `n`, in the form that codec::uidValue() reads back.
Value uid(uint64_t n) {
    return Value::dictionary({{std::string(codec::kUIDKey), Value(n)}});
}

// Fields of these kinds sit directly in their owner's dictionary. Members of arrays, sets and
// plain dictionaries do not pass through this test, so a number in an array still gets a table
// slot.
bool storedInline(const Value& v) {
    return v.isBool() || v.isNumber();
}

// Builds the table while it recurses. An index stays valid once handed out, because objects_ only
// grows until archive() moves it into the result; that move also limits an instance to one
// archive() call. For {"x": ["a", "a"]} the table holds the null marker at 0, the array at 1, "a"
// at 2 and the array's class at 3, and `$top` maps x to reference 1.
class Archiver {
  public:
    explicit Archiver(Error* error) : error_(error) { objects_.push_back(Value(kNull)); }

    std::optional<Value> archive(const Value::Dictionary& top) {
        Value::Dictionary encodedTop;
        if (!fields(top, 0, encodedTop)) return std::nullopt;
        return Value::dictionary({{"$archiver", Value(kArchiverName)},
                                  {"$version", Value(kArchiveVersion)},
                                  {"$top", Value(std::move(encodedTop))},
                                  {"$objects", Value(std::move(objects_))}});
    }

  private:
    bool failed(std::string message) {
        codec::fail(error_, Error::kCoderInvalidValue, std::move(message));
        return false;
    }

    // Encodes the fields of one object (or of the top level) into `out`.
    bool fields(const Value::Dictionary& in, size_t depth, Value::Dictionary& out) {
        for (const auto& [k, v] : in) {
            // Unarchiver::fields() drops nulls as well, so a null field and an absent one read
            // back alike.
            if (v.isNull()) continue;
            if (storedInline(v)) {
                out.insert_or_assign(k, v);
                continue;
            }
            uint64_t ref;
            if (!encode(v, depth + 1, ref)) return false;
            out.insert_or_assign(k, uid(ref));
        }
        return true;
    }

    // The first object of a class adds the class description, and later objects of that class
    // reuse its index.
    uint64_t classRef(std::string_view name) {
        if (auto it = classes_.find(std::string(name)); it != classes_.end()) return it->second;
        uint64_t ref = add(Value::dictionary(
            {{"$classname", Value(name)}, {"$classes", Value::array({Value(name), Value(kBaseClass)})}}));
        classes_.emplace(std::string(name), ref);
        return ref;
    }

    uint64_t add(Value v) {
        objects_.push_back(std::move(v));
        return objects_.size() - 1;
    }

    // Null members become reference 0 instead of being dropped, so the member count and positions
    // are kept.
    bool refs(const Value::Array& items, size_t depth, Value::Array& out) {
        out.reserve(items.size());
        for (const auto& item : items) {
            uint64_t r;
            if (!encode(item, depth + 1, r)) return false;
            out.push_back(uid(r));
        }
        return true;
    }

    // Reserves a slot first so that an object precedes its members, as readers expect.
    bool container(std::string_view cls, Value::Dictionary body, uint64_t& ref) {
        // classRef() may append to objects_ and make it reallocate, so the slot is looked up by
        // index only after that call. `ref` must already be a reserved slot.
        body.insert_or_assign(std::string(kArchiveClassKey), uid(classRef(cls)));
        objects_[ref] = Value(std::move(body));
        return true;
    }

    bool encode(const Value& v, size_t depth, uint64_t& ref) {
        if (depth > kMaxDepth) return failed("Object graph is nested too deeply to archive");
        // Containers shared in memory are archived once, as one object with several references.
        if (v.isArray() || v.isSet() || v.isDictionary()) {
            // objects_.size() is the index this container is about to get. That holds only because
            // each container case below calls add() before it encodes anything else; adding
            // another entry first would make later references hit the wrong slot. Sharing goes by
            // storage, so equal containers with separate storage become separate objects.
            auto [it, inserted] = shared_.emplace(v.storageIdentity(), objects_.size());
            if (!inserted) {
                ref = it->second;
                return true;
            }
        }
        switch (v.kind()) {
            case Value::Kind::Null:
                ref = 0;
                return true;
            case Value::Kind::String: {
                // Strings are merged by content, so a text used both as a key and as a value takes
                // one slot.
                if (auto it = strings_.find(*v.asString()); it != strings_.end()) {
                    ref = it->second;
                    return true;
                }
                ref = add(v);
                strings_.emplace(*v.asString(), ref);
                return true;
            }
            case Value::Kind::Data:
            case Value::Kind::Bool:
            case Value::Kind::Int:
            case Value::Kind::UInt:
            case Value::Kind::Real:
                // These kinds are stored as they are, without a class, and are not merged: the
                // number 5 twice in an array takes two slots.
                ref = add(v);
                return true;
            case Value::Kind::Date:
                ref = add(Value());
                return container(kDateClass,
                                 {{std::string(kTimeKey), Value(v.asDate()->secondsSinceReference)}}, ref);
            case Value::Kind::UUID: {
                const UUID::Bytes b = v.asUUID()->bytes();
                ref = add(Value());
                return container(kUUIDClass, {{std::string(kUUIDBytesKey), Value::data(b.data(), b.size())}},
                                 ref);
            }
            case Value::Kind::URL: {
                ref = add(Value());
                uint64_t text;
                if (!encode(Value(v.asURL()->string()), depth + 1, text)) return false;
                // The whole URL string goes into the relative part, and the base is the null
                // reference 0.
                return container(kURLClass,
                                 {{std::string(kBaseKey), uid(0)}, {std::string(kRelativeKey), uid(text)}},
                                 ref);
            }
            case Value::Kind::Array:
            case Value::Kind::Set: {
                ref = add(Value());
                Value::Array r;
                if (!refs(v.isArray() ? *v.asArray() : *v.asSet(), depth, r)) return false;
                return container(v.isArray() ? kArrayClass : kSetClass,
                                 {{std::string(kObjectsKey), Value(std::move(r))}}, ref);
            }
            case Value::Kind::Dictionary: {
                ref = add(Value());
                if (const std::string* cls = archiveClassName(v)) {
                    // The fields are copied so that the class marker can be taken out; container()
                    // then puts the class reference under the same key. `cls` points into `v`, not
                    // into the copy, so it survives the erase.
                    Value::Dictionary body, in = *v.asDictionary();
                    in.erase(in.find(kArchiveClassKey));
                    if (!fields(in, depth, body)) return false;
                    return container(*cls, std::move(body), ref);
                }
                Value::Array keys, values;
                // Keys and values are appended in step, so keys[i] belongs to values[i]. As the
                // first object, {"k": "k"} takes slot 1 and its text slot 2, and both lists hold
                // reference 2.
                for (const auto& [k, item] : *v.asDictionary()) {
                    uint64_t kr, vr;
                    if (!encode(Value(k), depth + 1, kr) || !encode(item, depth + 1, vr)) return false;
                    keys.push_back(uid(kr));
                    values.push_back(uid(vr));
                }
                return container(kDictionaryClass,
                                 {{std::string(kKeysKey), Value(std::move(keys))},
                                  {std::string(kObjectsKey), Value(std::move(values))}},
                                 ref);
            }
            case Value::Kind::Error: {
                const Error& e = *v.asError();
                ref = add(Value());
                uint64_t domain, info;
                // Kept alive to the end, as shared_ identifies containers by their storage.
                keepAlive_.push_back(Value(e.userInfo()));
                if (!encode(Value(e.domain()), depth + 1, domain) ||
                    !encode(keepAlive_.back(), depth + 1, info))
                    return false;
                return container(kErrorClass,
                                 {{std::string(kDomainKey), uid(domain)},
                                  {std::string(kCodeKey), Value(e.code())},
                                  {std::string(kUserInfoKey), uid(info)}},
                                 ref);
            }
        }
        return failed("Value cannot be archived");
    }

    Error* error_;
    // Entry 0 is the null marker that the constructor puts in, so real objects start at index 1.
    Value::Array objects_;
    std::unordered_map<std::string, uint64_t> classes_;
    std::unordered_map<std::string, uint64_t> strings_;
    // Maps storage addresses to slots. An address is meaningful only while its storage is alive;
    // if it were freed and reused during archiving, a new container would be mistaken for the old
    // one.
    std::unordered_map<const void*, uint64_t> shared_;
    std::deque<Value> keepAlive_;  // stable addresses while encode() recurses
};

// Decodes on demand, starting from `$top`. ref() is the gate to the table: it deals with null,
// range, reuse, cycles and depth, then calls decode(), which comes back to ref() for the members.
// The property list and the options are held by pointer and reference, so both must outlive the
// unarchive() call.
class Unarchiver {
  public:
    Unarchiver(const UnarchiveOptions& options, Error* error) : options_(options), error_(error) {}

    std::optional<Value::Dictionary> unarchive(const Value& plist) {
        const std::string* archiver = plist.getString("$archiver");
        objects_ = plist.getArray("$objects");
        const Value::Dictionary* top = plist.getDictionary("$top");
        if (!archiver || *archiver != kArchiverName || !objects_ || !top) {
            fail("Data is not a keyed archive");
            return std::nullopt;
        }
        cache_.resize(objects_->size());
        state_.assign(objects_->size(), 0);
        // An object counts itself as 1 and adds the sizes of its members. An array holding one
        // string twice has size 1 + 1 + 1 = 3, and an array holding that array twice has 1 + 3 + 3
        // = 7, although only three entries are expanded.
        sizes_.assign(objects_->size(), 1);
        // All references in `$top` add to this one total, so the limit covers the whole result and
        // not each named entry by itself.
        uint64_t total = 0;
        total_ = &total;
        Value::Dictionary out;
        if (!fields(*top, 0, out)) return std::nullopt;
        return out;
    }

  private:
    bool fail(std::string message) {
        codec::fail(error_, Error::kCoderReadCorrupt, std::move(message));
        return false;
    }

    bool fields(const Value::Dictionary& in, size_t depth, Value::Dictionary& out) {
        for (const auto& [k, v] : in) {
            if (k == kArchiveClassKey) continue;
            Value decoded;
            // A value that is not itself a reference is taken as it stands; references nested
            // inside it are not followed.
            if (auto r = codec::uidValue(v)) {
                if (!ref(*r, depth + 1, decoded)) return false;
            } else {
                decoded = v;
            }
            if (!decoded.isNull()) out.insert_or_assign(k, std::move(decoded));
        }
        return true;
    }

    // Adds an object's expanded size to the object being decoded around it.
    bool count(uint64_t size) {
        *total_ = std::min(*total_ + size, kMaxExpandedElements + 1);
        // The sum is capped at one above the limit, so it stays bounded however many sizes are
        // added, while a total exactly at the limit still passes.
        if (*total_ > kMaxExpandedElements)
            return fail("Keyed archive expands to more than " + std::to_string(kMaxExpandedElements) +
                        " objects");
        return true;
    }

    bool ref(uint64_t index, size_t depth, Value& out) {
        if (index == 0) return out = Value(), true;
        if (index >= objects_->size()) return fail("Keyed archive refers to an object that does not exist");
        // A finished object comes from the cache but is counted at full size again, because the
        // limit applies to the expanded result, not to the decoding work. Nothing recurses here,
        // so depth does not matter.
        if (state_[index] == 2) return out = cache_[index], count(sizes_[index]);
        // An array that lists its own index as a member arrives here on the second visit, with
        // state 1 set by the first.
        if (state_[index] == 1) return fail("Keyed archive contains a reference cycle");
        if (depth > kMaxDepth) return fail("Keyed archive is nested too deeply");
        state_[index] = 1;
        // During decode(), members add to this object's own entry in sizes_. The outer total is
        // put back before the result is examined, and the finished size is then added to it once.
        // The pointer stays valid because sizes_ is not resized while decoding.
        uint64_t* outer = total_;
        total_ = &sizes_[index];
        bool ok = decode((*objects_)[index], depth, out);
        total_ = outer;
        if (!ok) return false;
        state_[index] = 2;
        cache_[index] = out;
        return count(sizes_[index]);
    }

    // Each member must be a reference here, unlike in fields(), and nulls are kept. Entry i of the
    // result therefore matches entry i of the list, which the dictionary case needs to pair keys
    // with values.
    bool refArray(const Value& body, std::string_view key, size_t depth, Value::Array& out) {
        const Value::Array* a = body.getArray(key);
        if (!a) return fail("Keyed archive collection has no member list");
        out.reserve(a->size());
        for (const auto& item : *a) {
            auto r = codec::uidValue(item);
            if (!r) return fail("Keyed archive collection member is not a reference");
            Value v;
            if (!ref(*r, depth + 1, v)) return false;
            out.push_back(std::move(v));
        }
        return true;
    }

    // Accepts a member stored inline or by reference. The result points into `body` or into
    // `storage`, so the caller must keep both alive while using it. A decoded null yields a
    // pointer to a null value, not a null pointer.
    const Value* member(const Value& body, std::string_view key, size_t depth, Value& storage) {
        const Value* v = body.get(key);
        if (!v) return nullptr;
        if (auto r = codec::uidValue(*v)) {
            if (!ref(*r, depth + 1, storage)) return nullptr;
            return &storage;
        }
        return v;
    }

    bool decode(const Value& body, size_t depth, Value& out) {
        // Entries that are not dictionaries carry no class and stand for themselves. The null
        // marker is recognised here too, so it may also appear at an index other than 0.
        if (!body.isDictionary()) {
            if (body.isString() && *body.asString() == kNull) return out = Value(), true;
            out = body;
            return true;
        }
        // The class entry is read straight from the table without ref(), so it is neither decoded
        // nor counted. Index 0 is reserved for null and cannot name a class.
        auto clsRef = codec::uidValue(body[kArchiveClassKey]);
        if (!clsRef || *clsRef == 0 || *clsRef >= objects_->size())
            return fail("Keyed archive object has no class");
        const std::string* cls = (*objects_)[*clsRef].getString("$classname");
        if (!cls) return fail("Keyed archive object has a malformed class");

        if (*cls == kArrayClass || *cls == kSetClass) {
            Value::Array items;
            if (!refArray(body, kObjectsKey, depth, items)) return false;
            out = *cls == kArrayClass ? Value(std::move(items)) : Value::set(std::move(items));
            return true;
        }
        if (*cls == kDictionaryClass) {
            Value::Array keys, values;
            if (!refArray(body, kKeysKey, depth, keys) || !refArray(body, kObjectsKey, depth, values))
                return false;
            // The loop below indexes both lists by the number of keys, so the lengths must agree
            // first.
            if (keys.size() != values.size())
                return fail("Keyed archive dictionary has unequal keys and values");
            Value::Dictionary d;
            for (size_t i = 0; i < keys.size(); ++i) {
                if (!keys[i].isString()) return fail("Keyed archive dictionary key is not a string");
                // If a key occurs twice, the later value replaces the earlier one.
                d.insert_or_assign(*keys[i].asString(), std::move(values[i]));
            }
            out = Value(std::move(d));
            return true;
        }
        if (*cls == kDateClass) {
            auto t = body.getDouble(kTimeKey);
            if (!t) return fail("Keyed archive date has no time");
            out = Value(Date{*t});
            return true;
        }
        if (*cls == kUUIDClass) {
            const Value::Data* b = body.getData(kUUIDBytesKey);
            auto u = b ? UUID::fromBytes(b->data(), b->size()) : std::nullopt;
            if (!u) return fail("Keyed archive UUID does not hold 16 bytes");
            out = Value(*u);
            return true;
        }
        if (*cls == kURLClass) {
            Value storage, baseStorage;
            const Value* text = member(body, kRelativeKey, depth, storage);
            const Value* base = member(body, kBaseKey, depth, baseStorage);
            auto url = text && text->isString() ? URL::parse(*text->asString()) : std::nullopt;
            if (!url || (base && !base->isNull())) return fail("Keyed archive URL is not an absolute URL");
            out = Value(*url);
            return true;
        }
        if (*cls == kErrorClass) {
            Value domainStorage, infoStorage;
            const Value* domain = member(body, kDomainKey, depth, domainStorage);
            const Value* info = member(body, kUserInfoKey, depth, infoStorage);
            auto code = body.getInt(kCodeKey);
            // Domain and code are required, whereas absent or null user info becomes an empty
            // dictionary.
            if (!domain || !domain->isString() || !code || (info && !info->isDictionary() && !info->isNull()))
                return fail("Keyed archive error is malformed");
            out = Value(Error(*domain->asString(), *code,
                              info && info->isDictionary() ? *info->asDictionary() : Value::Dictionary{}));
            return true;
        }
        // The built-in classes have returned by now, so the list governs only the remaining names,
        // and an empty list admits every name. Checking before fields() means that the members of
        // a refused object are not decoded on its behalf.
        const auto& allowed = options_.allowedClasses;
        if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), *cls) == allowed.end())
            return fail("Keyed archive holds an object of the class " + *cls + ", which is not allowed here");
        Value::Dictionary f;
        if (!fields(*body.asDictionary(), depth, f)) return false;
        // The result carries its class name as a marker, so archiving it again takes the
        // custom-class path and writes the same name.
        out = archiveObject(*cls, std::move(f));
        return true;
    }

    const UnarchiveOptions& options_;
    Error* error_;
    const Value::Array* objects_ = nullptr;
    // An entry is meaningful only once the matching state_ is 2.
    std::vector<Value> cache_;
    std::vector<uint8_t> state_;   // 0 not decoded, 1 being decoded, 2 decoded
    std::vector<uint64_t> sizes_;  // expanded size of each decoded object
    // Points at the local total in unarchive() or at the sizes_ entry of the object being decoded.
    uint64_t* total_ = nullptr;
};

}  // namespace

// Represents an object of a named class as a dictionary with the name under kArchiveClassKey. A
// field already stored under that key is overwritten.
Value archiveObject(std::string_view className, Value::Dictionary fields) {
    fields.insert_or_assign(std::string(kArchiveClassKey), Value(className));
    return Value(std::move(fields));
}

// A null result makes Archiver treat a dictionary as a plain one, with key and value lists instead
// of named fields.
const std::string* archiveClassName(const Value& v) {
    return v.getString(kArchiveClassKey);
}

// A new Archiver for each call keeps slots, merged strings and storage addresses from carrying
// over between archives.
std::optional<Value> archiveTopLevel(const Value::Dictionary& top, Error* error) {
    return Archiver(error).archive(top);
}

std::optional<std::string> archivedTopLevelData(const Value::Dictionary& top, Error* error, Format format) {
    auto plist = archiveTopLevel(top, error);
    if (!plist) return std::nullopt;
    return serialize(*plist, format, error);
}

// Wraps the value as a single `$top` entry under the key that unarchive() looks up.
std::optional<std::string> archivedData(const Value& root, Error* error, Format format) {
    return archivedTopLevelData({{std::string(kArchiveRootKey), root}}, error, format);
}

std::optional<Value::Dictionary> unarchiveTopLevel(const Value& plist, Error* error,
                                                   const UnarchiveOptions& options) {
    return Unarchiver(options, error).unarchive(plist);
}

std::optional<Value::Dictionary> unarchiveTopLevelData(std::string_view bytes, Error* error,
                                                       const UnarchiveOptions& options) {
    // The parser's error is collected separately, so the caller gets kCoderReadCorrupt for
    // unreadable bytes and finds the parser's reason as the underlying error.
    Error parseError;
    auto plist = parse(bytes, &parseError);
    if (!plist) {
        codec::fail(error, Error::kCoderReadCorrupt, "Keyed archive is not a property list");
        if (error) {
            // Extends the user info that fail() has just set, so its message is kept beside the
            // underlying error.
            Value::Dictionary info = error->userInfo();
            info.insert_or_assign(Error::kUnderlyingErrorKey, Value(parseError));
            *error = Error(error->domain(), error->code(), std::move(info));
        }
        return std::nullopt;
    }
    return unarchiveTopLevel(*plist, error, options);
}

std::optional<Value> unarchive(std::string_view bytes, Error* error, const UnarchiveOptions& options) {
    auto top = unarchiveTopLevelData(bytes, error, options);
    if (!top) return std::nullopt;
    auto it = top->find(kArchiveRootKey);
    // A null root ends here as well, because null fields are left out of `$top`.
    if (it == top->end()) {
        codec::fail(error, Error::kCoderValueNotFound, "Keyed archive has no root object");
        return std::nullopt;
    }
    return it->second;
}

}  // namespace platform::plist
