// CDeviceListDlg menu commands: sort, delete all, move up and down, rename
// and group play.
#include "core/cloud_client.h"
#include "core/dev_index.h"
#include "core/helpers.h"
#include "core/userinfo.h"
#include "devices/dev_teardown.h"
#include "devices/dev_tree.h"
#include "devices/device_list_dlg.h"
#include "devices/dlg_modify_name.h"
#include "media/rtsp_events.h"
#include "platform/msgbox.h"
#include "platform/text.h"
#include "res/strings.h"

#include <QApplication>
#include <QTreeWidget>

#include <algorithm>
#include <cstring>

namespace {

// All rows of one device carry the same DevId: a recorder and its channels, or a video server and
// its streams. A match therefore names the device, not one particular row.
bool SameId(const DeviceInfo& a, const char* id)
{
    return std::strcmp(a.DevId, id) == 0;
}

// Puts the row at it behind the first row of its device in sorted and
// behind the following rows of that device that come before it.
template <class Before>
void PlaceBehindParent(std::list<DeviceInfo>& from, std::list<DeviceInfo>& sorted, Before before)
{
    // Each pass splices the front row out of from, so the loop ends with from empty and no row
    // lost. Splicing relinks list nodes without copying them, so pointers to the records stay
    // valid.
    while (!from.empty()) {
        auto row = from.begin();
        auto pos = std::find_if(sorted.begin(), sorted.end(),
                                [&](const DeviceInfo& d) { return SameId(d, row->DevId); });
        if (pos == sorted.end()) {
            // No parent among the group's rows: keep the row behind them.
            sorted.splice(sorted.end(), from, row);
            continue;
        }
        ++pos;
        // With the parent, channel 1 and channel 3 already placed, channel 2 steps over the parent
        // and channel 1, stops at channel 3 and goes in before it. A row with another DevId also
        // stops the walk, which keeps the device's rows together.
        while (pos != sorted.end() && SameId(*pos, row->DevId) && before(*pos, *row))
            ++pos;
        sorted.splice(pos, from, row);
    }
}

} // namespace

// Returns the number of rows in the group, 0 when there are none or the name is null. The group's
// rows are taken out of g_lstDevInfo into three lists: main rows are sorted by name as they
// arrive, while channels and secondary streams wait until their parents have a place. The result
// goes back in one piece.
int CDeviceListDlg::SortGroupDevices(const char* groupName, int descending)
{
    if (!groupName)
        return 0;
    qelm::CsLock lock(g_csDevList);
    std::list<DeviceInfo> channels, streams, sorted;
    int count = 0;
    for (auto it = g_lstDevInfo.begin(); it != g_lstDevInfo.end();) {
        // Taken before any splice: afterwards the iterator belongs to the other list, and stepping
        // it would leave g_lstDevInfo.
        auto next = std::next(it);
        if (std::strcmp(it->GroupName, groupName) == 0) {
            ++count;
            if (it->DevType == kDevTypeNvr && it->CurNVRChannel > 0) {
                channels.splice(channels.end(), g_lstDevInfo, it);
            } else if (it->DevType == kDevTypeVideoServer && !std::strstr(it->DevName, "Stream1")) {
                streams.splice(streams.end(), g_lstDevInfo, it);
            } else {
                // Insertion sort: the row goes before the first one that must follow it. Equal
                // names do not stop the search, so they keep their list order in both directions.
                // strcmp compares bytes, so ascending order puts "Cam10" before "Cam2".
                auto pos = std::find_if(sorted.begin(), sorted.end(), [&](const DeviceInfo& d) {
                    int c = std::strcmp(d.DevName, it->DevName);
                    return descending ? c < 0 : c > 0;
                });
                sorted.splice(pos, g_lstDevInfo, it);
            }
        }
        it = next;
    }
    if (count == 0)
        return 0;
    // Must run after the loop above, because a channel can come before its recorder in
    // g_lstDevInfo. Channels and streams stay in ascending order even when the group is sorted
    // descending.
    PlaceBehindParent(channels, sorted,
                      [](const DeviceInfo& placed, const DeviceInfo& row) {
                          return placed.CurNVRChannel < row.CurNVRChannel;
                      });
    PlaceBehindParent(streams, sorted, [](const DeviceInfo& placed, const DeviceInfo& row) {
        return std::strcmp(placed.DevName, row.DevName) < 0;
    });
    // The sorted group lands behind the rows of all other groups, whose own order does not change.
    g_lstDevInfo.splice(g_lstDevInfo.end(), sorted);
    DevListChanged();
    return count;
}

