// The shared set-up of the settings pages: each page is a table of control
// places and a table of captions, built the same way.
#pragma once

#include "platform/wnd.h"

#include <span>


struct PagePlace {
    UINT id;
    int x, y, w, h;
};

// A control's caption: control id, string id.
struct PageText {
    UINT id;
    UINT text;
};

// Sizes the page and creates each control of the layout at its place, with
// its id as object name; make(id) gives the control for an id.
template <typename Make>
void BuildPageControls(QWidget* page, int width, int height, std::span<const PagePlace> layout, Make&& make)
{
    page->resize(width, height);
    for (const PagePlace& p : layout) {
        QWidget* w = make(p.id);
        w->setGeometry(p.x, p.y, p.w, p.h);
        qelm::SetControlId(w, p.id);
    }
}

// Sets the captions of a page's controls from the string table.
void SetPageTexts(CWnd* page, std::span<const PageText> texts);
