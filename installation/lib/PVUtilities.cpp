/*
 * Gathers helpers for URLs, UTF-8, plist values, hashing, crashes and property-list files, nearly
 * all of them free functions that can be called in any order. Conversions and loads answer with an
 * empty optional when the input does not fit, so callers must test the result before using it.
 * State that outlives a call is limited to three things: the high-usage holder count with its
 * flag, the crash buffer with its mutex, and the mutex that serialises Info.plist loads. Calls to
 * PVAssertHighResourceUsage and PVClearResourceAssertion must be paired, because the flag follows
 * the count.
 */
#include "installation/lib/PVUtilities.h"

#include <execinfo.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "installation/lib/PVLogging.h"
#include "platform/files/RegularFile.h"
#include "platform/launch/Launch.h"
#include "platform/plist/FileIO.h"
#include "platform/plist/PropertyList.h"

// A URL that is not a file URL gives an empty string, so callers cannot tell it from a file URL
// with an empty path.
std::string PVPathOfURL(const platform::URL& url) {
    return url.isFileURL() ? url.path() : std::string();
}

platform::URL PVFileURL(const std::string& path, bool isDirectory) {
    return platform::URL::fileURL(path, isDirectory);
}

bool PVIsFileURL(const platform::URL& url) {
    return !url.empty() && url.isFileURL();
}

// Decodes each sequence into a code point, since checking the byte patterns alone would let
// overlong forms and surrogates through. An empty string is valid.
bool PVIsValidUTF8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            // n is the number of continuation bytes still to come, and cp starts with the payload
            // bits of the lead byte. For C3 A9, n is 1 and cp starts at 3; the second byte makes
            // it 3 * 64 + 0x29 = 0xE9.
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            // A continuation byte in lead position, or a lead byte of F8 and above, ends up here.
            return false;
        }
        // i + n is the index of the last continuation byte, so a sequence cut off by the end of
        // the string fails before s[i + k] is read.
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = cp << 6 | (cc & 0x3F);
        }
        // The minimum for each length rejects overlong forms: C0 80 decodes to 0, which is below
        // 0x80. The last two tests reject values beyond Unicode and the UTF-16 surrogates.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

std::optional<std::string> PVStringifyObject(const platform::Value* object) {
    // A missing object and an explicit null value are treated alike.
    if (object == nullptr || object->isNull()) return std::nullopt;
    if (const std::string* s = object->asString()) return *s;
    return object->description();
}

namespace {
// Signed and unsigned integers are matched as one kind, so a caller asking for Int is not refused
// a number that happens to be stored as UInt.
bool isKind(const platform::Value& v, platform::Value::Kind kind) {
    using K = platform::Value::Kind;
    if (kind == K::Int || kind == K::UInt) return v.isInteger();
    return v.kind() == kind;
}
}  // namespace

bool PVArrayContainsOnlyClass(const platform::Value::Array& array, platform::Value::Kind kind) {
    for (const platform::Value& v : array)
        if (!isKind(v, kind)) return false;
    return true;
}

bool PVBooleanValue(const platform::Value* object, bool defaultValue) {
    // The typed accessors are tried in turn and the first that yields a value decides. A string
    // matches none of them, so even "1" gives the default.
    if (object == nullptr) return defaultValue;
    if (auto b = object->asBool()) return *b;
    if (auto i = object->asInt()) return *i != 0;
    if (auto u = object->asUInt()) return *u != 0;
    if (object->kind() == platform::Value::Kind::Real) return *object->asDouble() != 0;
    return defaultValue;
}

