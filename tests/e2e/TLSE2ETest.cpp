// The real clients over TLS on 8322, plain and tunnelled, after handshakes
// that never finish, with a capture of what crosses loopback; GStreamer over
// SRTP (UDP and interleaved) beside ffmpeg's plain RTP inside TLS, a viewer
// kept alive by SRTCP receiver reports alone, and new keys after the
// producer restarts.
#include <poll.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "TunnelE2ESupport.hh"

using daemontest::Child;
using daemontest::countOf;
using namespace e2e;

namespace {

std::string const kUrl = "rtsp://127.0.0.1:8554/ch01";
std::string const kAuthUrl = "rtsp://alice:secret@127.0.0.1:8554/ch01";
std::string const kTLSUrl = "rtsps://alice:secret@127.0.0.1:8322/ch01";

// Connections to the TLS port that never finish their handshake (the odd ones
// send a ClientHello cut short, the even ones nothing): the longest time from
// a connection's start to the daemon closing it, -1 when some stay open.
int64_t unfinishedHandshakesHeld(int n, int timeoutMs) {
  static char const cutShort[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03";
  std::vector<struct pollfd> fds;
  std::vector<int64_t> startedAt;
  for (int i = 0; i < n; ++i) {
    fds.push_back({daemontest::connectLoopback(8322), POLLIN, 0});
    startedAt.push_back(daemontest::nowMs());
    if (i % 2 == 1) sendText(fds.back().fd, std::string(cutShort, sizeof cutShort - 1));
  }
  int64_t longest = 0;
  for (int64_t end = daemontest::nowMs() + timeoutMs, open = n; open > 0 && daemontest::nowMs() < end;) {
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      char buf[256];
      if (fds[i].fd < 0 || fds[i].revents == 0 || recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
      longest = std::max(longest, daemontest::nowMs() - startedAt[i]);
      close(fds[i].fd);
      fds[i].fd = -1;
      --open;
    }
  }
  for (auto const& p : fds) {
    if (p.fd < 0) continue;
    close(p.fd);
    longest = -1;
  }
  return longest;
}

// Whether 'file' holds 'text' anywhere.
bool holds(std::string const& file, std::string const& text) { return readFile(file).find(text) != std::string::npos; }

// The SSRCs srtpdec got keys for (GST_DEBUG=srtpdec:5): each goes with its stream run's key.
std::set<std::string> keyedSSRCs(std::string const& gstLog) {
  std::set<std::string> ssrcs;
  for (size_t at = 0; (at = gstLog.find("for SSRC ", at)) != std::string::npos; at += 9) {
    ssrcs.insert(gstLog.substr(at + 9, gstLog.find_first_not_of("0123456789", at + 9) - at - 9));
  }
  return ssrcs;
}

// The producer closes while a GStreamer SRTP viewer plays; once it is back, a
// new viewer decodes the restarted stream, whose keys and SSRCs are new.
void checkNewKeyAfterProducerRestart(Checks& check, Daemon& d) {
  setenv("GST_DEBUG", "srtpdec:5", 1);
  auto viewer = e2e::start(
      {"/bin/sh", "-c",
       "exec gst-launch-1.0 rtspsrc location=rtsps://127.0.0.1:8322/ch01 user-id=alice user-pw=secret "
       "protocols=udp tls-validation-flags=0 name=s s. ! rtph264depay ! fakesink s. ! rtppcmudepay ! fakesink"});
  check(viewer->waitForCount("New stream set with SSRC", 2, 20000), "a viewer plays over SRTP\n" + viewer->err());
  d.producer.reset();  // killed: the stream ends
  d.producer = e2e::start({producerBinary(), "--report"});
  check(waitListening(13032, *d.producer, 60000), "producer listening again");
  std::string out;
  check(gstreamerPlays("rtsps://127.0.0.1:8322/ch01",
                       "user-id=alice user-pw=secret protocols=udp tls-validation-flags=0", &out),
        "a new viewer decodes the restarted stream over SRTP: " + out);
  std::set<std::string> before = keyedSSRCs(viewer->err()), after = keyedSSRCs(out);
  std::string both;
  for (std::string const& ssrc : before) both += ssrc + (after.count(ssrc) ? " (again) " : " ");
  check(before.size() == 2 && after.size() == 2 && both.find("again") == std::string::npos,
        "each run has its own keys and SSRCs: " + both);
  setenv("GST_DEBUG", "srtpdec:4", 1);
}

// Per UDP source port of the daemon's media (6970 on): RTP video packets,
// and those whose payload starts the way H.264 over RTP does (a NAL unit
// header of a slice, SPS, PPS or FU-A). Plain RTP: nearly all of them (SEI,
// delimiters and fillers aside); SRTP: about one in ten, by chance.
struct VideoPayloads {
  int packets = 0, nalLike = 0;
};
std::map<unsigned, VideoPayloads> videoPayloadsByPort(std::string const& pcap) {
  std::string out;
  runCommand(
      "tshark -r " + pcap + " -Y 'udp.srcport >= 6970 && udp.srcport < 7000' -T fields -e udp.srcport -e udp.payload",
      60000, &out);
  std::map<unsigned, VideoPayloads> ports;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string port, hex;
    if (!(fields >> port >> hex)) continue;
    hex.erase(std::remove(hex.begin(), hex.end(), ':'), hex.end());
    if (hex.size() < 28 || std::stoul(hex.substr(2, 2), nullptr, 16) != 96) continue;  // PT 96, no marker
    unsigned csrc = std::stoul(hex.substr(1, 1), nullptr, 16) & 0x0F;
    unsigned nal = std::stoul(hex.substr(24 + 8 * csrc, 2), nullptr, 16), type = nal & 0x1F;
    VideoPayloads& v = ports[std::stoul(port)];
    ++v.packets;
    if ((nal & 0x80) == 0 && (type == 1 || type == 5 || type == 7 || type == 8 || type == 28)) ++v.nalLike;
  }
  return ports;
}

// An SRTP viewer over UDP kept alive by receiver reports alone (no RTSP
// keep-alive), playing 48 s: three reclamation periods (null without SRTP).
std::unique_ptr<Child> startReportsOnlyViewer() {
  if (!OSTRA_SRTP) return nullptr;
  return e2e::start({"/bin/sh", "-c",
                     "exec gst-launch-1.0 rtspsrc location=rtsps://127.0.0.1:8322/ch01 user-id=alice user-pw=secret "
                     "protocols=udp tls-validation-flags=0 do-rtsp-keep-alive=false name=s s. ! rtph264depay ! "
                     "h264parse ! avdec_h264 ! fakesink num-buffers=1200 s. ! rtppcmudepay ! fakesink num-buffers=50"});
}

// It played to its end; then the stream ends, so the later clients start a
// fresh one (a viewer that left without TEARDOWN is reclaimed first).
void checkKeptAliveByReports(Checks& check, Daemon& d, Child* reportsOnly) {
  for (int64_t end = daemontest::nowMs() + 60000; reportsOnly && reportsOnly->running() && daemontest::nowMs() < end;) {
    reportsOnly->pump(100);
  }
  check(!reportsOnly || (!reportsOnly->running() && reportsOnly->out().find("Got EOS") != std::string::npos),
        "a GStreamer SRTP viewer kept alive by its receiver reports plays 48 s\n" +
            (reportsOnly ? reportsOnly->out() + reportsOnly->err().substr(0, 3000) : ""));
  size_t opens = countOf(d.producer->out(), "open video");
  check(d.producer->waitForCount("close video", opens, 20000, true), "the stream ends with its clients");
}

// The plain UDP viewer's video port shows H.264 in (nearly) every payload; SRTP ports in few, by chance.
void checkUDPPayloads(Checks& check) {
  int plainPorts = 0, protectedPorts = 0;
  std::string seen;
  for (auto const& [port, v] : videoPayloadsByPort("/var/tmp/lo.pcap")) {
    seen += std::to_string(port) + ": " + std::to_string(v.nalLike) + "/" + std::to_string(v.packets) + "\n";
    if (v.packets < 200) continue;
    if (v.nalLike * 10 >= v.packets * 9) ++plainPorts;
    if (v.nalLike * 4 < v.packets) ++protectedPorts;
  }
  check(plainPorts == 1 && protectedPorts == (OSTRA_SRTP ? 1 : 0), "plain RTP and SRTP video on UDP:\n" + seen);
}

// First 500 handshakes that never finish beside a UDP and a TLS viewer
// (ffmpeg reports every RTP packet it misses; the daemon every interleaved
// skip) and a GStreamer SRTP viewer that keeps its session alive by SRTCP
// receiver reports only, for three reclamation periods; then new clients play
// over TLS, GStreamer over SRTP (UDP, beside ffmpeg, and interleaved).
TEST(TLSE2E, RealClientsPlayOverTLSAndNothingCrossesInClear) {
  runScenario(
      [] {
        Checks check;
        Daemon d;
        if (!d.start(check, 15, true)) return check.failures;
        setenv("GST_DEBUG", "srtpdec:4", 1);  // it says when it sets up a key
        std::unique_ptr<Child> reportsOnly = startReportsOnlyViewer();
        auto capture =
            e2e::start({"/usr/bin/tshark", "-i", "lo", "-f",
                        "tcp port 8322 or tcp port 8554 or udp src portrange 6970-6999", "-w", "/var/tmp/lo.pcap"});
        check(capture->waitForText("Capture started", 20000), "capture started\n" + capture->err());
        RtspClient plain;  // clear text on 8554: what the capture sees of plain RTSP (its last packets may be lost)
        check(alice(plain).request("DESCRIBE", kUrl).rfind("RTSP/1.0 200 OK", 0) == 0, "DESCRIBE on 8554");
        std::vector<std::unique_ptr<Child>> viewers;
        for (auto [transport, url] : {std::pair{"udp", kAuthUrl}, {"tcp", kTLSUrl}}) {
          viewers.push_back(e2e::start({"/usr/bin/ffmpeg", "-nostdin", "-v", "info", "-rtsp_transport", transport, "-i",
                                        url, "-map", "0", "-t", "18", "-f", "null", "-"}));
          check(viewers.back()->waitForText("Output #0", 15000), "a viewer plays\n" + viewers.back()->err());
        }
        std::string out;
        check(
            !OSTRA_SRTP || (gstreamerPlays("rtsps://127.0.0.1:8322/ch01",
                                           "user-id=alice user-pw=secret protocols=udp tls-validation-flags=0", &out) &&
                            countOf(out, "Setting RTP policy") >= 2),
            "GStreamer decodes both tracks over SRTP (UDP) beside ffmpeg over rtsps://: " + out);
        int64_t longest = -1;
        double cpu =
            daemontest::cpuPercentDuring(d.daemon->pid(), [&] { longest = unfinishedHandshakesHeld(500, 20000); });
        printf("figure: 500 unfinished handshakes: each closed within %lld ms, daemon CPU %.1f %%\n",
               static_cast<long long>(longest), cpu);
        check(longest >= 0 && longest <= 11000, "all 500 closed within 11 s: " + std::to_string(longest) + " ms");
        check(cpu < 20.0, "daemon CPU under 20 %: " + std::to_string(cpu));
        for (auto& v : viewers) {
          for (int64_t end = daemontest::nowMs() + 30000; v->running() && daemontest::nowMs() < end;) v->pump(100);
          check(!v->running() && v->exitStatus() == 0 && v->err().find("missed") == std::string::npos,
                "a viewer played to its end, nothing missed\n" + v->err());
        }
        check(d.daemon->err().find("fell behind") == std::string::npos, "nothing skipped\n" + d.daemon->err());
        checkKeptAliveByReports(check, d, reportsOnly.get());

        long frames = 0;
        out = ffmpegDecode(kTLSUrl, "tcp", 3, "", &frames);
        check(out == "decoded\n" && frames > 25, "ffmpeg rtsps:// decodes: " + out);
        std::string probe = "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 ";
        int rc = runCommand(probe + kTLSUrl, 30000, &out);
        check(rc == 0 && out == "h264\npcm_mulaw\n", "ffprobe rtsps://: " + out);
        check(gstreamerPlays("rtsps://127.0.0.1:8322/ch01",
                             "user-id=alice user-pw=secret protocols=tcp "
                             "tls-validation-flags=0",
                             &out) &&
                  (!OSTRA_SRTP || countOf(out, "Setting RTP policy") >= 2),
              "gst-launch rtspsrc rtsps:// decodes both tracks (over SRTP, interleaved): " + out);
        rc = runCommand("mpv --no-config --vo=null --ao=null --length=2 " + kTLSUrl, 30000, &out);
        check(rc == 0 && out.find("Video --vid=1 (h264") != std::string::npos &&
                  out.find("Audio --aid=1 (pcm_mulaw") != std::string::npos,
              "mpv plays rtsps://: " + out);
        out = ffmpegDecode(kTLSUrl, "https", 3, "", &frames);
        check(out == "decoded\n" && frames > 25, "ffmpeg over HTTPS decodes: " + out);
        check(
            gstreamerPlays("rtspsh://127.0.0.1:8322/ch01", "user-id=alice user-pw=secret tls-validation-flags=0", &out),
            "gst-launch rtspsrc rtspsh://: " + out);
        rc = runCommand(probe + "rtsps://alice:nope@127.0.0.1:8322/ch01", 30000, &out);
        check(rc != 0 && out.find("401") != std::string::npos, "a wrong password over TLS is refused: " + out);
        capture->kill(SIGINT);
        for (int64_t end = daemontest::nowMs() + 10000; capture->running() && daemontest::nowMs() < end;) {
          capture->pump(100);
        }
        runCommand("tshark -r /var/tmp/lo.pcap -Y 'tcp.port == 8322' -w /var/tmp/tls.pcap", 30000, &out);
        check(holds("/var/tmp/lo.pcap", "RTSP/1.0 200 OK") && readFile("/var/tmp/tls.pcap").size() > 1000000,
              "the capture holds the plain answer and the TLS connections' bytes: " +
                  std::to_string(readFile("/var/tmp/tls.pcap").size()) + "\n" + out + capture->err());
        for (char const* clear : {"RTSP/1.0", "HTTP/1.", "Authorization", "x-rtsp-tunnelled", "x-sessioncookie"}) {
          check(!holds("/var/tmp/tls.pcap", clear), std::string("nothing in clear on 8322: ") + clear);
        }
        checkUDPPayloads(check);
        if (OSTRA_SRTP) checkNewKeyAfterProducerRestart(check, d);
        return check.failures;
      },
      240000);
}

}  // namespace
