#include "platform/win32/label_win32.h"

#include "platform/win32/text_win32.h"
#include "platform/win32/widget_win32.h"

namespace tolvane::win32 {

NativeLabel::NativeLabel(const ControlDef& def)
    : place_(PlaceOf(def)), caption_(FromGb18030(def.initialText)) {}

void NativeLabel::SetCaption(const ByteText& caption) {
  CheckLoaded(window_);
  caption_ = FromGb18030(caption.View());
  // Erase what lies under the label and draw the new caption now, not at the next idle paint:
  // the resolve command's wait shows its countdown this way.
  InvalidateRect(window_, &place_, TRUE);
  UpdateWindow(window_);
}

void NativeLabel::Paint(HDC dc, HFONT font) const {
  HGDIOBJ old = SelectObject(dc, font);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(0, 0, 0));
  RECT r = place_;
  DrawTextW(dc, caption_.c_str(), static_cast<int>(caption_.size()), &r,
            DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  SelectObject(dc, old);
}

}  // namespace tolvane::win32
