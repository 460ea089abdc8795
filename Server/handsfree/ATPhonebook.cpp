/*
 * Answers +CSCS, +CPBS and +CPBR out of contact, call and own-number lists that an installable
 * provider supplies. Each command object parses its parameters when constructed, does its work in
 * execute against the link's ATSession, and formats the stored result in response, so the two must
 * run in that order. The session carries state from one command to the next: the selected
 * character set, the open list and a read cursor that lets consecutive +CPBR reads resume where
 * the last one stopped. Names pass through UTF-8 sanitizing, removal of quotes and control
 * characters, and finally the converter of the selected set. Without a provider, or with phonebook
 * sync off, the lists are empty rather than missing.
 */
#include "Server/handsfree/ATPhonebook.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>

#include "Server/core/SystemInfo.h"
#include "Server/handsfree/ATCommand.h"
#include "Server/managers/Device.h"
#include "Server/platform/LogCategories.h"

namespace {

platform::log::Log* pbLog() {
    return logHandle(LogCategory::Phonebook);
}

constexpr uint32_t kPhonebookServiceMask = 2;

// Not owned: whoever installs a provider keeps it alive while it is in use. Being atomic covers
// only the exchange of the pointer, not the provider's lifetime.
std::atomic<PhonebookProvider*> gProvider{nullptr};

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// The first `limit` characters (code points) of valid UTF-8 text.
std::string firstCharacters(const std::string& text, size_t limit) {
    // Continuation bytes (10xxxxxx) are skipped, so the count rises only on lead bytes and the cut
    // falls just before the first character too many. With limit 2, "aéb" (four bytes) reaches the
    // limit at byte 3 and returns the three bytes of "aé", never half of the é.
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (count++ == limit) return text.substr(0, i);
    }
    return text;
}

}  // namespace

// The values are single bits so that +CSCS can test them against a mask. The first row is no
// choice for a unit: its value 1 doubles as the "nothing matched" mark in the +CSCS command.
const CharacterSetName kCharacterSets[6] = {{1, ""},      {2, "GSM"},   {4, "ASCII"},
                                            {8, "8859-1"}, {16, "UCS2"}, {32, "UTF-8"}};

PhonebookProvider* getPhonebookProvider() {
    return gProvider.load();
}

void setPhonebookProvider(PhonebookProvider* provider) {
    gProvider.store(provider);
}

// ---- lists -----------------------------------------------------------------------------------

ContactRecord* PhonebookList::getEntry(uint32_t index, uint32_t properties, uint32_t flag) {
    // The cache grows to the count on demand and holds one slot per entry. The properties and flag
    // matter only when the record is created; a cached one is returned as it is. A creation that
    // yields null leaves the slot empty, so the next call tries again. The pointer stays valid
    // until releaseEntry for that index or the end of the list: growing the cache moves the owning
    // pointers, not the records.
    const uint32_t n = count();
    if (index >= n) return nullptr;
    if (cache_.size() < n) cache_.resize(n);
    if (!cache_[index]) cache_[index] = createEntry(index, properties, flag);
    return cache_[index].get();
}

void PhonebookList::releaseEntry(uint32_t index) {
    if (index < cache_.size()) cache_[index].reset();
}

// Decided once, at construction, so a later change of the sync setting needs a new source. When
// enabled_ is true device_ is known to be non-null, which openList relies on when it dereferences
// it.
PhonebookSource::PhonebookSource(Device* device)
    : device_(device),
      enabled_(device && SystemInfo::instance() && SystemInfo::instance()->isServiceSupported(kPhonebookServiceMask) &&
               device->isPhonebookSyncEnabled()) {}

std::unique_ptr<PhonebookList> PhonebookSource::openList(uint32_t type, uint32_t a, uint32_t b, uint32_t c,
                                                         uint32_t d, uint32_t e) {
    std::unique_ptr<PhonebookList> list;
    // Loaded once, so that the null check and the calls below see the same provider even if
    // another is installed meanwhile.
    PhonebookProvider* provider = getPhonebookProvider();
    if (enabled_ && provider) {
        // A type without a case here falls to the default and ends as the empty list, not as a
        // failure.
        switch (type) {
            case kAllContacts:
                list = provider->openContacts(-2, device_->getSyncFavorites(), a, b, c, e);
                break;
            case kGroupContacts:
                list = provider->openContacts(device_->getSyncGroupId(0), device_->getSyncFavorites(), a, b, c, e);
                break;
            case 3:
            case 4:
            case 5:
            case 7:
                // For recent calls b is the offset, d the end of the window and c the most to
                // fetch. The check b < d comes first because d - b is unsigned and would wrap. The
                // session passes b = 0, c = 65535 and d = 20, which asks the provider for min(20,
                // 65535) = 20 calls.
                if (device_->getSyncRecents() && b < d)
                    list = provider->openRecentCalls(type, b, static_cast<uint16_t>(std::min(d - b, c)));
                break;
            case kOwnNumbers:
                list = provider->openOwnNumbers();
                break;
            default:
                break;
        }
    }
    return list ? std::move(list) : std::make_unique<PhonebookList>();
}

