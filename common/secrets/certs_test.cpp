// Tests of the self-signed certificate: generated into a temporary folder and read back.
#include "common/secrets/certs.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "common/testing/temp_folder.h"
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <sys/wait.h>
#include <fstream>

#include "common/platform/config_file.h"
#include "common/base/process_log.h"

namespace pv::certs {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> gLogged;
// Keeps the message of each log line, without its date and time prefix and newline.
void collect(std::string_view line) {
  line.remove_prefix(std::min(line.size(), std::string_view("2006/01/02 15:04:05 ").size()));
  if (line.ends_with('\n')) line.remove_suffix(1);
  gLogged.emplace_back(line);
}

fs::path makeTempDir() { return test::MakeTempFolder("pv_certs_"); }

unsigned modeOf(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// One generation shared by the field checks (RSA key generation takes a moment).
class GeneratedCert : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = makeTempDir();
    gLogged.clear();
    SetLogSinkForTest(collect);
    mode_t old = ::umask(022);
    before_ = std::time(nullptr);
    status_ = Generate((dir_ / "cert.pem").string(), (dir_ / "key.pem").string(),
                       "10.1.2.3,host.example,2001:db8::7,192.0.2.9,");
    after_ = std::time(nullptr);
    ::umask(old);
    SetLogSinkForTest(nullptr);
    logged_ = gLogged;
    auto pem = ReadWholeFile(dir_ / "cert.pem");
    if (pem.ok()) {
      BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
      cert_.reset(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
      BIO_free(bio);
    }
    auto keyPem = ReadWholeFile(dir_ / "key.pem");
    if (keyPem.ok()) {
      keyText_ = *keyPem;
      BIO* bio = BIO_new_mem_buf(keyPem->data(), static_cast<int>(keyPem->size()));
      key_.reset(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
      BIO_free(bio);
    }
  }
  static void TearDownTestSuite() {
    cert_.reset();
    key_.reset();
    fs::remove_all(dir_);
  }
  void SetUp() override {
    ASSERT_TRUE(status_.ok()) << status_.message();
    ASSERT_TRUE(cert_);
    ASSERT_TRUE(key_);
  }

  static inline fs::path dir_;
  static inline Status status_;
  static inline std::vector<std::string> logged_;
  static inline std::unique_ptr<X509, X509Free> cert_;
  static inline KeyPtr key_;
  static inline std::string keyText_;
  static inline time_t before_, after_;
};

TEST_F(GeneratedCert, FilesModesAndLogLines) {
  EXPECT_EQ(modeOf(dir_ / "cert.pem"), 0644u);  // 0666 less the 022 mask
  EXPECT_EQ(modeOf(dir_ / "key.pem"), 0600u);
  EXPECT_EQ(logged_, (std::vector<std::string>{"written cert.pem", "written key.pem"}));
  EXPECT_TRUE(keyText_.starts_with("-----BEGIN RSA PRIVATE KEY-----\n")) << keyText_.substr(0, 40);
  EXPECT_EQ(EVP_PKEY_get_base_id(key_.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key_.get()), 2048);
  EXPECT_EQ(X509_check_private_key(cert_.get(), key_.get()), 1);
}

TEST_F(GeneratedCert, NamesSerialValidityAndSignature) {
  X509* x = cert_.get();
  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
  char subject[256], issuer[256];
  X509_NAME_oneline(X509_get_subject_name(x), subject, sizeof subject);
  X509_NAME_oneline(X509_get_issuer_name(x), issuer, sizeof issuer);
  EXPECT_STREQ(subject, "/O=Hollin");
  EXPECT_STREQ(issuer, "/O=Hollin");

  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  EXPECT_LE(BN_num_bits(serial), 128);
  EXPECT_FALSE(BN_is_negative(serial));
  BN_free(serial);

  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
  EXPECT_EQ(days, 365);
  EXPECT_EQ(secs, 0);
  // Not before is the generation time.
  time_t late = after_ + 1, early = before_ - 1;
  EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(x), &late), -1);
  EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(x), &early), 1);

  EXPECT_EQ(X509_get_signature_nid(x), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_verify(x, X509_get0_pubkey(x)), 1);  // self-signed
}

TEST_F(GeneratedCert, UsagesAndConstraints) {
  X509* x = cert_.get();
  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_CERT_SIGN));
  EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<uint32_t>(XKU_SSL_SERVER));
  int critical = -1;
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_basic_constraints, &critical, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_EQ(critical, 1);
  EXPECT_TRUE(bc->ca);
  EXPECT_EQ(bc->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(bc);
}

