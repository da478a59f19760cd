// The identity fuzz targets' seed corpora as ordinary tests.
#include <filesystem>

#include <gtest/gtest.h>

#include <lorq/test_support/seed_corpus.hpp>

#include "identity_steps.hpp"

namespace lorq::identity {
namespace {

using contract::testing::replay_seed_corpus;

// The build has to define this macro as the corpus directory.
const std::filesystem::path kCorpus{LORQ_IDENTITY_CORPUS_DIR};

// Runs the fuzz target's own step function, so stored inputs are checked without a fuzzer.
TEST(IdentityCorpus, StateFiles) { replay_seed_corpus(kCorpus / "state", fuzz::state_steps); }

// Folder and step function must match, since a seed written for one decoder exercises little of
// another.
TEST(IdentityCorpus, EnrollmentAnswers) {
  replay_seed_corpus(kCorpus / "native_started", fuzz::native_started_steps);
  replay_seed_corpus(kCorpus / "native_result", fuzz::native_result_steps);
  replay_seed_corpus(kCorpus / "revoke_result", fuzz::revoke_result_steps);
  replay_seed_corpus(kCorpus / "enroll_error", fuzz::enroll_error_steps);
  replay_seed_corpus(kCorpus / "pem", fuzz::pem_steps);
}

}  // namespace
}  // namespace lorq::identity
