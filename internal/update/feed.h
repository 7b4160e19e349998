// The client of the signed release feed: the newest published version, that
// version's checksum list proved with the maker's Ed25519 release key, and
// downloads of listed files proved against the list with SHA-256.
//
// Feed layout under the base: "dl/latest/VERSION", then for each version
// "dl/<version>/SHA256SUMS", "dl/<version>/SHA256SUMS.sig" and the release
// files beside them.
//
// Thread-safety: a Client may be used by several tasks at once (its HTTP
// client is shared); the free functions are pure, except BaseURL, which reads
// the environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpx/client.h"
#include "internal/update/sums.h"

namespace luram::update {

// "release signature is invalid"
const base::Error& ErrBadSignature();
// "no checksum published for this file"
const base::Error& ErrNoChecksum();
// "downloaded file does not match its checksum"
const base::Error& ErrChecksumMismatch();

// The feed base without a trailing "/": LURAM_UPDATE_BASE when set (trimmed,
// every trailing "/" removed), else the base built into the program.
std::string BaseURL();
// The base built into the program.
std::string BuiltinBaseURL();
// The download page named by the instructions of installations that cannot
// update themselves, without a scheme.
std::string DownloadPage();
// The 32 bytes of the embedded release key. A build whose key does not
// decode stops the program with "update: invalid embedded public key".
const std::string& PublicKey();
// The key check behind PublicKey: the 32 bytes of a standard Base64 text,
// or "update: invalid embedded public key".
base::Result<std::string> DecodePublicKey(std::string_view base64);
// True in builds that were not given a release key: they trust a key made in
// their build tree, for tests.
bool TrustsTestKey();

// The sizes and times the feed is held to; tests shrink them.
struct Limits {
  size_t version_bytes = 256;
  size_t sums_bytes = 1 << 20;
  size_t signature_bytes = 4096;
  uint64_t file_bytes = uint64_t{1} << 30;
  base::Duration small_timeout = std::chrono::seconds(30);
  base::Duration file_timeout = std::chrono::minutes(30);
};

// A version whose checksum list verified.
struct Release {
  std::string version;                      // the published text
  std::map<std::string, std::string> sums;  // file name -> lower-case hex SHA-256
};

struct Client {
  std::string base;        // without a trailing "/"
  std::string public_key;  // 32 bytes
  std::shared_ptr<httpx::Client> http;
  std::string user_agent;
  Limits limits;

  // The newest published version, trimmed; "invalid published version %q"
  // for text that is not a version or that could not safely go into a path.
  base::Result<std::string> Latest(const base::Context& ctx) const;
  // The version's checksum list, proved by its signature (ErrBadSignature).
  base::Result<Release> Fetch(const base::Context& ctx, const std::string& version) const;
  // Downloads a listed file into folder (made with mode 750) and proves it;
  // the final path. Nothing but the verified file is left behind, and a name
  // that is not listed or holds a path separator sends no request.
  base::Result<std::string> Download(const base::Context& ctx, const Release& release, const std::string& name,
                                     const std::string& folder) const;
};

// The HTTP client settings of the feed: up to 5 redirects, never from https
// to http; no proxy from the environment. Tests add their CA.
httpx::ClientOptions FeedHTTPOptions();

// A client for the feed at BaseURL with the embedded key; the User-Agent is
// "LuramServer/<version> (<platform>; linux/amd64)" on this build.
Client NewClient(const std::string& version, const std::string& platform,
                 httpx::ClientOptions options = FeedHTTPOptions());

// Whether signature (the trimmed Base64 text of 64 bytes) is the Ed25519
// signature of list under public_key (32 bytes): pure Ed25519, no pre-hash.
bool VerifySums(std::string_view public_key, std::string_view list, std::string_view signature);

}  // namespace luram::update