// Reads the SAN list as ("IP", text) and ("DNS", text) pairs in certificate order.
std::vector<std::pair<std::string, std::string>> sans(X509* x) {
  std::vector<std::pair<std::string, std::string>> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    const unsigned char* data = ASN1_STRING_get0_data(n->d.ia5);
    int len = ASN1_STRING_length(n->d.ia5);
    if (n->type == GEN_DNS) {
      out.emplace_back("DNS", std::string(reinterpret_cast<const char*>(data), len));
    } else if (n->type == GEN_IPADD) {
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(len == 4 ? AF_INET : AF_INET6, data, text, sizeof text);
      out.emplace_back("IP", text);
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

TEST_F(GeneratedCert, AlternativeNamesFromHostList) {
  // DNS names, the trailing empty piece among them, then the IP addresses, each in list order.
  EXPECT_EQ(sans(cert_.get()), (std::vector<std::pair<std::string, std::string>>{
                                   {"DNS", "host.example"},
                                   {"DNS", ""},
                                   {"IP", "10.1.2.3"},
                                   {"IP", "2001:db8::7"},
                                   {"IP", "192.0.2.9"},
                               }));
}

TEST(Certs, CheckReportsFirstMissingFile) {
  fs::path dir = makeTempDir();
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  EXPECT_EQ(Check(cert, key).message(), "stat " + cert + ": no such file or directory");
  std::ofstream(key) << "k";
  EXPECT_EQ(Check(cert, key).message(), "stat " + cert + ": no such file or directory");
  std::ofstream(cert) << "c";
  EXPECT_TRUE(Check(cert, key).ok());
  fs::remove(key);
  EXPECT_EQ(Check(cert, key).message(), "stat " + key + ": no such file or directory");
  // A path that cannot be examined (a file used as a folder) counts as present.
  EXPECT_TRUE(Check(cert + "/x", cert).ok());
  fs::remove_all(dir);
}

TEST(Certs, OpenFailuresAreLoggedAndStopGeneration) {
  fs::path dir = makeTempDir();
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  const std::string badCert = (dir / "no" / "cert.pem").string(), badKey = (dir / "no" / "key.pem").string();
  gLogged.clear();
  SetLogSinkForTest(collect);
  Status certFail = Generate(badCert, key, "");
  std::vector<std::string> certLog = gLogged;
  gLogged.clear();
  // The key file cannot be made: the certificate is not put in place either.
  Status keyFail = Generate(cert, badKey, "");
  std::vector<std::string> keyLog = gLogged;
  SetLogSinkForTest(nullptr);

  ASSERT_FALSE(certFail.ok());
  EXPECT_EQ(certLog, std::vector<std::string>{"failed to open " + badCert + " for writing: " + certFail.message()});
  EXPECT_EQ(certFail.message(), "create temporary file for " + badCert + ": No such file or directory");
  EXPECT_FALSE(fs::exists(key));

  ASSERT_FALSE(keyFail.ok());
  EXPECT_EQ(keyLog, std::vector<std::string>{"failed to open " + badKey + " for writing:" + keyFail.message()});
  EXPECT_FALSE(fs::exists(cert));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 0) << "no temporary file stays";
  fs::remove_all(dir);
}

// Whether the folder holds a certificate and key that a listener can use.
bool usablePair(const fs::path& dir) {
  auto certPem = ReadWholeFile(dir / "cert.pem");
  auto keyPem = ReadWholeFile(dir / "key.pem");
  if (!certPem.ok() || !keyPem.ok()) return false;
  BIO* cb = BIO_new_mem_buf(certPem->data(), static_cast<int>(certPem->size()));
  std::unique_ptr<X509, X509Free> x(PEM_read_bio_X509(cb, nullptr, nullptr, nullptr));
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(keyPem->data(), static_cast<int>(keyPem->size()));
  KeyPtr k(PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr));
  BIO_free(kb);
  return x && k && X509_check_private_key(x.get(), k.get()) == 1;
}

// Started as a child by the test below (with PV_CERTS_FAULT_DIR set), this binary only
// generates into that folder and exits with 0 on success, 3 on failure, before any test runs.
const bool kFaultChild = [] {
  const char* dir = std::getenv("PV_CERTS_FAULT_DIR");
  if (dir == nullptr) return false;
  Status s = Generate(std::string(dir) + "/cert.pem", std::string(dir) + "/key.pem", "");
  std::_Exit(s.ok() ? 0 : 3);
}();

