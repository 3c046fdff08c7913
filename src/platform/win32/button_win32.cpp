/*
 * Draws a push button in its own child window and turns mouse and Space input into calls of a
 * callback. Messages arrive in Handle, which records hover, press and Space through SetFlags; a
 * change there only invalidates the window, and the following WM_PAINT has Paint derive the look
 * from the same flags. Click runs from the release of the button or of Space, after the pressed
 * flag is cleared. RegisterClassOnce has to run before the first construction, since
 * CreateWindowExW looks the class up by name.
 */
#include "platform/win32/button_win32.h"

#include <windowsx.h>

#include <utility>

#include "platform/win32/text_win32.h"
#include "platform/win32/widget_win32.h"
#include "platform/win32/window_proc.h"
#include "ui/window_def.h"

namespace tolvane::win32 {
namespace {

constexpr wchar_t kClassName[] = L"TolvaneSuperBtn";

COLORREF ToColorRef(Rgb rgb) {
  return RGB(rgb.r, rgb.g, rgb.b);
}

Rgb ToRgb(COLORREF color) {
  return {GetRValue(color), GetGValue(color), GetBValue(color)};
}

// LineTo leaves out the end point, so (x1, y1) itself is not drawn. The old pen goes back in
// because GDI cannot delete a pen that is still selected.
void Line(HDC dc, COLORREF color, int x0, int y0, int x1, int y1) {
  const GdiObject<HPEN> pen(CreatePen(PS_SOLID, 1, color));
  HGDIOBJ old = SelectObject(dc, pen.get());
  MoveToEx(dc, x0, y0, nullptr);
  LineTo(dc, x1, y1);
  SelectObject(dc, old);
}

}  // namespace

void NativeButton::RegisterClassOnce(HINSTANCE instance) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  // CS_DBLCLKS: the second press of a double click arrives as WM_LBUTTONDBLCLK, which is how it
  // is told apart from a new click.
  wc.style = CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = &OwnedWindowProc<NativeButton>;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = kClassName;
  RegisterClassExW(&wc);
}

NativeButton::NativeButton(HWND parent, const ControlDef& def, HFONT font,
                           std::function<void()> onClick)
    : caption_(FromGb18030(def.initialText)), font_(font), onClick_(std::move(onClick)) {
  hwnd_ = CreateWindowExW(0, kClassName, caption_.c_str(), WS_CHILD | WS_TABSTOP, def.left, def.top,
                          def.width, def.height, parent, nullptr, InstanceOf(parent), this);
}

NativeButton::~NativeButton() {
  // Destroying the parent destroys its children too, so the window may be gone before this object
  // is.
  if (hwnd_ != nullptr && IsWindow(hwnd_)) {
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
}

// Asks for the cursor's present position rather than a message's; WindowFromPoint also rules out a
// spot where another window covers the button.
bool NativeButton::PointerInside() const {
  POINT p{};
  GetCursorPos(&p);
  RECT r{};
  GetWindowRect(hwnd_, &r);
  return PtInRect(&r, p) != 0 && WindowFromPoint(p) == hwnd_;
}

void NativeButton::SetFlags(bool hover, bool mouseDown, bool spaceDown) {
  // Mouse moves come in a stream; without this test each one would repaint the button.
  if (hover == hover_ && mouseDown == mouseDown_ && spaceDown == spaceDown_) {
    return;
  }
  hover_ = hover;
  mouseDown_ = mouseDown;
  spaceDown_ = spaceDown;
  InvalidateRect(hwnd_, nullptr, FALSE);
}

void NativeButton::Click() {
  // Drawn released before the handler runs: the resolve command waits inside it for seconds.
  UpdateWindow(hwnd_);
  if (onClick_) {
    onClick_();
  }
}

LRESULT NativeButton::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd_, &ps);
      Paint(dc);
      EndPaint(hwnd_, &ps);
      return 0;
    }
    case WM_PRINTCLIENT:
      // The same picture into a device context of the asker's (PrintWindow, magnifiers).
      Paint(reinterpret_cast<HDC>(wParam));
      return 0;
    case WM_ERASEBKGND:
      return 1;  // WM_PAINT fills every pixel
    case WM_MOUSEMOVE: {
      if (!hover_) {
        // Mouse-over does not begin when the left button was already down as the mouse came.
        if ((wParam & MK_LBUTTON) != 0 && !mouseDown_) {
          return 0;
        }
        // A leave request is used up by one WM_MOUSELEAVE, so it is made again whenever hover
        // starts anew.
        TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, hwnd_, 0};
        TrackMouseEvent(&track);
      }
      RECT client{};
      GetClientRect(hwnd_, &client);
      // While captured, moves outside arrive too, with negative coordinates to the left or above:
      // a low word of 0xFFFB has to be read as -5, not 65531.
      const POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      SetFlags(PtInRect(&client, p) != 0, mouseDown_, spaceDown_);
      return 0;
    }
    case WM_MOUSELEAVE:
      SetFlags(false, mouseDown_, spaceDown_);
      return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      SetFocus(hwnd_);
      SetCapture(hwnd_);
      // A double click arrives as down, up, double-click, up: the first release clicks, the second
      // does not.
      clickOnRelease_ = message == WM_LBUTTONDOWN;
      SetFlags(true, true, spaceDown_);
      return 0;
    case WM_LBUTTONUP: {
      if (!mouseDown_) {
        return 0;
      }
      // Decided before ReleaseCapture, which sends WM_CAPTURECHANGED back into Handle at once and
      // may change hover_.
      const bool click = clickOnRelease_ && hover_;
      SetFlags(hover_, false, spaceDown_);
      ReleaseCapture();
      if (click) {
        Click();
      }
      return 0;
    }
    case WM_CAPTURECHANGED:
      // Losing the capture in mid-press ends the press without a click: a later WM_LBUTTONUP finds
      // mouseDown_ false and returns.
      SetFlags(hover_ && PointerInside(), false, spaceDown_);
      return 0;
    case WM_KEYDOWN:
      // Bit 30 is set when the key was already down, so auto-repeat is ignored.
      if (wParam == VK_SPACE && (lParam & (1 << 30)) == 0) {
        SetFlags(hover_, mouseDown_, true);
      }
      return 0;
    case WM_KEYUP:
      if (wParam == VK_SPACE && spaceDown_) {
        SetFlags(hover_, mouseDown_, false);
        Click();
      }
      return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      focused_ = message == WM_SETFOCUS;
      // Leaving with Space held cancels the press, as the key-up will go to another window.
      if (!focused_) {
        spaceDown_ = false;
      }
      InvalidateRect(hwnd_, nullptr, FALSE);
      return 0;
    case WM_GETDLGCODE:
      return DLGC_BUTTON;
    default:
      return DefWindowProcW(hwnd_, message, wParam, lParam);
  }
}

