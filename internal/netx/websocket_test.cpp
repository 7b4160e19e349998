/*
 * These tests run the server role of the WebSocket over a real loopback TCP connection, while the
 * other end stays a raw Conn that writes hand-built frames and takes the answers apart byte by
 * byte. Input goes from the frame builders through client->Write to the reader under test, and
 * replies come back through ReadServerFrame. A base::Error is true when it holds a failure, so
 * ASSERT_FALSE around a write means that it succeeded. Where a close must be answered or collected
 * during a blocking call, the peer runs in its own thread, joined before the test returns.
 */
#include "internal/netx/websocket.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/thread.h"
#include "internal/netx/tcp.h"

namespace luram::netx {
namespace {

// Both ends of a loopback TCP connection.
struct LoopbackEnds {
  std::unique_ptr<Conn> client;
  std::unique_ptr<Conn> server;
};

LoopbackEnds LoopbackConnect() {
  // Port 0 lets the system pick a free port, read back for the dial. Dialing before Accept works
  // on one thread because the kernel completes the TCP handshake from the listen queue.
  auto ln = ListenTCP("127.0.0.1", 0);
  EXPECT_TRUE(ln);
  auto c = DialTCP(base::Context::Background(), "127.0.0.1", (*ln)->LocalAddr().port);
  EXPECT_TRUE(c);
  auto s = (*ln)->Accept(base::Context::Background());
  EXPECT_TRUE(s);
  return {std::move(*c), std::move(*s)};
}

// A frame as a client of our own making writes it: b0 holds FIN, RSV and
// the opcode; masked with a fixed key unless told not to.
std::string Frame(int b0, std::string_view payload, bool masked = true) {
  std::string f(1, static_cast<char>(b0));
  const char bit = masked ? static_cast<char>(0x80) : 0;
  // The shortest length form is used: 125 bytes fit in the second byte, 300 become 126 then 0x01
  // 0x2c, and 70000 become 127 then eight bytes, high byte first, ending in 01 11 70.
  if (payload.size() < 126) {
    f += static_cast<char>(bit | static_cast<char>(payload.size()));
  } else if (payload.size() <= 0xffff) {
    f += static_cast<char>(bit | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  } else {
    f += static_cast<char>(bit | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  if (masked) f.append(key, 4);
  // The mask index restarts at 0 with each frame, so a fragment's first byte is always XORed with
  // 0x11: 'h' (0x68) goes out as 0x79.
  for (size_t i = 0; i < payload.size(); ++i) f += masked ? static_cast<char>(payload[i] ^ key[i & 3]) : payload[i];
  return f;
}

// Builds only the payload of a close frame, high byte first (1000 is 0x03 0xe8); callers wrap it
// in Frame with 0x88. The code is not checked, which lets the tests send forbidden ones such as
// 999 and 1005.
std::string Close(int code, std::string_view reason = "") {
  std::string p;
  p += static_cast<char>(code >> 8);
  p += static_cast<char>(code & 0xff);
  p += reason;
  return p;
}

// Reads one unmasked frame from the server: its opcode and payload.
std::pair<int, std::string> ReadServerFrame(Conn& c) {
  // Loops because a TCP read may return fewer bytes than asked. It never asks for more than n in
  // all, so the next frame's bytes stay in the socket for the next call. On an error or end of
  // stream the part already read is dropped and the result is empty.
  auto read_n = [&](size_t n) {
    std::string out;
    while (out.size() < n) {
      char buf[4096];
      auto got = c.Read(buf, std::min(sizeof buf, n - out.size()));
      if (!got || *got == 0) return std::string();
      out.append(buf, *got);
    }
    return out;
  };
  std::string h = read_n(2);
  if (h.size() < 2) return {-1, ""};
  uint64_t len = static_cast<uint8_t>(h[1]) & 0x7f;
  EXPECT_EQ(static_cast<uint8_t>(h[1]) & 0x80, 0) << "server frames are never masked";
  if (len == 126) {
    std::string e = read_n(2);
    len = static_cast<uint8_t>(e[0]) << 8 | static_cast<uint8_t>(e[1]);
  } else if (len == 127) {
    std::string e = read_n(8);
    len = 0;
    for (char ch : e) len = len << 8 | static_cast<uint8_t>(ch);
  }
  // The mask 0x0f drops FIN, so a caller sees the bare opcode: 0x88 gives 8. A payload cut short
  // comes back empty beside its real opcode.
  return {static_cast<uint8_t>(h[0]) & 0x0f, read_n(len)};
}

int CloseCode(const std::string& payload) {
  if (payload.size() < 2) return -1;
  return static_cast<uint8_t>(payload[0]) << 8 | static_cast<uint8_t>(payload[1]);
}

// Gives -1 when the error is not a WSClosed, so a timeout or a broken connection cannot pass for
// an expected close code.
int ClosedCode(const base::Error& err) {
  const auto* c = base::As<WSClosed>(err);
  return c ? c->code : -1;
}

TEST(WebSocket, BadFramesCloseWithTheRFCsCode) {
  const std::string big(2000, 'x');
  // The first byte of each frame selects the fault: 0xc1 is a final text frame with a reserved bit
  // set, 0x09 a ping without FIN. The row with 55 announced bytes must be refused from its header
  // alone, since the rest never comes and the peer hangs up only after the close frame. A code of
  // -2 marks the row that needs a second frame.
  struct Case {
    const char* name;
    std::string bytes;
    int code;
  } cases[] = {
      {"unmasked client frame", Frame(0x81, "hi", false), kWSCloseProtocolError},
      {"reserved bit", Frame(0xc1, "hi"), kWSCloseProtocolError},
      {"unknown opcode", Frame(0x83, "hi"), kWSCloseProtocolError},
      {"ping of 126 bytes", Frame(0x89, std::string(126, 'p')), kWSCloseProtocolError},
      {"fragmented ping", Frame(0x09, "p"), kWSCloseProtocolError},
      // 55 bytes in the 16-bit length form, of which only 3 follow.
      {"ping length in the long form", std::string("\x89\xfe\x00\x37\x11\x22\x33\x44xyz", 11), kWSCloseProtocolError},
      {"continuation without a message", Frame(0x80, "hi"), kWSCloseProtocolError},
      {"new message inside a fragmented one", Frame(0x01, "a") + Frame(0x81, "b"), kWSCloseProtocolError},
      {"text not UTF-8", Frame(0x81, "ok \xc3("), kWSCloseInvalidData},
      {"text ending inside a character", Frame(0x01, "ok \xc3"), -2},  // read on below
      {"over the read limit", Frame(0x82, big), kWSCloseTooBig},
      {"over the limit in fragments", Frame(0x02, big.substr(0, 600)) + Frame(0x80, big.substr(0, 600)),
       kWSCloseTooBig},
      {"close of one byte", Frame(0x88, "\x03"), kWSCloseProtocolError},
      {"close code 1005", Frame(0x88, Close(1005)), kWSCloseProtocolError},
      {"close code 999", Frame(0x88, Close(999)), kWSCloseProtocolError},
      {"close reason not UTF-8", Frame(0x88, Close(1000, "\xff")), kWSCloseInvalidData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, server] = LoopbackConnect();
    // With a limit of 1000, each 600-byte fragment fits by itself but the message reaches 1200, so
    // the limit has to count across fragments.
    WebSocket ws(std::move(server), WebSocket::Role::kServer, WSOptions{.read_limit = 1000});
    std::string bytes = c.bytes;
    // 0xc3 opens a two-byte character and needs a byte from 0x80 to 0xbf next; '(' is 0x28. The
    // fault therefore shows only once the second fragment is joined to the first.
    if (c.code == -2) bytes += Frame(0x80, "(");  // the continuation completes bad UTF-8
    ASSERT_FALSE(client->Write(bytes));
    const int want = c.code == -2 ? kWSCloseInvalidData : c.code;
    // The peer reads the close frame and hangs up, as peers do.
    std::thread peer([&client, want] {
      auto [op, payload] = ReadServerFrame(*client);
      EXPECT_EQ(op, 8);
      EXPECT_EQ(CloseCode(payload), want);
      client->Close();
    });
    auto got = ws.ReadMessage();
    // Joined ahead of the ASSERT lines: a failing one returns from the test, and destroying a
    // std::thread that is still joinable ends the process.
    peer.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(ClosedCode(got.error()), want) << got.error().Message();
    // Later reads give the same verdict without touching the connection.
    EXPECT_EQ(ClosedCode(ws.ReadMessage().error()), want);
  }
}

TEST(WebSocket, FragmentsPingsAndCharactersSplitAcrossFrames) {
  auto [client, server] = LoopbackConnect();
  WebSocket ws(std::move(server), WebSocket::Role::kServer);
  // "é" split between two fragments, a ping in between, then a binary one
  // and an empty text message.
  ASSERT_FALSE(client->Write(Frame(0x01, "caf\xc3") + Frame(0x89, "are you there") + Frame(0x80, "\xa9") +
                             Frame(0x82, std::string(70000, '\0')) + Frame(0x81, "")));
  auto m = ws.ReadMessage();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->type, WSType::kText);
  // Neither fragment is valid UTF-8 alone, so this passes only if the check carries its state over
  // the frame boundary and past the ping.
  EXPECT_EQ(m->data, "caf\xc3\xa9");
  // The ping was answered before the application wrote anything.
  auto [op, payload] = ReadServerFrame(*client);
  EXPECT_EQ(op, 10);
  EXPECT_EQ(payload, "are you there");
  m = ws.ReadMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, WSType::kBinary);
  EXPECT_EQ(m->data, std::string(70000, '\0'));
  m = ws.ReadMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, WSType::kText);
  EXPECT_EQ(m->data, "");
}

TEST(WebSocket, ReadDeadlineInsideAFrameLosesNothing) {
  auto [client, server] = LoopbackConnect();
  WebSocket ws(std::move(server), WebSocket::Role::kServer);
  const std::string frame = Frame(0x82, std::string(300, 'z'));
  // The frame is 308 bytes: 2 of fixed header, 2 of length, 4 of mask key, 300 of payload. The
  // cuts stop inside the fixed header, inside the length, and 92 bytes into the payload. One
  // WebSocket serves all three rounds, so leftover state from one would spoil the next.
  for (size_t cut : {1, 3, 100}) {
    SCOPED_TRACE(cut);
    ASSERT_FALSE(client->Write(frame.substr(0, cut)));
    ws.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(30));
    auto m = ws.ReadMessage();
    ASSERT_FALSE(m);
    EXPECT_TRUE(base::Is(m.error(), ErrTimeout())) << m.error().Message();
    // The old deadline has already passed and would fail the resumed read at once.
    ws.SetReadDeadline(kNoDeadline);
    ASSERT_FALSE(client->Write(frame.substr(cut)));
    m = ws.ReadMessage();
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->data, std::string(300, 'z'));
  }
}