std::unique_ptr<ContactRecord> PhonebookSource::getSpeedDialEntry(uint32_t index) {
    PhonebookProvider* provider = getPhonebookProvider();
    return enabled_ && provider ? provider->speedDialEntry(index) : nullptr;
}

// ---- the AT session --------------------------------------------------------------------------

namespace {

// The list type of each memory that can be opened; 0 for the others.
uint32_t listTypeOfMemory(uint32_t memory) {
    switch (memory) {
        case ATSession::kSM:
            return 9;
        case ATSession::kON:
            return PhonebookSource::kOwnNumbers;
        case ATSession::kME:
            return PhonebookSource::kGroupContacts;
        case ATSession::kDC:
            return 4;
        case ATSession::kMC:
            return 5;
        case ATSession::kRC:
            return 3;
        default:
            return 0;
    }
}

}  // namespace

void ATSession::resetCursor() {
    // Indices are 1-based, so the cursor at rest stands on the first number of the first contact.
    nextIndex_ = 1;
    entryIndex_ = 0;
    numberDepth_ = 0;
}

bool ATSession::open(Device* device, uint32_t memory) {
    // Selecting the memory that is already open only rewinds the cursor and keeps the list, cached
    // records included. Any other choice closes the old list before the new type is looked up, so
    // a refused memory leaves the session closed, and the next query falls back to kME through
    // openDefault.
    resetCursor();
    if (list_ && memory == memory_) return true;
    close();
    const uint32_t type = listTypeOfMemory(memory);
    if (type == 0) return false;
    // At most 20 recent calls; the contact list's fixed arguments.
    list_ = PhonebookSource(device).openList(type, 2, 0, 65535, 20, 1);
    // openList replaces a missing list with the empty one, so a memory with a list type opens even
    // when there is no provider and then reports zero entries.
    if (!list_) {
        platform::log::logError(pbLog(), "Failed to open AB");
        return false;
    }
    memory_ = memory;
    return true;
}

void ATSession::close() {
    // The list goes together with its memory number and cursor: a cursor kept from one list would
    // point at unrelated contacts in the next.
    list_.reset();
    memory_ = 0;
    resetCursor();
}

void ATSession::openDefault(Device* device) {
    if (!list_) open(device, kME);
}

uint32_t ATSession::currentMemory(Device* device) {
    openDefault(device);
    return memory_;
}

uint32_t ATSession::entryCount(Device* device) {
    // Opens the default memory if none is open, so asking for the count before any +CPBS still
    // gets an answer. The count is of list entries, one per contact.
    openDefault(device);
    uint32_t n = list_ ? list_->count() : 0;
    if (n > 1000 && device && startsWith(device->getName(), "MB PhoneSystem")) {
        platform::log::logDefault(pbLog(), "Restricting contacts to 1000 on kit matching \"MB PhoneSystem\"");
        n = 1000;
    }
    return n;
}

void ATSession::getRange(Device* device, uint32_t& first, uint32_t& last, uint32_t& numberLength,
                         uint32_t& textLength) {
    const uint32_t n = entryCount(device);
    // An empty list gives 0 to 0, which the +CPBR test answer recognizes by its last index of 0.
    first = n != 0 ? 1 : 0;
    last = n;
    numberLength = 50;
    textLength = 50;
}

