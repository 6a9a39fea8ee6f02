// Fuzzes Config/RemoteDevInfo.xml's reader through a real file: no crash,
// and the panes read from a file written from them are the panes written.
#include "core/config_store.h"
#include "core/remote_dev_info.h"
#include "fuzz_config_dir.h"

#include <tinyxml.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<qelm::cfg::RemoteDevPane> ReadFile(const std::string& path)
{
    TiXmlDocument doc;
    if (qelm::cfg::LoadXmlFile(path, doc) != qelm::cfg::LoadResult::Ok)
        return {};
    return qelm::cfg::ReadRemoteDevPanes(doc.RootElement());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string path = fuzzdir::MakeConfigDir("remote") + "RemoteDevInfo.xml";
    if (size > 65536)
        return 0;
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), long(size));
    const std::vector<qelm::cfg::RemoteDevPane> read = ReadFile(path);
    TiXmlDocument doc;
    doc.LinkEndChild(new TiXmlDeclaration("1.0", "gb2312", ""));
    auto* root = new TiXmlElement("DevList");
    doc.LinkEndChild(root);
    for (const qelm::cfg::RemoteDevPane& p : read)
        qelm::cfg::AppendRemoteDevPane(root, p);
    if (!qelm::cfg::SaveXmlFile(path, doc))
        return 0;
    // Texts cut mid-character or not UTF-8 come back as the file can hold them: compare the numbers.
    const std::vector<qelm::cfg::RemoteDevPane> again = ReadFile(path);
    if (again.size() != read.size())
        std::abort();
    for (std::size_t i = 0; i < read.size(); ++i)
        if (again[i].parentPort != read[i].parentPort || again[i].pane != read[i].pane ||
            again[i].stream != read[i].stream || again[i].channel != read[i].channel ||
            (read[i].pane >= 0 && again[i].monitor != read[i].monitor))
            std::abort();
    return 0;
}
