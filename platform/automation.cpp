// The automation endpoint (see automation.h).
#include "platform/automation.h"

#include "platform/dialog.h"
#include "platform/logsink.h"
#include "platform/msgbox.h"
#include "platform/wnd.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QGroupBox>
#include <QRadioButton>
#include <QSlider>
#include <QStackedWidget>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTabWidget>
#include <QTableView>
#include <QTreeView>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QTabBar>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <algorithm>
#include <utility>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <map>
#include <vector>

namespace qelm {

namespace {

std::map<QString, AutomationRequest>& ExtraRequests()
{
    static std::map<QString, AutomationRequest> requests;
    return requests;
}
// A window that only has a caption; closing it (WM_CLOSE, Cancel) ends it.
class CaptionedBox : public CDialog {
public:
    CaptionedBox() : CDialog(0, nullptr) {}
    void OnCancel() override
    {
        DestroyWindow();
        deleteLater();
    }
};
} // namespace

namespace {

QString Utf8(const std::string& s)
{
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

qulonglong HandleNumber(const QWidget* w)
{
    return static_cast<qulonglong>(reinterpret_cast<std::uintptr_t>(HandleOf(w)));
}

// --- finding windows and controls ---------------------------------------------------

bool NameMatches(QWidget* w, const QString& name)
{
    if (Utf8(WidgetClassName(w)) == name || w->windowTitle() == name)
        return true;
    bool ok = false;
    const qulonglong number = name.toULongLong(&ok, 0);
    return ok && number != 0 && number == HandleNumber(w);
}

// Top-level windows first, then windows inside them (pages); visible ones first.
QWidget* FindWindow(const QString& name)
{
    QList<QWidget*> candidates;
    const auto tops = QApplication::topLevelWidgets();
    for (QWidget* t : tops)
        candidates.append(t);
    for (QWidget* t : tops)
        for (QWidget* c : t->findChildren<QWidget*>())
            if (dynamic_cast<CWnd*>(c))
                candidates.append(c);
    for (int pass = 0; pass < 2; ++pass)
        for (QWidget* w : candidates)
            if ((pass == 1 || w->isVisible()) && NameMatches(w, name))
                return w;
    return nullptr;
}

// Control ids are unique per dialog, not per window: owner (a class name)
// picks the control of that dialog.
QWidget* FindControl(QWidget* window, int id, const QString& owner = {})
{
    const QString name = QStringLiteral("id:%1").arg(id);
    if (!owner.isEmpty()) {
        QWidget* hidden = nullptr;
        for (QWidget* w : window->findChildren<QWidget*>(name)) {
            CWnd* o = OwningWnd(w->parentWidget());
            if (!o || Utf8(WidgetClassName(o)) != owner)
                continue;
            if (w->isVisible())
                return w;
            if (!hidden)
                hidden = w;
        }
        return hidden;
    }
    if (auto* direct = window->findChild<QWidget*>(name, Qt::FindDirectChildrenOnly))
        return direct;
    QWidget* hidden = nullptr;
    for (QWidget* w : window->findChildren<QWidget*>(name)) {
        if (w->isVisible())
            return w;
        if (!hidden)
            hidden = w;
    }
    return hidden;
}

// --- describing them -------------------------------------------------------------

// JSON text written as it is made. The main window alone has over a thousand
// controls, and tests ask for it many times a second: building QJsonObjects
// first cost several times the describing itself (an allocation per field).
class JsonText {
public:
    void BeginObject() { Open('{'); }
    void EndObject() { Close('}'); }
    void BeginArray() { Open('['); }
    void EndArray() { Close(']'); }
    JsonText& Key(const char* key)
    {
        Separate();
        Quote(QByteArray::fromRawData(key, int(std::strlen(key))));
        m_out += ':';
        m_first = true;
        return *this;
    }
    void Value(bool v) { Separate(); m_out += v ? "true" : "false"; }
    void Value(int v) { Value(qint64(v)); }
    void Value(qint64 v) { Separate(); m_out += QByteArray::number(v); }
    void Value(const QString& v) { Separate(); Quote(v.toUtf8()); }
    void Value(const QStringList& v)
    {
        BeginArray();
        for (const QString& s : v)
            Value(s);
        EndArray();
    }
    QByteArray Take() { return std::move(m_out); }

private:
    void Open(char c) { Separate(); m_out += c; m_first = true; }
    void Close(char c) { m_out += c; m_first = false; }
    void Separate()
    {
        if (!m_first)
            m_out += ',';
        m_first = false;
    }
    void Quote(const QByteArray& utf8)
    {
        m_out += '"';
        for (const char c : utf8) {
            if (c == '"' || c == '\\') {
                m_out += '\\';
                m_out += c;
            } else if (static_cast<unsigned char>(c) < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned char>(c));
                m_out += esc;
            } else {
                m_out += c;
            }
        }
        m_out += '"';
    }

    QByteArray m_out;
    bool m_first = true;
};

// A list's or tree's rows, depth first, as "  "*depth + columns joined by
// tabs; at most 5000 in all.
void AddRows(JsonText& out, int& count, const QAbstractItemModel* model, const QModelIndex& parent, int depth)
{
    for (int r = 0; r < model->rowCount(parent) && count < 5000; ++r) {
        QStringList cols;
        for (int c = 0; c < model->columnCount(parent); ++c)
            cols << model->index(r, c, parent).data(Qt::DisplayRole).toString();
        out.Value(QString(depth * 2, QLatin1Char(' ')) + cols.join(QLatin1Char('\t')));
        ++count;
        const QModelIndex child = model->index(r, 0, parent);
        if (model->hasChildren(child))
            AddRows(out, count, model, child, depth + 1);
    }
}

// The row that is n-th in the order AddRows lists them (depth first), or none.
QModelIndex NthRow(const QAbstractItemModel* model, const QModelIndex& parent, int& n)
{
    for (int r = 0; r < model->rowCount(parent); ++r) {
        const QModelIndex row = model->index(r, 0, parent);
        if (n-- == 0)
            return row;
        if (model->hasChildren(row))
            if (const QModelIndex found = NthRow(model, row, n); found.isValid())
                return found;
    }
    return {};
}

// The row whose first-column texts, from the top down, are path; or none.
QModelIndex RowByPath(const QAbstractItemModel* model, QModelIndex parent, const QJsonArray& path)
{
    QModelIndex row;
    for (const QJsonValue& text : path) {
        row = {};
        for (int r = 0; r < model->rowCount(parent) && !row.isValid(); ++r)
            if (model->index(r, 0, parent).data(Qt::DisplayRole).toString() == text.toString())
                row = model->index(r, 0, parent);
        if (!row.isValid())
            return {};
        parent = row;
    }
    return row;
}

// --- texts cut by their controls ----------------------------------------------------

// Fractions count: a text a fraction of a pixel wider than its room wraps
// or loses its last glyph's edge.
bool WiderThan(const QFont& font, const QString& text, int room)
{
    const QFontMetricsF fm(font);
    for (const QString& line : text.split(QLatin1Char('\n')))
        if (fm.horizontalAdvance(line) > room)
            return true;
    return false;
}

// A wrapped label is cut when a word is wider than it or its lines overflow
// it; and a one-line text in a label less than two lines high is a caption,
// which a person reads broken or squeezed when it wraps.
bool WrappedLabelCuts(const QLabel* l)
{
    const QRect room = l->contentsRect().adjusted(l->margin(), l->margin(), -l->margin(), -l->margin());
    const QFontMetrics fm(l->font());
    if (!l->text().contains(QLatin1Char('\n')) && room.height() < 2 * fm.lineSpacing() &&
        WiderThan(l->font(), l->text(), room.width()))
        return true;
    for (const QString& word : l->text().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts))
        if (WiderThan(l->font(), word, room.width()))
            return true;
    return fm.boundingRect(room, Qt::TextWordWrap | int(l->alignment()), l->text()).height() > room.height();
}

bool OwnTextCut(const QWidget* w)
{
    if (auto* l = qobject_cast<const QLabel*>(w); l && (l->textFormat() == Qt::RichText || l->text().isEmpty()))
        return false;
    if (auto* l = qobject_cast<const QLabel*>(w); l && l->wordWrap())
        return WrappedLabelCuts(l);
    // A skinned button whose picture does not reach its ends shows its
    // border where the picture ends; one whose picture is wider loses the
    // picture's right border.
    int room = w->width();
    if (const QVariant face = w->property(kFaceWidthProperty); face.isValid() && TextWidthNeeded(w) > 0) {
        if (face.toInt() > w->width())
            return true;
        room = face.toInt();
    }
    return room < TextWidthNeeded(w);
}

// The column heading row a list or tree shows, if any.
QHeaderView* ShownHeader(QWidget* w)
{
    if (auto* tree = qobject_cast<QTreeView*>(w); tree && !tree->isHeaderHidden())
        return tree->header();
    if (auto* table = qobject_cast<QTableView*>(w); table && table->horizontalHeader()->isVisible())
        return table->horizontalHeader();
    return nullptr;
}

// The texts of the shown column headings.
QStringList HeaderTexts(QWidget* w)
{
    QStringList texts;
    auto* view = qobject_cast<QAbstractItemView*>(w);
    QHeaderView* header = ShownHeader(w);
    if (!view || !view->model() || !header)
        return texts;
    for (int c = 0; c < view->model()->columnCount(); ++c)
        if (!header->isSectionHidden(c) && header->sectionSize(c) > 0)
            texts << view->model()->headerData(c, Qt::Horizontal).toString();
    return texts;
}

// A heading is cut when its section is narrower than its text or its lines
// need more height than the heading row has; and the last one when it runs
// across the list's right edge, whether the list has room for the headings
// or not (a list with no room for its few columns cuts its last heading; a
// list whose many columns are far wider than it scrolls by design, and the
// edge there crosses a column with more after it).
void HeaderCuts(const QAbstractItemView* view, const QHeaderView* header, QStringList& cut)
{
    const int margin = header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
    const QFontMetrics fm(header->font());
    const int width = header->viewport()->width();
    int last = -1;
    for (int v = header->count() - 1; v >= 0 && last < 0; --v)
        if (!header->isSectionHidden(header->logicalIndex(v)))
            last = header->logicalIndex(v);
    for (int c = 0; c < view->model()->columnCount(); ++c) {
        const QString text = view->model()->headerData(c, Qt::Horizontal).toString();
        if (header->isSectionHidden(c) || header->sectionSize(c) <= 0)
            continue;
        const int left = header->sectionViewportPosition(c);
        const bool acrossEdge = c == last && left < width && left + header->sectionSize(c) > width;
        const bool tooHigh = int(text.count(QLatin1Char('\n')) + 1) * fm.height() > header->height();
        if (acrossEdge || tooHigh || WiderThan(header->font(), text, header->sectionSize(c) - 2 * margin))
            cut.append(text);
    }
}

// The items a combo box would show cut in its field once chosen.
QStringList ComboChoiceCuts(const QComboBox* c)
{
    QStringList cut;
    for (int i = 0; i < c->count(); ++i)
        if (c->width() < ComboWidthNeeded(c, c->itemText(i)))
            cut.append(c->itemText(i));
    return cut;
}

// A combo box shows its current text in its field, and its items in the
// drop-down; the drop-down widens to its widest item only where the style
// pops it up as a menu.
void ComboCuts(const QComboBox* c, QStringList& cut)
{
    if (const QString shown = c->currentText(); !shown.isEmpty() && c->width() < ComboWidthNeeded(c, shown))
        cut.append(shown);
    QStyleOptionComboBox opt;
    opt.initFrom(c);
    opt.editable = c->isEditable();
    if (c->style()->styleHint(QStyle::SH_ComboBox_Popup, &opt, c))
        return;
    const QAbstractItemView* view = c->view();
    const QStyle* st = view->style();
    int room = c->width() - 2 * st->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, view) -
               2 * (st->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1);
    if (c->count() > c->maxVisibleItems())
        room -= st->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, view);
    for (int i = 0; i < c->count(); ++i)
        if (WiderThan(c->font(), c->itemText(i), room)) {
            cut.append(c->itemText(i));
            break;
        }
}

