#include <lorq/identity/state.hpp>

#include <lorq/contract/uuid.hpp>
#include <lorq/test_support/test_pki.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace lorq::identity {
namespace {

constexpr std::string_view kBaseUrl = "https://enroll.test";

std::string text_of(const State& state) {
  auto encoded = encode_state(state);
  EXPECT_TRUE(encoded.has_value());
  return encoded ? std::string(encoded->view()) : std::string();
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(EmptyState, EncodesToTheExactText) {
  EXPECT_EQ(text_of(empty_state()),
            "{\"schema_version\":1,\"generation\":0,\"active\":null,\"pending\":null,\"renewal\":null,"
            "\"revocations\":[],\"cancellations\":[],\"last_error\":null}");
  EXPECT_EQ(text_of(empty_state()), kEmptyStateText);
  auto decoded = decode_state(kEmptyStateText);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, empty_state());
}

TEST(DecodeState, RefusesWhatIsNotStrictlyAState) {
  const std::string empty(kEmptyStateText);
  const std::string with_pending = replaced(
      empty, "\"pending\":null",
      R"("pending":{"key":{"private_key_pem":"a","csr_pem":"b","csr_digest":"c","spki_digest":"d"},)"
      R"("verifier":"v","device_id":"i","device_kind":"desktop","device_label":"l","created_at":1,"started":null})");
  ASSERT_TRUE(decode_state(with_pending).has_value());

  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty file", ""},
      {"empty object", "{}"},
      {"byte order mark", "\xEF\xBB\xBF" + empty},
      {"trailing data", empty + "x"},
      {"second value", empty + "{}"},
      {"schema version as fraction", replaced(empty, "\"schema_version\":1", "\"schema_version\":1.0")},
      {"schema version with exponent", replaced(empty, "\"schema_version\":1", "\"schema_version\":1e0")},
      {"schema version as text", replaced(empty, "\"schema_version\":1", "\"schema_version\":\"1\"")},
      {"schema version above u32", replaced(empty, "\"schema_version\":1", "\"schema_version\":4294967296")},
      {"negative generation", replaced(empty, "\"generation\":0", "\"generation\":-1")},
      {"generation above u64", replaced(empty, "\"generation\":0", "\"generation\":18446744073709551616")},
      {"repeated key", replaced(empty, "\"generation\":0", "\"generation\":0,\"generation\":0")},
      {"unknown top-level key", replaced(empty, "\"last_error\":null", "\"last_error\":null,\"x\":1")},
      {"unknown key deep inside", replaced(with_pending, "\"spki_digest\":\"d\"", "\"spki_digest\":\"d\",\"x\":1")},
      {"repeated key deep inside", replaced(with_pending, "\"csr_pem\":\"b\"", "\"csr_pem\":\"b\",\"csr_pem\":\"b\"")},
      {"missing key deep inside", replaced(with_pending, "\"csr_digest\":\"c\",", "")},
      {"created_at as fraction", replaced(with_pending, "\"created_at\":1", "\"created_at\":1.5")},
      {"missing revocations", replaced(empty, "\"revocations\":[],", "")},
      {"null revocations", replaced(empty, "\"revocations\":[]", "\"revocations\":null")},
      {"array form", R"([1,0,null,null,null,[],[],null])"},
      {"invalid UTF-8", replaced(empty, "\"last_error\":null", "\"last_error\":\"\xC3\x28\"")},
  };
  for (const Case& c : cases) {
    auto result = decode_state(c.text);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), IdentityErrorCode::kIdentityStateInvalid) << c.name;
  }
}

TEST(DecodeState, AcceptsAbsentOptionalsAndWhiteSpace) {
  const std::string empty(kEmptyStateText);
  EXPECT_TRUE(decode_state(replaced(empty, ",\"last_error\":null", "")).has_value());
  EXPECT_TRUE(decode_state(replaced(empty, "\"active\":null,", "")).has_value());
  EXPECT_TRUE(decode_state(" \t\r\n" + empty + "\r\n  ").has_value());
  EXPECT_TRUE(decode_state(R"({"cancellations":[],"revocations":[],"generation":7,"schema_version":1})").has_value());
}

