// The manual-recording folder page of the system settings: the logged-in
// user's folder of manual recordings and snapshots, which the record search
// page's players also take for their snapshots.
#pragma once

#include "platform/dialog.h"

#include <functional>
#include <optional>
#include <string>

class QLineEdit;

class CSettingSavePath : public CDialog {
public:
    enum {
        IDD = 277,
        IDC_BTN_CANCEL = 1001,
        IDC_STATIC_PATH = 1004,
        IDC_EDIT_PATH = 1048,
        IDC_BTN_BROWSE = 1189,
        IDC_BTN_SAVE = 1312,
        // The folder dialog's name field and its accept button.
        IDC_BROWSE_NAME = 1734,
        IDC_BROWSE_ACCEPT = 1735,
    };
    // Saved, but the user has no login record: the folder lasts for this run.
    static constexpr UINT kStrRunOnly = 1733;
    // A folder longer than the login record holds.
    static constexpr UINT kStrTooLong = 1592;
    static constexpr int kWidth = 692, kHeight = 150;

    explicit CSettingSavePath(CWnd* pParent = nullptr);

    BOOL OnInitDialog() override;

    void OnBnClickedBrowse();
    void OnBnClickedSave();
    void OnBnClickedCancel();

    // The stored folder back into the edit (an unsaved edit is dropped).
    void RestoreStoredPath();
    const std::string& StoredPath() const { return m_strSavePath; }

    // The folder chooser; nullopt when cancelled. Tests replace it.
    using FolderChooser = std::function<std::optional<std::string>(CSettingSavePath*)>;
    void SetFolderChooser(FolderChooser fn) { m_chooseFolder = std::move(fn); }

protected:
    void CreateControls() override;

private:
    DECLARE_MESSAGE_MAP()

    std::string m_strSavePath;
    QLineEdit* m_pEdit = nullptr;
    FolderChooser m_chooseFolder;
};
