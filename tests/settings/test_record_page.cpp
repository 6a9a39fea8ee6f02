// The recording-plan page: the period and free-space rules, the default
// plan, Add/Modify/Delete with their checks and messages, the trees.
#include "settings_test_util.h"

#include "core/helpers.h"
#include "settings/setting_record_dlg.h"
#include "settings/setting_record_rules.h"
#include "devices/dev_tree.h"
#include "media/rec_targets.h"
#include "tests/support/scoped_env.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QTimeEdit>
#include <QTest>
#include <QTreeWidget>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>

namespace {

using settest::kStateWaitMs;
using settest::MakeDevice;
using settest::PageTest;

// The 64-bit type matters: 5 * GiB is 5368709120, which does not fit in 32 bits, and the limit
// tests below work one byte either side of such values.
constexpr std::uint64_t GiB = 1024ull * 1024ull * 1024ull;

// The row number goes into TimeDuration, so it names the form row a period came from and is not a
// length of time. Days count from 1, with 2 for Monday and 8 for every day. Times are held as
// seconds since midnight, so 08:00:00 is 28800.
RecTime Seg(int row, int day, const char* from, const char* to)
{
    return RecTime{row, day, ParseTimeOfDay(from), ParseTimeOfDay(to)};
}

// Fills in nothing but the periods, so a conflict check between two such plans can only go by day
// and time, not by name or members.
RecScheme PlanOf(std::initializer_list<RecTime> segs)
{
    RecScheme p;
    p.lstRecTime = segs;
    return p;
}

TEST(RecordPageRules, TimeConflictIsInclusiveAndDayEightMeetsEveryDay)
{
    struct Case {
        RecTime existing, candidate;
        // -1 when the two plans meet, 0 when they do not.
        int expected;
    };
    // Both bounds belong to a period. An existing end of 12:00:00 is second 43200: a candidate
    // starting at 43200 meets it, one starting at 43201 does not. The same holds at the other end,
    // where a candidate ending at 07:59:59 stays clear of a start at 08:00:00.
    const Case cases[] = {
        {Seg(1, 8, "08:00:00", "12:00:00"), Seg(1, 2, "11:00:00", "13:00:00"), -1}, // every day meets Monday
        {Seg(1, 2, "11:00:00", "13:00:00"), Seg(1, 8, "08:00:00", "12:00:00"), -1}, // either side may be 8
        {Seg(1, 8, "08:00:00", "12:00:00"), Seg(1, 2, "12:00:01", "13:00:00"), 0},
        {Seg(1, 8, "08:00:00", "12:00:00"), Seg(1, 2, "12:00:00", "13:00:00"), -1}, // touching bounds meet
        {Seg(1, 8, "08:00:00", "12:00:00"), Seg(1, 2, "06:00:00", "08:00:00"), -1},
        {Seg(1, 2, "08:00:00", "12:00:00"), Seg(1, 2, "07:00:00", "13:00:00"), -1}, // candidate covers it
        {Seg(1, 2, "08:00:00", "12:00:00"), Seg(1, 3, "08:00:00", "12:00:00"), 0},  // other day
        {Seg(1, 2, "08:00:00", "12:00:00"), Seg(1, 2, "06:00:00", "07:59:59"), 0},
    };
    for (const Case& c : cases) {
        const RecScheme a = PlanOf({c.existing}), b = PlanOf({c.candidate});
        EXPECT_EQ(CSettingRecordDlg::CheckTimeConflict(&a, &b), c.expected)
            << c.existing.DayOfWeek << " " << FormatTimeOfDay(c.existing.StartTime) << "-"
            << FormatTimeOfDay(c.existing.EndTime) << " vs " << c.candidate.DayOfWeek << " "
            << FormatTimeOfDay(c.candidate.StartTime) << "-" << FormatTimeOfDay(c.candidate.EndTime);
    }
    // Any pair of segments decides.
    const RecScheme a = PlanOf({Seg(1, 3, "01:00:00", "02:00:00"), Seg(2, 5, "10:00:00", "11:00:00")});
    // The first periods have equal hours but fall on days 3 and 4, so they do not meet. The second
    // ones share day 5, and 10:30-10:40 lies inside 10:00-11:00. Their rows are 2 and 4, so a
    // check that stopped at the first pair, or paired periods by row number, would return 0 here.
    const RecScheme b = PlanOf({Seg(1, 4, "01:00:00", "02:00:00"), Seg(4, 5, "10:30:00", "10:40:00")});
    EXPECT_EQ(CSettingRecordDlg::CheckTimeConflict(&a, &b), -1);
}

TEST(RecordPageRules, FiveWholeGibibytesOfTheFilesystemPass)
{
    struct Case {
        std::optional<std::uint64_t> freeBytes;
        bool passes;
    };
    // Free space counts in whole GiB, rounded down: 5 * GiB - 1 counts as 4 and fails, while 6 *
    // GiB - 1 counts as 5 and passes. A volume that gives no reading is treated like a full one.
    const Case cases[] = {
        {5 * GiB, true}, {5 * GiB - 1, false}, {6 * GiB - 1, true}, {0, false}, {std::nullopt, false},
    };
    for (const Case& c : cases) {
        // The hook stands in for the filesystem, so the path need not exist. It holds the loop
        // variable by reference and must not outlive the loop.
        recpage::SetVolumeFreeHook([&c](const std::string&) { return c.freeBytes; });
        EXPECT_EQ(recpage::HasFreeSpace("/any"), c.passes) << (c.freeBytes ? *c.freeBytes : 0);
    }
    // An empty hook brings back the real reading, which the rest of this test needs. It also drops
    // the reference to the finished loop's case.
    recpage::SetVolumeFreeHook({});
    // Without the seam the filesystem answers with the scheduler's figure: what
    // an unprivileged writer may use, from the nearest folder that exists.
    QTemporaryDir tmp;
    const std::string root = tmp.path().toStdString();
    // Other writers move the figure between two readings: the page's reading
    // must lie between the scheduler's readings taken before and after it.
    std::optional<std::uint64_t> before, own, after;
    // Both optionals start empty and so compare equal, which is why the first pass is let in by
    // attempt == 0. The loop ends as soon as two scheduler readings agree. After 20 restless
    // passes it keeps the last three readings, and the bounds below still apply to them.
    for (int attempt = 0; attempt < 20 && (attempt == 0 || before != after); ++attempt) {
        before = qelm::DriveFreeBytes(root);
        own = recpage::VolumeFreeBytes(root);
        after = qelm::DriveFreeBytes(root);
    }
    // Leaves the test before an empty optional is dereferenced below.
    ASSERT_TRUE(own && before && after);
    // The figure may have risen or fallen between the two scheduler readings, so the smaller one
    // is the lower bound whichever came first.
    EXPECT_GE(*own, std::min(*before, *after));
    EXPECT_LE(*own, std::max(*before, *after));
    EXPECT_TRUE(recpage::VolumeFreeBytes(root + "/not/made/yet").has_value());
    EXPECT_FALSE(recpage::VolumeFreeBytes("").has_value());
}

TEST(RecordPageRules, SameFolderMeansTheSameDirectory)
{
    QTemporaryDir tmp;
    const std::string a = tmp.path().toStdString() + "/Rec";
    // Differs from the first folder in case alone. On a case-sensitive filesystem both exist side
    // by side, which is what the EXPECT_FALSE below depends on.
    const std::string b = tmp.path().toStdString() + "/rec";
    QDir().mkpath(QString::fromStdString(a));
    QDir().mkpath(QString::fromStdString(b));
    // Gives the folder a second path whose last part has nothing in common with the first, so
    // comparing the path texts, even tidied ones, would not find them equal.
    ASSERT_EQ(symlink(a.c_str(), (tmp.path().toStdString() + "/link").c_str()), 0);
    EXPECT_TRUE(recpage::SameFolder(a, a + "/"));
    EXPECT_TRUE(recpage::SameFolder(a, tmp.path().toStdString() + "/link"));
    EXPECT_TRUE(recpage::SameFolder(a, tmp.path().toStdString() + "/./Rec"));
    EXPECT_FALSE(recpage::SameFolder(a, b)) << "two folders that differ in case are two folders";
    EXPECT_FALSE(recpage::SameFolder(a, ""));
}

TEST(RecordPageRules, DeviceItemsTextAndIcon)
{
    // The arguments are id, name, type and channel. A type 4 device on a channel shows its id
    // before its name, as several channels can share one id; a device of the default type shows
    // its name alone.
    DeviceInfo nvrChannel = MakeDevice("NVR7", "Channel-2", 4, 2);
    EXPECT_EQ(recpage::DevItemText(nvrChannel), "NVR7-Channel-2");
    EXPECT_EQ(recpage::DevItemText(MakeDevice("C1", "Gate")), "Gate");
    // Type 4 is playable by channel: channel 0 is refused here, while channel 2 of the same type
    // passes below.
    EXPECT_FALSE(recpage::IsPlayable(MakeDevice("N", "N", 4, 0)));
    EXPECT_FALSE(recpage::IsPlayable(MakeDevice("D", "D", 2)));
    EXPECT_FALSE(recpage::IsPlayable(MakeDevice("D", "D", 5)));
    EXPECT_TRUE(recpage::IsPlayable(nvrChannel));

    struct Case {
        int online, live, rec, image;
    };
    // The live and recording flags count only while Online is 1. Then the image is 3, plus 4 for
    // live and 3 for recording, so both together give 10. With Online at 0 or -1 the image is 2,
    // even when both flags are set.
    const Case cases[] = {{1, 1, 1, 10}, {1, 1, 0, 7}, {1, 0, 1, 6}, {1, 0, 0, 3}, {0, 1, 1, 2}, {-1, 0, 0, 2}};
    for (const Case& c : cases) {
        DeviceInfo d = MakeDevice("C", "C");
        d.Online = c.online;
        d.WatchFlag = c.live;
        d.RecFlag = c.rec;
        EXPECT_EQ(recpage::DevItemImage(d), c.image) << c.online << c.live << c.rec;
    }
}

// Gives each test three drive folders, a settable free-space figure per path and a page that is
// not opened until the test calls Open. A test therefore sets up devices and free space first if
// the page is to see them while opening. The helpers then work the form through the same handlers
// that the buttons call, and the tests read the result from the global lists, the file, the
// message box and the host's recorded calls.
class RecordPageTest : public PageTest {
protected:
    void SetUp() override
    {
        PageTest::SetUp();
        for (const char* name : {"D1", "D2", "D3"}) {
            // The closing slash is part of the text: the default plan's storage paths are compared
            // with these strings character by character.
            const std::string dir = m_tmp.path().toStdString() + "/" + name + "/";
            QDir().mkpath(QString::fromStdString(dir));
            drives.push_back(dir);
        }
        // The variable lists the folders separated by colons, in the order in which the default
        // plan fills its storage paths. It has to be set before Open, as the plan can be made
        // there.
        drivesEnv = std::make_unique<qelmtest::ScopedEnv>(
            "QELM2_DRIVES", (drives[0] + ":" + drives[1] + ":" + drives[2]).c_str());
        // A path takes the figure of the first listed prefix it starts with, and 100 GiB when none
        // fits. The map is looked up at each call through this, so a test may fill it at any time
        // after SetUp.
        recpage::SetVolumeFreeHook([this](const std::string& path) -> std::optional<std::uint64_t> {
            for (const auto& [prefix, bytes] : freeBytes)
                if (path.rfind(prefix, 0) == 0)
                    return bytes;
            return 100 * GiB;
        });
    }
    // The page goes first, while its parent host still exists. The hook holds this fixture and
    // must be gone before the fixture is, and the base class clears up last. A page that was not
    // opened is null, which delete accepts.
    void TearDown() override
    {
        delete page;
        page = nullptr;
        recpage::SetVolumeFreeHook({});
        drivesEnv.reset();
        PageTest::TearDown();
    }
    // Plans refer to devices by the address of their record in this list, so tests can compare a
    // plan's members with the list's own elements.
    void AddDevice(const char* id, const char* name, int type = 1, int channel = 0)
    {
        qelm::CsLock lock(g_csDevList);
        g_lstDevInfo.push_back(MakeDevice(id, name, type, channel));
    }
    // Whether a default plan comes into being depends on the moment of this call. With playable
    // devices already listed the page makes one; with an empty list it makes none, which is how
    // several tests get a page free of plans.
    void Open()
    {
        page = new CSettingRecordDlg(host.get());
        page->Create(CSettingRecordDlg::IDD, host.get());
        page->ShowWindow(SW_SHOW);
        host->show();
    }
    std::string Msg() const { return PageTest::Msg(page->MsgDlg()); }
    // Hands out the plan in the global list itself, not a copy, so a test sees what the page
    // changes in it. Null means that no plan has the name, and the tests use this to check a
    // deletion.
    RecScheme* Plan(const std::string& name)
    {
        for (RecScheme* p : g_lstRecSchemeInfo)
            if (p && p->SchemeName == name)
                return p;
        return nullptr;
    }
    QComboBox* Combo(UINT id) { return page->GetDlgItemT<QComboBox>(id); }
    // Rows count from 1. The check and day tables are indexed from 0, hence row - 1, while
    // kRowStart and kRowEnd take the row number itself. The day stored in the plan is the combo
    // index plus one: index 1 becomes day 2, Monday, and index 7 becomes day 8, every day.
    void Row(int row, int dayIndex, const char* from, const char* to)
    {
        page->GetDlgItemT<QCheckBox>(CSettingRecordDlg::kRowCheck[row - 1])->setChecked(true);
        page->GetDlgItemT<QComboBox>(CSettingRecordDlg::kRowDay[row - 1])->setCurrentIndex(dayIndex);
        page->GetDlgItemT<QTimeEdit>(CSettingRecordDlg::kRowStart(row))->setTime(QTime::fromString(from, "HH:mm:ss"));
        page->GetDlgItemT<QTimeEdit>(CSettingRecordDlg::kRowEnd(row))->setTime(QTime::fromString(to, "HH:mm:ss"));
    }
    // Unticking is enough to leave a row out of the plan. Its day and times stay in the form until
    // Row sets them again.
    void ClearRows()
    {
        for (UINT id : CSettingRecordDlg::kRowCheck)
            page->GetDlgItemT<QCheckBox>(id)->setChecked(false);
    }
    // Ticks the items of the all-devices tree whose text is listed.
    void Tick(QTreeWidget* tree, std::initializer_list<const char*> names)
    {
        // Works on the strategy tree as well. It compares the whole shown text, adds ticks without
        // clearing others, and passes over names that are not found.
        QTreeWidgetItem* root = tree->topLevelItem(0);
        for (int i = 0; i < root->childCount(); ++i)
            for (const char* n : names)
                if (root->child(i)->text(0) == n)
                    root->child(i)->setCheckState(0, Qt::Checked);
    }
    std::vector<std::string> Members(QTreeWidget* tree)
    {
        std::vector<std::string> out;
        QTreeWidgetItem* root = tree->topLevelItem(0);
        // A tree without a root gives an empty list.
        for (int i = 0; root && i < root->childCount(); ++i)
            out.push_back(root->child(i)->text(0).toStdString());
        return out;
    }
    // The strategy tree holds exactly these devices (through the move buttons).
    void SetMembers(std::initializer_list<const char*> devices)
    {
        // Ticking every child first makes the remove button empty the plan, whatever ticks were
        // there before.
        QTreeWidgetItem* root = page->SchemeTree()->topLevelItem(0);
        for (int i = 0; i < root->childCount(); ++i)
            root->child(i)->setCheckState(0, Qt::Checked);
        page->OnBnClickedBtnDelDev();
        // Tests often add devices after Open, and the all-devices tree lists them once it is
        // filled again. Without this step Tick would find no item for them.
        page->FillAllDevTree();
        Tick(page->AllDevTree(), devices);
        page->OnBnClickedBtnAddDev();
    }
    // Sets the name and the members only. Path, periods and the other fields are taken from the
    // form as it stands, so a test has to fill them in beforehand.
    void AddPlan(const char* name, std::initializer_list<const char*> devices)
    {
        page->SetDlgItemText(CSettingRecordDlg::IDC_EDIT_NAME, name);
        SetMembers(devices);
        page->OnBnClickedBtnAddScheme();
    }

