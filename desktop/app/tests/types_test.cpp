/*
 * Checks which supervisor identities and timestamp texts the desktop accepts, and the exact JSON
 * form of a supervisor. Table rows carry an input with its expected verdict, and one parameterized
 * test body per table passes the row to the validator and compares. Limits that belong to the
 * identity as a whole, such as the size of its JSON form, have tests of their own. The tests share
 * no state, so they can run in any order.
 */
#include <string>

#include <gtest/gtest.h>

#include <lorq/desktop/types.hpp>

namespace lorq::desktop {
namespace {

// The name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
struct SupervisorCase {
  const char* name;
  SupervisorKind kind;
  SupervisorScope scope;
  std::vector<std::string> identifiers;
  bool valid;
};

class SupervisorIdentityTest : public ::testing::TestWithParam<SupervisorCase> {};

TEST_P(SupervisorIdentityTest, Validates) {
  const auto& param = GetParam();
  EXPECT_EQ(validate_supervisor_identity({param.kind, param.scope, param.identifiers}), param.valid);
}

using K = SupervisorKind;
using S = SupervisorScope;

// Counts with letters so that the names are distinct and already ascending: numbered(3) gives
// unita.service, unitb.service and unitc.service. With plain digits unit10 would sort before
// unit2, and the row would be refused for its order instead of its count. It works up to 26 names.
std::vector<std::string> numbered(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back("unit" + std::string(1, static_cast<char>('a' + i)) + ".service");
  return out;
}

// Rows near a limit come in pairs, so a failure shows which side moved: 16 names pass and 17 fail;
// 247 letters plus the 8 of ".service" make 255 and pass, one more fails. In "ab\x2.service" the
// second hex digit would have to be the dot of the suffix, so the escape is incomplete. A space is
// refused in a unit name but allowed in a Windows service name. The C1 control literal is split
// because the letter b is a hex digit and would be read as part of the escape before it.
INSTANTIATE_TEST_SUITE_P(
    Table, SupervisorIdentityTest,
    ::testing::Values(SupervisorCase{"user_unit", K::kSystemdUser, S::kUser, {"lorq-router.service"}, true},
                      SupervisorCase{"system_unit", K::kSystemdSystem, S::kSystem, {"a.service", "b.service"}, true},
                      SupervisorCase{"sixteen", K::kSystemdUser, S::kUser, numbered(16), true},
                      SupervisorCase{"seventeen", K::kSystemdUser, S::kUser, numbered(17), false},
                      SupervisorCase{"none", K::kSystemdUser, S::kUser, {}, false},
                      SupervisorCase{"duplicate", K::kSystemdUser, S::kUser, {"a.service", "a.service"}, false},
                      SupervisorCase{"unordered", K::kSystemdUser, S::kUser, {"b.service", "a.service"}, false},
                      SupervisorCase{"windows_user_scope", K::kWindowsService, S::kUser, {"Svc"}, false},
                      SupervisorCase{"windows_system", K::kWindowsService, S::kSystem, {"Lorq Router"}, true},
                      SupervisorCase{"user_unit_system_scope", K::kSystemdUser, S::kSystem, {"a.service"}, false},
                      SupervisorCase{"unknown_scope", K::kSystemdSystem, S::kUnknown, {"a.service"}, false},
                      SupervisorCase{"bare_suffix", K::kSystemdUser, S::kUser, {".service"}, false},
                      SupervisorCase{"unit_255", K::kSystemdUser, S::kUser, {std::string(247, 'a') + ".service"}, true},
                      SupervisorCase{
                          "unit_256", K::kSystemdUser, S::kUser, {std::string(248, 'a') + ".service"}, false},
                      SupervisorCase{"leading_at", K::kSystemdUser, S::kUser, {"@a.service"}, false},
                      SupervisorCase{"template_at", K::kSystemdUser, S::kUser, {"getty@tty1.service"}, true},
                      SupervisorCase{"two_ats", K::kSystemdUser, S::kUser, {"a@b@c.service"}, false},
                      SupervisorCase{"hex_escape", K::kSystemdUser, S::kUser, {"a\\x2Db.service"}, true},
                      SupervisorCase{"bad_escape", K::kSystemdUser, S::kUser, {"a\\nb.service"}, false},
                      SupervisorCase{"escape_into_suffix", K::kSystemdUser, S::kUser, {"ab\\x2.service"}, false},
                      SupervisorCase{"other_suffix", K::kSystemdUser, S::kUser, {"a.socket"}, false},
                      SupervisorCase{"space_in_unit", K::kSystemdUser, S::kUser, {"a b.service"}, false},
                      SupervisorCase{"windows_blank", K::kWindowsService, S::kSystem, {"   "}, false},
                      SupervisorCase{"windows_comma", K::kWindowsService, S::kSystem, {"a,b"}, false},
                      SupervisorCase{"windows_slash", K::kWindowsService, S::kSystem, {"a/b"}, false},
                      SupervisorCase{"windows_backslash", K::kWindowsService, S::kSystem, {"a\\b"}, false},
                      SupervisorCase{"windows_quote", K::kWindowsService, S::kSystem, {"a\"b"}, false},
                      SupervisorCase{"windows_control", K::kWindowsService, S::kSystem, {"a\tb"}, false},
                      SupervisorCase{"windows_c1_control",
                                     K::kWindowsService,
                                     S::kSystem,
                                     {"a\xC2\x85"
                                      "b"},
                                     false},
                      SupervisorCase{"windows_257", K::kWindowsService, S::kSystem, {std::string(257, 'a')}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SupervisorIdentity, JsonFormOver4096BytesIsRefused) {
  // Sixteen identifiers of 256 bytes each pass one by one, but not together.
  std::vector<std::string> identifiers;
  // The first letter runs from a to p, which keeps the names distinct and ascending, so neither of
  // those rules can cause the refusal. The names alone take 16 * 256 = 4096 bytes, and quotes,
  // commas and keys push the JSON form over the limit.
  for (char c = 'a'; c < 'a' + 16; ++c) identifiers.push_back(std::string(1, c) + std::string(255, 'x'));
  OccupantSupervisor supervisor{K::kWindowsService, S::kSystem, identifiers};
  EXPECT_GT(serialize_occupant_supervisor(supervisor).size(), 4096u);
  EXPECT_FALSE(validate_supervisor_identity(supervisor));
  // Dropping the last name keeps the order. The names now take 15 * 256 = 3840 bytes, with 44 more
  // for quotes and commas, which leaves room for the keys.
  supervisor.identifiers.resize(15);
  EXPECT_TRUE(validate_supervisor_identity(supervisor));
}

// Compares the whole text, so the order of the keys and the absence of spaces are fixed too.
TEST(SupervisorIdentity, SerializesKindScopeIdentifiers) {
  EXPECT_EQ(serialize_occupant_supervisor({K::kSystemdUser, S::kUser, {"a.service"}}),
            R"({"kind":"systemd_user","scope":"user","identifiers":["a.service"]})");
}

struct TimestampCase {
  const char* text;
  bool valid;
};
// A failure names the case by its input, not by its index and bytes.
void PrintTo(const TimestampCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.text)); }

class TimestampTest : public ::testing::TestWithParam<TimestampCase> {};

TEST_P(TimestampTest, Shape) { EXPECT_EQ(is_rfc3339_timestamp(GetParam().text), GetParam().valid) << GetParam().text; }

// Only the shape counts for most fields: month 13 and hour 25 pass. Seconds are the exception,
// where 60 and above are refused, so a leap second is not accepted. T and Z must be upper case, an
// offset needs its colon, a dot needs at least one digit after it, and nothing may follow the
// zone.
INSTANTIATE_TEST_SUITE_P(
    Table, TimestampTest,
    ::testing::Values(TimestampCase{"2024-05-01T12:30:45Z", true}, TimestampCase{"2024-05-01T12:30:45.1Z", true},
                      TimestampCase{"2024-05-01T12:30:45.123456789Z", true},
                      TimestampCase{"2024-05-01T12:30:45+08:00", true},
                      TimestampCase{"2024-05-01T12:30:45.5-03:30", true}, TimestampCase{"2024-13-01T25:30:45Z", true},
                      TimestampCase{"2024-05-01T12:30:45z", false}, TimestampCase{"2024-05-01t12:30:45Z", false},
                      TimestampCase{"2024-05-01T12:30:45+0800", false}, TimestampCase{"2024-05-01T12:30:45.Z", false},
                      TimestampCase{"2024-05-01T12:30:60Z", false}, TimestampCase{"2024-05-01T12:30:99Z", false},
                      TimestampCase{"2024-05-01T12:30:45", false}, TimestampCase{"2024-05-01T12:30:45ZZ", false},
                      TimestampCase{"2024-05-01 12:30:45Z", false},
                      TimestampCase{"2024-05-01T12:30:45+08:00x", false}));

}  // namespace
}  // namespace lorq::desktop
