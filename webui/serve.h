// Page serving: the page document and its files, answered from the tree
// carried in the program (webui/tree.h), with the page's security headers.
// Every refusal is the HTTP server's own plain 404 (httpx::NotFound), so a
// path the router refuses and one refused here cannot be told apart.
//
// Thread-safety: the functions keep no state and may run on any number of
// tasks at once.
#pragma once

#include <string>
#include <string_view>

#include "internal/httpx/handler.h"

namespace luram::webui {

// Sets Content-Security-Policy, Referrer-Policy, X-Content-Type-Options and
// Permissions-Policy, each replacing an earlier value. connect_sources is
// the policy's connect-src; an empty one means "'self' ws: wss:".
void SecurityHeaders(httpx::ResponseWriter& w, std::string_view connect_sources);

// Answers the page document, never stored by the browser.
void ServeIndex(httpx::ResponseWriter& w, const httpx::ServerRequest& r, std::string_view connect_sources);

// Answers the page file named by rel (the path after "/web/"), cleaned
// first. The document itself, dot-names at the root, folders and missing
// files get the plain 404. Ranges and conditional requests are ignored:
// every answer is 200 with the whole file. HEAD gets the same headers and
// no body.
void ServeAsset(httpx::ResponseWriter& w, const httpx::ServerRequest& r, std::string_view rel,
                std::string_view connect_sources);

// path made rooted and cleaned lexically: repeated slashes joined, "." and
// ".." resolved without going above the root, a trailing slash dropped
// ("a//b/../c/" is "/a/c").
std::string CleanPath(std::string_view path);

// The content type of a file by the extension of its last path element.
std::string_view ContentType(std::string_view path);

}  // namespace luram::webui