// Numbers the phone numbers in passes: the first number of every contact, then every second
// number, and so on. If A has two numbers and B one, index 1 is A's first, 2 is B's, and 3 is A's
// second. On success the cursor stays on the match with nextIndex_ equal to index, so seeking the
// following index goes on from there. Index 0 matches nothing and returns false after the whole
// list has been walked.
bool ATSession::seek(uint32_t index) {
    if (!list_) return false;
    // The cursor only moves forward; an earlier index has to start over from the first contact.
    if (index < nextIndex_) resetCursor();
    for (bool firstPass = true;; firstPass = false) {
        bool anyAtDepth = false;
        const uint32_t n = list_->count();
        while (entryIndex_ < n) {
            ContactRecord* contact = list_->getEntry(entryIndex_, kContactProperties, 0);
            if (contact && contact->numbers.size() > numberDepth_) {
                anyAtDepth = true;
                if (index == nextIndex_) return true;
                ++nextIndex_;
            }
            // Records are dropped as the cursor leaves them, so walking a long list does not keep
            // all its contacts in memory.
            list_->releaseEntry(entryIndex_);
            ++entryIndex_;
        }
        // A pass resumed mid-list may see no number at its depth; a whole pass that sees none
        // means the index lies past the last number.
        if (!anyAtDepth && !firstPass) return false;
        // Next pass: back to the first contact, one number deeper. nextIndex_ carries on, since
        // indices run through all passes.
        entryIndex_ = 0;
        ++numberDepth_;
    }
}

// Appends what it finds and stops at the first index that does not exist, so a range reaching past
// the end yields a shorter result, not an error. With three numbers stored, reading 2 to 10 gives
// the entries 2 and 3.
void ATSession::readEntries(Device*, uint32_t first, uint32_t last, std::vector<PhonebookEntry>& out) {
    if (!list_) return;
    // The counter is 64 bits wide so that the loop still ends when last is the largest 32-bit
    // value.
    for (uint64_t i = first; i <= last; ++i) {
        const uint32_t index = static_cast<uint32_t>(i);
        if (!seek(index)) {
            platform::log::logDefault(pbLog(),
                                      "Could not find entry for index #%u (curEntryIndex=%u, curNumberDepth=%zu)",
                                      index, entryIndex_, static_cast<size_t>(numberDepth_));
            break;
        }
        // Normally the record that seek has just cached, since seek returns without releasing the
        // one it stops on.
        ContactRecord* contact = list_->getEntry(entryIndex_, kContactProperties, 1);
        if (!contact || contact->numbers.size() <= numberDepth_) break;
        const PhoneNumberRecord& record = contact->numbers[numberDepth_];
        PhonebookEntry entry;
        entry.index = index;
        entry.number = record.number;
        // Only a leading "+" makes a number international. The +CPBR answer turns this into type
        // 145, and a national number into 129.
        entry.type = startsWith(record.number, "+") ? PhonebookEntry::kInternational : PhonebookEntry::kNational;
        switch (record.labelKind) {
            case 1:
            case 2:
                entry.label = 1;
                break;
            case 3:
                entry.label = 2;
                break;
            case 4:
                entry.label = 3;
                break;
            default:
                entry.label = 0;
        }
        std::string text = contact->name;
        // The custom label is added only to a contact that has a name: "Ann" with the label
        // "Cabin" becomes "Ann (Cabin)", while a nameless contact stays empty.
        if (!contact->name.empty() && !record.customLabel.empty()) text += " (" + record.customLabel + ")";
        // Contact names are the user's data: private.
        platform::log::logDebug(pbLog(), "Found index #%u (\"%{private}s\") at entry <%u,%zu>", index, text.c_str(),
                                entryIndex_, static_cast<size_t>(numberDepth_));
        // Sanitized before it is cut, because firstCharacters counts lead bytes and needs valid
        // UTF-8.
        entry.text = firstCharacters(sanitizeUTF8(text), PhonebookEntry::kMaxTextCharacters);
        out.push_back(std::move(entry));
        // Releasing destroys the record that contact and record refer to, so it has to come after
        // everything has been copied into the entry. The cursor stays here, and the next seek
        // creates the record again if it needs it.
        list_->releaseEntry(entryIndex_);
    }
}

// ---- character sets --------------------------------------------------------------------------

std::unique_ptr<TextConverter> charsetConverterForDevice(Device* device, const ATSession& session) {
    const uint32_t set = session.characterSet;
    std::unique_ptr<TextConverter> converter;
    switch (set) {
        case 1:
        case 4:
            return TextConverter::create(TextConverter::kASCII);
        case 2:
            return TextConverter::create(TextConverter::kGSM);
        case 8:
            return TextConverter::create(TextConverter::kLatin1);
        case 16:
            converter = TextConverter::create(TextConverter::kUTF16BE);
            converter->hexOutput = true;
            return converter;
        case 32: {
            converter = TextConverter::create(TextConverter::kUTF8);
            DeviceDefaults defaults;
            converter->hexOutput = device && device->getDeviceDefaults(defaults) && defaults.flag(9);
            return converter;
        }
        default:
            platform::log::logError(pbLog(), "Invalid Phonebook character set.");
            return nullptr;
    }
}