TEST(DecodeState, ExtremeIntegersRoundTrip) {
  State state;
  state.generation = std::numeric_limits<std::uint64_t>::max();
  std::string text = text_of(state);
  EXPECT_NE(text.find("\"generation\":18446744073709551615,"), std::string::npos);
  auto decoded = decode_state(text);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->generation, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(text_of(*decoded), text);
}

TEST(DecodeState, SizeLimit) {
  const std::string empty(kEmptyStateText);
  std::string at_limit = empty + std::string(kMaxStateBytes - empty.size(), ' ');
  EXPECT_TRUE(decode_state(at_limit).has_value());
  EXPECT_FALSE(decode_state(at_limit + " ").has_value());

  State big;
  big.last_error = std::string(kMaxStateBytes, 'x');
  EXPECT_EQ(encode_state(big).error(), IdentityErrorCode::kIdentityStateInvalid);
}

TEST(EncodeState, EscapesOnlyWhatJsonNeeds) {
  State state;
  state.last_error = std::string("a\"b\\c/d\x01\x1f\b\t\n\f\r\x7f\xc3\xa9", 17);
  std::string text = text_of(state);
  EXPECT_NE(text.find(R"("last_error":"a\"b\\c/d\u0001\u001f\b\t\n\f\r)"
                      "\x7f\xc3\xa9\"}"),
            std::string::npos)
      << text;
  state.last_error = "\xff";
  EXPECT_EQ(encode_state(state).error(), IdentityErrorCode::kIdentityStateInvalid);
}

// A State with every member set, from a real PKI.
class FullState : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fixture = testsupport::make_fixture();
    ASSERT_TRUE(fixture.has_value()) << fixture.error();
    fixture_ = std::move(*fixture);
    active_ = ActiveIdentity{fixture_.key, fixture_.issued};
    pending_ = make_pending();
    auto renewal_key = generate_device_key();
    ASSERT_TRUE(renewal_key.has_value());
    renewal_ = PendingRenewal{contract::new_uuid_text(), *renewal_key, -5};
  }

  PendingIdentity make_pending() {
    PendingIdentity pending;
    pending.key = *generate_device_key();
    pending.verifier = *new_enrollment_verifier();
    pending.device_id = contract::new_uuid_text();
    pending.device_kind = "desktop";
    pending.device_label = "VornelithRouter Desktop";
    pending.created_at = -1700000000;
    NativeStarted started;
    started.version = "1";
    started.transaction = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
    started.verification_uri = std::string(kBaseUrl) + "/enroll/native/verify?transaction=" + started.transaction;
    started.short_code = "QRST-2345";
    started.expires_in = 600;
    started.interval = 5;
    started.spki_digest = pending.key.spki_digest;
    pending.started = started;
    return pending;
  }

  State full() const {
    State state;
    state.generation = 9;
    state.active = active_;
    state.pending = pending_;
    state.renewal = renewal_;
    state.revocations = {RevokeTodo{active_, renewal_}, RevokeTodo{active_, std::nullopt}};
    state.cancellations = {pending_};
    state.last_error = "CERT_SERVICE_UNAVAILABLE";
    return state;
  }

  std::expected<void, IdentityErrorCode> validate(const State& state) const {
    return validate_state(state, fixture_.anchor(), kBaseUrl);
  }

  // Public: the case tables below read them.
 public:
  testsupport::PkiFixture fixture_;
  ActiveIdentity active_;
  PendingIdentity pending_;
  PendingRenewal renewal_;
};

