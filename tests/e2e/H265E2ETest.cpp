// The H.265 build (configured with -DOSTRA_VIDEO_CODEC=6) end to end, the real
// binary with Digest and audio on: the first DESCRIBE carries the producer's
// own parameter sets, ffmpeg, GStreamer and mpv play it over UDP, TCP and the
// HTTP tunnel, joining a running stream mid-GOP, tshark reads the packets as
// H.265, a TCP reader left behind resumes at an IRAP picture, and a 1080p
// clip at 40 Mbit/s whose key pictures exceed 100 kB decodes.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "../../tools/producer/AnnexB.hh"
#include "H264E2ESupport.hh"

using daemontest::countOf;
using namespace e2e;
using e2e::h264::kUrl;

namespace {

std::string const kAuthUrl = "rtsp://alice:secret@127.0.0.1:8554/ch01";
constexpr unsigned kVps = 32, kSps = 33, kPps = 34;

unsigned nalType(char header0) { return (static_cast<unsigned char>(header0) >> 1) & 0x3F; }
bool isIrap(unsigned type) { return type >= 16 && type <= 23; }

// The NAL units of an Annex B byte stream (without start codes).
std::vector<std::string> nalUnits(std::string const& s) {
  std::vector<std::string> out;
  for (auto const& e : ostra_producer::findElements(reinterpret_cast<uint8_t const*>(s.data()), s.size())) {
    out.push_back(s.substr(e.payloadOffset, e.end - e.payloadOffset));
  }
  return out;
}

// The one clip the producer generated into 'dir'.
std::string clipIn(std::string const& dir) {
  std::string bytes;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      std::string const name = e->d_name;
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".h265") == 0) bytes = readFile(dir + "/" + name);
    }
    closedir(d);
  }
  return bytes;
}

// The format parameters the clip's first VPS, SPS and PPS make.
std::string spropOf(std::string const& clip) {
  std::string sets[3];
  for (std::string const& n : nalUnits(clip)) {
    unsigned const t = n.empty() ? 0 : nalType(n[0]);
    if (t >= kVps && t <= kPps && sets[t - kVps].empty()) sets[t - kVps] = n;
  }
  return "sprop-vps=" + daemontest::base64(sets[0]) + ";sprop-sps=" + daemontest::base64(sets[1]) +
         ";sprop-pps=" + daemontest::base64(sets[2]);
}

// ffmpeg's output without its complaints about the pictures before the first
// IRAP picture of a client that joined a running stream mid-GOP (they refer
// to pictures it never had; decoding starts at the IRAP picture).
std::string withoutMissingReferences(std::string const& out) {
  std::istringstream lines(out);
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Could not find ref with POC") == std::string::npos) kept += line + "\n";
  }
  return kept;
}

std::unique_ptr<daemontest::Child> startH265Producer(std::vector<std::string> args, std::string const& cacheDir) {
  std::vector<std::string> argv = {producerBinary(), "--codec", "h265", "--cache-dir", cacheDir, "--report"};
  argv.insert(argv.end(), args.begin(), args.end());
  return start(argv);
}

// tshark's view of the RTP packets captured in 'pcap': every one dissected as
// H.265 and none malformed, and the step between the timestamps of
// consecutive access units (packets of one access unit share theirs).
void checkCapture(Checks& check, std::string const& pcap) {
  std::string out;
  runCommand("tshark -n -r " + pcap +
                 " --enable-heuristic rtp_udp -d rtp.pt==96,h265 -Y 'rtp.p_type == 96' -T fields " +
                 "-e rtp.timestamp -e rtp.seq -e h265.nal_unit_type -e _ws.malformed 2>&1",
             60000, &out);
  std::istringstream lines(out);
  long packets = 0, h265 = 0, malformed = 0;
  std::vector<long> steps;
  long lastTimestamp = -1;
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
    if (f.size() < 2 || f[0].empty()) continue;
    ++packets;
    if (f.size() >= 3 && !f[2].empty()) ++h265;
    if (f.size() >= 4 && !f[3].empty()) ++malformed;
    long const ts = std::stol(f[0]);
    if (lastTimestamp >= 0 && ts != lastTimestamp) {
      steps.push_back(static_cast<long>(static_cast<uint32_t>(ts - lastTimestamp)));
    }
    lastTimestamp = ts;
  }
  check(packets > 100 && h265 == packets && malformed == 0,
        "tshark: " + std::to_string(packets) + " RTP packets, " + std::to_string(h265) + " as H.265, " +
            std::to_string(malformed) + " malformed\n" + out.substr(0, 2000));
  std::sort(steps.begin(), steps.end());
  long const median = steps.empty() ? 0 : steps[steps.size() / 2];
  check(median >= 3555 && median <= 3645,
        "access units 3600 ticks apart: median step " + std::to_string(median) + "\n" + out.substr(0, 2000));
  printf("figure: %ld RTP packets in the capture, median timestamp step %ld ticks\n", packets, median);
}

