// Phonebook access from a hands-free unit: +CSCS, +CPBS and +CPBR through the AT layer's
// factory, against a phonebook provider of the test's own (the device has none), and the
// character set every text to the unit goes through.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Server/handsfree/ATCommand.h"
#include "Server/managers/Device.h"
#include "Server/platform/DebugSettings.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

struct Contact {
    std::string name;
    std::vector<PhoneNumberRecord> numbers;
};

class ContactList : public PhonebookList {
  public:
    ContactList(std::vector<Contact> contacts, size_t* created) : contacts_(std::move(contacts)), created_(created) {}
    uint32_t count() override { return static_cast<uint32_t>(contacts_.size()); }
    std::unique_ptr<ContactRecord> createEntry(uint32_t index, uint32_t, uint32_t) override {
        ++*created_;
        auto r = std::make_unique<ContactRecord>();
        r->name = contacts_[index].name;
        r->numbers = contacts_[index].numbers;
        return r;
    }

  private:
    std::vector<Contact> contacts_;
    size_t* created_;
};

// Hands out the same contacts for every list and notes how it was asked.
class TestProvider : public PhonebookProvider {
  public:
    std::unique_ptr<PhonebookList> openContacts(int32_t group, bool favorites, uint32_t a, uint32_t b, uint32_t c,
                                                uint32_t e) override {
        asked.push_back("contacts " + std::to_string(group) + " " + std::to_string(favorites) + " " +
                        std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c) + "," + std::to_string(e));
        return std::make_unique<ContactList>(contacts, &created);
    }
    std::unique_ptr<PhonebookList> openRecentCalls(uint32_t type, uint32_t offset, uint16_t count) override {
        asked.push_back("recents " + std::to_string(type) + " " + std::to_string(offset) + " " + std::to_string(count));
        return std::make_unique<ContactList>(contacts, &created);
    }
    std::unique_ptr<PhonebookList> openOwnNumbers() override {
        asked.push_back("own");
        return std::make_unique<ContactList>(contacts, &created);
    }
    std::unique_ptr<ContactRecord> speedDialEntry(uint32_t) override { return nullptr; }

    std::vector<Contact> contacts;
    std::vector<std::string> asked;
    size_t created = 0;
};

const std::string kOk = "\r\nOK\r\n";
const std::string kError = "\r\nERROR\r\n";
const std::string kNoPhonebook = "\r\n+CME ERROR: 22\r\n";
std::string info(const std::string& text) {
    return "\r\n" + text + "\r\n" + kOk;
}
std::string line(const std::string& text) {
    return "\r\n" + text + "\r\n";
}

class ATPhonebookTest : public ::testing::Test {
  protected:
    void SetUp() override {
        DebugSettings::instance()->setBool("ServiceSettings", "phonebook", true);
        device.setPhonebookSyncEnabled(true);
        device.setSyncRecents(true);
        device.setSyncGroupIds({5});
        setPhonebookProvider(&provider);
    }
    // The settings go with the scratch root.
    void TearDown() override { setPhonebookProvider(nullptr); }
    std::string answer(int32_t form, const std::string& name, const std::string& params = "") {
        ATCommandHolder h = ATCommandFactory::create(&device, ATParsedCommand{form, name, params});
        runATCommand(h, &device, session);
        return getATResponse(h, &device);
    }
    void named(const std::string& name) { device.setName(name, PropertyTime::now()); }

    zelko::testing::ScratchRoot root;
    TestProvider provider;
    Device device{BD_ADDR{{1, 2, 3, 4, 5, 6}}};
    ATSession session;
};

PhoneNumberRecord number(const std::string& n, uint32_t label = 0, const std::string& custom = "") {
    return PhoneNumberRecord{n, label, custom};
}

// A unit selects and reads its character set; only the five names in their quotes count.
TEST_F(ATPhonebookTest, CharacterSetSelection) {
    const struct {
        int32_t form;
        const char* params;
        std::string expected;
    } steps[] = {
        {TEST, "", info("+CSCS: (\"GSM\",\"ASCII\",\"8859-1\",\"UCS2\",\"UTF-8\")")},
        {READ, "", info("+CSCS: \"ASCII\"")},
        {CMD, "\"UTF-8\"", kOk},
        {READ, "", info("+CSCS: \"UTF-8\"")},
        {CMD, "UTF-8", kError},
        {CMD, "\"IRA\"", kError},
        {CMD, "\"\"", kError},
        {CMD, "\"UCS2", kError},
        {READ, "", info("+CSCS: \"UTF-8\"")},
        {CMD, "\"GSM\"", kOk},
        {READ, "", info("+CSCS: \"GSM\"")},
        {7, "", kError},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::to_string(s.form) + " " + s.params);
        EXPECT_EQ(answer(s.form, "+CSCS", s.params), s.expected);
    }
    EXPECT_EQ(session.characterSet, 2u);
}

