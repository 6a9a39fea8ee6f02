// The automation endpoint: when QELM2_AUTOMATION names a socket path, the
// program listens there for one JSON object per line and answers each with
// one JSON line. Tests drive the program through it as a user would: list
// windows and controls, click, type, press keys, read and answer message
// boxes, save pictures of windows. Without the variable nothing listens.
//
// Requests ({"cmd": ...}) and their fields:
//   ping
//   sync                             answers once the program has handled every
//                                    event the window system sent it before (a
//                                    real click's last event: what it opens shows)
//   windows [, class]                every top-level window (or those of the class
//                                    named) with its controls; a
//                                    control whose text (or tab, column heading,
//                                    combo box's shown text or widest item, or a
//                                    one-line label's wrapped text) does not fit
//                                    its room lists it under "cut" (a combo box the
//                                    items its field would cut once chosen under
//                                    "cut_choices"); a caption (label,
//                                    check box, radio button) nearer than kCaptionGap
//                                    to a neighbour, or wrapped past the row of the
//                                    control it names, gives its text as "crowded"; a
//                                    slider (or a control drawing its own) shorter
//                                    than kUsableSliderLength its length as
//                                    "short_slider"; a control past the edge of the
//                                    page that owns it, or across the border of a
//                                    frame (group box) of that page that it neither
//                                    lies in nor holds, says which and by how many
//                                    pixels as "past_edge"; lists and trees give
//                                    their "headers", tab bars their "tabs"
//   menu                             the open popup menu's items (id, text, checked,
//                                    enabled; a sub-menu's own under "items") and
//                                    its place on the screen (x, y, w, h)
//   menu-choose                      item: the id of an item of the open menu
//   click | dblclick | rclick        window, id [, x, y: point in the control]
//   drag                             window, id, from [x,y], to [x,y] [, to_id]
//   key                              window, id, key ("Return", "Escape", "F5", "ctrl+a", "x")
//   type                             window, id, text
//   select                           window, id, index | text (combo boxes, lists)
//   item-rect                        window, id, path [texts from the top] | index
//                                    (place in "items"): x, y, w, h of the row in
//                                    the control, scrolled into view first
//   msgbox                           the message box shown last: text, caption, open
//   msgbox-answer                    button (IDOK 1, IDCANCEL 2, IDYES 6, IDNO 7)
//   save                             window [, id], path: a PNG of the window or control
// A window is named by its class name ("CIPCClientDlg"), its title, or its
// handle number; the first visible match wins. Answers carry "ok" and, on
// failure, "error".
#pragma once

#include <QJsonObject>
#include <QString>

#include <functional>

namespace qelm {

void StartAutomationFromEnvironment();
void StopAutomation();

// A request of a higher layer ({"cmd": cmd, ...}), answered on the UI thread.
// The answer gets "ok": true unless the handler set "ok" itself. A later
// registration of the same cmd replaces the earlier; an empty handler
// removes it.
using AutomationRequest = std::function<QJsonObject(const QJsonObject& request)>;
void RegisterAutomationRequest(const QString& cmd, AutomationRequest handler);

} // namespace qelm
