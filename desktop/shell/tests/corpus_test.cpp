// The shell fuzz targets' seed corpora as ordinary tests.
#include <filesystem>

#include <gtest/gtest.h>

#include <lorq/test_support/seed_corpus.hpp>

#include "shell_steps.hpp"

namespace lorq::shell {
namespace {

using contract::testing::replay_seed_corpus;

const std::filesystem::path kCorpus{LORQ_SHELL_CORPUS_DIR};

TEST(ShellCorpus, BridgeMessages) { replay_seed_corpus(kCorpus / "bridge_message", fuzz::bridge_message_steps); }

TEST(ShellCorpus, UpdateManifests) { replay_seed_corpus(kCorpus / "update_manifest", fuzz::update_manifest_steps); }

}  // namespace
}  // namespace lorq::shell
