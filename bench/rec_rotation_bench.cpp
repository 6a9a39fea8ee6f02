// Pictures a recording keeps where it moves to its next file: one sink
// records the test camera (25 fps, a key frame every 2 s) in files of a few
// seconds, by their length or (--folder) moved to another folder as often,
// as at a new day; MP4, or AVI with --avi. Prints the pictures in the files
// (ffprobe -count_packets) beside those the camera sent meanwhile: its 25 a
// second over the time from the first picture written to the stop.
//   QELM2_LOOPBACK_ONLY=1 QT_QPA_PLATFORM=offscreen QELM2_TEST_SOURCE_DIR=<repo>
//       rec_rotation_bench [seconds=33] [--avi] [--folder] [--file-seconds N]
#include "bench/video_packets.h"
#include "core/devinfo.h"
#include "media/rtsp_events.h"
#include "tests/media/rtsp_sink_test_util.h"
#include "tests/peers/rtsp_camera.h"

#include <QApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace rtspsinktest;

namespace {

// Whether a file of the recording was begun below dir.
bool AnyFile(const std::string& dir)
{
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file())
            return true;
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = 33, fileSeconds = 3;
    bool avi = false, byFolder = false;
    for (int k = 1; k < argc; ++k) {
        if (!std::strcmp(argv[k], "--avi"))
            avi = true;
        else if (!std::strcmp(argv[k], "--folder"))
            byFolder = true;
        else if (!std::strcmp(argv[k], "--file-seconds") && k + 1 < argc)
            fileSeconds = std::atoi(argv[++k]);
        else
            seconds = std::atoi(argv[k]);
    }
    QApplication app(argc, argv);
    EnableControls();
    qelmtest::RtspCamera cam(0, {"--gop", "50"});
    if (!cam.Running()) {
        std::fprintf(stderr, "camera fixture did not start\n");
        return 1;
    }
    char tmpl[] = "/tmp/qelm2-rotbench-XXXXXX";
    const std::string root = mkdtemp(tmpl) ? tmpl : "/tmp/qelm2-rotbench";
    {
        qelm::CsLock lock(g_csDevList);
        g_lstDevInfo.emplace_back();
        snprintf(g_lstDevInfo.back().DevId, sizeof g_lstDevInfo.back().DevId, "ROT-1");
    }
    Targets targets;
    CRtspPullCtrl pull;
    pull.CreateDispatch();
    long inFiles = 0;
    double sentSeconds = 0;
    int files = 0;
    {
        CRtspEvents sink(nullptr, &pull);
        const int32_t id = pull.AddStream(cam.Url("/h264").c_str(), "", "", 1);
        {
            qelm::CsLock lock(g_csDevList);
            g_lstDevInfo.back().StreamId1 = id;
        }
        sink.SetStreamInfo(id, 1, 0, 0);
        if (!WaitFor([&] { return sink.GetVideoParamLength() == 536; }, 20000)) {
            std::fprintf(stderr, "no parameters from the camera\n");
            return 1;
        }
        const int backEnd = avi ? 0 : 1;
        sink.SetRecordAudio(0);
        int folder = 0;
        const auto folderName = [&](int n) { return root + "/f" + std::to_string(n) + "/"; };
        sink.StartRecord(id, 0, byFolder ? 0 : fileSeconds, folderName(0).c_str(), backEnd, 0);
        if (!WaitFor([&] { return avi ? AnyFile(root) : sink.GetMp4VideoFrames() > 0; }, 20000)) {
            std::fprintf(stderr, "nothing recorded\n");
            return 1;
        }
        const auto first = Clock::now();
        auto nextMove = first + std::chrono::seconds(fileSeconds);
        while (Clock::now() < first + std::chrono::seconds(seconds)) {
            Pump(10);
            if (byFolder && Clock::now() >= nextMove) {
                sink.RestartRecord(id, 0, 0, folderName(++folder).c_str(), backEnd, 5);
                nextMove += std::chrono::seconds(fileSeconds);
            }
        }
        sink.StopRecord();
        sentSeconds = std::chrono::duration<double>(Clock::now() - first).count();
        sink.DeleteStream();
    }
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
        const std::string ext = e.path().extension().string();
        if (ext == ".mp4" || ext == ".avi") {
            inFiles += CountVideoPackets(e.path().string());
            ++files;
        }
    }
    const double sent = sentSeconds * 25 + 1;
    std::printf("%s, next file %s every %d s: %d files, %ld pictures in the files, ~%.0f sent (%.1f s), %.1f%% kept\n",
                avi ? "AVI" : "MP4", byFolder ? "in another folder" : "by length", fileSeconds, files, inFiles,
                sent, sentSeconds, 100.0 * double(inFiles) / sent);
    fs::remove_all(root, ec);
    return 0;
}