std::optional<int64_t> PVIntegerValue(const platform::Value& object) {
    if (auto i = object.asInt()) return *i;
    if (auto u = object.asUInt()) return static_cast<int64_t>(*u);
    // The range test must come before the cast, because converting a double that does not fit is
    // undefined behaviour. It is written as a negated conjunction because NaN fails both
    // comparisons. A value such as -2.7 becomes -2.
    if (object.kind() == platform::Value::Kind::Real) {
        double d = *object.asDouble();
        if (!(d > -9.2e18 && d < 9.2e18)) return std::nullopt;  // NaN or out of range
        return static_cast<int64_t>(d);
    }
    if (const std::string* s = object.asString()) {
        const char* p = s->c_str();
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
        // A digit is required after the optional sign, since strtoll returns 0 for text without a
        // number and that would look like a real zero.
        const char* digits = (*p == '+' || *p == '-') ? p + 1 : p;
        if (*digits < '0' || *digits > '9') return std::nullopt;
        // strtoll sets errno on overflow but does not clear it on success, so a leftover ERANGE
        // would otherwise reject a good number.
        errno = 0;
        // Parsing starts at p, not digits, to keep the sign, and stops at the first non-digit: "
        // -42px" gives -42.
        long long v = std::strtoll(p, nullptr, 10);
        if (errno == ERANGE) return std::nullopt;
        return v;
    }
    return std::nullopt;
}

std::optional<platform::Value::Array> PVArrayifyThing(const platform::Value* object,
                                                      platform::Value::Kind kind) {
    if (object == nullptr) return std::nullopt;
    if (const platform::Value::Array* a = object->asArray()) {
        // One element of another kind refuses the whole array: [1, "a"] asked for as Int gives
        // nothing, not [1].
        if (!PVArrayContainsOnlyClass(*a, kind)) return std::nullopt;
        return *a;
    }
    if (const platform::Value::Array* s = object->asSet()) {
        if (!PVArrayContainsOnlyClass(*s, kind)) return std::nullopt;
        return *s;
    }
    // Reached only for an object that is neither array nor set, so asking for kind Array never
    // wraps an array inside another one.
    if (isKind(*object, kind)) return platform::Value::Array{*object};
    return std::nullopt;
}

namespace {
std::atomic<int> gResourceHolders{0};
std::atomic<bool> gMonitorSuspended{false};
}  // namespace

// Linux has no per-process CPU-usage monitor that kills busy processes; the holder count and
// the monitor state are kept so that heavy work brackets itself the same way.
void PVAssertHighResourceUsage() {
    // fetch_add returns the count before the addition, so only the step from 0 to 1 sets the flag;
    // nested holders just raise the count.
    if (gResourceHolders.fetch_add(1, std::memory_order_seq_cst) == 0) gMonitorSuspended.store(true);
}

void PVClearResourceAssertion() {
    // The previous value 1 marks the last holder leaving. After two asserts and one clear the
    // count is 1 and the monitor stays suspended.
    if (gResourceHolders.fetch_sub(1, std::memory_order_seq_cst) == 1) gMonitorSuspended.store(false);
}

bool PVCPUUsageMonitorIsSuspended() {
    return gMonitorSuspended.load();
}

