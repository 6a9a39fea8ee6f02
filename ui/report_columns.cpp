// Column widths of a report list from its headings (see report_columns.h).
#include "ui/report_columns.h"

#include <QFontMetricsF>
#include <QHeaderView>
#include <QScrollBar>
#include <QStyle>
#include <QTreeWidget>

#include <algorithm>
#include <cmath>

namespace reportcols {

int HeadingWidthNeeded(const QTreeWidget* list, int column)
{
    // The style's margin either side of the text, and a pixel for each grid line.
    constexpr int kGridLines = 2;
    const QHeaderView* h = list->header();
    const int margin = h->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, h);
    const qreal text = QFontMetricsF(h->font()).horizontalAdvance(list->headerItem()->text(column));
    return int(std::ceil(text)) + 2 * margin + kGridLines;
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
    // From the list's own size: a list just placed has not laid out its viewport yet.
    int room = list->width() - 2 * list->frameWidth();
    if (list->verticalScrollBar()->isVisible())
        room -= list->verticalScrollBar()->width();
    list->setColumnWidth(column, std::max(HeadingWidthNeeded(list, column), room - others));
}

} // namespace reportcols
