/*
 * Makes, stores and loads the server's self-signed TLS certificate and its P-256 key.
 * LoadOrCreateIdentity reads the pair from the data directory or, when the certificate file does
 * not exist, builds one and writes it; both routes finish in Identity::FromPEM, which checks that
 * key and leaf belong together and derives the stored encodings, fingerprint and DNS names.
 * LoadCertPool needs just the certificate file. OpenSSL keeps its errors in a per-thread queue, so
 * the helpers empty it after a failure they have handled.
 */
#include "internal/security/identity.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <utf8proc.h>

#include "internal/base/syserr.h"
#include "internal/base/text.h"
#include "internal/security/tokens.h"
#include "internal/store/store.h"

namespace luram::security {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// Takes over the caller's reference. A null is fine: the result tests false and X509_free ignores
// it.
std::shared_ptr<x509_st> OwnCert(X509* c) { return std::shared_ptr<x509_st>(c, X509_free); }
std::shared_ptr<evp_pkey_st> OwnKey(EVP_PKEY* k) { return std::shared_ptr<evp_pkey_st>(k, EVP_PKEY_free); }

// The newest OpenSSL error as text, for errors of the library itself.
base::Error SSLError(std::string_view what) {
  // Takes the earliest queued entry and drops the rest, so that leftovers cannot turn up in the
  // message of some later failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return base::Errorf("{}", what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return base::Errorf("{}: {}", what, buf);
}

// The pointer leads into the BIO's own buffer, so the bytes are copied out before the caller frees
// the BIO.
std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string PEMBlock(std::string_view type, std::string_view der) {
  Bio b(BIO_new(BIO_s_mem()));
  // A string_view need not end in a NUL, which PEM_write_bio expects of the name.
  std::string name(type);
  PEM_write_bio(b.get(), name.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  return BioText(b.get());
}

struct PEMItem {
  std::string type;
  std::string der;
};

// Every PEM block of text, in order; text between blocks is skipped.
std::vector<PEMItem> PEMBlocks(std::string_view text) {
  std::vector<PEMItem> out;
  // The BIO reads text in place without copying it, so text must stay alive for the whole loop.
  Bio b(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Stops at the end of the input and equally at the first damaged block: blocks before it are
    // kept, those after it are not reached. On success the three buffers belong to this loop,
    // which frees them after copying.
    if (PEM_read_bio(b.get(), &name, &header, &data, &len) != 1) break;
    out.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of the input reads as an error
  return out;
}

base::Result<std::shared_ptr<x509_st>> ParseDER(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // d2i_X509 moves p past what it consumed, so any other position than the end means trailing
  // bytes, and those are rejected too. X509_free accepts the null left by a failed parse.
  if (!c || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(c);
    ERR_clear_error();
    return base::Fail(base::Errorf("x509: malformed certificate"));
  }
  return OwnCert(c);
}

// The key in its own type's encoding: SEC 1 for an EC key.
base::Result<std::string> EncodeKey(EVP_PKEY* key, const char* format) {
  // The format is "PEM" or "DER". For an EC key the PEM form is labelled EC PRIVATE KEY, which is
  // why FromPEM accepts labels that merely end in PRIVATE KEY.
  OSSL_ENCODER_CTX* ectx = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, format, "type-specific", nullptr);
  if (!ectx) return base::Fail(SSLError("encode private key"));
  // A null pointer makes the encoder allocate the output itself, to be released with OPENSSL_free.
  unsigned char* data = nullptr;
  size_t len = 0;
  int ok = OSSL_ENCODER_to_data(ectx, &data, &len);
  OSSL_ENCODER_CTX_free(ectx);
  if (ok != 1) return base::Fail(SSLError("encode private key"));
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes must be read as unsigned, since a negative char would index before the table. For
  // example, 0xAB gives digits 10 and 11, written "ab".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// White space as the server name's trimming sees it: ASCII white space,
// NEL, no-break space and the Unicode separators.
bool IsSpace(int32_t r) {
  if (r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0) return true;
  // Settles the rest of Latin-1, and negative values as well, before the Unicode table is asked.
  if (r < 0x100) return false;
  auto cat = utf8proc_category(r);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// One address of the certificate, as the SAN extension stores it.
struct IPAddr {
  std::string bytes;  // 4 or 16
};

// The two loopback addresses come first and are present even if the interfaces cannot be listed.
// Loopback addresses met later are skipped because they are already covered, and link-local ones
// are left out.
std::vector<IPAddr> InterfaceIPs() {
  std::vector<IPAddr> out;
  in_addr v4;
  inet_pton(AF_INET, "127.0.0.1", &v4);
  out.push_back({std::string(reinterpret_cast<char*>(&v4), 4)});
  out.push_back({std::string(reinterpret_cast<const char*>(&in6addr_loopback), 16)});
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface without an address is listed with a null pointer.
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      uint32_t h = ntohl(sin->sin_addr.s_addr);
      if ((h >> 24) == 127 || (h >> 16) == 0xA9FE) continue;  // loopback, 169.254/16
      out.push_back({std::string(reinterpret_cast<char*>(&sin->sin_addr), 4)});
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      const in6_addr& ip = sin6->sin6_addr;
      if (IN6_IS_ADDR_LOOPBACK(&ip) || IN6_IS_ADDR_LINKLOCAL(&ip)) continue;
      // An IPv4 address in IPv6 form carries its four octets in bytes 12 to 15. It passes the same
      // filters as a plain IPv4 address and is stored as 4 bytes, so both kinds look alike in the
      // certificate.
      if (IN6_IS_ADDR_V4MAPPED(&ip)) {
        uint32_t h = ntohl(reinterpret_cast<const uint32_t*>(ip.s6_addr)[3]);
        if ((h >> 24) == 127 || (h >> 16) == 0xA9FE) continue;
        out.push_back({std::string(reinterpret_cast<const char*>(ip.s6_addr) + 12, 4)});
        continue;
      }
      out.push_back({std::string(reinterpret_cast<const char*>(ip.s6_addr), 16)});
    }
  }
  freeifaddrs(list);
  return out;
}

// The label "nas" gives nas, nas.local and localhost. The label "localhost" gives only localhost
// and localhost.local, because repeats are dropped.
std::vector<std::string> DNSNames(const std::string& label) {
  std::vector<std::string> out;
  for (std::string n : {label, label + ".local", std::string("localhost")}) {
    bool dup = false;
    for (const auto& have : out) dup = dup || have == n;
    if (!dup) out.push_back(std::move(n));
  }
  return out;
}

// The DNS entries of a certificate's subject alternative names, lowered.
std::vector<std::string> LeafDNSNames(X509* cert) {
  std::vector<std::string> out;
  // Returns a decoded copy that has to be freed here, or null when the certificate has no such
  // extension, which simply means no names.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = n->d.dNSName;
    out.push_back(base::Lower(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                               static_cast<size_t>(ASN1_STRING_length(s)))));
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Ten calendar years on, as a date adds them: 29 February becomes 1 March
// when the later year has none.
time_t AddYears(time_t t, int years) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  tm.tm_year += years;
  // timegm reads the fields as UTC and normalises dates that do not exist: 29 February 2028 plus
  // ten years becomes 1 March 2038.
  return timegm(&tm);
}

base::Error AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return SSLError("certificate extension");
  // X509_add_ext stores a copy, so ext is freed whether or not this succeeds; -1 appends it at the
  // end.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1 ? base::Error() : SSLError("certificate extension");
}

