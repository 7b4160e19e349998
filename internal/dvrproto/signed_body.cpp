// The relay's side of the signed requests: the signature covers the push
// member's bytes as the client wrote them, so the body is checked where it
// stands, never after a parser wrote it out again.
//
// One parser reads the body, and the same pass says where each member's
// value lies: Boost.JSON's push parser is fed the body in pieces that each
// end at a brace, so when it reports an object's start or end, the byte is
// the last one it was given. No second reading of the text can disagree
// with the parser on what a member holds, and a body it refuses is refused
// whole.
#include <boost/json/basic_parser_impl.hpp>
// The parser's few compiled parts; Debian ships no Boost.JSON library, and
// nothing else in the program compiles them.
#include <boost/json/detail/impl/default_resource.ipp>
#include <boost/json/detail/impl/shared_resource.ipp>
#include <boost/json/detail/impl/stack.ipp>
#include <boost/json/impl/error.ipp>

#include <map>

#include "internal/dvrproto/proto.h"

namespace luram::dvrproto {
namespace {

namespace json = boost::json;

// A member of the body's top-level object, as the parser read it.
struct Member {
  enum class Kind { kString, kInt, kOther, kObject };
  Kind kind = Kind::kOther;
  std::string text;           // kString: the decoded text
  int64_t number = 0;         // kInt
  size_t begin = 0, end = 0;  // kObject: the value's bytes within the body
};

// The handler of the parser: keeps the top-level members, their values
// decoded when they are text or a 64-bit integer, an object's span.
class TopMembers {
 public:
  static constexpr size_t max_array_size = -1;
  static constexpr size_t max_object_size = -1;
  static constexpr size_t max_string_size = -1;
  static constexpr size_t max_key_size = -1;

