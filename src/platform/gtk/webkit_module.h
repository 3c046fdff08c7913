// The interface of libtolvane-webkit.so, the one part of the program that links WebKitGTK.
// The program opens it with dlopen at the first address write, so a start without a load
// pays neither the engine's load time nor its memory.
#pragma once

#include <gtk/gtk.h>

extern "C" {

/// Raised when the module's functions change shape.
#define TOLVANE_WEBKIT_API_VERSION 1

struct TolvaneWebKitApi {
  int version;
  /// Creates a silent web view filling `container` (a GtkBox) and returns it. It takes no
  /// keyboard focus and shows no dialog of its own.
  GtkWidget* (*create_view)(GtkWidget* container);
  /// Starts loading `uri` (UTF-8); returns at once.
  void (*load)(GtkWidget* view, const char* uri);
  /// Ends the view's web process; the next load starts a new one.
  void (*end_web_process)(GtkWidget* view);
};

/// The module's one exported symbol.
const TolvaneWebKitApi* tolvane_webkit_api(void);
typedef const TolvaneWebKitApi* (*TolvaneWebKitApiFn)(void);

}  // extern "C"