// Stops or fails generation at every write, sync, rename and removal in turn (strace's fault
// injection), from a folder holding only an old key, as after deleting cert.pem: afterwards the
// folder holds either a usable pair or a missing file that makes the next start generate both.
TEST(Certs, InterruptedOrFailedGenerationLeavesBothFilesOrAMissingOne) {
  if (std::system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs strace";
  struct Fault {
    const char* call;
    const char* error;
  };
  const Fault faults[] = {{"write", "ENOSPC"}, {"fsync", "EIO"}, {"rename,renameat,renameat2", "EIO"}, {"unlink,unlinkat", "EACCES"}};
  fs::path dir = makeTempDir();
  fs::path self = fs::read_symlink("/proc/self/exe");
  int injected = 0;
  for (const Fault& f : faults) {
    for (int n = 1;; ++n) {
      bool reached = false;
      for (const std::string& action : {std::string("signal=SIGKILL"), std::string("error=") + f.error}) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        ASSERT_TRUE(WriteFileAtomic(dir / "key.pem", "an old key").ok());
        std::string cmd = "PV_CERTS_FAULT_DIR='" + dir.string() + "' strace -f -o /dev/null -e inject=" + f.call + ":" +
                          action + ":when=" + std::to_string(n) + " '" + self.string() + "' >/dev/null 2>&1";
        int rc = std::system(cmd.c_str());
        int status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        SCOPED_TRACE(cmd + " -> " + std::to_string(status));
        bool killed = status == 128 + SIGKILL;
        if (action.starts_with("signal")) reached = killed;
        bool ok = Check((dir / "cert.pem").string(), (dir / "key.pem").string()).ok();
        if (ok) {
          EXPECT_TRUE(usablePair(dir)) << "both files present but unusable";
        }
        if (status == 0) {
          EXPECT_TRUE(ok && usablePair(dir));
        }
        if (status == 3) {
          EXPECT_FALSE(ok) << "a failed generation leaves a missing file";
        }
        EXPECT_TRUE(killed || status == 0 || status == 3);
        for (const auto& e : fs::directory_iterator(dir)) {
          if (!killed) {
            EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
          }
        }
      }
      if (!reached) break;
      ++injected;
    }
  }
  EXPECT_GE(injected, 8) << "the faults reached the file calls";
  fs::remove_all(dir);
}

TEST(Certs, RegenerationReplacesAndTightensKeyFile) {
  fs::path dir = makeTempDir();
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  std::ofstream(key) << "an old key that is longer than nothing";
  ::chmod(key.c_str(), 0644);
  SetLogSinkForTest(collect);
  Status s = Generate(cert, key, "");
  SetLogSinkForTest(nullptr);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(modeOf(key), 0600u);
  auto text = ReadWholeFile(key);
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(text->starts_with("-----BEGIN RSA PRIVATE KEY-----")) << *text;
  // An empty host list still gives one (empty) DNS entry.
  auto pem = ReadWholeFile(cert);
  ASSERT_TRUE(pem.ok());
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  std::unique_ptr<X509, X509Free> x(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  ASSERT_TRUE(x);
  EXPECT_EQ(sans(x.get()), (std::vector<std::pair<std::string, std::string>>{{"DNS", ""}}));
  fs::remove_all(dir);
}

TEST(Certs, KeyHelpers) {
  KeyPtr rsa(EVP_RSA_gen(1024));
  ASSERT_TRUE(rsa);
  auto pub = publicKey(*rsa);
  ASSERT_TRUE(pub.ok()) << pub.message();
  EXPECT_EQ(EVP_PKEY_eq(pub->get(), rsa.get()), 1);
  // The public half carries no private part to encode.
  EXPECT_FALSE(pemBlockForKey(**pub).ok());
  auto pem = pemBlockForKey(*rsa);
  ASSERT_TRUE(pem.ok()) << pem.message();
  EXPECT_TRUE(pem->starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_TRUE(pem->ends_with("-----END RSA PRIVATE KEY-----\n"));

  KeyPtr ec(EVP_EC_gen("P-256"));
  ASSERT_TRUE(ec);
  EXPECT_FALSE(pemBlockForKey(*ec).ok());
}

}  // namespace
}  // namespace pv::certs
