#include "platform/win32/download_refusal_win32.h"

namespace tolvane::win32 {

const GUID kDownloadManagerService = {
    0x988934A4, 0x064B, 0x11D3, {0xBB, 0x80, 0x00, 0x10, 0x4B, 0x35, 0xE7, 0xF9}};

STDMETHODIMP RefusingDownloadManager::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) {
    return E_POINTER;
  }
  *object = nullptr;
  if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, kDownloadManagerService)) {
    return E_NOINTERFACE;
  }
  *object = static_cast<IDownloadManager*>(this);
  AddRef();
  return S_OK;
}

// The page comes from whatever resolver the settings name: what it offers for download is
// never wanted, and asking the user would show a dialog from a hidden control.
STDMETHODIMP RefusingDownloadManager::Download(IMoniker*, IBindCtx*, DWORD, LONG, BINDINFO*,
                                               LPCOLESTR, LPCOLESTR, UINT) {
  ++refused_;
  return E_ABORT;
}

}  // namespace tolvane::win32
