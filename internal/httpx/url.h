// A URL as libcurl parses it: the one URL parser of the outbound side, so
// that what the program reads of a URL (its host, its port, its query) is
// what a request to it goes to. Parts are read and replaced through the same
// handle, so a changed URL is written back by libcurl, not spliced by hand.
//
// Thread-safety: a Url belongs to one task.
#pragma once

#include <string>

#include <curl/curl.h>

namespace luram::httpx {

class Url {
 public:
  Url() : h_(curl_url()) {}
  ~Url() { curl_url_cleanup(h_); }
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;

  // The whole URL; with a URL already held, a reference resolved against
  // it. Any scheme is parsed; callers check the ones they allow.
  CURLUcode Set(const std::string& url) {
    return curl_url_set(h_, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  }
  // One part, taken as it is (no escaping); an empty value removes it.
  CURLUcode SetPart(CURLUPart part, const std::string& value) {
    return curl_url_set(h_, part, value.empty() ? nullptr : value.c_str(), CURLU_NON_SUPPORT_SCHEME);
  }
  // One part, "" when it is absent.
  std::string Get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h_, part, &out, flags) != CURLUE_OK || !out) return "";
    std::string s(out);
    curl_free(out);
    return s;
  }

 private:
  CURLU* h_;
};

}  // namespace luram::httpx