// The texts a control shows cut or hidden: its own, a combo box's shown text
// and items, a tab bar's tabs, a list's or tree's column headers.
QStringList CutTexts(QWidget* w)
{
    QStringList cut;
    // A control a pixel or two in size is a placeholder, not a text shown.
    if (w->width() > 2 && w->height() > 2 && OwnTextCut(w))
        cut.append(QString::fromStdString(ControlText(w)));
    if (auto* combo = qobject_cast<QComboBox*>(w); combo && combo->width() > 2)
        ComboCuts(combo, cut);
    QTabBar* bar = qobject_cast<QTabBar*>(w);
    if (auto* tabs = qobject_cast<QTabWidget*>(w))
        bar = tabs->tabBar();
    if (bar && bar->isVisible()) {
        const int hspace = bar->style()->pixelMetric(QStyle::PM_TabBarTabHSpace, nullptr, bar);
        for (int i = 0; i < bar->count(); ++i) {
            const QRect r = bar->tabRect(i);
            if (!bar->rect().contains(r) || WiderThan(bar->font(), bar->tabText(i), r.width() - hspace))
                cut.append(bar->tabText(i));
        }
    }
    if (auto* view = qobject_cast<QAbstractItemView*>(w); view && view->model()) {
        if (QHeaderView* header = ShownHeader(view))
            HeaderCuts(view, header, cut);
    }
    return cut;
}

