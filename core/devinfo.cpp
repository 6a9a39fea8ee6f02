// Device and group lists and Config/DevInfo.xml (see devinfo.h).
#include "core/devinfo.h"

#include "core/config_store.h"
#include "core/dev_index.h"
#include "core/log.h"

#include <tinyxml.h>

#include <cstring>
#include <string>

// Turns the saved part of the device and group lists into DevInfo.xml elements and back. One field
// table drives both directions: loading looks an element's name up in it, and saving walks it in
// order. The loaders parse into local lists and swap them in under g_csDevList, so a reader
// holding the lock sees either the old list or the new one. Saving holds the same re-entrant lock
// while it refills the XML tree, and the list savers take it again inside. Code that replaces the
// device list must also call DevListChanged, because the index keeps pointers to its nodes.
std::list<DeviceInfo> g_lstDevInfo;
std::list<DevGroupInfo> g_lstDevGroupInfo;
int g_bAlarmAudio = 0;
DeviceInfo g_SelDevInfo{};
CRITICAL_SECTION g_csDevList;

// The one group carries nType 1, so a file made from this has a default group. AlarmAudio has no
// AudioInfo here, and loading such an element leaves g_bAlarmAudio as it is.
const char kDevInfoTemplate[] =
    "<?xml version=\"1.0\" encoding=\"gb2312\" ?>\n"
    "<DevInfo>\n"
    "\t<DevList />\n"
    "\t<GroupList>\n"
    "\t\t<Group>\n"
    "\t\t\t<GroupName nType=\"1\" >Default</GroupName>\n"
    "\t\t</Group>\n"
    "\t</GroupList>\n"
    "\t<AlarmAudio/>\n"
    "</DevInfo>";