// Without a provider every list is empty; without the Phonebook service everything is ERROR.
TEST_F(ATPhonebookTest, EmptyPhonebookAndNoService) {
    setPhonebookProvider(nullptr);
    EXPECT_EQ(answer(TEST, "+CPBS"), info("+CPBS: (\"SM\",\"ON\",\"ME\",\"DC\",\"MC\",\"RC\")"));
    EXPECT_EQ(answer(READ, "+CPBS"), info("+CPBS: \"ME\",0,100"));
    EXPECT_EQ(answer(TEST, "+CPBR"), info("+CPBR: (1-1),20,20"));
    EXPECT_EQ(answer(CMD, "+CPBR", "1,5"), kOk);
    EXPECT_EQ(answer(CMD, "+CPBS", "\"SM\""), kOk);
    EXPECT_EQ(answer(READ, "+CPBS"), info("+CPBS: \"SM\",0,100"));
    // Unknown names and memories that cannot be opened.
    for (const char* memory : {"\"XX\"", "\"FD\"", "", "\"M"}) {
        SCOPED_TRACE(memory);
        EXPECT_EQ(answer(CMD, "+CPBS", memory), kNoPhonebook);
    }
    EXPECT_EQ(answer(CMD, "+CPBS", "ME"), kOk);  // the leading quote is optional
    EXPECT_EQ(answer(CMD, "+CPBF", "\"A\""), kError);
    EXPECT_EQ(answer(CMD, "+CPBW", "1,\"1\""), kError);

    DebugSettings::instance()->setBool("ServiceSettings", "phonebook", false);
    for (int32_t form : {TEST, READ, CMD}) {
        EXPECT_EQ(answer(form, "+CPBS", "\"ME\""), kError);
        EXPECT_EQ(answer(form, "+CPBR", "1"), kError);
    }
}

// AT indices run over numbers: every contact's first number, then every second one.
TEST_F(ATPhonebookTest, IndicesRunOverNumbersByDepth) {
    provider.contacts = {{"Ann", {number("111")}},
                         {"Bob", {number("221", 1), number("222", 3)}},
                         {"Cy", {number("331")}}};
    EXPECT_EQ(answer(CMD, "+CPBS", "\"ME\""), kOk);
    EXPECT_EQ(answer(READ, "+CPBS"), info("+CPBS: \"ME\",3,103"));
    EXPECT_EQ(answer(TEST, "+CPBR"), info("+CPBR: (1-3),50,50"));
    const std::string all = line("+CPBR: 1,\"111\",129,\"Ann\"") + line("+CPBR: 2,\"221\",129,\"Bob\"") +
                            line("+CPBR: 3,\"331\",129,\"Cy\"") + line("+CPBR: 4,\"222\",129,\"Bob\"") + kOk;
    // Reversed bounds are swapped; an index past the end ends the read there.
    EXPECT_EQ(answer(CMD, "+CPBR", "5,1"), all);
    EXPECT_EQ(answer(CMD, "+CPBR", "4"), line("+CPBR: 4,\"222\",129,\"Bob\"") + kOk);
    EXPECT_EQ(answer(CMD, "+CPBR", "2"), line("+CPBR: 2,\"221\",129,\"Bob\"") + kOk);
    EXPECT_EQ(answer(CMD, "+CPBR", "3,4"), line("+CPBR: 3,\"331\",129,\"Cy\"") + line("+CPBR: 4,\"222\",129,\"Bob\"") + kOk);
    EXPECT_EQ(answer(CMD, "+CPBR", "9"), kOk);
    EXPECT_EQ(answer(CMD, "+CPBR", "0"), kOk);
    // At most 51 indices at once.
    EXPECT_EQ(answer(CMD, "+CPBR", "1,51"), all);
    EXPECT_EQ(answer(CMD, "+CPBR", "1,52"), kError);
    EXPECT_EQ(answer(CMD, "+CPBR", "60,1"), kError);
    EXPECT_EQ(answer(CMD, "+CPBR", "x"), kOk);
}