// --- captions crowded by their neighbours, sliders too short ---------------------------

// Where a label paints its text, in its own coordinates: all its lines,
// unclipped.
QRect LabelInk(const QLabel* l)
{
    const QVariant painted = l->property(kTextFlagsProperty);
    const int flags = painted.isValid() ? painted.toInt()
                                        : int(l->alignment()) | (l->wordWrap() ? int(Qt::TextWordWrap) : 0);
    const QRect room = l->contentsRect().adjusted(l->margin(), l->margin(), -l->margin(), -l->margin());
    return QFontMetrics(l->font()).boundingRect(room, flags, l->text());
}

bool IsCaption(const QWidget* w)
{
    if (auto* l = qobject_cast<const QLabel*>(w))
        return !l->text().isEmpty() && l->textFormat() != Qt::RichText;
    return qobject_cast<const QCheckBox*>(w) || qobject_cast<const QRadioButton*>(w);
}

// What a person sees of a control, in its parent's coordinates: a caption's
// text (a check box's or radio button's mark with it), a label without text
// nothing, any other control all of it.
QRect Ink(const QWidget* w)
{
    QRect ink = w->rect();
    if (auto* l = qobject_cast<const QLabel*>(w)) {
        if (l->text().isEmpty() && !l->pixmap().isNull())
            ink = w->rect();
        else if (l->text().isEmpty() || l->textFormat() == Qt::RichText)
            ink = QRect();
        else
            ink = LabelInk(l).intersected(w->rect());
    } else if (IsCaption(w)) {
        const int h = std::min(w->height(), std::max(QFontMetrics(w->font()).height(),
                                                     w->style()->pixelMetric(QStyle::PM_IndicatorHeight)));
        ink = QRect(0, (w->height() - h) / 2, std::min(w->width(), TextWidthNeeded(w)), h);
    }
    return ink.translated(w->pos());
}

// The controls beside which a caption must keep its gap: shown siblings,
// not the frames, pages and pictures it stands on.
std::vector<const QWidget*> Neighbours(const QWidget* w, const QRect& ink)
{
    std::vector<const QWidget*> out;
    const QWidget* parent = w->parentWidget();
    if (!parent)
        return out;
    for (const QObject* o : parent->children()) {
        auto* n = qobject_cast<const QWidget*>(o);
        if (!n || n == w || n->isWindow() || !n->isVisible() || n->width() <= 2 || n->height() <= 2)
            continue;
        const QByteArray cls = n->metaObject()->className();
        if (cls == "QWidget" || cls == "QFrame" || qobject_cast<const QGroupBox*>(n) ||
            qobject_cast<const QTabWidget*>(n) || qobject_cast<const QStackedWidget*>(n) ||
            dynamic_cast<const CWnd*>(n) || n->geometry().contains(ink))
            continue;
        out.push_back(n);
    }
    return out;
}

// A caption is crowded when a neighbour comes within kCaptionGap of its text
// at the same height, or when its text wraps onto more lines than the row
// of the control it names (the nearest one on its right) holds.
bool CaptionCrowded(const QWidget* w)
{
    const QRect ink = Ink(w);
    if (ink.isEmpty())
        return false;
    const QRect reach = ink.adjusted(-kCaptionGap, 0, kCaptionGap, 0);
    const std::vector<const QWidget*> neighbours = Neighbours(w, ink);
    for (const QWidget* n : neighbours)
        if (const QRect other = Ink(n); !other.isEmpty() && reach.intersects(other))
            return true;
    auto* l = qobject_cast<const QLabel*>(w);
    if (!l || l->text().contains(QLatin1Char('\n')))
        return false;
    const QFontMetrics fm(l->font());
    const QRect lines = LabelInk(l).translated(w->pos());
    if (lines.height() <= fm.height())
        return false;
    const QRect firstLine(lines.left(), lines.top(), lines.width(), fm.height());
    const QWidget* named = nullptr;
    for (const QWidget* n : neighbours) {
        const QRect g = n->geometry();
        if (g.left() > lines.left() && g.top() <= firstLine.bottom() && g.bottom() >= firstLine.top() &&
            (!named || g.left() < named->x()))
            named = n;
    }
    return named && named->height() < lines.height();
}

