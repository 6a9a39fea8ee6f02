// Tests of the recover file: template, entries per user, what a save removes
// and keeps, through real files.
#include "config_test_util.h"

#include <cstring>

using cfgtest::Gb;

namespace {

const char kRecoverDecl[] = "<?xml version=\"1.0\" encoding=\"gb2312\" ?>\n";

// Uses the attribute order and spacing of the saved file, so the same text serves as input and as
// what find() looks for afterwards. The id follows from the pane number: pane 3 gets "id-3".
std::string Entry(const std::string& user, const std::string& name, int wnd)
{
    return "<SurStauts UserName=\"" + user + "\" DevId=\"id-" + std::to_string(wnd) + "\" DevName=\"" + name +
           "\" WndNo=\"" + std::to_string(wnd) + "\" MonitorNum=\"0\" DispMode=\"9\" />";
}

class RecoverTest : public cfgtest::ConfigTest {
protected:
    // Sets the global user name by which load and save pick their entries. It must be set before
    // either is called.
    void Login(const char* user) { std::strcpy(g_szUserName, user); }
    std::vector<std::string> Names() const
    {
        std::vector<std::string> out;
        for (const SurStauts& s : g_lstSurStatus)
            out.push_back(s.DevName);
        return out;
    }
};

TEST_F(RecoverTest, MissingFileGetsTheTemplate)
{
    Login("admin");
    LoadRecoverInfo();
    EXPECT_EQ(Read("Recover.xml"),
              "<?xml version=\"1.0\" encoding=\"gb2312\" ?>\n<RecoverInfo>\n"
              "\t<DispStatus UserName=\"admin\" DispMode=\"4\" />\n</RecoverInfo>");
    // The template's DispStatus element is not a pane, so it adds nothing to the list.
    EXPECT_TRUE(g_lstSurStatus.empty());
}

TEST_F(RecoverTest, EachUserKeepsTheirOwnPanes)
{
    // The entries of the two users are interleaved, with one that has no user at all, so a load or
    // save that went by position would mix them up.
    Write("Recover.xml", std::string(kRecoverDecl) + "<RecoverInfo><DispStatus UserName=\"admin\" DispMode=\"4\" />" +
                             Entry("admin", "a1", 0) + Entry("bob", "b1", 0) + Entry("admin", Gb("后门"), 3) +
                             "<SurStauts DevName=\"orphan\" WndNo=\"1\" />" + Entry("bob", "b2", 1) +
                             "</RecoverInfo>");
    Login("admin");
    LoadRecoverInfo();
    EXPECT_EQ(Names(), (std::vector<std::string>{"a1", "后门"}));
    const SurStauts& last = g_lstSurStatus.back();
    EXPECT_STREQ(last.DevId, "id-3");
    EXPECT_EQ(last.WndNo, 3);
    EXPECT_EQ(last.MonitorNum, 0);
    EXPECT_EQ(last.DispMode, 9);

    // The panes change: one left, on monitor 1.
    g_lstSurStatus.pop_front();
    // Changing a field in memory shows that the save writes the list as it is now and does not
    // just keep the old entry from the file.
    g_lstSurStatus.front().MonitorNum = 1;
    SaveRecoverInfo();
    const std::string text = Read("Recover.xml");
    // A save first removes what carries the current user's name, whatever the element is called,
    // and then writes the list. That is why DispStatus goes as well.
    EXPECT_EQ(text.find("DispStatus"), std::string::npos) << "admin's template entry goes at admin's first save";
    EXPECT_NE(text.find(Entry("bob", "b1", 0)), std::string::npos);
    EXPECT_NE(text.find(Entry("bob", "b2", 1)), std::string::npos);
    EXPECT_NE(text.find("DevName=\"orphan\""), std::string::npos) << "an entry of nobody is never removed";
    EXPECT_EQ(text.find("\"a1\""), std::string::npos);
    EXPECT_NE(text.find("<SurStauts UserName=\"admin\" DevId=\"id-3\" DevName=\"" + Gb("后门") +
                        "\" WndNo=\"3\" MonitorNum=\"1\" DispMode=\"9\" />"),
              std::string::npos)
        << text;

    // Bob's turn: admin's entry stays.
    ResetGlobals();
    Login("bob");
    LoadRecoverInfo();
    EXPECT_EQ(Names(), (std::vector<std::string>{"b1", "b2"}));
    // An empty list is still a full state: saving it must remove bob's old entries, or closed
    // panes would come back at the next load.
    g_lstSurStatus.clear(); // every pane closed
    SaveRecoverInfo();
    const std::string after = Read("Recover.xml");
    EXPECT_EQ(after.find("\"bob\""), std::string::npos);
    EXPECT_NE(after.find("DevName=\"" + Gb("后门") + "\""), std::string::npos);
}

// The template entry carries the name admin whoever is logged in, so a save by another user has to
// leave it alone.
TEST_F(RecoverTest, OtherUsersKeepTheTemplateEntry)
{
    Login("carol");
    LoadRecoverInfo();
    SurStauts& s = g_lstSurStatus.emplace_back();
    std::strcpy(s.DevName, "c");
    SaveRecoverInfo();
    EXPECT_NE(Read("Recover.xml").find("<DispStatus UserName=\"admin\" DispMode=\"4\" />"), std::string::npos);
}

TEST_F(RecoverTest, EntryWithoutUserNameBelongsToNobody)
{
    Write("Recover.xml", std::string(kRecoverDecl) + "<RecoverInfo><SurStauts DevName=\"x\" /></RecoverInfo>");
    // A missing UserName must not count as equal to an empty user name. Otherwise the entry would
    // be loaded here and removed by the save.
    LoadRecoverInfo(); // not logged in: the user name is empty
    EXPECT_TRUE(g_lstSurStatus.empty());
    SaveRecoverInfo();
    EXPECT_NE(Read("Recover.xml").find("DevName=\"x\""), std::string::npos);
}

TEST_F(RecoverTest, DamagedFileIsKeptAsideAndASaveWritesNothing)
{
    Write("Recover.xml", "<RecoverInfo>");
    // Saving before any load meets a file that can't be parsed and must not overwrite it; only the
    // load sets it aside and writes the template.
    SaveRecoverInfo();
    EXPECT_EQ(Read("Recover.xml"), "<RecoverInfo>");
    LoadRecoverInfo();
    EXPECT_EQ(cfgtest::FilesWith(m_config, "Recover.damaged-").size(), 1u);
    EXPECT_EQ(Read("Recover.xml"), kRecoverTemplate);
}

} // namespace

