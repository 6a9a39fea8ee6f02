// A player's snapshot target: a file path stays, a folder gets a picture
// named after the time, never over an earlier one.
#include "controls/player/snapshot_path.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

TEST(SnapshotPath, FilesStayAndFoldersGetATimedNameOfTheFormat)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const std::string dir = tmp.path().toStdString();
    EXPECT_EQ(qelm::SnapshotFilePath("", 1), "");
    EXPECT_EQ(qelm::SnapshotFilePath(dir + "/shot.jpg", 1), dir + "/shot.jpg");
    EXPECT_EQ(qelm::SnapshotFilePath(dir + "/missing/shot", 2), dir + "/missing/shot");

    // Format 0 gives yuv, 2 gives bmp and an unknown 7 falls back to jpg. A trailing slash marks a
    // folder even where none exists yet, while an existing directory counts as one without the
    // slash.
    const struct {
        std::string folder;
        int format;
        const char* ext;
    } cases[] = {{dir + "/", 1, "jpg"}, {dir, 2, "bmp"}, {dir + "/new folder/", 0, "yuv"}, {dir + "/", 7, "jpg"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string file = qelm::SnapshotFilePath(c.folder, c.format);
        const QString name = QString::fromStdString(file);
        // cleanPath drops the trailing slash, so the folder part compares equal with or without
        // it.
        EXPECT_EQ(name.left(name.lastIndexOf('/')), QDir::cleanPath(QString::fromStdString(c.folder)));
        EXPECT_TRUE(QRegularExpression(QString("/\\d{14}-\\d{3}\\.%1$").arg(c.ext)).match(name).hasMatch()) << file;
    }

    // A name taken already is not overwritten.
    std::vector<std::string> names;
    // Creating the file is what makes the name taken for the next round; the calls follow so
    // closely that the time alone may not separate them.
    for (int i = 0; i < 3; ++i) {
        names.push_back(qelm::SnapshotFilePath(dir + "/", 1));
        QFile f(QString::fromStdString(names.back()));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // std::unique only finds equal neighbours, hence the sort.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
}
