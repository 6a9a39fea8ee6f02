// The system settings window: its tabs by login kind, its pages, the patrol
// page refreshed on every show, and keys and the close box that only hide.
#include "settings_test_util.h"

#include "liveview/patrol_tours.h"
#include "mainwnd/empty_page.h"
#include "media/dlg_broadcast.h"
#include "ptz/config_patrol.h"
#include "res/strings.h"
#include "settings/setting_save_path.h"
#include "settings/sys_setting_dlg.h"
#include "ui/report_ctrl.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QTabBar>

namespace {

class SysSettingTest : public settest::PageTest {
protected:
    std::unique_ptr<CSysSettingDlg> Make(int loginType)
    {
        g_DispInfoSetting.LoginType = loginType;
        auto dlg = std::make_unique<CSysSettingDlg>(host.get());
        dlg->Create(CSysSettingDlg::IDD, host.get());
        return dlg;
    }
    static std::vector<std::string> TabTexts(const CSysSettingDlg& dlg)
    {
        std::vector<std::string> texts;
        for (int i = 0; i < dlg.Tabs()->count(); ++i)
            texts.push_back(dlg.Tabs()->tabText(i).toStdString());
        return texts;
    }
};

} // namespace

TEST_F(SysSettingTest, EightTabsForLocalLoginsSixForCloudOnesAndEveryPageMade)
{
    for (int loginType : {0, 1}) {
        SCOPED_TRACE(loginType);
        auto dlg = Make(loginType);
        std::vector<std::string> expected;
        for (UINT id : {1052u, 1053u, 1054u, 1055u, 1056u, 294u, 1069u, 1059u})
            expected.push_back(LoadResString(id));
        if (loginType != 0)
            expected.resize(6);
        EXPECT_EQ(TabTexts(*dlg), expected);
        EXPECT_EQ(dlg->windowTitle().toStdString(), LoadResString(1050));
        EXPECT_NE(dynamic_cast<CConfigPatrol*>(dlg->GetPage(CSysSettingDlg::kPatrol)), nullptr);
        EXPECT_NE(dynamic_cast<CDlgBroadcast*>(dlg->GetPage(CSysSettingDlg::kBroadcast)), nullptr);
        EXPECT_EQ(PageClassName(dlg->GetPage(CSysSettingDlg::kForward)), "CForwardDlg");
        EXPECT_EQ(PageClassName(dlg->GetPage(CSysSettingDlg::kJoystick)), "CKbConfig");
        for (int p = 0; p < CSysSettingDlg::kPageCount; ++p) {
            QWidget* page = dlg->GetPage(static_cast<CSysSettingDlg::Page>(p));
            ASSERT_NE(page, nullptr);
            EXPECT_EQ(page->parentWidget(), dlg.get());
            EXPECT_EQ(page->geometry().topLeft(), QPoint(10, 30));
        }
        // The patrol page offers its tours while it lives.
        EXPECT_EQ(&PatrolTours(), &static_cast<CConfigPatrol*>(dlg->GetPage(CSysSettingDlg::kPatrol))->Tours());
    }
    EXPECT_TRUE(PatrolTours().empty()); // withdrawn with the window
}

TEST_F(SysSettingTest, TabsShowTheirPageAndEveryShowRebuildsThePatrolRows)
{
    auto dlg = Make(0);
    dlg->show();
    auto* patrol = static_cast<CConfigPatrol*>(dlg->GetPage(CSysSettingDlg::kPatrol));
    dlg->Tabs()->setCurrentIndex(CSysSettingDlg::kPatrol);
    EXPECT_TRUE(patrol->isVisible());
    EXPECT_FALSE(dlg->GetPage(CSysSettingDlg::kStorage)->isVisible());

    // An unsaved row on another target goes when the window is shown again,
    // which brings the main screen's first pane back.
    auto* targets = patrol->findChild<QListWidget*>("id:1313");
    targets->setCurrentRow(5);
    EXPECT_STREQ(patrol->CurrentTarget(), "Player-6");
    patrol->PointList()->InsertItemWithImage(0, "", 1);
    dlg->hide();
    dlg->show();
    EXPECT_STREQ(patrol->CurrentTarget(), "Player-1");
    EXPECT_EQ(patrol->PointList()->GetItemCount(), 0);
}

// Enter leaves the window open; Esc hides it as the close box does, from the
// window itself and from a control of every page (each page keeps Enter and
// Esc from closing itself, but not Esc from closing the window), and an
// unsaved folder edit fares under Esc as under the close box.
TEST_F(SysSettingTest, EnterKeepsItOpenEscAndTheCloseBoxOnlyHide)
{
    RegisterSysSettingPage(); // the storage page of this folder, not a stand-in
    auto dlg = Make(0);
    quint64 stamp = 0;
    auto press = [&stamp](QWidget* to, int key) {
        // A press of its own: the input filter offers each event once.
        QKeyEvent e(QEvent::KeyPress, key, Qt::NoModifier);
        e.setTimestamp(++stamp);
        QApplication::sendEvent(to, &e);
    };
    dlg->show();
    for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
        press(dlg.get(), key);
        EXPECT_TRUE(dlg->isVisible()) << key;
        press(dlg->GetPage(CSysSettingDlg::kPatrol), key);
        EXPECT_TRUE(dlg->isVisible()) << key;
    }
    press(dlg.get(), Qt::Key_Escape);
    EXPECT_FALSE(dlg->isVisible());
    for (int t = 0; t < dlg->Tabs()->count(); ++t) {
        dlg->show();
        dlg->Tabs()->setCurrentIndex(t);
        CWnd* page = dlg->GetPage(static_cast<CSysSettingDlg::Page>(t));
        // The key goes where the focus would be: a control of the page (a
        // page standing in for one of another folder may have none).
        QWidget* control = page;
        for (QWidget* w : page->findChildren<QWidget*>())
            if (control == page && w->isVisible() && w->focusPolicy() != Qt::NoFocus)
                control = w;
        press(control, Qt::Key_Return);
        EXPECT_TRUE(dlg->isVisible()) << t;
        press(control, Qt::Key_Escape);
        EXPECT_FALSE(dlg->isVisible()) << t << " " << control->metaObject()->className();
    }
    EXPECT_NE(dlg->GetPage(CSysSettingDlg::kPatrol), nullptr); // the pages stay

    auto* storage = dynamic_cast<CSettingSavePath*>(dlg->GetPage(CSysSettingDlg::kStorage));
    ASSERT_NE(storage, nullptr);
    auto* edit = storage->GetDlgItemT<QLineEdit>(CSettingSavePath::IDC_EDIT_PATH);
    std::string after[2];
    for (int i = 0; i < 2; ++i) {
        dlg->show();
        dlg->Tabs()->setCurrentIndex(CSysSettingDlg::kStorage);
        edit->setText("/typed/not/saved");
        if (i == 0)
            dlg->close();
        else
            press(edit, Qt::Key_Escape);
        EXPECT_FALSE(dlg->isVisible()) << i;
        dlg->show();
        after[i] = edit->text().toStdString();
    }
    EXPECT_EQ(after[1], after[0]);
}
