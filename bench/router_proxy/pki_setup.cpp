// router_proxy_pki OUT_DIR DATA_DIR: the key material of one benchmark run.
//
// One fresh test root signs both sides: the device PKI (issuing CA and the device
// certificate) and the upstream's "localhost" server certificate. So the one root file
// serves as the client CA of the upstream, as the trust anchor of every client of the
// upstream and as the private client root of the identity store.
//
// The device identity is enrolled into DATA_DIR through the identity store's own
// operations, so the router presents it exactly as it would a signed-in device. The same
// certificate and key are written as PEM files for the direct client and for nginx.
//
// DATA_DIR must not hold an identity yet: each run enrolls under a root of its own.
// Files in OUT_DIR (created 0700; the files 0600): root.pem, device.pem (certificate, issuing CA, root),
// device-key.pem, server.pem, server-key.pem. Test material only; every run makes new keys.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include <lorq/contract/time.hpp>
#include <lorq/identity/enrollment_wire.hpp>
#include <lorq/identity/store.hpp>
#include <lorq/platform/private_file.hpp>
#include <lorq/test_support/fake_service.hpp>
#include <lorq/test_support/test_pki.hpp>

namespace {

namespace fs = std::filesystem;
namespace identity = lorq::identity;
namespace ts = lorq::testsupport;

// The store checks a started enrollment's links against this; nothing is ever fetched from it.
constexpr std::string_view kEnrollmentUrl = "https://enroll.bench.invalid";

int fail(const std::string& what) {
  std::fprintf(stderr, "router_proxy_pki: %s\n", what.c_str());
  return 1;
}

bool write_pem(const fs::path& path, std::string_view text) {
  lorq::platform::WriteOptions options;
  options.temp_prefix = ".router-proxy-pki-";
  if (!lorq::platform::write_private_file(path, text, options)) {
    std::fprintf(stderr, "router_proxy_pki: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

std::string code_text(identity::IdentityErrorCode code) { return std::string(identity::identity_error_text(code)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: router_proxy_pki OUT_DIR DATA_DIR\n", stderr);
    return 2;
  }
  const fs::path out = argv[1];
  const fs::path data_dir = argv[2];
  const std::int64_t now = lorq::contract::unix_seconds(lorq::contract::now_utc());

  ts::PkiOptions pki_options;
  pki_options.not_before = now - 30 * ts::kDay;
  pki_options.ca_not_before = now - 30 * ts::kDay;
  pki_options.root_not_after = now + 3650 * ts::kDay;
  pki_options.ca_not_after = now + 1825 * ts::kDay;
  auto pki = ts::TestPki::create(pki_options);
  if (!pki) return fail("test PKI: " + pki.error());

  auto server = ts::issue_localhost_certificate(pki->root_pem(), pki->root_key_pem());
  if (!server) return fail("server certificate: " + server.error());

  std::error_code exists_error;
  if (fs::exists(data_dir / identity::kIdentityDirName / identity::kStateFileName, exists_error)) {
    return fail(data_dir.string() + " already holds an identity; give a fresh folder");
  }
  if (!lorq::platform::create_private_dir(out)) return fail("cannot create " + out.string());

  auto store = identity::open_identity_dir(data_dir, pki->anchor(), std::string(kEnrollmentUrl));
  if (!store) return fail("identity folder: " + code_text(store.error()));
  auto begun = identity::begin_enrollment(*store, identity::kDesktopDeviceKind, "router proxy bench", now);
  if (!begun) return fail("begin enrollment: " + code_text(begun.error()));

  ts::DeviceOptions device;
  device.identity = ts::sample_identity(begun->pending.device_id);
  device.not_before = now - ts::kDay;
  device.not_after = now + 20 * ts::kDay;
  auto issued = pki->issue(begun->pending.key.csr_pem, device);
  if (!issued) return fail("device certificate: " + issued.error());
  if (auto done = identity::complete_enrollment(*store, begun->generation, *issued, now); !done) {
    return fail("complete enrollment: " + code_text(done.error()));
  }
  // The router reads the identity back through the same call before every connection.
  auto loaded = identity::load_active_identity(*store, now);
  if (!loaded || !loaded->has_value()) return fail("the enrolled identity does not load back");

  const bool ok = write_pem(out / "root.pem", pki->root_pem()) &&
                  write_pem(out / "device.pem", issued->certificate_pem + issued->chain_pem) &&
                  write_pem(out / "device-key.pem", (*loaded)->active.key.private_key_pem) &&
                  write_pem(out / "server.pem", server->first) && write_pem(out / "server-key.pem", server->second);
  identity::wipe_secrets((*loaded)->active);
  identity::wipe_secrets(begun->pending);
  return ok ? 0 : 1;
}
