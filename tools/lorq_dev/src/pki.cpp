// lorq-dev pki DIR [--now SECONDS]: writes a test PKI as PEM and JSON files for manual
// runs: the good device identity in DIR, and each broken variant with its own root under
// DIR/broken/NAME. Test material only; the keys are fresh on every run.
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <lorq/contract/json.hpp>
#include <lorq/contract/record.hpp>
#include <lorq/contract/time.hpp>
#include <lorq/identity/certificate.hpp>
#include <lorq/identity/device_key.hpp>
#include <lorq/identity/pem.hpp>
#include <lorq/platform/private_file.hpp>
#include <lorq/test_support/test_pki.hpp>

#include "subcommands.hpp"

namespace lorq_dev {
namespace {

namespace fs = std::filesystem;
namespace ts = lorq::testsupport;

// Reports a failed write on standard error and answers false, so that callers can chain calls with
// && and stop at the first file that fails.
bool write_file(const fs::path& path, std::string_view text) {
  lorq::platform::WriteOptions options;
  options.temp_prefix = ".lorq-dev-pki-";
  if (!lorq::platform::write_private_file(path, text, options)) {
    std::fprintf(stderr, "lorq-dev pki: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

// Same contract as write_file: the message is printed here, and the caller only has to stop.
bool make_dir(const fs::path& dir) {
  if (!lorq::platform::create_private_dir(dir)) {
    std::fprintf(stderr, "lorq-dev pki: cannot create %s\n", dir.c_str());
    return false;
  }
  return true;
}

// Works for a type that has a contract record description; the added line feed makes the file one
// complete line of text.
template <class T>
std::string json_line(const T& record) {
  return lorq::contract::to_compact(lorq::contract::encode_json(record)) + "\n";
}

// The records a test reads back, and the certificates as PEM for other tools.
bool write_fixture(const fs::path& dir, const ts::PkiFixture& fixture) {
  // The order matters: && runs left to right, so the folder is made before the files in it, and no
  // file is tried once a step has failed.
  return make_dir(dir) && write_file(dir / "root.pem", fixture.pki.root_pem()) &&
         write_file(dir / "device-key.json", json_line(fixture.key)) &&
         write_file(dir / "issued.json", json_line(fixture.issued));
}

int pki_usage() { return usage_error("pki"); }

}  // namespace

int run_pki(std::span<char*> args) {
  // Two arguments are refused because they would be a flag without its value, as in "DIR --now".
  if (args.size() != 1 && args.size() != 3) return pki_usage();
  std::int64_t now = lorq::contract::unix_seconds(lorq::contract::now_utc());
  if (args.size() == 3) {
    std::string_view flag = args[1];
    std::string_view value = args[2];
    // The whole text must be a number: for "12x" parsing stops at the x, so `end` falls short of
    // the end and the call is refused. A value too large for 64 bits sets `ec`, and "-5" parses
    // but fails the check for a negative time.
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), now);
    if (flag != "--now" || ec != std::errc() || end != value.data() + value.size() || now < 0) return pki_usage();
  }
  const fs::path dir = args[0];

  // Built in memory first, so a failure here leaves DIR untouched.
  auto good = ts::make_fixture(ts::PkiFault::kNone, now);
  if (!good) {
    std::fprintf(stderr, "lorq-dev pki: %s\n", good.error().c_str());
    return 1;
  }
  // The good identity gets more files than the variants do: the keys, the request and the chain
  // are written as separate PEM files too. DIR/broken comes last in the chain, ready for the loop
  // below to put one folder per fault in it.
  bool ok = write_fixture(dir, *good) && write_file(dir / "issuing-ca.pem", good->pki.ca_pem()) &&
            write_file(dir / "chain.pem", good->pki.chain_pem()) &&
            write_file(dir / "root-key.pem", good->pki.root_key_pem()) &&
            write_file(dir / "issuing-ca-key.pem", good->pki.ca_key_pem()) &&
            write_file(dir / "device-key.pem", good->key.private_key_pem) &&
            write_file(dir / "device-csr.pem", good->key.csr_pem) &&
            write_file(dir / "device.pem", good->issued.certificate_pem) && make_dir(dir / "broken");
  if (!ok) return 1;

  // Each variant is built for the same `now` as the good identity. A failure part of the way
  // returns 1 and leaves the files already written in place.
  for (ts::PkiFault fault : ts::all_faults()) {
    auto broken = ts::make_fixture(fault, now);
    if (!broken) {
      std::fprintf(stderr, "lorq-dev pki: %s: %s\n", std::string(ts::fault_name(fault)).c_str(),
                   broken.error().c_str());
      return 1;
    }
    if (!write_fixture(dir / "broken" / std::string(ts::fault_name(fault)), *broken)) return 1;
  }
  // Printed only once everything is written, so a caller can take this line as the sign of a
  // complete PKI and read the time it was built for.
  std::printf("%s now=%lld broken=%zu\n", dir.c_str(), static_cast<long long>(now), ts::all_faults().size());
  return 0;
}

}  // namespace lorq_dev
