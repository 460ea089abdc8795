#pragma once

// Phonebook access for hands-free units: the lists a phonebook provider hands out, the per-link
// AT session that remembers the open memory and where the last read stopped, and the unit's
// character set through which every text sent to it goes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Server/core/TextUtilities.h"

class Device;

// One phone number of a contact: label kind 1 and 2 mobile, 3 home, 4 work, other none.
struct PhoneNumberRecord {
    std::string number;
    uint32_t labelKind = 0;
    std::string customLabel;
};

// A contact record of the provider.
struct ContactRecord {
    virtual ~ContactRecord() = default;
    std::string name;
    std::vector<PhoneNumberRecord> numbers;
};

// A cached list of contact records. The base list is the empty one.
class PhonebookList {
  public:
    virtual ~PhonebookList() = default;
    virtual uint32_t count() { return 0; }
    virtual std::unique_ptr<ContactRecord> createEntry(uint32_t, uint32_t, uint32_t) { return nullptr; }

    // Null at or past the count; else the cached record, created on first use.
    ContactRecord* getEntry(uint32_t index, uint32_t properties, uint32_t flag);
    void releaseEntry(uint32_t index);

  private:
    std::vector<std::unique_ptr<ContactRecord>> cache_;
};

// Where the lists come from; outside this daemon, none on this device.
class PhonebookProvider {
  public:
    virtual ~PhonebookProvider() = default;
    virtual std::unique_ptr<PhonebookList> openContacts(int32_t groupId, bool favorites, uint32_t a, uint32_t b,
                                                        uint32_t c, uint32_t e) = 0;
    virtual std::unique_ptr<PhonebookList> openRecentCalls(uint32_t type, uint32_t offset, uint16_t count) = 0;
    virtual std::unique_ptr<PhonebookList> openOwnNumbers() = 0;
    virtual std::unique_ptr<ContactRecord> speedDialEntry(uint32_t index) = 0;
};

// The provider, null when there is none (the default).
PhonebookProvider* getPhonebookProvider();
// Installs one (tests); null removes it.
void setPhonebookProvider(PhonebookProvider* provider);

// One line of a +CPBR answer.
struct PhonebookEntry {
    // Type flags.
    static constexpr uint32_t kInternational = 0;
    static constexpr uint32_t kNational = 1;
    static constexpr uint32_t kUnprocessed = 2;
    static constexpr size_t kMaxTextCharacters = 500;

    uint32_t index = 0;
    std::string number;
    uint32_t type = kNational;
    std::string text;
    // 0 none, 1 mobile, 2 home, 3 work.
    uint32_t label = 0;
};

// The lists of one device, open only while the Phonebook service is supported and the device
// has phonebook sync enabled.
class PhonebookSource {
  public:
    // List types.
    static constexpr uint32_t kAllContacts = 1;
    static constexpr uint32_t kGroupContacts = 2;
    static constexpr uint32_t kOwnNumbers = 10;

    explicit PhonebookSource(Device* device);
    bool enabled() const { return enabled_; }
    // Never null: the empty list when nothing is available.
    std::unique_ptr<PhonebookList> openList(uint32_t type, uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                                            uint32_t e);
    std::unique_ptr<ContactRecord> getSpeedDialEntry(uint32_t index);

  private:
    Device* device_;
    bool enabled_;
};

// The per-link AT state that outlives one command (held by the link's device state).
class ATSession {
  public:
    // Memories of +CPBS, by number.
    enum Memory : uint32_t { kSM = 1, kON = 7, kME = 11, kDC = 13, kMC = 14, kRC = 15 };
    // The properties and flags asked of a contact.
    static constexpr uint32_t kContactProperties = 130;

    ATSession() = default;
    ~ATSession() = default;
    // A snapshot (state dumps, tests) keeps the character set, not the open list.
    ATSession(const ATSession& other) : characterSet(other.characterSet) {}
    ATSession& operator=(const ATSession&) = delete;

    bool open(Device* device, uint32_t memory);
    void close();
    uint32_t currentMemory(Device* device);
    uint32_t entryCount(Device* device);
    void getRange(Device* device, uint32_t& first, uint32_t& last, uint32_t& numberLength, uint32_t& textLength);
    bool seek(uint32_t index);
    void readEntries(Device* device, uint32_t first, uint32_t last, std::vector<PhonebookEntry>& out);

    uint32_t memory() const { return memory_; }

    // The +CSCS character set of the link (a single bit); ASCII (4) until the unit selects
    // another.
    uint32_t characterSet = 4;

  private:
    void resetCursor();
    void openDefault(Device* device);

    uint32_t memory_ = 0;
    std::unique_ptr<PhonebookList> list_;
    uint32_t nextIndex_ = 1;
    // The position of the cursor's contact in the list (wider than a list's count can be).
    uint32_t entryIndex_ = 0;
    uint32_t numberDepth_ = 0;
};

// The converter of the character set the unit on `session`'s link selected with +CSCS (the
// device's defaults decide whether UTF-8 goes out in hexadecimal); null (logged) for an unknown
// set.
std::unique_ptr<TextConverter> charsetConverterForDevice(Device* device, const ATSession& session);
// `text` in that character set; empty for an empty text or one that cannot be converted. With
// `maxOutput` the result (hexadecimal digits included) is cut to whole characters that fit it.
std::string convertTextForDevice(const std::string& text, Device* device, const ATSession& session,
                                 size_t maxOutput = 0);
// The longest name the AG layer puts into RING/+CLIP and +CCWA.
constexpr size_t kMaxUnsolicitedName = 128;
// A contact's text as it may stand inside a quoted AT answer: without '"' and C0/C1 control
// characters (CR and LF among them), invalid UTF-8 dropped.
std::string cleanPhonebookText(const std::string& text);

// The +CSCS character sets: value (a single bit) and name, in table order.
struct CharacterSetName {
    uint32_t value;
    const char* name;
};
extern const CharacterSetName kCharacterSets[6];