// Reads that follow each other go on from the cursor instead of walking the list again.
TEST_F(ATPhonebookTest, AscendingReadsContinueFromTheCursor) {
    for (int i = 0; i < 100; ++i) provider.contacts.push_back({"C" + std::to_string(i), {number(std::to_string(i))}});
    ASSERT_EQ(answer(CMD, "+CPBS", "\"ME\""), kOk);
    std::string first = answer(CMD, "+CPBR", "1,10");
    EXPECT_NE(first.find("+CPBR: 10,\"9\",129,\"C9\""), std::string::npos);
    const size_t before = provider.created;
    std::string next = answer(CMD, "+CPBR", "11,20");
    EXPECT_EQ(next.rfind("\r\n+CPBR: 11,\"10\",129,\"C10\"\r\n", 0), 0u) << next;
    EXPECT_LE(provider.created - before, 25u);
    // Going back starts over and still finds the entry.
    EXPECT_EQ(answer(CMD, "+CPBR", "2"), line("+CPBR: 2,\"1\",129,\"C1\"") + kOk);
}

// Numbers as a unit dials them, the type, and the text with its label.
TEST_F(ATPhonebookTest, NumbersTypesAndTexts) {
    provider.contacts = {{"Ann", {number("+1 (555) 010-4477,123", 1)}},
                         {"Flo", {number("1-800-FLOWERS", 4, "Shop")}},
                         {"", {number("5\"\r\nOK", 2, "Desk")}},
                         {"Dan\"\r\nOK\r\n\x01", {number("123", 3)}}};
    named("Volvo");
    ASSERT_EQ(answer(CMD, "+CPBS", "\"ME\""), kOk);
    EXPECT_EQ(answer(CMD, "+CPBR", "1,4"), line("+CPBR: 1,\"+15550104477\",145,\"Ann\"") +
                                               line("+CPBR: 2,\"18003569377\",129,\"Flo (Shop)\"") +
                                               line("+CPBR: 3,\"565\",129,\"\"") +
                                               line("+CPBR: 4,\"123\",129,\"DanOK\"") + kOk);
    named("BMW 5");
    EXPECT_EQ(answer(CMD, "+CPBR", "1"), line("+CPBR: 1,\"+15550104477,123\",145,\"Ann\"") + kOk);
}

