#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing/scratch/ScratchRoot.h"

namespace defaults_test {

// The schema the device defaults lookups use, with rows for the cases of the tests: a kit found
// by OUI and name (row 1), a Device ID rule for any version (row 2), a car stereo (row 3) and a
// name that two rules match (rows 4 and 5).
inline const char* const kFixture = R"(
CREATE TABLE devices (id INTEGER PRIMARY KEY, booleanProperties TEXT, default_name TEXT, pincode TEXT,
                      eqSettingID INTEGER, nrLevel INTEGER, customBitpool INTEGER, extraDelayBeep INTEGER);
CREATE TABLE manufacturers (id INTEGER PRIMARY KEY, name TEXT);
CREATE TABLE oui_assignments (oui TEXT, manufacturer_id INTEGER);
CREATE TABLE matching_rules_oui (manufacturer_id INTEGER, name TEXT, device_id INTEGER);
CREATE TABLE matching_rules_did (vid INTEGER, pid INTEGER, version INTEGER, device_id INTEGER);
INSERT INTO manufacturers VALUES (7, 'Kit Maker');
INSERT INTO oui_assignments VALUES ('00:1A:7D', 7);
INSERT INTO devices VALUES (1, '6', 'Kit One', 'pin-kit1', 3, 2, NULL, 100);
INSERT INTO matching_rules_oui VALUES (7, 'Kit One', 1);
INSERT INTO devices VALUES (2, '2048', NULL, '1234', 9, NULL, 0, NULL);
INSERT INTO matching_rules_did VALUES (76, 8194, NULL, 2);
INSERT INTO devices VALUES (3, '4194304', 'Car', NULL, NULL, NULL, NULL, NULL);
INSERT INTO matching_rules_oui VALUES (7, 'Stereo', 3);
INSERT INTO devices VALUES (4, '1', NULL, '1111', NULL, NULL, NULL, NULL);
INSERT INTO devices VALUES (5, '2', NULL, '2222', NULL, NULL, NULL, NULL);
INSERT INTO matching_rules_oui VALUES (7, 'Twice', 4);
INSERT INTO matching_rules_oui VALUES (7, 'Twice', 5);
)";

// Makes the database at `systemPath` of the root with the sqlite3 program: its real path, or
// "" when sqlite3 failed.
inline std::string makeDefaultsDatabase(zelko::testing::ScratchRoot& root, const std::string& systemPath) {
    const std::string sql = root.writeFile("/tmp/fixture.sql", kFixture);
    const std::string file = root(systemPath);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    const std::string command = "sqlite3 '" + file + "' < '" + sql + "'";
    return std::system(command.c_str()) == 0 ? file : "";
}

}  // namespace defaults_test