std::string convertTextForDevice(const std::string& text, Device* device, const ATSession& session,
                                 size_t maxOutput) {
    if (text.empty()) return {};
    std::unique_ptr<TextConverter> converter = charsetConverterForDevice(device, session);
    if (!converter) return {};
    // In hexadecimal each output byte takes two digits, so the limit is halved: a maxOutput of 128
    // lets the converter produce 64. A maxOutput of 0 sets no limit.
    if (maxOutput != 0) converter->maximumLength = static_cast<uint32_t>(converter->hexOutput ? maxOutput / 2 : maxOutput);
    return converter->convert(sanitizeUTF8(text)).value_or(std::string());
}

std::string cleanPhonebookText(const std::string& text) {
    // Sanitizing first lets the loop work on bytes: in valid UTF-8 each byte of a multi-byte
    // character is 0x80 or above, so none can pass for a quote or a C0 control. It also guarantees
    // that C2 is followed by its continuation byte. C2 85 is dropped as a pair, while C2 A9 is
    // kept.
    const std::string valid = sanitizeUTF8(text);
    std::string out;
    out.reserve(valid.size());
    for (size_t i = 0; i < valid.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(valid[i]);
        if (c == '"' || c < 0x20 || c == 0x7F) continue;
        // U+0080 to U+009F (C1 controls) are C2 80 to C2 9F.
        if (c == 0xC2 && i + 1 < valid.size()) {
            const unsigned char next = static_cast<unsigned char>(valid[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                ++i;
                continue;
            }
        }
        out.push_back(valid[i]);
    }
    return out;
}

// ---- the commands ----------------------------------------------------------------------------

namespace {

constexpr uint32_t kCSCS = 4;
constexpr uint32_t kCPBS = 13;
constexpr uint32_t kCPBR = 14;
// The five sets a unit may select.
constexpr uint32_t kSelectableSets = 0x3E;
// The most indices one +CPBR may read, less one.
constexpr uint32_t kMaxReadSpan = 51;

bool phonebookSupported() {
    SystemInfo* info = SystemInfo::instance();
    return info && info->isServiceSupported(kPhonebookServiceMask);
}

std::string quoted(const char* text) {
    return std::string("\"") + text + "\"";
}

class ATCommandCSCS : public ATCommand {
  public:
    ATCommandCSCS(uint32_t form, const char* params) : ATCommand(kCSCS, form) {
        // Without a match value_ keeps its initial 1, which execute refuses before it touches the
        // session and response turns into ERROR. The match is exact and case-sensitive, and the
        // loop starts at the second row so that value 1 cannot be chosen by name.
        if (form != CMD || !params) return;
        // The name must come in its double quotes.
        for (size_t i = 1; i < std::size(kCharacterSets); ++i) {
            if (quoted(kCharacterSets[i].name) == params) {
                value_ = kCharacterSets[i].value;
                break;
            }
        }
    }
    bool execute(ATSession& session) override {
        switch (form()) {
            case CMD:
                if (value_ == 1) return false;
                session.characterSet = value_;
                return true;
            case READ:
                value_ = session.characterSet;
                return true;
            case TEST:
                // 0x3E is 2 + 4 + 8 + 16 + 32, that is every row of the table but the first. Until
                // execute has run the mask is 0 and the answer would list nothing.
                supported_ |= kSelectableSets;
                return true;
            default:
                return false;
        }
    }
    std::string response(Device*) override {
        switch (form()) {
            case TEST: {
                std::string names;
                for (const CharacterSetName& set : kCharacterSets) {
                    if (!(set.value & supported_)) continue;
                    if (!names.empty()) names += ",";
                    names += quoted(set.name);
                }
                return information("+CSCS: (" + names + ")");
            }
            case READ: {
                std::string text = "+CSCS: ";
                for (const CharacterSetName& set : kCharacterSets) {
                    if (set.value == value_) {
                        text += quoted(set.name);
                        break;
                    }
                }
                return information(text);
            }
            case CMD:
                return value_ == 1 ? error() : ok();
            default:
                return error();
        }
    }

  private:
    uint32_t value_ = 1;
    uint32_t supported_ = 0;
};

// The +CPBS memory names, by number 1 to 15.
const char* const kMemoryNames[] = {"SM", "FD", "LD", "BN", "SN", "EN", "ON", "IN",
                                    "BL", "AP", "ME", "MT", "DC", "MC", "RC"};

class ATCommandCPBS : public ATCommand {
  public:
    ATCommandCPBS(Device* device, uint32_t form, const char* params)
        : ATCommand(kCPBS, form), device_(device), supported_(phonebookSupported()) {
        if (!supported_ || form != CMD || !params) return;
        // The opening quote is optional and only two characters are compared, so ME and "ME" both
        // match. strncmp stops at the terminator, which keeps a shorter parameter from being read
        // past its end.
        const char* name = params[0] == '"' ? params + 1 : params;
        for (size_t i = 0; i < std::size(kMemoryNames); ++i) {
            if (std::strncmp(name, kMemoryNames[i], 2) == 0) {
                memory_ = static_cast<uint32_t>(i + 1);
                break;
            }
        }
    }
    bool execute(ATSession& session) override {
        if (!supported_) return false;
        switch (form()) {
            case TEST:
                return true;
            case READ:
                // currentMemory opens the default memory when none is open, so a unit that never
                // sent +CPBS is told "ME".
                memory_ = session.currentMemory(device_);
                used_ = session.entryCount(device_);
                return true;
            case CMD:
                if (!session.open(device_, memory_)) {
                    // Clearing the number is how response learns of the refusal. An unknown name
                    // arrives here as 0 already, and the attempt to open it has closed the memory
                    // that was open before.
                    memory_ = 0;
                    return false;
                }
                return true;
            default:
                return false;
        }
    }
    std::string response(Device*) override {
        if (!supported_) return error();
        switch (form()) {
            case TEST:
                return information("+CPBS: (\"SM\",\"ON\",\"ME\",\"DC\",\"MC\",\"RC\")");
            case READ: {
                const char* name = memory_ >= 1 && memory_ <= std::size(kMemoryNames) ? kMemoryNames[memory_ - 1] : "";
                // The total is reported as the used count plus 100, added in 64 bits so that it
                // cannot wrap: 250 entries read as "ME",250,350.
                return information("+CPBS: " + quoted(name) + "," + std::to_string(used_) + "," +
                                   std::to_string(static_cast<uint64_t>(used_) + 100));
            }
            case CMD:
                if (memory_ != 0) return ok();
                platform::log::logDefault(pbLog(), "Could not find phonebook");
                return "\r\n+CME ERROR: 22\r\n";
            default:
                return error();
        }
    }

  private:
    Device* device_;
    bool supported_;
    uint32_t memory_ = 0;
    uint32_t used_ = 0;
};

// Reads leading digits and stops at the first other character; no digits give 0. There is no
// overflow check: the caller passes at most nine characters, so the largest value is 999999999.
uint32_t decimal(const std::string& text) {
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return value;
}

// A stored number as a unit can dial it: letters as their keypad digits, only dial
// characters kept, and (but for the units that take it) nothing from the first pause on.
std::string dialableNumber(const std::string& number, Device* device) {
    static const char kKeypad[] = "22233344455566677778889999";
    std::string out;
    for (char c : number) {
        // Letters are mapped before the filter, which would otherwise drop them: "1-800-FLOWERS"
        // becomes 18003569377.
        if (c >= 'a' && c <= 'z') c = kKeypad[c - 'a'];
        else if (c >= 'A' && c <= 'Z') c = kKeypad[c - 'A'];
        // strchr also finds the terminating zero of its string, so a zero character has to be
        // excluded separately.
        if (std::strchr("1234567890#*+,", c) && c != '\0') out.push_back(c);
    }
    if (!(device && device->isBMW())) {
        // A comma stands for a pause; "555,12" is sent as 555.
        const size_t comma = out.find(',');
        if (comma != std::string::npos) out.resize(comma);
    }
    return out;
}

class ATCommandCPBR : public ATCommand {
  public:
    ATCommandCPBR(Device* device, uint32_t form, const char* params)
        : ATCommand(kCPBR, form), device_(device), supported_(phonebookSupported()) {
        if (form != CMD || !params) return;
        // Nine characters hold two four-digit indices and the comma, and keep either value within
        // 32 bits. A single index reads just that entry, and a reversed pair is swapped, so "10,5"
        // reads 5 to 10. The swap also keeps last_ - first_ from wrapping in the span checks.
        const std::string text = std::string(params).substr(0, 9);
        const size_t comma = text.find(',');
        first_ = decimal(text.substr(0, comma));
        last_ = comma == std::string::npos ? first_ : decimal(text.substr(comma + 1));
        if (last_ < first_) std::swap(first_, last_);
    }
    bool execute(ATSession& session) override {
        if (!supported_) return false;
        switch (form()) {
            case CMD:
                if (last_ - first_ >= kMaxReadSpan) return false;
                session.readEntries(device_, first_, last_, entries_);
                // Built here because response is not given the session, and with it the selected
                // character set.
                converter_ = charsetConverterForDevice(device_, session);
                return true;
            case TEST:
                session.getRange(device_, first_, last_, numberLength_, textLength_);
                return true;
            default:
                return false;
        }
    }
    std::string response(Device*) override {
        if (!supported_) return error();
        if (form() == TEST) {
            // An empty phonebook still gets a well-formed range, with fixed lengths instead of the
            // session's 50.
            if (last_ == 0) return information("+CPBR: (1-1),20,20");
            return information("+CPBR: (" + std::to_string(first_) + "-" + std::to_string(last_) +
                               ")," + std::to_string(numberLength_) + "," + std::to_string(textLength_));
        }
        if (form() != CMD || last_ - first_ >= kMaxReadSpan) return error();
        // Moved out, so the answer can be built only once; a second call finds no converter and
        // returns ERROR. The same check catches a character set for which no converter exists.
        std::unique_ptr<TextConverter> converter = std::move(converter_);
        if (!converter) return error();
        const bool suffixes = device_ && device_->hasCarKitNameWorkaround();
        uint32_t limit = 0;
        if (device_ && device_->getCarKitNameLimit(limit)) converter->maximumLength = suffixes ? limit - 2 : limit;
        std::string out;
        for (const PhonebookEntry& entry : entries_) {
            // readEntries marks its entries national or international, so their numbers go through
            // dialableNumber; an unprocessed number only loses the characters that would break the
            // line.
            const std::string number = entry.type == PhonebookEntry::kUnprocessed ? ATCommand::clean(entry.number)
                                                                                 : dialableNumber(entry.number, device_);
            const char* type = entry.type == PhonebookEntry::kUnprocessed ? "128"
                               : entry.type == PhonebookEntry::kNational  ? "129"
                                                                          : "145";
            // Cleaned while still UTF-8, since the filter works on UTF-8 bytes. A quote left in
            // the name would end the quoted field early.
            std::string text = cleanPhonebookText(entry.text);
            if (suffixes) {
                static const char* const kSuffixes[] = {"", "/M", "/H", "/W"};
                // The label set by readEntries is the index here: label kind 4 became label 3 and
                // adds "/W". No label adds nothing.
                if (entry.label < std::size(kSuffixes)) text += kSuffixes[entry.label];
            }
            // A name that cannot be converted is sent empty, so the unit still receives the
            // number.
            const std::string converted = converter->convert(text).value_or(std::string());
            // Hexadecimal text goes out without quotes, plain text inside them.
            const std::string textPart = converter->hexOutput ? "," + converted : ",\"" + converted + "\"";
            out += "\r\n+CPBR: " + std::to_string(entry.index) + ",\"" + number + "\"," + type + textPart + "\r\n";
        }
        // With no entries in the range this is a plain OK.
        return out + ok();
    }

  private:
    Device* device_;
    bool supported_;
    uint32_t first_ = 0;
    uint32_t last_ = 0;
    uint32_t numberLength_ = 0;
    uint32_t textLength_ = 0;
    std::vector<PhonebookEntry> entries_;
    std::unique_ptr<TextConverter> converter_;
};

}  // namespace

ATCommandHolder makeATCommandCSCS(Device*, uint32_t form, const char* params) {
    return std::make_unique<ATCommandCSCS>(form, params);
}

ATCommandHolder makeATCommandCPBS(Device* device, uint32_t form, const char* params) {
    return std::make_unique<ATCommandCPBS>(device, form, params);
}

ATCommandHolder makeATCommandCPBR(Device* device, uint32_t form, const char* params) {
    return std::make_unique<ATCommandCPBR>(device, form, params);
}