base::Error AddSAN(X509* cert, const std::vector<std::string>& dns, const std::vector<IPAddr>& ips) {
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  // Ownership moves inward: the string goes to gn and gn to names, so the single
  // GENERAL_NAMES_free below releases everything. DNS names are stored as IA5 text and addresses
  // as raw octets.
  auto add = [&](int type, std::string_view bytes) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_STRING* s = ASN1_STRING_type_new(type == GEN_DNS ? V_ASN1_IA5STRING : V_ASN1_OCTET_STRING);
    ASN1_STRING_set(s, bytes.data(), static_cast<int>(bytes.size()));
    GENERAL_NAME_set0_value(gn, type, s);
    sk_GENERAL_NAME_push(names, gn);
  };
  for (const auto& d : dns) add(GEN_DNS, d);
  for (const auto& ip : ips) add(GEN_IPADD, ip.bytes);
  int ok = X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(names);
  return ok == 1 ? base::Error() : SSLError("certificate names");
}

struct Made {
  std::string cert_pem;
  std::string key_pem;
};

// The steps build up one X509 object and sign it near the end, because the signature covers every
// field set before it. Setting a field after X509_sign would invalidate the certificate.
base::Result<Made> MakeCertificate(std::string_view server_name) {
  auto key = OwnKey(EVP_EC_gen("P-256"));
  if (!key) return base::Fail(SSLError("ecdsa key"));

  std::string label = SanitizeDNS(server_name);
  std::string serial_bytes = RandomBytes(15);  // uniform below 2^120
  auto cert = OwnCert(X509_new());
  X509* x = cert.get();
  X509_set_version(x, X509_VERSION_3);
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial_bytes.data()), 15, nullptr);
  ASN1_INTEGER* serial = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  // Freed before the check, so the failure path leaks nothing; BN_free accepts null.
  BN_free(bn);
  if (!serial) return base::Fail(SSLError("serial number"));
  X509_set_serialNumber(x, serial);
  ASN1_INTEGER_free(serial);

  // The label holds only a-z, 0-9 and "-", so both texts are printable
  // strings.
  X509_NAME* name = X509_get_subject_name(x);
  std::string cn = "Luram Server " + label;
  X509_NAME_add_entry_by_NID(name, NID_organizationName, V_ASN1_PRINTABLESTRING,
                             reinterpret_cast<const unsigned char*>("Luram Server"), -1, -1, 0);
  X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_PRINTABLESTRING,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Copies the subject as it stands now, so it must follow both entries; issuer and subject have
  // to be equal in a self-signed certificate.
  X509_set_issuer_name(x, name);

  time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // Valid from a day ago, so a client whose clock runs up to a day slow still accepts a fresh
  // certificate.
  ASN1_TIME_set(X509_getm_notBefore(x), now - 24 * 3600);
  ASN1_TIME_set(X509_getm_notAfter(x), AddYears(now, 10));
  X509_set_pubkey(x, key.get());

  if (auto err = AddExtension(x, NID_key_usage, "critical,digitalSignature,keyEncipherment")) return base::Fail(err);
  if (auto err = AddExtension(x, NID_ext_key_usage, "serverAuth")) return base::Fail(err);
  if (auto err = AddExtension(x, NID_basic_constraints, "critical,CA:FALSE")) return base::Fail(err);
  if (auto err = AddSAN(x, DNSNames(label), InterfaceIPs())) return base::Fail(err);
  if (X509_sign(x, key.get(), EVP_sha256()) <= 0) return base::Fail(SSLError("sign certificate"));

  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  if (n <= 0) return base::Fail(SSLError("encode certificate"));
  std::string cert_der(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  auto key_pem = EncodeKey(key.get(), "PEM");
  if (!key_pem) return base::Fail(key_pem.error());
  return Made{PEMBlock("CERTIFICATE", cert_der), *key_pem};
}