// The length of a slider a control shows (a slider, or a control that draws
// one of its own), or -1 when it shows none.
int SliderLength(const QWidget* w)
{
    if (auto* s = qobject_cast<const QSlider*>(w))
        return s->orientation() == Qt::Horizontal ? s->width() : s->height();
    const QVariant drawn = w->property(kSliderLengthProperty);
    return drawn.isValid() && drawn.toInt() > 0 ? drawn.toInt() : -1;
}

// --- controls past their page's or frame's edge -------------------------------------

// How far inner runs past outer on its farthest side (0 when it lies within).
int Overrun(const QRect& inner, const QRect& outer)
{
    return std::max({0, outer.left() - inner.left(), outer.top() - inner.top(), inner.right() - outer.right(),
                     inner.bottom() - outer.bottom()});
}

// A shown control past the edge of the page that owns it (the page clips
// it there), or across the border of a frame (group box) of that page that
// it overlaps but neither lies in nor holds: "page <class>" or "frame <id>"
// and by how many pixels; empty when it lies within both.
QString PastEdge(QWidget* w)
{
    CWnd* page = OwningWnd(w->parentWidget());
    if (!page || w->isWindow() || w->width() <= 2 || w->height() <= 2)
        return {};
    const QRect r(w->mapTo(page, QPoint(0, 0)), w->size());
    if (const int by = Overrun(r, page->rect()))
        return QStringLiteral("page %1 by %2 px").arg(Utf8(WidgetClassName(page))).arg(by);
    for (QGroupBox* frame : page->findChildren<QGroupBox*>()) {
        if (frame == w || !frame->isVisible() || OwningWnd(frame->parentWidget()) != page)
            continue;
        const QRect f(frame->mapTo(page, QPoint(0, 0)), frame->size());
        if (r.intersects(f) && !f.contains(r) && !r.contains(f))
            return QStringLiteral("frame %1 by %2 px").arg(ControlId(frame)).arg(Overrun(r, f));
    }
    return {};
}

// A combo box's items, or a list's or tree's rows, with the current one
// (and a list's selected rows): "items", "current", "selected".
void DescribeItems(JsonText& out, QWidget* w)
{
    if (auto* c = qobject_cast<QComboBox*>(w)) {
        out.Key("items").BeginArray();
        for (int i = 0; i < c->count(); ++i)
            out.Value(c->itemText(i));
        out.EndArray();
        out.Key("current").Value(c->currentIndex());
        return;
    }
    auto* v = qobject_cast<QAbstractItemView*>(w);
    if (!v || !v->model())
        return;
    int count = 0;
    out.Key("items").BeginArray();
    AddRows(out, count, v->model(), v->rootIndex(), 0);
    out.EndArray();
    out.Key("current").Value(v->currentIndex().isValid() ? v->currentIndex().row() : -1);
    // Focus alone can make a row current (Qt does on keyboard focus); only a
    // choice selects one, so tests that check a click read this instead.
    if (const QItemSelectionModel* sel = v->selectionModel()) {
        std::vector<int> rows;
        for (const QModelIndex& i : sel->selectedIndexes())
            if (i.parent() == v->rootIndex())
                rows.push_back(i.row());
        std::sort(rows.begin(), rows.end());
        rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
        out.Key("selected").BeginArray();
        for (int row : rows)
            out.Value(row);
        out.EndArray();
    }
}

// What a shown control looks like to a reader: texts cut, a caption
// crowded, a slider too short, a control past its page's edge.
void DescribeFit(JsonText& out, QWidget* w)
{
    if (const QStringList cut = CutTexts(w); !cut.isEmpty())
        out.Key("cut").Value(cut);
    if (auto* combo = qobject_cast<QComboBox*>(w); combo && combo->width() > 2)
        if (const QStringList cut = ComboChoiceCuts(combo); !cut.isEmpty())
            out.Key("cut_choices").Value(cut);
    if (w->width() > 2 && w->height() > 2 && IsCaption(w) && CaptionCrowded(w))
        out.Key("crowded").Value(QString::fromStdString(ControlText(w)));
    if (const int length = SliderLength(w); length >= 0 && length < kUsableSliderLength)
        out.Key("short_slider").Value(length);
    if (const QString past = PastEdge(w); !past.isEmpty())
        out.Key("past_edge").Value(past);
}

// The fields of one control (or of a window, whose own place is its
// geometry on the screen); the caller opens and closes the object.
void Describe(JsonText& out, QWidget* w, QWidget* top)
{
    const QPoint pos = w == top ? top->geometry().topLeft() : w->mapTo(top, QPoint(0, 0));
    out.Key("id").Value(qint64(ControlId(w)));
    out.Key("class").Value(Utf8(WidgetClassName(w)));
    out.Key("x").Value(pos.x());
    out.Key("y").Value(pos.y());
    out.Key("w").Value(w->width());
    out.Key("h").Value(w->height());
    out.Key("visible").Value(w->isVisible());
    out.Key("enabled").Value(w->isEnabled());
    out.Key("text").Value(Utf8(ControlText(w)));
    if (w->isVisible())
        DescribeFit(out, w);
    if (HandleOf(w))
        out.Key("hwnd").Value(qint64(HandleNumber(w)));
    if (auto* b = qobject_cast<QAbstractButton*>(w); b && b->isCheckable())
        out.Key("checked").Value(b->isChecked());
    // Skinned picture buttons name their picture and tooltip string.
    if (const QVariant image = w->property("qelm2_image"); image.isValid())
        out.Key("image").Value(image.toInt());
    if (const QVariant tip = w->property("qelm2_tooltip"); tip.isValid()) {
        out.Key("tooltip_id").Value(tip.toInt());
        out.Key("tooltip").Value(w->property("qelm2_tooltip_text").toString());
    }
    if (const QStringList headers = HeaderTexts(w); !headers.isEmpty())
        out.Key("headers").Value(headers);
    if (auto* bar = qobject_cast<QTabBar*>(w)) {
        QStringList tabs;
        for (int i = 0; i < bar->count(); ++i)
            tabs << bar->tabText(i);
        out.Key("tabs").Value(tabs);
    }
    DescribeItems(out, w);
}

