// Column widths of a report list from its headings: a heading is never cut;
// where the list is too narrow for them all, it scrolls.
#pragma once

class QTreeWidget;

namespace reportcols {

// The width a column needs to show its whole heading (its widest line), in
// the header's font and style.
int HeadingWidthNeeded(const QTreeWidget* list, int column);
// Headings on one line where the list has room for them all; where it has
// not, each heading broken at the space nearest its middle onto two lines,
// so that a narrow list still shows every heading whole.
void FitHeadingsToRoom(QTreeWidget* list);
// Every column at least as wide as its heading.
void WidenColumnsToHeadings(QTreeWidget* list);
// The column takes the width the other columns leave in the list (its
// heading's at least), so that every heading shows where there is room.
void FitColumnToRoom(QTreeWidget* list, int column);

} // namespace reportcols
