#include "platform/win32/main_window.h"

#include <commctrl.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "app/program.h"
#include "platform/win32/fatal_error_win32.h"
#include "platform/win32/gb18030.h"
#include "ui/window_def.h"

namespace tolvane::win32 {
namespace {

constexpr wchar_t kClassName[] = L"TolvaneMainWindow";
constexpr int kButtonId = 100;

// Caption bar, system menu and minimise box over a thin fixed frame: no sizing border and no
// maximise box.
constexpr DWORD kWindowStyle =
    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;

RECT PlaceOf(ControlId id) {
  const ControlDef& def = Control(id);
  return {def.left, def.top, def.left + def.width, def.top + def.height};
}

HFONT GuiFont() {
  return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

[[noreturn]] void WindowNotLoaded() {
  FatalError(MessageWindowNotLoaded());
}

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
      HDC dc = GetWindowDC(edit);
      if (dc != nullptr) {
        RECT outer{};
        GetWindowRect(edit, &outer);
        POINT origin{0, 0};
        ClientToScreen(edit, &origin);
        RECT client{};
        GetClientRect(edit, &client);
        OffsetRect(&client, origin.x - outer.left, origin.y - outer.top);
        RECT inner{0, 0, outer.right - outer.left, outer.bottom - outer.top};
        InflateRect(&inner, -GetSystemMetrics(SM_CXEDGE), -GetSystemMetrics(SM_CYEDGE));
        ExcludeClipRect(dc, client.left, client.top, client.right, client.bottom);
        FillRect(dc, &inner, GetSysColorBrush(COLOR_WINDOW));
        ReleaseDC(edit, dc);
      }
      return result;
    }
    case WM_NCHITTEST: {
      const LRESULT hit = DefSubclassProc(edit, message, wParam, lParam);
      return hit == HTNOWHERE || hit == HTBORDER ? HTCLIENT : hit;
    }
    case WM_NCDESTROY:
      RemoveWindowSubclass(edit, &CentredEditProc, 1);
      break;
    default:
      break;
  }
  return DefSubclassProc(edit, message, wParam, lParam);
}

