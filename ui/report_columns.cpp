// Column widths of a report list from its headings (see report_columns.h).
#include "ui/report_columns.h"

#include <QFontMetricsF>
#include <QHeaderView>
#include <QScrollBar>
#include <QStyle>
#include <QTreeWidget>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace reportcols {

// Sizes the columns of a list and breaks its headings so that they can be read whole.
// HeadingWidthNeeded supplies the minimum that the other functions compare with the list's room or
// the present column widths. FitHeadingsToRoom changes the heading texts, so widths should be set
// after it.
int HeadingWidthNeeded(const QTreeWidget* list, int column)
{
    // The style's margin either side of the text, and a pixel for each grid line.
    constexpr int kGridLines = 2;
    const QHeaderView* h = list->header();
    const int margin = h->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, h);
    const QFontMetricsF fm(h->font());
    qreal text = 0;
    for (const QString& line : list->headerItem()->text(column).split(QLatin1Char('\n')))
        text = std::max(text, fm.horizontalAdvance(line));
    return int(std::ceil(text)) + 2 * margin + kGridLines;
}

namespace {
int Room(const QTreeWidget* list)
{
    // From the list's own size: a list just placed has not laid out its viewport yet.
    int room = list->width() - 2 * list->frameWidth();
    if (list->verticalScrollBar()->isVisible())
        room -= list->verticalScrollBar()->width();
    return room;
}

// Compares doubled distances to avoid halving the length; a tie keeps the earlier space. "Number
// of runs" has 14 characters and spaces at 6 and 9: distances 2 and 4, so it breaks after
// "Number". Text without a space is returned unchanged.
QString BrokenAtMiddle(const QString& text)
{
    int best = -1;
    for (int i = text.indexOf(QLatin1Char(' ')); i >= 0; i = text.indexOf(QLatin1Char(' '), i + 1))
        if (best < 0 || std::abs(2 * i - int(text.size())) < std::abs(2 * best - int(text.size())))
            best = i;
    return best < 0 ? text : text.left(best) + QLatin1Char('\n') + text.mid(best + 1);
}
} // namespace

void FitHeadingsToRoom(QTreeWidget* list)
{
    QTreeWidgetItem* head = list->headerItem();
    int need = 0;
    for (int c = 0; c < list->columnCount(); ++c) {
        // Undoes an earlier break first, so the function can be called again after the list
        // changes size.
        head->setText(c, head->text(c).replace(QLatin1Char('\n'), QLatin1Char(' ')));
        if (!list->header()->isSectionHidden(c))
            need += HeadingWidthNeeded(list, c);
    }
    if (need <= Room(list))
        return;
    for (int c = 0; c < list->columnCount(); ++c)
        head->setText(c, BrokenAtMiddle(head->text(c)));
}

void WidenColumnsToHeadings(QTreeWidget* list)
{
    for (int c = 0; c < list->columnCount(); ++c)
        list->setColumnWidth(c, std::max(list->columnWidth(c), HeadingWidthNeeded(list, c)));
}

void FitColumnToRoom(QTreeWidget* list, int column)
{
    if (column < 0 || column >= list->columnCount())
        return;
    int others = 0;
    for (int c = 0; c < list->columnCount(); ++c)
        if (c != column && !list->header()->isSectionHidden(c))
            others += list->columnWidth(c);
    // With room 300 and the others taking 220, the column gets 80; if its heading needs 90 it gets
    // 90 and the list scrolls.
    list->setColumnWidth(column, std::max(HeadingWidthNeeded(list, column), Room(list) - others));
}

} // namespace reportcols
