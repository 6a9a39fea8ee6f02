// The automation endpoint's "past_edge": a shown control past the edge of
// the page that owns it, or across the border of a frame of that page that
// it neither lies in nor holds, is named with the edge and by how far; a
// control in its frame, beside it or holding it, and a hidden one, are not.
// "windows" with a class describes only the windows of that class, and
// gives every text back whole, whatever characters it holds.
#include "automation_client.h"
#include "platform/wnd.h"

#include <QComboBox>
#include <QGroupBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>

#include <map>
#include <set>

namespace {

class AutomationEdges : public qelmtest::AutomationClientTest {
protected:
    void SetUp() override
    {
        AutomationClientTest::SetUp();
        window.setWindowTitle("EdgeHost");
        window.resize(400, 300);
        page = new CWnd(&window);
        page->setProperty("qelm2_class", "CEdgePage");
        page->setGeometry(10, 10, 200, 150);
        window.show();
    }

    QWidget* Add(QWidget* w, UINT id, QRect place)
    {
        qelm::SetControlId(w, id);
        w->setGeometry(place);
        w->show();
        return w;
    }

    // past_edge of each control of the host that has one, by id.
    std::map<int, std::string> PastEdges()
    {
        std::map<int, std::string> past;
        const QJsonObject answer = Request({{"cmd", "windows"}});
        for (const QJsonValue& w : answer.value("windows").toArray()) {
            if (w.toObject().value("title").toString() != "EdgeHost")
                continue;
            for (const QJsonValue& c : w.toObject().value("controls").toArray())
                if (c.toObject().contains("past_edge"))
                    past[c.toObject().value("id").toInt()] = c.toObject().value("past_edge").toString().toStdString();
        }
        return past;
    }

    CWnd window;
    CWnd* page = nullptr;
};

TEST_F(AutomationEdges, NamesWhatRunsPastItsPageOrAcrossAFrame)
{
    Add(new QGroupBox("Basic", page), 2000, {10, 10, 150, 80}); // right edge x 159
    Add(new QLineEdit(page), 2001, {20, 30, 50, 20});           // in the frame
    Add(new QLineEdit(page), 2002, {140, 30, 30, 20});          // across its right border, 10 past it
    Add(new QLabel("Far", page), 2003, {170, 100, 40, 20});     // past the page's right edge (199) by 10
    Add(new QLabel("Low", page), 2004, {20, 140, 40, 20});      // past its bottom (149) by 10
    Add(new QLineEdit(page), 2005, {165, 30, 30, 20});          // beside the frame, in the page
    Add(new QGroupBox("Inner", page), 2006, {20, 55, 60, 30});  // a frame in the frame
    Add(new QLabel("Hidden", page), 2007, {190, 10, 40, 20})->hide();
    auto* other = new CWnd(&window); // a second page, past the window's right edge (399) by 10
    other->setProperty("qelm2_class", "COtherPage");
    Add(other, 2008, {250, 10, 160, 50});
    const std::map<int, std::string> expected = {
        {2002, "frame 2000 by 10 px"},
        {2003, "page CEdgePage by 10 px"},
        {2004, "page CEdgePage by 10 px"},
        {2008, "page CWnd by 10 px"},
    };
    EXPECT_EQ(PastEdges(), expected);
}

TEST_F(AutomationEdges, WindowsOfOneClassAreDescribedAlone)
{
    window.setProperty("qelm2_class", "CEdgeHost");
    CWnd other;
    other.setProperty("qelm2_class", "COtherHost");
    other.setWindowTitle("OtherHost");
    other.show();
    auto titles = [this](const QJsonObject& req) {
        std::multiset<std::string> out;
        for (const QJsonValue& w : Request(req).value("windows").toArray())
            out.insert(w.toObject().value("title").toString().toStdString());
        return out;
    };
    const struct {
        const char* cls;
        std::multiset<std::string> want;
    } cases[] = {{"CEdgeHost", {"EdgeHost"}}, {"COtherHost", {"OtherHost"}}, {"CNoSuchWindow", {}}};
    for (const auto& c : cases)
        EXPECT_EQ(titles({{"cmd", "windows"}, {"class", c.cls}}), c.want) << c.cls;
    const std::multiset<std::string> all = titles({{"cmd", "windows"}});
    EXPECT_EQ(all.count("EdgeHost"), 1u);
    EXPECT_EQ(all.count("OtherHost"), 1u);
}

TEST_F(AutomationEdges, TextsComeBackWholeWhateverTheyHold)
{
    const QStringList texts = {
        "plain", "say \"hi\"", "C:\\Record\\", "two\nlines", "tab\there", QString("bell\x01\x1f"),
        QString::fromUtf8("\xe6\x91\x84\xe5\x83\x8f\xe6\x9c\xba 1"), "", "{\"not\": [json]}",
    };
    window.setProperty("qelm2_class", "CEdgeHost");
    window.setWindowTitle(texts.join("|"));
    auto* combo = static_cast<QComboBox*>(Add(new QComboBox(page), 2100, {10, 10, 180, 24}));
    combo->addItems(texts);
    for (int i = 0; i < texts.size(); ++i)
        Add(new QLabel(texts[i], page), 2101 + i, {10, 40 + 10 * i, 180, 10});
    const QJsonArray windows = Request({{"cmd", "windows"}, {"class", "CEdgeHost"}}).value("windows").toArray();
    ASSERT_EQ(windows.size(), 1);
    const QJsonObject w = windows[0].toObject();
    EXPECT_EQ(w.value("title").toString(), texts.join("|"));
    std::map<int, QJsonObject> controls;
    for (const QJsonValue& c : w.value("controls").toArray())
        controls[c.toObject().value("id").toInt()] = c.toObject();
    QStringList items;
    for (const QJsonValue& item : controls[2100].value("items").toArray())
        items << item.toString();
    EXPECT_EQ(items, texts);
    for (int i = 0; i < texts.size(); ++i)
        EXPECT_EQ(controls[2101 + i].value("text").toString(), texts[i]) << i;
}

} // namespace