// --- popup menus ----------------------------------------------------------------

// The open popup menu, if any.
QMenu* OpenMenu()
{
    if (auto* m = qobject_cast<QMenu*>(QApplication::activePopupWidget()))
        return m;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* m = qobject_cast<QMenu*>(top); m && m->isVisible())
            return m;
    return nullptr;
}

// The items of the open menu: command id (the action's data), text, checked,
// enabled; a sub-menu's title carries its own items under "items".
QJsonArray MenuItems(QMenu* menu)
{
    QJsonArray items;
    for (QAction* a : menu->actions()) {
        if (a->isSeparator())
            continue;
        QJsonObject item{{"id", static_cast<qint64>(a->data().toLongLong())},
                         {"text", a->text()},
                         {"checked", a->isChecked()},
                         {"enabled", a->isEnabled()}};
        if (a->menu() && a->menu() != menu)
            item["items"] = MenuItems(a->menu());
        items.append(item);
    }
    return items;
}

QAction* MenuAction(QMenu* menu, qint64 id)
{
    for (QAction* a : menu->actions())
        if (!a->isSeparator() && a->data().isValid() && a->data().toLongLong() == id)
            return a;
    return nullptr;
}

// A tab of a tab bar by its index or its text; -1 when there is none.
int TabIndex(const QTabBar* bar, const QJsonObject& req)
{
    if (req.contains("index")) {
        const int i = req.value("index").toInt();
        return i >= 0 && i < bar->count() ? i : -1;
    }
    const QString text = req.value("text").toString();
    for (int i = 0; i < bar->count(); ++i)
        if (bar->tabText(i) == text)
            return i;
    return -1;
}

void DescribeWindow(JsonText& out, QWidget* top)
{
    out.BeginObject();
    Describe(out, top, top);
    out.Key("title").Value(top->windowTitle());
    out.Key("modal").Value(top->isModal());
    out.Key("active").Value(top->isActiveWindow());
    out.Key("controls").BeginArray();
    for (QWidget* c : top->findChildren<QWidget*>()) {
        // A control that draws its own slider is measured, id or not.
        if (ControlId(c) == 0 && !dynamic_cast<CWnd*>(c) && !c->property(kSliderLengthProperty).isValid())
            continue;
        out.BeginObject();
        Describe(out, c, top);
        if (CWnd* owner = OwningWnd(c->parentWidget()))
            out.Key("owner").Value(Utf8(WidgetClassName(owner)));
        out.EndObject();
    }
    out.EndArray();
    out.EndObject();
}

// The answer to "windows": every top-level window, or those of one class
// (a test waiting on one window names it: describing every window's every
// control is most of what an idle program spends).
QByteArray DescribeWindows(const QString& only)
{
    JsonText out;
    out.BeginObject();
    out.Key("ok").Value(true);
    out.Key("windows").BeginArray();
    for (QWidget* top : QApplication::topLevelWidgets())
        if ((dynamic_cast<CWnd*>(top) || top->isVisible()) && (only.isEmpty() || Utf8(WidgetClassName(top)) == only))
            DescribeWindow(out, top);
    out.EndArray();
    out.EndObject();
    return out.Take();
}

// --- synthetic input --------------------------------------------------------------

