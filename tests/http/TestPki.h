#pragma once
// A throw-away certificate authority and server certificates made with the openssl
// command, for serving over TLS on loopback.
#include <filesystem>
#include <string>

#include "tests/http/Nginx.h"

namespace pellucid::test {

class TTestPki {
 public:
  // Creates the CA in dir.
  explicit TTestPki(const std::filesystem::path& dir);

  std::filesystem::path CaCertificate() const { return dir_ / "ca.pem"; }

  // A certificate for the name "localhost" or another, issued by the CA and valid now.
  TNginxTls Issued(const std::string& name) const;
  // The same, naming only altName ("IP:127.0.0.2", "DNS:localhost"); label names its files.
  TNginxTls IssuedFor(const std::string& label, const std::string& altName) const;
  // A certificate for localhost, issued by the CA, that expired in 2020.
  TNginxTls Expired() const;
  // A certificate for localhost that signs itself.
  TNginxTls SelfSigned() const;

 private:
  TNginxTls Sign(const std::string& label, const std::string& name, const std::string& altName,
                 const std::string& start, const std::string& end) const;

  std::filesystem::path dir_;
};

}  // namespace pellucid::test
