// The AT layer: what the factory makes of a command's name and form, each command's complete
// response, the values spliced into responses, and the copy of a parsed command.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Server/handsfree/ATCommand.h"
#include "Server/managers/Device.h"
#include "Server/managers/tests/FixedSystemMonitor.h"

namespace {

class BatteryMonitor : public FixedSystemMonitor {
  public:
    bool readable = true;
    int getBatteryState(bool* charging, uint8_t* percent) override {
        if (!readable) return 1;
        *charging = true;
        *percent = 87;
        return 0;
    }
};

class ATCommandTest : public ::testing::Test {
  protected:
    void SetUp() override { SystemMonitor::install(&monitor); }
    void TearDown() override { SystemMonitor::install(nullptr); }
    // The response the unit gets, ERROR for no object.
    std::string answer(int32_t form, const std::string& name, const std::string& params = "") {
        ATCommandHolder h = ATCommandFactory::create(&device, ATParsedCommand{form, name, params});
        runATCommand(h, &device, session);
        return getATResponse(h, &device);
    }
    BatteryMonitor monitor;
    Device device{BD_ADDR{{1, 2, 3, 4, 5, 6}}};
    ATSession session;
};

const std::string kOk = "\r\nOK\r\n";
const std::string kError = "\r\nERROR\r\n";
std::string info(const std::string& text) {
    return "\r\n" + text + "\r\n" + kOk;
}

// Every fixed answer, by name and form; the rows that make no object (+CPBF, +CPBW, accessory
// commands, unknown names, form 3 and beyond) answer ERROR.
TEST_F(ATCommandTest, FixedAnswersByNameAndForm) {
    struct Case {
        int32_t form;
        const char* name;
        const char* params;
        std::string expected;
    };
    const std::string vts = info("+VTS: (\"0\",\"1\",\"2\",\"3\",\"4\",\"5\",\"6\",\"7\",\"8\",\"9\",\"*\",\"#\"),(0 - 600)");
    const Case cases[] = {
        {TEST, "+CREG", "", info("+CREG: 1")},
        {READ, "+CREG", "", info("+CREG: 1,1")},
        {CMD, "+CREG", "1", kOk},
        {TEST, "+COPS", "", kError},
        {CMD, "+COPS", "3,0", kOk},
        {CMD, "+CPAS", "", info("+CPAS: READY")},
        {READ, "+CPIN", "", info("+CPIN: READY")},
        {CMD, "+CMEE", "1", kOk},
        {READ, "+CGATT", "", info("+CGATT: 0")},
        {TEST, "+VTS", "", vts},
        {CMD, "+VTD", "5", kOk},
        {TEST, "+CCLK", "", kError},
        {CMD, "+CCLK", "\"26/01/01, 00:00:00\"", kOk},
        {CMD, "+CBC", "", info("+CBC: 1,87")},
        {CMD, "+CBCX", "", info("+CBC: 1,87")},
        {CMD, "+CPBW", "1,\"123\"", kError},
        {CMD, "+CPBF", "\"Ann\"", kError},
        {CMD, "+ZLKKALU", "1", kError},
        {CMD, "+XZLK", "", kError},
        {CMD, "+CB", "", kError},
        {CMD, "+cgmi", "", kError},
        {CMD, "+NOPE", "", kError},
        {3, "+CPAS", "", kError},
        {7, "+CPAS", "", kError},
        {-1, "+CPAS", "", kError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " form " + std::to_string(c.form));
        EXPECT_EQ(answer(c.form, c.name, c.params), c.expected);
    }
}

// The identity commands answer every form alike, under the name the unit used.
TEST_F(ATCommandTest, IdentityCommandsAnswerEveryFormUnderTheirOwnName) {
    const std::string manufacturer = answer(CMD, "+CGMI");
    ASSERT_EQ(manufacturer.rfind("\r\n+CGMI: \"", 0), 0u) << manufacturer;
    EXPECT_EQ(answer(READ, "+CGMI"), manufacturer);
    EXPECT_EQ(answer(TEST, "+CGMI"), manufacturer);
    std::string shortName = manufacturer;
    shortName.replace(2, 5, "+GMI");
    EXPECT_EQ(answer(CMD, "+GMI"), shortName);
    EXPECT_EQ(answer(CMD, "+CGMM").rfind("\r\n+CGMM: ", 0), 0u);
    EXPECT_EQ(answer(CMD, "+GMR").rfind("\r\n+GMR: ", 0), 0u);
}

// Queries that fail: no IMEI or IMSI is ERROR, the battery keeps "0,0", an unknown signal is 99
// (not the best there is), the operator name is empty.
TEST_F(ATCommandTest, FailedQueriesKeepTheirInitialValues) {
    monitor.readable = false;
    EXPECT_EQ(answer(CMD, "+CGSN"), kError);
    EXPECT_EQ(answer(CMD, "+GSN"), kError);
    EXPECT_EQ(answer(CMD, "+CIMI"), kError);
    EXPECT_EQ(answer(CMD, "+CBC"), info("+CBC: 0,0"));
    EXPECT_EQ(answer(CMD, "+CSQ"), info("+CSQ: 99,99"));
    EXPECT_EQ(answer(READ, "+COPS"), info("+COPS: 0,0,"));
}

TEST_F(ATCommandTest, SignalQualityOfAStrengthInDbm) {
    const struct {
        int32_t dBm;
        int q;
    } cases[] = {{-200, 0}, {-113, 0}, {-112, 0}, {-111, 1}, {-60, 26}, {-51, 31}, {-10, 31}, {0, 31}};
    for (const auto& c : cases) EXPECT_EQ(ATCommand::signalQuality(c.dBm), c.q) << c.dBm;
}

// A value spliced into a response cannot end the line or forge a result of its own.
TEST_F(ATCommandTest, SplicedValuesLoseLineBreaksQuotesAndControls) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"Zelko Inc.", "Zelko Inc."},
        {"Net\r\nOK\r\n", "NetOK"},
        {"a\"b\"", "ab"},
        {std::string("x\x01y\x7Fz\tq", 8), "xyzq"},
        {"\r\n+CIEV: 2,1\r\n", "+CIEV: 2,1"},
        {"Caf\xC3\xA9", "Caf\xC3\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(ATCommand::clean(c.in), c.out);
}

