// The hidden browser's download manager: it downloads nothing.
#pragma once

#include <windows.h>
// The OLE headers need windows.h first.
#include <downloadmgr.h>
#include <ole2.h>

namespace tolvane::win32 {

/// SID_SDownloadManager, the service the browser control asks its site for before a download
/// (the same GUID as IID_IDownloadManager).
extern const GUID kDownloadManagerService;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
/// What the browser control uses instead of its own download code: an attachment, an
/// <a download> or a type it cannot show ends here, and Download refuses with E_ABORT without
/// binding the moniker, so nothing is fetched, nothing written and no dialog shown. Its
/// lifetime is its owner's; the reference count only satisfies COM.
class RefusingDownloadManager final : public IDownloadManager {
 public:
  RefusingDownloadManager() = default;
  virtual ~RefusingDownloadManager() = default;
  RefusingDownloadManager(const RefusingDownloadManager&) = delete;
  RefusingDownloadManager& operator=(const RefusingDownloadManager&) = delete;

  STDMETHODIMP QueryInterface(REFIID riid, void** object) override;
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override { return refs_ > 1 ? --refs_ : 1; }

  /// Refuses every download: E_ABORT, the moniker untouched.
  STDMETHODIMP Download(IMoniker*, IBindCtx*, DWORD, LONG, BINDINFO*, LPCOLESTR, LPCOLESTR,
                        UINT) override;

  /// How many downloads were refused so far.
  [[nodiscard]] unsigned Refused() const { return refused_; }

 private:
  ULONG refs_ = 1;
  unsigned refused_ = 0;
};
#pragma GCC diagnostic pop

}  // namespace tolvane::win32
