#pragma once
// A release host for the updater on 127.0.0.1 (port chosen by the system): HTTPS with a
// "localhost" certificate from a test root, an Ed25519 key pair that signs packages, and
// the fake service's scripted answers (status, headers, declared length, chunking, delay)
// for the manifest and the packages. Stops by itself when destroyed.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <lorq/test_support/fake_service.hpp>

namespace lorq::testsupport {

class ReleaseHost {
 public:
  static std::expected<std::unique_ptr<ReleaseHost>, std::string> start();
  ~ReleaseHost();
  ReleaseHost(const ReleaseHost&) = delete;
  ReleaseHost& operator=(const ReleaseHost&) = delete;

  // "https://localhost:PORT/latest.json".
  [[nodiscard]] std::string manifest_url() const;
  // "https://localhost:PORT" followed by `path`.
  [[nodiscard]] std::string url(std::string_view path) const;
  // The root that the host's certificate chains to (PEM).
  [[nodiscard]] const std::string& ca_pem() const { return ca_pem_; }
  // Base64 of the raw 32-byte public key.
  [[nodiscard]] const std::string& public_key() const { return public_key_; }
  // Base64 of the detached signature of `bytes` by the host's key (or by another key).
  [[nodiscard]] std::string sign(std::string_view bytes, bool with_other_key = false) const;

  // The manifest text of one release for `platform`.
  [[nodiscard]] static std::string manifest(std::string_view version, std::string_view url, std::string_view signature,
                                            std::optional<std::string_view> notes = std::nullopt,
                                            std::optional<std::string_view> pub_date = std::nullopt,
                                            std::string_view platform = "linux-x86_64");

  FakeService& service() { return *service_; }

 private:
  ReleaseHost() = default;
  std::unique_ptr<FakeService> service_;
  std::string ca_pem_;
  std::string public_key_;
  std::vector<std::uint8_t> private_key_;
  std::vector<std::uint8_t> other_private_key_;
};

}  // namespace lorq::testsupport