  std::map<std::string, Member> members;
  std::string twice;        // the first key given twice
  bool not_object = false;  // the body's value is no object
  bool lost = false;        // a brace was reported where the piece did not end in one
  size_t last = 0;          // the offset of the last byte handed to the parser
  std::string_view body;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code& ec) {
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    if (depth_ == 1) {
      if (body[last] != '{') return Lose(ec);
      Value(Member::Kind::kObject).begin = last;
    }
    ++depth_;
    return true;
  }
  bool on_object_end(size_t, json::error_code& ec) {
    if (--depth_ == 1) {
      if (body[last] != '}' || !current_) return Lose(ec);
      current_->end = last + 1;
    }
    return true;
  }
  bool on_array_begin(json::error_code& ec) {
    if (depth_ == 0) return NotObject(ec);
    if (depth_ == 1) Value(Member::Kind::kOther);
    ++depth_;
    return true;
  }
  bool on_array_end(size_t, json::error_code&) {
    --depth_;
    return true;
  }
  bool on_key_part(json::string_view s, size_t, json::error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, size_t, json::error_code& ec) {
    if (depth_ != 1) return true;
    key_.append(s.data(), s.size());
    auto [it, fresh] = members.try_emplace(std::move(key_));
    key_.clear();
    if (!fresh) {
      twice = it->first;
      ec = json::error::syntax;
      return false;
    }
    current_ = &it->second;
    return true;
  }
  bool on_string_part(json::string_view s, size_t, json::error_code& ec) {
    if (depth_ == 0) return NotObject(ec);
    if (depth_ == 1) Value(Member::Kind::kString).text.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, size_t n, json::error_code& ec) { return on_string_part(s, n, ec); }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(int64_t i, json::string_view, json::error_code& ec) {
    if (depth_ == 0) return NotObject(ec);
    if (depth_ == 1) Value(Member::Kind::kInt).number = i;
    return true;
  }
  bool on_uint64(uint64_t, json::string_view, json::error_code& ec) { return Scalar(ec); }
  bool on_double(double, json::string_view, json::error_code& ec) { return Scalar(ec); }
  bool on_bool(bool, json::error_code& ec) { return Scalar(ec); }
  bool on_null(json::error_code& ec) { return Scalar(ec); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  Member& Value(Member::Kind kind) {
    current_->kind = kind;
    return *current_;
  }
  bool Scalar(json::error_code& ec) {
    if (depth_ == 0) return NotObject(ec);
    if (depth_ == 1) Value(Member::Kind::kOther);
    return true;
  }
  bool NotObject(json::error_code& ec) {
    not_object = true;
    ec = json::error::syntax;
    return false;
  }
  bool Lose(json::error_code& ec) {
    lost = true;
    ec = json::error::syntax;
    return false;
  }

  int depth_ = 0;
  std::string key_;
  Member* current_ = nullptr;  // the member whose value is being read
};

// Reads body with the parser, in pieces each ending at the next brace.
// False when the body is no valid JSON text holding one object.
bool ReadMembers(std::string_view body, json::basic_parser<TopMembers>& p) {
  p.handler().body = body;
  json::error_code ec;
  size_t from = 0;
  while (from < body.size()) {
    size_t brace = body.find_first_of("{}", from);
    const size_t to = brace == std::string_view::npos ? body.size() : brace + 1;
    p.handler().last = to - 1;
    const size_t n = p.write_some(true, body.data() + from, to - from, ec);
    if (ec || n != to - from) return false;
    from = to;
  }
  p.write_some(false, body.data() + body.size(), 0, ec);
  return !ec && p.done();
}

bool LowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

const Member* Find(const std::map<std::string, Member>& m, const char* key, Member::Kind kind) {
  auto it = m.find(key);
  return it != m.end() && it->second.kind == kind ? &it->second : nullptr;
}

// The checks both kinds share; body_member is "push" (an object) or "tag"
// (text), and comes back in value.
base::Result<SignedRequest> Check(std::string_view body, base::Time now, const char* body_member, std::string& sig_text,
                                  const Member*& value, std::map<std::string, Member>& members) {
  json::parse_options opts;
  opts.max_depth = 16;
  json::basic_parser<TopMembers> p(opts);
  const bool read = ReadMembers(body, p);
  TopMembers& h = p.handler();
  if (!h.twice.empty()) return base::Fail(base::Errorf("member {} given twice", h.twice));
  if (!read) return base::Fail(base::Errorf("body is not a JSON object"));
  members = std::move(h.members);
  const Member* text[4] = {};
  const char* keys[4] = {"room", "cert", "nonce", "sig"};
  for (int i = 0; i < 4; ++i) {
    text[i] = Find(members, keys[i], Member::Kind::kString);
    if (!text[i]) return base::Fail(base::Errorf("missing or bad {}", keys[i]));
  }
  const bool push = std::string_view(body_member) == "push";
  value = Find(members, body_member, push ? Member::Kind::kObject : Member::Kind::kString);
  if (!value) return base::Fail(base::Errorf("missing or bad {}", body_member));
  const Member* ts = Find(members, "ts", Member::Kind::kInt);
  if (!ts) return base::Fail(base::Errorf("missing or bad ts"));
  SignedRequest req;
  req.room = text[0]->text;
  req.ts = ts->number;
  req.nonce = text[2]->text;
  sig_text = text[3]->text;
  auto cert = DecodeStd(text[1]->text);
  if (!cert || cert->empty()) return base::Fail(base::Errorf("cert is not standard Base64"));
  req.cert_der = std::move(*cert);
  if (req.room != Fingerprint(req.cert_der)) return base::Fail(base::Errorf("room is not the certificate's"));
  // Far-off values of ts must not overflow the difference.
  const int64_t window = kRequestWindow.count();
  const int64_t at = base::UnixSeconds(now);
  if (req.ts < at - window || req.ts > at + window) return base::Fail(base::Errorf("ts outside the allowed window"));
  if (req.nonce.size() != 32 || !LowerHex(req.nonce)) return base::Fail(base::Errorf("bad nonce"));
  return req;
}

base::Error CheckSignature(const SignedRequest& req, const std::string& sig_text, const std::string& message) {
  auto sig = DecodeStd(sig_text);
  if (!sig) return base::Errorf("sig is not standard Base64");
  auto verifier = Verifier::FromCertificate(req.cert_der);
  if (!verifier) return verifier.error();
  if (!verifier->Verify(message, *sig)) return base::Errorf("bad signature");
  return {};
}

}  // namespace

base::Result<SignedRequest> VerifyPushBody(std::string_view body, base::Time now) {
  std::string sig;
  const Member* push = nullptr;
  std::map<std::string, Member> members;
  auto req = Check(body, now, "push", sig, push, members);
  if (!req) return req;
  req->push_json = std::string(body.substr(push->begin, push->end - push->begin));
  if (auto err = CheckSignature(*req, sig, PushMessage(req->room, req->ts, req->nonce, req->push_json))) {
    return base::Fail(err);
  }
  return req;
}

base::Result<SignedRequest> VerifyAnnounceBody(std::string_view body, base::Time now) {
  std::string sig;
  const Member* tag = nullptr;
  std::map<std::string, Member> members;
  auto req = Check(body, now, "tag", sig, tag, members);
  if (!req) return req;
  req->tag = tag->text;
  if (!req->tag.empty() && !ValidTag(req->tag)) return base::Fail(base::Errorf("bad tag"));
  if (auto err = CheckSignature(*req, sig, AnnounceMessage(req->room, req->ts, req->nonce, req->tag))) {
    return base::Fail(err);
  }
  return req;
}

}  // namespace luram::dvrproto