namespace {

using namespace qelm::cfg;

// A saved field of DeviceInfo: an int, or a text array of `size` bytes.
struct Field {
    // Both the DeviceInfo member's name and its XML element name, compared case-sensitively.
    const char* name;
    std::size_t offset;
    std::size_t size; // 0 for an int
};

// The member's name is stringized into the element name, so renaming a listed member changes the
// file format. offsetof relies on DeviceInfo being standard-layout, which the static_assert beside
// the struct enforces.
#define DEV_TEXT(f) {#f, offsetof(DeviceInfo, f), sizeof(DeviceInfo::f)}
#define DEV_INT(f) {#f, offsetof(DeviceInfo, f), 0}

// In the order they are written.
const Field kFields[] = {
    DEV_INT(DevType),       DEV_TEXT(DevSN),        DEV_TEXT(DevId),       DEV_TEXT(DevName),
    DEV_TEXT(GroupName),    DEV_TEXT(LoginName),    DEV_TEXT(LoginPsw),    DEV_TEXT(MACAddr),
    DEV_TEXT(IPAddr),       DEV_TEXT(NetMask),      DEV_TEXT(GateWay),     DEV_TEXT(DNS1),
    DEV_TEXT(DNS2),         DEV_TEXT(ProtocolType), DEV_TEXT(Resolution),  DEV_TEXT(DefRes),
    DEV_TEXT(Status),       DEV_INT(VisitMod),      DEV_INT(Online),       DEV_INT(UseP2P),
    DEV_INT(DovraNvr),      DEV_TEXT(p2pSvr),       DEV_TEXT(p2pSvrList),  DEV_INT(Auth),
    DEV_INT(EnableDHCP),    DEV_INT(PtzPort),       DEV_INT(CfgPort),      DEV_INT(NVRChannels),
    DEV_INT(CurNVRChannel), DEV_INT(PtzAddr),       DEV_INT(RtpOverRtsp),  DEV_INT(nPltDev),
    DEV_TEXT(DevDomainName), DEV_INT(VideoPort),    DEV_INT(WebPort),      DEV_INT(CurStoragePath),
    DEV_INT(OnvifDev),      DEV_TEXT(OnvifSerAddr),
};

#undef DEV_TEXT
#undef DEV_INT

// f must be a DEV_INT entry: the cast is right only where a std::int32_t member lies at that
// offset.
std::int32_t& IntAt(DeviceInfo& dev, const Field& f)
{
    return *reinterpret_cast<std::int32_t*>(reinterpret_cast<char*>(&dev) + f.offset);
}

std::int32_t IntAt(const DeviceInfo& dev, const Field& f)
{
    return *reinterpret_cast<const std::int32_t*>(reinterpret_cast<const char*>(&dev) + f.offset);
}

char* TextAt(DeviceInfo& dev, const Field& f)
{
    return reinterpret_cast<char*>(&dev) + f.offset;
}

const char* TextAt(const DeviceInfo& dev, const Field& f)
{
    return reinterpret_cast<const char*>(&dev) + f.offset;
}

// Null means the name is no table field. LoadDev then tries it as an alarm link and otherwise
// skips the element.
const Field* FindField(const char* name)
{
    for (const Field& f : kFields) {
        if (std::strcmp(f.name, name) == 0)
            return &f;
    }
    return nullptr;
}

// "AlarmLink0".."AlarmLink8" -> 0..8, else -1.
int AlarmLinkIndex(const char* name)
{
    if (std::strncmp(name, "AlarmLink", 9) != 0)
        return -1;
    // The prefix is 9 characters long, so d is at worst the terminator. "AlarmLink8" gives 8;
    // "AlarmLink10" fails because d[1] is '0', and a bare "AlarmLink" because d[0] is the
    // terminator.
    const char* d = name + 9;
    if (d[0] >= '0' && d[0] <= '8' && d[1] == '\0')
        return d[0] - '0';
    return -1;
}

// Cut as the record's array of old cut it, then shared.
qelm::SharedText VoiceFilePath(std::string_view text)
{
    char path[kVoiceFilePathSize];
    CopyField(path, sizeof path, text, "Dev/AlarmLink/VoiceFilePath");
    return qelm::SharedText::Of(path);
}

// Sets just the members whose elements are present. The others keep the zeros of the new record,
// and a repeated element overwrites the earlier one.
void LoadAlarmLink(AlarmLinkInfo& link, const TiXmlElement* elem)
{
    for (const TiXmlElement* c = elem->FirstChildElement(); c; c = c->NextSiblingElement()) {
        const char* name = c->Value();
        if (std::strcmp(name, "AlarmType") == 0)
            link.AlarmType = ParseDecimal(Text(c));
        else if (std::strcmp(name, "OnOff") == 0)
            link.OnOff = ParseDecimal(Text(c));
        else if (std::strcmp(name, "CauseType") == 0)
            link.CauseType = ParseDecimal(Text(c));
        else if (std::strcmp(name, "AlarmTime") == 0)
            link.AlarmTime = ParseDecimal(Text(c));
        else if (std::strcmp(name, "VoiceFilePath") == 0)
            link.VoiceFilePath = VoiceFilePath(Text(c));
    }
}

// Expects a zeroed record, since fields without an element are not touched.
void LoadDev(DeviceInfo& dev, const TiXmlElement* elem)
{
    for (const TiXmlElement* c = elem->FirstChildElement(); c; c = c->NextSiblingElement()) {
        const char* name = c->Value();
        if (const Field* f = FindField(name)) {
            if (f->size) {
                CopyField(TextAt(dev, *f), f->size, Text(c), f->name);
            } else {
                IntAt(dev, *f) = ParseDecimal(Text(c));
            }
        } else if (int i = AlarmLinkIndex(name); i >= 0) {
            LoadAlarmLink(dev.AlarmLink[i], c);
        }
    }
    // Applied on the final values, whatever order the elements came in:
    // only a plain device keeps its saved online state.
    dev.Online = dev.Online > 0 ? 1 : 0;
    if (dev.OnvifDev == 1)
        dev.Online = 0;
    // The recorder's own row (CurNVRChannel 0) keeps its state, while a row for channel 3 starts
    // offline even if it was saved with Online 1.
    if (dev.DevType == kDevTypeNvr && dev.CurNVRChannel > 0)
        dev.Online = 0;
}

void LogRefused(const char* tag, std::size_t total)
{
    QLOG(kLogError, "%s", RefusedRecords(ConfigFilePath("DevInfo.xml"), tag, total, kMaxRecords).c_str());
}

// Writes just the table's fields and the alarm links, so a new member is not saved until it has an
// entry in kFields.
void SaveDev(TiXmlElement* list, const DeviceInfo& dev)
{
    TiXmlElement* elem = AppendElement(list, "Dev");
    for (const Field& f : kFields) {
        if (f.size)
            AppendText(elem, f.name, TextAt(dev, f));
        else
            AppendInt(elem, f.name, IntAt(dev, f));
    }
    // All nine links are written, even zeroed ones. The count must match the AlarmLink array and
    // the highest digit AlarmLinkIndex accepts.
    for (int i = 0; i < 9; ++i) {
        const AlarmLinkInfo& link = dev.AlarmLink[i];
        std::string name = "AlarmLink" + std::to_string(i);
        TiXmlElement* le = AppendElement(elem, name.c_str());
        AppendInt(le, "AlarmType", link.AlarmType);
        AppendInt(le, "OnOff", link.OnOff);
        AppendInt(le, "CauseType", link.CauseType);
        AppendInt(le, "AlarmTime", link.AlarmTime);
        AppendText(le, "VoiceFilePath", link.VoiceFilePath.c_str());
    }
}

} // namespace

