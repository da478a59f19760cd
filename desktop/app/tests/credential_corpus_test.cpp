// The credential file fuzz target's seed corpus as an ordinary test.
#include <filesystem>

#include <gtest/gtest.h>

#include <lorq/desktop/credential_store.hpp>
#include <lorq/test_support/seed_corpus.hpp>

namespace lorq::desktop {
namespace {

TEST(CredentialCorpus, CredentialFiles) {
  contract::testing::replay_seed_corpus(
      std::filesystem::path(LORQ_DESKTOP_CORPUS_DIR) / "credentials",
      [](std::string_view bytes) { return decode_credential_file(bytes).has_value(); });
}

}  // namespace
}  // namespace lorq::desktop
