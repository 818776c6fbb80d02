// RTSP over HTTP and stream URLs as clients write them, through the daemon's
// start-up routine (short waits) with Digest and audio on: real clients
// tunnel, a stalled tunnel beside UDP and TCP clients, and hostile tunnels
// (the sanitizer build runs these with ASan and UBSan). The real clients'
// case runs over IPv4 and IPv6 too (TLS included), and a client in another
// namespace reaches the daemon over a veth pair with unique-local IPv6
// addresses.
#include <algorithm>

#include "TunnelE2ESupport.hh"

using daemontest::Child;
using daemontest::countOf;
using namespace e2e;

namespace {

std::string const kUrl = "rtsp://127.0.0.1:8554/ch01";
std::string const kAuthUrl = "rtsp://alice:secret@127.0.0.1:8554/ch01";


bool ok(std::string const& answer) { return answer.rfind("RTSP/1.0 200 OK", 0) == 0; }

// The stream's URL at 'host' (numeric, IPv6 in brackets).
std::string urlAt(std::string const& host, std::string const& credentials = "") {
  return "rtsp://" + credentials + host + ":8554/ch01";
}

// The session id of an answered SETUP.
std::string setup(Checks& check, RtspClient& c, std::string const& track, std::string const& transport,
                  std::string const& session = "", std::string* answer = nullptr) {
  std::string r = c.request("SETUP", urlAt(c.host) + track, "Transport: " + transport + "\r\n" + session);
  if (answer != nullptr) *answer = r;
  check(ok(r), "SETUP " + track + "\n" + r);
  std::string id = daemontest::headerValue(r, "Session");
  return id.substr(0, id.find(';'));
}

// True when the server closes 'fd' within 'timeoutMs'; 'answer' gets what came before.
bool closedByServer(int fd, std::string* answer = nullptr, int timeoutMs = 2000) {
  char buf[4096];
  for (int64_t end = daemontest::nowMs() + timeoutMs, left; (left = end - daemontest::nowMs()) > 0;) {
    struct pollfd p {
      fd, POLLIN, 0
    };
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return true;
    if (answer != nullptr) answer->append(buf, static_cast<size_t>(n));
  }
  return false;
}


int gaps(std::vector<uint16_t> const& seqs) {
  int n = 0;
  for (size_t i = 1; i < seqs.size(); ++i) n += static_cast<uint16_t>(seqs[i] - seqs[i - 1] - 1);
  return n;
}

// The client side of a run: the daemon's address the clients use, and
// whether the namespace has IPv6 switched off.
struct ClientFamily {
  char const* name;
  std::string host;  // numeric, IPv6 in brackets
  bool ipv6Off;
};
bool isIPv6(std::string const& host) { return host[0] == '['; }

// What an IPv4 client reads stays as it was; an IPv6 client reads its
// addresses in the Transport header, brackets in the URLs and IN IP6 in the SDP.
void checkAddressTexts(Checks& check, std::string const& host, std::string const& sdp, std::string const& setupAnswer) {
  bool const v6 = isIPv6(host);
  std::string const bare = v6 ? host.substr(1, host.size() - 2) : host;
  check(daemontest::headerValue(sdp, "Content-Base") == urlAt(host) + "/", "Content-Base\n" + sdp);
  check(sdp.find(v6 ? " IN IP6 " + bare + "\r\n" : " IN IP4 ") != std::string::npos, "o= line\n" + sdp);
  check(countOf(sdp, v6 ? "\r\nc=IN IP6 ::\r\n" : "\r\nc=IN IP4 0.0.0.0\r\n") == 2 &&
            countOf(sdp, v6 ? "IP4" : "IP6") == 0,
        "c= lines\n" + sdp);
  check(setupAnswer.find(";destination=" + bare + ";source=" + bare + ";") != std::string::npos,
        "Transport addresses\n" + setupAnswer);
}

// A tunnel that stops reading beside a TCP and a UDP client: one stream, one
// producer connection per medium, nothing lost by the others. The tunnel and
// the UDP client use 'host', the TCP client IPv4 (one stream for both families).
void checkStalledTunnelBesidePlainClients(Checks& check, Daemon& d, std::string const& host) {
  RtspClient describe(8554, host), tunnel(8554, host), tcp, udp(8554, host);
  std::string const sdp = alice(describe).request("DESCRIBE", urlAt(host));
  check(ok(sdp), "DESCRIBE");
  check(d.producer->waitForText("close audio", 3000, true), "description connections closed");
  size_t videoOpens = countOf(d.producer->out(), "open video"), audioOpens = countOf(d.producer->out(), "open audio");
  int small = 4096, big = 4 << 20;  // the UDP client takes key-frame bursts whole while the TCP one is read
  setsockopt(tunnel.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  check(alice(tunnel).openTunnel("e2e-shared").rfind("HTTP/1.0 200 OK\r\n", 0) == 0, "tunnel opened");
  std::string st = setup(check, tunnel, "/track1", "RTP/AVP/TCP;unicast;interleaved=0-1");
  setup(check, tunnel, "/track2", "RTP/AVP/TCP;unicast;interleaved=2-3", "Session: " + st + "\r\n");
  std::string sc = setup(check, alice(tcp), "/track1", "RTP/AVP/TCP;unicast;interleaved=0-1");
  struct sockaddr_storage a;
  socklen_t const alen = daemontest::numericAddress(host, 41000, a);
  int rtp = socket(a.ss_family, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  setsockopt(rtp, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  check(bind(rtp, reinterpret_cast<sockaddr*>(&a), alen) == 0, "UDP client port");
  std::string udpAnswer;
  std::string su = setup(check, alice(udp), "/track1", "RTP/AVP;unicast;client_port=41000-41001", "", &udpAnswer);
  checkAddressTexts(check, host, sdp, udpAnswer);
  for (auto [c, id] : {std::pair{&tunnel, st}, {&tcp, sc}, {&udp, su}}) {
    check(ok(c->request("PLAY", urlAt(c->host) + "/", "Session: " + id + "\r\n")), "PLAY");
  }
  // About eight seconds of video while the tunnel is not read.
  std::vector<uint16_t> seqTcp, seqUdp;
  uint32_t ssrcTcp = 0, ssrcUdp = 1, ssrcTunnel = 2;
  unsigned char p[2048];
  while (seqTcp.size() < 2000 && check(readInterleaved(tcp, 0, 100, &seqTcp, &ssrcTcp, 5000), "TCP client receives")) {
    for (ssize_t n; (n = recv(rtp, p, sizeof p, 0)) >= 12;) {
      seqUdp.push_back(static_cast<uint16_t>((p[2] << 8) | p[3]));
      ssrcUdp = (uint32_t(p[8]) << 24) | (uint32_t(p[9]) << 16) | (uint32_t(p[10]) << 8) | p[11];
    }
  }
  check(seqUdp.size() > 1500 && gaps(seqTcp) == 0 && gaps(seqUdp) == 0,
        "nothing lost beside a stalled tunnel: " + std::to_string(gaps(seqTcp)) + ", " + std::to_string(gaps(seqUdp)));
  check(readInterleaved(tunnel, 0, 50, nullptr, &ssrcTunnel, 20000), "the tunnel streams once read");
  check(ssrcTcp == ssrcUdp && ssrcUdp == ssrcTunnel, "one stream for all three clients");
  check(countOf(d.producer->out(), "open video") == videoOpens + 1 &&
            countOf(d.producer->out(), "open audio") == audioOpens + 1,
        "one producer connection per medium\n" + d.producer->out());
  udp.request("TEARDOWN", urlAt(host) + "/", "Session: " + su + "\r\n");  // UDP sessions outlive their connection
  close(rtp);
}

class TunnelE2E : public ::testing::TestWithParam<ClientFamily> {};

// Over IPv4, over IPv6 (the daemon's dual-stack sockets), and over IPv4 in a
// namespace with IPv6 switched off (the daemon starts without a word about it).
TEST_P(TunnelE2E, RealClientsTunnelAndNameTheStreamAsTheyWriteIt) {
  ClientFamily const family = GetParam();
  runScenario(
      [family] {
        Checks check;
        std::string const host = family.host, kAuthUrl = urlAt(host, "alice:secret@");
        if (family.ipv6Off) writeFile("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1\n");
        // Over IPv6 the host has a unique-local address (on a veth pair here), announced at start-up.
        std::string out;
        check(
            !isIPv6(host) || runCommand("ip link add a0 type veth peer name a1 && ip addr add fd00::64/64 dev a0 nodad"
                                        " && ip link set a0 up && ip link set a1 up",
                                        10000, &out) == 0,
            "a unique-local address: " + out);
        Daemon d;
        if (!d.start(check, 65, true)) return check.failures;
        std::string const announced = isIPv6(host) ? "rtsp://127.0.0.1:8554/ch01\nrtsps://127.0.0.1:8322/ch01\n"
                                                     "rtsp://[fd00::64]:8554/ch01\nrtsps://[fd00::64]:8322/ch01\n"
                                                   : "rtsp://127.0.0.1:8554/ch01\nrtsps://127.0.0.1:8322/ch01\n";
        check(d.daemon->waitForText(announced, 2000) && countOf(d.daemon->err(), "[") == (isIPv6(host) ? 2 : 0),
              "URL lines\n" + d.daemon->err());
        check(d.daemon->err().find("rror") == std::string::npos, "no error line\n" + d.daemon->err());
        checkStalledTunnelBesidePlainClients(check, d, host);
        // The stream ended with its clients (the description's probe opened and closed one link
        // before), so ffmpeg starts a fresh one at its first key frame.
        size_t opens = countOf(d.producer->out(), "open video");
        check(d.producer->waitForCount("close video", opens, 5000, true), "the stream ends with its clients");

        long frames = 0;
        out = ffmpegDecode(kAuthUrl, "http", 3, "", &frames);
        check(out == "decoded\n" && frames > 25, "ffmpeg over HTTP decodes: " + out);
        std::string probe = "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 -rtsp_transport ";
        int rc = runCommand(probe + "http " + kAuthUrl, 30000, &out);
        check(rc == 0 && out == "h264\npcm_mulaw\n", "ffprobe over HTTP: " + out);
        rc = runCommand(probe + "http " + urlAt(host, "alice:nope@"), 30000, &out);
        check(rc != 0 && out.find("401") != std::string::npos, "a wrong password over HTTP is refused: " + out);
        check(gstreamerPlays("rtsph://" + host + ":8554/ch01", "user-id=alice user-pw=secret", &out),
              "gst-launch rtspsrc rtsph://: " + out);
        for (char const* transport : {"udp", "tcp"}) {
          out = ffmpegDecode(kAuthUrl, transport, 3, "", &frames);
          check(out == "decoded\n" && frames > 25, std::string("ffmpeg over ") + transport + " decodes: " + out);
        }
        check(gstreamerPlays(urlAt(host), "user-id=alice user-pw=secret protocols=udp", &out),
              "gst-launch rtspsrc over UDP: " + out);
        rc = runCommand(probe + "tcp rtsps://alice:secret@" + host + ":8322/ch01", 30000, &out);
        check(rc == 0 && out == "h264\npcm_mulaw\n", "ffprobe over TLS: " + out);
        for (char const* suffix : {"/", "?channel=1"}) {
          rc = runCommand(probe + "tcp " + kAuthUrl + suffix, 30000, &out);
          check(rc == 0 && out == "h264\npcm_mulaw\n", std::string("ffprobe of ch01") + suffix + ": " + out);
        }
        RtspClient c(8554, host);
        setup(check, alice(c), "/track1/?x=1", "RTP/AVP/TCP;unicast;interleaved=0-1");
        // Last: the ffprobe runs above each start a fresh stream, and this one may still be ending.
        setenv("GST_DEBUG", "srtpdec:4", 1);  // it says when it sets up a key
        check(!OSTRA_SRTP || (gstreamerPlays("rtsps://" + host + ":8322/ch01",
                                             "user-id=alice user-pw=secret protocols=udp tls-validation-flags=0", &out) &&
                              countOf(out, "Setting RTP policy") >= 2),
              "GStreamer decodes both tracks over SRTP (UDP): " + out);
        unsetenv("GST_DEBUG");
        return check.failures;
      },
      180000);
}

INSTANTIATE_TEST_SUITE_P(ClientFamilies, TunnelE2E,
                         ::testing::Values(ClientFamily{"IPv4", "127.0.0.1", false},
                                           ClientFamily{"IPv6", "[::1]", false},
                                           ClientFamily{"IPv4WithIPv6Off", "127.0.0.1", true}),
                         [](::testing::TestParamInfo<ClientFamily> const& info) { return info.param.name; });

// A UDP socket on host:port, non-blocking; -1 when it cannot be bound.
int udpSocketAt(std::string const& host, uint16_t port) {
  struct sockaddr_storage a;
  socklen_t const len = daemontest::numericAddress(host, port, a);
  int s = socket(a.ss_family, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    close(s);
    s = -1;
  }
  return s;
}

// This process moves into a network namespace of its own, joined to the
// daemon's by a veth pair with unique-local addresses on both ends (DAD off,
// so they are usable at once): fd00::a for the daemon, fd00::b here.
bool behindVethPair(Checks& check, pid_t daemon) {
  std::string const pid = std::to_string(daemon);
  if (!check(daemontest::enterPrivateNetwork(), "a namespace of the client's own")) return false;
  std::string out;
  int rc = runCommand("ip link add v0 type veth peer name v1 netns " + pid +
                          " && ip addr add fd00::b/64 dev v0 nodad && ip link set v0 up && nsenter --net=/proc/" + pid +
                          "/ns/net sh -c 'ip addr add fd00::a/64 dev v1 nodad && ip link set v1 up'",
                      10000, &out);
  if (!check(rc == 0, "veth pair: " + out)) return false;
  for (int64_t end = daemontest::nowMs() + 5000; daemontest::nowMs() < end;) {  // until the link is up
    int fd = daemontest::connectLoopback(8554, 1000, "fd00::a");
    if (fd >= 0) return close(fd) == 0;
    poll(nullptr, 0, 50);
  }
  return check(false, "the daemon is reached over the veth pair");
}

// A client in another namespace, over a veth pair: ffmpeg plays over UDP, and
// a UDP session whose client sends nothing but receiver reports outlives the
// reclamation time (3 s) while one whose client sends nothing is reclaimed.
TEST(TunnelE2E, AClientBehindAVethPairPlaysAndItsReceiverReportsKeepItsSession) {
  runScenario(
      [] {
        Checks check;
        Daemon d;
        if (!d.start(check, 3) || !behindVethPair(check, d.daemon->pid())) return check.failures;
        std::string const host = "[fd00::a]";
        std::string out = ffmpegDecode(urlAt(host, "alice:secret@"), "udp", 3);
        check(out == "decoded\n", "ffmpeg over UDP from the other namespace: " + out);

        RtspClient talker(8554, host), quiet(8554, host);
        int rtp = udpSocketAt("fd00::b", 41000), rtcp = udpSocketAt("fd00::b", 41001);
        std::string answer;
        std::string st = setup(check, alice(talker), "/track1", "RTP/AVP;unicast;client_port=41000-41001", "", &answer);
        std::string sq = setup(check, alice(quiet), "/track1", "RTP/AVP;unicast;client_port=41002-41003");
        check(answer.find(";destination=fd00::b;source=fd00::a;") != std::string::npos, "Transport\n" + answer);
        size_t const at = answer.find("server_port=");
        uint16_t const serverRTCP = static_cast<uint16_t>(std::atoi(answer.c_str() + answer.find('-', at) + 1));
        for (auto [c, id] : {std::pair{&talker, st}, {&quiet, sq}}) {
          check(ok(c->request("PLAY", urlAt(host) + "/", "Session: " + id + "\r\n")), "PLAY");
        }
        // 8 s: RTP read, a receiver report every 500 ms.
        std::string const rr = std::string("\x81\xc9\x00\x07\x12\x34\x56\x78", 8) + std::string(24, '\0');
        struct sockaddr_storage server;
        socklen_t const serverLength = daemontest::numericAddress("fd00::a", serverRTCP, server);
        int packets = 0, lastSecond = 0;
        int64_t const started = daemontest::nowMs();
        for (int64_t now = started, lastRR = 0; (now = daemontest::nowMs()) < started + 8000;) {
          if (now - lastRR >= 500) {
            sendto(rtcp, rr.data(), rr.size(), 0, reinterpret_cast<sockaddr*>(&server), serverLength);
            lastRR = now;
          }
          struct pollfd p {
            rtp, POLLIN, 0
          };
          char buf[2048];
          if (poll(&p, 1, 100) <= 0) continue;
          while (recv(rtp, buf, sizeof buf, 0) > 0) {
            ++packets;
            if (now > started + 7000) ++lastSecond;
          }
        }
        check(packets > 100 && lastSecond > 10,
              "RTP throughout: " + std::to_string(packets) + ", " + std::to_string(lastSecond) + " in the last second");
        RtspClient probe(8554, host);
        check(ok(alice(probe).request("GET_PARAMETER", urlAt(host) + "/", "Session: " + st + "\r\n")),
              "the session with receiver reports lives");
        std::string gone = probe.request("GET_PARAMETER", urlAt(host) + "/", "Session: " + sq + "\r\n");
        check(gone.rfind("RTSP/1.0 454", 0) == 0, "the silent session was reclaimed\n" + gone);
        close(rtp);
        close(rtcp);
        return check.failures;
      },
      120000);
}

// Each hostile case is answered or closed, no descriptor outlives its
// connection, and a client is served afterwards.
TEST(TunnelE2E, HostileTunnelsAreAnsweredOrClosedAndLeaveNothingBehind) {
  runScenario(
      [] {
        Checks check;
        Daemon d;
        if (!d.start(check, 4)) return check.failures;
        std::string const fds = "ls /proc/" + std::to_string(d.daemon->pid()) + "/fd | wc -l";
        std::string before, after;
        runCommand(fds, 5000, &before);
        std::string const http = " HTTP/1.0\r\nx-sessioncookie: ", accept = "Accept: application/x-rtsp-tunnelled\r\n";
        std::string const post = "POST /ch01" + http + "cookie-a\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n";
        std::pair<std::string, std::string> const refused[] = {
            {"POST /ch01" + http + "nobody\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n", "HTTP/1.0 404"},
            {"GET /nope" + http + "x\r\n" + accept + "\r\n", "HTTP/1.0 404"},
            {"GET /ch01" + http + std::string(300, 'c') + "\r\n" + accept + "\r\n", "HTTP/1.0 400"},
            {"GET /ch01" + http + std::string(20000, 'c') + "\r\n" + accept + "\r\n", ""},
            {"GET /" + std::string(30000, 'a') + " HTTP/1.0\r\n\r\n", ""}};
        for (auto const& [request, expected] : refused) {
          RtspClient raw;
          std::string answer;
          sendText(raw.fd, request);
          check(closedByServer(raw.fd, &answer) && answer.rfind(expected, 0) == 0 && answer.empty() == expected.empty(),
                "refused: " + request.substr(0, 60) + " -> " + answer);
        }

        RtspClient a, b;
        check(alice(a).openTunnel("cookie-a").rfind("HTTP/1.0 200 OK\r\n", 0) == 0, "tunnel opened");
        check(b.openTunnel("cookie-a").rfind("HTTP/1.0 503", 0) == 0 && closedByServer(b.fd), "second GET refused");
        int second = daemontest::connectLoopback(8554);
        std::string answer;
        sendText(second, post);
        check(closedByServer(second, &answer) && answer.rfind("HTTP/1.0 503", 0) == 0, "second POST refused");
        close(second);
        // A request split anywhere, line ends between the pieces.
        std::string b64 = daemontest::base64("OPTIONS " + kUrl + " RTSP/1.0\r\nCSeq: 99\r\n\r\n");
        for (size_t i = 0; i < b64.size(); i += 3) sendText(a.postFd, b64.substr(i, 3) + (i % 2 != 0 ? "\r\n" : ""));
        check(daemontest::headerValue(daemontest::readRtspResponse(a.fd, a.pending), "CSeq") == "99", "split request");
        std::string sid = "Session: " + setup(check, a, "/track1", "RTP/AVP/TCP;unicast;interleaved=0-1") + "\r\n";
        check(ok(a.request("PLAY", kUrl + "/", sid)), "PLAY");
        // Its POST closes: the tunnel streams on; a POST of garbage is closed; the next POST goes on.
        close(a.postFd);
        check(readInterleaved(a, 0, 20, nullptr, nullptr, 5000), "streams after its POST closed");
        a.postFd = daemontest::connectLoopback(8554);
        sendText(a.postFd, post + "T1BUSU9O!!garbage");
        check(closedByServer(a.postFd), "a POST of non-base64 bytes is closed");
        close(a.postFd);
        a.postFd = daemontest::connectLoopback(8554);
        sendText(a.postFd, post);
        check(ok(a.request("GET_PARAMETER", kUrl + "/", sid)), "the next POST goes on");
        // The GET closes while its POST is inside a request: the POST goes with it.
        sendText(a.postFd, b64.substr(0, 10));
        close(a.fd);
        a.fd = -1;
        check(closedByServer(a.postFd), "the POST ends with its GET");

        RtspClient idle;
        idle.openTunnel("cookie-idle");
        check(closedByServer(idle.fd, nullptr, 8000), "a GET that never gets its POST is reclaimed");
        RtspClient endless, good;
        endless.openTunnel("cookie-endless");
        sendText(endless.postFd, daemontest::base64("OPTIONS * RTSP/1.0\r\nX: " + std::string(30000, 'x')));
        check(closedByServer(endless.fd) && closedByServer(endless.postFd), "a request that never ends is cut off");
        check(ok(alice(good).request("DESCRIBE", kUrl)), "a client is served afterwards");
        for (int64_t end = daemontest::nowMs() + 5000; daemontest::nowMs() < end && after != before;) {
          runCommand(fds + " | awk '{print $1 - 1}'", 5000, &after);  // less the served client's connection
        }
        check(after == before, "no descriptor outlives its connection: " + before + " -> " + after);
        check(d.daemon->running() && d.daemon->err().find("ERROR") == std::string::npos &&
                  d.daemon->err().find("runtime error") == std::string::npos,
              "daemon running, nothing reported\n" + d.daemon->err());
        return check.failures;
      },
      120000);
}

}  // namespace
