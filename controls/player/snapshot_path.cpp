/*
 * Turns a snapshot destination into a file path by looking at the disk only; nothing is created or
 * reserved here.
 */
#include "controls/player/snapshot_path.h"

#include <QDateTime>
#include <QFileInfo>

namespace qelm {

std::string SnapshotFilePath(const std::string& path, int32_t format)
{
    if (path.empty())
        return path;
    const QString p = QString::fromStdString(path);
    if (!p.endsWith('/') && !QFileInfo(p).isDir())
        return path;
    const QString folder = p.endsWith('/') ? p : p + '/';
    const char* ext = format == 0 ? ".yuv" : format == 2 ? ".bmp" : ".jpg";
    const QString stem = folder + QDateTime::currentDateTime().toString("yyyyMMddHHmmss-zzz");
    QString name = stem + ext;
    // The number goes on the bare stem, so a second clash gives "-2", not "-1-2".
    for (int n = 1; QFileInfo::exists(name); ++n)
        name = stem + '-' + QString::number(n) + ext;
    return name.toStdString();
}

} // namespace qelm