// The NAL unit types of the first access unit a reader got after it fell
// behind: VPS, SPS, PPS, then the IRAP picture.
void checkResumedAtIrap(Checks& check, std::vector<unsigned> const& firstUnit) {
  std::string types;
  for (unsigned t : firstUnit) types += std::to_string(t) + " ";
  auto firstOf = [&](auto pred) { return std::find_if(firstUnit.begin(), firstUnit.end(), pred) - firstUnit.begin(); };
  long const irapAt = firstOf([](unsigned t) { return isIrap(t); });
  check(!firstUnit.empty() && firstUnit[0] == kVps && irapAt < static_cast<long>(firstUnit.size()) &&
            firstOf([](unsigned t) { return t == kSps; }) < irapAt &&
            firstOf([](unsigned t) { return t == kPps; }) < irapAt,
        "the first access unit after the skip: VPS, SPS, PPS, then the IRAP picture: " + types);
}

// GStreamer over UDP and TCP, and mpv.
void checkGStreamerAndMpv(Checks& check) {
  std::string out;
  for (char const* proto : {"udp", "tcp"}) {
    check(gstreamerPlays(kUrl, std::string("user-id=alice user-pw=secret protocols=") + proto, &out, "h265"),
          std::string("GStreamer over ") + proto + "\n" + out);
  }
  int const rc = runCommand("mpv --no-config --really-quiet --vo=null --ao=null --frames=50 " + kAuthUrl, 30000, &out);
  check(rc == 0, "mpv plays\n" + out);
}

// The producer again with 1080p at 40 Mbit/s: key pictures far larger than
// 100 kB. A fresh stream starts at an IRAP picture, so ffmpeg complains of
// nothing; its UDP socket gets room for the bursts.
void check1080p(Checks& check, std::unique_ptr<daemontest::Child>& producer) {
  producer->kill(SIGTERM);
  producer->waitExit(10000);
  producer = startH265Producer({"--size", "1920x1080", "--bitrate", "40M", "--gop", "10", "--clip-seconds", "0.4"},
                               "/var/tmp/clips1080");
  check(waitListening(13032, *producer, 180000), "1080p producer listening\n" + producer->err());
  size_t largest = 0;
  for (std::string const& n : nalUnits(clipIn("/var/tmp/clips1080"))) largest = std::max(largest, n.size());
  check(largest > 100000, "a key picture over 100 kB: " + std::to_string(largest));
  for (char const* transport : {"udp -buffer_size 16000000", "tcp"}) {
    long frames = 0;
    std::string const out = ffmpegDecode(kAuthUrl, transport, 4, "", &frames);
    check(out == "decoded\n" && frames >= 50,
          std::string("1080p over ") + transport + ": " + std::to_string(frames) + " frames\n" + out);
  }
}