// A declaration with odd values is written back in plain form, so that the
// file stays the same from one save to the next.
TEST_F(RecoverTest, OddDeclarationIsWrittenInPlainForm)
{
    // An unreadable version becomes 1.0, while an encoding with a quote in it and a standalone
    // other than yes or no are dropped. Valid values are kept, and only the space before the
    // closing mark is added.
    struct Case {
        const char* decl;
        const char* saved;
    } const cases[] = {
        {"<?xml version=&amp; encoding=\"gb2312\" ?>", "<?xml version=\"1.0\" encoding=\"gb2312\" ?>"},
        {"<?xml version=\"1.0\" encoding=\"a&quot;b\" standalone=\"maybe\"?>", "<?xml version=\"1.0\" ?>"},
        {"<?xml version=\"1.1\" encoding=\"GBK\" standalone=\"yes\"?>",
         "<?xml version=\"1.1\" encoding=\"GBK\" standalone=\"yes\" ?>"},
    };
    Login("admin");
    for (const Case& c : cases) {
        Write("Recover.xml", std::string(c.decl) + "\n<RecoverInfo>" + Entry("admin", "a1", 0) + "</RecoverInfo>");
        // The list is emptied before each load so that entries of an earlier round can't get into
        // the next save.
        g_lstSurStatus.clear();
        LoadRecoverInfo();
        SaveRecoverInfo();
        const std::string once = Read("Recover.xml");
        // Only the first line, the declaration, is compared with the table.
        EXPECT_EQ(once.substr(0, once.find('\n')), c.saved) << c.decl;
        g_lstSurStatus.clear();
        LoadRecoverInfo();
        SaveRecoverInfo();
        // The plain form has to be stable: reading it back and saving again gives the same bytes.
        EXPECT_EQ(Read("Recover.xml"), once) << c.decl;
    }
}