void LoadDevList(const TiXmlElement* list)
{
    // Built aside, then swapped in under the lock.
    std::list<DeviceInfo> devices;
    const TiXmlElement* e = list ? list->FirstChildElement("Dev") : nullptr;
    // emplace_back() value-initializes the record, which gives LoadDev the zeroed fields it
    // expects.
    for (; e && devices.size() < kMaxRecords; e = e->NextSiblingElement("Dev"))
        LoadDev(devices.emplace_back(), e);
    // A non-null e is the first element past the limit. With a limit of 3, three Devs leave e null
    // and nothing is logged; a fourth leaves e on it.
    if (e)
        LogRefused("Dev", devices.size() + CountElements(e, "Dev"));
    // Declared after devices, so it is destroyed first: the old records, now in devices, are freed
    // once the lock is released and the index has been marked stale.
    qelm::CsLock lock(g_csDevList);
    g_lstDevInfo.swap(devices);
    DevListChanged();
}

void LoadDevGroupList(const TiXmlElement* list)
{
    std::list<DevGroupInfo> groups;
    const TiXmlElement* e = list ? list->FirstChildElement("Group") : nullptr;
    for (; e && groups.size() < kMaxRecords; e = e->NextSiblingElement("Group")) {
        DevGroupInfo& g = groups.emplace_back();
        // With several GroupName elements the last name wins, but nType changes only where the
        // attribute is present. A Group with none still becomes a record with an empty name and
        // type 0.
        for (const TiXmlElement* n = e->FirstChildElement("GroupName"); n; n = n->NextSiblingElement("GroupName")) {
            CopyField(g.GroupName, sizeof g.GroupName, Text(n), "Group/GroupName");
            if (const char* type = n->Attribute("nType"))
                g.nType = ParseDecimal(type);
        }
    }
    if (e)
        LogRefused("Group", groups.size() + CountElements(e, "Group"));
    qelm::CsLock lock(g_csDevList);
    // No DevListChanged here: the index covers g_lstDevInfo alone.
    g_lstDevGroupInfo.swap(groups);
}

int LoadDevInfo()
{
    // text as the system gives it
    WriteLog(kLogInfo, "AppInit: Get device info...");
    const std::string path = ConfigFilePath("DevInfo.xml");
    TiXmlDocument doc;
    if (!LoadOrWriteTemplate(path, doc, kDevInfoTemplate))
        return -1;
    // text as the system gives it
    WriteLog(kLogInfo, "AppInit: Get Device Info, load xml file OK, parse filed.");
    const TiXmlElement* root = doc.RootElement();
    // Both early returns leave the lists and g_bAlarmAudio untouched.
    if (!root)
        return -1;
    // Sections may come in any order, and a missing one leaves its list as it was. A repeated
    // DevList or GroupList replaces what the earlier one loaded, because the loaders swap whole
    // lists.
    for (const TiXmlElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
        const char* name = e->Value();
        if (std::strcmp(name, "DevList") == 0) {
            LoadDevList(e);
        } else if (std::strcmp(name, "GroupList") == 0) {
            LoadDevGroupList(e);
        } else if (std::strcmp(name, "AlarmAudio") == 0) {
            if (const char* v = e->Attribute("AudioInfo"))
                g_bAlarmAudio = ParseDecimal(v);
        }
    }
    qelm::CsLock lock(g_csDevList);
    bool hasDefault = false;
    for (const DevGroupInfo& g : g_lstDevGroupInfo)
        hasDefault = hasDefault || g.nType == 1;
    // If no group has type 1, the first becomes the default: types 0, 0 turn into 1, 0. The empty
    // test must stay, as front() on an empty list is undefined.
    if (!hasDefault && !g_lstDevGroupInfo.empty())
        g_lstDevGroupInfo.front().nType = 1;
    return 0;
}