void SendMouse(QWidget* w, QEvent::Type type, QPoint local, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    QMouseEvent ev(type, QPointF(local), QPointF(w->mapToGlobal(local)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &ev);
}

// Mouse events go to the deepest child under the point, as they would from
// a real pointer.
QWidget* TargetAt(QWidget* w, QPoint& local)
{
    QWidget* child = w->childAt(local);
    if (!child)
        return w;
    local = child->mapFrom(w, local);
    return child;
}

void Click(QPointer<QWidget> w, QPoint local, Qt::MouseButton button, bool dbl)
{
    if (!w)
        return;
    QWidget* target = TargetAt(w, local);
    QPointer<QWidget> t = target;
    SendMouse(target, QEvent::MouseButtonPress, local, button, button);
    if (t)
        SendMouse(t, QEvent::MouseButtonRelease, local, button, Qt::NoButton);
    if (dbl && t) {
        SendMouse(t, QEvent::MouseButtonDblClick, local, button, button);
        if (t)
            SendMouse(t, QEvent::MouseButtonRelease, local, button, Qt::NoButton);
    }
}

bool ParseKey(const QString& spec, int& key, Qt::KeyboardModifiers& mods, QString& text)
{
    static const std::map<QString, int> names = {
        {"return", Qt::Key_Return}, {"enter", Qt::Key_Enter}, {"escape", Qt::Key_Escape},
        {"esc", Qt::Key_Escape},    {"tab", Qt::Key_Tab},     {"space", Qt::Key_Space},
        {"backspace", Qt::Key_Backspace}, {"delete", Qt::Key_Delete}, {"up", Qt::Key_Up},
        {"down", Qt::Key_Down},     {"left", Qt::Key_Left},   {"right", Qt::Key_Right},
        {"home", Qt::Key_Home},     {"end", Qt::Key_End},     {"pageup", Qt::Key_PageUp},
        {"pagedown", Qt::Key_PageDown}};
    mods = Qt::NoModifier;
    QStringList parts = spec.split(QLatin1Char('+'));
    QString last = parts.takeLast();
    if (last.isEmpty() && !parts.isEmpty()) { // "ctrl++"
        parts.removeLast();
        last = QStringLiteral("+");
    }
    for (const QString& m : parts) {
        const QString l = m.toLower();
        if (l == "ctrl") mods |= Qt::ControlModifier;
        else if (l == "shift") mods |= Qt::ShiftModifier;
        else if (l == "alt") mods |= Qt::AltModifier;
        else return false;
    }
    const QString lower = last.toLower();
    if (auto it = names.find(lower); it != names.end()) {
        key = it->second;
        text = key == Qt::Key_Space ? QStringLiteral(" ") : key == Qt::Key_Return || key == Qt::Key_Enter ? QStringLiteral("\r") : QString();
        return true;
    }
    if (lower.size() >= 2 && lower[0] == QLatin1Char('f')) {
        bool ok = false;
        const int n = lower.mid(1).toInt(&ok);
        if (ok && n >= 1 && n <= 24) {
            key = Qt::Key_F1 + n - 1;
            text.clear();
            return true;
        }
    }
    if (last.size() == 1) {
        const QChar c = last[0];
        key = c.isLetter() ? Qt::Key_A + (c.toUpper().unicode() - 'A') : c.unicode();
        text = mods & Qt::ControlModifier ? QString() : last;
        return true;
    }
    return false;
}

void SendKey(QPointer<QWidget> w, int key, Qt::KeyboardModifiers mods, const QString& text)
{
    if (!w)
        return;
    w->setFocus(Qt::OtherFocusReason);
    QKeyEvent press(QEvent::KeyPress, key, mods, text);
    QApplication::sendEvent(w, &press);
    if (!w)
        return;
    QKeyEvent release(QEvent::KeyRelease, key, mods, text);
    QApplication::sendEvent(w, &release);
}

// What a request asks the program to do runs after its answer is sent: a
// click may open a modal box whose loop must keep serving this endpoint.
// The server takes the actions a request queued here once it is handled.
std::vector<std::function<void()>>& QueuedActions()
{
    static std::vector<std::function<void()>> actions;
    return actions;
}

void Later(std::function<void()> fn)
{
    QueuedActions().push_back(std::move(fn));
}

// --- the server -------------------------------------------------------------------

class AutomationServer : public QObject {
public:
    explicit AutomationServer(const QString& path)
    {
        QLocalServer::removeServer(path);
        m_server.setSocketOptions(QLocalServer::UserAccessOption);
        if (!m_server.listen(path)) {
            PLATFORM_LOG(kLogError, "cannot listen on %s: %s", path.toUtf8().constData(),
                         m_server.errorString().toUtf8().constData());
            return;
        }
        connect(&m_server, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket* s = m_server.nextPendingConnection()) {
                connect(s, &QLocalSocket::readyRead, this, [this, s] { Serve(s); });
                connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
            }
        });
        PLATFORM_LOG(kLogInfo, "listening on %s", path.toUtf8().constData());
    }

