/*
 * Looks up each table entry's string and captions its control.
 */
#include "settings/page_layout.h"

#include "res/strings.h"

void SetPageTexts(CWnd* page, std::span<const PageText> texts)
{
    for (const PageText& t : texts)
        page->SetDlgItemText(t.id, LoadResStringW(t.text).c_str());
}
