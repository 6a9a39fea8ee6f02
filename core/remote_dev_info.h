// Config/RemoteDevInfo.xml: the parent relay servers' channels shown when
// the program closed, each with the pane it was in, reopened at the next
// start. Reads and writes elements only (the file's I/O is the caller's).
//
// <DevList><RemodeDev ParentIp= ParentPort= MyIp= Mac= DevName=
//                     Monitor= Pane= Stream= Channel= /></DevList>
//
// | attribute            | missing or out of range                        |
// |----------------------+------------------------------------------------|
// | ParentPort           | the element is skipped                         |
// | (kMaxRecords taken)  | later elements are skipped                     |
// | ParentIp MyIp Mac    | "0" (names no parent entry); longer texts cut   |
// |   DevName            |   to kRemoteTextMax                            |
// | Monitor (0..255)     | 0, the main grid's                             |
// | Pane (0..kPanesMax-1)| -1: a free pane (files before panes were kept) |
// | Stream (0 or 1)      | -1: the parent entry's own                     |
// | Channel (0 and up)   | -1: the parent entry's own                     |
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class TiXmlElement;

namespace qelm::cfg {

constexpr std::size_t kRemoteTextMax = 259;
constexpr int kRemotePanesMax = 64;
constexpr int kRemoteMonitorsMax = 255;

struct RemoteDevPane {
    std::string parentIp = "0", myIp = "0", mac = "0", devName = "0";
    int parentPort = 0;
    int monitor = 0;
    int pane = -1;
    int stream = -1;
    int channel = -1;
    bool operator==(const RemoteDevPane&) const = default;
};

// The root's elements by the table above, in file order.
std::vector<RemoteDevPane> ReadRemoteDevPanes(const TiXmlElement* root);
// One element for p (its texts as the file holds them), appended to root.
void AppendRemoteDevPane(TiXmlElement* root, const RemoteDevPane& p);

} // namespace qelm::cfg
