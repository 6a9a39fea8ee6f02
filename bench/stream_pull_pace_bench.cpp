// Benchmark: pictures and connections of the stream pull over a while, from
// a camera whose video starts late or comes slowly (a long key-picture
// interval, one picture every few seconds): the test camera of the stream
// pull's RTP tests, on 127.0.0.1.
//   stream_pull_pace_bench <own|ffmpeg> <case> <seconds>
//   cases: late6-sound late6-nothing late8-sound every5 every6 every10 every10-sound zero25,
//   and late18-sound late21-sound every18 every21 either side of the limits
// (run from the source tree, QELM2_LOOPBACK_ONLY=1)
#include "controls/pull/stream_pull.h"
#include "tests/controls/stream_pull_test_util.h"
#include "tests/peers/two_track_camera.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using pulltest::Send;

namespace {

struct Case {
    const char* name;
    size_t firstPicture;   // the picture time of the first picture (from 1; 40 ms each)
    size_t every;          // then one picture every so many picture times
    Send between;
    bool zeroStamp = false;   // the video's stamps start at 0, PLAY names none
};

constexpr Case kCases[] = {
    {"late6-sound", 151, 1, Send::kSound},   {"late6-nothing", 151, 1, Send::kNothing},
    {"late8-sound", 201, 1, Send::kSound},   {"every5", 1, 125, Send::kNothing},
    {"every6", 1, 150, Send::kNothing},      {"every10", 1, 250, Send::kNothing},
    {"every10-sound", 1, 250, Send::kSound},
    // either side of the limits: the first picture's set-up time (20 s),
    // and the longest gap a stream's pace allows (the same)
    // (the camera's own pace drifts late under load: 18 s is inside)
    {"late18-sound", 451, 1, Send::kSound},  {"late21-sound", 526, 1, Send::kSound},
    {"every18", 1, 450, Send::kNothing},     {"every21", 1, 525, Send::kNothing},
    // 25 pictures a second whose stamps start at 0
    {"zero25", 1, 1, Send::kSound, true},
};

} // namespace

int main(int argc, char** argv)
{
    const Case* k = nullptr;
    for (const Case& c : kCases)
        if (argc > 3 && strcmp(argv[2], c.name) == 0)
            k = &c;
    if (!k) {
        fprintf(stderr, "usage: %s <own|ffmpeg> <case> <seconds>\n", argv[0]);
        return 2;
    }
    setenv("QELM2_RTSP_READER", argv[1], 1);
    const std::vector<mp4test::Frame> pictures = pulltest::TestPictures(3);
    if (pictures.size() != 75) {
        fprintf(stderr, "ffmpeg made no test stream\n");
        return 1;
    }
    pulltest::TwoTrackCamera cam(
        pictures,
        [k](int, size_t i) { return pulltest::Pace{k->firstPicture, k->every, k->between}.At(i); },
        [](size_t, pulltest::RtpSender&, pulltest::RtpSender&) {});
    if (k->zeroStamp)
        cam.StartVideoAt(0);
    StreamPullControl c;
    const int32_t id = c.AddStream(cam.Peer().Url(), "", "", 1);
    size_t taken = 0, sound = 0;
    // When each picture time went out (the camera's count, looked at every
    // 20 ms at most), and each picture's delay from it to its handing on.
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> sentAt;
    std::vector<double> delays;
    bool haveFirst = false;
    double firstStamp = 0;
    size_t firstTime = 0;
    const auto until = Clock::now() + std::chrono::seconds(atoi(argv[3]));
    while (Clock::now() < until) {
        while (sentAt.size() < cam.Sent())
            sentAt.push_back(Clock::now());
        pulltest::ReadQueued(c, id, [&](bool video, const MediaFrameHeader& h, const uint8_t*, int32_t) {
            ++(video ? taken : sound);
            if (!video)
                return;
            if (!haveFirst && !sentAt.empty()) {
                haveFirst = true;
                firstStamp = h.timeStamp;
                firstTime = k->firstPicture - 1;
            }
            const size_t time = firstTime + size_t((h.timeStamp - firstStamp) / pulltest::kPictureMs + 0.5);
            if (time < sentAt.size())
                delays.push_back(std::chrono::duration<double>(Clock::now() - sentAt[time]).count());
        });
        c.WaitFrame(id, id, 20, 1);
    }
    const size_t sent = cam.PicturesSent();
    const int plays = cam.Peer().Count("PLAY");
    c.StopAll();
    printf("%s %s: %zu pictures handed on of %zu sent on the first connection, %zu sound frames, %d PLAYs in %s s\n",
           argv[1], k->name, taken, sent, sound, plays, argv[3]);
    std::sort(delays.begin(), delays.end());
    if (!delays.empty())
        printf("  delay from the picture's send time: min %.2f s, median %.2f s, max %.2f s (%zu pictures)\n",
               delays.front(), delays[delays.size() / 2], delays.back(), delays.size());
    return 0;
}
