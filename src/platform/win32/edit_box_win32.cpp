#include "platform/win32/edit_box_win32.h"

#include <commctrl.h>

#include <algorithm>
#include <string>

#include "platform/win32/text_win32.h"
#include "platform/win32/widget_win32.h"

namespace tolvane::win32 {
namespace {

constexpr UINT_PTR kCentredSubclassId = 1;

// The system's single-line edit control draws its line at the top; the window definition wants
// it centred between the top and bottom edge. The subclass makes the rows above and below the
// line part of the non-client area, paints them in the box's colour and lets clicks there reach
// the box as if they were inside.
LRESULT CALLBACK CentredEditProc(HWND edit, UINT message, WPARAM wParam, LPARAM lParam,
                                 UINT_PTR /*id*/, DWORD_PTR lineHeight) {
  switch (message) {
    case WM_NCCALCSIZE: {
      const LRESULT result = DefSubclassProc(edit, message, wParam, lParam);
      // Both forms of the message begin with the rectangle to shrink.
      RECT* client = reinterpret_cast<RECT*>(lParam);
      const int spare = (client->bottom - client->top) - static_cast<int>(lineHeight);
      if (spare > 0) {
        client->top += spare / 2;
        client->bottom -= spare - spare / 2;
      }
      return result;
    }
    case WM_NCPAINT: {
      const LRESULT result = DefSubclassProc(edit, message, wParam, lParam);
      const WindowDc dc(edit, WindowDc::Area::kWhole);
      if (dc.Get() != nullptr) {
        RECT outer{};
        GetWindowRect(edit, &outer);
        POINT origin{0, 0};
        ClientToScreen(edit, &origin);
        RECT client{};
        GetClientRect(edit, &client);
        OffsetRect(&client, origin.x - outer.left, origin.y - outer.top);
        RECT inner{0, 0, outer.right - outer.left, outer.bottom - outer.top};
        InflateRect(&inner, -GetSystemMetrics(SM_CXEDGE), -GetSystemMetrics(SM_CYEDGE));
        ExcludeClipRect(dc.Get(), client.left, client.top, client.right, client.bottom);
        FillRect(dc.Get(), &inner, GetSysColorBrush(COLOR_WINDOW));
      }
      return result;
    }
    case WM_NCHITTEST: {
      const LRESULT hit = DefSubclassProc(edit, message, wParam, lParam);
      return hit == HTNOWHERE || hit == HTBORDER ? HTCLIENT : hit;
    }
    case WM_NCDESTROY:
      RemoveWindowSubclass(edit, &CentredEditProc, kCentredSubclassId);
      break;
    default:
      break;
  }
  return DefSubclassProc(edit, message, wParam, lParam);
}

void CentreSingleLine(HWND edit, HFONT font) {
  TEXTMETRICW metrics{};
  {
    const WindowDc dc(edit);
    HGDIOBJ old = SelectObject(dc.Get(), font);
    GetTextMetricsW(dc.Get(), &metrics);
    SelectObject(dc.Get(), old);
  }
  SetWindowSubclass(edit, &CentredEditProc, kCentredSubclassId,
                    static_cast<DWORD_PTR>(metrics.tmHeight));
  SetWindowPos(edit, nullptr, 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

}  // namespace

bool NativeEditBox::Create(HWND parent, const ControlDef& def, HFONT font) {
  // The hidden 编辑框3 is no tab stop: keys typed into it could not be seen.
  DWORD style = WS_CHILD | ES_LEFT | (def.takesFocus ? WS_TABSTOP : 0);
  style |= def.multiLine ? (ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN) : ES_AUTOHSCROLL;
  hwnd_ = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", FromGb18030(def.initialText).c_str(), style,
                          def.left, def.top, def.width, def.height, parent, nullptr,
                          InstanceOf(parent), nullptr);
  if (hwnd_ == nullptr) {
    return false;
  }
  SendMessageW(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  // No length limit of its own: the control's default stops typing at 32767 characters.
  SendMessageW(hwnd_, EM_SETLIMITTEXT, 0, 0);
  if (!def.multiLine) {
    CentreSingleLine(hwnd_, font);
  }
  return true;
}

ByteText NativeEditBox::Content() const {
  CheckLoaded(hwnd_);
  const int length = GetWindowTextLengthW(hwnd_);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const int copied = GetWindowTextW(hwnd_, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(std::max(copied, 0)));
  return ByteText(ToGb18030(text));
}

void NativeEditBox::SetContent(const ByteText& text) {
  CheckLoaded(hwnd_);
  SetWindowTextW(hwnd_, FromGb18030(text.View()).c_str());
}

}  // namespace tolvane::win32