    std::vector<std::string> drives;
    // Free bytes by path prefix, read by the hook from SetUp; paths not covered here have plenty.
    std::map<std::string, std::uint64_t> freeBytes;
    std::unique_ptr<qelmtest::ScopedEnv> drivesEnv;
    CSettingRecordDlg* page = nullptr;
};

TEST_F(RecordPageTest, NoDevicesNoDefaultPlan)
{
    Open();
    EXPECT_TRUE(g_lstRecSchemeInfo.empty());
    EXPECT_EQ(page->m_bDefaultSchemeCreated, 0);
    EXPECT_EQ(settest::ReadFile(m_config + "RecInfo.xml").find("RecScheme"), std::string::npos);
}

TEST_F(RecordPageTest, DefaultPlanTakesTheDrivesWithFiveGibibytesAndEveryDevice)
{
    freeBytes[drives[1]] = 5 * GiB - 1; // the second drive falls short by one byte
    freeBytes[drives[2]] = 5 * GiB;
    AddDevice("C1", "Gate");
    // This type 4 entry on channel 0 and the type 2 decoder are not playable. Of the four records,
    // two are left to become members.
    AddDevice("NVR", "NVR", 4, 0);
    AddDevice("NVR", "Channel-1", 4, 1);
    AddDevice("DEC", "Decoder", 2);
    Open();
    RecScheme* plan = Plan("Default Strategy");
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ(page->m_bDefaultSchemeCreated, 1);
    EXPECT_EQ(std::string(plan->StoragePath1), drives[0]);
    // The drive that falls short leaves no gap: the third folder moves up to the second path and
    // the third path stays empty.
    EXPECT_EQ(std::string(plan->StoragePath2), drives[2]);
    EXPECT_STREQ(plan->StoragePath3, "");
    // Compared as one list, so that a failure prints all ten values together. The first one,
    // OnOff, is 0: the plan is created switched off.
    EXPECT_EQ((std::vector<int>{plan->OnOff, plan->PreRecTime, plan->RecFileTime, plan->DetRecTime,
                                plan->StorageScheme, plan->StartType, plan->RecAudio, plan->RecStreamType,
                                plan->SaveDate, plan->ReccordType}),
              (std::vector<int>{0, 5, 1800, 60, 1, 0, 0, 1, 0, 0}));
    ASSERT_EQ(plan->lstRecTime.size(), 1u);
    const RecTime seg = plan->lstRecTime.front();
    // One period in row 1 for every day, from 0 to 23 * 3600 + 59 * 60 + 59 = 86399, the last
    // second of the day.
    EXPECT_EQ((std::vector<int>{seg.TimeDuration, seg.DayOfWeek, seg.StartTime, seg.EndTime}),
              (std::vector<int>{1, 8, 0, 86399}));
    // Members are the live records of the playable devices.
    std::vector<std::string> names;
    for (const DeviceInfo* d : plan->lstDev) {
        names.push_back(d->DevName);
        bool listed = false;
        // The comparison is by address, so the loop must take each record by reference. A copied
        // record with the same name would not count.
        for (const DeviceInfo& r : g_lstDevInfo)
            listed = listed || &r == d;
        EXPECT_TRUE(listed) << d->DevName;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Gate", "Channel-1"}));
    // The record keeps the bare name Channel-1, while the tree shows the text with the id in
    // front.
    EXPECT_EQ(Members(page->SchemeTree()), (std::vector<std::string>{"Gate", "NVR-Channel-1"}));
    // The default plan is the current one and cannot be deleted, in contrast to plans added by
    // hand, for which the button is enabled.
    EXPECT_FALSE(page->GetDlgItem(CSettingRecordDlg::IDC_BTN_DELSCHEME)->isEnabled());
    const std::string file = settest::ReadFile(m_config + "RecInfo.xml");
    EXPECT_NE(file.find("<SchemeName>Default Strategy</SchemeName>"), std::string::npos);
    EXPECT_NE(file.find("<OnOff>0</OnOff>"), std::string::npos);
    EXPECT_NE(file.find("Gate"), std::string::npos);
}

TEST_F(RecordPageTest, DevicesAddedLaterJoinOnlyAPlanMadeInThisRun)
{
    AddDevice("C1", "Gate");
    Open();
    ASSERT_EQ(page->m_bDefaultSchemeCreated, 1);
    AddDevice("C2", "Yard");
    page->AddDeviceToDefaultStrategy(g_lstDevInfo.back());
    page->AddDeviceToDefaultStrategy(g_lstDevInfo.back()); // once only
    RecScheme* plan = Plan("Default Strategy");
    ASSERT_EQ(plan->lstDev.size(), 2u);
    // The member is the listed record itself, not the one passed in as a copy.
    EXPECT_EQ(plan->lstDev.back(), &g_lstDevInfo.back());
    // Written at once: reading the file back finds the new member.
    EXPECT_NE(settest::ReadFile(m_config + "RecInfo.xml").find("Yard"), std::string::npos);

    // A second run: the plan comes from the file, the page does not own it.
    delete page;
    // Open creates a new page below, and TearDown deletes whatever page points to.
    page = nullptr;
    {
        qelm::CsLock lock(g_csDevList);
        for (RecScheme* p : g_lstRecSchemeInfo)
            delete p;
        // The plans are in a global list that outlives the page. They are freed and the list
        // emptied so that what Open finds afterwards can only have come from the file.
        g_lstRecSchemeInfo.clear();
    }
    LoadRecInfo();
    Open();
    EXPECT_EQ(page->m_bDefaultSchemeCreated, 0);
    EXPECT_EQ(page->CurrentSchemeName(), "Default Strategy");
    AddDevice("C3", "Dock");
    page->AddDeviceToDefaultStrategy(g_lstDevInfo.back());
    page->EnsureDefaultStrategy();
    // A plan found under the default name leaves the flag at 0. Dock therefore does not join it,
    // and EnsureDefaultStrategy finds the plan and makes no second one.
    EXPECT_EQ(Plan("Default Strategy")->lstDev.size(), 2u);
    EXPECT_EQ(g_lstRecSchemeInfo.size(), 1u);
}

TEST_F(RecordPageTest, AddReadsTheFormIntoAPlan)
{
    // Opened with an empty device list, so no default plan stands in the way of the one added
    // here.
    Open();
    AddDevice("C1", "Gate");
    AddDevice("C2", "Yard");
    page->SetDlgItemText(CSettingRecordDlg::IDC_EDIT_PATH1, drives[0].c_str());
    Combo(CSettingRecordDlg::IDC_COMBO_FILETIME)->setCurrentIndex(5);
    Combo(CSettingRecordDlg::IDC_COMBO_ONOFF)->setCurrentIndex(1);
    page->CheckDlgButton(CSettingRecordDlg::IDC_CHECK_AUDIO, 1);
    ClearRows();
    Row(2, 7, "08:00:00", "12:00:00");
    Row(5, 1, "10:00:00", "10:00:00"); // start equal to end is accepted
    // Drops the calls made so far, so that the list checked below holds those of this Add alone.
    host->calls.clear();
    page->SetDlgItemText(CSettingRecordDlg::IDC_EDIT_NAME, "Night");
    SetMembers({"Gate", "Yard"});
    // Add takes every device of the strategy tree, ticked or not.
    page->SchemeTree()->topLevelItem(0)->child(0)->setCheckState(0, Qt::Unchecked);
    page->OnBnClickedBtnAddScheme();
    EXPECT_EQ(Msg(), "Add record strategy success!");
    RecScheme* plan = Plan("Night");
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ((std::vector<int>{plan->OnOff, plan->RecFileTime, plan->RecAudio, plan->SaveDate, plan->RecStreamType}),
              (std::vector<int>{1, 3600, 1, 0, 1}));
    std::vector<std::vector<int>> segs;
    for (const RecTime& t : plan->lstRecTime)
        segs.push_back({t.TimeDuration, t.DayOfWeek, t.StartTime, t.EndTime});
    // The rows keep their own numbers, 2 and 5, and are not renumbered to 1 and 2. Unticked rows
    // leave no entry.
    EXPECT_EQ(segs, (std::vector<std::vector<int>>{{2, 8, 8 * 3600, 12 * 3600}, {5, 2, 36000, 36000}}));
    std::vector<std::string> members;
    for (const DeviceInfo* d : plan->lstDev)
        members.push_back(d->DevName);
    EXPECT_EQ(members, (std::vector<std::string>{"Gate", "Yard"}));
    EXPECT_EQ(page->CurrentSchemeName(), "Night");
    EXPECT_EQ(host->calls, (std::vector<std::string>{"ReloadRecSchemeTree"}));
    EXPECT_NE(settest::ReadFile(m_config + "RecInfo.xml").find("<SchemeName>Night</SchemeName>"), std::string::npos);
}

TEST_F(RecordPageTest, AddAndModifyRefusalsLeaveFileAndListAlone)
{
    Open();
    AddDevice("C1", "Gate");
    page->SetDlgItemText(CSettingRecordDlg::IDC_EDIT_PATH1, drives[0].c_str());
    ClearRows();
    Row(1, 7, "08:00:00", "12:00:00");
    AddPlan("Morning", {"Gate"});
    ASSERT_EQ(Msg(), "Add record strategy success!");
    RecScheme* morning = Plan("Morning");
    ASSERT_NE(morning, nullptr);
    // Spare has the same periods as Morning, since the form was not changed, and is still
    // accepted: periods clash only through a device that both plans contain, and Spare has none.
    AddPlan("Spare", {});
    ASSERT_NE(Plan("Spare"), nullptr);
    {
        // The page opened without devices and made no default plan, so one is put in by hand for
        // the last case. From here on the list holds the pointer.
        auto* builtin = new RecScheme;
        std::strcpy(builtin->SchemeName, "Default Strategy");
        builtin->lstRecTime.push_back(Seg(1, 8, "00:00:00", "23:59:59"));
        qelm::CsLock lock(g_csDevList);
        g_lstRecSchemeInfo.push_back(builtin);
    }
    // Brings the file level with the list, so a later difference in the file can only come from
    // the act being tested.
    SaveRecInfo();

    struct Case {
        const char* text;
        std::function<void()> act;
    };
    // Starts each case from Morning's valid form with Gate as member and then changes the name, so
    // that only the field the case alters can be refused. The detection time is put back to 60
    // because some cases leave a bad one behind.
    auto form = [&](const char* name) {
        page->ShowScheme(morning);
        page->SetDlgItemText(CSettingRecordDlg::IDC_EDIT_NAME, name);
        page->SetDlgItemText(CSettingRecordDlg::IDC_EDIT_DETTIME, "60");
    };
    const Case cases[] = {
        {"Please input strategy name to be added!", [&] { form(""); page->OnBnClickedBtnAddScheme(); }},
        // 200 characters fit the edit; their bytes do not fit the record.
        {"The text is too long, please enter again!", [&] {
             // Each of these characters takes three bytes in UTF-8, so the name is 600 bytes long.
             // The temporary strings live until the call to form has returned, which keeps the
             // pointer valid.
             form(QString(200, QChar(0x591C)).toStdString().c_str());
             page->OnBnClickedBtnAddScheme();
         }},
        {"The strategy name already exist!", [&] { form("Morning"); page->OnBnClickedBtnAddScheme(); }},
        {"Please input storage path!", [&] {
             // A name that no plan has gets past the check for duplicates, so the empty path is
             // what stops the Add.
             form("Other");
             page->SetDlgItemText(CSettingRecordDlg::IDC_EDIT_PATH1, "");
             page->OnBnClickedBtnAddScheme();
         }},
        {"Motion detect record time out of range!", [&] {
             form("Other");
             page->SetDlgItemText(CSettingRecordDlg::IDC_EDIT_DETTIME, "9");
             page->OnBnClickedBtnAddScheme();
         }},
        {"Motion detect record time out of range!", [&] {
             form("Other");
             // Text that is no number is refused with the same message as a number out of range.
             page->SetDlgItemText(CSettingRecordDlg::IDC_EDIT_DETTIME, "abc");
             page->OnBnClickedBtnAddScheme();
         }},
        {"Please set the record time!", [&] { form("Other"); ClearRows(); page->OnBnClickedBtnAddScheme(); }},
        {"Time span3:Wrong record time!", [&] {
             form("Other");
             // Row 3 ends one second before it starts, at 35999 against 36000. Row 1 is still
             // valid from Morning, so one bad row is enough, and the message names it. Equal
             // bounds would pass.
             Row(3, 0, "10:00:00", "09:59:59");
             page->OnBnClickedBtnAddScheme();
         }},
        // The same device in a plan whose periods meet Morning's.
        {"Gate Record time conflict!", [&] {
             form("Evening");
             ClearRows();
             // Index 1 is Monday, 11:00 to 13:00. Morning runs every day from 8:00 to 12:00, so
             // the two share an hour on the same device, and the message begins with that device's
             // name.
             Row(1, 1, "11:00:00", "13:00:00");
             page->OnBnClickedBtnAddScheme();
         }},
        {"Please input strategy name to be modified!", [&] { form(""); page->OnBnClickedBtnModify(); }},
        {"The stratgy name already exist!", [&] { form("Spare"); page->OnBnClickedBtnModify(); }},
        {"Please input storage path", [&] {
             // Modify's messages for path and detection time lack the exclamation mark that Add's
             // have, so the table spells out each text.
             form("Morning");
             page->SetDlgItemText(CSettingRecordDlg::IDC_EDIT_PATH1, "");
             page->OnBnClickedBtnModify();
         }},
        {"Motion detect record time out of range", [&] {
             form("Morning");
             page->SetDlgItemText(CSettingRecordDlg::IDC_EDIT_DETTIME, "601");
             page->OnBnClickedBtnModify();
         }},
        {"Not allowed to modify default strategy name!", [&] {
             // Shows the default plan instead of calling form, because the refusal depends on
             // which plan is being changed.
             page->ShowScheme(Plan("Default Strategy"));
             page->SetDlgItemText(CSettingRecordDlg::IDC_EDIT_NAME, "Default");
             page->OnBnClickedBtnModify();
         }},
    };
    for (const Case& c : cases) {
        const std::string file = settest::ReadFile(m_config + "RecInfo.xml");
        const size_t plans = g_lstRecSchemeInfo.size();
        // Neighbouring cases can expect the same text, so the old message is put away first;
        // otherwise it could pass for the new one.
        HideMsg(page->MsgDlg());
        c.act();
        EXPECT_EQ(Msg(), c.text);
        EXPECT_EQ(settest::ReadFile(m_config + "RecInfo.xml"), file) << c.text;
        EXPECT_EQ(g_lstRecSchemeInfo.size(), plans) << c.text;
    }
    // The refused forms held other rows and times, and none of them reached the plan.
    EXPECT_EQ(morning->lstRecTime.size(), 1u);
}

TEST_F(RecordPageTest, DeleteKeepsTheFormOnTheDeletedPlanByName)
{
    Open();
    AddDevice("C1", "Gate");
    page->SetDlgItemText(CSettingRecordDlg::IDC_EDIT_PATH1, drives[0].c_str());
    ClearRows();
    Row(1, 1, "01:00:00", "02:00:00");
    AddPlan("Short", {"Gate"});
    ASSERT_NE(Plan("Short"), nullptr);
    EXPECT_TRUE(page->GetDlgItem(CSettingRecordDlg::IDC_BTN_DELSCHEME)->isEnabled());

    page->OnBnClickedBtnDelScheme();
    EXPECT_EQ(Msg(), "Remove record strategy success!");
    EXPECT_EQ(Plan("Short"), nullptr);
    EXPECT_EQ(settest::ReadFile(m_config + "RecInfo.xml").find("Short"), std::string::npos);
    const std::string file = settest::ReadFile(m_config + "RecInfo.xml");

    HideMsg(page->MsgDlg());
    // The form still carries the name Short. Modify looks the plan up by that name, finds none and
    // leaves the file as it was.
    page->OnBnClickedBtnModify();
    EXPECT_EQ(Msg(), "The record strategy to be modified not exist!");
    EXPECT_EQ(settest::ReadFile(m_config + "RecInfo.xml"), file);
    HideMsg(page->MsgDlg());
    // Deleting a plan that is already gone also reports success, and the list stays empty.
    page->OnBnClickedBtnDelScheme();
    EXPECT_EQ(Msg(), "Remove record strategy success!");
    EXPECT_TRUE(g_lstRecSchemeInfo.empty());
}

TEST_F(RecordPageTest, ModifyLeavesAnotherPlansRecordingAlone)
{
    Open();
    AddDevice("C1", "Gate");
    AddDevice("C2", "Yard");
    page->SetDlgItemText(CSettingRecordDlg::IDC_EDIT_PATH1, drives[0].c_str());
    ClearRows();
    Row(1, 1, "01:00:00", "02:00:00");
    AddPlan("Short", {"Gate", "Yard"});
    ASSERT_NE(Plan("Short"), nullptr);
    // Gate records for another plan, Yard for this one.
    DeviceInfo& gate = g_lstDevInfo.front();
    // A reference into the global list, so the checks after each button read the very record that
    // the page changes.
    DeviceInfo& yard = g_lstDevInfo.back();
    // Both devices are members of Short, but a recording belongs to the plan named in
    // RecSchemeName. Membership alone must not be enough for Modify to stop it.
    gate.RecFlag = 1;
    gate.RecTimeDuration = 1;
    std::strcpy(gate.RecSchemeName, "Other");
    yard.RecFlag = 1;
    yard.RecTimeDuration = 1;
    yard.MotionAlarmType = 1;
    std::strcpy(yard.RecSchemeName, "Short");

    // Loads the plan into the form, so that Modify writes back the same values and the stopped
    // recording is its one visible effect here.
    page->ShowScheme(Plan("Short"));
    page->OnBnClickedBtnModify();
    EXPECT_EQ(Msg(), "Modify record strategy success!");
    EXPECT_EQ(gate.RecFlag, 1);
    EXPECT_STREQ(gate.RecSchemeName, "Other");
    EXPECT_EQ(yard.RecFlag, 0);
    EXPECT_EQ(yard.MotionAlarmType, 0);
    EXPECT_STREQ(yard.RecSchemeName, "");

    // Modify has just cleared these fields. They are set again so that Delete also meets one
    // recording of its own plan and one of another.
    yard.RecFlag = 1;
    std::strcpy(yard.RecSchemeName, "Short");
    page->OnBnClickedBtnDelScheme();
    EXPECT_EQ(gate.RecFlag, 1);
    EXPECT_STREQ(gate.RecSchemeName, "Other");
}

TEST_F(RecordPageTest, ModifyOfTheDefaultPlanSetsTheRecordButtons)
{
    AddDevice("C1", "Gate");
    Open();
    host->calls.clear();
    Combo(CSettingRecordDlg::IDC_COMBO_ONOFF)->setCurrentIndex(1);
    page->OnBnClickedBtnModify();
    EXPECT_EQ(Msg(), "Modify record strategy success!");
    EXPECT_EQ(Plan("Default Strategy")->OnOff, 1);
    // The host logs its calls in order, so this checks the sequence as well as the calls: the
    // buttons change first and the plan tree is reloaded last.
    EXPECT_EQ(host->calls, (std::vector<std::string>{"Caption 253", "Skin 330 0", "ReloadRecSchemeTree"}));
    EXPECT_NE(settest::ReadFile(m_config + "RecInfo.xml").find("<OnOff>1</OnOff>"), std::string::npos);

    host->calls.clear();
    Combo(CSettingRecordDlg::IDC_COMBO_ONOFF)->setCurrentIndex(0);
    page->OnBnClickedBtnModify();
    // Switching off takes more steps than switching on: ClearDefaultRecordFlag comes between two
    // settings of the same skin.
    EXPECT_EQ(host->calls, (std::vector<std::string>{"Caption 252", "Skin 331 0", "ClearDefaultRecordFlag",
                                                     "Skin 331 318", "ReloadRecSchemeTree"}));
}

TEST_F(RecordPageTest, MoveButtonsAndTreeClicks)
{
    AddDevice("C1", "Gate");
    AddDevice("C2", "Yard");
    AddDevice("C3", "Dock");
    Open();
    page->FillAllDevTree();
    QTreeWidget* all = page->AllDevTree();
    QTreeWidget* plan = page->SchemeTree();
    EXPECT_EQ(Members(plan), (std::vector<std::string>{"Gate", "Yard", "Dock"})) << "the default plan shows";

    // Remove only the ticked member; Add only the ticked device, once.
    Tick(plan, {"Yard"});
    page->OnBnClickedBtnDelDev();
    EXPECT_EQ(Members(plan), (std::vector<std::string>{"Gate", "Dock"}));
    // Gate is a member already, so ticking it adds nothing, and Yard joins at the end, not in its
    // former place.
    Tick(all, {"Yard", "Gate"});
    page->OnBnClickedBtnAddDev();
    EXPECT_EQ(Members(plan), (std::vector<std::string>{"Gate", "Dock", "Yard"}));

    // A click on a parent sets its children to the opposite of its box.
    QTreeWidgetItem* root = all->topLevelItem(0);
    page->OnNMClickTree(all, root, false);
    for (int i = 0; i < root->childCount(); ++i)
        EXPECT_EQ(root->child(i)->checkState(0), Qt::Checked);
    // The last argument tells a click on the box from one on the text. With true the children are
    // cleared, where false ticked them.
    page->OnNMClickTree(all, root, true);
    for (int i = 0; i < root->childCount(); ++i)
        EXPECT_EQ(root->child(i)->checkState(0), Qt::Unchecked);
}

// The page's channel list: a clear box on every item, opened, the root
// current, as the device tree's channel list leaves it.
TEST_F(RecordPageTest, ChannelListHasBoxesAndStaysOpen)
{
    AddDevice("C1", "Gate");
    AddDevice("C2", "Yard");
    Open();
    QTreeWidget* all = page->AllDevTree();
    ASSERT_EQ(all->topLevelItemCount(), 1);
    QTreeWidgetItem* root = all->topLevelItem(0);
    // Stops here if a child is missing, as the loop below uses both without a check.
    ASSERT_EQ(root->childCount(), 2);
    EXPECT_TRUE(root->isExpanded());
    EXPECT_EQ(all->currentItem(), root);
    for (QTreeWidgetItem* item : {root, root->child(0), root->child(1)}) {
        EXPECT_TRUE(item->flags() & Qt::ItemIsUserCheckable) << item->text(0).toStdString();
        EXPECT_EQ(item->checkState(0), Qt::Unchecked) << item->text(0).toStdString();
    }
}

// A mouse click on the root's text (not its box) ticks its children, as the
// box of the root was clear when the click came.
TEST_F(RecordPageTest, MouseClickOnAParentSetsItsChildren)
{
    AddDevice("C1", "Gate");
    AddDevice("C2", "Yard");
    Open();
    // The tree needs a real size and a finished layout before visualItemRect can tell where the
    // root is drawn.
    page->resize(1200, 800);
    QApplication::processEvents();
    QTreeWidget* tree = page->SchemeTree();
    QTreeWidgetItem* root = tree->topLevelItem(0);
    const QRect text = tree->visualItemRect(root);
    // The point lies 4 pixels inside the right edge of the item, away from the box at its left.
    // The rectangle is in viewport coordinates, so the click goes to the viewport and not to the
    // tree.
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, QPoint(text.right() - 4, text.center().y()));
    EXPECT_EQ(root->checkState(0), Qt::Unchecked);
    for (int i = 0; i < root->childCount(); ++i)
        EXPECT_EQ(root->child(i)->checkState(0), Qt::Checked) << i;
    EXPECT_EQ(tree->currentItem(), root);
}

// After Modify the page refreshes its icons once, so the stopped recording
// shows; the refresh message itself re-reads the live records.
TEST_F(RecordPageTest, ModifyRefreshesTheIconsOfStoppedRecordings)
{
    AddDevice("C1", "Gate");
    g_lstDevInfo.front().Online = 1;
    g_lstDevInfo.front().RecFlag = 1;
    // The name has to be that of the plan being modified, or Modify would leave the recording
    // running. It is set before Open, so that the page shows the recording icon, 6, from the
    // start.
    std::strcpy(g_lstDevInfo.front().RecSchemeName, "Default Strategy");
    Open();
    QTreeWidgetItem* item = page->SchemeTree()->topLevelItem(0)->child(0);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(devtree::GetItemImage(item), 6);
    page->OnBnClickedBtnModify();
    EXPECT_EQ(g_lstDevInfo.front().RecFlag, 0);
    // The icon changes a little after Modify returns, so the test waits for it: 3 is online with
    // neither live view nor recording. The item pointer is used throughout, so the refresh must
    // change the item in place.
    EXPECT_TRUE(settest::WaitUntil([&] { return devtree::GetItemImage(item) == 3; }, kStateWaitMs));

    g_lstDevInfo.front().WatchFlag = 1;
    // Changing the record alone does not touch the tree. SendMessage returns after the message has
    // been handled, so the icon can be read at once: 3 + 4 for live gives 7.
    page->SendMessage(WM_RECPAGE_REFRESH, 0, 0);
    EXPECT_EQ(devtree::GetItemImage(item), 7);
}

TEST_F(RecordPageTest, StartTypeReactions)
{
    Open();
    auto* type = Combo(CSettingRecordDlg::IDC_COMBO_STARTTYPE);
    auto* pre = Combo(CSettingRecordDlg::IDC_COMBO_PRETIME);
    auto* back = Combo(CSettingRecordDlg::IDC_COMBO_RECTYPE);
    // Starts from 1, so that the reset to 0 by start type 2 can be seen.
    back->setCurrentIndex(1);
    type->setCurrentIndex(2);
    page->OnCbnSelchangeStartType();
    EXPECT_EQ(page->GetDlgItemText(CSettingRecordDlg::IDC_STATIC_DETTIME), "I0 recording duration:");
    EXPECT_EQ(pre->currentText(), "10");
    EXPECT_TRUE(pre->isEnabled());
    EXPECT_EQ(back->currentIndex(), 0);
    EXPECT_FALSE(back->isEnabled());
    EXPECT_TRUE(page->GetDlgItem(CSettingRecordDlg::IDC_EDIT_DETTIME)->isEnabled());
    EXPECT_FALSE(Combo(CSettingRecordDlg::IDC_COMBO_FILETIME)->isEnabled());
    type->setCurrentIndex(1);
    page->OnCbnSelchangeStartType();
    EXPECT_EQ(page->GetDlgItemText(CSettingRecordDlg::IDC_STATIC_DETTIME), "Detect record time:");
    type->setCurrentIndex(0);
    page->OnCbnSelchangeStartType();
    EXPECT_FALSE(pre->isEnabled());
    EXPECT_EQ(pre->currentText(), "10") << "kept, and stored by Add and Modify";
    EXPECT_TRUE(back->isEnabled());
    EXPECT_TRUE(Combo(CSettingRecordDlg::IDC_COMBO_FILETIME)->isEnabled());
}

TEST_F(RecordPageTest, BrowseChecksSpaceAndFolderIdentity)
{
    Open();
    const std::string small = m_tmp.path().toStdString() + "/small";
    const std::string other = m_tmp.path().toStdString() + "/d1case";
    QDir().mkpath(QString::fromStdString(small));
    QDir().mkpath(QString::fromStdString(other));
    freeBytes[small] = 5 * GiB - 1;
    std::optional<std::string> choice;
    // The chooser returns whatever choice holds at the time of the click, as it keeps a reference.
    // An empty value stands for a cancelled dialog.
    page->SetFolderChooser([&choice](CSettingRecordDlg*) { return choice; });

    choice = drives[0];
    page->OnBnClickedBtnBrowse1();
    EXPECT_EQ(page->GetDlgItemText(CSettingRecordDlg::IDC_EDIT_PATH1), drives[0]);
    // Another text for the same folder is the same folder.
    choice = drives[0] + "../D1";
    page->OnBnClickedBtnBrowse2();
    EXPECT_EQ(Msg(), "The storage path exist, please select again!");
    EXPECT_EQ(page->GetDlgItemText(CSettingRecordDlg::IDC_EDIT_PATH2), "");
    // A folder whose name differs only in case is another folder.
    const std::string upper = m_tmp.path().toStdString() + "/d1";
    QDir().mkpath(QString::fromStdString(upper));
    choice = upper;
    page->OnBnClickedBtnBrowse2();
    EXPECT_EQ(page->GetDlgItemText(CSettingRecordDlg::IDC_EDIT_PATH2), upper);
    // Too little space: the old path stays.
    HideMsg(page->MsgDlg());
    choice = small;
    page->OnBnClickedBtnBrowse2();
    EXPECT_EQ(Msg(), "The storage space less than 5G, please check!");
    EXPECT_EQ(page->GetDlgItemText(CSettingRecordDlg::IDC_EDIT_PATH2), upper);
    // A path longer than the plan holds is refused, never cut.
    HideMsg(page->MsgDlg());
    // The folder does not exist, but the hook reports 100 GiB for it, so space cannot be the
    // reason for the refusal. The text is 1601 characters long.
    choice = "/" + std::string(1600, 'a');
    page->OnBnClickedBtnBrowse2();
    EXPECT_EQ(Msg(), "The text is too long, please enter again!");
    EXPECT_EQ(page->GetDlgItemText(CSettingRecordDlg::IDC_EDIT_PATH2), upper);
    // Cancelled: the path is cleared.
    choice.reset();
    page->OnBnClickedBtnBrowse2();
    EXPECT_EQ(page->GetDlgItemText(CSettingRecordDlg::IDC_EDIT_PATH2), "");
}

TEST_F(RecordPageTest, CloudLoginRecordsTheSubStream)
{
    // Set before Open, because the default plan made there takes its stream type from the login: 0
    // here, against 1 in the ordinary case above.
    g_DispInfoSetting.LoginType = 1;
    AddDevice("C1", "Gate");
    Open();
    EXPECT_EQ(Plan("Default Strategy")->RecStreamType, 0);
    auto* stream = Combo(CSettingRecordDlg::IDC_COMBO_STREAM);
    EXPECT_FALSE(stream->isEnabled());
    // Code can still change the index of a disabled combo. Modify stores 0 all the same, so the
    // login type decides and not the combo.
    stream->setCurrentIndex(1);
    page->OnBnClickedBtnModify();
    EXPECT_EQ(Plan("Default Strategy")->RecStreamType, 0);
}

} // namespace
