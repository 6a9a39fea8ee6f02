// Settings, login history, users, groups and roles of Config/UserInfo.xml
// (see userinfo.h).
#include "core/userinfo.h"

#include "core/config_store.h"
#include "core/helpers.h"
#include "core/log.h"

#include <tinyxml.h>

#include <cstring>
#include <string>
#include <vector>

// Moves settings, login history, users, groups and roles between UserInfo.xml and the globals
// below. LoadUserInfo() walks the root's children in file order and hands the sections to their
// loaders; SaveUserInfo() walks the root in the same way and refills the sections it owns from the
// globals. The list loaders share LoadRecords(), which replaces a list instead of adding to it.
// Order matters in a load: the title has to be read before mlog opens the log, and notices raised
// before that wait in a queue. A loader and its saver must use the same element names.
DispInfoSetting g_DispInfoSetting;
std::string g_strDispInfo;
std::string g_strVersion;
std::list<_LOGIN_INFO> g_lstLoginInfo;
std::list<User> g_lstUserInfo;
std::list<UserGroup> g_lstGroupInfo;
std::list<Role> g_lstRoleInfo;
char g_szUserName[TextSize(256)] = "";

// SaveUserInfo() refills sections it finds and does not create absent ones, so even the empty
// LoginList has to be here. DispInfoSetting stands before mlog because the log's folder is named
// after the title.
const char kUserInfoTemplate[] =
    "<?xml version=\"1.0\" encoding=\"gb2312\" ?>\n"
    "<UserInfo>\n"
    "\t<DispInfoSetting>\n"
    "\t\t<DispInfo></DispInfo>\n"
    "\t\t<Title>Qelm</Title>\n"
    "\t\t<Version></Version>\n"
    "\t\t<AutoSwitchStream>1</AutoSwitchStream>\n"
    "\t\t<ShowLastFrame>0</ShowLastFrame>\n"
    "\t\t<BufferTick>500</BufferTick>\n"
    "\t\t<ExitConfirm>1</ExitConfirm>\n"
    "\t</DispInfoSetting>\n"
    "\t<mlog>1</mlog>\n"
    "\t<LoginSetting>\n"
    "\t\t<AutoLogin>0</AutoLogin>\n"
    "\t</LoginSetting>\n"
    "\t<LoginList />\n"
    "\t<UserList>\n"
    "\t\t<User>\n"
    "\t\t\t<UserName>admin</UserName>\n"
    "\t\t\t<Password>21232F297A57A5A743894A0E4A801FC3</Password>\n"
    "\t\t\t<GroupName>default</GroupName>\n"
    "\t\t\t<RoleName>default</RoleName>\n"
    "\t\t\t<Desc></Desc>\n"
    "\t\t</User>\n"
    "\t</UserList>\n"
    "\t<GroupList>\n"
    "\t\t<Group>\n"
    "\t\t\t<GroupName>default</GroupName>\n"
    "\t\t\t<RoleName>default</RoleName>\n"
    "\t\t\t<Desc></Desc>\n"
    "\t\t</Group>\n"
    "\t</GroupList>\n"
    "\t<RoleList>\n"
    "\t\t<Role>\n"
    "\t\t\t<RoleName>default</RoleName>\n"
    "\t\t\t<SurPTZ>1</SurPTZ>\n"
    "\t\t\t<Record>1</Record>\n"
    "\t\t\t<Alarm>1</Alarm>\n"
    "\t\t\t<PTZ>1</PTZ>\n"
    "\t\t\t<UserManager>1</UserManager>\n"
    "\t\t\t<HighLeve>0</HighLeve>\n"
    "\t\t\t<Desc></Desc>\n"
    "\t\t</Role>\n"
    "\t</RoleList>\n"
    "</UserInfo>";