private:
    void Serve(QLocalSocket* s)
    {
        while (!s->property(kActing).toBool() && s->canReadLine()) {
            const QByteArray line = s->readLine().trimmed();
            if (line.isEmpty())
                continue;
            QJsonParseError err;
            const QJsonDocument doc = QJsonDocument::fromJson(line, &err);
            QByteArray answer;
            if (err.error != QJsonParseError::NoError || !doc.isObject())
                answer = QJsonDocument(Fail("request is not a JSON object")).toJson(QJsonDocument::Compact);
            else
                answer = Answer(doc.object());
            FlushPlatformLog(); // what the request made the program log is in the file when the answer comes
            std::vector<std::function<void()>> actions = std::exchange(QueuedActions(), {});
            if (actions.empty())
                Send(s, answer);
            else
                ActThenServe(s, answer, std::move(actions));
        }
    }

    static void Send(QLocalSocket* s, const QByteArray& answer)
    {
        s->write(answer);
        s->write("\n");
        s->flush();
    }

    // The answer goes out as the request's actions start, from the event
    // loop: by the time a client reads it, whatever it asked before (typed
    // text, a chosen tab) has happened, so its next request, or its real
    // pointer and keys on the desktop, come after it. Until then the socket's
    // next request waits.
    void ActThenServe(QLocalSocket* s, const QByteArray& answer, std::vector<std::function<void()>> actions)
    {
        s->setProperty(kActing, true);
        QPointer<QLocalSocket> ps = s;
        QTimer::singleShot(0, this, [this, ps, answer, actions = std::move(actions)] {
            if (ps) {
                Send(ps, answer);
                ps->setProperty(kActing, false);
            }
            for (const auto& act : actions)
                act();
            if (ps)
                Serve(ps);
        });
    }

    static constexpr const char* kActing = "qelm2_acting";

    static QJsonObject Fail(const QString& why)
    {
        return QJsonObject{{"ok", false}, {"error", why}};
    }

    static QJsonObject Ok(QJsonObject o = {})
    {
        o["ok"] = true;
        return o;
    }

    // A request's answer as JSON text.
    QByteArray Answer(const QJsonObject& req)
    {
        if (req.value("cmd").toString() == "windows")
            return DescribeWindows(req.value("class").toString());
        return QJsonDocument(Handle(req)).toJson(QJsonDocument::Compact);
    }

    QJsonObject Handle(const QJsonObject& req)
    {
        const QString cmd = req.value("cmd").toString();
        if (cmd == "ping")
            return Ok();
        if (cmd == "sync") {
            // The window system's events sent so far (real clicks and keys) are handled on return.
            QGuiApplication::sync();
            return Ok();
        }
        if (auto extra = ExtraRequests().find(cmd); extra != ExtraRequests().end() && extra->second) {
            QJsonObject answer = extra->second(req);
            if (!answer.contains("ok"))
                answer["ok"] = true;
            return answer;
        }
        if (cmd == "msgbox") {
            const MessageBoxInfo box = LastMessageBox();
            return Ok({{"text", Utf8(box.text)}, {"caption", Utf8(box.caption)}, {"open", box.hwnd != nullptr},
                       {"shown", box.shown}});
        }
        if (cmd == "msgbox-answer") {
            const MessageBoxInfo box = LastMessageBox();
            QWidget* w = WidgetFromHandle(box.hwnd);
            if (!w)
                return Fail("no message box is open");
            auto* b = qobject_cast<QAbstractButton*>(FindControl(w, req.value("button").toInt()));
            if (!b)
                return Fail("the message box has no such button");
            QPointer<QAbstractButton> pb = b;
            Later([pb] { if (pb) pb->click(); });
            return Ok();
        }

        if (cmd == "menu") {
            QMenu* menu = OpenMenu();
            if (!menu)
                return Fail("no menu is open");
            const QRect g = menu->geometry();
            return Ok({{"items", MenuItems(menu)}, {"x", g.x()}, {"y", g.y()}, {"w", g.width()}, {"h", g.height()}});
        }
        if (cmd == "menu-choose") {
            QMenu* menu = OpenMenu();
            if (!menu)
                return Fail("no menu is open");
            QAction* action = MenuAction(menu, req.value("item").toVariant().toLongLong());
            if (!action)
                return Fail("the menu has no such item");
            if (!action->isEnabled())
                return Fail("the menu item is disabled");
            QPointer<QMenu> pm = menu;
            QPointer<QAction> pa = action;
            Later([pm, pa] {
                if (pm)
                    pm->close();
                if (pa)
                    pa->trigger();
            });
            return Ok();
        }
        if (cmd == "open-window") {
            // A plain top-level window with a caption, standing for another
            // component's box (a web page's message) that the program must find.
            const QString title = req.value("title").toString();
            Later([title] {
                auto* w = new CaptionedBox;
                w->Create(0, nullptr);
                w->setWindowTitle(title);
                w->resize(240, 120);
                w->show();
            });
            return Ok();
        }
        QWidget* window = FindWindow(req.value("window").toString());
        if (!window)
            return Fail("no such window");
        QWidget* target = window;
        if (req.contains("id")) {
            target = FindControl(window, req.value("id").toInt(), req.value("owner").toString());
            if (!target)
                return Fail("no such control");
        }
        if (cmd == "wm-close") {
            // The window system's close (title-bar button, Alt+F4 of the desktop).
            QPointer<QWidget> w = window;
            Later([w] { if (w) w->close(); });
            return Ok();
        }
        if (cmd == "save") {
            const QString path = req.value("path").toString();
            // With x, y, w and h: that part of the control only (a cheap look at a small spot).
            const QRect part = req.contains("w") && req.contains("h")
                                   ? QRect(req.value("x").toInt(), req.value("y").toInt(), req.value("w").toInt(),
                                           req.value("h").toInt())
                                   : QRect(QPoint(0, 0), QSize(-1, -1));
            if (path.isEmpty() || !target->grab(part).save(path, "PNG"))
                return Fail("cannot save the picture");
            return Ok();
        }
        if (!target->isEnabled() && cmd != "select")
            return Fail("control is disabled");

        QPointer<QWidget> t = target;
        QPoint at = target->rect().center();
        if (req.contains("x") && req.contains("y"))
            at = QPoint(req.value("x").toInt(), req.value("y").toInt());
        if (cmd == "click" || cmd == "dblclick" || cmd == "rclick") {
            const Qt::MouseButton button = cmd == "rclick" ? Qt::RightButton : Qt::LeftButton;
            const bool dbl = cmd == "dblclick";
            Later([t, at, button, dbl] { Click(t, at, button, dbl); });
            return Ok();
        }
        if (cmd == "drag") {
            const QJsonArray from = req.value("from").toArray();
            const QJsonArray to = req.value("to").toArray();
            if (from.size() != 2 || to.size() != 2)
                return Fail("drag needs from and to points");
            QPointer<QWidget> dest = t;
            if (req.contains("to_id")) {
                dest = FindControl(window, req.value("to_id").toInt());
                if (!dest)
                    return Fail("no such drop control");
            }
            QPoint p0(from[0].toInt(), from[1].toInt());
            const QPoint p1(to[0].toInt(), to[1].toInt());
            // deep: the press and moves go to the deepest child under the
            // start, as a real pointer's would (an item view's viewport).
            if (req.value("deep").toBool()) {
                t = TargetAt(target, p0);
                if (!req.contains("to_id"))
                    dest = t;
            }
            // hold_ms: the button stays down before the first move, as a
            // press-and-hold does.
            const int hold = std::max(0, req.value("hold_ms").toInt());
            Later([t0 = t, dest, p0in = p0, p1, hold] {
                if (!t0 || !dest)
                    return;
                // The press goes to the deepest child under the point (a tree's
                // viewport), as a real pointer's would.
                QPoint p0 = p0in;
                QPointer<QWidget> t = TargetAt(t0, p0);
                SendMouse(t, QEvent::MouseButtonPress, p0, Qt::LeftButton, Qt::LeftButton);
                auto moveAndDrop = [t, dest, p0, p1] {
                    if (!t || !dest)
                        return;
                    // Moves in steps, past the drag distance, in the source's coordinates.
                    const QPoint end = t->mapFromGlobal(dest->mapToGlobal(p1));
                    for (int i = 1; i <= 8 && t; ++i)
                        SendMouse(t, QEvent::MouseMove, p0 + (end - p0) * i / 8, Qt::NoButton, Qt::LeftButton);
                    if (dest)
                        SendMouse(dest, QEvent::MouseButtonRelease, p1, Qt::LeftButton, Qt::NoButton);
                };
                if (hold > 0)
                    QTimer::singleShot(hold, t, moveAndDrop);
                else
                    moveAndDrop();
            });
            return Ok();
        }
        if (cmd == "key") {
            int key = 0;
            Qt::KeyboardModifiers mods;
            QString text;
            if (!ParseKey(req.value("key").toString(), key, mods, text))
                return Fail("unknown key");
            Later([t, key, mods, text] { SendKey(t, key, mods, text); });
            return Ok();
        }
        if (cmd == "type") {
            const QString text = req.value("text").toString();
            Later([t, text] {
                for (const QChar c : text)
                    SendKey(t, c.isLetter() ? Qt::Key_A + (c.toUpper().unicode() - 'A') : c.unicode(),
                            Qt::NoModifier, QString(c));
            });
            return Ok();
        }
        if (cmd == "select") {
            if (auto* bar = qobject_cast<QTabBar*>(target)) {
                const int index = TabIndex(bar, req);
                if (index < 0)
                    return Fail("no such tab");
                QPointer<QTabBar> pb = bar;
                Later([pb, index] {
                    if (pb)
                        pb->setCurrentIndex(index);
                });
                return Ok();
            }
            if (auto* c = qobject_cast<QComboBox*>(target)) {
                int index = req.contains("index") ? req.value("index").toInt() : c->findText(req.value("text").toString());
                if (index < 0 || index >= c->count())
                    return Fail("no such item");
                QPointer<QComboBox> pc = c;
                Later([pc, index] {
                    if (!pc)
                        return;
                    pc->setCurrentIndex(index);
                    emit pc->activated(index);
                });
                return Ok();
            }
            if (auto* v = qobject_cast<QAbstractItemView*>(target); v && v->model()) {
                const int row = req.value("index").toInt();
                if (row < 0 || row >= v->model()->rowCount(v->rootIndex()))
                    return Fail("no such item");
                QPointer<QAbstractItemView> pv = v;
                Later([pv, row] {
                    if (pv)
                        pv->setCurrentIndex(pv->model()->index(row, 0, pv->rootIndex()));
                });
                return Ok();
            }
            return Fail("control has no items");
        }
        if (cmd == "item-rect") {
            // Where a row is, so that a test clicks it where it shows (row
            // heights follow the machine's fonts): by path (first-column
            // texts from the top) or index (its place in "items"). Scrolled
            // into view first; the part shown, in the control's coordinates.
            auto* v = qobject_cast<QAbstractItemView*>(target);
            if (!v || !v->model())
                return Fail("control has no items");
            QModelIndex row;
            if (req.contains("path")) {
                row = RowByPath(v->model(), v->rootIndex(), req.value("path").toArray());
            } else {
                int n = req.value("index").toInt(-1);
                if (n >= 0)
                    row = NthRow(v->model(), v->rootIndex(), n);
            }
            if (!row.isValid())
                return Fail("no such item");
            v->scrollTo(row);
            const QRect shown = v->visualRect(row) & v->viewport()->rect();
            if (shown.isEmpty() || !v->viewport()->isVisible())
                return Fail("the item is not shown");
            const QRect r = shown.translated(v->viewport()->mapTo(v, QPoint(0, 0)));
            return Ok({{"x", r.x()}, {"y", r.y()}, {"w", r.width()}, {"h", r.height()}});
        }
        if (cmd == "tree-item") {
            // An item of a tree by the texts from its top-level item down:
            // ticks or clears its box ("check") and/or makes it current ("select").
            auto* tree = qobject_cast<QTreeWidget*>(target);
            if (!tree)
                return Fail("control is not a tree");
            const QJsonArray path = req.value("path").toArray();
            QTreeWidgetItem* item = nullptr;
            for (int level = 0; level < path.size(); ++level) {
                const QString text = path[level].toString();
                QTreeWidgetItem* found = nullptr;
                const int n = item ? item->childCount() : tree->topLevelItemCount();
                for (int i = 0; i < n && !found; ++i) {
                    QTreeWidgetItem* c = item ? item->child(i) : tree->topLevelItem(i);
                    if (c->text(0) == text)
                        found = c;
                }
                if (!found)
                    return Fail("no such item");
                item = found;
            }
            if (!item)
                return Fail("no such item");
            QPointer<QTreeWidget> pt = tree;
            const bool setCheck = req.contains("check");
            const bool check = req.value("check").toBool();
            const bool select = req.value("select").toBool();
            QTreeWidgetItem* it = item;
            Later([pt, it, setCheck, check, select] {
                if (!pt)
                    return;
                // The item may have gone with a refill since the request.
                bool alive = false;
                for (QTreeWidgetItemIterator i(pt); *i && !alive; ++i)
                    alive = *i == it;
                if (!alive)
                    return;
                if (setCheck)
                    it->setCheckState(0, check ? Qt::Checked : Qt::Unchecked);
                if (select)
                    pt->setCurrentItem(it);
            });
            return Ok();
        }
        return Fail("unknown command");
    }

    QLocalServer m_server;
};

AutomationServer* g_server = nullptr;

} // namespace

void StartAutomationFromEnvironment()
{
    const char* path = std::getenv("QELM2_AUTOMATION");
    if (!path || !*path || g_server || !QApplication::instance())
        return;
    g_server = new AutomationServer(QString::fromUtf8(path));
}

void StopAutomation()
{
    delete g_server;
    g_server = nullptr;
}

void RegisterAutomationRequest(const QString& cmd, AutomationRequest handler)
{
    if (handler)
        ExtraRequests()[cmd] = std::move(handler);
    else
        ExtraRequests().erase(cmd);
}

} // namespace qelm
