// The third-party libraries as each build links them. On Linux they are
// Debian's; in the Windows build they are the static builds of
// scripts/windows-deps.sh, where a library can be found and still be wired
// wrongly (a missing system library, a wrong define). These tests use each
// one for real before any module depends on it.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>
#include <yaml-cpp/yaml.h>
#include <zip.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "support/test_support.h"

namespace tev {
namespace {

// curl's write callback appends size*count bytes to the std::string given as WRITEDATA. It returns
// that same count, because any other return value makes curl abort the transfer with an error.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

TEST(ThirdParty, CurlTalksToAnHttplibServerOnLoopback) {
  httplib::Server server;
  server.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("hello " + req.get_param_value("name"), "text/plain");
  });
  // Binds to a free loopback port first, so the port is known before the serving thread starts.
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::jthread serving([&] { server.listen_after_bind(); });
  // Waits until the server is listening, so curl does not try to connect before it is ready.
  ASSERT_TRUE(test::Eventually([&] { return server.is_running(); }));

  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  // The name query parameter comes back in the body, which shows the request arrived with its
  // query intact.
  std::string body, url = "http://127.0.0.1:" + std::to_string(port) + "/hello?name=wine";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_global_cleanup();
  // Stopping the server lets listen_after_bind return, so the jthread can join when it goes out of
  // scope.
  server.stop();

  ASSERT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "hello wine");
}

TEST(ThirdParty, CurlHasTlsAndZlib) {
  curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  // Feature bits of the curl that was linked, checking for TLS support and zlib.
  EXPECT_NE(info->features & CURL_VERSION_SSL, 0) << "no TLS back-end";
  EXPECT_NE(info->features & CURL_VERSION_LIBZ, 0) << "no compressed transfers";
}

TEST(ThirdParty, YamlParsesAndEmits) {
  // A block sequence holding a flow mapping, followed by a plain scalar, parsed from the same
  // text.
  YAML::Node doc = YAML::Load("proxies:\n  - {name: a, port: 443}\nmode: rule\n");
  EXPECT_EQ(doc["proxies"][0]["port"].as<int>(), 443);
  YAML::Emitter out;
  out << doc["mode"];
  EXPECT_EQ(std::string(out.c_str()), "rule");
}

TEST(ThirdParty, SodiumHashesEncodesAndAgreesOnKeys) {
  ASSERT_GE(sodium_init(), 0);
  unsigned char hash[crypto_hash_sha256_BYTES];
  const std::string abc = "abc";
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(abc.data()), abc.size());
  char hex[2 * sizeof hash + 1];
  sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
  // The fixed expected digest of abc, written as lowercase hex into a buffer with room for the
  // terminating zero.
  EXPECT_STREQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  char b64[sodium_base64_ENCODED_LEN(3, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  const unsigned char bytes[] = {0xfb, 0xff, 0xfe};
  sodium_bin2base64(b64, sizeof b64, bytes, sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // The bytes fb ff fe split into the 6-bit values 62, 63, 63 and 62. The URL-safe alphabet writes
  // these as -, _, _ and -, with no padding.
  EXPECT_STREQ(b64, "-__-");

  unsigned char a[crypto_scalarmult_BYTES], b[crypto_scalarmult_BYTES];
  unsigned char pa[crypto_scalarmult_BYTES], pb[crypto_scalarmult_BYTES];
  unsigned char sa[crypto_scalarmult_BYTES], sb[crypto_scalarmult_BYTES];
  randombytes_buf(a, sizeof a);
  randombytes_buf(b, sizeof b);
  ASSERT_EQ(crypto_scalarmult_base(pa, a), 0);
  ASSERT_EQ(crypto_scalarmult_base(pb, b), 0);
  ASSERT_EQ(crypto_scalarmult(sa, a, pb), 0);
  ASSERT_EQ(crypto_scalarmult(sb, b, pa), 0);
  // Each side combines its own secret with the other side's public key, and both must arrive at
  // the same shared value.
  EXPECT_EQ(sodium_memcmp(sa, sb, sizeof sa), 0);
}

TEST(ThirdParty, ZipWritesAndReadsADeflatedArchive) {
  test::TempDir dir;
  std::string path = (dir / "backup.zip").string();
  // 100000 identical bytes compress very well, so a compressed size below the full size shows
  // deflate was used.
  std::string content(100000, 'z');
  int err = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(archive, nullptr) << err;
  // The last argument 0 means the archive does not free the buffer; content must stay alive until
  // zip_close, which is when the data is read.
  zip_source_t* src = zip_source_buffer(archive, content.data(), content.size(), 0);
  ASSERT_GE(zip_file_add(archive, "dir/data.txt", src, ZIP_FL_ENC_UTF_8), 0);
  ASSERT_EQ(zip_close(archive), 0);

  archive = zip_open(path.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(archive, nullptr) << err;
  zip_stat_t st;
  ASSERT_EQ(zip_stat(archive, "dir/data.txt", 0, &st), 0);
  EXPECT_EQ(st.size, content.size());
  EXPECT_LT(st.comp_size, st.size) << "stored, not deflated";
  zip_file_t* file = zip_fopen(archive, "dir/data.txt", 0);
  ASSERT_NE(file, nullptr);
  std::string back(content.size(), '\0');
  EXPECT_EQ(zip_fread(file, back.data(), back.size()), static_cast<zip_int64_t>(back.size()));
  zip_fclose(file);
  zip_close(archive);
  EXPECT_EQ(back, content);
}

TEST(ThirdParty, JsonKeepsUnicodeText) {
  auto doc = nlohmann::json::parse(R"({"name": "Тевролан"})");
  // The UTF-8 text survives the parse and the get unchanged, byte for byte.
  EXPECT_EQ(doc["name"].get<std::string>(), "Тевролан");
}

}  // namespace
}  // namespace tev