namespace {

using namespace qelm::cfg;

constexpr std::size_t kMaxLogins = 5;

// The log is not open yet when the user file is read: notices about it wait
// for the log that the same file opens.
std::vector<std::string> g_pendingNotices;

// A log line of the function where, now or once the log is open.
void Notice(qelm::LogWhere where, const std::string& text)
{
    // The name is built from pointer and length together, so it ends at where.length. A notice
    // raised in LoadUserInfo would start with "LoadUserInfo(): ".
    const std::string line = std::string(where.name, static_cast<std::size_t>(where.length)) + "(): " + text;
    // The text can contain names and paths, so it goes through "%s": a percent sign in it must not
    // be taken as a format.
    if (IsLogOpen())
        WriteLog(kLogError, "%s", line.c_str());
    else
        g_pendingNotices.push_back(line);
}

// Exact, case-sensitive comparison: "username" does not match "UserName", and the callers then
// pass over the element.
bool Is(const TiXmlElement* e, const char* name)
{
    return std::strcmp(e->Value(), name) == 0;
}

// The field must be a char array: sizeof supplies its capacity to CopyField, and for a pointer it
// would give the pointer's size. #field passes the field's name along as text.
#define READ_TEXT(rec, field, e) CopyField((rec).field, sizeof (rec).field, Text(e), #field)

// Replaces out with one record per <tag> child of list, the first `limit`
// of them (or the last, when `keepLast`); read(record, e) takes each child
// element e of that record's element. Returns how many <tag> children there are.
template <class T, class Read>
std::size_t LoadRecords(const TiXmlElement* list, const char* tag, std::list<T>& out, Read read,
                        std::size_t limit = kMaxRecords, bool keepLast = false)
{
    // Cleared before reading, so a section without records leaves an empty list, and of two
    // sections of the same kind the later one wins.
    out.clear();
    std::size_t total = 0;
    const TiXmlElement* re = list->FirstChildElement(tag);
    // With keepLast the loop visits all records; otherwise it stops at the limit and leaves re on
    // the first record not read.
    for (; re && (keepLast || total < limit); re = re->NextSiblingElement(tag), ++total) {
        // The record is value-initialised: in these plain structs a field whose element is absent
        // is an empty string or 0.
        T& rec = out.emplace_back();
        for (const TiXmlElement* e = re->FirstChildElement(); e; e = e->NextSiblingElement())
            read(rec, e);
        // Only keepLast can get here with too many. With 7 records and a limit of 5, the sixth and
        // seventh each push out the front one, leaving records 3 to 7.
        if (out.size() > limit)
            out.pop_front();
    }
    // Adds the records the loop did not reach, so total covers the whole section and not just what
    // was loaded.
    total += CountElements(re, tag);
    // A keepLast caller words its own notice from the returned total, as LoadLoginList() does.
    if (total > limit && !keepLast)
        Notice(QELM_LOG_WHERE, RefusedRecords(ConfigFilePath("UserInfo.xml"), tag, total, limit));
    return total;
}

// Checks the form only: exactly 32 hex digits in either case. A typed password can have that form
// too, which is why SaveUserList() also asks PwdIsDigest.
bool LooksLikeDigest(const char* text)
{
    if (std::strlen(text) != 32)
        return false;
    for (const char* p = text; *p; ++p) {
        char c = *p;
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// Assigns only what the section contains; a setting without an element keeps the value it had, at
// first the default from the struct. Unknown elements are passed over.
void LoadDispInfoSetting(const TiXmlElement* section)
{
    DispInfoSetting& s = g_DispInfoSetting;
    for (const TiXmlElement* e = section->FirstChildElement(); e; e = e->NextSiblingElement()) {
        if (Is(e, "DispInfo"))
            g_strDispInfo = Text(e);
        else if (Is(e, "Title"))
            g_strTitle = Text(e);
        else if (Is(e, "Version"))
            g_strVersion = Text(e);
        else if (Is(e, "AutoSwitchStream"))
            s.AutoSwitchStream = ParseDecimal(Text(e));
        else if (Is(e, "ShowLastFrame"))
            s.ShowLastFrame = ParseDecimal(Text(e));
        else if (Is(e, "CapturePicFmt"))
            s.CapturePicFmt = ParseDecimal(Text(e));
        else if (Is(e, "DefDisplayMode"))
            s.DefDisplayMode = ParseDecimal(Text(e));
        else if (Is(e, "KbConfigMode"))
            s.KbConfigMode = ParseDecimal(Text(e));
        else if (Is(e, "MonitorMode"))
            s.MonitorMode = ParseDecimal(Text(e));
        else if (Is(e, "FilpMode"))
            s.FilpMode = ParseDecimal(Text(e));
        else if (Is(e, "FilterAlarm"))
            s.FilterAlarm = ParseDecimal(Text(e));
        else if (Is(e, "LoginType"))
            s.LoginType = ParseDecimal(Text(e));
        else if (Is(e, "ExitConfirm"))
            s.ExitConfirm = ParseDecimal(Text(e));
        else if (Is(e, "SyncTime")) {
            // Attribute() returns null for an absent attribute, so each of the three values can be
            // left out on its own and then stays as it was.
            if (const char* v = e->Attribute("interval"))
                s.SyncTimeInterval = ParseDecimal(v);
            if (const char* v = e->Attribute("diff"))
                s.SyncTimeDiff = ParseDecimal(v);
            if (const char* v = e->Attribute("enable"))
                s.SyncTimeEnable = ParseDecimal(v);
        }
    }
}

void SaveDispInfoSetting(TiXmlElement* section)
{
    const DispInfoSetting& s = g_DispInfoSetting;
    // The section is rebuilt from nothing, so a setting not appended below is gone from the file
    // after a save. A new setting needs a line here as well as in LoadDispInfoSetting().
    ClearChildren(section);
    AppendText(section, "DispInfo", g_strDispInfo);
    AppendText(section, "Title", g_strTitle);
    AppendText(section, "Version", g_strVersion);
    AppendInt(section, "AutoSwitchStream", s.AutoSwitchStream);
    AppendInt(section, "ShowLastFrame", s.ShowLastFrame);
    AppendInt(section, "CapturePicFmt", s.CapturePicFmt);
    AppendInt(section, "DefDisplayMode", s.DefDisplayMode);
    AppendInt(section, "KbConfigMode", s.KbConfigMode);
    AppendInt(section, "MonitorMode", s.MonitorMode);
    AppendInt(section, "FilpMode", s.FilpMode);
    AppendInt(section, "FilterAlarm", s.FilterAlarm);
    AppendInt(section, "LoginType", s.LoginType);
    AppendInt(section, "ExitConfirm", s.ExitConfirm);
    // The three time values are attributes of one element, not child elements, matching how
    // LoadDispInfoSetting() reads them.
    TiXmlElement* sync = AppendElement(section, "SyncTime");
    SetAttr(sync, "enable", s.SyncTimeEnable);
    SetAttr(sync, "interval", s.SyncTimeInterval);
    SetAttr(sync, "diff", s.SyncTimeDiff);
}

// Uses g_strTitle as it stands when mlog is reached, so a DispInfoSetting placed after mlog would
// come too late to name the folder. With mlog 0 no log is opened and queued notices stay queued.
void OpenLogFromFile(const TiXmlElement* e)
{
    if (ParseDecimal(Text(e)) == 0)
        return;
    // "D:\<title>-Log\clientlog.txt", under the data folder. The title comes
    // from the file: a separator in it must not lead the folder elsewhere.
    std::string title = g_strTitle;
    // Both kinds of slash are replaced: a title "a/b\c" becomes "a_b_c". Only the local copy
    // changes; g_strTitle keeps its text for display and saving.
    for (char& c : title) {
        if (c == '/' || c == '\\')
            c = '_';
    }
    // 0 means the log is open. Only then are the notices written, in the order they were raised,
    // and dropped; after a failure they stay for a later attempt.
    if (OpenProgramLog(title.c_str()) == 0) {
        for (const std::string& notice : g_pendingNotices)
            WriteLog(kLogError, "%s", notice.c_str());
        g_pendingNotices.clear();
    }
}

} // namespace

// Loads with keepLast, so the newest entries at the end of the section survive. FullDisp is not a
// field of the entry: it sets the global FilpMode, so the last one read wins, also over a FilpMode
// read earlier from DispInfoSetting.
void LoadLoginList(const TiXmlElement* list)
{
    // The login dialog keeps the history at five, dropping the oldest (the first).
    const std::size_t total = LoadRecords(list, "Login", g_lstLoginInfo, [](_LOGIN_INFO& info, const TiXmlElement* e) {
        if (Is(e, "UserName"))
            READ_TEXT(info, UserName, e);
        else if (Is(e, "Password"))
            READ_TEXT(info, Password, e);
        else if (Is(e, "SvrIp"))
            READ_TEXT(info, SvrIp, e);
        else if (Is(e, "SvrPort"))
            READ_TEXT(info, SvrPort, e);
        else if (Is(e, "SavePath"))
            READ_TEXT(info, SavePath, e);
        else if (Is(e, "SaveFlg"))
            info.SaveFlg = ParseDecimal(Text(e));
        else if (Is(e, "LoginSvrFlg"))
            info.LoginSvrFlg = ParseDecimal(Text(e));
        else if (Is(e, "LastUsingFlg"))
            info.LastUsingFlg = ParseDecimal(Text(e));
        else if (Is(e, "FullDisp"))
            g_DispInfoSetting.FilpMode = ParseDecimal(Text(e));
    }, kMaxLogins, true);
    // For 7 entries this reports 7 login entries, the oldest 2 dropped.
    if (total > kMaxLogins)
        Notice(QELM_LOG_WHERE, std::to_string(total) + " login entries, the oldest " +
                                   std::to_string(total - kMaxLogins) + " dropped.");
}

// PwdIsDigest has no element and is worked out after reading: a stored "admin" gives 0 and is
// hashed at the next save, while 32 hex digits give 1 and are kept as they are.
void LoadUserList(const TiXmlElement* list)
{
    LoadRecords(list, "User", g_lstUserInfo, [](User& user, const TiXmlElement* e) {
        if (Is(e, "UserName"))
            READ_TEXT(user, UserName, e);
        else if (Is(e, "Password"))
            READ_TEXT(user, Password, e);
        else if (Is(e, "RoleName"))
            READ_TEXT(user, RoleName, e);
        else if (Is(e, "GroupName"))
            READ_TEXT(user, GroupName, e);
        else if (Is(e, "Desc"))
            READ_TEXT(user, Desc, e);
    });
    // A stored value that is not a digest is a plain text (written by hand):
    // the next save stores its digest.
    for (User& user : g_lstUserInfo)
        user.PwdIsDigest = LooksLikeDigest(user.Password) ? 1 : 0;
}

// The role name is taken as text and not looked up in g_lstRoleInfo, which in the template's order
// is filled only after the groups.
void LoadGroupList(const TiXmlElement* list)
{
    LoadRecords(list, "Group", g_lstGroupInfo, [](UserGroup& group, const TiXmlElement* e) {
        if (Is(e, "GroupName"))
            READ_TEXT(group, GroupName, e);
        else if (Is(e, "RoleName"))
            READ_TEXT(group, RoleName, e);
        else if (Is(e, "Desc"))
            READ_TEXT(group, Desc, e);
    });
}

// A right whose element is absent stays 0 from the record's initialisation, so a role has to list
// each right it grants.
void LoadRoleList(const TiXmlElement* list)
{
    LoadRecords(list, "Role", g_lstRoleInfo, [](Role& role, const TiXmlElement* e) {
        if (Is(e, "RoleName"))
            READ_TEXT(role, RoleName, e);
        else if (Is(e, "Desc"))
            READ_TEXT(role, Desc, e);
        else if (Is(e, "SurPTZ"))
            role.SurPTZ = ParseDecimal(Text(e));
        else if (Is(e, "Alarm"))
            role.Alarm = ParseDecimal(Text(e));
        else if (Is(e, "Record"))
            role.Record = ParseDecimal(Text(e));
        else if (Is(e, "PTZ"))
            role.PTZ = ParseDecimal(Text(e));
        else if (Is(e, "UserManager"))
            role.UserManager = ParseDecimal(Text(e));
        else if (Is(e, "HighLeve"))
            role.HighLeve = ParseDecimal(Text(e));
    });
}

int LoadUserInfo()
{
    const std::string path = ConfigFilePath("UserInfo.xml");
    TiXmlDocument doc;
    LoadResult r = LoadXmlFile(path, doc);
    // After a failed load the call ends with -1 even when the template was written: the template
    // is not parsed here, and the globals keep their earlier values.
    if (r != LoadResult::Ok) {
        std::string keptAs;
        bool written = ReplaceWithTemplate(path, r, kUserInfoTemplate, &keptAs);
        // keptAs is filled in only if the old file was put aside, so this notice appears just in
        // that case. No log may be open yet, and Notice() then queues the text.
        if (!keptAs.empty())
            Notice(QELM_LOG_WHERE, path + " could not be read, kept as " + keptAs + "; a new one is written.");
        if (!written)
            Notice(QELM_LOG_WHERE, path + " could not be replaced.");
        return -1;
    }
    const TiXmlElement* root = doc.RootElement();
    if (!root)
        return -1;
    // Sections are handled in file order, which decides both the title used for the log and which
    // FilpMode value comes last.
    for (const TiXmlElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
        if (Is(e, "DispInfoSetting"))
            LoadDispInfoSetting(e);
        else if (Is(e, "BufferCount"))
            g_DispInfoSetting.BufferCount = ParseDecimal(Text(e));
        else if (Is(e, "BufferTick"))
            g_DispInfoSetting.BufferTick = ParseDecimal(Text(e));
        else if (Is(e, "mlog"))
            OpenLogFromFile(e);
        else if (Is(e, "LoginSetting")) {
            // Without an AutoLogin element g_bAutoLogin is left unchanged.
            if (const TiXmlElement* a = e->FirstChildElement("AutoLogin"))
                g_bAutoLogin = ParseDecimal(Text(a));
        } else if (Is(e, "LoginList"))
            LoadLoginList(e);
        else if (Is(e, "UserList"))
            LoadUserList(e);
        else if (Is(e, "GroupList"))
            LoadGroupList(e);
        else if (Is(e, "RoleList"))
            LoadRoleList(e);
    }
    return 0;
}

// Writes the list front to back, so the oldest entry stays first; LoadLoginList() relies on that
// when it drops from the front.
void SaveLoginList(TiXmlElement* list)
{
    ClearChildren(list);
    for (const _LOGIN_INFO& info : g_lstLoginInfo) {
        TiXmlElement* le = AppendElement(list, "Login");
        AppendText(le, "UserName", info.UserName);
        AppendText(le, "Password", info.Password);
        AppendText(le, "SvrIp", info.SvrIp);
        AppendText(le, "SvrPort", info.SvrPort);
        AppendInt(le, "LoginSvrFlg", info.LoginSvrFlg);
        AppendInt(le, "SaveFlg", info.SaveFlg);
        AppendInt(le, "LastUsingFlg", info.LastUsingFlg);
        // Each entry gets the same global value, so whichever entry is read last gives FilpMode
        // back unchanged.
        AppendInt(le, "FullDisp", g_DispInfoSetting.FilpMode);
        AppendText(le, "SavePath", info.SavePath);
    }
}

// Changes the records as well as the XML, hence the non-const loop. A plain password is replaced
// by its digest in memory, so a second save does not hash it again.
void SaveUserList(TiXmlElement* list)
{
    ClearChildren(list);
    for (User& user : g_lstUserInfo) {
        // Only a value known to be a digest is stored as it is; a plain
        // password, whatever its length, is stored as its digest, and the
        // record then holds what the file holds.
        if (!(user.PwdIsDigest && LooksLikeDigest(user.Password))) {
            // 32 hex digits and the terminating zero.
            char digest[33];
            Md5HexUpper(user.Password, digest);
            qelm::CopyBounded(user.Password, sizeof user.Password, digest);
            // Must be set together with the new text: left at 0, the next save would take the
            // digest for a plain password and store the digest of a digest.
            user.PwdIsDigest = 1;
        }
        TiXmlElement* ue = AppendElement(list, "User");
        AppendText(ue, "UserName", user.UserName);
        AppendText(ue, "Password", user.Password);
        AppendText(ue, "GroupName", user.GroupName);
        AppendText(ue, "RoleName", user.RoleName);
        AppendText(ue, "Desc", user.Desc);
    }
}

// Clearing first means a group removed from g_lstGroupInfo also disappears from the file.
void SaveGroupList(TiXmlElement* list)
{
    ClearChildren(list);
    for (const UserGroup& group : g_lstGroupInfo) {
        TiXmlElement* ge = AppendElement(list, "Group");
        AppendText(ge, "GroupName", group.GroupName);
        AppendText(ge, "RoleName", group.RoleName);
        AppendText(ge, "Desc", group.Desc);
    }
}

// The integers are written as they are held, including 0, so a saved role names its stored rights
// explicitly and does not depend on the loader's zero for absent elements.
void SaveRoleList(TiXmlElement* list)
{
    ClearChildren(list);
    for (const Role& role : g_lstRoleInfo) {
        TiXmlElement* re = AppendElement(list, "Role");
        AppendText(re, "RoleName", role.RoleName);
        AppendInt(re, "SurPTZ", role.SurPTZ);
        AppendInt(re, "Record", role.Record);
        AppendInt(re, "Alarm", role.Alarm);
        AppendInt(re, "PTZ", role.PTZ);
        AppendInt(re, "UserManager", role.UserManager);
        AppendInt(re, "HighLeve", role.HighLeve);
        AppendText(re, "Desc", role.Desc);
    }
}

// Works on the document already in the file and replaces the contents of known sections. Root
// elements not named here, such as mlog, BufferCount and BufferTick, stay as they are, so changing
// those globals does not change the file.
void SaveUserInfo()
{
    SaveWithRoot(ConfigFilePath("UserInfo.xml"), "SaveUserInfo", [](TiXmlElement* root) {
        // The savers clear and refill the children of e but leave e itself in place, so stepping
        // on to its next sibling still works.
        for (TiXmlElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
            if (Is(e, "DispInfoSetting"))
                SaveDispInfoSetting(e);
            else if (Is(e, "LoginSetting")) {
                // AutoLogin is the one value kept in this section, so it is rebuilt here without a
                // saver of its own.
                ClearChildren(e);
                AppendInt(e, "AutoLogin", g_bAutoLogin);
            } else if (Is(e, "LoginList"))
                SaveLoginList(e);
            else if (Is(e, "UserList"))
                SaveUserList(e);
            else if (Is(e, "GroupList"))
                SaveGroupList(e);
            else if (Is(e, "RoleList"))
                SaveRoleList(e);
        }
    });
}
