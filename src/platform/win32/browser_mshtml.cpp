#include "platform/win32/browser_mshtml.h"

#include <mshtmdid.h>
#include <oleauto.h>
#include <olectl.h>

#include <string>
#include <utility>

#include "platform/win32/page_memory_win32.h"
#include "platform/win32/widget_win32.h"

namespace tolvane::win32 {
namespace {

constexpr wchar_t kClassName[] = L"TolvaneBrowserHost";

// The host window's timer that watches the page's memory.
constexpr UINT_PTR kMemoryTimerId = 1;

constexpr std::string_view kBlank = "about:blank";

// The system's web browser control.
constexpr CLSID kWebBrowserClsid = {
    0x8856F961, 0x340A, 0x11D0, {0xA9, 0x6B, 0x00, 0xC0, 0x4F, 0xD7, 0x05, 0xA2}};

}  // namespace

STDMETHODIMP BrowserSite::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) {
    return E_POINTER;
  }
  *object = nullptr;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IOleClientSite)) {
    *object = static_cast<IOleClientSite*>(this);
  } else if (IsEqualIID(riid, IID_IOleWindow) || IsEqualIID(riid, IID_IOleInPlaceSite)) {
    *object = static_cast<IOleInPlaceSite*>(this);
  } else if (IsEqualIID(riid, IID_IOleInPlaceUIWindow) || IsEqualIID(riid, IID_IOleInPlaceFrame)) {
    *object = static_cast<IOleInPlaceFrame*>(this);
  } else if (IsEqualIID(riid, IID_IDispatch)) {
    *object = static_cast<IDispatch*>(this);
  } else if (IsEqualIID(riid, IID_IServiceProvider)) {
    *object = static_cast<IServiceProvider*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

// DLCTL_VIDEOS and DLCTL_BGSOUNDS ask for videos and background sounds: left out, neither is
// fetched. Without DLCTL_NO_SCRIPTS scripts run, as the page needs.
const DWORD BrowserSite::kDownloadControl = DLCTL_DLIMAGES | DLCTL_NO_JAVA |
                                            DLCTL_NO_DLACTIVEXCTLS | DLCTL_NO_RUNACTIVEXCTLS |
                                            DLCTL_SILENT;

STDMETHODIMP BrowserSite::GetTypeInfoCount(UINT* count) {
  if (count == nullptr) {
    return E_POINTER;
  }
  *count = 0;
  return S_OK;
}

STDMETHODIMP BrowserSite::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
  if (info != nullptr) {
    *info = nullptr;
  }
  return E_NOTIMPL;
}

STDMETHODIMP BrowserSite::Invoke(DISPID member, REFIID, LCID, WORD flags, DISPPARAMS*,
                                 VARIANT* result, EXCEPINFO*, UINT*) {
  if (member != DISPID_AMBIENT_DLCONTROL || (flags & DISPATCH_PROPERTYGET) == 0) {
    return DISP_E_MEMBERNOTFOUND;
  }
  if (result == nullptr) {
    return E_POINTER;
  }
  VariantInit(result);
  result->vt = VT_I4;
  result->lVal = static_cast<LONG>(kDownloadControl);
  return S_OK;
}

STDMETHODIMP BrowserSite::QueryService(REFGUID service, REFIID riid, void** object) {
  if (object == nullptr) {
    return E_POINTER;
  }
  *object = nullptr;
  if (!IsEqualGUID(service, kDownloadManagerService)) {
    return E_NOINTERFACE;
  }
  return downloads_.QueryInterface(riid, object);
}

STDMETHODIMP BrowserSite::GetMoniker(DWORD, DWORD, IMoniker** moniker) {
  if (moniker != nullptr) {
    *moniker = nullptr;
  }
  return E_NOTIMPL;
}

STDMETHODIMP BrowserSite::GetContainer(IOleContainer** container) {
  if (container != nullptr) {
    *container = nullptr;
  }
  return E_NOINTERFACE;
}

STDMETHODIMP BrowserSite::GetWindow(HWND* window) {
  if (window == nullptr) {
    return E_POINTER;
  }
  *window = host_;
  return S_OK;
}

STDMETHODIMP BrowserSite::GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** document,
                                           LPRECT position, LPRECT clip,
                                           LPOLEINPLACEFRAMEINFO info) {
  if (frame == nullptr || document == nullptr || position == nullptr || clip == nullptr ||
      info == nullptr) {
    return E_POINTER;
  }
  *frame = static_cast<IOleInPlaceFrame*>(this);
  AddRef();
  *document = nullptr;
  GetClientRect(host_, position);
  *clip = *position;
  info->cb = sizeof(OLEINPLACEFRAMEINFO);
  info->fMDIApp = FALSE;
  info->hwndFrame = GetAncestor(host_, GA_ROOT);
  info->haccel = nullptr;
  info->cAccelEntries = 0;
  return S_OK;
}

void NativeBrowser::RegisterClassOnce(HINSTANCE instance) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  wc.lpszClassName = kClassName;
  RegisterClassExW(&wc);
}