TEST(WebSocket, ManyWritersNeverInterleave) {
  auto [client, server] = LoopbackConnect();
  WebSocket ws(std::move(server), WebSocket::Role::kServer);
  constexpr int kWriters = 8, kEach = 50;
  {
    // The enclosing block destroys the thread objects before ws, which their lambdas hold by
    // reference.
    std::vector<base::Thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back("ws-writer", [&ws, w] {
        for (int i = 0; i < kEach; ++i) {
          // Length and letter identify each message: the third one (i = 2) of writer 2 is 1074
          // bytes of 'c'.
          EXPECT_FALSE(ws.WriteMessage(WSType::kBinary, std::string(1000 + i * 37, static_cast<char>('a' + w))));
        }
      });
    }
    int seen[kWriters] = {};
    for (int n = 0; n < kWriters * kEach; ++n) {
      auto [op, payload] = ReadServerFrame(*client);
      ASSERT_EQ(op, 2);
      ASSERT_FALSE(payload.empty());
      const int w = payload[0] - 'a';
      ASSERT_GE(w, 0);
      ASSERT_LT(w, kWriters);
      // Writers may take turns in any order, but each one's messages must arrive in its own
      // sequence. Mixed bytes, a lost frame or a swapped pair changes the letter run or the
      // expected length.
      EXPECT_EQ(payload, std::string(1000 + seen[w] * 37, payload[0]));
      ++seen[w];
    }
  }
}

