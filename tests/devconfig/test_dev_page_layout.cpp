// The device page's layout in both languages, on the widths the main window
// gives it: every text (a combo box's every choice) whole, no control over
// another, none past the frame, no frame past the page.
#include "devcfg_host.h"
#include "platform/wnd.h"
#include "ui/gdip_button.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>

namespace {

using devcfgtest::PageTest;
using Dlg = CSettingDevInfoDlg;

using LayoutTest = PageTest;

// The controls a user sees and reads: the frames hold the others, the list
// fills the space below them, the anchor label is a placeholder.
std::vector<QWidget*> ShownControls(CSettingDevInfoDlg* page)
{
    std::vector<QWidget*> shown;
    for (QWidget* w : page->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        const UINT id = qelm::ControlId(w);
        if (id && !w->isHidden() && id != Dlg::IDC_FRAME_TOP && id != Dlg::IDC_FRAME_BOTTOM &&
            id != Dlg::IDC_LIST_RESULT && id != Dlg::IDC_STATIC_CFGINFO)
            shown.push_back(w);
    }
    return shown;
}

void ExpectLaidOutWhole(CSettingDevInfoDlg* page)
{
    const std::vector<QWidget*> shown = ShownControls(page);
    ASSERT_GT(shown.size(), 40u);
    for (QWidget* w : shown) {
        SCOPED_TRACE(std::to_string(qelm::ControlId(w)) + " " + qelm::ControlText(w));
        EXPECT_GE(w->width(), qelm::TextWidthNeeded(w));
        // Every choice of a combo box whole once chosen (the group box holds the operator's own names).
        if (auto* c = qobject_cast<QComboBox*>(w); c && qelm::ControlId(w) != Dlg::IDC_COMBO_GROUP)
            EXPECT_GE(w->width(), qelm::ComboWidthNeeded(c)) << "a choice cut once chosen";
        EXPECT_LE(w->geometry().right(), page->width() - 7) << "past the frame";
        for (QWidget* other : shown) {
            if (other != w && qelm::ControlId(other) < qelm::ControlId(w)) {
                EXPECT_FALSE(w->geometry().intersects(other->geometry()))
                    << "over " << qelm::ControlId(other) << " " << qelm::ControlText(other);
            }
        }
    }
    // The frames inside the page, the result list inside the lower frame.
    for (UINT id : {Dlg::IDC_FRAME_TOP, Dlg::IDC_FRAME_BOTTOM})
        EXPECT_TRUE(page->rect().contains(page->GetDlgItem(id)->geometry())) << id << " past the page";
    EXPECT_TRUE(page->GetDlgItem(Dlg::IDC_FRAME_BOTTOM)->geometry().contains(
        page->GetDlgItem(Dlg::IDC_LIST_RESULT)->geometry()));
    // The search button's captions while a search runs and after it fit too.
    QWidget* search = page->GetDlgItem(Dlg::IDC_BTN_SEARCH);
    for (unsigned caption : {616u, 626u})
        EXPECT_GE(search->width(), qelm::TextWidthNeeded(search, QString::fromStdString(LoadResString(caption))));
}

TEST_F(LayoutTest, EveryTextWholeAndNothingOverlapsInBothLanguages)
{
    // The page's size on a 1024x768 and a 1920x1080 screen, and the test host's.
    const QSize sizes[] = {{779, 630}, {1677, 930}, {791, 718}};
    for (ResLanguage language : {ResLanguage::English, ResLanguage::Chinese}) {
        SetBuiltinLanguage(language);
        auto* shown = new CSettingDevInfoDlg(host.get());
        shown->Create(CSettingDevInfoDlg::IDD, host.get());
        shown->ShowWindow(SW_SHOW);
        for (const QSize& size : sizes) {
            SCOPED_TRACE((language == ResLanguage::English ? "English " : "Chinese ") +
                         std::to_string(size.width()));
            shown->MoveWindow(0, 0, size.width(), size.height());
            QApplication::processEvents();
            ExpectLaidOutWhole(shown);
        }
        delete shown;
    }
    SetBuiltinLanguage(ResLanguage::English);
}

TEST_F(LayoutTest, ChineseKeepsTheUsualPlaces)
{
    // The layout's own places where the captions fit them.
    SetBuiltinLanguage(ResLanguage::Chinese);
    auto* shown = new CSettingDevInfoDlg(host.get());
    shown->Create(CSettingDevInfoDlg::IDD, host.get());
    shown->ShowWindow(SW_SHOW);
    shown->MoveWindow(0, 0, 791, 718);
    QApplication::processEvents();
    struct Case {
        UINT id;
        int x, w;
    };
    const Case cases[] = {{Dlg::IDC_EDIT_ADDR, 135, 150},      {Dlg::IDC_EDIT_VIDEOPORT, 360, 150},
                          {Dlg::IDC_EDIT_PTZPORT, 615, 150},   {Dlg::IDC_BTN_GROUP_ADD, 297, 77},
                          {Dlg::IDC_BTN_AUTO_GAIN, 455, 77},   {Dlg::IDC_BTN_BATCH_ADD, 791 - 20 - 77, 77}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(shown->GetDlgItem(c.id)->x(), c.x);
        EXPECT_EQ(shown->GetDlgItem(c.id)->width(), c.w);
    }
    delete shown;
    SetBuiltinLanguage(ResLanguage::English);
}

} // namespace
