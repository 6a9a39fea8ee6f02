// Config/RemoteDevInfo.xml's elements: the table of core/remote_dev_info.h,
// and a written pane read back as it was.
#include "core/remote_dev_info.h"

#include <tinyxml.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using qelm::cfg::RemoteDevPane;

namespace {

// Wraps the elements in a root, parses them and hands the root to the reader. If the text gave no
// root, the reader would get null, which it takes as an empty list.
std::vector<RemoteDevPane> Read(const std::string& elements)
{
    TiXmlDocument doc;
    doc.Parse(("<DevList>" + elements + "</DevList>").c_str());
    return qelm::cfg::ReadRemoteDevPanes(doc.RootElement());
}

} // namespace

TEST(RemoteDevInfo, ElementsAreReadByTheTable)
{
    // Ends with a space so that a case can append further attributes directly.
    const std::string base = "ParentIp=\"127.0.0.1\" ParentPort=\"9000\" MyIp=\"10.0.0.1\" Mac=\"AA\" DevName=\"Gate\" ";
    // Leaves monitor, pane, stream and channel at their defaults, which is how an element without
    // these attributes has to be read.
    RemoteDevPane older;
    older.parentIp = "127.0.0.1";
    older.parentPort = 9000;
    older.myIp = "10.0.0.1";
    older.mac = "AA";
    older.devName = "Gate";
    RemoteDevPane placed = older;
    placed.monitor = 1;
    placed.pane = 3;
    placed.stream = 0;
    placed.channel = 12;
    RemoteDevPane bare;
    bare.parentPort = 9000;
    // The port is the one attribute an element can't do without. A bad number falls back to that
    // field's default and does not drop the element. The element's name is not checked, as the
    // last case shows.
    const struct {
        const char* what;
        std::string element;
        std::vector<RemoteDevPane> read;
    } cases[] = {
        {"a file before panes were kept", "<RemodeDev " + base + "/>", {older}},
        {"a pane, stream and channel", "<RemodeDev " + base + "Monitor=\"1\" Pane=\"3\" Stream=\"0\" Channel=\"12\"/>",
         {placed}},
        {"values out of range", "<RemodeDev " + base + "Monitor=\"256\" Pane=\"64\" Stream=\"2\" Channel=\"-1\"/>",
         {older}},
        {"values that are no numbers", "<RemodeDev " + base + "Monitor=\"x\" Pane=\"\" Stream=\"main\"/>", {older}},
        {"no port: skipped", "<RemodeDev ParentIp=\"127.0.0.1\" MyIp=\"10.0.0.1\"/>", {}},
        {"only a port", "<Dev ParentPort=\"9000\"/>", {bare}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Read(c.element), c.read) << c.what;
    EXPECT_TRUE(qelm::cfg::ReadRemoteDevPanes(nullptr).empty());
    // Text over the limit is cut to kRemoteTextMax, and the pane is still read.
    const std::string longName(400, 'n');
    const auto cut = Read("<RemodeDev ParentPort=\"1\" DevName=\"" + longName + "\"/>");
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].devName.size(), qelm::cfg::kRemoteTextMax);
}

TEST(RemoteDevInfo, AWrittenPaneIsReadBackAsItWas)
{
    RemoteDevPane shown;
    shown.parentIp = "127.0.0.1";
    shown.parentPort = 9000;
    shown.myIp = "10.0.0.1";
    shown.mac = "AA";
    shown.devName = "Gate";
    shown.monitor = 2;
    shown.pane = 5;
    shown.stream = 1;
    // 0 is a real channel and must stay distinct from -1, which stands for none.
    shown.channel = 0;
    RemoteDevPane unplaced = shown; // a shown channel no pane was found for
    unplaced.monitor = 0;
    unplaced.pane = unplaced.stream = unplaced.channel = -1;
    TiXmlDocument doc;
    // LinkEndChild() hands the element over to the document, which deletes it, so there is no
    // delete here.
    auto* root = new TiXmlElement("DevList");
    doc.LinkEndChild(root);
    qelm::cfg::AppendRemoteDevPane(root, shown);
    qelm::cfg::AppendRemoteDevPane(root, unplaced);
    TiXmlPrinter printer;
    // The document is printed and parsed again, so the comparison covers the written text with its
    // quoting, not just the tree in memory.
    doc.Accept(&printer);
    TiXmlDocument again;
    again.Parse(printer.CStr());
    EXPECT_EQ(qelm::cfg::ReadRemoteDevPanes(again.RootElement()), (std::vector<RemoteDevPane>{shown, unplaced}));
}