void CentreSingleLine(HWND edit, HFONT font) {
  HDC dc = GetDC(edit);
  HGDIOBJ old = SelectObject(dc, font);
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  SelectObject(dc, old);
  ReleaseDC(edit, dc);
  SetWindowSubclass(edit, &CentredEditProc, 1, static_cast<DWORD_PTR>(metrics.tmHeight));
  SetWindowPos(edit, nullptr, 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

}  // namespace

// --- 编辑框 ---

ByteText Win32EditBox::Content() const {
  if (hwnd_ == nullptr || !IsWindow(hwnd_)) {
    WindowNotLoaded();
  }
  const int length = GetWindowTextLengthW(hwnd_);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const int copied = GetWindowTextW(hwnd_, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(std::max(copied, 0)));
  return ByteText(ToGb18030(text));
}

void Win32EditBox::SetContent(const ByteText& text) {
  if (hwnd_ == nullptr || !IsWindow(hwnd_)) {
    WindowNotLoaded();
  }
  SetWindowTextW(hwnd_, FromGb18030(text.View()).c_str());
}

// --- 透明标签 ---

Win32Label::Win32Label(RECT place, ByteText caption)
    : place_(place), caption_(FromGb18030(caption.View())) {}

void Win32Label::SetCaption(const ByteText& caption) {
  if (window_ == nullptr || !IsWindow(window_)) {
    WindowNotLoaded();
  }
  caption_ = FromGb18030(caption.View());
  // Erase what lies under the label and draw the new caption now, not at the next idle paint:
  // the resolve command's wait shows its countdown this way.
  InvalidateRect(window_, &place_, TRUE);
  UpdateWindow(window_);
}

void Win32Label::Paint(HDC dc, HFONT font) const {
  HGDIOBJ old = SelectObject(dc, font);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(0, 0, 0));
  RECT r = place_;
  DrawTextW(dc, caption_.c_str(), static_cast<int>(caption_.size()), &r,
            DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  SelectObject(dc, old);
}

// --- 时钟 ---

void Win32TimerSource::Start(std::int32_t periodMs) {
  running_ = SetTimer(window_, kTimerId, static_cast<UINT>(periodMs), nullptr) != 0;
}

void Win32TimerSource::Stop() {
  running_ = false;
  if (window_ != nullptr && IsWindow(window_)) {
    KillTimer(window_, kTimerId);
    // KillTimer leaves a tick that is already due in the queue.
    MSG pending;
    while (PeekMessageW(&pending, window_, WM_TIMER, WM_TIMER, PM_REMOVE) != 0) {
    }
  }
}

// --- the window ---

MainWindow::MainWindow(HINSTANCE instance, std::function<void()> onClick,
                       std::function<void()> onTick)
    : instance_(instance),
      onClick_(std::move(onClick)),
      onTick_(std::move(onTick)),
      label_(PlaceOf(ControlId::k透明标签1), ByteText(Control(ControlId::k透明标签1).initialText)) {
}

MainWindow::~MainWindow() {
  browser_.reset();
  button_.reset();
  if (hwnd_ != nullptr && IsWindow(hwnd_)) {
    DestroyWindow(hwnd_);
  }
}

bool MainWindow::Create() {
  // The icon is the one 32 x 32 image of the resource, for the caption and the taskbar alike.
  bigIcon_.reset(static_cast<HICON>(LoadImageW(instance_, L"DEFAULT_ICON", IMAGE_ICON, 32, 32, 0)));
  smallIcon_.reset(static_cast<HICON>(LoadImageW(instance_, L"DEFAULT_ICON", IMAGE_ICON,
                                                 GetSystemMetrics(SM_CXSMICON),
                                                 GetSystemMetrics(SM_CYSMICON), 0)));
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &MainWindow::Proc;
  wc.hInstance = instance_;
  wc.hIcon = bigIcon_.get();
  wc.hIconSm = smallIcon_.get();
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
  wc.lpszClassName = kClassName;
  if (RegisterClassExW(&wc) == 0) {
    return false;
  }
  SuperButton::RegisterClassOnce(instance_);
  BrowserHost::RegisterClassOnce(instance_);

  // Centred on the whole primary screen, not its work area.
  const Point origin =
      CentredWindowOrigin(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
  const std::wstring caption = FromGb18030(WindowCaption().View());
  hwnd_ = CreateWindowExW(0, kClassName, caption.c_str(), kWindowStyle, origin.x, origin.y,
                          kWindowWidth, kWindowHeight, nullptr, nullptr, instance_, this);
  if (hwnd_ == nullptr) {
    return false;
  }
  RECT outer{};
  GetWindowRect(hwnd_, &outer);
  if (outer.right - outer.left != kWindowWidth || outer.bottom - outer.top != kWindowHeight) {
    SetWindowPos(hwnd_, nullptr, origin.x, origin.y, kWindowWidth, kWindowHeight,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  }
  SendMessageW(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(GuiFont()), FALSE);

  // The label's font: 17 px character height (a negative height leaves out the internal
  // leading), normal weight, no face name, so the system's default face.
  LOGFONTW lf{};
  lf.lfHeight = -kLabelCharHeight;
  lf.lfWeight = FW_NORMAL;
  lf.lfCharSet = DEFAULT_CHARSET;
  lf.lfQuality = PROOF_QUALITY;
  labelFont_.reset(CreateFontIndirectW(&lf));

  label_.Attach(hwnd_);
  timerSource_.Attach(hwnd_);
  HWND previous = nullptr;
  auto stack = [&previous](HWND child) {
    // Each control lies directly below the one created before it.
    if (previous != nullptr) {
      SetWindowPos(child, previous, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    }
    previous = child;
  };
  for (const ControlDef& def : MainWindowControls()) {
    const RECT place = PlaceOf(def.id);
    switch (def.type) {
      case ControlType::kTimer:
      case ControlType::kTransLabel:
        break;  // no window of their own
      case ControlType::kSuperBtn:
        button_ =
            std::make_unique<SuperButton>(hwnd_, kButtonId, place, FromGb18030(def.initialText),
                                          GuiFont(), [this] { onClick_(); });
        if (button_->Handle() == nullptr) {
          return false;
        }
        stack(button_->Handle());
        break;
      case ControlType::kEditBox: {
        // The hidden 编辑框3 is no tab stop: keys typed into it could not be seen.
        DWORD style = WS_CHILD | ES_LEFT | (def.takesFocus ? WS_TABSTOP : 0);
        style |= def.multiLine ? (ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN) : ES_AUTOHSCROLL;
        HWND edit = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", FromGb18030(def.initialText).c_str(),
                                    style, place.left, place.top, def.width, def.height, hwnd_,
                                    nullptr, instance_, nullptr);
        if (edit == nullptr) {
          return false;
        }
        SendMessageW(edit, WM_SETFONT, reinterpret_cast<WPARAM>(GuiFont()), FALSE);
        // No length limit of its own: the control's default stops typing at 32767 characters.
        SendMessageW(edit, EM_SETLIMITTEXT, 0, 0);
        if (!def.multiLine) {
          CentreSingleLine(edit, GuiFont());
        }
        (def.id == ControlId::k编辑框1   ? edit1_
         : def.id == ControlId::k编辑框2 ? edit2_
                                         : edit3_)
            .Attach(edit);
        stack(edit);
        break;
      }
      case ControlType::kHtmlViewer:
        browser_ = std::make_unique<BrowserHost>(hwnd_, place);
        if (browser_->Handle() == nullptr) {
          return false;
        }
        stack(browser_->Handle());
        break;
    }
  }
  return true;
}

void MainWindow::Show() {
  for (HWND child :
       {button_->Handle(), edit3_.Handle(), edit2_.Handle(), edit1_.Handle(), browser_->Handle()}) {
    ShowWindow(child, SW_SHOWNA);
  }
  ShowWindow(hwnd_, SW_SHOWNORMAL);
  SetForegroundWindow(hwnd_);
  UpdateWindow(hwnd_);
  // The first focus goes to the input field, not to the browser that no one can see.
  lastFocus_ = edit1_.Handle();
  SetFocus(lastFocus_);
}

bool MainWindow::IsOurs(HWND window) const {
  return window != nullptr && hwnd_ != nullptr && (window == hwnd_ || IsChild(hwnd_, window));
}

void MainWindow::MoveFocus(bool forward) {
  std::vector<HWND> order;
  for (ControlId id : FocusOrder()) {
    switch (id) {
      case ControlId::k编辑框1:
        order.push_back(edit1_.Handle());
        break;
      case ControlId::k编辑框2:
        order.push_back(edit2_.Handle());
        break;
      case ControlId::k超级按钮1:
        order.push_back(button_->Handle());
        break;
      default:
        break;
    }
  }
  if (order.empty()) {
    return;
  }
  const auto n = static_cast<std::ptrdiff_t>(order.size());
  const auto it = std::find(order.begin(), order.end(), GetFocus());
  std::ptrdiff_t next = 0;
  if (it == order.end()) {
    next = forward ? 0 : n - 1;
  } else {
    next = ((it - order.begin()) + (forward ? 1 : n - 1)) % n;
  }
  SetFocus(order[static_cast<std::size_t>(next)]);
}

bool MainWindow::PreTranslate(MSG& message) {
  if (closed_ || !IsOurs(message.hwnd)) {
    return false;
  }
  if (browser_ && browser_->PreTranslate(message)) {
    return true;
  }
  if (message.message != WM_KEYDOWN) {
    return false;
  }
  switch (message.wParam) {
    case VK_ESCAPE:
      PostMessageW(hwnd_, WM_CLOSE, 0, 0);
      return true;
    case VK_TAB:
      MoveFocus((GetKeyState(VK_SHIFT) & 0x8000) == 0);
      return true;
    case VK_RETURN:
      // A line break in the multi-line box; elsewhere Enter does nothing at all.
      return message.hwnd != edit3_.Handle();
    default:
      return false;
  }
}

LRESULT CALLBACK MainWindow::Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* self = static_cast<MainWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    self->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) {
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }
  LRESULT result = 0;
  Guarded([&] { result = self->Handle(message, wParam, lParam); });
  return result;
}

LRESULT MainWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd_, &ps);
      label_.Paint(dc, labelFont_ ? labelFont_.get() : GuiFont());
      EndPaint(hwnd_, &ps);
      return 0;
    }
    case WM_TIMER:
      if (wParam == Win32TimerSource::kTimerId && timerSource_.Running() && onTick_) {
        onTick_();
      }
      return 0;
    case WM_ACTIVATE:
      if (LOWORD(wParam) == WA_INACTIVE) {
        HWND focus = GetFocus();
        if (IsOurs(focus) && focus != hwnd_) {
          lastFocus_ = focus;
        }
      } else if (HIWORD(wParam) == 0) {  // not while minimised
        SetFocus(lastFocus_ != nullptr && IsWindow(lastFocus_) ? lastFocus_ : edit1_.Handle());
      }
      return 0;
    case WM_SETFOCUS:
      if (lastFocus_ != nullptr && IsWindow(lastFocus_)) {
        SetFocus(lastFocus_);
      }
      return 0;
    case WM_DESTROY:
      closed_ = true;
      timerSource_.Stop();
      if (browser_) {
        browser_->Close();
      }
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd_, message, wParam, lParam);
  }
}