// Reads the file in chunks of at most 64 KiB, so memory use does not grow with file size. ok turns
// true only once hashing starts and is reset by a read failure, which keeps an incomplete digest
// from being returned.
std::optional<std::string> PVCreateSHA256Digest(const platform::URL& url) {
    const std::string path = PVPathOfURL(url);
    const char* p = path.c_str();
    bool ok = false;
    unsigned char digest[32];
    platform::files::FileError why;
    int fd = platform::files::openRegularFile(path, 0, &why);
    if (fd < 0) {
        PVLOG_ERROR("failed to open %s : %s", p, why.reason.c_str());
    } else {
        struct stat st;
        if (fstat(fd, &st) != 0) {
            PVLOG_ERROR("failed to stat %s : %s", p, strerror(errno));
        } else {
            size_t bufferSize = size_t(std::min<off_t>(st.st_size, 65536));
            std::vector<unsigned char> buffer;
            try {
                // An empty file still gets a one-byte buffer, because an empty vector is the sign
                // below that allocation failed. Its digest is then that of zero bytes.
                buffer.resize(std::max<size_t>(bufferSize, 1));
            } catch (const std::bad_alloc&) {
                PVLOG_ERROR("malloc failed for %ld bytes: %s", long(bufferSize), strerror(ENOMEM));
            }
            if (!buffer.empty()) {
                EVP_MD_CTX* ctx = EVP_MD_CTX_new();
                EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
                off_t done = 0;
                ok = true;
                // The size from fstat bounds the loop, so bytes appended later are not hashed.
                // With full reads, a file of 150000 bytes takes chunks of 65536, 65536 and 18928.
                while (done < st.st_size) {
                    size_t want = size_t(std::min<off_t>(off_t(bufferSize), st.st_size - done));
                    ssize_t n = read(fd, buffer.data(), want);
                    if (n < 0) {
                        // An interrupted read has consumed nothing, so it is simply repeated.
                        if (errno == EINTR) continue;
                        PVLOG_ERROR("read failed for %s : %s", p, strerror(errno));
                        ok = false;
                        break;
                    }
                    // End of file before the expected size means the file shrank while being read,
                    // and the digest is abandoned.
                    if (n == 0) {
                        PVLOG_ERROR("read failed for %s, got %lld bytes", p, (long long)done);
                        ok = false;
                        break;
                    }
                    EVP_DigestUpdate(ctx, buffer.data(), size_t(n));
                    done += n;
                }
                unsigned int len = 0;
                // Runs after a failed read too, so that the context is released on both paths; ok
                // decides whether the result counts.
                EVP_DigestFinal_ex(ctx, digest, &len);
                EVP_MD_CTX_free(ctx);
            }
        }
        close(fd);
    }
    if (!ok) {
        PVLOG_ERROR("Failed to read %s : %s", p, strerror(errno));
        return std::nullopt;
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        // High half first: byte 0xAF becomes "af".
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::string PVCrashTextForException(const std::exception& exception) {
    std::string text = "** INTERNAL ERROR: Uncaught Exception **\nException: ";
    char name[64] = {0};
    if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0] != '\0')
        text += std::string("<") + name + "> ";
    // std::exception is polymorphic, so typeid names the thrown object's dynamic type, in the
    // implementation's own spelling.
    const char* typeName = typeid(exception).name();
    if (typeName && *typeName) text += std::string(typeName) + ": ";
    const char* reason = exception.what();
    if (reason && *reason) text += reason;
    text += "\nStack:\n";
    void* frames[64];
    int n = backtrace(frames, 64);
    // The strings and the pointer array share one allocation, so a single free releases them all.
    // On failure the result is null, which the loop condition checks and free accepts.
    char** symbols = backtrace_symbols(frames, n);
    for (int i = 0; symbols && i < n; ++i) {
        if (i) text += "\n";
        text += symbols[i];
    }
    free(symbols);
    return text;
}

namespace {
std::mutex gCrashMutex;
// The crash report's annotation: kept in a fixed place so that a core dump holds it.
char gCrashAnnotation[8192];
}  // namespace

void PVCrashOnException(const std::exception& exception) {
    std::string text = PVCrashTextForException(exception);
    gCrashMutex.lock();  // never released: a second crashing thread waits here until the end
    // snprintf cuts longer text at 8191 bytes and always terminates it, so the log and stderr get
    // the same shortened text.
    snprintf(gCrashAnnotation, sizeof gCrashAnnotation, "%s", text.c_str());
    PVLOG_ERROR("%s", gCrashAnnotation);
    fprintf(stderr, "%s\n", gCrashAnnotation);
    abort();
}

// Takes the bytes as they are, embedded zero bytes included, with no UTF-8 check; the overload
// without a length stops at the first zero byte.
std::string PVStringWithFileSystemRepresentation(const char* bytes, size_t length) {
    return std::string(bytes, length);
}

std::string PVStringWithFileSystemRepresentation(const char* bytes) {
    return bytes ? std::string(bytes) : std::string();
}

// Compares whole components, so "a/../b" matches while "a..b" and "..." do not.
bool containsDotDotPathComponents(std::string_view path) {
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        // The last component has no slash after it; ending it at size() makes i exceed size() next
        // and stops the loop.
        if (j == std::string_view::npos) j = path.size();
        if (path.substr(i, j - i) == "..") return true;
        i = j + 1;
    }
    return false;
}

namespace {
std::mutex gInfoPlistMutex;
}