// An empty directory yields the bare file name, relative to the working directory, and a trailing
// slash is not doubled.
std::string Join(const std::string& dir, std::string_view file) {
  if (dir.empty()) return std::string(file);
  return dir.back() == '/' ? dir + std::string(file) : dir + "/" + std::string(file);
}

}  // namespace

// Takes the DER bytes, not PEM text. The 32-byte digest comes back as 64 lowercase hex digits
// without separators.
std::string Fingerprint(std::string_view der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), md, &len, EVP_sha256(), nullptr);
  return Hex(std::string_view(reinterpret_cast<char*>(md), len));
}

// Turns a free-form name into a DNS label: " My_Server.1 " becomes "my-server-1". Blanks, dots and
// underscores turn into hyphens, other characters outside a-z, 0-9 and "-" are dropped, and
// hyphens at the ends are then stripped. A name with nothing left, such as "!!!", falls back to
// luram-server.
std::string SanitizeDNS(std::string_view name) {
  // Trim white space at both ends, by runes.
  size_t start = 0, end = name.size();
  while (start < end) {
    auto r = base::DecodeRune(name.substr(start));
    if (!IsSpace(r.rune)) break;
    start += static_cast<size_t>(r.size);
  }
  while (end > start) {
    // Steps back over UTF-8 continuation bytes to the start of the last character. A no-break
    // space is C2 A0, so back lands on C2 and the decoded size of 2 matches. If the size does not
    // reach end exactly, the tail is malformed and trimming stops.
    size_t back = end - 1;
    while (back > start && (static_cast<unsigned char>(name[back]) & 0xC0) == 0x80) --back;
    auto r = base::DecodeRune(name.substr(back, end - back));
    if (r.size != static_cast<int>(end - back) || !IsSpace(r.rune)) break;
    end = back;
  }
  std::string out;
  for (size_t i = start; i < end;) {
    auto r = base::DecodeRune(name.substr(i, end - i));
    i += static_cast<size_t>(r.size);
    // Lowering comes before the ASCII test, so a character whose lower case is ASCII survives: the
    // Kelvin sign U+212A becomes k. Negative values are kept away from utf8proc_tolower.
    int32_t c = r.rune < 0 ? r.rune : utf8proc_tolower(r.rune);
    if (c == ' ' || c == '.' || c == '_') {
      out += '-';
    } else if (c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
      out += static_cast<char>(c);
    }
  }
  size_t a = out.find_first_not_of('-');
  if (a == std::string::npos) return "luram-server";
  size_t b = out.find_last_not_of('-');
  out = out.substr(a, b - a + 1);
  // A DNS label holds at most 63 octets. Each character kept above is one byte, so the cut cannot
  // split one.
  if (out.size() > 63) out.resize(63);
  return out;
}

