// Tests of the user file: first start, settings, passwords, login history,
// the log switch, damaged files and what the saver keeps, through real files.
#include "config_test_util.h"

#include <cstring>

using cfgtest::ChildNames;
using cfgtest::Gb;

namespace {

// Runs LoadUserInfo and SaveUserInfo against a real UserInfo.xml in a temporary folder and checks
// both the globals they fill and the file they leave. Most tests write a file, load it, look at or
// change the global lists and settings, save, and then compare the text or the order of the
// elements. Because the state is global, the tests that load again after a save call ResetGlobals
// first, so that only the file can supply the values. Text is UTF-8 in memory and gb2312 in the
// file, which is why expected file text passes through Gb.
const char kUserInfoDecl[] = "<?xml version=\"1.0\" encoding=\"gb2312\" ?>\n";

// Compared as a whole string, so the tabs, the two forms of empty elements and the missing newline
// after the last tag all count. BufferTick stands inside DispInfoSetting here, while the loader
// takes it from the root, as the settings test below shows.
const char kExpectedTemplate[] =
    "<?xml version=\"1.0\" encoding=\"gb2312\" ?>\n<UserInfo>\n\t<DispInfoSetting>\n\t\t<DispInfo></DispInfo>\n"
    "\t\t<Title>Qelm</Title>\n\t\t<Version></Version>\n\t\t<AutoSwitchStream>1</AutoSwitchStream>\n"
    "\t\t<ShowLastFrame>0</ShowLastFrame>\n\t\t<BufferTick>500</BufferTick>\n\t\t<ExitConfirm>1</ExitConfirm>\n"
    "\t</DispInfoSetting>\n\t<mlog>1</mlog>\n\t<LoginSetting>\n\t\t<AutoLogin>0</AutoLogin>\n\t</LoginSetting>\n"
    "\t<LoginList />\n\t<UserList>\n\t\t<User>\n\t\t\t<UserName>admin</UserName>\n"
    "\t\t\t<Password>21232F297A57A5A743894A0E4A801FC3</Password>\n\t\t\t<GroupName>default</GroupName>\n"
    "\t\t\t<RoleName>default</RoleName>\n\t\t\t<Desc></Desc>\n\t\t</User>\n\t</UserList>\n\t<GroupList>\n"
    "\t\t<Group>\n\t\t\t<GroupName>default</GroupName>\n\t\t\t<RoleName>default</RoleName>\n\t\t\t<Desc></Desc>\n"
    "\t\t</Group>\n\t</GroupList>\n\t<RoleList>\n\t\t<Role>\n\t\t\t<RoleName>default</RoleName>\n"
    "\t\t\t<SurPTZ>1</SurPTZ>\n\t\t\t<Record>1</Record>\n\t\t\t<Alarm>1</Alarm>\n\t\t\t<PTZ>1</PTZ>\n"
    "\t\t\t<UserManager>1</UserManager>\n\t\t\t<HighLeve>0</HighLeve>\n\t\t\t<Desc></Desc>\n\t\t</Role>\n"
    "\t</RoleList>\n</UserInfo>";

// The buffer takes 32 hex digits and the terminating zero.
std::string Md5(const char* text)
{
    char out[33];
    Md5HexUpper(text, out);
    return out;
}

class UserInfoTest : public cfgtest::ConfigTest {
protected:
    // The log folder is named after the title with "-Log" added, so this path fits only files
    // whose title is Qelm, as in the template.
    std::string LogFolder() const { return m_tmp / "Qelm-Log"; }
};

TEST_F(UserInfoTest, FirstStartWritesTheTemplateAndOpensTheLog)
{
    // With no file present the loader writes the template and returns -1 without reading it. Only
    // the second call reads the file, fills the globals and, as mlog is 1, opens the log.
    EXPECT_EQ(LoadUserInfo(), -1);
    EXPECT_EQ(Read("UserInfo.xml"), kExpectedTemplate);
    EXPECT_FALSE(IsLogOpen()) << "nothing is read from the template yet";

    ASSERT_EQ(LoadUserInfo(), 0);
    EXPECT_EQ(g_strTitle, "Qelm");
    EXPECT_TRUE(IsLogOpen());
    WriteLog(kLogInfo, "first line");
    // The log is still open when the file is read back, so the line has to be flushed to disk
    // first.
    FlushLog();
    EXPECT_NE(coretest::ReadAll(LogFolder() + "/clientlog.txt").find("first line"), std::string::npos);

    ASSERT_EQ(g_lstUserInfo.size(), 1u);
    const User& admin = g_lstUserInfo.front();
    EXPECT_STREQ(admin.UserName, "admin");
    EXPECT_EQ(admin.Password, Md5("admin")) << "the documented default password";
    EXPECT_STREQ(admin.GroupName, "default");
    EXPECT_STREQ(admin.RoleName, "default");
    ASSERT_EQ(g_lstRoleInfo.size(), 1u);
    const Role& role = g_lstRoleInfo.front();
    // The template has no TvWallMap element, so the last 0 is the value a role gets when the
    // element is missing.
    EXPECT_EQ((std::vector<int>{role.SurPTZ, role.Alarm, role.Record, role.PTZ, role.UserManager, role.HighLeve,
                                role.TvWallMap}),
              (std::vector<int>{1, 1, 1, 1, 1, 0, 0}));
    ASSERT_EQ(g_lstGroupInfo.size(), 1u);
    EXPECT_STREQ(g_lstGroupInfo.front().RoleName, "default");
    EXPECT_TRUE(g_lstLoginInfo.empty());
    // 300 is therefore the value used when the root has no BufferTick; the 500 in the template has
    // no effect.
    EXPECT_EQ(g_DispInfoSetting.BufferTick, 300) << "the template's BufferTick sits where it is not read";
    EXPECT_EQ(g_DispInfoSetting.ExitConfirm, 1);
}

TEST_F(UserInfoTest, SettingsAreReadAndWrittenInTheirOrder)
{
    // The input carries traps on purpose: the SyncTime attributes are not in the order the saver
    // uses, Odd is an unknown child of the settings section, and Extra is an unknown child of the
    // root. BufferCount and BufferTick stand at the root, where they are read.
    Write("UserInfo.xml",
          std::string(kUserInfoDecl) +
              "<UserInfo><DispInfoSetting><DispInfo>" + Gb("通知") + "</DispInfo><Title>Cam</Title>"
              "<Version>2.1</Version><AutoSwitchStream>0</AutoSwitchStream><ShowLastFrame>1</ShowLastFrame>"
              "<CapturePicFmt>2</CapturePicFmt><DefDisplayMode>16</DefDisplayMode><KbConfigMode>1</KbConfigMode>"
              "<MonitorMode>0</MonitorMode><FilpMode>1</FilpMode><FilterAlarm>1</FilterAlarm><LoginType>1</LoginType>"
              "<ExitConfirm>0</ExitConfirm><SyncTime diff=\"5\" enable=\"1\" interval=\"30\"/><Odd>1</Odd>"
              "</DispInfoSetting><mlog>0</mlog><BufferCount>40</BufferCount><BufferTick>200</BufferTick>"
              "<LoginSetting><AutoLogin>1</AutoLogin></LoginSetting><Extra a=\"b\"/></UserInfo>");
    ASSERT_EQ(LoadUserInfo(), 0);
    const DispInfoSetting& s = g_DispInfoSetting;
    EXPECT_EQ(g_strDispInfo, "通知");
    EXPECT_EQ(g_strTitle, "Cam");
    EXPECT_EQ(g_strVersion, "2.1");
    // The SyncTime values are matched by attribute name: the file gives diff 5, enable 1, interval
    // 30, and the list expects 1, 30, 5.
    EXPECT_EQ((std::vector<int>{s.AutoSwitchStream, s.ShowLastFrame, s.CapturePicFmt, s.DefDisplayMode,
                                s.KbConfigMode, s.MonitorMode, s.FilpMode, s.FilterAlarm, s.LoginType,
                                s.ExitConfirm, s.SyncTimeEnable, s.SyncTimeInterval, s.SyncTimeDiff,
                                s.BufferCount, s.BufferTick, g_bAutoLogin}),
              (std::vector<int>{0, 1, 2, 16, 1, 0, 1, 1, 1, 0, 1, 30, 5, 40, 200, 1}));
    EXPECT_FALSE(IsLogOpen()) << "mlog 0 keeps the log closed";

    // Two values are changed in memory so that the checks below can tell a real save from a file
    // left as it was.
    g_DispInfoSetting.DefDisplayMode = 4;
    g_bAutoLogin = 0;
    SaveUserInfo();
    TiXmlDocument doc;
    ASSERT_EQ(qelm::cfg::LoadXmlFile(Path("UserInfo.xml"), doc), qelm::cfg::LoadResult::Ok);
    const TiXmlElement* root = doc.RootElement();
    // Extra survives in its old place, so the saver edits the loaded document and does not build a
    // new one from the globals.
    EXPECT_EQ(ChildNames(root), (std::vector<std::string>{"DispInfoSetting", "mlog", "BufferCount", "BufferTick",
                                                         "LoginSetting", "Extra"}));
    // Unlike the root, this section comes out with known elements only: Odd is gone. An element
    // that is added to the settings must also be added to the saver, or the next save loses it.
    EXPECT_EQ(ChildNames(root->FirstChildElement("DispInfoSetting")),
              (std::vector<std::string>{"DispInfo", "Title", "Version", "AutoSwitchStream", "ShowLastFrame",
                                        "CapturePicFmt", "DefDisplayMode", "KbConfigMode", "MonitorMode",
                                        "FilpMode", "FilterAlarm", "LoginType", "ExitConfirm", "SyncTime"}));
    const std::string text = Read("UserInfo.xml");
    EXPECT_NE(text.find("<SyncTime enable=\"1\" interval=\"30\" diff=\"5\" />"), std::string::npos) << text;
    EXPECT_NE(text.find("<DefDisplayMode>4</DefDisplayMode>"), std::string::npos);
    EXPECT_NE(text.find("<DispInfo>" + Gb("通知") + "</DispInfo>"), std::string::npos);
    EXPECT_NE(text.find("<AutoLogin>0</AutoLogin>"), std::string::npos);
    EXPECT_NE(text.find("<BufferCount>40</BufferCount>"), std::string::npos) << "root values are left alone";
}

TEST_F(UserInfoTest, SyncTimeWithoutAttributesKeepsTheDefaults)
{
    Write("UserInfo.xml", std::string(kUserInfoDecl) + "<UserInfo><DispInfoSetting><SyncTime/></DispInfoSetting></UserInfo>");
    ASSERT_EQ(LoadUserInfo(), 0);
    EXPECT_EQ(g_DispInfoSetting.SyncTimeEnable, 0);
    // A missing attribute must not be read as 0: the difference stays at 10 and the interval at
    // 60.
    EXPECT_EQ(g_DispInfoSetting.SyncTimeDiff, 10);
    EXPECT_EQ(g_DispInfoSetting.SyncTimeInterval, 60);
}

TEST_F(UserInfoTest, PasswordsAreStoredAsDigests)
{
    // Three stored forms: a real digest, a short plain text, and 32 characters with letters beyond
    // f. The last one shows that length alone does not decide; all characters must be hex digits.
    Write("UserInfo.xml", std::string(kUserInfoDecl) +
                              "<UserInfo><UserList>"
                              "<User><UserName>d</UserName><Password>" + Md5("x") + "</Password></User>"
                              "<User><UserName>h</UserName><Password>plain-by-hand</Password></User>"
                              "<User><UserName>w</UserName><Password>0123456789abcdefghijklmnopqrstuv</Password></User>"
                              "</UserList></UserInfo>");
    ASSERT_EQ(LoadUserInfo(), 0);
    // Finds a record by name. An unknown name appends an empty record and returns that, which
    // keeps the reference valid but also lengthens the list.
    auto user = [](const char* name) -> User& {
        for (User& u : g_lstUserInfo) {
            if (std::strcmp(u.UserName, name) == 0)
                return u;
        }
        return g_lstUserInfo.emplace_back();
    };
    EXPECT_EQ(user("d").PwdIsDigest, 1);
    EXPECT_EQ(user("h").PwdIsDigest, 0);
    EXPECT_EQ(user("w").PwdIsDigest, 0) << "32 characters but not a digest";

    // Typed on the user page: plain texts, one of exactly 32 hex digits.
    const char typed32[] = "0123456789ABCDEF0123456789ABCDEF";
    // The hex32 text looks exactly like a digest, so its form cannot tell the two apart. The new
    // record carries no digest mark, and that makes the saver hash it.
    struct {
        const char* name;
        const char* typed;
    } added[] = {{"six", "abc123"}, {"hex32", typed32}, {"empty", ""}};
    for (const auto& a : added) {
        User& u = g_lstUserInfo.emplace_back();
        std::strcpy(u.UserName, a.name);
        std::strcpy(u.Password, a.typed);
    }
    // A copied record that kept the digest mark while a plain text was typed in.
    User& stale = g_lstUserInfo.emplace_back();
    std::strcpy(stale.UserName, "stale");
    std::strcpy(stale.Password, "short");
    // The opposite case: the mark is set, but "short" does not have the form of a digest. The
    // saver may keep a password unchanged only when both mark and form agree, otherwise plain text
    // would reach the file.
    stale.PwdIsDigest = 1;

    SaveUserInfo();
    // Hashing must not pile up: if a second save treated a stored digest as plain text, the reload
    // would find the digest of a digest.
    SaveUserInfo(); // a second save changes nothing
    ResetGlobals();
    ASSERT_EQ(LoadUserInfo(), 0);
    // The digests are worked out from the original texts. Only "d" was a digest from the start and
    // has to come through unchanged.
    struct {
        const char* name;
        std::string digest;
    } expected[] = {
        {"d", Md5("x")},          {"h", Md5("plain-by-hand")}, {"w", Md5("0123456789abcdefghijklmnopqrstuv")},
        {"six", Md5("abc123")},   {"hex32", Md5(typed32)},     {"empty", Md5("")},
        {"stale", Md5("short")},
    };
    for (const auto& e : expected) {
        EXPECT_EQ(user(e.name).Password, e.digest) << e.name;
        EXPECT_EQ(user(e.name).PwdIsDigest, 1) << e.name;
    }
}

TEST_F(UserInfoTest, LoginHistory)
{
    std::string logins;
    // Seven entries go in, two more than the history keeps. Only u7 has LastUsingFlg and FullDisp
    // set, so their effect can be traced to it.
    for (int i = 1; i <= 7; ++i) {
        logins += "<Login><UserName>u" + std::to_string(i) + "</UserName><Password>" + Md5("p") +
                  "</Password><SvrIp>127.0.0.1</SvrIp><SvrPort>6060</SvrPort><LoginSvrFlg>1</LoginSvrFlg>"
                  "<SaveFlg>1</SaveFlg><LastUsingFlg>" + (i == 7 ? "1" : "0") +
                  "</LastUsingFlg><FullDisp>" + (i == 7 ? "1" : "0") + "</FullDisp><SavePath>" + Gb("D:\\录像") +
                  "</SavePath></Login>";
    }
    Write("UserInfo.xml", std::string(kUserInfoDecl) + "<UserInfo><DispInfoSetting><FilpMode>0</FilpMode></DispInfoSetting>"
                                               "<LoginList>" + logins + "</LoginList></UserInfo>");
    ASSERT_EQ(LoadUserInfo(), 0);
    ASSERT_EQ(g_lstLoginInfo.size(), 5u) << "the history holds five";
    // The oldest entries are dropped from the front: of u1 to u7, the entries u3 to u7 remain in
    // file order.
    EXPECT_STREQ(g_lstLoginInfo.front().UserName, "u3");
    const _LOGIN_INFO& last = g_lstLoginInfo.back();
    EXPECT_STREQ(last.UserName, "u7");
    EXPECT_EQ(last.LastUsingFlg, 1);
    EXPECT_EQ(last.LoginSvrFlg, 1);
    EXPECT_STREQ(last.SvrPort, "6060");
    EXPECT_EQ(std::string(last.SavePath), "D:\\录像");
    // The file gives FilpMode 0, so the 1 can only come from the FullDisp of u7. The one global
    // setting therefore has two sources, and the login list has the last word.
    EXPECT_EQ(g_DispInfoSetting.FilpMode, 1) << "the login entry is read after DispInfoSetting";

    SaveUserInfo();
    TiXmlDocument doc;
    ASSERT_EQ(qelm::cfg::LoadXmlFile(Path("UserInfo.xml"), doc), qelm::cfg::LoadResult::Ok);
    const TiXmlElement* list = doc.RootElement()->FirstChildElement("LoginList");
    EXPECT_EQ(ChildNames(list).size(), 5u);
    EXPECT_EQ(ChildNames(list->FirstChildElement("Login")),
              (std::vector<std::string>{"UserName", "Password", "SvrIp", "SvrPort", "LoginSvrFlg", "SaveFlg",
                                        "LastUsingFlg", "FullDisp", "SavePath"}));
    // The first entry is now u3, which was loaded with FullDisp 0. It is written as 1 because the
    // value comes from the global setting and not from the entry.
    EXPECT_STREQ(list->FirstChildElement("Login")->FirstChildElement("FullDisp")->GetText(), "1")
        << "every entry writes the one FilpMode";
}

TEST_F(UserInfoTest, SaverRewritesOnlyTheSectionsThatExist)
{
    // An empty UserList is enough for the saver to fill it. LoginList, RoleList and
    // DispInfoSetting are absent, so the login and the role added below stay in memory and do not
    // reach the file.
    Write("UserInfo.xml", std::string(kUserInfoDecl) + "<UserInfo><mlog>0</mlog><UserList/></UserInfo>");
    ASSERT_EQ(LoadUserInfo(), 0);
    _LOGIN_INFO& l = g_lstLoginInfo.emplace_back();
    std::strcpy(l.UserName, "someone");
    User& u = g_lstUserInfo.emplace_back();
    std::strcpy(u.UserName, "新用户");
    std::strcpy(u.Password, "pw");
    Role& r = g_lstRoleInfo.emplace_back();
    std::strcpy(r.RoleName, "viewer");
    SaveUserInfo();
    const std::string text = Read("UserInfo.xml");
    EXPECT_EQ(text.find("someone"), std::string::npos) << "no LoginList, no history saved";
    EXPECT_EQ(text.find("viewer"), std::string::npos);
    EXPECT_EQ(text.find("DispInfoSetting"), std::string::npos);
    EXPECT_NE(text.find("<UserName>" + Gb("新用户") + "</UserName>"), std::string::npos);
    TiXmlDocument doc;
    ASSERT_EQ(qelm::cfg::LoadXmlFile(Path("UserInfo.xml"), doc), qelm::cfg::LoadResult::Ok);
    // GroupName, RoleName and Desc were never set, yet they are written: a saved user has all five
    // elements.
    EXPECT_EQ(ChildNames(doc.RootElement()->FirstChildElement("UserList")->FirstChildElement("User")),
              (std::vector<std::string>{"UserName", "Password", "GroupName", "RoleName", "Desc"}));
}

TEST_F(UserInfoTest, RolesAndGroupsRoundTrip)
{
    Write("UserInfo.xml", std::string(kUserInfoDecl) +
                              "<UserInfo><GroupList><Group><GroupName>" + Gb("值班") + "</GroupName><RoleName>r</RoleName>"
                              "<Desc>d</Desc></Group></GroupList><RoleList><Role><RoleName>r</RoleName><SurPTZ>1</SurPTZ>"
                              "<Record>0</Record><Alarm>1</Alarm><PTZ>0</PTZ><UserManager>0</UserManager>"
                              "<HighLeve>1</HighLeve><Desc>" + Gb("说明") + "</Desc></Role></RoleList></UserInfo>");
    ASSERT_EQ(LoadUserInfo(), 0);
    // The input is one long line and the saver lays the file out anew, so the first save is
    // expected to change the text. Stability is measured from the first save to the second.
    const std::string before = Read("UserInfo.xml");
    SaveUserInfo();
    const std::string once = Read("UserInfo.xml");
    ResetGlobals();
    ASSERT_EQ(LoadUserInfo(), 0);
    SaveUserInfo();
    EXPECT_EQ(Read("UserInfo.xml"), once);
    const Role& r = g_lstRoleInfo.front();
    // The list has Alarm before Record, while the file has Record before Alarm: the file's 0 for
    // Record is the third number, not the second.
    EXPECT_EQ((std::vector<int>{r.SurPTZ, r.Alarm, r.Record, r.PTZ, r.UserManager, r.HighLeve, r.TvWallMap}),
              (std::vector<int>{1, 1, 0, 0, 0, 1, 0}));
    EXPECT_EQ(std::string(r.Desc), "说明");
    EXPECT_EQ(std::string(g_lstGroupInfo.front().GroupName), "值班");
    TiXmlDocument doc;
    ASSERT_EQ(qelm::cfg::LoadXmlFile(Path("UserInfo.xml"), doc), qelm::cfg::LoadResult::Ok);
    // TvWallMap is not among the saved elements, although the role has a field for it.
    EXPECT_EQ(ChildNames(doc.RootElement()->FirstChildElement("RoleList")->FirstChildElement("Role")),
              (std::vector<std::string>{"RoleName", "SurPTZ", "Record", "Alarm", "PTZ", "UserManager", "HighLeve",
                                        "Desc"}));
    // Guards the comparison above: a saver that did nothing would also give the same text twice.
    EXPECT_NE(before, once);
}

TEST_F(UserInfoTest, DamagedFileIsKeptAsideAndTheNoticeWaitsForTheLog)
{
    const std::string damaged = std::string(kUserInfoDecl) + "<UserInfo><UserList><User><UserName>" + Gb("张三") +
                                "</UserName></User>"; // never closed
    Write("UserInfo.xml", damaged);
    // A file that cannot be parsed ends like a first start, with the template in place and -1
    // returned, but the old bytes are moved to a file of another name first.
    EXPECT_EQ(LoadUserInfo(), -1);
    auto kept = cfgtest::FilesWith(m_config, "UserInfo.damaged-");
    ASSERT_EQ(kept.size(), 1u);
    // FilesWith gives bare names, so the folder is put in front; this needs m_config to end in a
    // separator.
    EXPECT_EQ(coretest::ReadAll(m_config + kept[0]), damaged);
    EXPECT_EQ(Read("UserInfo.xml"), kExpectedTemplate);

    // The damage was found while the log was still closed. The notice has to be held from the
    // first load until this one reads mlog and opens the log.
    ASSERT_EQ(LoadUserInfo(), 0); // opens the log, which then tells
    CloseLog();
    const std::string log = coretest::ReadAll(LogFolder() + "/clientlog.txt");
    EXPECT_NE(log.find("UserInfo.xml could not be read, kept as " + m_config + kept[0]), std::string::npos) << log;
}

TEST_F(UserInfoTest, LogFolderStaysInTheDataFolderWhateverTheTitle)
{
    Write("UserInfo.xml", std::string(kUserInfoDecl) + "<UserInfo><DispInfoSetting><Title>../up\\x</Title></DispInfoSetting>"
                                               "<mlog>1</mlog></UserInfo>");
    ASSERT_EQ(LoadUserInfo(), 0);
    EXPECT_EQ(g_strTitle, "../up\\x");
    EXPECT_TRUE(IsLogOpen());
    // Slash and backslash both become an underscore and the dots stay, so "../up\x" turns into the
    // single folder name ".._up_x-Log". Used unchanged, the title would lead out of the data
    // folder. Only the folder name is altered; g_strTitle keeps the text as written.
    EXPECT_TRUE(IsDirExist((m_tmp / ".._up_x-Log").c_str()));
}

TEST_F(UserInfoTest, SaveWithoutAFileWritesNothing)
{
    // The saver works on an existing file and must not create one; creating it from the template
    // is the loader's part.
    SaveUserInfo();
    struct stat st;
    EXPECT_NE(stat(Path("UserInfo.xml").c_str(), &st), 0);
}

} // namespace
