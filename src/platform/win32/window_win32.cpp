/*
 * Builds the fixed-size main window with its controls and handles its messages, keys and focus.
 * Create has to succeed before Show; it hands the object to OwnedWindowProc, which passes messages
 * on to Handle. The focus code works with control ids and turns them into windows through
 * WindowOf, which gives null for a control that has none. lastFocus_ carries the focused child
 * across a deactivation, and closed_ ends the key handling once the window is being destroyed.
 */
#include "platform/win32/window_win32.h"

#include "app/program.h"
#include "platform/win32/text_win32.h"
#include "platform/win32/window_proc.h"
#include "ui/window_def.h"

namespace tolvane::win32 {
namespace {

constexpr wchar_t kClassName[] = L"TolvaneMainWindow";

// Caption bar, system menu and minimise box over a thin fixed frame: no sizing border and no
// maximise box.
constexpr DWORD kWindowStyle =
    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;

// A stock object belongs to the system, so it is passed as a bare handle and not put in a
// GdiObject.
HFONT GuiFont() {
  return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

}  // namespace

MainWindow::MainWindow(HINSTANCE instance, WindowEvents& events)
    : instance_(instance), events_(events), label_(Control(ControlId::k透明标签1)) {}

// The button and the browser go while their parent window still exists. DestroyWindow then runs
// Handle's WM_DESTROY on this object, which is why that case checks browser_ for null. After an
// earlier close hwnd_ is already null, because WM_NCDESTROY clears it.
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
  wc.lpfnWndProc = &OwnedWindowProc<MainWindow>;
  wc.hInstance = instance_;
  wc.hIcon = bigIcon_.get();
  wc.hIconSm = smallIcon_.get();
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // A class background may be a system colour index plus one; no brush is created, so none has to
  // be freed.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
  wc.lpszClassName = kClassName;
  // Fails when the class is already registered for this instance, so a second Create in the same
  // process would return false.
  if (RegisterClassExW(&wc) == 0) {
    return false;
  }
  NativeButton::RegisterClassOnce(instance_);
  NativeBrowser::RegisterClassOnce(instance_);