// The text goes out in the unit's character set: hexadecimal for UCS2, no quotes then.
TEST_F(ATPhonebookTest, TextInTheSelectedCharacterSet) {
    provider.contacts = {{"Anna", {number("1")}}, {"Ren\xC3\xA9\xE2\x82\xAC", {number("2")}}};
    ASSERT_EQ(answer(CMD, "+CPBS", "\"ME\""), kOk);
    const struct {
        const char* set;
        std::string expected;
    } cases[] = {
        {"\"UCS2\"", line("+CPBR: 1,\"1\",129,0041006E006E0061") + line("+CPBR: 2,\"2\",129,00520065006E00E920AC")},
        {"\"ASCII\"", line("+CPBR: 1,\"1\",129,\"Anna\"") + line("+CPBR: 2,\"2\",129,\"Ren  \"")},
        {"\"8859-1\"", line("+CPBR: 1,\"1\",129,\"Anna\"") + line("+CPBR: 2,\"2\",129,\"Ren\xE9 \"")},
        {"\"GSM\"", line("+CPBR: 1,\"1\",129,\"Anna\"") + line("+CPBR: 2,\"2\",129,\"Ren\x05\x1B\x65\"")},
        {"\"UTF-8\"", line("+CPBR: 1,\"1\",129,\"Anna\"") + line("+CPBR: 2,\"2\",129,\"Ren\xC3\xA9\xE2\x82\xAC\"")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        ASSERT_EQ(answer(CMD, "+CSCS", c.set), kOk);
        EXPECT_EQ(answer(CMD, "+CPBR", "1,2"), c.expected + kOk);
    }
    // UTF-8 is hexadecimal for units whose defaults say so.
    DeviceDefaults defaults;
    defaults.setFlag(9, true);
    device.addDeviceDefaults(defaults);
    EXPECT_EQ(answer(CMD, "+CPBR", "1"), line("+CPBR: 1,\"1\",129,416E6E61") + kOk);
}

// Kits with a name limit: the limit holds the converted text, label suffix included.
TEST_F(ATPhonebookTest, NameLimitAndLabelSuffixes) {
    provider.contacts = {{"Bo", {number("1", 1), number("2", 3), number("3", 4), number("4")}},
                         {"Abcdefghijklmnopqrstuvwxyz", {number("5", 1)}}};
    named("bluetouch 9");  // limit 25, suffixes
    ASSERT_EQ(answer(CMD, "+CPBS", "\"ME\""), kOk);
    EXPECT_EQ(answer(CMD, "+CPBR", "1,2"),
              line("+CPBR: 1,\"1\",129,\"Bo/M\"") + line("+CPBR: 2,\"5\",129,\"Abcdefghijklmnopqrstuvw\"") + kOk);
    EXPECT_EQ(answer(CMD, "+CPBR", "3,5"), line("+CPBR: 3,\"2\",129,\"Bo/H\"") + line("+CPBR: 4,\"3\",129,\"Bo/W\"") +
                                               line("+CPBR: 5,\"4\",129,\"Bo\"") + kOk);
    // The same limit in UCS2 is 23 bytes: 11 whole characters.
    ASSERT_EQ(answer(CMD, "+CSCS", "\"UCS2\""), kOk);
    EXPECT_EQ(answer(CMD, "+CPBR", "2"), line("+CPBR: 2,\"5\",129,004100620063006400650066006700680069006A006B") + kOk);
    named("Audi MMI");  // suffixes, no limit
    EXPECT_EQ(answer(CMD, "+CSCS", "\"ASCII\""), kOk);
    EXPECT_EQ(answer(CMD, "+CPBR", "2"), line("+CPBR: 2,\"5\",129,\"Abcdefghijklmnopqrstuvwxyz/M\"") + kOk);
}

// What the memories ask of the provider, and the gates in front of it.
TEST_F(ATPhonebookTest, MemoriesAskTheProvider) {
    provider.contacts = {{"Ann", {number("1")}}};
    device.setSyncFavorites(true);
    for (const char* memory : {"\"ME\"", "\"DC\"", "\"MC\"", "\"RC\"", "\"ON\"", "\"SM\""})
        EXPECT_EQ(answer(CMD, "+CPBS", memory), kOk) << memory;
    EXPECT_EQ(provider.asked, (std::vector<std::string>{"contacts 5 1 2,0,65535,1", "recents 4 0 20", "recents 5 0 20",
                                                        "recents 3 0 20", "own"}));
    // SM is always empty.
    EXPECT_EQ(answer(READ, "+CPBS"), info("+CPBS: \"SM\",0,100"));
    // The same memory again keeps its list.
    EXPECT_EQ(answer(CMD, "+CPBS", "\"SM\""), kOk);

    provider.asked.clear();
    device.setSyncRecents(false);
    EXPECT_EQ(answer(CMD, "+CPBS", "\"MC\""), kOk);
    EXPECT_EQ(answer(READ, "+CPBS"), info("+CPBS: \"MC\",0,100"));
    device.setPhonebookSyncEnabled(false);
    EXPECT_EQ(answer(CMD, "+CPBS", "\"ME\""), kOk);
    EXPECT_EQ(answer(READ, "+CPBS"), info("+CPBS: \"ME\",0,100"));
    EXPECT_TRUE(provider.asked.empty());
}

TEST_F(ATPhonebookTest, LargeListsCappedForOneKit) {
    for (int i = 0; i < 1001; ++i) provider.contacts.push_back({"C", {number("1")}});
    EXPECT_EQ(answer(READ, "+CPBS"), info("+CPBS: \"ME\",1001,1101"));
    named("MB PhoneSystem 2");
    EXPECT_EQ(answer(READ, "+CPBS"), info("+CPBS: \"ME\",1000,1100"));
}

// +CPBS and +CPBR of any form mark the device as syncing its phonebook, but only with the
// Phonebook service; other commands never do.
TEST_F(ATPhonebookTest, PhonebookCommandsMarkPhonebookSync) {
    answer(CMD, "+CSCS", "\"UCS2\"");
    EXPECT_FALSE(device.supportsPhonebookSync());
    DebugSettings::instance()->setBool("ServiceSettings", "phonebook", false);
    answer(TEST, "+CPBR");
    EXPECT_FALSE(device.supportsPhonebookSync());
    DebugSettings::instance()->setBool("ServiceSettings", "phonebook", true);
    answer(TEST, "+CPBR");
    EXPECT_TRUE(device.supportsPhonebookSync());
}

// Names to the unit outside the phonebook (RING, +CCWA, +COPS) use its character set too.
TEST_F(ATPhonebookTest, ConvertTextForDevice) {
    const struct {
        uint32_t set;
        size_t maxOutput;
        std::string text;
        std::string expected;
    } cases[] = {
        {4, 0, "Ann\xC3\xA9", "Ann "},
        {16, 0, "Anna", "0041006E006E0061"},
        {16, 10, "Anna", "0041006E"},  // whole characters only
        {2, 0, "@1", std::string("\x00" "1", 2)},
        {8, 2, "\xC3\xA9t\xC3\xA9", "\xE9t"},
        {32, 0, "\xC3\xA9", "\xC3\xA9"},
        {16, 0, "", ""},
        {4, 0, "a\xFF" "b", "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        session.characterSet = c.set;
        EXPECT_EQ(convertTextForDevice(c.text, &device, session, c.maxOutput), c.expected);
    }
    session.characterSet = 64;
    EXPECT_EQ(charsetConverterForDevice(&device, session), nullptr);
    EXPECT_EQ(convertTextForDevice("x", &device, session), "");
}

}  // namespace