void CDeviceListDlg::OnSortAscending()
{
    QTreeWidgetItem* item = Tree()->currentItem();
    // The item's text serves as the group name. If no record has that GroupName the count is 0,
    // and nothing is saved or reloaded.
    if (item && SortGroupDevices(item->text(0).toUtf8().constData(), 0) > 0) {
        SaveDevInfo();
        DeviceServices()->ReloadDevTrees();
    }
}

void CDeviceListDlg::OnSortDescending()
{
    QTreeWidgetItem* item = Tree()->currentItem();
    if (item && SortGroupDevices(item->text(0).toUtf8().constData(), 1) > 0) {
        SaveDevInfo();
        DeviceServices()->ReloadDevTrees();
    }
}

// Works in two passes under separate locks: the first only looks for devices in use, the second
// removes. The question is asked between them with the lock released, so the second pass searches
// the list afresh instead of relying on what the first one saw.
void CDeviceListDlg::OnDeleteAllDevices()
{
    QTreeWidgetItem* item = Tree()->currentItem();
    if (!item)
        return;
    const std::string name = item->text(0).toStdString();
    bool busy = false;
    {
        qelm::CsLock lock(g_csDevList);
        for (const DeviceInfo& d : g_lstDevInfo)
            if (name == d.GroupName &&
                (d.WatchFlag || (d.pRtspEvent1 && (d.pRtspEvent1->IsManualRecording() ||
                                                   d.pRtspEvent1->GetStreamId() != 0))))
                busy = true;
    }
    // "The device is in use, delete it?"
    if (busy && MessageBoxA(m_hWnd, LoadResString(1466).c_str(), g_strTitle.c_str(), MB_YESNO) != IDYES)
        return;

    QApplication::setOverrideCursor(Qt::WaitCursor);
    std::vector<RemovedDevice> removed;
    {
        qelm::CsLock lock(g_csDevList);
        // The search restarts from the beginning after each removal, so no iterator is kept across
        // RemoveDeviceRecord. Relay servers and types outside the range stay in the list.
        for (;;) {
            auto it = std::find_if(g_lstDevInfo.begin(), g_lstDevInfo.end(), [&](const DeviceInfo& d) {
                return name == d.GroupName && d.DevType != kDevTypeRelayServer && d.DevType >= kDevTypeVideoServer && d.DevType <= kDevTypeMultiDecoder;
            });
            if (it == g_lstDevInfo.end())
                break;
            RemoveDeviceRecord(it, &removed);
        }
    }
    QApplication::restoreOverrideCursor();
    // Runs after the lock's scope has ended, working from the collected entries because the
    // records themselves are gone from the list.
    ReportRemovedDevices(removed);
    if (!removed.empty()) {
        SaveDevInfo();
        DeviceServices()->ReloadDevTrees();
        ShowMsg(610); // "Remove device success!"
    }
}

// Moves all rows of the selected device past the neighbouring device. Returns -1 without a
// selected device and 1 when it is already first and should go up; the callers save and reload
// only on 0.
int CDeviceListDlg::MoveDevice(int down)
{
    qelm::CsLock lock(g_csDevList);
    DeviceInfo* dev = devtree::ItemDevice(Tree()->currentItem());
    if (!dev)
        return -1;
    // A channel is not moved alone; it travels with its recorder, since the code below moves every
    // row with the same DevId.
    if (dev->DevType == kDevTypeNvr && dev->CurNVRChannel > 0)
        return 0;
    const std::string key = dev->DevId;
    auto first = std::find_if(g_lstDevInfo.begin(), g_lstDevInfo.end(),
                              [&](const DeviceInfo& d) { return key == d.DevId; });
    if (first == g_lstDevInfo.end())
        return 0;
    // Checked before anything is unlinked: the first device stays where it is.
    if (!down && first == g_lstDevInfo.begin())
        return 1;
    std::string prevId = first != g_lstDevInfo.begin() ? std::prev(first)->DevId : "";
    std::string nextId;
    auto afterLast = g_lstDevInfo.end();
    // Runs to the end of the list so that afterLast follows the device's last row, even if its
    // rows are not adjacent.
    for (auto it = first; it != g_lstDevInfo.end(); ++it)
        if (key == it->DevId) {
            afterLast = std::next(it);
            if (afterLast != g_lstDevInfo.end())
                nextId = afterLast->DevId;
        }
    std::list<DeviceInfo> moving;
    // afterLast stays valid while the rows are unlinked: it is either end() or a row with another
    // DevId, which this loop leaves in place.
    for (auto it = g_lstDevInfo.begin(); it != g_lstDevInfo.end();) {
        auto next = std::next(it);
        if (key == it->DevId)
            moving.splice(moving.end(), g_lstDevInfo, it);
        it = next;
    }
    // Moving A down in A, A1, B, B1, C starts at B, skips B and B1 and inserts before C, giving B,
    // B1, A, A1, C. For the last device afterLast is end(), so its rows go back to the end.
    if (down) {
        auto pos = afterLast;
        while (pos != g_lstDevInfo.end() && nextId == pos->DevId)
            ++pos;
        g_lstDevInfo.splice(pos, moving);
    } else {
        // Looks for the neighbour's first row, not the row directly in front: moving C up in A, B,
        // B1, C gives A, C, B, B1 and does not split B from B1.
        auto pos = std::find_if(g_lstDevInfo.begin(), g_lstDevInfo.end(),
                                [&](const DeviceInfo& d) { return prevId == d.DevId; });
        g_lstDevInfo.splice(pos, moving);
    }
    DevListChanged();
    return 0;
}

