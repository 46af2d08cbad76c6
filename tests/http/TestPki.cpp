#include "tests/http/TestPki.h"

#include <QProcess>
#include <QStringList>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace pellucid::test {

namespace {

void OpenSsl(const QStringList& args) {
  QProcess openssl;
  openssl.setProcessChannelMode(QProcess::MergedChannels);
  openssl.start("openssl", args);
  // The wait also fails when openssl cannot be started or takes over 60 seconds. With both
  // channels merged, the exception carries what openssl printed on either.
  if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0) {
    throw std::runtime_error("openssl " + args.join(' ').toStdString() + ": " +
                             openssl.readAll().toStdString());
  }
}

QString Q(const fs::path& path) { return QString::fromStdString(path.string()); }

// A P-256 key and a request for name, its alternative name altName, in one call.
QStringList NewKeyAndRequest(const fs::path& key, const std::string& name,
                             const std::string& altName) {
  return {"-newkey",
          "ec",
          "-pkeyopt",
          "ec_paramgen_curve:prime256v1",
          "-nodes",
          "-keyout",
          Q(key),
          "-subj",
          QString::fromStdString("/CN=" + name),
          "-addext",
          QString::fromStdString("subjectAltName=" + altName)};
}

}  // namespace

TTestPki::TTestPki(const fs::path& dir) : dir_(dir) {
  fs::create_directories(dir_ / "issued");
  OpenSsl(QStringList{"req", "-x509", "-days", "30", "-out", Q(CaCertificate()), "-addext",
                      "basicConstraints=critical,CA:TRUE", "-addext",
                      "keyUsage=critical,keyCertSign,cRLSign"} +
          NewKeyAndRequest(dir_ / "ca.key", "Pellucid Test CA", "DNS:Pellucid Test CA"));
  std::ofstream(dir_ / "index.txt");
  std::ofstream(dir_ / "serial") << "1000\n";
  std::ofstream(dir_ / "ca.cnf")
      << "[ca]\ndefault_ca = test\n[test]\n"
      << "database = " << (dir_ / "index.txt").string() << "\n"
      << "new_certs_dir = " << (dir_ / "issued").string() << "\n"
      << "serial = " << (dir_ / "serial").string() << "\n"
      << "default_md = sha256\npolicy = any\ncopy_extensions = copy\nunique_subject = no\n"
      << "[any]\ncommonName = supplied\n";
}

TNginxTls TTestPki::Sign(const std::string& label, const std::string& name,
                         const std::string& altName, const std::string& start,
                         const std::string& end) const {
  const TNginxTls tls{dir_ / (label + ".pem"), dir_ / (label + ".key")};
  const fs::path request = dir_ / (label + ".csr");
  OpenSsl(QStringList{"req", "-new", "-out", Q(request)} +
          NewKeyAndRequest(tls.Key, name, altName));
  OpenSsl({"ca", "-batch", "-notext", "-config", Q(dir_ / "ca.cnf"), "-cert", Q(CaCertificate()),
           "-keyfile", Q(dir_ / "ca.key"), "-in", Q(request), "-out", Q(tls.Certificate),
           "-startdate", QString::fromStdString(start), "-enddate", QString::fromStdString(end)});
  return tls;
}

TNginxTls TTestPki::Issued(const std::string& name) const {
  return Sign("issued-" + name, name, "DNS:" + name, "20200101000000Z", "20991231000000Z");
}

TNginxTls TTestPki::IssuedFor(const std::string& label, const std::string& altName) const {
  return Sign("issued-" + label, "Pellucid Test Server", altName, "20200101000000Z",
              "20991231000000Z");
}

TNginxTls TTestPki::Expired() const {
  return Sign("expired", "localhost", "DNS:localhost", "20200101000000Z", "20200201000000Z");
}

TNginxTls TTestPki::SelfSigned() const {
  const TNginxTls tls{dir_ / "self.pem", dir_ / "self.key"};
  OpenSsl(QStringList{"req", "-x509", "-days", "30", "-out", Q(tls.Certificate)} +
          NewKeyAndRequest(tls.Key, "localhost", "DNS:localhost"));
  return tls;
}

}  // namespace pellucid::test
