// libFuzzer entry for the enrollment service's answers: start, poll and cancel, revoke,
// renewal, refusal bodies and the certificates they carry. Seeds: tests/corpus/{native_started,
// native_result,revoke_result,enroll_error,pem} (replayed by identity_tests).
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   build/fuzz/components/router_identity/identity_enrollment_answers_fuzz -max_len=65536 /tmp/enrollment
//   components/router_identity/tests/corpus/*
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "identity_steps.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lorq::identity::fuzz::enrollment_answer_steps(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
