// The occupant records: the supervisor identity rule, the desktop's acceptance of an
// inspection, and the termination result.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <lorq/manager/occupant_records.hpp>

namespace lorq::manager {
namespace {

using contract::Json;

// The table of single-rule cases runs first; the total size limit follows on its own, because it
// needs a list built to an exact byte count.
TEST(OccupantRecords, SupervisorRule) {
  struct Case {
    OccupantSupervisor supervisor;
    bool valid;
  };
  auto unit = [](std::vector<std::string> ids) { return OccupantSupervisor{"systemd_user", "user", std::move(ids)}; };
  auto service = [](std::vector<std::string> ids) {
    return OccupantSupervisor{"windows_service", "system", std::move(ids)};
  };
  // Seventeen names, s10 to s26. Starting at 10 keeps the numbers at two digits, so the names are
  // distinct and in ascending text order and only their count can be refused; counting from 0
  // would put s10 after s9, which is out of order.
  std::vector<std::string> seventeen;
  for (int i = 10; i < 27; ++i) seventeen.push_back("s" + std::to_string(i));
  // Length includes the suffix: 247 letters plus the 8 characters of .service make 255 and pass,
  // 248 make 256 and fail. One @ is allowed, but not in front. An escape needs a lowercase x and
  // two hex digits, so \x2d passes while \x2. and \X2d fail. Identifiers must be present,
  // ascending and without duplicates. The last two rows fail on their scope.
  const std::vector<Case> cases = {
      {unit({"web.service"}), true},
      {unit({"app@instance.service"}), true},
      {unit({"a\\x2db.service"}), true},
      {unit({std::string(247, 'a') + ".service"}), true},
      {unit({std::string(248, 'a') + ".service"}), false},
      {unit({".service"}), false},
      {unit({"@app.service"}), false},
      {unit({"a@b@c.service"}), false},
      {unit({"a b.service"}), false},
      {unit({"a\\x2.service"}), false},
      {unit({"a\\X2d.service"}), false},
      {unit({}), false},
      {unit({"b.service", "a.service"}), false},
      {unit({"a.service", "a.service"}), false},
      {service({"Spooler", "Spooler2"}), true},
      {service({"Dienst-ü"}), true},
      {service({"a/b"}), false},
      {service({"a\\b"}), false},
      {service({"a\"b"}), false},
      {service({"a,b"}), false},
      {service({"a\x01"}), false},
      {service({std::string(257, 'a')}), false},
      {service(seventeen), false},
      {OccupantSupervisor{"windows_service", "user", {"x"}}, false},
      {OccupantSupervisor{"systemd_system", "unknown", {"x.service"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_supervisor(c.supervisor), c.valid)
        << c.supervisor.identifiers.size() << " "
        << (c.supervisor.identifiers.empty() ? "" : c.supervisor.identifiers[0]);
  }
  // The compact JSON may hold 4096 bytes, not 4097.
  std::vector<std::string> ids;
  // Sixteen identifiers of 250 characters, starting with a to p so that they ascend. Count, length
  // and order stay within the rules, which leaves the total size as the only thing that can fail.
  for (int i = 0; i < 16; ++i) ids.push_back(std::string(1, static_cast<char>('a' + i)) + std::string(249, 'x'));
  OccupantSupervisor big = service(ids);
  // The identifiers take 4000 bytes, their quotes, commas and brackets 49, and the rest of the
  // object 58, so 4107 in all.
  const std::size_t size =
      contract::to_compact(Json{{"kind", big.kind}, {"scope", big.scope}, {"identifiers", big.identifiers}}).size();
  // Must hold before the trim: with a smaller size the subtraction below would wrap, and resize
  // would lengthen the last identifier with zero bytes instead of cutting it.
  ASSERT_GT(size, 4096u);
  // Cuts the 11 excess bytes and leaves the last identifier 239 long. Its characters are plain
  // ASCII letters, so one character less is exactly one byte of JSON less.
  big.identifiers.back().resize(big.identifiers.back().size() - (size - 4096));
  EXPECT_TRUE(is_valid_supervisor(big));
  // One byte over, 4097. The identifier is now 240 long, still shorter than its neighbours, so its
  // own length cannot be the cause.
  big.identifiers.back().push_back('x');
  EXPECT_FALSE(is_valid_supervisor(big));
}

TEST(OccupantRecords, DesktopAcceptanceTable) {
  const std::string force =
      R"("recovery":{"action":"force_terminate"},"confirmation_token":"t","expires_at":"2026-12-15T12:00:30Z")";
  // The fixed head ends in a comma, so rest must hold at least one member and no trailing comma.
  auto verified = [](const std::string& rest) {
    return R"({"pid":7,"verification_mode":"verified_identity","process_name":"p","executable":"/p","listen_addr":"127.0.0.1:19099",)" +
           rest + "}";
  };
  auto pid_only = [](const std::string& rest) {
    return R"({"pid":7,"verification_mode":"windows_pid_only","listen_addr":"127.0.0.1:19099",)" + rest + "}";
  };
  // Shared by the rows that pair action and reason wrongly: force_terminate with a reason key,
  // even a null one; manual_stop_required without a reason; unavailable with service_managed,
  // which goes with manual_stop_required.
  const std::string inconsistent = "occupant inspection recovery action and reason are inconsistent";
  struct Case {
    std::string text;
    // The word reader marks a refusal whose wording is not compared; other non-empty text must
    // equal the error exactly.
    std::string message;  // empty: accepted
  };
  // A null member counts as present: a null reason, process_name, confirmation_token or supervisor
  // is refused. A verified identity may lack its process fields for different_user but not for
  // insufficient_privilege, and a name of spaces counts as missing. An expiry may have a fraction
  // and an offset with a colon, but second 60, 30 February, lowercase t and z, a dot without
  // digits and +0100 are refused. A valid supervisor passes with service_managed and fails with
  // different_user.
  const std::vector<Case> cases = {
      {verified(force), ""},
      {"[]", "occupant inspection must be an object"},
      {R"({"pid":0,"verification_mode":"windows_pid_only","listen_addr":"127.0.0.1:1","recovery":{"action":"unavailable","reason":"identity_unavailable"}})",
       "occupant inspection PID must be positive"},
      {verified(force + R"(,"extra":1)"), "reader"},
      {pid_only(R"("recovery":{"action":"unavailable","reason":"identity_unavailable","x":1})"), "reader"},
      {R"({"pid":-1,"verification_mode":"windows_pid_only","listen_addr":"127.0.0.1:1","recovery":{"action":"unavailable","reason":"identity_unavailable"}})",
       "reader"},
      {R"({"pid":1.5,"verification_mode":"windows_pid_only","listen_addr":"127.0.0.1:1","recovery":{"action":"unavailable","reason":"identity_unavailable"}})",
       "reader"},
      {R"({"pid":7,"verification_mode":"windows_pid_only","listen_addr":" 127.0.0.1:1 ","recovery":{"action":"unavailable","reason":"identity_unavailable"}})",
       ""},
      {R"({"pid":7,"verification_mode":"windows_pid_only","listen_addr":"127.0.0.2:1","recovery":{"action":"unavailable","reason":"identity_unavailable"}})",
       "occupant inspection listen address must be 127.0.0.1:<port>"},
      {verified(
           R"("recovery":{"action":"force_terminate","reason":null},"confirmation_token":"t","expires_at":"2026-12-15T12:00:30Z")"),
       inconsistent},
      {pid_only(R"("recovery":{"action":"manual_stop_required"})"), inconsistent},
      {pid_only(R"("recovery":{"action":"unavailable","reason":"service_managed"})"), inconsistent},
      {pid_only(R"("process_name":null,"recovery":{"action":"unavailable","reason":"identity_unavailable"})"),
       "Windows PID-only inspection cannot include process metadata"},
      {R"({"pid":7,"verification_mode":"verified_identity","listen_addr":"127.0.0.1:1","recovery":{"action":"manual_stop_required","reason":"different_user"}})",
       ""},
      {R"({"pid":7,"verification_mode":"verified_identity","listen_addr":"127.0.0.1:1","recovery":{"action":"manual_stop_required","reason":"insufficient_privilege"}})",
       "verified identity requires both process fields unless redacted for a different user"},
      {R"({"pid":7,"verification_mode":"verified_identity","process_name":"   ","executable":"/p","listen_addr":"127.0.0.1:1","recovery":{"action":"unavailable","reason":"protected_process"}})",
       "verified identity requires both process fields unless redacted for a different user"},
      {verified(R"("recovery":{"action":"force_terminate"},"expires_at":"2026-12-15T12:00:30Z")"),
       "forceable occupant inspection requires a confirmation token"},
      {verified(R"("recovery":{"action":"force_terminate"},"confirmation_token":"t")"),
       "forceable occupant inspection requires an expiry"},
      {verified(
           R"("recovery":{"action":"force_terminate"},"confirmation_token":" ","expires_at":"2026-12-15T12:00:30Z")"),
       "occupant inspection confirmation token must not be blank"},
      {verified(
           R"("recovery":{"action":"force_terminate"},"confirmation_token":"t","expires_at":"2026-12-15T12:00:30.5+01:00")"),
       ""},
      {verified(
           R"("recovery":{"action":"force_terminate"},"confirmation_token":"t","expires_at":"2026-12-15T12:00:60Z")"),
       "occupant inspection expiry must be RFC3339"},
      {verified(
           R"("recovery":{"action":"force_terminate"},"confirmation_token":"t","expires_at":"2026-02-30T12:00:00Z")"),
       "occupant inspection expiry must be RFC3339"},
      {verified(
           R"("recovery":{"action":"force_terminate"},"confirmation_token":"t","expires_at":"2026-12-15t12:00:00z")"),
       "occupant inspection expiry must be RFC3339"},
      {verified(
           R"("recovery":{"action":"force_terminate"},"confirmation_token":"t","expires_at":"2026-12-15T12:00:00.Z")"),
       "occupant inspection expiry must be RFC3339"},
      {verified(
           R"("recovery":{"action":"force_terminate"},"confirmation_token":"t","expires_at":"2026-12-15T12:00:00+0100")"),
       "occupant inspection expiry must be RFC3339"},
      {pid_only(R"("recovery":{"action":"unavailable","reason":"identity_unavailable"},"confirmation_token":null)"),
       "blocked occupant inspection cannot include confirmation fields"},
      {pid_only(R"("recovery":{"action":"manual_stop_required","reason":"service_managed"},"supervisor":null)"),
       "occupant inspection supervisor must be an object"},
      {pid_only(
           R"("recovery":{"action":"manual_stop_required","reason":"service_managed"},"supervisor":{"kind":"systemd_system","scope":"system","identifiers":["web.service"]})"),
       ""},
      {pid_only(
           R"("recovery":{"action":"manual_stop_required","reason":"different_user"},"supervisor":{"kind":"systemd_system","scope":"system","identifiers":["web.service"]})"),
       "occupant inspection supervisor metadata is invalid"},
      {pid_only(
           R"("recovery":{"action":"manual_stop_required","reason":"service_managed"},"supervisor":{"kind":"systemd_system","scope":"unknown","identifiers":["web.service"]})"),
       "occupant inspection supervisor metadata is invalid"},
  };
  for (const auto& c : cases) {
    // The parse result is dereferenced unchecked, so the text of every row must be well-formed
    // JSON, however wrong its content.
    auto accepted = validate_wire_inspection(*contract::read_json(c.text));
    if (c.message.empty()) {
      EXPECT_TRUE(accepted) << c.text << " -> " << (accepted ? "" : accepted.error());
    } else if (c.message == "reader") {
      EXPECT_FALSE(accepted) << c.text;
    } else {
      ASSERT_FALSE(accepted) << c.text;
      EXPECT_EQ(accepted.error(), c.message) << c.text;
    }
  }
  // Row 7, counted from 0, is the address with spaces around it. It is accepted and kept with its
  // spaces, not trimmed. A row inserted before it would shift this index.
  auto kept = validate_wire_inspection(*contract::read_json(cases[7].text));
  EXPECT_EQ(kept->listen_addr, " 127.0.0.1:1 ");
  // Reading and writing back gives the input text byte for byte: same member order, no spaces, and
  // absent members such as supervisor left out rather than written as null.
  EXPECT_EQ(
      occupant_inspection_window_text(*validate_wire_inspection(*contract::read_json(verified(force)))),
      R"({"pid":7,"verification_mode":"verified_identity","process_name":"p","executable":"/p","listen_addr":"127.0.0.1:19099","recovery":{"action":"force_terminate"},"confirmation_token":"t","expires_at":"2026-12-15T12:00:30Z"})");
}

// Feeds the writer's own output to the reader, then shows that the reader is strict: an extra key
// is refused rather than ignored, and port_state is checked for its value, not just its presence.
TEST(OccupantRecords, TerminationResult) {
  EXPECT_TRUE(deserialize_occupant_termination_value(serialize_occupant_termination()));
  EXPECT_FALSE(deserialize_occupant_termination_value(
      Json::parse(R"({"termination":"process_terminated","port_state":"released","x":1})")));
  EXPECT_FALSE(deserialize_occupant_termination_value(
      Json::parse(R"({"termination":"process_terminated","port_state":"held"})")));
}

}  // namespace
}  // namespace lorq::manager