TEST(WebSocket, ClosingHandshakeBothWays) {
  {
    // The peer closes: its code and reason come back, the answer echoes it.
    auto [client, server] = LoopbackConnect();
    WebSocket ws(std::move(server), WebSocket::Role::kServer);
    ASSERT_FALSE(client->Write(Frame(0x88, Close(4001, "bye now"))));
    auto m = ws.ReadMessage();
    ASSERT_FALSE(m);
    const auto* c = base::As<WSClosed>(m.error());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->code, 4001);
    EXPECT_EQ(c->reason, "bye now");
    auto [op, payload] = ReadServerFrame(*client);
    EXPECT_EQ(op, 8);
    EXPECT_EQ(CloseCode(payload), 4001);
    // The close frame has been answered by now, so a write must fail; ok() is false for an error.
    EXPECT_FALSE(ws.WriteMessage(WSType::kText, "late").ok());
  }
  {
    // We close while the peer still sends: Close reads past its data to the
    // answer and returns as soon as it comes.
    auto [client, server] = LoopbackConnect();
    WebSocket ws(std::move(server), WebSocket::Role::kServer);
    std::thread peer([&client] {
      auto [op, payload] = ReadServerFrame(*client);
      EXPECT_EQ(op, 8);
      EXPECT_EQ(CloseCode(payload), 1000);
      EXPECT_EQ(payload.substr(2), "done");
      EXPECT_FALSE(client->Write(Frame(0x82, "still here") + Frame(0x88, Close(1000))));
    });
    const auto start = std::chrono::steady_clock::now();
    // No reader task is running, so Close itself reads past the data frame to the answer.
    // Finishing within 4 seconds shows that it did not sit out the 5-second linger.
    ws.Close(kWSCloseNormal, "done", std::chrono::seconds(5));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    peer.join();
  }
}