void CDeviceListDlg::OnMoveUp()
{
    if (MoveDevice(0) == 0) {
        SaveDevInfo();
        DeviceServices()->ReloadDevTrees();
    }
}

void CDeviceListDlg::OnMoveDown()
{
    if (MoveDevice(1) == 0) {
        SaveDevInfo();
        DeviceServices()->ReloadDevTrees();
    }
}

// Two cases can change a name: a camera in login type 1, once the cloud service has accepted it,
// and a recorder's channel in login type 0. Any other combination ends without a change.
void CDeviceListDlg::OnRenameAlias()
{
    char name[256];
    qelm::CopyBounded(name, sizeof name, g_strRClickText);
    CDlgModifyName dlg(name, this);
    if (dlg.DoModal() != IDOK)
        return;
    // An empty name would leave a row nobody can find or pick.
    if (!name[0])
        return;
    DeviceInfo row{};
    {
        qelm::CsLock lock(g_csDevList);
        DeviceInfo* d = devtree::ItemDevice(Tree()->currentItem());
        if (!d)
            return;
        // A copy, because the lock is released before the cloud call and the record may be gone by
        // the time it returns. The record is then looked up again by DevId.
        row = *d;
    }
    bool changed = false;
    if (g_DispInfoSetting.LoginType == 1 && row.DevType == kDevTypeCamera) {
        // The text is UTF-8 already; the service is asked outside the lock.
        if (CloudSetDevName(row.DevId, name, row.LoginName, row.LoginPsw) != 0)
            return;
        qelm::CsLock lock(g_csDevList);
        for (DeviceInfo& d : g_lstDevInfo)
            if (SameId(d, row.DevId)) {
                qelm::CopyBounded(d.DevName, sizeof d.DevName, name);
                // The recording scheduler finds plan members by name.
                DevListChanged();
                changed = true;
                break;
            }
    } else if (g_DispInfoSetting.LoginType == 0 && row.DevType == kDevTypeNvr && row.CurNVRChannel > 0) {
        bool duplicate = false;
        {
            qelm::CsLock lock(g_csDevList);
            // Only rows of the same device count, so channels of two recorders may share a name.
            // The lock is released before the message box opens.
            for (const DeviceInfo& d : g_lstDevInfo)
                if (std::strcmp(d.DevName, name) == 0 && SameId(d, row.DevId))
                    duplicate = true;
        }
        if (duplicate) {
            MessageBoxA(m_hWnd, LoadResString(1522).c_str(), g_strTitle.c_str(), MB_OK); // "The device already exists!"
            return;
        }
        qelm::CsLock lock(g_csDevList);
        // The record is fetched from the tree again, as the lock was released after the first
        // lookup.
        if (DeviceInfo* d = devtree::ItemDevice(Tree()->currentItem())) {
            qelm::CopyBounded(d->DevName, sizeof d->DevName, name);
            DevListChanged();
            changed = true;
        }
    }
    if (changed)
        RefreshDevTree();
}

// --- group play ---

