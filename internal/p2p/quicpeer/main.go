// A direct-access peer written against an independent QUIC stack: it posts
// an offer over the HTTPS API, opens the path with probes from its one UDP
// socket, connects over QUIC pinning the server's certificate and runs the
// steps named on its command line, one JSON line of results per step.
package main

import (
	"bufio"
	"bytes"
	"context"
	"crypto/hmac"
	"crypto/rand"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"encoding/base64"
	"encoding/hex"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

var (
	apiURL    = flag.String("api", "", "the HTTPS API, for the offer")
	token     = flag.String("token", "", "the device token")
	device    = flag.String("device", "", "the device id the offer names")
	pin       = flag.String("pin", "", "lowercase hex SHA-256 of the server certificate")
	secretB64 = flag.String("secret", "", "the pairing secret in base64, for probes")
	createdAt = flag.Float64("created-at", 0, "the offer's createdAt (0: now)")
	local     = flag.String("local", "127.0.0.1:0", "the UDP address to bind")
	server    = flag.String("server", "127.0.0.1", "the host to probe and connect to, whatever the answer lists")
	quicPort  = flag.Int("quic-port", 0, "the server's UDP port when no offer is made")
	alpn      = flag.String("alpn", "luram-p2p/1", "the application protocol offered")
	probe     = flag.Bool("probe", false, "open the path with probes before connecting")
	keepAlive = flag.Bool("keep-alive", true, "send keep-alives every 15 s")
	deaf      = flag.Bool("deaf", false, "hear nothing from the server, so that no handshake completes")
	handshake = flag.Duration("handshake-timeout", 5*time.Second, "how long the handshake may go quiet")
	strict    = flag.Bool("strict-source", false, "drop datagrams from any address but the server's, as a NAT does")
)

func out(v map[string]any) {
	b, _ := json.Marshal(v)
	fmt.Println(string(b))
}

func fail(step string, err error) {
	out(map[string]any{"step": step, "err": err.Error()})
	os.Exit(1)
}

func verifyPin(rawCerts [][]byte, _ [][]*x509.Certificate) error {
	if len(rawCerts) == 0 {
		return errors.New("no certificate")
	}
	sum := sha256.Sum256(rawCerts[0])
	if hex.EncodeToString(sum[:]) != *pin {
		return errors.New("certificate does not match the pin")
	}
	return nil
}

func tlsConf(protos []string) *tls.Config {
	return &tls.Config{InsecureSkipVerify: true, VerifyPeerCertificate: verifyPin, NextProtos: protos,
		MinVersion: tls.VersionTLS12}
}

// Posts the offer naming our socket; the answer's quicPort.
func offer(udp *net.UDPConn, nonce []byte) int {
	la := udp.LocalAddr().(*net.UDPAddr)
	ts := *createdAt
	if ts == 0 {
		ts = float64(time.Now().UnixNano()) / 1e9
	}
	body, _ := json.Marshal(map[string]any{
		"v": 1, "deviceId": *device, "nonce": base64.StdEncoding.EncodeToString(nonce), "createdAt": ts,
		"candidates": []map[string]any{{"addr": la.IP.String(), "port": la.Port, "kind": "host"}},
		"quicPort":   la.Port,
	})
	client := &http.Client{Transport: &http.Transport{TLSClientConfig: tlsConf(nil)}, Timeout: 10 * time.Second}
	req, _ := http.NewRequest("POST", *apiURL+"/v1/p2p/offer", bytes.NewReader(body))
	req.Header.Set("Authorization", "Bearer "+*token)
	req.Header.Set("Content-Type", "application/json")
	resp, err := client.Do(req)
	if err != nil {
		fail("offer", err)
	}
	defer resp.Body.Close()
	raw, _ := io.ReadAll(resp.Body)
	var ans struct {
		Nonce      string `json:"nonce"`
		QuicPort   int    `json:"quicPort"`
		CertSHA256 string `json:"certSHA256"`
	}
	if resp.StatusCode != 200 || json.Unmarshal(raw, &ans) != nil {
		fail("offer", fmt.Errorf("status %d: %s", resp.StatusCode, raw))
	}
	out(map[string]any{"step": "offer", "status": resp.StatusCode, "contentType": resp.Header.Get("Content-Type"),
		"nonceEcho": ans.Nonce == base64.StdEncoding.EncodeToString(nonce), "certPinned": ans.CertSHA256 == *pin,
		"quicPort": ans.QuicPort})
	return ans.QuicPort
}

func probeTag(key, nonce []byte, role string) []byte {
	m := hmac.New(sha256.New, key)
	m.Write(nonce)
	m.Write([]byte(role))
	return m.Sum(nil)[:16]
}

// Sends opening probes until the server's reply comes back on the socket.
func punch(udp *net.UDPConn, to *net.UDPAddr, nonce []byte) {
	key, err := base64.StdEncoding.DecodeString(*secretB64)
	if err != nil {
		fail("probe", err)
	}
	pkt := append(append([]byte("LURAMP2P"), nonce...), probeTag(key, nonce, "probe")...)
	want := probeTag(key, nonce, "ans")
	buf := make([]byte, 2048)
	deadline := time.Now().Add(5 * time.Second)
	for time.Now().Before(deadline) {
		udp.WriteToUDP(pkt, to)
		udp.SetReadDeadline(time.Now().Add(200 * time.Millisecond))
		n, _, err := udp.ReadFromUDP(buf)
		if err != nil {
			continue
		}
		if n == 40 && string(buf[:8]) == "LURAMP2P" && bytes.Equal(buf[8:24], nonce) && hmac.Equal(buf[24:40], want) {
			udp.SetReadDeadline(time.Time{})
			out(map[string]any{"step": "probe", "role": "ans"})
			return
		}
	}
	fail("probe", errors.New("no reply probe"))
}

// The socket as a NAT sees it: datagrams from any address but the server's
// are dropped, so a reply that leaves from another of its addresses is lost.
// Only the plain packet operations are offered, so that quic-go cannot read
// past the filter.
type fromServerOnly struct {
	udp    *net.UDPConn
	server *net.UDPAddr
	deaf   bool
}

func (c fromServerOnly) ReadFrom(b []byte) (int, net.Addr, error) {
	for {
		n, from, err := c.udp.ReadFrom(b)
		if err != nil {
			return n, from, err
		}
		if ua, ok := from.(*net.UDPAddr); ok && !c.deaf && ua.IP.Equal(c.server.IP) && ua.Port == c.server.Port {
			return n, from, nil
		}
	}
}
func (c fromServerOnly) WriteTo(b []byte, to net.Addr) (int, error) { return c.udp.WriteTo(b, to) }
func (c fromServerOnly) Close() error                                { return c.udp.Close() }
func (c fromServerOnly) LocalAddr() net.Addr                         { return c.udp.LocalAddr() }
func (c fromServerOnly) SetDeadline(t time.Time) error               { return c.udp.SetDeadline(t) }
func (c fromServerOnly) SetReadDeadline(t time.Time) error           { return c.udp.SetReadDeadline(t) }
func (c fromServerOnly) SetWriteDeadline(t time.Time) error          { return c.udp.SetWriteDeadline(t) }

type result struct {
	Status int
	Code   string
	Body   []byte
	Err    error
}

func request(st quic.Stream, method, path string, headers []string, body []byte) {
	var b strings.Builder
	fmt.Fprintf(&b, "%s %s HTTP/1.1\r\nHost: luram\r\n", method, path)
	if *token != "" {
		fmt.Fprintf(&b, "Authorization: Bearer %s\r\n", *token)
	}
	for _, h := range headers {
		k, v, _ := strings.Cut(h, "=")
		fmt.Fprintf(&b, "%s: %s\r\n", k, v)
	}
	if body != nil {
		fmt.Fprintf(&b, "Content-Length: %d\r\n", len(body))
	}
	b.WriteString("Connection: close\r\n\r\n")
	st.Write([]byte(b.String()))
	if body != nil {
		st.Write(body)
	}
}

func response(st quic.Stream) result {
	resp, err := http.ReadResponse(bufio.NewReader(st), nil)
	if err != nil {
		return result{Err: err}
	}
	defer resp.Body.Close()
	raw, err := io.ReadAll(resp.Body)
	r := result{Status: resp.StatusCode, Body: raw, Err: err}
	var e struct {
		Code string `json:"code"`
	}
	if json.Unmarshal(raw, &e) == nil {
		r.Code = e.Code
	}
	return r
}

func roundTrip(conn quic.Connection, method, path string, headers []string, body []byte) result {
	st, err := conn.OpenStreamSync(context.Background())
	if err != nil {
		return result{Err: err}
	}
	defer st.Close()
	request(st, method, path, headers, body)
	return response(st)
}

func closeInfo(err error) map[string]any {
	var app *quic.ApplicationError
	var tr *quic.TransportError
	switch {
	case errors.As(err, &app):
		return map[string]any{"closeCode": int(app.ErrorCode), "closeReason": app.ErrorMessage, "remote": app.Remote}
	case errors.As(err, &tr):
		return map[string]any{"transportCode": int(tr.ErrorCode), "closeReason": tr.ErrorMessage, "remote": tr.Remote}
	}
	return map[string]any{"err": err.Error()}
}

// Steps, each one argument with fields split by ",":
//
//	req,METHOD,PATH[,HEADER=VALUE...]   one request: status and error code
//	seq,PATH,N                          N requests one after another, each on a new stream
//	par,PATH,N                          N streams open at once, each with a request
//	echo,PATH,BYTES                     a body of BYTES each way; SHA-256 of both
//	get,PATH                            a body's length and SHA-256
//	noread,PATH,SECONDS                 a request whose reply is never read
//	gone,PATH                           a request, one read, then the connection closed
//	cancel,PATH                         a request, one read, then the stream's reading stopped
//	sleep,MS                            stays quiet that long
//	hold                                waits until the server closes the connection
//	vanish                              exits at once without a close, as a phone leaving its Wi-Fi
func run(conn quic.Connection, step string) {
	f := strings.Split(step, ",")
	switch f[0] {
	case "req":
		r := roundTrip(conn, f[1], f[2], f[3:], nil)
		m := map[string]any{"step": f[0], "method": f[1], "path": f[2], "status": r.Status, "code": r.Code}
		if r.Err != nil {
			m["err"] = r.Err.Error()
		}
		out(m)
	case "seq":
		n, _ := strconv.Atoi(f[2])
		counts := map[string]int{}
		for i := 0; i < n; i++ {
			r := roundTrip(conn, "GET", f[1], nil, nil)
			counts[strconv.Itoa(r.Status)]++
		}
		out(map[string]any{"step": f[0], "statuses": counts})
	case "par":
		n, _ := strconv.Atoi(f[2])
		streams := make([]quic.Stream, n)
		for i := range streams {
			ctx, cancel := context.WithTimeout(context.Background(), 5*time.Second)
			st, err := conn.OpenStreamSync(ctx)
			cancel()
			if err != nil {
				fail(f[0], err)
			}
			streams[i] = st
			request(st, "GET", f[1], nil, nil)
		}
		var mu sync.Mutex
		var wg sync.WaitGroup
		counts := map[string]int{}
		var firstErr string
		for _, st := range streams {
			wg.Add(1)
			go func(st quic.Stream) {
				defer wg.Done()
				r := response(st)
				st.Close()
				mu.Lock()
				counts[strconv.Itoa(r.Status)]++
				if r.Err != nil && firstErr == "" {
					firstErr = r.Err.Error()
				}
				mu.Unlock()
			}(st)
		}
		wg.Wait()
		m := map[string]any{"step": f[0], "statuses": counts}
		if firstErr != "" {
			m["err"] = firstErr
		}
		out(m)
	case "echo":
		n, _ := strconv.Atoi(f[2])
		body := make([]byte, n)
		rand.Read(body)
		r := roundTrip(conn, "POST", f[1], nil, body)
		sent := sha256.Sum256(body)
		got := sha256.Sum256(r.Body)
		m := map[string]any{"step": f[0], "status": r.Status, "sent": hex.EncodeToString(sent[:]),
			"got": hex.EncodeToString(got[:]), "gotLen": len(r.Body)}
		if r.Err != nil {
			m["err"] = r.Err.Error()
		}
		out(m)
	case "get":
		start := time.Now()
		r := roundTrip(conn, "GET", f[1], nil, nil)
		sum := sha256.Sum256(r.Body)
		m := map[string]any{"step": f[0], "status": r.Status, "len": len(r.Body), "sha256": hex.EncodeToString(sum[:]),
			"seconds": time.Since(start).Seconds()}
		if r.Err != nil {
			m["err"] = r.Err.Error()
		}
		out(m)
	case "noread":
		st, err := conn.OpenStreamSync(context.Background())
		if err != nil {
			fail(f[0], err)
		}
		request(st, "GET", f[1], nil, nil)
		secs, _ := strconv.Atoi(f[2])
		out(map[string]any{"step": f[0], "sent": true})
		time.Sleep(time.Duration(secs) * time.Second)
	case "gone", "cancel":
		st, err := conn.OpenStreamSync(context.Background())
		if err != nil {
			fail(f[0], err)
		}
		request(st, "GET", f[1], nil, nil)
		buf := make([]byte, 1024)
		_, err = io.ReadFull(st, buf)
		if f[0] == "gone" {
			conn.CloseWithError(0, "gone")
		} else {
			st.CancelRead(0)
			time.Sleep(time.Second)
		}
		out(map[string]any{"step": f[0], "read": err == nil})
	case "sleep":
		ms, _ := strconv.Atoi(f[1])
		time.Sleep(time.Duration(ms) * time.Millisecond)
		out(map[string]any{"step": f[0]})
	case "hold":
		<-conn.Context().Done()
		_, err := conn.AcceptStream(context.Background())
		m := closeInfo(err)
		m["step"] = f[0]
		out(m)
	case "vanish":
		out(map[string]any{"step": f[0]})
		os.Exit(0)
	default:
		fail(step, errors.New("unknown step"))
	}
}

func main() {
	flag.Parse()
	la, err := net.ResolveUDPAddr("udp", *local)
	if err != nil {
		fail("bind", err)
	}
	udp, err := net.ListenUDP("udp", la)
	if err != nil {
		fail("bind", err)
	}
	out(map[string]any{"step": "bind", "local": udp.LocalAddr().String()})
	nonce := make([]byte, 16)
	rand.Read(nonce)
	port := *quicPort
	if *apiURL != "" {
		port = offer(udp, nonce)
	}
	to := &net.UDPAddr{IP: net.ParseIP(*server), Port: port}
	if *probe {
		punch(udp, to, nonce)
	}
	cfg := &quic.Config{KeepAlivePeriod: 15 * time.Second, MaxIdleTimeout: 60 * time.Second,
		HandshakeIdleTimeout: *handshake}
	if !*keepAlive {
		cfg.KeepAlivePeriod = 0
	}
	var pconn net.PacketConn = udp
	if *strict || *deaf {
		// What quic-go would ask for itself, had the filter not hidden the socket.
		udp.SetReadBuffer(4 << 20)
		udp.SetWriteBuffer(4 << 20)
		pconn = fromServerOnly{udp, to, *deaf}
	}
	conn, err := quic.Dial(pconn, to, "luram", tlsConf([]string{*alpn}), cfg)
	if err != nil {
		m := closeInfo(err)
		m["step"] = "connect"
		m["ok"] = false
		out(m)
		os.Exit(2)
	}
	out(map[string]any{"step": "connect", "ok": true, "alpn": conn.ConnectionState().TLS.NegotiatedProtocol})
	for _, step := range flag.Args() {
		run(conn, step)
	}
	conn.CloseWithError(0, "done")
}