TEST_F(ATCommandTest, WrappersWithoutAnObjectOrADevice) {
    ATCommandHolder empty;
    EXPECT_FALSE(runATCommand(empty, &device, session));
    EXPECT_EQ(getATResponse(empty, &device), kError);
    ATCommandHolder cpas = ATCommandFactory::create(&device, ATParsedCommand{CMD, "+CPAS", ""});
    ASSERT_TRUE(cpas);
    EXPECT_TRUE(runATCommand(cpas, &device, session));
    EXPECT_EQ(getATResponse(cpas, nullptr), kError);
}

// The copy takes the command's own parameters: they end where the parser says, not at the end
// of the line that may hold the next command; a name is cut at its length.
TEST_F(ATCommandTest, ACopiedCommandEndsWhereTheParserSays) {
    char line[] = "AT+XNOPE=ABCD-1234-0100,10;+CGMI";
    char name[] = "+XNOPE";
    OI_AT_COMMAND c{};
    c.form = OI_AT_FORM_SET;
    c.name = name;
    c.nameLength = 6;
    c.params = line + 9;
    c.end = line + 26;
    ATParsedCommand p = ATParsedCommand::fromParser(c);
    EXPECT_EQ(p.form, CMD);
    EXPECT_EQ(p.name, "+XNOPE");
    EXPECT_EQ(p.params, "ABCD-1234-0100,10");
    c.end = c.params;
    c.nameLength = 3;
    p = ATParsedCommand::fromParser(c);
    EXPECT_EQ(p.params, "");
    EXPECT_EQ(p.name, "+XN");
    c.params = nullptr;
    c.name = nullptr;
    p = ATParsedCommand::fromParser(c);
    EXPECT_EQ(p.name, "");
    EXPECT_EQ(p.params, "");
}

}  // namespace