void CDeviceListDlg::OnAutoPlayGroup()
{
    if (g_nCurPage != 0 || !m_hCurGroupItem)
        return;
    if (IsUnderVss(m_hCurGroupItem) || m_hCurGroupItem->text(0) == QLatin1String("VSS"))
        AutoPlayRelayGroup();
    else
        AutoPlayLocalGroup();
}

// Stops talk and empties the panes first, then requests the group's channels that are not in state
// 0, with the total pane count as the limit.
void CDeviceListDlg::AutoPlayRelayGroup()
{
    IDeviceServices* s = DeviceServices();
    if (s->IsTalkOn())
        s->ShowTalkOff();
    s->EmptyAllPanes();
    // Every extension monitor's grid counts here, not only the first three.
    const int grids = g_DispInfoSetting.MonitorMode ? s->GridCount() : 1;
    int limit = 0;
    for (int g = 0; g < grids; ++g)
        limit += s->GridPaneCount(g);
    int count = 0;
    QTreeWidgetItem* group = m_hCurGroupItem;
    for (int i = 0; i < group->childCount() && count < limit; ++i) {
        if (IsMemoryHigh()) {
            ShowMsg(1424); // "Current memory usage is too large, prohibited..."
            return;
        }
        QTreeWidgetItem* child = group->child(i);
        std::vector<QTreeWidgetItem*> entries;
        // The group can be a server, whose children are channels, or a level above, whose children
        // are servers. A child with children is expanded by one level; one without is taken as a
        // channel itself.
        if (child->childCount() > 0)
            for (int j = 0; j < child->childCount(); ++j)
                entries.push_back(child->child(j));
        else
            entries.push_back(child);
        for (QTreeWidgetItem* e : entries) {
            RelayDevItem* r = devtree::ItemRelay(e);
            if (!r || r->State == 0)
                continue;
            RequestRelayChannel(r, false);
            Sleep(5);
            ++count;
        }
    }
}

// Fills panes in order from pane 0 of grid 0 and moves to the next grid when one is full. The lock
// is held throughout because the collected pointers lead into g_lstDevInfo.
void CDeviceListDlg::AutoPlayLocalGroup()
{
    IDeviceServices* s = DeviceServices();
    const int grids = g_DispInfoSetting.MonitorMode ? std::min(s->GridCount(), 4) : 1;
    int grid = 0, pane = 0;
    QTreeWidgetItem* group = m_hCurGroupItem;
    qelm::CsLock lock(g_csDevList);
    for (int i = 0; i < group->childCount(); ++i) {
        QTreeWidgetItem* child = group->child(i);
        DeviceInfo* d = devtree::ItemDevice(child);
        if (!d)
            continue;
        if (IsMemoryHigh()) {
            ShowMsg(1424); // "Current memory usage is too large, prohibited..."
            return;
        }
        // One device without a login name or password ends the whole run; devices started before
        // it keep playing.
        if (g_DispInfoSetting.LoginType != 0 && (!d->LoginName[0] || !d->LoginPsw[0])) {
            ShowMsg(1432); // "Please add the device manager for the device..."
            return;
        }
        std::vector<DeviceInfo*> records;
        if (d->DevType == kDevTypeNvr || d->DevType == kDevTypeVideoServer) {
            // A node plays its channel or stream rows, never its own row.
            for (int j = 0; j < child->childCount(); ++j)
                if (DeviceInfo* r = devtree::ItemDevice(child->child(j)))
                    records.push_back(r);
        } else {
            if (d->DevType == kDevTypeCamera)
                qelm::CopyBounded(d->Resolution, sizeof d->Resolution, d->DefRes);
            records.push_back(d);
        }
        for (DeviceInfo* r : records) {
            bool online = false;
            // The first record with this name decides whether the row counts as online.
            for (const DeviceInfo& x : g_lstDevInfo)
                if (std::strcmp(x.DevName, r->DevName) == 0) {
                    online = x.Online != 0;
                    break;
                }
            if (!online || grid >= grids)
                continue;
            for (;;) {
                // -100 means the grid has no room; any other result uses up the pane. The same
                // record is then tried in the next grid: with two grids, a full grid 0 leads to
                // grid 1, pane 0. If that is full too, grid becomes 2 and the check above skips
                // all remaining records.
                if (s->AddWatch(grid, pane, r) != -100) {
                    ++pane;
                    break;
                }
                // This grid is full: the next one, from its first pane.
                ++grid;
                pane = 0;
                if (grid > 3)
                    return;
                if (grid >= grids)
                    break;
            }
        }
    }
}