std::optional<platform::Value> PVLoadInfoPlist(const platform::URL& bundleURL,
                                               const std::set<std::string>* keys) {
    const platform::URL infoURL = bundleURL.appendingPathComponent("Info.plist");
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link passes this test and fails later as
    // an unreadable file. A missing file is logged at debug level only.
    if (lstat(infoURL.path().c_str(), &st) != 0) {
        PVLOG_DEBUG("Missing Info.plist at %s", bundleURL.path().c_str());
        return std::nullopt;
    }
    std::lock_guard<std::mutex> lock(gInfoPlistMutex);
    platform::Value bundlePath(bundleURL.path());
    // The bundle cannot be opened at all when its Info.plist cannot be read.
    std::optional<std::string> bytes = platform::plist::readWholeFile(infoURL.path());
    if (!bytes) {
        PVLOG_ERROR("Failed to create QMBundle from URL %@", &bundlePath);
        return std::nullopt;
    }
    std::optional<platform::Value> info = platform::plist::parse(*bytes);
    if (keys) {
        if (!info) {
            platform::Value::Array names(keys->begin(), keys->end());
            platform::Value keyList(std::move(names));
            PVLOG_ERROR("Failed to get filtered Info.plist with keys %@ from bundle %@", &keyList,
                        &bundlePath);
            return std::nullopt;
        }
        if (!info->isDictionary()) {
            platform::Value type(platform::Value::kindName(info->kind()));
            PVLOG_ERROR(
                "Object returned from _QMBundleCreateFilteredInfoPlist was not a dictionary, was type %@",
                &type);
            return std::nullopt;
        }
        platform::Value::Dictionary filtered;
        // Requested keys that the plist lacks are left out, so the result can be an empty
        // dictionary.
        for (const std::string& k : *keys)
            if (const platform::Value* v = info->get(k)) filtered[k] = *v;
        return platform::Value(std::move(filtered));
    }
    if (!info || !info->isDictionary()) {
        PVLOG_ERROR("QMBundleGetInfoDictionary failed for bundle %@", &bundlePath);
        return std::nullopt;
    }
    info->removeValue("QMBundleInfoPlistURL");
    return info;
}

std::optional<platform::Value> PV_dictionaryWithContentsOfURL(const platform::URL& url,
                                                              platform::Error* error) {
    platform::Error readError;
    std::optional<std::string> bytes = platform::plist::readWholeFile(url.path(), &readError);
    if (!bytes) {
        if (error) *error = std::move(readError);
        return std::nullopt;
    }
    std::optional<platform::Value> v = platform::plist::parse(*bytes);
    // Bytes that do not parse and a root that is not a dictionary share one validation error; a
    // read failure keeps its own error.
    if (!v || !v->isDictionary()) {
        if (error)
            *error = platform::Error(platform::Error::kGeneralDomain, platform::Error::kValidationError);
        return std::nullopt;
    }
    return v;
}

bool PV_writeToURL(const platform::Value& dictionary, const platform::URL& url, PVPropertyListFormat format,
                   int options, platform::Error* error) {
    platform::Error e;
    // Serialising comes first, so a value that cannot be encoded leaves an existing file
    // untouched.
    std::optional<std::string> bytes =
        platform::plist::serialize(dictionary,
                                   format == PVPropertyListFormat::Binary ? platform::plist::Format::Binary
                                                                          : platform::plist::Format::XML,
                                   &e);
    if (!bytes) {
        if (error) *error = std::move(e);
        return false;
    }
    // Every write replaces the file as a whole; the platform's non-atomic write has no use here.
    (void)options;
    if (!platform::plist::writeFileAtomically(url.path(), *bytes, &e, 0644)) {
        if (error) *error = std::move(e);
        return false;
    }
    return true;
}

void PVRunTransactionalTask(const std::shared_ptr<platform::queue::Queue>& queue,
                            std::function<void()> block) {
    // Begun on the calling thread before the block is queued, which is what covers the wait. The
    // lambda's shared pointer keeps the transaction object alive until the block has run and end()
    // is called.
    std::shared_ptr<platform::launch::Transaction> transaction =
        platform::launch::Transaction::begin("PVRunTransactionalTask");
    queue->async([transaction, block = std::move(block)] {
        block();
        transaction->end();
    });
}
