// The start's recovery of cut recordings, folder by folder.
#include "media/rec_recovery.h"

#include "core/helpers.h"
#include "core/log.h"
#include "core/recinfo.h"
#include "core/userinfo.h"
#include "media/avi_recovery.h"
#include "media/mp4_writer.h"
#include "platform/paths.h"

namespace {

constexpr int kPlanFolderDepth = 6;   // <device>/Local/<kind>/<Y>/<M>/<D>
constexpr int kManualFolderDepth = 3; // [<recorder>/]<device>/<date>

// One spelling of a folder, so that each is looked through once.
std::string WithoutEndSeparator(std::string path)
{
    // The size test keeps the root folder "/" whole; "/a//" ends as "/a".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

} // namespace

std::vector<RecordingFolder> RecordingFolders()
{
    std::vector<RecordingFolder> folders;
    // Plans are added first, so a folder that is both a plan's storage and a manual folder keeps
    // the plan's depth and its MP4 recovery; the second call finds the same path and adds nothing.
    auto add = [&folders](const std::string& given, int depth, bool plans) {
        std::string path = WithoutEndSeparator(given);
        for (const RecordingFolder& f : folders)
            if (f.path == path)
                return;
        folders.push_back({std::move(path), depth, plans});
    };
    // OnOff is not asked: a plan that is switched off may still have cut recordings in its
    // storages.
    for (const RecScheme* plan : g_lstRecSchemeInfo) {
        if (!plan)
            continue;
        for (const char* path : {plan->StoragePath1, plan->StoragePath2, plan->StoragePath3})
            if (path[0])
                add(RecordRootFolder(path), kPlanFolderDepth, true);
    }
    add(qelm::NormalizePath(GetAppDir() + "Video"), kManualFolderDepth, false);
    for (const _LOGIN_INFO& entry : g_lstLoginInfo)
        if (entry.SavePath[0])
            add(qelm::ResolveDrivePath(entry.SavePath), kManualFolderDepth, false);
    return folders;
}

int RecoverInterruptedRecordings()
{
    int total = 0;
    for (const RecordingFolder& f : RecordingFolders()) {
        const int avi = avirecovery::RecoverTempFiles(f.path, f.depth);
        // Manual folders count 0 here, as only plan storages are searched for MP4 files. f.depth
        // goes to the AVI search alone, so changing a depth constant does not alter how the MP4
        // search walks.
        const int mp4 = f.plans ? CMP4Writer::RecoverTempFiles(f.path.c_str()) : 0;
        if (avi + mp4 > 0)
            QLOG(kLogInfo, "recovered %d interrupted record files in %s: %d MP4, %d AVI", avi + mp4, f.path.c_str(),
                 mp4, avi);
        total += avi + mp4;
    }
    return total;
}