base::Result<Identity> Identity::FromPEM(std::string_view cert_pem, std::string_view key_pem, std::string cert_path) {
  Identity id;
  // The first certificate becomes the leaf and the others follow in file order. Blocks of other
  // types are ignored, so a file that also contains the key is accepted.
  for (auto& block : PEMBlocks(cert_pem)) {
    if (block.type == "CERTIFICATE") id.chain_der_.push_back(std::move(block.der));
  }
  if (id.chain_der_.empty()) return base::Fail(base::Errorf("tls: failed to find any PEM data in certificate input"));

  std::string key_der;
  bool found = false;
  for (auto& block : PEMBlocks(key_pem)) {
    // The first private key wins. Blocks such as EC PARAMETERS that may stand before it are passed
    // over.
    if (block.type == "PRIVATE KEY" || block.type.ends_with(" PRIVATE KEY")) {
      key_der = std::move(block.der);
      found = true;
      break;
    }
  }
  if (!found) return base::Fail(base::Errorf("tls: failed to find any PEM data in key input"));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(key_der.data());
  EVP_PKEY* raw = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_der.size()));
  if (!raw) {
    ERR_clear_error();
    return base::Fail(base::Errorf("tls: failed to parse private key"));
  }
  id.key_ = OwnKey(raw);

  // Only the leaf is parsed; further chain members are carried along as raw bytes.
  auto leaf = ParseDER(id.chain_der_.front());
  if (!leaf) return base::Fail(leaf.error());
  id.leaf_ = *leaf;
  if (X509_check_private_key(id.leaf_.get(), id.key_.get()) != 1) {
    ERR_clear_error();
    // LoadOrCreateIdentity looks for "does not match" in this message, so the wording has to
    // change in both places together.
    return base::Fail(base::Errorf("tls: private key does not match public key"));
  }
  // Encoded afresh from the parsed key, so the stored PEM and DER have the same form whatever
  // encoding the input used.
  auto pem = EncodeKey(id.key_.get(), "PEM");
  if (!pem) return base::Fail(pem.error());
  auto der = EncodeKey(id.key_.get(), "DER");
  if (!der) return base::Fail(der.error());
  id.key_pem_ = std::move(*pem);
  id.key_der_ = std::move(*der);
  for (const auto& c : id.chain_der_) id.cert_pem_ += PEMBlock("CERTIFICATE", c);
  id.fingerprint_ = security::Fingerprint(id.chain_der_.front());
  id.dns_names_ = LeafDNSNames(id.leaf_.get());
  id.cert_path_ = std::move(cert_path);
  return id;
}

