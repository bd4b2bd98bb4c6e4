// The downloader over https against a TLS server on 127.0.0.1, with the
// server's certificate always checked. The certificates are made when the
// suite starts by the openssl tool (a child process): a test CA, a server
// certificate it signed for 127.0.0.1 and localhost, and one it signed for
// another host name only. The client trusts the test CA only where a test
// names it as the client's CA file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/downloader/downloader.h"
#include "support/local_server.h"
#include "support/process.h"
#include "support/test_support.h"

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#error "the https tests need cpp-httplib with its OpenSSL support"
#endif

namespace tev::downloader {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Runs the openssl tool with `args` in `dir`; the failure says what it printed.
::testing::AssertionResult runOpenssl(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), TEV_OPENSSL);
  auto child = test::ChildProcess::Start({.argv = args, .env = {}, .cwd = dir});
  if (!child) return ::testing::AssertionFailure() << child.error().Text();
  std::optional<int> code = (*child)->Wait(60s);
  if (code != 0) {
    return ::testing::AssertionFailure()
           << "openssl " << args[1] << " failed: " << (*child)->Stderr();
  }
  return ::testing::AssertionSuccess();
}

// A P-256 key and a certificate for `names` (subjectAltName entries),
// signed by the CA in ca.pem / ca.key.
void makeServerCert(const fs::path& dir, const std::string& stem, const std::string& names,
                    const std::string& serial) {
  test::WriteText(dir / (stem + ".ext"), "subjectAltName=" + names +
                                             "\nbasicConstraints=CA:FALSE"
                                             "\nextendedKeyUsage=serverAuth\n");
  ASSERT_TRUE(runOpenssl(
      dir, {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", stem + ".key", "-out", stem + ".csr", "-subj", "/CN=" + stem}));
  ASSERT_TRUE(runOpenssl(dir, {"x509", "-req", "-in", stem + ".csr", "-CA", "ca.pem", "-CAkey",
                               "ca.key", "-set_serial", serial, "-days", "3", "-out", stem + ".pem",
                               "-extfile", stem + ".ext"}));
}

// An https server on 127.0.0.1 with one certificate, answering every path
// with `body`.
class TlsServer : public test::LocalServer {
 public:
  TlsServer(const fs::path& cert, const fs::path& key, std::shared_ptr<const std::string> body)
      : LocalServer(Tls{cert, key}) {
    Http().Get(".*", [body](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(
          body->size(), "application/octet-stream",
          [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            std::size_t n = std::min<std::size_t>(length, 64 * 1024);
            return sink.write(body->data() + offset, n);
          });
    });
    Start();
  }
};

class DownloaderTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new test::TempDir();
    const fs::path& dir = certs_->path();
    ASSERT_TRUE(runOpenssl(
        dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", "ca.key", "-out", "ca.pem", "-days", "3", "-subj", "/CN=Tevrolan Test CA",
              "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
              "keyUsage=critical,keyCertSign,cRLSign"}));
    makeServerCert(dir, "loopback", "IP:127.0.0.1,DNS:localhost", "2");
    makeServerCert(dir, "elsewhere", "DNS:elsewhere.test", "3");
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  static fs::path Cert(const std::string& name) { return certs_->path() / name; }

  // The only client of a download: direct, with `caFile` as its trust.
  static HttpClient Client(const std::string& caFile) {
    HttpClient c;
    c.timeout = 60s;
    c.connectTimeout = 20s;
    c.caFile = caFile;
    return c;
  }

  static test::TempDir* certs_;
  test::TempDir dir_;
};

test::TempDir* DownloaderTlsTest::certs_ = nullptr;

std::string body(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  return s;
}

using Fetch = Status (*)(const Context&, const Options&);
struct Way {
  const char* name;
  Fetch fetch;
};
constexpr Way kWays[] = {{"large", &DownloadLargeAssetAtomic}, {"small", &FetchSmallFileAtomic}};

// The test CA trusted: both download kinds fetch the file, by address and
// by name.
TEST_F(DownloaderTlsTest, DownloadsWithTheTestCATrusted) {
  auto data = std::make_shared<const std::string>(body(3 << 20));
  TlsServer server(Cert("loopback.pem"), Cert("loopback.key"), data);
  ASSERT_TRUE(server.Up());
  for (const Way& way : kWays) {
    for (const char* host : {"127.0.0.1", "localhost"}) {
      SCOPED_TRACE(std::string(way.name) + " " + host);
      std::string dest = (dir_ / (std::string(way.name) + host + ".bin")).string();
      Options o;
      o.URLs = {server.UrlAt(host, "/file.bin")};
      o.DestPath = dest;
      o.AttemptsPerEndpoint = 1;
      o.Client = Client(Cert("ca.pem").string());
      Status st = way.fetch(Context::Background(), o);
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_TRUE(test::ReadText(dest) == *data);
      EXPECT_FALSE(fs::exists(dest + ".tmp"));
    }
  }
}

// A certificate that does not check out fails the download with curl's
// words for the problem, and leaves nothing behind: the CA not trusted (the
// system's authorities only), a certificate for another host name, and a
// CA file that is not the one that signed the server's certificate.
TEST_F(DownloaderTlsTest, ACertificateThatDoesNotCheckOutFails) {
  auto data = std::make_shared<const std::string>(body(100000));
  TlsServer loopback(Cert("loopback.pem"), Cert("loopback.key"), data);
  TlsServer elsewhere(Cert("elsewhere.pem"), Cert("elsewhere.key"), data);
  ASSERT_TRUE(loopback.Up());
  ASSERT_TRUE(elsewhere.Up());
  struct Case {
    const char* name;
    std::string url;
    std::string caFile;
    std::string problem;
  };
  const Case cases[] = {
      {"CA not trusted", loopback.UrlAt("127.0.0.1", "/f"), "",
       "SSL certificate problem: unable to get local issuer certificate"},
      {"another host name", elsewhere.UrlAt("127.0.0.1", "/f"), Cert("ca.pem").string(),
       "no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"another CA", loopback.UrlAt("127.0.0.1", "/f"), Cert("elsewhere.pem").string(),
       "SSL certificate problem"},
  };
  for (const Case& c : cases) {
    for (const Way& way : kWays) {
      SCOPED_TRACE(std::string(c.name) + ", " + way.name);
      std::string dest = (dir_ / "sub.yaml").string();
      test::WriteText(dest, "old");
      Options o;
      o.URLs = {c.url};
      o.DestPath = dest;
      o.AttemptsPerEndpoint = 1;
      o.Client = Client(c.caFile);
      Status st = way.fetch(Context::Background(), o);
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().Text(), HasSubstr(c.problem));
      EXPECT_EQ(test::ReadText(dest), "old");
      EXPECT_FALSE(fs::exists(dest + ".tmp"));
    }
  }
}

}  // namespace
}  // namespace tev::downloader
