// 超文本浏览框: the system's web browser control (IWebBrowser2) in a child window, hosted by a
// small OLE site of our own.
#pragma once

#include <windows.h>
// The OLE and browser headers need windows.h first.
#include <exdisp.h>
#include <ole2.h>

#include <servprov.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/win32/com_ptr.h"
#include "platform/win32/download_refusal_win32.h"
#include "ui/controls.h"
#include "ui/window_def.h"

namespace tolvane::win32 {

// COM interfaces have no virtual destructor by design: objects go through Release, never
// through delete on an interface pointer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
/// The site the browser object lives in: client site, in-place site, a frame that offers no
/// menus, borders or accelerators, the ambient properties (IDispatch) through which the
/// browser asks what it may download, and the services (IServiceProvider) through which it
/// finds its download manager, one that refuses every download. Its lifetime is its owner's;
/// the reference count only satisfies COM.
class BrowserSite final : public IOleClientSite,
                          public IOleInPlaceSite,
                          public IOleInPlaceFrame,
                          public IDispatch,
                          public IServiceProvider {
 public:
  explicit BrowserSite(HWND host) : host_(host) {}
  virtual ~BrowserSite() = default;
  BrowserSite(const BrowserSite&) = delete;
  BrowserSite& operator=(const BrowserSite&) = delete;

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID riid, void** object) override;
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override { return refs_ > 1 ? --refs_ : 1; }

  // IDispatch: the ambient properties. DISPID_AMBIENT_DLCONTROL gives kDownloadControl; the
  // others are not answered, so the browser keeps its own defaults for them.
  STDMETHODIMP GetTypeInfoCount(UINT* count) override;
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** info) override;
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID member, REFIID, LCID, WORD flags, DISPPARAMS*, VARIANT* result,
                      EXCEPINFO*, UINT*) override;

  /// What the hidden browser downloads of a page: the page, its scripts, frames and images, and
  /// nothing it would play or run besides (no videos, background sounds, Java or ActiveX
  /// controls, neither downloaded nor run), without dialogs. The resolver page holds a
  /// <video preload="auto">, which would otherwise fetch the video during every wait.
  static const DWORD kDownloadControl;

  /// IServiceProvider: SID_SDownloadManager gives the site's RefusingDownloadManager; no other
  /// service is offered.
  STDMETHODIMP QueryService(REFGUID service, REFIID riid, void** object) override;

  /// The download manager the site hands out.
  [[nodiscard]] const RefusingDownloadManager& Downloads() const { return downloads_; }

  // IOleClientSite
  STDMETHODIMP SaveObject() override { return E_NOTIMPL; }
  STDMETHODIMP GetMoniker(DWORD, DWORD, IMoniker** moniker) override;
  STDMETHODIMP GetContainer(IOleContainer** container) override;
  STDMETHODIMP ShowObject() override { return S_OK; }
  STDMETHODIMP OnShowWindow(BOOL) override { return S_OK; }
  STDMETHODIMP RequestNewObjectLayout() override { return E_NOTIMPL; }

  // IOleWindow, for the in-place site and the frame alike
  STDMETHODIMP GetWindow(HWND* window) override;
  STDMETHODIMP ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }

  // IOleInPlaceSite
  STDMETHODIMP CanInPlaceActivate() override { return S_OK; }
  STDMETHODIMP OnInPlaceActivate() override { return S_OK; }
  STDMETHODIMP OnUIActivate() override { return S_OK; }
  STDMETHODIMP GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** document,
                                LPRECT position, LPRECT clip, LPOLEINPLACEFRAMEINFO info) override;
  STDMETHODIMP Scroll(SIZE) override { return E_NOTIMPL; }
  STDMETHODIMP OnUIDeactivate(BOOL) override { return S_OK; }
  STDMETHODIMP OnInPlaceDeactivate() override { return S_OK; }
  STDMETHODIMP DiscardUndoState() override { return S_OK; }
  STDMETHODIMP DeactivateAndUndo() override { return S_OK; }
  STDMETHODIMP OnPosRectChange(LPCRECT) override { return S_OK; }

  // IOleInPlaceUIWindow, IOleInPlaceFrame
  STDMETHODIMP GetBorder(LPRECT) override { return INPLACE_E_NOTOOLSPACE; }
  STDMETHODIMP RequestBorderSpace(LPCBORDERWIDTHS) override { return INPLACE_E_NOTOOLSPACE; }
  STDMETHODIMP SetBorderSpace(LPCBORDERWIDTHS) override { return S_OK; }
  STDMETHODIMP SetActiveObject(IOleInPlaceActiveObject*, LPCOLESTR) override { return S_OK; }
  STDMETHODIMP InsertMenus(HMENU, LPOLEMENUGROUPWIDTHS) override { return E_NOTIMPL; }
  STDMETHODIMP SetMenu(HMENU, HOLEMENU, HWND) override { return S_OK; }
  STDMETHODIMP RemoveMenus(HMENU) override { return E_NOTIMPL; }
  STDMETHODIMP SetStatusText(LPCOLESTR) override { return S_OK; }
  STDMETHODIMP EnableModeless(BOOL) override { return S_OK; }
  STDMETHODIMP TranslateAccelerator(LPMSG, WORD) override { return S_FALSE; }

 private:
  HWND host_;
  ULONG refs_ = 1;
  RefusingDownloadManager downloads_;
};
#pragma GCC diagnostic pop