TEST(H265E2E, RealClientsPlayTheH265Build) {
  if (h265OstraBinary().empty()) {
    GTEST_SKIP() << "no H.265 build at " OSTRA_BINARY_DIR "-h265 (configure it with -DOSTRA_VIDEO_CODEC=6)";
  }
  runScenario(
      [] {
        Checks check;
        auto producer = startH265Producer({}, "/var/tmp/clips");
        check(waitListening(13032, *producer, 120000), "producer listening\n" + producer->err());
        writeFile("/var/etc/httppasswd", "alice:secret\n");
        writeFile("/talpa/bin/ostra.xml", "<sys><audio>1</audio></sys>\n");
        auto daemon = start({h265OstraBinary()});
        if (!check(daemon->waitForText("/ch01\n", 30000), "URL\n" + daemon->err())) return check.failures;

        // The first DESCRIBE, no stream running: the producer's own parameter sets.
        RtspClient a;
        a.user = "alice";
        a.password = "secret";
        std::string const sdp = a.request("DESCRIBE", kUrl);
        check(sdp.find("\r\na=rtpmap:96 H265/90000\r\n") != std::string::npos, "H265 rtpmap\n" + sdp);
        std::string const sprop = spropOf(clipIn("/var/tmp/clips"));
        check(sdp.find("\r\na=fmtp:96 " + sprop + "\r\n") != std::string::npos, "fmtp " + sprop + "\n" + sdp);
        check(sdp.find("m=audio 0 RTP/AVP 0\r\n") != std::string::npos, "audio track\n" + sdp);
        check(producer->waitForText("close video", 3000, true) && countOf(producer->out(), "open video") == 1,
              "one producer connection read for the description, then closed\n" + producer->out());

        // Reader A keeps the stream running (everyone after it joins mid-GOP), then stops reading.
        int small = 32 * 1024;
        setsockopt(a.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        if (!h264::playInterleaved(check, a)) return check.failures;
        H264Depacketizer rtp;
        rtp.h265 = true;
        int nalsBefore = 0, irapAfter = 0;
        bool afterSkip = false, firstUnitDone = false;
        std::vector<unsigned> firstUnit;  // NAL unit types of the first access unit after the skip
        rtp.onNal = [&](Nal const& nal) {
          if (!afterSkip && rtp.sequenceGaps == 0) {
            ++nalsBefore;
            return;
          }
          afterSkip = true;
          unsigned const type = nalType(nal.bytes[0]);
          if (!firstUnitDone) firstUnit.push_back(type);
          firstUnitDone = firstUnitDone || nal.marker;
          if (isIrap(type)) ++irapAfter;
        };
        check(h264::receive(
                  a, rtp, [&] { return nalsBefore >= 25; }, 10000),
              "reader A plays");

        auto tshark = start({"/usr/bin/tshark", "-n", "-i", "lo", "-f", "udp or tcp port 8554", "-a", "duration:8",
                             "-w", "/var/tmp/udp.pcap"});
        check(tshark->waitForText("Capturing on", 20000), "tshark capturing\n" + tshark->err());
        for (char const* transport : {"udp", "tcp", "http"}) {
          long frames = 0;
          std::string const out = withoutMissingReferences(ffmpegDecode(kAuthUrl, transport, 4, "", &frames));
          check(out == "decoded\n" && frames >= 50,
                std::string("ffmpeg over ") + transport + ": " + std::to_string(frames) + " frames\n" + out);
        }
        check(tshark->waitExit(20000), "tshark done");
        checkCapture(check, "/var/tmp/udp.pcap");

        // Reader A has fallen behind the output window: it resumes at an IRAP picture, parameter sets first.
        check(h264::receive(
                  a, rtp, [&] { return irapAfter >= 2; }, 20000) &&
                  afterSkip,
              "reader A resumed after a skip: gaps " + std::to_string(rtp.sequenceGaps));
        checkResumedAtIrap(check, firstUnit);
        check(daemon->err().find("fell behind the output window") != std::string::npos, "skip reported");

        checkGStreamerAndMpv(check);
        check1080p(check, producer);
        std::string const& err = daemon->err();
        check(err.find("VideoStreamFramer warning") == std::string::npos &&
                  err.find("StreamParser internal error") == std::string::npos,
              "no NAL unit cut\n" + err);
        check(daemon->running(), "daemon still running");
        return check.failures;
      },
      300000);
}

}  // namespace
