// TVWall.xml read into the wall's data; the cells of a wall.
#include "liveview/tvwall/tvwall_model.h"

#include "core/config_store.h"
#include "core/log.h"

#include <tinyxml.h>

// Reads the wall file into a TVWallFile and computes the cells of a grid. ReadTVWallFile collects
// sizes and monitors in locals and hands them to the caller only at the end, so a failed load
// leaves the caller's data as it was. The two sizes pass through CheckedTVWallSize on the way out;
// monitors are taken over with the numbers the file gives.
const char kTVWallTemplate[] = "<?xml version=\"1.0\" encoding=\"gb2312\" ?>\n"
                               "\t\t\t\t\t\t   <TVWallInfo>\n"
                               "\t\t\t\t\t\t   <TVWallX>10</TVWallX>\n"
                               "\t\t\t\t\t\t   <TVWallY>10</TVWallY>\n"
                               "\t\t\t\t\t\t   <MonitorList>\n"
                               "\t\t\t\t\t\t   </MonitorList>\n"
                               "\t\t\t\t\t\t   </TVWallInfo>";

// Cells are stored column by column, so nIndex equals the position in the vector: with 10 rows,
// column 2 and row 3 give 2 * 10 + 3 = 23. A row or column count below 1 gives an empty vector and
// avoids a division by zero.
std::vector<TVWallCell> BuildTVWallCells(int rows, int cols, int width, int height)
{
    std::vector<TVWallCell> cells;
    if (rows < 1 || cols < 1)
        return cells;
    // Integer division drops the remainder: a width of 1005 over 10 columns gives cells of 100,
    // and the last 5 pixels belong to no cell.
    const int cellHeight = height / rows;
    const int cellWidth = width / cols;
    cells.reserve(std::size_t(rows) * std::size_t(cols));
    for (int c = 0; c < cols; ++c)
        for (int r = 0; r < rows; ++r) {
            TVWallCell cell;
            cell.nIndex = c * rows + r;
            cell.ptBx = c * cellWidth;
            cell.ptBy = r * cellHeight;
            cell.ptEx = (c + 1) * cellWidth;
            cell.ptEy = (r + 1) * cellHeight;
            cells.push_back(cell);
        }
    return cells;
}

int CheckedTVWallSize(int value)
{
    // A size out of range becomes the default, not the nearest limit.
    return value >= kTVWallMinSize && value <= kTVWallMaxSize ? value : kTVWallDefaultSize;
}

bool ReadTVWallFile(const std::string& path, TVWallFile& file,
                    const std::function<TVWallDevRef(const std::string& name)>& resolve)
{
    TiXmlDocument doc;
    if (!qelm::cfg::LoadOrWriteTemplate(path, doc, kTVWallTemplate))
        return false;
    const TiXmlElement* root = doc.RootElement();
    if (!root)
        return false;
    // Starting from the caller's sizes keeps them when the file lacks a tag.
    int rows = file.rows, cols = file.cols;
    std::vector<TVWallMonitor> monitors;
    std::size_t total = 0;
    for (const TiXmlElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
        const std::string tag = e->ValueStr();
        if (tag == "TVWallX") {
            rows = qelm::cfg::ParseDecimal(qelm::cfg::Text(e));
        } else if (tag == "TVWallY") {
            cols = qelm::cfg::ParseDecimal(qelm::cfg::Text(e));
        } else if (tag == "MonitorList") {
            for (const TiXmlElement* me = e->FirstChildElement("Monitor"); me; me = me->NextSiblingElement("Monitor")) {
                // Counted before the limit check, so the log below can tell how many records the
                // file held.
                ++total;
                if (monitors.size() >= qelm::cfg::kMaxRecords)
                    continue;
                TVWallMonitor m;
                static const char* const kNames[] = {"nIndex", "nBegin", "nEnd", "ptBx", "ptBy", "ptEx", "ptEy", "Status"};
                // Must keep the order of kNames, as the loop below pairs the two by index.
                int* fields[] = {&m.nIndex, &m.nBegin, &m.nEnd, &m.ptBx, &m.ptBy, &m.ptEx, &m.ptEy, &m.Status};
                for (const TiXmlElement* f = me->FirstChildElement(); f; f = f->NextSiblingElement()) {
                    const std::string name = f->ValueStr();
                    const std::string text = qelm::cfg::Text(f);
                    for (int i = 0; i < 8; ++i)
                        if (name == kNames[i])
                            *fields[i] = qelm::cfg::ParseDecimal(text);
                    // An empty name leaves the reference at its default; without a resolver it
                    // carries just the text.
                    if ((name == "DevName" || name == "DecName") && !text.empty())
                        (name == "DevName" ? m.camera : m.decoder) = resolve ? resolve(text) : TVWallDevRef{text, {}};
                }
                monitors.push_back(m);
            }
        }
    }
    if (total > monitors.size())
        QLOG(kLogError, "%s", qelm::cfg::RefusedRecords(path, "Monitor", total, monitors.size()).c_str());
    if (CheckedTVWallSize(rows) != rows || CheckedTVWallSize(cols) != cols)
        QLOG(kLogError, "%s: wall size %d x %d cannot be laid out, %d x %d used.", path.c_str(), rows, cols,
             CheckedTVWallSize(rows), CheckedTVWallSize(cols));
    file.rows = CheckedTVWallSize(rows);
    file.cols = CheckedTVWallSize(cols);
    file.monitors = std::move(monitors);
    return true;
}
