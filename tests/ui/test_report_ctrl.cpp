// Report list: column layout grammar, value-aware sorting, check-box modes,
// colours, row states and the in-place editor.
#include "ui/report_compare.h"
#include "ui/report_ctrl.h"
#include "ui_test_util.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTest>

namespace {

using qelm::report::CompareCellTexts;
using qelm::report::ParseDateTime;
using qelm::report::ParseDecimal;
using qelm::report::ParseHex32;

// The whole text has to be a number: leading blanks, a sign and 0x are accepted, a trailing blank
// is not, and 0x needs a digit after it. A minus wraps around in 32 bits, so -0x10 is 0xFFFFFFF0.
// Values beyond 32 bits stop at 0xFFFFFFFF, with a minus too.
TEST(ReportCompare, HexadecimalReadsAs32BitStrtoul)
{
    struct Case {
        const char* text;
        bool ok;
        DWORD value;
    };
    const Case cases[] = {
        {"9", true, 9},         {"A", true, 10},          {"10", true, 16},         {"b", true, 11},
        {"B", true, 11},        {"-1", true, 0xFFFFFFFF}, {"-0x10", true, 0xFFFFFFF0}, {"+1f", true, 0x1F},
        {" 1f", true, 0x1F},    {"0x1F", true, 0x1F},     {"0X0", true, 0},         {"FFFFFFFF", true, 0xFFFFFFFF},
        {"100000000", true, 0xFFFFFFFF}, {"-100000000", true, 0xFFFFFFFF},
        {"", false, 0},         {"0x", false, 0},         {"0xg", false, 0},        {"1f ", false, 0},
        {"-", false, 0},        {"g", false, 0},          {"1.5", false, 0},        {"12%", false, 0},
    };
    for (const Case& c : cases) {
        // A value that no case expects, so a parser that returns true without storing anything is
        // noticed.
        DWORD v = 12345;
        EXPECT_EQ(ParseHex32(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

// strtod alone would also take nan, inf and hexadecimal floats; these must be refused so that such
// cells sort as text. One percent sign at the end is dropped without dividing, so 10% is 10. A
// number too large is accepted as HUGE_VAL.
TEST(ReportCompare, DecimalAcceptsOnlyPlainFormsAndOnePercent)
{
    struct Case {
        const char* text;
        bool ok;
        double value;
    };
    const Case cases[] = {
        {"1.5", true, 1.5},   {"10%", true, 10},   {" -2.5e1", true, -25}, {".5", true, 0.5}, {"5.", true, 5},
        {"+3", true, 3},      {"1e5%", true, 1e5}, {"0", true, 0},
        {"10%%", false, 0},   {"%", false, 0},     {".", false, 0},     {"nan", false, 0}, {"inf", false, 0},
        {"-infinity", false, 0}, {"0x1p3", false, 0}, {"1e", false, 0}, {"1.5 ", false, 0}, {"1,5", false, 0},
        {"", false, 0},       {"1e400", true, HUGE_VAL},
    };
    for (const Case& c : cases) {
        double v = -7;
        EXPECT_EQ(ParseDecimal(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

// Results are compared as differences in seconds, so the test does not depend on where the count
// starts. A date alone means midnight: 8:05 on the same day is 8 * 3600 + 5 * 60 = 29100 later.
TEST(ReportCompare, DateTimesInNumericForms)
{
    double a = 0, b = 0;
    ASSERT_TRUE(ParseDateTime("2024-01-05", a));
    ASSERT_TRUE(ParseDateTime("2024-01-05 00:00:01", b));
    EXPECT_EQ(b - a, 1);
    ASSERT_TRUE(ParseDateTime("2024/1/5  8:05", b));
    EXPECT_EQ(b - a, 8 * 3600 + 5 * 60);
    // Noon is the special case of the 12-hour form: adding 12 for PM here would give 24:30.
    ASSERT_TRUE(ParseDateTime("12:30 PM", a));
    ASSERT_TRUE(ParseDateTime("12:30:00", b));
    EXPECT_EQ(a, b);
    // Addresses and plain decimals have to fail as dates, or their columns would sort by time.
    // Month 13, hour 25, minute 60 and text after the date are refused, not carried over.
    for (const char* bad : {"2024-13-01", "192.168.1.10", "1.5", "25:00", "2024-01-05 x", "12:60", "", "A"}) {
        double v = 0;
        EXPECT_FALSE(ParseDateTime(bad, v)) << bad;
    }
}

// Both texts have to fit a rule before it applies: xyz against 9 falls through to a text
// comparison although 9 alone is a number. Hexadecimal goes first, which is why abc counts as
// 0xABC. As text, 10:00:00 would come before 9:59:59; as times it comes after.
TEST(ReportCompare, FirstRuleBothTextsSatisfyDecides)
{
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    const Case cases[] = {
        {"9", "A", -1},          // hex 9 < 10
        {"A", "10", -1},         // hex 10 < 16
        {"b", "B", 0},           // both hex 11
        {"1.5", "10%", -1},      // decimals
        {"10%", "9.5", 1},
        {"-1", "5", 1},          // -1 is 0xFFFFFFFF
        {"x", "X", 1},           // 'X' < 'x' by character code
        {"abc", "9", 1},         // both hex: 0xABC > 9
        {"xyz", "9", 1},         // text: '9' < 'x'
        {"2023-12-31 23:59:59", "2024-01-01", -1},
        {"10:00:00", "9:59:59", 1},
        {"", "0", -1},           // an empty text is never a number
        {"1.5", "1.5", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CompareCellTexts(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        // The swapped pair must give the opposite sign, since a sort with a comparison that
        // contradicts itself has no defined order.
        EXPECT_EQ(CompareCellTexts(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
}

// A list on a parent that records its messages. It starts without columns, so each test sets a
// layout before it fills rows.
class ReportCtrlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        list = new CReportCtrl(&parent);
        list->setGeometry(0, 0, 600, 300);
        qelm::SetControlId(list, 1239);
        parent.show();
    }
    // Appends one row per text and keeps the rows already there. For a column other than 0, column
    // 0 stays empty.
    void Fill(const std::vector<std::string>& texts, int col = 0)
    {
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const int row = list->InsertItem(list->GetItemCount(), col == 0 ? texts[i].c_str() : "");
            list->SetItemText(row, col, texts[i].c_str());
        }
    }
    // Reads the column from top to bottom as the list now stands, which makes it the check after a
    // sort.
    std::vector<std::string> Column(int col) const
    {
        std::vector<std::string> out;
        for (int r = 0; r < list->GetItemCount(); ++r)
            out.push_back(list->GetItemText(r, col));
        return out;
    }
    // Asks the style where it draws the check box, so that clicks hit it under any style. The
    // option has to announce an indicator and a text, as the item delegate would, and the row's
    // rectangle is cut to column 0. The result is in viewport coordinates.
    QPoint CheckBoxPoint(int row) const
    {
        QTreeWidgetItem* item = list->topLevelItem(row);
        QStyleOptionViewItem opt;
        opt.initFrom(list->viewport());
        opt.rect = list->visualItemRect(item);
        opt.rect.setWidth(list->columnWidth(0));
        opt.features |= QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay;
        opt.text = item->text(0);
        opt.fontMetrics = list->fontMetrics();
        return list->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &opt, list).center();
    }
    MsgRecorder parent;
    CReportCtrl* list = nullptr;
};

TEST_F(ReportCtrlTest, ColumnLayoutGrammar)
{
    ASSERT_TRUE(list->SetColumnLayout("Name;Size,80; Path,90,2;Mid,50,1"));
    ASSERT_EQ(list->GetColumnCount(), 4);
    // Without a width a column gets 100. Alignment 1 is centred, 2 is right, and none given is
    // left.
    EXPECT_EQ(list->GetColumnWidth(0), 100);
    EXPECT_EQ(list->GetColumnWidth(1), 80);
    EXPECT_EQ(list->GetColumnWidth(2), 90);
    EXPECT_EQ(list->GetColumnHeading(2), " Path"); // headings as written
    EXPECT_EQ(list->headerItem()->textAlignment(1) & Qt::AlignHorizontal_Mask, Qt::AlignLeft);
    EXPECT_EQ(list->headerItem()->textAlignment(2) & Qt::AlignHorizontal_Mask, Qt::AlignRight);
    EXPECT_EQ(list->headerItem()->textAlignment(3) & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);

    // An empty width field drops out: the alignment field becomes the width.
    ASSERT_TRUE(list->SetColumnLayout("A,,2"));
    // The text splits into just A and 2, so 2 is taken as the width and the alignment stays at its
    // default.
    EXPECT_EQ(list->GetColumnWidth(0), 2);
    EXPECT_EQ(list->headerItem()->textAlignment(0) & Qt::AlignHorizontal_Mask, Qt::AlignLeft);

    list->InsertItem(0, "row");
    // A layout without a single heading returns false but still clears the list: the old columns
    // and the row inserted above are both gone.
    EXPECT_FALSE(list->SetColumnLayout(";;,;,,"));
    EXPECT_EQ(list->GetColumnCount(), 0);
    EXPECT_EQ(list->GetItemCount(), 0);
    EXPECT_FALSE(list->SetColumnLayout(nullptr));
}

TEST_F(ReportCtrlTest, SortingTables)
{
    struct Case {
        const char* what;
        std::vector<std::string> texts;
        std::vector<std::string> ascending;
    };
    const Case cases[] = {
        {"hex", {"10", "9", "A"}, {"9", "A", "10"}},
        {"decimal and percent", {"10%", "1.5", "2.25", "-3"}, {"-3", "1.5", "2.25", "10%"}},
        {"dates", {"2024-03-01", "2023-12-31 23:59:59", "2024-01-15 08:00"},
         {"2023-12-31 23:59:59", "2024-01-15 08:00", "2024-03-01"}},
        {"strings", {"beta", "Alpha", "alpha", "Beta"}, {"Alpha", "Beta", "alpha", "beta"}},
        {"minus one is large", {"-1", "5", "0"}, {"0", "5", "-1"}},
        {"mixed", {"zeta", "7", "omega"}, {"7", "omega", "zeta"}},
    };
    // Setting the layout again empties the list, so the cases do not mix. The texts go to column
    // 1, which shows that the sort reads the column it was given.
    for (const Case& c : cases) {
        ASSERT_TRUE(list->SetColumnLayout("Key,100;Value,100"));
        Fill(c.texts, 1);
        list->SortItems(1, TRUE);
        EXPECT_EQ(Column(1), c.ascending) << c.what;
        list->SortItems(1, FALSE);
        // No case holds two equal values, so descending must be the exact reverse.
        std::vector<std::string> desc(c.ascending.rbegin(), c.ascending.rend());
        EXPECT_EQ(Column(1), desc) << c.what;
    }
    // Every completed sort tells the parent.
    ASSERT_GE(parent.Count(WM_ITEM_SORTED), 2);
    // The message carries the column in wParam and the direction in lParam; the last sort was
    // column 1, descending.
    EXPECT_EQ(parent.msgs.back().wParam, 1u);
    EXPECT_EQ(parent.msgs.back().lParam, FALSE);
}

TEST_F(ReportCtrlTest, SortRefusesBadColumnsAndHeadersWithoutButtons)
{
    list->SetColumnLayout("A;B");
    Fill({"2", "1"});
    // Two columns have the indexes 0 and 1, so 2 is the first one past the end.
    list->SortItems(2, TRUE);
    list->SortItems(-1, TRUE);
    EXPECT_EQ(Column(0), (std::vector<std::string>{"2", "1"}));
    // A header that cannot be clicked also blocks sorting from code, and a refused sort sends no
    // message.
    list->header()->setSectionsClickable(false);
    list->SortItems(0, TRUE);
    EXPECT_EQ(Column(0), (std::vector<std::string>{"2", "1"}));
    EXPECT_EQ(parent.Count(WM_ITEM_SORTED), 0);
}

TEST_F(ReportCtrlTest, HeaderClicksSortAscendingThenDescending)
{
    list->SetColumnLayout("A,100;B,100");
    Fill({"2", "3", "1"});
    // Clicks the middle of a column's header with a real mouse event, so the list's own click
    // handling runs.
    auto click = [&](int col) {
        const QRect r(list->header()->sectionViewportPosition(col), 0, list->header()->sectionSize(col),
                      list->header()->height());
        QTest::mouseClick(list->header()->viewport(), Qt::LeftButton, {}, r.center());
    };
    click(0); // sorting is off by default
    EXPECT_EQ(Column(0), (std::vector<std::string>{"2", "3", "1"}));
    // This switch governs clicks only; the other tests call SortItems without it and the rows do
    // get sorted.
    list->m_bAllowSort = TRUE;
    click(0);
    EXPECT_EQ(Column(0), (std::vector<std::string>{"1", "2", "3"}));
    click(0);
    EXPECT_EQ(Column(0), (std::vector<std::string>{"3", "2", "1"}));
    click(0);
    EXPECT_EQ(Column(0), (std::vector<std::string>{"1", "2", "3"}));
    // An insertion forgets the order: the next click sorts ascending.
    click(0);
    EXPECT_FALSE(list->IsSortAscending());
    // The new row goes where it is told, not to its sorted place, so the list no longer counts as
    // sorted and the column returns to -1.
    list->InsertItem(0, "0");
    EXPECT_EQ(list->GetSortedColumn(), -1);
    click(0);
    EXPECT_EQ(Column(0), (std::vector<std::string>{"0", "1", "2", "3"}));
}

TEST_F(ReportCtrlTest, RowsKeepTheirColoursValuesChecksAndSelectionThroughASort)
{
    list->SetColumnLayout("A;B;C");
    list->SetCheckboxMode(RC_CHKBOX_NORMAL);
    Fill({"c", "a", "b"});
    for (int r = 0; r < 3; ++r)
        list->SetItemData(r, static_cast<DWORD_PTR>(100 + r)); // c=100, a=101, b=102
    // Everything is set by row number before the sort. Afterwards the old rows 1, 2 and 0 stand at
    // 0, 1 and 2, and each check below looks for the mark at its new place.
    list->SetItemTextColor(0, -1, RGB(255, 0, 0), FALSE);     // row "c" red
    list->SetItemBkColor(2, 1, RGB(0, 0, 255), FALSE);         // row "b", column 1 blue
    list->SetCheck(1, TRUE);                                    // "a" checked
    list->SetItemStates(2, RC_ITEM_SELECTED | RC_ITEM_FOCUSED); // "b" selected
    list->SortItems(0, TRUE);
    ASSERT_EQ(Column(0), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(list->GetItemData(0), 101u);
    EXPECT_EQ(list->GetItemData(1), 102u);
    EXPECT_EQ(list->GetItemData(2), 100u);
    EXPECT_TRUE(list->GetCheck(0));
    EXPECT_FALSE(list->GetCheck(1));
    // Unchecked is a flag of its own, not just the lack of the checked one, so it appears in the
    // state too.
    EXPECT_EQ(list->GetItemStates(1), RC_ITEM_SELECTED | RC_ITEM_UNCHECKED | RC_ITEM_FOCUSED);
    EXPECT_EQ(list->GetItemTextColor(2, 0), RGB(255, 0, 0));
    EXPECT_EQ(list->GetItemTextColor(2, 2), RGB(255, 0, 0));
    EXPECT_EQ(list->GetItemBkColor(1, 1), RGB(0, 0, 255));
    // Only column 1 of this row was coloured; its neighbour still reports the default white.
    EXPECT_EQ(list->GetItemBkColor(1, 0), 0xFFFFFFu);
}

TEST_F(ReportCtrlTest, TextColourRangesAndStateCounts)
{
    list->SetColumnLayout("A;B;C");
    Fill({"1", "2", "3"});
    list->SetItemTextColor(1, -1, RGB(1, 2, 3), FALSE);
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(list->GetItemTextColor(1, c), RGB(1, 2, 3));
    EXPECT_EQ(list->GetItemTextColor(0, 0), 0u);
    // Row -1 means every row, as column -1 means every column.
    list->SetItemTextColor(-1, 2, RGB(9, 9, 9), FALSE);
    for (int r = 0; r < 3; ++r)
        EXPECT_EQ(list->GetItemTextColor(r, 2), RGB(9, 9, 9));
    list->SetItemTextColor(7, 9, RGB(4, 4, 4), FALSE); // both invalid: every cell
    EXPECT_EQ(list->GetItemTextColor(0, 0), RGB(4, 4, 4));
    // The colour -1 puts this one cell back to the default, which reads as 0.
    list->SetItemTextColor(0, 0, static_cast<COLORREF>(-1), FALSE);
    EXPECT_EQ(list->GetItemTextColor(0, 0), 0u);
    // A new column gets the default pair in every row.
    list->InsertColumn(1, "New", LVCFMT_LEFT, 40);
    EXPECT_EQ(list->GetItemTextColor(1, 1), 0u);
    EXPECT_EQ(list->GetItemTextColor(1, 2), RGB(4, 4, 4));

    list->SetCheckboxMode(RC_CHKBOX_NORMAL);
    // Row 2 is now checked and row 0 selected but unchecked. A count takes only rows that have all
    // the flags asked for, so unchecked with selected gives 1 and checked with selected gives 0.
    // Flags of 0 count nothing.
    list->SetCheck(2, TRUE);
    list->SetItemStates(0, RC_ITEM_SELECTED);
    EXPECT_EQ(list->GetItemCountByState(RC_ITEM_ALL), 3);
    EXPECT_EQ(list->GetItemCountByState(0), 0);
    EXPECT_EQ(list->GetItemCountByState(RC_ITEM_CHECKED), 1);
    EXPECT_EQ(list->GetItemCountByState(RC_ITEM_UNCHECKED | RC_ITEM_SELECTED), 1);
    EXPECT_EQ(list->GetItemCountByState(RC_ITEM_CHECKED | RC_ITEM_SELECTED), 0);
    EXPECT_EQ(list->GetItemCountByState(RC_ITEM_UNSELECTED), 2);
}

TEST_F(ReportCtrlTest, CheckBoxModes)
{
    list->SetColumnLayout("Name,200;B,100");
    Fill({"one", "two", "three"});
    // Mode 1: the user toggles; the row alone becomes selected and the parent hears it.
    list->SetCheckboxMode(RC_CHKBOX_NORMAL);
    // Another row is selected first, so the click has to move the selection and not merely add to
    // it.
    list->SetItemStates(0, RC_ITEM_SELECTED);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, CheckBoxPoint(1));
    EXPECT_TRUE(list->GetCheck(1));
    EXPECT_EQ(list->GetItemCountByState(RC_ITEM_SELECTED), 1);
    EXPECT_EQ(list->GetItemStates(1) & (RC_ITEM_SELECTED | RC_ITEM_FOCUSED), RC_ITEM_SELECTED | RC_ITEM_FOCUSED);
    // This assertion stops the test when no message came, because the next line reads the last
    // element of the list.
    ASSERT_EQ(parent.Count(WM_ON_CHKBOX), 1);
    EXPECT_EQ(parent.msgs.back().wParam, 1u);
    EXPECT_EQ(parent.msgs.back().lParam, static_cast<LPARAM>(WM_LBUTTONDOWN));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, CheckBoxPoint(1));
    EXPECT_FALSE(list->GetCheck(1));
    EXPECT_EQ(parent.Count(WM_ON_CHKBOX), 2);

    // Mode 3: only the program sets them; a click leaves the box and sends nothing.
    list->SetCheckboxMode(RC_CHKBOX_DISABLED);
    // The program can still set a check in this mode. One checked and one unchecked box are then
    // clicked, so a toggle in either direction would be noticed.
    list->SetCheck(2, TRUE);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, CheckBoxPoint(2));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, CheckBoxPoint(0));
    EXPECT_TRUE(list->GetCheck(2));
    EXPECT_FALSE(list->GetCheck(0));
    // Still the two messages from the clicks in mode 1.
    EXPECT_EQ(parent.Count(WM_ON_CHKBOX), 2);

    // The space bar never toggles a box.
    list->SetCheckboxMode(RC_CHKBOX_NORMAL);
    list->setFocus();
    // The row needs the focus for the key to mean anything: Qt's item views normally toggle the
    // box of the current row on the space bar.
    list->SetItemStates(0, RC_ITEM_SELECTED | RC_ITEM_FOCUSED);
    QTest::keyClick(list, Qt::Key_Space);
    EXPECT_FALSE(list->GetCheck(0));

    // Mode 0: no boxes.
    list->SetCheckboxMode(RC_CHKBOX_NONE);
    EXPECT_FALSE(list->GetExtendedStyle() & LVS_EX_CHECKBOXES);
    // The item loses its check value altogether, which is what makes the view draw no box. The
    // check itself is kept and comes back with the next mode.
    EXPECT_FALSE(list->topLevelItem(2)->data(0, Qt::CheckStateRole).isValid());
    list->SetCheckboxMode(RC_CHKBOX_NORMAL);
    EXPECT_EQ(list->topLevelItem(2)->checkState(0), Qt::Checked); // the state survived
}

TEST_F(ReportCtrlTest, ItemDataAndDeletion)
{
    list->SetColumnLayout("A");
    Fill({"x", "y", "z"});
    // The value needs 48 bits, so storing it in 32 would lose its upper part.
    EXPECT_TRUE(list->SetItemData(1, 0xDEADBEEFCAFEull));
    EXPECT_EQ(list->GetItemData(1), 0xDEADBEEFCAFEull);
    EXPECT_EQ(list->GetItemData(0), 0u);
    EXPECT_FALSE(list->SetItemData(5, 1));
    EXPECT_EQ(list->GetItemData(-1), 0u);
    // A row added around the control has no record.
    list->addTopLevelItem(new QTreeWidgetItem(QStringList{"foreign"}));
    // The foreign row is number 3 and exists in the view, but without a record there is nowhere to
    // keep its value. Writing returns false and reading gives 0, the same as for a row number out
    // of range.
    EXPECT_FALSE(list->SetItemData(3, 7));
    EXPECT_EQ(list->GetItemData(3), 0u);
    // With TRUE the row that moves up into the gap becomes selected, here z at row 1.
    EXPECT_TRUE(list->DeleteItem(1, TRUE));
    EXPECT_EQ(Column(0), (std::vector<std::string>{"x", "z", "foreign"}));
    EXPECT_TRUE(list->topLevelItem(1)->isSelected()); // the following row
    EXPECT_FALSE(list->DeleteItem(9));
    EXPECT_EQ(list->InsertItem(-1, "bad"), -1);
    // A position past the end appends: three rows are left, so the new one is 3. A negative
    // position is refused.
    EXPECT_EQ(list->InsertItem(99, "end"), 3);
}

TEST_F(ReportCtrlTest, InPlaceEditorWritesBackAndTellsTheParent)
{
    list->SetColumnLayout("A;B;C");
    Fill({"a0", "a1"});
    list->SetItemText(0, 1, "b0");
    EXPECT_FALSE(list->StartEdit(0, 1)); // editing is off
    list->SetEditable(TRUE);
    EXPECT_FALSE(list->StartEdit(5, 1));
    // The columns are 0 to 2, so 3 is the first invalid one.
    EXPECT_FALSE(list->StartEdit(0, 3));
    ASSERT_TRUE(list->StartEdit(0, 1));
    // Starting again on the open cell counts as success, not as a refusal.
    EXPECT_TRUE(list->StartEdit(0, 1)); // the same cell again
    QLineEdit* ed = list->GetEditControl();
    ASSERT_NE(ed, nullptr);
    EXPECT_EQ(ed->text(), QStringLiteral("b0"));
    EXPECT_EQ(list->GetItemStates(0) & RC_ITEM_SELECTED, RC_ITEM_SELECTED);

    // Enter keeps the text.
    ed->setText(QStringLiteral("new"));
    QTest::keyClick(ed, Qt::Key_Return);
    EXPECT_FALSE(list->IsEditing());
    EXPECT_EQ(list->GetItemText(0, 1), "new");
    ASSERT_EQ(parent.Count(WM_ITEM_EDITED), 1);
    // The message packs the cell into wParam, row in the low word and column in the high word: row
    // 0, column 1 is 0x00010000.
    EXPECT_EQ(LOWORD(parent.msgs.back().wParam), 0);
    EXPECT_EQ(HIWORD(parent.msgs.back().wParam), 1);

    // Esc drops it.
    ASSERT_TRUE(list->StartEdit(0, 1));
    // The editor is fetched anew after each start; no pointer from an earlier edit is used.
    list->GetEditControl()->setText(QStringLiteral("dropped"));
    QTest::keyClick(list->GetEditControl(), Qt::Key_Escape);
    EXPECT_EQ(list->GetItemText(0, 1), "new");

    // Tab keeps the text and moves on, wrapping to column 0; Down goes a row down.
    ASSERT_TRUE(list->StartEdit(0, 2));
    list->GetEditControl()->setText(QStringLiteral("c0"));
    // Column 2 is the last of three, so Tab goes to column 0 of the same row, and the text just
    // typed is written on the way.
    QTest::keyClick(list->GetEditControl(), Qt::Key_Tab);
    int row = -1, col = -1;
    list->GetEditCell(&row, &col);
    EXPECT_EQ(row, 0);
    EXPECT_EQ(col, 0);
    EXPECT_EQ(list->GetItemText(0, 2), "c0");
    QTest::keyClick(list->GetEditControl(), Qt::Key_Down);
    list->GetEditCell(&row, &col);
    EXPECT_EQ(row, 1);
    QTest::keyClick(list->GetEditControl(), Qt::Key_Down); // the last row: stays
    list->GetEditCell(&row, &col);
    EXPECT_EQ(row, 1);
    // An unchanged text is not a change.
    const int before = parent.Count(WM_ITEM_EDITED);
    // EndEdit returns whether a change was written. The editor still holds the cell's own text, so
    // it returns false and the parent hears nothing.
    EXPECT_FALSE(list->EndEdit(TRUE));
    EXPECT_EQ(parent.Count(WM_ITEM_EDITED), before);

    // Turning editing off closes the editor without keeping its text.
    ASSERT_TRUE(list->StartEdit(1, 0));
    list->GetEditControl()->setText(QStringLiteral("gone"));
    // Closing this way acts like Esc: the typed text is lost and the cell keeps a1.
    list->SetEditable(FALSE);
    EXPECT_FALSE(list->IsEditing());
    EXPECT_EQ(list->GetItemText(1, 0), "a1");
}

TEST_F(ReportCtrlTest, OnlyASecondClickOnColumnSixOpensTheEditor)
{
    // Seven columns are needed for index 6 to exist. Together they take 300 of the list's 600
    // pixels, so the clicks land without scrolling.
    list->SetColumnLayout("0,40;1,40;2,40;3,40;4,40;5,40;6,60");
    Fill({"r0", "r1"});
    list->SetEditable(TRUE);
    auto cellCenter = [&](int row, int col) {
        return list->visualRect(list->model()->index(row, col)).center();
    };
    // Row 1 is not selected yet, so this click only selects it. The click on column 5 then shows
    // that a selected row alone is not enough, and the last one meets both conditions.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, cellCenter(1, 6));
    EXPECT_FALSE(list->IsEditing()); // first click selects
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, cellCenter(1, 5));
    EXPECT_FALSE(list->IsEditing()); // column 5 never opens
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, cellCenter(1, 6));
    EXPECT_TRUE(list->IsEditing());
    int row = -1, col = -1;
    list->GetEditCell(&row, &col);
    EXPECT_EQ(row, 1);
    EXPECT_EQ(col, 6);
}

// Qt gives the second press of a quick pair only as a double click, whatever
// the button: a right pair must not run what a left double click on a row
// runs (play a record, open an alarm).
TEST_F(ReportCtrlTest, OnlyALeftDoubleClickOpensARow)
{
    list->SetColumnLayout("0,80;1,80");
    Fill({"r0", "r1"});
    int opened = 0;
    QObject::connect(list, &QTreeWidget::itemDoubleClicked, list, [&] { ++opened; });
    const QPoint at = list->visualItemRect(list->topLevelItem(1)).center();
    // Runs the same gesture with both buttons; opened is set back to 0 each round so that the left
    // pair does not count for the right one.
    for (const auto& [button, opens] : {std::pair{Qt::LeftButton, 1}, std::pair{Qt::RightButton, 0}}) {
        opened = 0;
        QTest::mouseClick(list->viewport(), button, {}, at);
        // The second press is built by hand as a double-click event, because mouseClick sends an
        // ordinary press and release.
        QMouseEvent second(QEvent::MouseButtonDblClick, at, list->viewport()->mapToGlobal(at), button, button, {});
        QApplication::sendEvent(list->viewport(), &second);
        QTest::mouseRelease(list->viewport(), button, {}, at);
        EXPECT_EQ(opened, opens) << (button == Qt::LeftButton ? "left" : "right");
    }
}

TEST_F(ReportCtrlTest, LayoutResetsRowsAndEditing)
{
    list->SetColumnLayout("A;B");
    Fill({"1"});
    list->SetEditable(TRUE);
    ASSERT_TRUE(list->StartEdit(0, 1));
    // The editor is open on column 1, which the new layout does not have. It has to close along
    // with the rows, or it would point at a cell that is gone.
    list->SetColumnLayout("X");
    EXPECT_FALSE(list->IsEditing());
    EXPECT_EQ(list->GetItemCount(), 0);
}

} // namespace