/// The browser control. Created in a white child window filling the control's place, told that
/// its site's download control (BrowserSite::kDownloadControl) is to be asked, offline mode
/// off, silent on, text size 2 (a component that refuses the size is left at its own);
/// navigating returns at once. While a page is loaded, from Navigate to PageNoLongerNeeded, a
/// timer on the UI thread reads the process's memory every kPageMemoryPollMs and ends the page
/// as PageNoLongerNeeded does once it has grown by more than kPageMemoryLimitBytes since the
/// navigation (PageMemoryOverLimit); the program goes on.
class NativeBrowser final : public HtmlViewer {
 public:
  /// Reads the process's memory in bytes, 0 when it cannot.
  using MemoryReading = std::function<std::uint64_t()>;

  static void RegisterClassOnce(HINSTANCE instance);

  /// A child of `parent` at the definition's place; Handle() is null when the window cannot
  /// be created. `memory` is what the bound reads (ProcessPrivateBytes unless told otherwise).
  NativeBrowser(HWND parent, const ControlDef& def, MemoryReading memory = {});
  ~NativeBrowser() override;
  NativeBrowser(const NativeBrowser&) = delete;
  NativeBrowser& operator=(const NativeBrowser&) = delete;

  /// Navigates with no options, target frame, post data or extra headers, and starts watching
  /// the page's memory (about:blank is no page to watch).
  void Navigate(std::string_view address) override;

  /// Stops the page and navigates to about:blank: the page, its scripts and whatever it still
  /// loads end there. The memory watch ends with it.
  void PageNoLongerNeeded() override;

  /// True while a page is loaded and its memory watched.
  [[nodiscard]] bool Watching() const { return watching_; }

  /// Offers a keyboard message to the browser while the focus is inside it; true when the
  /// browser took it.
  bool PreTranslate(MSG& message);

  /// True when `window` is the host or one of the browser's own windows.
  [[nodiscard]] bool Contains(HWND window) const;

  /// Closes the browser object; called while the host window still exists.
  void Close();

  [[nodiscard]] HWND Handle() const { return hwnd_; }

 private:
  static void CALLBACK OnMemoryTimer(HWND hwnd, UINT, UINT_PTR, DWORD) noexcept;
  void NavigateTo(std::string_view address);
  void StopWatching();
  void CheckMemory();

  HWND hwnd_ = nullptr;
  MemoryReading memory_;
  std::uint64_t baseline_ = 0;
  bool watching_ = false;
  std::unique_ptr<BrowserSite> site_;
  ComPtr<IOleObject> object_;
  ComPtr<IWebBrowser2> browser_;
  ComPtr<IOleInPlaceActiveObject> active_;
};

}  // namespace tolvane::win32
