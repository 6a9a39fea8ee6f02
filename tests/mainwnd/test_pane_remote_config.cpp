// The panes' remote configuration window: one per grid, reused, reading a
// copy of the record that outlives the caller's, gone with its grid.
#include "core/devinfo.h"
#include "core/remote_config_window.h"
#include "mainwnd/pane_remote_config.h"
#include "platform/wnd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// A window that keeps the record it was given and reads it later, as the
// real one does when it closes the device's UI.
class RecordingWindow : public CWnd, public IRemoteConfigWindow {
public:
    explicit RecordingWindow(CWnd* parent) : CWnd(parent) {}
    void ShowDeviceConfig(DeviceInfo* device) override
    {
        m_device = device;
        ++shown;
    }
    CWnd* Window() override { return this; }
    std::string Shows() const { return m_device ? m_device->IPAddr : ""; }
    int shown = 0;

private:
    DeviceInfo* m_device = nullptr;
};

DeviceInfo Camera(const char* ip)
{
    DeviceInfo d{};
    d.DevType = kDevTypeCamera;
    d.Online = 1;
    std::strcpy(d.IPAddr, ip);
    return d;
}

std::vector<RecordingWindow*> WindowsOf(CWnd* grid)
{
    const QList<RecordingWindow*> found = grid->findChildren<RecordingWindow*>();
    return {found.begin(), found.end()};
}

} // namespace

TEST(PaneRemoteConfigTest, OneWindowPerGridReadingItsOwnCopy)
{
    SetRemoteConfigWindowFactory([](CWnd* parent) { return new RecordingWindow(parent); });
    auto grid = std::make_unique<CWnd>();
    {
        // The caller's record goes before the window is done with it.
        DeviceInfo first = Camera("127.0.0.41");
        ASSERT_TRUE(ShowPaneRemoteConfig(grid.get(), first));
    }
    ASSERT_EQ(WindowsOf(grid.get()).size(), 1u);
    RecordingWindow* window = WindowsOf(grid.get())[0];
    EXPECT_EQ(window->Shows(), "127.0.0.41");

    DeviceInfo second = Camera("127.0.0.42");
    ASSERT_TRUE(ShowPaneRemoteConfig(grid.get(), second));
    EXPECT_EQ(WindowsOf(grid.get()), std::vector<RecordingWindow*>{window});
    EXPECT_EQ(window->shown, 2);
    EXPECT_EQ(window->Shows(), "127.0.0.42");
    std::strcpy(second.IPAddr, "127.0.0.99");  // the pane's record changes; the window's copy does not
    EXPECT_EQ(window->Shows(), "127.0.0.42");

    // A second grid has a window of its own.
    auto other = std::make_unique<CWnd>();
    ASSERT_TRUE(ShowPaneRemoteConfig(other.get(), second));
    ASSERT_EQ(WindowsOf(other.get()).size(), 1u);
    EXPECT_NE(WindowsOf(other.get())[0], window);

    // A grid that goes takes its window; the next one gets a new window.
    grid.reset();
    auto again = std::make_unique<CWnd>();
    ASSERT_TRUE(ShowPaneRemoteConfig(again.get(), Camera("127.0.0.43")));
    ASSERT_EQ(WindowsOf(again.get()).size(), 1u);
    EXPECT_EQ(WindowsOf(again.get())[0]->Shows(), "127.0.0.43");
    EXPECT_FALSE(ShowPaneRemoteConfig(nullptr, second));

    // Without a factory nothing opens.
    SetRemoteConfigWindowFactory({});
    auto bare = std::make_unique<CWnd>();
    EXPECT_FALSE(ShowPaneRemoteConfig(bare.get(), second));
}
