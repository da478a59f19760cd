// The workbench fuzz targets' seed corpora as ordinary tests.
#include <filesystem>

#include <gtest/gtest.h>

#include <lorq/test_support/seed_corpus.hpp>

#include "workbench_steps.hpp"

namespace lorq::workbench {
namespace {

using contract::testing::replay_seed_corpus;

// The root is fixed at compile time by a macro. Each test below hands one subfolder, with the step
// function for that kind of input, to the same replay helper, so a new corpus needs its own test
// here.
const std::filesystem::path kCorpus{LORQ_WORKBENCH_CORPUS_DIR};

TEST(WorkbenchCorpus, Images) { replay_seed_corpus(kCorpus / "image", fuzz::image_steps); }

TEST(WorkbenchCorpus, Indexes) { replay_seed_corpus(kCorpus / "index", fuzz::index_steps); }

TEST(WorkbenchCorpus, ChatStreams) { replay_seed_corpus(kCorpus / "chat_stream", fuzz::chat_stream_steps); }

TEST(WorkbenchCorpus, Catalogs) { replay_seed_corpus(kCorpus / "catalog", fuzz::catalog_steps); }

}  // namespace
}  // namespace lorq::workbench