netx::TLSServerConfig Identity::TLSConfig() const {
  netx::TLSServerConfig c;
  c.cert_pem = cert_pem_;
  c.key_pem = key_pem_;
  c.min_version = netx::TLSVersion::k1_2;
  return c;
}

base::Result<Identity> LoadOrCreateIdentity(const std::string& data_dir, std::string_view server_name) {
  std::string cert_path = Join(data_dir, kCertFile);
  std::string key_path = Join(data_dir, kKeyFile);
  // Every paired app trusts this certificate: only a missing one is a first
  // start. One that cannot be read or parsed ends the start, so that its
  // owner can mend it rather than find every app refusing a new one.
  if (auto cert = base::ReadWholeFile(cert_path); cert || !base::IsErrno(cert.error(), ENOENT)) {
    if (!cert) return base::Fail(cert.error());
    auto key = base::ReadWholeFile(key_path);
    if (!key) return base::Fail(base::Wrap(key.error(), "cert present but key unreadable"));
    auto blocks = PEMBlocks(*cert);
    // Checks the certificate ahead of FromPEM so that its errors name the certificate file. What
    // FromPEM still rejects after this concerns the key, and those messages name the key file.
    auto first = std::find_if(blocks.begin(), blocks.end(), [](const PEMItem& b) { return b.type == "CERTIFICATE"; });
    if (first == blocks.end()) {
      return base::Fail(base::Errorf("{}: tls: failed to find any PEM data in certificate input", cert_path));
    }
    if (auto leaf = ParseDER(first->der); !leaf) return base::Fail(base::Wrap(leaf.error(), "{}", cert_path));
    auto id = Identity::FromPEM(*cert, *key, cert_path);
    if (!id) {
      if (id.error().Message().find("does not match") != std::string::npos) {
        return base::Fail(base::Wrap(id.error(), "{} does not belong to {}", key_path, cert_path));
      }
      return base::Fail(base::Wrap(id.error(), "{}", key_path));
    }
    return id;
  }
  // A key without a certificate is what a first start cut short between
  // its two writes leaves: nothing was ever presented with it.
  auto made = MakeCertificate(server_name);
  if (!made) return base::Fail(made.error());
  // The key first: a certificate on disk is what says the pair exists.
  if (auto err = store::WriteFileAtomic(key_path, made->key_pem, 0600)) return base::Fail(err);
  if (auto err = store::WriteFileAtomic(cert_path, made->cert_pem, 0644)) return base::Fail(err);
  // Built from the PEM in memory by the same route as a loaded pair, so a first start and later
  // ones fill the identity in the same way.
  return Identity::FromPEM(made->cert_pem, made->key_pem, cert_path);
}

// Any read failure, not just a missing file, is reported as not found. The first block's type is
// not looked at; ParseDER rejects it if it is no certificate.
base::Result<CertPool> LoadCertPool(const std::string& data_dir) {
  auto text = base::ReadWholeFile(Join(data_dir, kCertFile));
  if (!text) return base::Fail(base::Errorf("certificate not found"));
  auto blocks = PEMBlocks(*text);
  if (blocks.empty()) return base::Fail(base::Errorf("certificate not found"));
  auto cert = ParseDER(blocks.front().der);
  if (!cert) return base::Fail(cert.error());
  CertPool pool;
  pool.pem = PEMBlock("CERTIFICATE", blocks.front().der);
  pool.fingerprint = Fingerprint(blocks.front().der);
  // Moved last, because the PEM text and the fingerprint above are computed from these bytes.
  pool.der.push_back(std::move(blocks.front().der));
  return pool;
}

}  // namespace luram::security