void SaveDevList(TiXmlElement* list)
{
    // The list is rebuilt from memory, so old rows must go first or each save would add a second
    // copy. Elements in a Dev that the loader does not know are lost here too.
    ClearChildren(list);
    qelm::CsLock lock(g_csDevList);
    for (const DeviceInfo& dev : g_lstDevInfo) {
        // With NVRChannels 4, rows 0 to 4 are written and row 5 is left out. It stays in
        // g_lstDevInfo; only the file lacks it.
        if (dev.DevType == kDevTypeNvr && dev.CurNVRChannel > dev.NVRChannels)
            continue; // a channel row beyond the recorder's channel count
        SaveDev(list, dev);
    }
}

void SaveDevGroupList(TiXmlElement* list)
{
    ClearChildren(list);
    qelm::CsLock lock(g_csDevList);
    for (const DevGroupInfo& g : g_lstDevGroupInfo) {
        TiXmlElement* group = AppendElement(list, "Group");
        SetAttr(AppendText(group, "GroupName", g.GroupName), "nType", g.nType);
    }
}

namespace {

// A section the file lacks, made in its usual place: before the first of the
// sections that follow it, else at the end of the root.
TiXmlElement* InsertSection(TiXmlElement* root, const char* name, std::initializer_list<const char*> after)
{
    // Walks the file's order, not the order of the names in after, so the new section lands before
    // whichever of them appears first.
    for (TiXmlElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
        for (const char* next : after) {
            if (std::strcmp(e->Value(), next) == 0) {
                TiXmlElement section(name);
                // InsertBeforeChild puts a copy of section into the tree, so the caller must fill
                // the returned element and not the local one.
                return root->InsertBeforeChild(e, section)->ToElement();
            }
        }
    }
    return AppendElement(root, name);
}

} // namespace

void SaveDevInfo()
{
    SaveWithRoot(ConfigFilePath("DevInfo.xml"), "SaveDevInfo", [](TiXmlElement* root) {
        // Held over all sections so that devices and groups are saved as of one moment.
        qelm::CsLock lock(g_csDevList);
        bool hasDevList = false, hasGroupList = false, hasAlarmAudio = false;
        for (TiXmlElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
            const char* name = e->Value();
            if (std::strcmp(name, "DevList") == 0) {
                SaveDevList(e);
                hasDevList = true;
            } else if (std::strcmp(name, "GroupList") == 0) {
                SaveDevGroupList(e);
                hasGroupList = true;
            } else if (std::strcmp(name, "AlarmAudio") == 0) {
                SetAttr(e, "AudioInfo", g_bAlarmAudio);
                hasAlarmAudio = true;
            }
        }
        // A file written without a section (by hand, or an older copy) must
        // not swallow what the operator adds: devices and groups added since
        // the load, and the alarm-sound switch, get their section. A file
        // with nothing to put there is left as it was.
        if (!hasDevList && !g_lstDevInfo.empty())
            SaveDevList(InsertSection(root, "DevList", {"GroupList", "AlarmAudio"}));
        // Runs after the DevList step. If the file has only AlarmAudio, DevList goes before it,
        // then GroupList goes before it too, giving DevList, GroupList, AlarmAudio.
        if (!hasGroupList && !g_lstDevGroupInfo.empty())
            SaveDevGroupList(InsertSection(root, "GroupList", {"AlarmAudio"}));
        // Added even when the value is 0, unlike the lists, and at the end of the root, where this
        // section belongs.
        if (!hasAlarmAudio)
            SetAttr(AppendElement(root, "AlarmAudio"), "AudioInfo", g_bAlarmAudio);
    });
}

bool FindDevice(const char* sn, int visitMod)
{
    // A null sn is searched as "", so it matches a record with an empty DevSN and the same
    // VisitMod.
    const char* key = sn ? sn : "";
    qelm::CsLock lock(g_csDevList);
    for (const DeviceInfo& dev : g_lstDevInfo) {
        if (dev.VisitMod == visitMod && std::strcmp(dev.DevSN, key) == 0)
            return true;
    }
    return false;
}
