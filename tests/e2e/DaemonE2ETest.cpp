// The real daemon with the simulated producer and real clients, each case in
// its own network and mount namespaces. The production start-up waits 10 s
// plus up to 40 s for the credentials file, so only a few cases run the real
// binary; the others run the same start-up routine with short waits.
#include <regex>

#include "E2ESupport.hh"
#include "Startup.hh"

using daemontest::Child;
using daemontest::countOf;
using namespace e2e;

namespace {

std::string const kUrl = streamUrl(0);
std::string const kUrlLine = "Play this stream using the URL:\n";

std::unique_ptr<Child> startProducer(std::vector<std::string> args) {
  args.insert(args.begin(), producerBinary());
  args.push_back("--report");
  return start(args);
}

// Section of an SDP text from "m=<media>" to the next media line.
std::string section(std::string const& sdp, std::string const& media) {
  size_t start = sdp.find("m=" + media);
  if (start == std::string::npos) return std::string();
  size_t end = sdp.find("\r\nm=", start);
  return sdp.substr(start, end == std::string::npos ? std::string::npos : end + 2 - start);
}

void checkH264AudioSdp(Checks& check, std::string const& sdp) {
  std::string video = section(sdp, "video"), audio = section(sdp, "audio");
  check(sdp.find("\r\ns=RTSP/RTP H.264 KVT\r\n") != std::string::npos, "session name line\n" + sdp);
  check(video.rfind("m=video 0 RTP/AVP 96\r\n", 0) == 0, "video media line\n" + sdp);
  check(video.find("\r\nb=AS:3000\r\n") != std::string::npos, "video b=AS:3000\n" + video);
  check(video.find("\r\na=rtpmap:96 H264/90000\r\n") != std::string::npos, "H264 rtpmap\n" + video);
  check(video.find("a=fmtp") == std::string::npos, "no fmtp on video\n" + video);
  check(video.find("a=control:track1") != std::string::npos, "video is track1\n" + video);
  check(audio.rfind("m=audio 0 RTP/AVP 0\r\n", 0) == 0, "audio media line, payload type 0\n" + sdp);
  check(audio.find("\r\nb=AS:64\r\n") != std::string::npos, "audio b=AS:64\n" + audio);
  check(audio.find("a=rtpmap") == std::string::npos, "no rtpmap for static PCMU\n" + audio);
  check(audio.find("a=fmtp") == std::string::npos, "no fmtp on audio\n" + audio);
  check(audio.find("a=control:track2") != std::string::npos, "audio is track2\n" + audio);
}

// Two raw TCP clients share the stream, get the same RTP sequence, and a
// PAUSE from one stops neither.
void checkSharedStream(Checks& check, Child& producer) {
  size_t opensBefore = countOf(producer.out(), "open video");
  RtspClient a, b;
  std::string r = a.request("SETUP", kUrl + "/track1", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
  check(r.rfind("RTSP/1.0 200 OK", 0) == 0, "SETUP a\n" + r);
  std::string sa = daemontest::headerValue(r, "Session");
  sa = sa.substr(0, sa.find(';'));
  r = b.request("SETUP", kUrl + "/track1", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
  check(r.rfind("RTSP/1.0 200 OK", 0) == 0, "SETUP b\n" + r);
  std::string sb = daemontest::headerValue(r, "Session");
  sb = sb.substr(0, sb.find(';'));
  check(a.request("PLAY", kUrl + "/", "Session: " + sa + "\r\n").rfind("RTSP/1.0 200 OK", 0) == 0, "PLAY a");
  check(b.request("PLAY", kUrl + "/", "Session: " + sb + "\r\n").rfind("RTSP/1.0 200 OK", 0) == 0, "PLAY b");
  std::vector<uint16_t> seqA, seqB;
  uint32_t ssrcA = 0, ssrcB = 1;
  check(readInterleaved(a, 0, 50, &seqA, &ssrcA, 10000), "client a receives RTP");
  check(readInterleaved(b, 0, 50, &seqB, &ssrcB, 10000), "client b receives RTP");
  check(ssrcA == ssrcB, "both clients get the same stream (SSRC)");
  bool overlap = false;
  for (uint16_t s : seqB)
    if (std::find(seqA.begin(), seqA.end(), s) != seqA.end()) overlap = true;
  check(overlap, "both clients get the same RTP sequence numbers");
  producer.pump(100);
  check(countOf(producer.out(), "open video") == opensBefore + 1,
        "one producer connection for both clients\n" + producer.out());
  // PAUSE from a: the flow goes on for a and for b.
  r = a.request("PAUSE", kUrl + "/", "Session: " + sa + "\r\n");
  check(r.rfind("RTSP/1.0 200 OK", 0) == 0, "PAUSE answered\n" + r);
  check(readInterleaved(a, 0, 50, nullptr, nullptr, 10000), "paused client still receives");
  check(readInterleaved(b, 0, 50, nullptr, nullptr, 10000), "other client still receives");
}

// ---------------------------------------------------------------------------
// The real binary with the production timings: no credentials file (served
// after about 50 s), H.264 and audio, real clients; then killed while clients
// are connected and restarted at once without the real-time privilege, with
// a credentials file that appears 20 s after the restart.
TEST(DaemonE2E, ProductionStartupClientsRestartAndCredentials) {
  runScenario(
      [] {
        Checks check;
        auto producer = startProducer({});
        check(waitListening(13032, *producer, 60000), "producer listening\n" + producer->err());
        writeFile("/talpa/bin/ostra.xml", "<sys><audio>1</audio></sys>\n");

        int64_t t0 = daemontest::nowMs();
        auto daemon = start({ostraBinary()});
        if (!check(daemon->waitForText(kUrlLine, 70000), "URL announced\n" + daemon->err())) return check.failures;
        int64_t opened = daemontest::nowMs() - t0;
        check(opened >= 49000 && opened < 60000,
              "served after about 50 s without credentials file: " + std::to_string(opened) + " ms");
        fprintf(stdout, "figure: RTSP port open after %lld ms without credentials\n", static_cast<long long>(opened));
        daemon->waitForText("/ch01\n", 2000);
        check(std::regex_search(daemon->err(), std::regex(kUrlLine + R"(rtsp://\d+\.\d+\.\d+\.\d+:8554/ch01\n)")),
              "URL line\n" + daemon->err());
        check(daemon->waitForText("Thread set to SCHED_RR with priority 80\n", 2000, true),
              "scheduling line\n" + daemon->out());
        check(readFile("/var/run/ostra") == std::to_string(daemon->pid()) + "\n", "pid file");

        // First DESCRIBE: one connection per track opened and closed; later ones leave the producer alone.
        {
          RtspClient c;
          std::string sdp = c.request("DESCRIBE", kUrl);
          check(sdp.rfind("RTSP/1.0 200 OK", 0) == 0, "DESCRIBE\n" + sdp);
          checkH264AudioSdp(check, sdp);
          check(producer->waitForText("close video", 3000, true) && producer->waitForText("close audio", 3000, true),
                "description connections closed\n" + producer->out());
          check(countOf(producer->out(), "open video") == 1 && countOf(producer->out(), "open audio") == 1,
                "one connection per track\n" + producer->out());
          std::string again = c.request("DESCRIBE", kUrl);
          check(again.rfind("RTSP/1.0 200 OK", 0) == 0, "second DESCRIBE");
          producer->pump(300);
          check(countOf(producer->out(), "open ") == 2,
                "later DESCRIBE does not touch the producer\n" + producer->out());
        }

        std::string out;
        int rc = runCommand("ffprobe -v error -rtsp_transport udp -show_entries stream=codec_name -of csv=p=0 " + kUrl,
                            30000, &out);
        check(rc == 0 && out == "h264\npcm_mulaw\n", "ffprobe over UDP: " + out);
        rc = runCommand("ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name -of csv=p=0 " + kUrl,
                        30000, &out);
        check(rc == 0 && out == "h264\npcm_mulaw\n", "ffprobe over TCP: " + out);
        out = ffmpegDecode(kUrl, "tcp", 3);
        rc = out == "decoded\n" ? 0 : 1;
        check(rc == 0 && out == "decoded\n", "ffmpeg over TCP decodes without errors: " + out);
        out = ffmpegDecode(kUrl, "udp", 3);
        rc = out == "decoded\n" ? 0 : 1;
        check(rc == 0 && out == "decoded\n", "ffmpeg over UDP decodes without errors: " + out);
        for (char const* proto : {"tcp", "udp"}) {
          check(gstreamerPlays(kUrl, std::string("protocols=") + proto, &out),
                std::string("gst-launch rtspsrc over ") + proto + ": " + out);
        }
        checkSharedStream(check, *producer);

        // Kill while a client plays, restart at once: the port is bound again straight away.
        RtspClient lingering;
        std::string r =
            lingering.request("SETUP", kUrl + "/track1", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
        std::string sid = daemontest::headerValue(r, "Session");
        lingering.request("PLAY", kUrl + "/", "Session: " + sid.substr(0, sid.find(';')) + "\r\n");
        readInterleaved(lingering, 0, 10, nullptr, nullptr, 5000);
        daemon->kill();
        t0 = daemontest::nowMs();
        auto restarted = start({"/usr/bin/setpriv", "--bounding-set=-sys_nice", "--inh-caps=-sys_nice", ostraBinary()});
        // The credentials file appears 20 s after the restart began.
        restarted->waitForText("never printed", 20000);
        writeFile("/var/etc/httppasswd", "alice:secret\nbob:b:c\n");
        if (!check(restarted->waitForText(kUrlLine, 40000), "restart announced\n" + restarted->err()))
          return check.failures;
        opened = daemontest::nowMs() - t0;
        check(opened >= 20000 && opened < 35000, "credentials file read 20 s after start: " + std::to_string(opened));
        check(restarted->err().find("Failed to create RTSP server") == std::string::npos,
              "restart bound the port\n" + restarted->err());
        check(restarted->waitForText("pthread_setschedparam failed: Operation not permitted\n", 3000),
              "no real-time privilege reported\n" + restarted->err());
        check(restarted->out().find("SCHED_RR") == std::string::npos, "no scheduling line\n" + restarted->out());

        // Digest authentication with the file's records.
        {
          RtspClient c;
          check(c.request("OPTIONS", kUrl).rfind("RTSP/1.0 200 OK", 0) == 0, "OPTIONS needs no credentials");
          std::string guess = "Authorization: " +
                              daemontest::digestAuthorization("alice", "secret", "LIVE555 Streaming Media",
                                                              "0123456789abcdef", "DESCRIBE", kUrl) +
                              "\r\n";
          std::string first = c.request("DESCRIBE", kUrl, guess);
          check(first.rfind("RTSP/1.0 401 Unauthorized", 0) == 0, "first protected request gets 401\n" + first);
          std::string n1 = daemontest::digestField(daemontest::headerValue(first, "WWW-Authenticate"), "nonce");
          c.user = "alice";
          c.password = "wrong";
          c.nonce = n1;
          std::string wrong = c.request("DESCRIBE", kUrl);
          check(wrong.rfind("RTSP/1.0 401 Unauthorized", 0) == 0, "wrong password gets 401\n" + wrong);
          std::string n2 = daemontest::digestField(daemontest::headerValue(wrong, "WWW-Authenticate"), "nonce");
          check(!n2.empty() && n2 != n1, "a new nonce with each 401");
          c.user = "mallory";
          c.password = "secret";
          std::string unknown = c.request("DESCRIBE", kUrl);
          check(unknown.rfind("RTSP/1.0 401 Unauthorized", 0) == 0, "unknown user gets 401\n" + unknown);
          c.user = "bob";
          c.password = "b:c";
          c.nonce = daemontest::digestField(daemontest::headerValue(unknown, "WWW-Authenticate"), "nonce");
          std::string ok = c.request("DESCRIBE", kUrl);
          check(ok.rfind("RTSP/1.0 200 OK", 0) == 0, "right user is served\n" + ok);
        }
        std::string authUrl = "rtsp://alice:secret@127.0.0.1:8554/ch01";
        rc = runCommand("ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name -of csv=p=0 " + authUrl,
                        30000, &out);
        check(rc == 0 && out == "h264\npcm_mulaw\n", "ffprobe with credentials: " + out);
        out = ffmpegDecode(authUrl, "udp", 2);
        rc = out == "decoded\n" ? 0 : 1;
        check(rc == 0 && out == "decoded\n", "ffmpeg with credentials: " + out);
        rc = runCommand("ffprobe -v error -rtsp_transport tcp rtsp://alice:nope@127.0.0.1:8554/ch01", 30000, &out);
        check(rc != 0 && out.find("401") != std::string::npos, "ffprobe with a wrong password is refused: " + out);
        check(gstreamerPlays(kUrl, "user-id=alice user-pw=secret protocols=tcp", &out),
              "gst-launch rtspsrc with credentials: " + out);
        return check.failures;
      },
      240000);
}

// A TCP client of ch01 that plays; with 'receiveBuffer' the kernel holds little for it, so what it does not read
// stays in the daemon's output store.
std::unique_ptr<RtspClient> playing(Checks& check, std::string const& user, int receiveBuffer = 0) {
  auto c = std::make_unique<RtspClient>();
  if (receiveBuffer > 0) setsockopt(c->fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  c->user = user;
  c->password = "secret";
  std::string r = c->request("SETUP", kUrl + "/track1", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
  std::string sid = daemontest::headerValue(r, "Session");
  r = c->request("PLAY", kUrl + "/", "Session: " + sid.substr(0, sid.find(';')) + "\r\n");
  check(r.rfind("RTSP/1.0 200 OK", 0) == 0, "ch01 plays\n" + r);
  return c;
}

// Reads ch01 packets on 'viewer' until 'done' holds (or 'ms' have passed); false when a packet was lost.
bool readUntil(RtspClient& viewer, std::vector<uint16_t>& seqs, std::function<bool()> const& done, int ms) {
  for (int64_t end = daemontest::nowMs() + ms; !done() && daemontest::nowMs() < end;) {
    readInterleaved(viewer, 0, 10, &seqs, nullptr, 1000);
  }
  for (size_t i = 1; i < seqs.size(); ++i) {
    if (seqs[i] != static_cast<uint16_t>(seqs[i - 1] + 1)) return false;
  }
  return !seqs.empty();
}

// 20 slow TCP readers of ch01 that read nothing until RSS is 'rise' kB above its figure when they came (or 12 s
// have passed), then leave. Returns that figure; 'peak' gets the highest one while they were there.
long slowReaders(Checks& check, pid_t daemon, RtspClient& viewer, std::vector<uint16_t>& seqs, long rise, long& peak) {
  long const before = peak = daemontest::residentKb(daemon);
  std::vector<std::unique_ptr<RtspClient>> slow;
  for (int i = 0; i < 20; ++i) slow.push_back(playing(check, "alice", 4096));
  readUntil(
      viewer, seqs, [&] { return (peak = std::max(peak, daemontest::residentKb(daemon))) > before + rise; }, 12000);
  return before;
}

// Slow readers come and go while a viewer plays on; RSS comes back within 1 MiB. A first round of 20 readers that
// leave at once and one with a smaller backlog put in the start figure what is not the backlog: the heap's
// high-water mark of their connections, and under qemu-user the emulator's translations of every path taken.
void slowReadersComeAndGo(Checks& check, pid_t daemon) {
  std::vector<uint16_t> seqs;
  auto viewer = playing(check, "alice");
  for (int i = 0; i < 20; ++i) playing(check, "alice", 4096);
  long peak = 0, after = 0;
  long const start = slowReaders(check, daemon, *viewer, seqs, 1024, peak);
  readUntil(
      *viewer, seqs, [&] { return daemontest::residentKb(daemon) <= start + 256; }, 5000);
  long const before = slowReaders(check, daemon, *viewer, seqs, 3072, peak);
  bool intact = readUntil(
      *viewer, seqs, [&] { return (after = daemontest::residentKb(daemon)) <= before + 1024; }, 10000);
  printf("figure: 20 slow TCP readers of ch01: RSS %ld -> %ld -> %ld kB\n", before, peak, after);
#if !defined(__SANITIZE_ADDRESS__)
  // (Under AddressSanitizer freed memory is held in quarantine: no figure to compare.)
  check(peak > before + 2048 && after <= before + 1024, "RSS back within 1 MiB after the backlog");
#endif
  check(intact, "the ch01 viewer loses nothing");
}

// Two channels, the real binary with Digest and audio on: ch01 at 1280x720 and ch02 at 640x360, each from its own
// producer link. Asked for while nothing listens on 13033, ch02 is refused with 503 for that client alone; a client
// of ch02 opens 13033 and the audio port, never 13032; ffmpeg plays both at once; after 20 slow TCP readers of ch01
// leave, the daemon's memory comes back while the stream runs. The ch01 viewers lose nothing.
TEST(DaemonE2E, TwoChannelsEachFromItsOwnProducerLink) {
  runScenario(
      [] {
        Checks check;
        std::string const credentials = "alice:secret";
        auto first = startProducer({"--size", "1280x720", "--bitrate", "4M"});
        check(waitListening(videoPort(0), *first, 60000) && waitListening(13132, *first, 5000), "first producer");
        writeFile("/talpa/bin/ostra.xml", "<sys><audio>1</audio><channels>2</channels></sys>\n");
        writeFile("/var/etc/httppasswd", credentials + "\n");
        auto daemon = start({ostraBinary()});
        if (!check(daemon->waitForText("/ch02\n", 30000), "URLs\n" + daemon->err())) return check.failures;
        check(std::regex_search(daemon->err(), std::regex(kUrlLine + R"(rtsp://[\d.]+:8554/ch01\n)" + kUrlLine +
                                                          R"(rtsp://[\d.]+:8554/ch02\n)")),
              "one URL line per stream\n" + daemon->err());
        std::vector<uint16_t> seqs;
        auto viewer = playing(check, "alice");
        readUntil(
            *viewer, seqs, [&] { return seqs.size() >= 50; }, 10000);

        // Nothing on 13033: ch02 is described, but its SETUP is refused; the daemon and ch01 go on; no ch03.
        std::string out;
        int rc = runCommand("ffprobe -v error -rtsp_transport tcp " + streamUrl(1, credentials), 30000, &out);
        check(rc != 0 && out.find("503 Service Unavailable") != std::string::npos, "ffprobe of ch02: " + out);
        runCommand("ffprobe -v error -rtsp_transport tcp " + streamUrl(2, credentials), 30000, &out);
        check(out.find("404 Stream Not Found") != std::string::npos, "ffprobe of ch03: " + out);
        check(daemon->running() && readUntil(
                                       *viewer, seqs, [&] { return seqs.size() >= 100; }, 10000),
              "the daemon goes on and the ch01 viewer loses nothing");
        check(daemon->err().find("not fFileNo") == std::string::npos, "no dead source read\n" + daemon->err());
        viewer.reset();

        // With the second channel's producer: a client of ch02 alone opens 13033 and the audio port.
        auto second = startProducer({"--video-port", "13033", "--no-audio", "--size", "640x360"});
        check(waitListening(videoPort(1), *second, 60000), "second producer\n" + second->err());
        size_t const video = countOf(first->out(), "open video conn="), audio = countOf(first->out(), "open audio");
        rc = runCommand("ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name -of csv=p=0 " +
                            streamUrl(1, credentials),
                        30000, &out);
        check(rc == 0 && out == "h264\npcm_mulaw\n", "ffprobe of ch02: " + out);
        first->pump(200);
        check(countOf(second->out(), "open video conn=") == 1 && countOf(first->out(), "open audio") == audio + 1 &&
                  countOf(first->out(), "open video conn=") == video,
              "ch02 alone: 13033 and the audio port, never 13032\n" + first->out() + second->out());

        // Both at once (each from its start: the decoders begin at a key frame), each at its own size.
        std::vector<std::string> decoded =
            ffmpegDecodeAtOnce({streamUrl(0, credentials), streamUrl(1, credentials)}, "udp", 3);
        check(decoded[0] == "decoded\n" && decoded[1] == "decoded\n", "ffmpeg of both: " + decoded[0] + decoded[1]);
        for (int k : {0, 1}) {
          rc = runCommand("ffprobe -v error -select_streams v -show_entries stream=width,height -of csv=p=0 " +
                              streamUrl(k, credentials),
                          30000, &out);
          check(rc == 0 && out == (k == 0 ? "1280,720\n" : "640,360\n"), "ffprobe: " + out);
        }
        check(countOf(second->out(), "open video conn=") >= 2 && countOf(first->out(), "open video conn=") > video,
              "each stream from its own link\n" + first->out() + second->out());

        slowReadersComeAndGo(check, daemon->pid());
        return check.failures;
      },
      180000);
}

// A taken RTSP port: the reason and status 1, before any stream exists.
TEST(DaemonE2E, TakenPortGivesStatus1) {
  runScenario(
      [] {
        Checks check;
        writeFile("/var/etc/httppasswd", "");  // start-up after the 10 s delay only
        int blocker = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(8554);
        check(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(blocker, 1) == 0, "blocker");
        int64_t t0 = daemontest::nowMs();
        auto daemon = start({ostraBinary()});
        check(daemon->waitExit(20000), "daemon ended");
        int64_t took = daemontest::nowMs() - t0;
        check(took >= 10000, "the start delay ran first: " + std::to_string(took));
        check(daemon->exitStatus() == 1, "status 1, got " + std::to_string(daemon->exitStatus()));
        check(
            daemon->err() == "Failed to create RTSP server: bind() error (port number: 8554): Address already in use\n",
            "failure line: " + daemon->err());
        check(readFile("/var/run/ostra") == std::to_string(daemon->pid()) + "\n", "pid file written");
        close(blocker);
        return check.failures;
      },
      40000);
}

// The MPEG-4 build (configured with -DOSTRA_VIDEO_CODEC=4) streams end to end.
TEST(DaemonE2E, Mpeg4BuildStreams) {
  if (mpeg4OstraBinary().empty()) {
    GTEST_SKIP() << "no MPEG-4 build at " OSTRA_BINARY_DIR "-mpeg4 (configure it with -DOSTRA_VIDEO_CODEC=4)";
  }
  runScenario(
      [] {
        Checks check;
        auto producer = startProducer({"--codec", "mpeg4", "--no-audio"});
        check(waitListening(13032, *producer, 60000), "producer listening\n" + producer->err());
        writeFile("/var/etc/httppasswd", "alice:secret\n");
        auto daemon = start({mpeg4OstraBinary()});
        if (!check(daemon->waitForText(kUrlLine, 20000), "URL\n" + daemon->err())) return check.failures;
        RtspClient c;
        c.user = "alice";
        c.password = "secret";
        std::string sdp = c.request("DESCRIBE", kUrl);
        check(sdp.rfind("RTSP/1.0 200 OK", 0) == 0, "DESCRIBE\n" + sdp);
        check(sdp.find("\r\ns=RTSP/RTP H.264 KVT\r\n") != std::string::npos, "session name in the MPEG-4 build");
        std::string video = section(sdp, "video");
        check(video.rfind("m=video 0 RTP/AVP 96\r\n", 0) == 0, "video line\n" + sdp);
        check(video.find("\r\na=rtpmap:96 MP4V-ES/90000\r\n") != std::string::npos, "MP4V-ES rtpmap\n" + video);
        check(video.find("\r\nb=AS:3000\r\n") != std::string::npos, "b=AS:3000\n" + video);
        check(video.find("a=fmtp") == std::string::npos, "no fmtp\n" + video);
        check(sdp.find("m=audio") == std::string::npos, "no audio without the switch");
        std::string out;
        std::string url = "rtsp://alice:secret@127.0.0.1:8554/ch01";
        int rc = runCommand("ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name -of csv=p=0 " + url,
                            30000, &out);
        check(rc == 0 && out == "mpeg4\n", "ffprobe: " + out);
        out = ffmpegDecode(url, "udp", 3);
        rc = out == "decoded\n" ? 0 : 1;
        check(rc == 0 && out == "decoded\n", "ffmpeg decodes MPEG-4: " + out);
        return check.failures;
      },
      120000);
}

// Short start-up waits from here on (the same start-up routine, test settings).
Settings quick() {
  Settings s;
  s.startDelayMs = 0;
  s.credentialsAttempts = 1;
  s.credentialsRetryMs = 10;
  return s;
}

// No producer: DESCRIBE and SETUP succeed, the first PLAY ends the process with 255.
TEST(DaemonE2E, NoProducerFirstPlayExits255) {
  runScenario(
      [] {
        Checks check;
        Settings s = quick();
        auto daemon = std::make_unique<Child>([s] { return runStartup(s); });
        if (!check(daemon->waitForText("/ch01\n", 10000), "URL\n" + daemon->err())) return check.failures;
        RtspClient c;
        std::string r = c.request("DESCRIBE", kUrl);
        check(r.rfind("RTSP/1.0 200 OK", 0) == 0, "DESCRIBE without producer\n" + r);
        r = c.request("SETUP", kUrl + "/track1", "Transport: RTP/AVP;unicast;client_port=40000-40001\r\n");
        check(r.rfind("RTSP/1.0 200 OK", 0) == 0, "SETUP without producer\n" + r);
        check(daemon->running(), "still running after SETUP");
        std::string sid = daemontest::headerValue(r, "Session");
        c.request("PLAY", kUrl + "/", "Session: " + sid.substr(0, sid.find(';')) + "\r\n");
        check(daemon->waitExit(10000), "ended after PLAY");
        check(daemon->exitStatus() == 255, "status 255, got " + std::to_string(daemon->exitStatus()));
        std::string const& err = daemon->err();
        check(countOf(err, "RealMediaSource::mediaConnect connect() error!\n") == 2,
              "one connect error per new source (description, stream)\n" + err);
        check(countOf(err, "RealMediaSource::doGetNextFrame not fFileNo!\n") == 2, "dead-source line twice\n" + err);
        std::string const last = "RealMediaSource::doGetNextFrame not fFileNo!\n";
        check(err.rfind(last) + last.size() == err.size(), "the process ends right after it\n" + err);
        return check.failures;
      },
      60000);
}

// The producer closes the stream: clients get RTCP BYE; a later SETUP reconnects.
TEST(DaemonE2E, ProducerClosingEndsStreamAndLaterSetupReconnects) {
  runScenario(
      [] {
        Checks check;
        auto producer = startProducer({"--no-audio", "--close-after", "50"});
        check(waitListening(13032, *producer, 60000), "producer listening\n" + producer->err());
        Settings s = quick();
        auto daemon = std::make_unique<Child>([s] { return runStartup(s); });
        if (!check(daemon->waitForText("/ch01\n", 10000), "URL\n" + daemon->err())) return check.failures;
        RtspClient c;
        std::string r = c.request("SETUP", kUrl + "/track1", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
        check(r.rfind("RTSP/1.0 200 OK", 0) == 0, "SETUP\n" + r);
        std::string sid = daemontest::headerValue(r, "Session");
        c.request("PLAY", kUrl + "/", "Session: " + sid.substr(0, sid.find(';')) + "\r\n");
        bool bye = false;
        check(readInterleaved(c, 0, 0, nullptr, nullptr, 20000, &bye) && bye, "RTCP BYE after the producer closed");
        check(daemon->waitForText("RealVideoSource::readFromFile error, do handleClosure().\n", 5000),
              "closure line\n" + daemon->err());
        daemon->pump(200);
        check(countOf(daemon->err(), "RealVideoSource::readFromFile error, do handleClosure().\n") == 2,
              "twice on the H.264 track\n" + daemon->err());
        size_t opens = countOf(producer->out(), "open video");
        RtspClient again;
        r = again.request("SETUP", kUrl + "/track1", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
        check(r.rfind("RTSP/1.0 200 OK", 0) == 0, "later SETUP\n" + r);
        producer->waitForText("open video", 100, true);
        producer->pump(300);
        check(countOf(producer->out(), "open video") == opens + 1, "later SETUP reconnects\n" + producer->out());
        sid = daemontest::headerValue(r, "Session");
        again.request("PLAY", kUrl + "/", "Session: " + sid.substr(0, sid.find(';')) + "\r\n");
        check(readInterleaved(again, 0, 20, nullptr, nullptr, 10000), "streams again");
        check(daemon->running(), "daemon still running");
        return check.failures;
      },
      90000);
}

}  // namespace
