/*
 * Signs in to the tunnel, then exchanges messages over it, for tests that play the client. Hello
 * stores the SRP state and the challenge, and Prove turns them into two sealers, one per
 * direction. Until those exist, Send and Next work on clear records, which is also how a tunnel
 * opened by OpenLocal goes on. Requests, credit and cancels all leave through Send under the write
 * lock, while reads share reusable buffers and so belong to one task. ReadResponse loops over Next
 * but also sends, to answer pings and return credit.
 */
#include "internal/webtunnel/tunnel_client_testing.h"

#include "internal/base/clock.h"
#include "internal/webtunnel/srp.h"
#include "internal/webtunnel/srp_client_testing.h"

namespace luram::webtunnel::testing {

using nlohmann::json;

TunnelClient::TunnelClient(netx::Conn& conn, std::chrono::milliseconds read_timeout)
    : conn_(conn), read_timeout_(read_timeout), reader_([this](char* b, size_t n) {
        // The deadline is renewed before each raw read, so the timeout limits a silence and not
        // the time a whole record takes.
        conn_.SetReadDeadline(base::SteadyDeadline(read_timeout_));
        return conn_.Read(b, n);
      }) {}

TunnelClient::~TunnelClient() = default;

base::Error TunnelClient::SendMagicAnd(std::string_view payload) {
  std::string out(kMagic);
  AppendRecord(out, payload);
  std::scoped_lock lock(wmu_);
  return conn_.Write(out);
}

base::Error TunnelClient::SendClear(std::string_view payload) {
  std::scoped_lock lock(wmu_);
  return WriteRecord(conn_, payload);
}

base::Result<json> TunnelClient::ReadClearJSON() {
  auto rec = ReadRecord(reader_);
  if (!rec) return base::Fail(rec.error());
  json j = json::parse(*rec, nullptr, false);
  if (j.is_discarded()) return base::Fail(base::Errorf("not JSON: {}", *rec));
  return j;
}

namespace {

std::string ReplyCode(const base::Result<json>& r) {
  if (!r) return "error: " + r.error().Message();
  if (r->value("t", "") == "err") return r->value("code", "err without code");
  return "unexpected: " + r->dump();
}

}  // namespace

std::string TunnelClient::OpenLocal() {
  if (auto err = SendMagicAnd(R"({"t":"hello","v":1,"mode":"local"})")) return err.Message();
  auto r = ReadClearJSON();
  // An "ok" without "trusted": true counts as a failure and comes back as "unexpected: " with the
  // reply's text.
  if (r && r->value("t", "") == "ok" && r->value("trusted", false)) return "";
  return ReplyCode(r);
}

std::string TunnelClient::SignIn(std::string_view password) {
  std::string code = Hello();
  return code.empty() ? Prove(password) : code;
}

std::string TunnelClient::Hello() {
  srp_ = std::make_unique<SRPClient>(SRPClient::Random());
  json hello = {{"t", "hello"}, {"v", 1}, {"mode", "srp"}, {"A", srp_->A().Hex()}};
  if (auto err = SendMagicAnd(hello.dump())) return err.Message();
  auto ch = ReadClearJSON();
  if (!ch || ch->value("t", "") != "srp") return ReplyCode(ch);
  challenge_ = *ch;
  return "";
}

std::string TunnelClient::Prove(std::string_view password) {
  const json& ch = challenge_;
  auto salt = ParseHexBytes(ch.value("s", ""));
  auto B = ParseBigHex(ch.value("B", ""), 1024);
  if (!srp_ || !salt || !B) return "protocol";
  std::string p = PasswordKey(password, *salt, ch.value("iter", kDefaultIter));
  if (auto err = srp_->Process(*salt, p, *B)) return err.Message();
  if (auto err = SendClear(json{{"t", "proof"}, {"M1", HexBytes(srp_->M1())}}.dump())) {
    return err.Message();
  }
  auto ok = ReadClearJSON();
  if (!ok || ok->value("t", "") != "ok") return ReplyCode(ok);
  auto m2 = ParseHexBytes(ok->value("M2", ""));
  // The server has to prove itself too: without a matching M2 no sealer is made and the sign-in
  // ends here.
  if (!m2 || !srp_->CheckM2(*m2)) return "server_auth";
  // The client seals with the c2s key and opens with s2c. Both are set only after the "ok", since
  // the proof and its answer still travel in clear.
  auto [c2s, s2c] = SessionKeys(srp_->K());
  out_ = std::move(*RecordSealer::New(c2s));
  in_ = std::move(*RecordSealer::New(s2c));
  return "";
}

base::Error TunnelClient::Send(std::string_view msg) {
  // One lock covers sealing and writing, so records reach the wire in the order they were sealed.
  std::scoped_lock lock(wmu_);
  if (!out_) return WriteRecord(conn_, msg);
  return WriteRecord(conn_, out_->Seal(msg));
}

base::Error TunnelClient::SendJSON(const json& j) {
  std::string msg(1, '\x01');
  msg += j.dump();
  return Send(msg);
}

base::Error TunnelClient::Request(uint32_t id, std::string_view method, std::string_view path, const json& headers,
                                  std::string_view body) {
  json j = {{"t", "req"}, {"id", id}, {"m", method}, {"p", path}};
  if (!headers.is_null()) j["h"] = headers;
  if (!body.empty()) j["body"] = body;
  return SendJSON(j);
}

base::Error TunnelClient::Credit(uint32_t id, int64_t n) { return SendJSON({{"t", "credit"}, {"id", id}, {"n", n}}); }

base::Error TunnelClient::Cancel(uint32_t id) {
  // Type byte 4, then the id with its highest byte first: id 5 goes out as 04 00 00 00 05.
  std::string msg = "\x04";
  for (int s = 24; s >= 0; s -= 8) msg += static_cast<char>(id >> s);
  return Send(msg);
}

base::Result<TunnelClient::Msg> TunnelClient::Next() {
  if (auto err = ReadRecordInto(reader_, rec_)) return base::Fail(err);
  if (in_) {
    if (auto err = in_->OpenInto(rec_, plain_)) return base::Fail(err);
  }
  // Both arms are std::string members, so nothing is copied; the view points into a buffer that
  // the next call overwrites.
  std::string_view payload = in_ ? plain_ : rec_;
  Msg m;
  if (payload.empty()) return base::Fail(base::Errorf("empty message"));
  m.type = payload[0];
  if (m.type == 0x01) {
    m.json = json::parse(payload.substr(1), nullptr, false);
    if (m.json.is_discarded()) return base::Fail(base::Errorf("bad JSON message"));
    return m;
  }
  // One type byte and four id bytes are the minimum; an end message without data is exactly that
  // long.
  if (payload.size() < 5) return base::Fail(base::Errorf("short message"));
  // The id arrives highest byte first: 00 00 01 02 gives 258. Without the cast a byte from 0x80 up
  // could be sign-extended where char is signed and spoil the bits above it.
  for (int i = 1; i <= 4; ++i) m.id = m.id << 8 | static_cast<unsigned char>(payload[i]);
  m.data.assign(payload.substr(5));
  return m;
}

base::Result<TunnelClient::Response> TunnelClient::ReadResponse(uint32_t id, bool keep_body) {
  Response r;
  int64_t owed = 0;
  for (;;) {
    auto m = Next();
    if (!m) return base::Fail(m.error());
    if (m->type == 0x01) {
      std::string t = m->json.value("t", "");
      if (t == "ping") {
        if (auto err = SendJSON({{"t", "pong"}})) return base::Fail(err);
      } else if (t == "res" && m->json.value("id", 0u) == id) {
        r.head = m->json;
      }
      continue;
    }
    // Data and ends of other streams are dropped here, and no credit is returned for them.
    if (m->id != id) continue;
    if (m->type == 0x03) {
      r.ended = true;
      return r;
    }
    if (m->type == 0x02) {
      if (keep_body) r.body += m->data;
      r.body_bytes += m->data.size();
      owed += static_cast<int64_t>(m->data.size());
      // Credit goes back in batches: with chunks of 100,000 bytes the third brings owed to
      // 300,000, past 262,144, and all 300,000 are returned at once. A smaller remainder at the
      // end is not sent.
      if (owed >= 256 * 1024) {
        if (auto err = Credit(id, owed)) return base::Fail(err);
        owed = 0;
      }
    }
  }
}

}  // namespace luram::webtunnel::testing
