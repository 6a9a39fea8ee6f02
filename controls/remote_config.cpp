// The remote-configuration stand-ins: a panel per opened UI, placed in the
// host at the rectangle the caller gives, gone when hidden or released.
#include "controls/remote_config.h"

#include "controls/journal.h"
#include "platform/wnd.h"

#include <QFormLayout>
#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <map>
#include <string>

namespace {

// Both pointers turn null when Qt destroys what they point at. The host is the panel's parent and
// deletes it too, so an entry can outlive its widget and users test widget first.
struct Panel {
    QPointer<QWidget> widget;
    QPointer<CWnd> host;
};

// Key 0 is the NVR panel, keys from 1 are the handles CFG_QELM_Init gave.
std::map<int, Panel>& Panels()
{
    static std::map<int, Panel> panels;
    return panels;
}

int g_nextHandle = 1;
int g_ncLanguage = 1;
constexpr int kNvrPanel = 0;

// Building a std::string from a null pointer is undefined, so null becomes empty text here.
std::string Str(const char* s)
{
    return s ? s : "";
}

// The new panel belongs to host and starts hidden; the caller places and shows it. The rows are
// fixed text, so later changes do not reach an open panel.
QWidget* NewPanel(CWnd* host, const QString& title, const std::initializer_list<std::pair<const char*, std::string>>& rows)
{
    auto* panel = new QWidget(host);
    panel->setObjectName("remote-config-panel");
    panel->setAutoFillBackground(true);
    auto* form = new QFormLayout(panel);
    auto* head = new QLabel(title, panel);
    QFont f = head->font();
    f.setBold(true);
    head->setFont(f);
    form->addRow(head);
    for (const auto& [label, value] : rows)
        form->addRow(QString::fromUtf8(label), new QLabel(QString::fromStdString(value), panel));
    panel->hide();
    return panel;
}

void Destroy(int handle)
{
    auto it = Panels().find(handle);
    if (it == Panels().end())
        return;
    // Deleting null does nothing, which covers a panel that went with its host.
    delete it->second.widget.data();
    Panels().erase(it);
}

} // namespace

// Used when the next NVR panel is built; one already open keeps its text.
void NC_LoadLanguage(int Language_Code)
{
    g_ncLanguage = Language_Code;
    qelm::Journal::Call("NC_LoadLanguage", {Language_Code});
}

void NC_ShowConfigByQelm(char* LoginName, char* IPAddr, unsigned short port, CWnd* host)
{
    qelm::Journal::Call("NC_ShowConfigByQelm", {LoginName, IPAddr, int(port), host});
    // Done before the arguments are checked, so a call with a null host or an empty address still
    // closes the previous panel.
    Destroy(kNvrPanel);
    if (!host || Str(IPAddr).empty())
        return;
    QWidget* panel = NewPanel(host, "NVR configuration",
                              {{"Address", Str(IPAddr)}, {"Port", std::to_string(port)}, {"User", Str(LoginName)},
                               {"Language", std::to_string(g_ncLanguage)}});
    panel->setGeometry(host->rect());
    panel->show();
    panel->raise();
    Panels()[kNvrPanel] = {panel, host};
}

void NC_HideConfigByQelm()
{
    qelm::Journal::Call("NC_HideConfigByQelm", {});
    Destroy(kNvrPanel);
}

int CFG_QELM_Init(char* address, int port, char* LoginName, char* LoginPsw, char* language, CWnd* host)
{
    int handle = -1;
    if (host && !Str(address).empty()) {
        // A number is used up for an accepted call only; a refused one returns -1 and leaves the
        // count alone.
        handle = g_nextHandle++;
        Panels()[handle] = {NewPanel(host, "Device configuration",
                                     {{"Address", Str(address)}, {"Port", std::to_string(port)},
                                      {"User", Str(LoginName)}, {"Language", Str(language)}}),
                            host};
    }
    // The password is not written to the journal.
    qelm::Journal::Call("CFG_QELM_Init", {address, port, LoginName, LoginPsw ? "***" : "", language, host}, handle);
    return handle;
}

void CFG_QELM_ShowModelessDlg(int handle, int left, int top, int right, int bottom)
{
    qelm::Journal::Call("CFG_QELM_ShowModelessDlg", {handle, left, top, right, bottom});
    auto it = Panels().find(handle);
    // Handle 0 is turned away although the map may hold it, so the NVR panel cannot be moved from
    // here.
    if (handle <= 0 || it == Panels().end() || !it->second.widget)
        return;
    QWidget* panel = it->second.widget;
    if (left == 0 && top == 0 && right == 0 && bottom == 0) {
        panel->hide();
        return;
    }
    QWidget* host = it->second.host ? static_cast<QWidget*>(it->second.host.data()) : panel->parentWidget();
    // Geometry is relative to the parent, so the screen corner is mapped first. The size needs no
    // mapping: (100, 50, 500, 350) gives 400 by 300.
    const QPoint topLeft = host->mapFromGlobal(QPoint(left, top));
    panel->setGeometry(topLeft.x(), topLeft.y(), right - left, bottom - top);
    panel->show();
    panel->raise();
}

void CFG_QELM_UnInit(int handle)
{
    qelm::Journal::Call("CFG_QELM_UnInit", {handle});
    // Without this test handle 0 would close the NVR panel.
    if (handle > 0)
        Destroy(handle);
}

namespace qelm::remotecfg {

int OpenPanels()
{
    int n = 0;
    for (const auto& [h, p] : Panels())
        if (p.widget)
            ++n;
    return n;
}

bool PanelVisible(int handle)
{
    auto it = Panels().find(handle);
    // Qt calls a child visible only while its ancestors are, so a shown panel in a hidden host
    // gives false.
    return it != Panels().end() && it->second.widget && it->second.widget->isVisible();
}

void Reset()
{
    for (auto& [h, p] : Panels())
        delete p.widget.data();
    Panels().clear();
    g_nextHandle = 1;
}

} // namespace qelm::remotecfg