TEST(WebSocket, StreamViewAndItsPieces) {
  auto [client, server] = LoopbackConnect();
  auto ws = std::make_unique<WebSocket>(std::move(server), WebSocket::Role::kServer);
  auto conn = WebSocketConn(std::move(ws), 1000);
  // 2500 bytes with max_write 1000 leave as three binary messages of 1000, 1000 and 500.
  ASSERT_FALSE(conn->Write(std::string(2500, 'w')));
  for (size_t want : {1000, 1000, 500}) {
    auto [op, payload] = ReadServerFrame(*client);
    EXPECT_EQ(op, 2);
    EXPECT_EQ(payload.size(), want);
  }
  // Message boundaries mean nothing to the reader; an empty message is
  // passed over; a ping on the way is answered.
  ASSERT_FALSE(
      client->Write(Frame(0x82, "abc") + Frame(0x02, "") + Frame(0x89, "p") + Frame(0x80, "def") + Frame(0x82, "g")));
  std::string got;
  // Collects by total, since a read may stop at a frame's end or at the 4-byte buffer; only the
  // order of the bytes is fixed.
  while (got.size() < 7) {
    char buf[4];
    auto n = conn->Read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "abcdefg");
  EXPECT_EQ(ReadServerFrame(*client).first, 10);
  // Unmasked in reads of 7 bytes: every offset within the mask comes up.
  std::string varied(301, '\0');
  // The step 31 is odd, so the values repeat only after 256 bytes and a byte unmasked with the
  // wrong key position stands out. Full reads of 7 start at mask offsets 0, 3, 2, 1 and round
  // again.
  for (size_t i = 0; i < varied.size(); ++i) varied[i] = static_cast<char>(i * 31 + 7);
  ASSERT_FALSE(client->Write(Frame(0x82, varied)));
  got.clear();
  while (got.size() < varied.size()) {
    char small[7];
    auto n = conn->Read(small, sizeof small);
    ASSERT_TRUE(n && *n > 0);
    got.append(small, *n);
  }
  EXPECT_EQ(got, varied);
  // A text message does not belong on a byte stream.
  ASSERT_FALSE(client->Write(Frame(0x81, "text")));
  std::thread peer([&client] {
    EXPECT_EQ(CloseCode(ReadServerFrame(*client).second), kWSCloseUnsupportedData);
    client->Close();
  });
  char buf[8];
  auto n = conn->Read(buf, sizeof buf);
  peer.join();
  ASSERT_FALSE(n);
  EXPECT_EQ(ClosedCode(n.error()), kWSCloseUnsupportedData);
}

TEST(WebSocket, StreamViewEndsOnTheNormalClose) {
  auto [client, server] = LoopbackConnect();
  auto conn = WebSocketConn(std::make_unique<WebSocket>(std::move(server), WebSocket::Role::kServer));
  ASSERT_FALSE(client->Write(Frame(0x82, "last") + Frame(0x88, Close(1000))));
  char buf[16];
  auto n = conn->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "last");
  // The normal close shows up as a read of 0 bytes, the end of a stream, and not as a WSClosed
  // error.
  n = conn->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST(WebSocket, PingWaitsForItsPong) {
  auto [client, server] = LoopbackConnect();
  WebSocket ws(std::move(server), WebSocket::Role::kServer);
  // Ping sees its pong only through a running reader. No data message ever comes, so this
  // ReadMessage stays blocked until the connection is closed.
  base::Thread reader("ws-reader", [&ws] { (void)ws.ReadMessage(); });
  // The peer answers the first ping only.
  std::thread peer([&client] {
    auto [op, payload] = ReadServerFrame(*client);
    ASSERT_EQ(op, 9);
    EXPECT_FALSE(client->Write(Frame(0x8a, payload)));
    // Takes the second ping without answering, which leaves the 100 ms timeout as the way out of
    // that call.
    EXPECT_EQ(ReadServerFrame(*client).first, 9);
  });
  EXPECT_FALSE(ws.Ping(base::Context::Background(), std::chrono::seconds(5)));
  auto err = ws.Ping(base::Context::Background(), std::chrono::milliseconds(100));
  EXPECT_TRUE(err);
  peer.join();
  // Must come before Join: the reader has no deadline, and this is what wakes it.
  ws.CloseNow();
  reader.Join();
}

}  // namespace
}  // namespace luram::netx