TEST_F(FullState, RoundTripsAndValidates) {
  State state = full();
  EXPECT_TRUE(validate(state).has_value());
  std::string text = text_of(state);
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << "raw line break in the encoding";
  EXPECT_NE(text.find("-----BEGIN PRIVATE KEY-----\\r\\n"), std::string::npos);
  EXPECT_EQ(text.find("\\/"), std::string::npos);
  auto decoded = decode_state(text);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, state);
  EXPECT_EQ(text_of(*decoded), text);
  EXPECT_TRUE(validate(*decoded).has_value());
}

TEST_F(FullState, ValidationRules) {
  using E = IdentityErrorCode;
  struct Case {
    const char* name;
    void (*change)(State&, const FullState&);
    std::optional<E> error;
  };
  const Case cases[] = {
      {"schema version 2", [](State& s, const FullState&) { s.schema_version = 2; }, E::kIdentityStateInvalid},
      {"32 revocations",
       [](State& s, const FullState& f) {
         s.revocations.assign(32, RevokeTodo{f.active_, std::nullopt});
       },
       std::nullopt},
      {"33 revocations",
       [](State& s, const FullState& f) {
         s.revocations.assign(33, RevokeTodo{f.active_, std::nullopt});
       },
       E::kIdentityStateInvalid},
      {"32 cancellations", [](State& s, const FullState& f) { s.cancellations.assign(32, f.pending_); }, std::nullopt},
      {"33 cancellations", [](State& s, const FullState& f) { s.cancellations.assign(33, f.pending_); },
       E::kIdentityStateInvalid},
      {"last error rejected", [](State& s, const FullState&) { s.last_error = "CLIENT_CERT_REJECTED"; }, std::nullopt},
      {"last error lower case", [](State& s, const FullState&) { s.last_error = "client_cert_rejected"; },
       E::kIdentityStateInvalid},
      {"last error unknown", [](State& s, const FullState&) { s.last_error = "ENROLL_DENIED"; },
       E::kIdentityStateInvalid},
      {"last error unset", [](State& s, const FullState&) { s.last_error.reset(); }, std::nullopt},
      {"active certificate damaged",
       [](State& s, const FullState&) { s.active->certificate.serial = "0" + s.active->certificate.serial; },
       E::kClientCertRejected},
      {"active key invalid", [](State& s, const FullState&) { s.active->key.csr_digest.clear(); },
       E::kIdentityStateInvalid},
      {"active window inverted",
       [](State& s, const FullState&) { s.active->certificate.not_after = s.active->certificate.not_before; },
       E::kClientCertRejected},
      {"renewal without active", [](State& s, const FullState&) { s.active.reset(); }, E::kIdentityStateInvalid},
      {"renewal with the active key", [](State& s, const FullState& f) { s.renewal->key = f.active_.key; },
       E::kIdentityStateInvalid},
      {"renewal with a version-1 id",
       [](State& s, const FullState&) { s.renewal->operation_id = "c232ab00-9414-11ec-b3c8-9f6bdeced846"; },
       E::kIdentityStateInvalid},
      {"renewal key invalid", [](State& s, const FullState&) { s.renewal->key.spki_digest.clear(); },
       E::kIdentityStateInvalid},
      {"revocation certificate damaged",
       [](State& s, const FullState&) { s.revocations[1].active.certificate.issuer_id.clear(); },
       E::kClientCertRejected},
      {"revocation renewal key invalid",
       [](State& s, const FullState&) { s.revocations[0].renewal->key.csr_pem.clear(); }, E::kIdentityStateInvalid},
      {"revocation renewal id not checked",
       [](State& s, const FullState&) { s.revocations[0].renewal->operation_id = "x"; }, std::nullopt},
      {"cancellation label empty", [](State& s, const FullState&) { s.cancellations[0].device_label.clear(); },
       E::kIdentityStateInvalid},
      {"cancellation started broken", [](State& s, const FullState&) { s.cancellations[0].started->interval = 4; },
       E::kClientCertRejected},
  };
  for (const Case& c : cases) {
    State state = full();
    c.change(state, *this);
    auto result = validate(state);
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(result.has_value()) << c.name;
    }
  }
}

