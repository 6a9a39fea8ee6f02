// Record files that lose their name while written: removed, alone or with
// their folder, or moved away. The writer tells, and lets such a file go.
#include "media/mp4_writer.h"

#include "tests/media/audio_test_util.h"
#include "tests/media/media_test_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The MP4 writer tells a file that lost its name, whichever way it went, and
// lets it go quietly when it closes: nothing named, no journal left behind,
// no line about a failed rename.
TEST(RecFileLost, Mp4WriterTellsAFileThatLostItsName)
{
    using Act = std::function<void(const std::string& folder, const std::string& file)>;
    struct Case {
        const char* name;
        Act act;
        bool lost;
    } cases[] = {
        {"kept", [](const std::string&, const std::string&) {}, false},
        {"file removed", [](const std::string&, const std::string& f) { fs::remove(f); }, true},
        {"folder removed", [](const std::string& d, const std::string&) { fs::remove_all(d); }, true},
        {"folder moved away", [](const std::string& d, const std::string&) { fs::rename(d, d + "-old"); }, true},
        {"another file at its name",
         [](const std::string&, const std::string& f) {
             fs::remove(f);
             std::ofstream(f) << "x";
         },
         true},
    };
    const auto aus = mp4test::SplitStream(mp4test::Streams::Get().H264(), "h264");
    ASSERT_GE(aus.size(), 30u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        audiotest::ScopedLog log("rec_file_lost");
        mp4test::TempDir root;
        const std::string folder = root.path() + "/rec";
        fs::create_directories(folder);
        const std::string name = folder + "/x.mp4";
        VideoParam v = mp4test::H264Param();
        CMP4Writer w;
        ASSERT_EQ(0, w.OpenWrite(name.c_str(), &v, nullptr));
        for (size_t i = 0; i < 30; ++i)
            w.WriteOneFrame(1, aus[i].data.data(), int(aus[i].data.size()), int64_t(i) * 40, aus[i].key);
        EXPECT_FALSE(w.NameLost());
        c.act(folder, name + ".tmp");
        EXPECT_EQ(w.NameLost(), c.lost);
        w.CloseFile();
        EXPECT_FALSE(w.NameLost()) << "nothing open";
        EXPECT_EQ(fs::exists(name), !c.lost);
        EXPECT_FALSE(fs::exists(name + ".tmp.idx"));
        EXPECT_EQ(Count(log.Text(), "rename"), 0u) << log.Text();
        if (!c.lost) {
            EXPECT_EQ(mp4test::DecodeErrors(name), "");
        }
    }
}

} // namespace
