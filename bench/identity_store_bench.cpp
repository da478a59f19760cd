// load_active_identity, called by the router before every upstream connection, against a
// state file with an active identity and 32 queued revocations. The reference is the bare
// owner-only read of the same file, so the ratio shows what locking, decoding and
// validation cost on top of the file system. An unchanged file skips the certificate checks
// after its first load; BM_LoadChangedState shows the full price.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include <lorq/contract/uuid.hpp>
#include <lorq/identity/store.hpp>
#include <lorq/platform/private_file.hpp>
#include <lorq/test_support/test_pki.hpp>

namespace {

namespace id = lorq::identity;
namespace ts = lorq::testsupport;

struct Setup {
  std::filesystem::path data_dir;
  std::unique_ptr<ts::TestPki> pki;
  std::unique_ptr<id::IdentityStore> store;
  std::int64_t now = ts::kFixtureNow;

  Setup() {
    data_dir = std::filesystem::temp_directory_path() / ("lorq-bench-" + lorq::contract::new_uuid_text());
    pki = std::make_unique<ts::TestPki>(*ts::TestPki::create());
    store =
        std::make_unique<id::IdentityStore>(*id::open_identity_dir(data_dir, pki->anchor(), "https://enroll.bench"));
    id::State state = id::empty_state();
    state.generation = 1;
    state.active = make_active();
    for (std::size_t i = 0; i < id::kMaxQueuedEntries; ++i) state.revocations.push_back({make_active(), std::nullopt});
    auto bytes = id::encode_state(state);
    lorq::platform::WriteOptions options;
    options.temp_prefix = ".bench-stage-";
    (void)lorq::platform::write_private_file(store->state_path(), bytes->view(), options);
    // The first load checks every certificate; later loads of the unchanged file do not.
    auto warm = id::load_active_identity(*store, now);
    if (warm && warm->has_value()) id::wipe_secrets((*warm)->active);
  }
  ~Setup() {
    std::error_code ignored;
    std::filesystem::remove_all(data_dir, ignored);
  }

  id::ActiveIdentity make_active() {
    auto key = id::generate_device_key();
    ts::DeviceOptions options;
    options.identity = ts::sample_identity();
    return {*key, *pki->issue(key->csr_pem, options)};
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void BM_ReferenceRead(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto bytes = lorq::platform::read_private_file(s.store->state_path(), id::kMaxStateBytes);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReferenceRead);

void BM_DecodeState(benchmark::State& state) {
  auto& s = setup();
  auto bytes = lorq::platform::read_private_file(s.store->state_path(), id::kMaxStateBytes);
  for (auto _ : state) {
    auto decoded = id::decode_state((*bytes)->view());
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_DecodeState)->Unit(benchmark::kMicrosecond);

void BM_LoadActiveIdentity(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto loaded = id::load_active_identity(*s.store, s.now);
    if (!loaded || !loaded->has_value()) {
      state.SkipWithError("load_active_identity failed");
      break;
    }
    id::wipe_secrets((*loaded)->active);
  }
}
BENCHMARK(BM_LoadActiveIdentity)->Unit(benchmark::kMicrosecond);

// The same load when the file changed since the last one (every other iteration adds a
// space), so every check runs: what the first connection after a change pays.
void BM_LoadChangedState(benchmark::State& state) {
  auto& s = setup();
  auto bytes = lorq::platform::read_private_file(s.store->state_path(), id::kMaxStateBytes);
  const std::string plain((*bytes)->view());
  const std::string padded = plain + " ";
  lorq::platform::WriteOptions options;
  options.temp_prefix = ".bench-stage-";
  bool pad = false;
  for (auto _ : state) {
    state.PauseTiming();
    pad = !pad;
    (void)lorq::platform::write_private_file(s.store->state_path(), pad ? padded : plain, options);
    state.ResumeTiming();
    auto loaded = id::load_active_identity(*s.store, s.now);
    if (!loaded || !loaded->has_value()) {
      state.SkipWithError("load_active_identity failed");
      break;
    }
    id::wipe_secrets((*loaded)->active);
  }
  (void)lorq::platform::write_private_file(s.store->state_path(), plain, options);
}
BENCHMARK(BM_LoadChangedState)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