void NativeButton::Paint(HDC dc) const {
  RECT r{};
  GetClientRect(hwnd_, &r);
  // Dragging off the button while holding it shows it released; coming back shows it pressed
  // again.
  const bool pressed = (mouseDown_ && hover_) || spaceDown_;
  const ButtonLook look = LookOf(ButtonStateOf(pressed, hover_, focused_));
  // The system colours are read at every paint, so a change of scheme shows at once.
  const Rgb face = ToRgb(GetSysColor(COLOR_BTNFACE));
  const GdiObject<HBRUSH> brush(
      CreateSolidBrush(ToColorRef(look.lightFace ? LightenFace(face) : face)));
  FillRect(dc, &r, brush.get());

  if (look.edge != ButtonLook::Edge::kNone) {
    const bool raised = look.edge == ButtonLook::Edge::kRaised;
    const COLORREF light = GetSysColor(COLOR_BTNHIGHLIGHT);
    const COLORREF shadow = GetSysColor(COLOR_BTNSHADOW);
    const COLORREF topLeft = raised ? light : shadow;
    const COLORREF bottomRight = raised ? shadow : light;
    // For an 80 by 24 client area the left line covers y 23 to 1, the top x 0 to 79, the right y 1
    // to 23 and the bottom x 1 to 78, so no edge pixel is drawn twice.
    Line(dc, topLeft, r.left, r.bottom - 1, r.left, r.top);
    Line(dc, topLeft, r.left, r.top, r.right, r.top);
    Line(dc, bottomRight, r.right - 1, r.top + 1, r.right - 1, r.bottom);
    Line(dc, bottomRight, r.left + 1, r.bottom - 1, r.right - 1, r.bottom - 1);
  }

  HGDIOBJ oldFont = SelectObject(dc, font_);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
  // Centred both ways, wrapped at the button's width: DT_VCENTER works on one line only, so the
  // wrapped height is measured first.
  RECT text = r;
  DrawTextW(dc, caption_.c_str(), -1, &text, DT_CENTER | DT_WORDBREAK | DT_NOPREFIX | DT_CALCRECT);
  const int height = text.bottom - text.top;
  text.left = r.left + look.captionOffset;
  text.right = r.right + look.captionOffset;
  // A 16-pixel text in a 24-pixel button with offset 1 starts at 4 + 1 = 5.
  text.top = r.top + (r.bottom - r.top - height) / 2 + look.captionOffset;
  text.bottom = text.top + height;
  DrawTextW(dc, caption_.c_str(), -1, &text, DT_CENTER | DT_WORDBREAK | DT_NOPREFIX);
  SelectObject(dc, oldFont);
}

}  // namespace tolvane::win32