TEST_F(FullState, StoredCertificateNeedsNoPresentTime) {
  // validate_state needs no present time: the stored certificate is checked inside its window.
  State state = full();
  EXPECT_TRUE(validate(state).has_value());
  EXPECT_FALSE(validate_issued_certificate(fixture_.anchor(), active_.certificate, active_.key, std::nullopt,
                                           active_.certificate.not_after)
                   .has_value());
}

TEST_F(FullState, PendingIdentityRules) {
  using E = IdentityErrorCode;
  struct Case {
    const char* name;
    void (*change)(PendingIdentity&);
    std::optional<E> error;
  };
  const Case cases[] = {
      {"as made", [](PendingIdentity&) {}, std::nullopt},
      {"no started answer", [](PendingIdentity& p) { p.started.reset(); }, std::nullopt},
      {"braced device id", [](PendingIdentity& p) { p.device_id = "{" + p.device_id + "}"; }, std::nullopt},
      {"urn device id", [](PendingIdentity& p) { p.device_id = "urn:uuid:" + p.device_id; }, std::nullopt},
      {"version-1 device id", [](PendingIdentity& p) { p.device_id = "c232ab00-9414-11ec-b3c8-9f6bdeced846"; },
       E::kIdentityStateInvalid},
      {"device id not a uuid", [](PendingIdentity& p) { p.device_id = "device"; }, E::kIdentityStateInvalid},
      {"verifier 42", [](PendingIdentity& p) { p.verifier.pop_back(); }, E::kIdentityStateInvalid},
      {"verifier padded", [](PendingIdentity& p) { p.verifier.back() = '='; }, E::kIdentityStateInvalid},
      {"verifier trailing bits", [](PendingIdentity& p) { p.verifier.back() = 'B'; }, E::kIdentityStateInvalid},
      {"kind linux_cli", [](PendingIdentity& p) { p.device_kind = "linux_cli"; }, std::nullopt},
      {"kind Desktop", [](PendingIdentity& p) { p.device_kind = "Desktop"; }, E::kIdentityStateInvalid},
      {"label 128", [](PendingIdentity& p) { p.device_label = std::string(128, 'L'); }, std::nullopt},
      {"label 129", [](PendingIdentity& p) { p.device_label = std::string(129, 'L'); }, E::kIdentityStateInvalid},
      {"label empty", [](PendingIdentity& p) { p.device_label.clear(); }, E::kIdentityStateInvalid},
      {"label tab", [](PendingIdentity& p) { p.device_label = "a\tb"; }, E::kIdentityStateInvalid},
      {"label delete", [](PendingIdentity& p) { p.device_label = "a\x7f"; }, E::kIdentityStateInvalid},
      {"label next line", [](PendingIdentity& p) { p.device_label = "a\xc2\x85"; }, E::kIdentityStateInvalid},
      {"label non-ASCII", [](PendingIdentity& p) { p.device_label = "\xc3\xa9t\xc3\xa9 \xc2\xa0"; }, std::nullopt},
      {"key invalid", [](PendingIdentity& p) { p.key.csr_digest[0] ^= 1; }, E::kIdentityStateInvalid},
      {"started expires 601", [](PendingIdentity& p) { p.started->expires_in = 601; }, E::kClientCertRejected},
      {"started interval 4", [](PendingIdentity& p) { p.started->interval = 4; }, E::kClientCertRejected},
      {"started lower-case code", [](PendingIdentity& p) { p.started->short_code = "qrst-2345"; },
       E::kClientCertRejected},
      {"started other transaction in uri", [](PendingIdentity& p) { p.started->verification_uri.back() = 'A'; },
       E::kClientCertRejected},
  };
  for (const Case& c : cases) {
    PendingIdentity pending = pending_;
    c.change(pending);
    auto result = validate_pending_identity(pending, kBaseUrl);
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(result.has_value()) << c.name;
    }
  }
}

}  // namespace
}  // namespace lorq::identity