NativeBrowser::NativeBrowser(HWND parent, const ControlDef& def, MemoryReading memory)
    : memory_(memory ? std::move(memory) : MemoryReading(&ProcessPrivateBytes)) {
  hwnd_ = CreateWindowExW(0, kClassName, L"", WS_CHILD | WS_CLIPCHILDREN, def.left, def.top,
                          def.width, def.height, parent, nullptr, InstanceOf(parent), nullptr);
  if (hwnd_ == nullptr) {
    return;
  }
  // The memory timer's way back to this object.
  SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  site_ = std::make_unique<BrowserSite>(hwnd_);
  if (FAILED(CoCreateInstance(kWebBrowserClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IOleObject,
                              object_.Put()))) {
    object_.Reset();
    return;
  }
  object_->SetClientSite(site_.get());
  OleSetContainedObject(object_.Get(), TRUE);
  RECT client{};
  GetClientRect(hwnd_, &client);
  object_->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, site_.get(), 0, hwnd_, &client);
  // The browser reads its download control at each page it loads, from the site's ambient
  // properties; told of the change it also asks before the first one.
  ComPtr<IOleControl> control;
  if (SUCCEEDED(object_->QueryInterface(IID_IOleControl, control.Put()))) {
    control->OnAmbientPropertyChange(DISPID_AMBIENT_DLCONTROL);
  }
  if (FAILED(object_->QueryInterface(IID_IWebBrowser2, browser_.Put()))) {
    browser_.Reset();
    return;
  }
  if (FAILED(object_->QueryInterface(IID_IOleInPlaceActiveObject, active_.Put()))) {
    active_.Reset();
  }
  browser_->put_Offline(VARIANT_FALSE);
  browser_->put_Silent(VARIANT_TRUE);
  // Text size 2 of 0..4. A component without a document refuses it (Wine's, without its HTML
  // engine, always does); that changes nothing anyone could see, so the refusal is let be.
  VARIANT size;
  VariantInit(&size);
  size.vt = VT_I4;
  size.lVal = 2;
  browser_->ExecWB(OLECMDID_ZOOM, OLECMDEXECOPT_DONTPROMPTUSER, &size, nullptr);
}

NativeBrowser::~NativeBrowser() {
  Close();
}

void NativeBrowser::Close() {
  StopWatching();
  if (hwnd_ != nullptr && IsWindow(hwnd_)) {
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
  }
  active_.Reset();
  if (browser_) {
    browser_->Stop();
  }
  browser_.Reset();
  if (object_) {
    object_->Close(OLECLOSE_NOSAVE);
    object_->SetClientSite(nullptr);
  }
  object_.Reset();
}

void NativeBrowser::Navigate(std::string_view address) {
  StopWatching();
  NavigateTo(address);
  if (!browser_ || address == kBlank || hwnd_ == nullptr) {
    return;
  }
  // The baseline is taken at the address write: what the page adds is what counts.
  baseline_ = memory_();
  watching_ = SetTimer(hwnd_, kMemoryTimerId, kPageMemoryPollMs, &OnMemoryTimer) != 0;
}

void NativeBrowser::NavigateTo(std::string_view address) {
  if (!browser_) {
    return;
  }
  // Printable ASCII: each byte is its own UTF-16 unit.
  const std::wstring wide(address.begin(), address.end());
  const std::unique_ptr<OLECHAR, decltype(&SysFreeString)> url(
      SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size())), &SysFreeString);
  if (!url) {
    return;
  }
  VARIANT none;
  VariantInit(&none);
  browser_->Navigate(url.get(), &none, &none, &none, &none);
}

void NativeBrowser::PageNoLongerNeeded() {
  StopWatching();
  if (browser_) {
    browser_->Stop();
  }
  NavigateTo(kBlank);
}

void NativeBrowser::StopWatching() {
  if (watching_ && hwnd_ != nullptr && IsWindow(hwnd_)) {
    KillTimer(hwnd_, kMemoryTimerId);
  }
  watching_ = false;
}

void NativeBrowser::CheckMemory() {
  if (watching_ && PageMemoryOverLimit(baseline_, memory_(), kPageMemoryLimitBytes)) {
    PageNoLongerNeeded();
  }
}

// A timer callback: nothing may leave it, so a reading that throws leaves the page as it is
// until the next tick.
void CALLBACK NativeBrowser::OnMemoryTimer(HWND hwnd, UINT, UINT_PTR, DWORD) noexcept {
  auto* self = reinterpret_cast<NativeBrowser*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) {
    KillTimer(hwnd, kMemoryTimerId);
    return;
  }
  try {
    self->CheckMemory();
  } catch (...) {
  }
}

bool NativeBrowser::PreTranslate(MSG& message) {
  if (!active_ || message.message < WM_KEYFIRST || message.message > WM_KEYLAST ||
      !Contains(GetFocus())) {
    return false;
  }
  return active_->TranslateAccelerator(&message) == S_OK;
}

bool NativeBrowser::Contains(HWND window) const {
  return window != nullptr && hwnd_ != nullptr && (window == hwnd_ || IsChild(hwnd_, window));
}

}  // namespace tolvane::win32
