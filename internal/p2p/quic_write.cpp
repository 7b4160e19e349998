// The endpoint's write loop: what a connection sends next, its streams in
// turn, within the pacer's quantum.
#include <algorithm>

#include "internal/p2p/quic_core.h"

namespace luram::p2p {

using Core = QuicEndpoint::Core;

// Returns false only when the packet budget ran out, so the connection may have more to send at
// once; true also covers one that is not open, was just closed or has failed.
bool Core::WriteConn(QuicConnState& c, ngtcp2_tstamp now) {
  if (c.state != QuicConnState::State::kOpen) return true;
  if (c.close_req) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, c.close_req->first,
                                                        reinterpret_cast<const uint8_t*>(c.close_req->second.data()),
                                                        c.close_req->second.size());
    WriteClose(c, ccerr, now);
    End(c, ErrLocalClosed());
    return true;
  }
  std::vector<QuicStream*> pending;
  for (auto& [id, s] : c.streams) {
    if (s->werr) continue;
    if (s->sent < s->end || (s->fin_req && !s->fin_sent)) pending.push_back(s.get());
  }
  // rr moves the starting stream on by one per call, so one long stream cannot keep the others
  // waiting: with 3 pending and rr at 4, the second goes first. The empty test guards the modulo.
  if (!pending.empty()) std::rotate(pending.begin(), pending.begin() + (c.rr++ % pending.size()), pending.end());

  const size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(c.qc);
  const size_t path_max = std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(c.qc), kQuicMaxPacket);
  // A quantum of 12000 bytes with 1200-byte packets gives 10 packets; the clamp lets at least one
  // out.
  const size_t max_pkts = std::clamp<size_t>(ngtcp2_conn_get_send_quantum(c.qc) / std::max<size_t>(max_udp, 1), 1, 64);
  uint8_t buf[kQuicMaxPacket];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  size_t pkts = 0;
  size_t next = 0;
  bool more = false;
  for (;;) {
    QuicStream* s = next < pending.size() ? pending[next] : nullptr;
    ngtcp2_vec vec[16];
    size_t nvec = 0;
    uint32_t flags = s ? NGTCP2_WRITE_STREAM_FLAG_MORE : NGTCP2_WRITE_STREAM_FLAG_NONE;
    int64_t sid = -1;
    if (s) {
      sid = s->id;
      uint64_t off = s->base;
      for (const auto& chunk : s->chunks) {
        if (nvec == 16) break;
        const uint64_t chunk_end = off + chunk.size();
        if (chunk_end > s->sent) {
          // With the chunk starting at offset 100 and sent at 120, its first 20 bytes are skipped.
          const size_t skip = static_cast<size_t>(s->sent > off ? s->sent - off : 0);
          vec[nvec].base = reinterpret_cast<uint8_t*>(const_cast<char*>(chunk.data())) + skip;
          vec[nvec].len = chunk.size() - skip;
          ++nvec;
        }
        off = chunk_end;
      }
      // off falls short of end when the 16 vectors ran out, and then the FIN must wait for a later
      // round.
      if (s->fin_req && off == s->end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    auto n = ngtcp2_conn_writev_stream(c.qc, &ps.path, &pi, buf, path_max, &ndatalen, flags, sid, vec, nvec, now);
    if (s && ndatalen >= 0) {
      // Counted before n is looked at: NGTCP2_ERR_WRITE_MORE is negative, yet the library has
      // taken these bytes into the packet it is building.
      s->sent += static_cast<uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->end) s->fin_sent = true;
      if (s->sent == s->end && (!s->fin_req || s->fin_sent)) ++next;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        // No byte taken and no FIN offered: staying on this stream would loop forever.
        if (s && ndatalen <= 0 && !(flags & NGTCP2_WRITE_STREAM_FLAG_FIN)) ++next;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR && s && !s->fin_sent) {
        // The peer asked us to stop sending (the library answered with a
        // reset): what waits is dropped and the writer told.
        ResetWrite(c, *s, base::Errorf("quic: the peer stopped reading the stream"), true);
      }
      // These concern one stream only, so the others still get their turn.
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        ++next;
        continue;
      }
      Fail(c, static_cast<int>(n), now);
      return true;
    }
    if (n == 0) break;
    Send(buf, static_cast<size_t>(n), ps.path);
    if (++pkts >= max_pkts) {
      more = true;
      break;
    }
  }
  // Tells the library's pacer about the packets just sent, so it must come after them.
  ngtcp2_conn_update_pkt_tx_time(c.qc, now);
  return !more;
}

void Core::ResetWrite(QuicConnState& c, QuicStream& s, base::Error why, bool peer_asked) {
  if (!peer_asked && c.qc && !s.gone && c.state == QuicConnState::State::kOpen && !s.fin_sent) {
    // RESET_STREAM: the library forgets the stream's unsent and lost data,
    // so nothing of the chunks is read again.
    (void)ngtcp2_conn_shutdown_stream_write(c.qc, s.id, 0);
  }
  // The loop sends the reset and runs the stream's gone hook.
  if (!peer_asked) Wake();
  // The first error wins. Setting sent to end and fin_sent below keeps WriteConn from picking the
  // stream again.
  if (!s.werr) s.werr = std::move(why);
  s.chunks.clear();
  Release(c, s, s.end);
  s.sent = s.end;
  s.fin_sent = true;
  s.wcv.notify_all();
  CheckGone(s, c);
}
}  // namespace luram::p2p
