// The interface of libtolvane-fetch.so, the page fetch as a module that the program opens at
// its first fetch: libcurl and what it links (TLS, Kerberos, LDAP) cost about 27 ms at every
// start when linked, and most starts never fetch before the first click's ten-second wait.
#pragma once

#include "runtime/services.h"

extern "C" {

/// Raised when the module's functions change shape.
#define TOLVANE_FETCH_API_VERSION 2

struct TolvaneFetchApi {
  int version;
  /// A new NativePageFetcher with the default limits; never null.
  tolvane::PageFetcher* (*create)();
  void (*destroy)(tolvane::PageFetcher* fetcher);
};

/// The module's one exported symbol.
const TolvaneFetchApi* tolvane_fetch_api(void);
typedef const TolvaneFetchApi* (*TolvaneFetchApiFn)(void);

}  // extern "C"