// --- the event loop and the wait ---

void HandleMessage(MainWindow& window, MSG& message) {
  if (!window.PreTranslate(message)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

int RunEventLoop(MainWindow& window) {
  MSG message;
  for (;;) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) {
      return static_cast<int>(message.wParam);
    }
    if (got == -1) {
      FatalError(MessageWindowNotLoaded());
    }
    HandleMessage(window, message);
  }
}

std::uint64_t Win32EventSource::NowMs() {
  return GetTickCount64();
}

bool Win32EventSource::DispatchPending() {
  bool any = false;
  MSG message;
  while (!window_.Closed() && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) != 0) {
    if (message.message == WM_QUIT) {
      // The quit request stays for the event loop.
      PostQuitMessage(static_cast<int>(message.wParam));
      return any;
    }
    any = true;
    HandleMessage(window_, message);
  }
  return any;
}

void Win32EventSource::DispatchEvents(std::uint64_t deadlineMs) {
  if (DispatchPending() || window_.Closed()) {
    return;
  }
  const std::uint64_t now = NowMs();
  if (now >= deadlineMs) {
    return;
  }
  const auto wait = static_cast<DWORD>(std::min<std::uint64_t>(deadlineMs - now, 0x7FFFFFFF));
  // Sleeps until input of any kind (messages, paints, timer ticks) arrives or the deadline.
  MsgWaitForMultipleObjectsEx(0, nullptr, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  DispatchPending();
}

}  // namespace tolvane::win32