  // Centred on the whole primary screen, not its work area.
  const Point origin =
      CentredWindowOrigin(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
  const std::wstring caption = FromGb18030(WindowCaption().View());
  // Handle already runs during this call, before the controls exist, so its cases must cope with
  // members that are still empty.
  hwnd_ = CreateWindowExW(0, kClassName, caption.c_str(), kWindowStyle, origin.x, origin.y,
                          kWindowWidth, kWindowHeight, nullptr, nullptr, instance_, this);
  if (hwnd_ == nullptr) {
    return false;
  }
  RECT outer{};
  GetWindowRect(hwnd_, &outer);
  // The system may give the window another size than the one asked for; this sets it once more.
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
  // A font that could not be made is no failure: WM_PAINT then draws the label with GuiFont.
  labelFont_.reset(CreateFontIndirectW(&lf));

  label_.Attach(hwnd_);
  timer_.Attach(hwnd_);
  HWND previous = nullptr;
  auto stack = [&previous](HWND child) {
    // Each control lies directly below the one created before it.
    if (previous != nullptr) {
      SetWindowPos(child, previous, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    }
    previous = child;
  };
  // A false return from this loop leaves the window and the controls made so far in place; the
  // destructor removes them.
  for (const ControlDef& def : MainWindowControls()) {
    switch (def.type) {
      case ControlType::kTimer:
      case ControlType::kTransLabel:
        break;  // no window of their own
      case ControlType::kSuperBtn:
        button_ =
            std::make_unique<NativeButton>(hwnd_, def, GuiFont(), [this] { events_.Click(); });
        if (button_->Handle() == nullptr) {
          return false;
        }
        stack(button_->Handle());
        break;
      case ControlType::kEditBox: {
        // Any edit box other than the first two lands in edit3_, so a new one needs a member and a
        // branch here and in WindowOf.
        NativeEditBox& box = def.id == ControlId::k编辑框1   ? edit1_
                             : def.id == ControlId::k编辑框2 ? edit2_
                                                             : edit3_;
        if (!box.Create(hwnd_, def, GuiFont())) {
          return false;
        }
        stack(box.Handle());
        break;
      }
      case ControlType::kHtmlViewer:
        browser_ = std::make_unique<NativeBrowser>(hwnd_, def);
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
  // The children are made visible before their parent, so they appear together with it.
  for (const ControlDef& def : MainWindowControls()) {
    const HWND child = WindowOf(def.id);
    if (def.shown && child != nullptr) {
      ShowWindow(child, SW_SHOWNA);
    }
  }
  ShowWindow(hwnd_, SW_SHOWNORMAL);
  SetForegroundWindow(hwnd_);
  UpdateWindow(hwnd_);
  // The first focus goes to the input field, not to the browser that no one can see.
  lastFocus_ = WindowOf(FocusOrder().front());
  SetFocus(lastFocus_);
}

// IsChild covers descendants at any depth, so a window nested inside a control counts too.
bool MainWindow::IsOurs(HWND window) const {
  return window != nullptr && hwnd_ != nullptr && (window == hwnd_ || IsChild(hwnd_, window));
}

HWND MainWindow::WindowOf(ControlId id) const {
  switch (id) {
    case ControlId::k编辑框1:
      return edit1_.Handle();
    case ControlId::k编辑框2:
      return edit2_.Handle();
    case ControlId::k编辑框3:
      return edit3_.Handle();
    case ControlId::k超级按钮1:
      return button_ ? button_->Handle() : nullptr;
    case ControlId::k超文本浏览框1:
      return browser_ ? browser_->Handle() : nullptr;
    case ControlId::k时钟1:
    case ControlId::k透明标签1:
      break;
  }
  return nullptr;
}

// Focus on a window inside a control counts as that control's. The result is empty when the main
// window itself or no control has the focus.
std::optional<ControlId> MainWindow::FocusedControl() const {
  const HWND focus = GetFocus();
  for (const ControlDef& def : MainWindowControls()) {
    const HWND window = WindowOf(def.id);
    if (window != nullptr && (focus == window || IsChild(window, focus))) {
      return def.id;
    }
  }
  return std::nullopt;
}

void MainWindow::MoveFocus(FocusStep step) {
  const HWND next = WindowOf(Program::NextFocus(FocusedControl(), step));
  if (next != nullptr) {
    SetFocus(next);
  }
}

// True means the message is used up. The browser is asked first, so a key it takes does not reach
// the cases below.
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
      // Posted, not sent, so the window is not destroyed while this key is still being handled.
      PostMessageW(hwnd_, WM_CLOSE, 0, 0);
      return true;
    case VK_TAB:
      // The top bit of GetKeyState means held down; the low bit only toggles, so 0x0001 alone
      // still moves forward.
      MoveFocus((GetKeyState(VK_SHIFT) & 0x8000) == 0 ? FocusStep::kForward : FocusStep::kBackward);
      return true;
    case VK_RETURN:
      // A line break in the multi-line box; elsewhere Enter does nothing at all.
      return message.hwnd != edit3_.Handle();
    default:
      return false;
  }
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
      // Running is false after Stop, so a WM_TIMER that still arrives then is dropped.
      if (wParam == NativeTimer::kTimerId && timer_.Running()) {
        events_.Tick();
      }
      return 0;
    case WM_ACTIVATE:
      if (LOWORD(wParam) == WA_INACTIVE) {
        HWND focus = GetFocus();
        // The main window itself is not remembered: WM_SETFOCUS hands the focus on to lastFocus_,
        // which has to be a child for that to work.
        if (IsOurs(focus) && focus != hwnd_) {
          lastFocus_ = focus;
        }
      } else if (HIWORD(wParam) == 0) {  // not while minimised
        SetFocus(lastFocus_ != nullptr && IsWindow(lastFocus_) ? lastFocus_
                                                               : WindowOf(FocusOrder().front()));
      }
      return 0;
    case WM_SETFOCUS:
      if (lastFocus_ != nullptr && IsWindow(lastFocus_)) {
        SetFocus(lastFocus_);
      }
      return 0;
    case WM_DESTROY:
      // Set first, so PreTranslate ignores whatever arrives from here on. WM_DESTROY reaches a
      // parent before its children are destroyed, so the browser is closed while its window still
      // exists.
      closed_ = true;
      timer_.Stop();
      if (browser_) {
        browser_->Close();
      }
      PostQuitMessage(0);
      return 0;
    default:
      // WM_CLOSE ends up here too; the default handling destroys the window, which leads to
      // WM_DESTROY above.
      return DefWindowProcW(hwnd_, message, wParam, lParam);
  }
}

}  // namespace tolvane::win32
