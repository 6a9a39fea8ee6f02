// The TV wall's data without its window: monitors, cells and the file
// Config/TVWall.xml. Needs only the core (the fuzz target builds it alone).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// A device a monitor refers to. The records belong to the device list and
// may go at any time, so a monitor keeps the name (what the file stores) and
// the id, and finds the record again under the list's lock at each use.
struct TVWallDevRef {
    std::string name;  // DevName; empty: none
    std::string devId; // DevId; empty when only the name is known (loaded from the file)
    bool empty() const { return name.empty(); }
};

struct TVWallMonitor {
    int nIndex = 0;
    int nBegin = 0;
    int nEnd = 0;
    int Status = 0; // 1 no decoder, 2 bound, 3 one camera, 4 patrol
    int ptBx = 0, ptBy = 0, ptEx = 0, ptEy = 0;
    TVWallDevRef decoder;
    TVWallDevRef camera;
};

struct TVWallCell {
    int nIndex = 0;
    int ptBx = 0, ptBy = 0, ptEx = 0, ptEy = 0;
};

// Cells of a wall of rows x cols over width x height, numbered down each
// column (n = c * rows + r). Integer sizes: the remainder stays uncovered.
// rows and cols below 1 give no cells.
std::vector<TVWallCell> BuildTVWallCells(int rows, int cols, int width, int height);

// The file written when TVWall.xml is missing or damaged.
extern const char kTVWallTemplate[];
// Rows and columns outside this range cannot be laid out; the defaults stand in.
constexpr int kTVWallMinSize = 1;
constexpr int kTVWallMaxSize = 100;
constexpr int kTVWallDefaultSize = 8;

// Text for an XML attribute value: & < > " ' escaped, every other byte kept.
std::string EscapeXmlAttr(std::string_view text);

// What TVWall.xml holds.
struct TVWallFile {
    int rows = kTVWallDefaultSize;
    int cols = kTVWallDefaultSize;
    std::vector<TVWallMonitor> monitors;
};

// Reads path into file (rows and columns outside the usable range become the
// defaults, with a log line). resolve gives the reference for a stored
// device name. False when the file could not be read: the template is then
// written (a damaged file kept aside) and file keeps what it had.
bool ReadTVWallFile(const std::string& path, TVWallFile& file,
                    const std::function<TVWallDevRef(const std::string& name)>& resolve);
// Rows and columns as the wall may use them.
int CheckedTVWallSize(int value);
