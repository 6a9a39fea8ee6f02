// Pictures of the recording and users pages in the manager's page area of a
// 1920x1080 and a 1024x768 screen, for looking at; saved only when
// QELM2_SETTINGS_SHOTS names a folder. Without it the pages are still laid
// out and grabbed, and the places that the layout fixes are checked.
#include "settings_test_util.h"

#include "core/app_init.h"
#include "platform/monitor.h"
#include "settings/setting_record_dlg.h"
#include "settings/setting_user_info_dlg.h"

#include <QImage>

#include <algorithm>
#include <cstdlib>

namespace {

using settest::MakeDevice;

class PageShots : public settest::PageTest {
protected:
    void Save(QWidget* w, const std::string& name)
    {
        const QImage img = w->grab().toImage();
        EXPECT_FALSE(img.isNull());
        if (const char* dir = std::getenv("QELM2_SETTINGS_SHOTS"))
            img.save(QString::fromStdString(std::string(dir) + "/" + name + ".png"));
    }
};

TEST_F(PageShots, BothPagesAtTwoScreenSizes)
{
    {
        qelm::CsLock lock(g_csDevList);
        g_lstDevInfo.push_back(MakeDevice("C1", "Gate"));
        g_lstDevInfo.push_back(MakeDevice("NVR", "NVR", 4, 0));
        g_lstDevInfo.push_back(MakeDevice("NVR", "Channel-1", 4, 1));
        g_lstDevInfo.front().Online = 1;
    }
    struct Screen {
        int width, height; // screen
        int pageW, pageH;  // the manager's page area on it
    };
    const Screen screens[] = {{1920, 1080, 1650, 940}, {1024, 768, 800, 640}};
    const int savedWidth = g_nScreenWidth;
    QRect modifyPlace;
    for (const Screen& s : screens) {
        g_nScreenWidth = s.width;
        host->resize(s.pageW, s.pageH);
        host->show();

        auto* rec = new CSettingRecordDlg(host.get());
        rec->Create(CSettingRecordDlg::IDD, host.get());
        rec->MoveWindow(0, 0, s.pageW, s.pageH);
        rec->ShowWindow(SW_SHOW);
        rec->FillAllDevTree();
        QApplication::processEvents();
        // The page keeps its places whatever its size: the template's, or
        // wider where a caption needs it.
        const CRect modify = qelm::DialogUnitsToPixels(CRect(142, 362, 142 + 61, 362 + 14));
        const QRect shown = rec->GetDlgItem(CSettingRecordDlg::IDC_BTN_MODIFY)->geometry();
        EXPECT_GE(shown.x(), modify.left);
        EXPECT_EQ(shown.y(), modify.top);
        EXPECT_EQ(shown.height(), modify.Height());
        EXPECT_GE(shown.width(), std::max(modify.Width(),
                                          qelm::TextWidthNeeded(rec->GetDlgItem(CSettingRecordDlg::IDC_BTN_MODIFY))));
        if (modifyPlace.isValid()) {
            EXPECT_EQ(shown, modifyPlace);
        }
        modifyPlace = shown;
        Save(rec, "record_page_" + std::to_string(s.width) + "x" + std::to_string(s.height));
        delete rec;

        auto* users = new CSettingUserInfoDlg(host.get());
        users->Create(CSettingUserInfoDlg::IDD, host.get());
        users->MoveWindow(0, 0, s.pageW, s.pageH);
        users->ShowWindow(SW_SHOW);
        QApplication::processEvents();
        const int W = s.pageW, H = s.pageH;
        const int B = (2 * H - 110) / 4, C = (3 * H - 165) / 4;
        // The caption's edit from its usual place or after its label's text,
        // to its usual right end.
        const QRect title = users->GetDlgItem(1048)->geometry();
        EXPECT_EQ(title.y(), C + 105);
        EXPECT_EQ(title.x() + title.width(), W - 75);
        EXPECT_GE(title.x(), std::max(95, users->GetDlgItem(1354)->geometry().right() + 1));
        EXPECT_GE(users->GetDlgItem(1354)->width(), qelm::TextWidthNeeded(users->GetDlgItem(1354)));
        EXPECT_EQ(users->GetDlgItem(1352)->geometry(), QRect(W - 70, C + 105, 50, 23));
        // The rights row: wide places from a 1280-pixel screen on, a wider
        // text moving the ones after it on.
        const bool wide = s.width >= 1280;
        const QRect alarm = users->GetDlgItem(1090)->geometry();
        EXPECT_EQ(alarm.y(), B + 110);
        EXPECT_GE(alarm.x(), wide ? 470 : 320);
        EXPECT_GE(alarm.width(), wide ? 150 : 100);
        int end = 0;
        for (UINT id : {1105u, 1006u, 1011u, 1090u, 1092u, 1091u}) {
            const QRect r = users->GetDlgItem(id)->geometry();
            EXPECT_GE(r.width(), qelm::TextWidthNeeded(users->GetDlgItem(id))) << id;
            EXPECT_GT(r.x(), end) << id;
            end = r.right();
        }
        Save(users, "user_page_" + std::to_string(s.width) + "x" + std::to_string(s.height));
        delete users;
    }
    g_nScreenWidth = savedWidth;
}

} // namespace
