// libtolvane-webkit.so: the hidden browser control's engine, set up for the least memory and
// no dialogs. Its view is never seen; all it has to do is load the resolver page like a
// browser would.
#include <webkit2/webkit2.h>

#include "webkit_module.h"

namespace {

// Script alerts, confirms and prompts are answered "no" without a dialog.
gboolean OnScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
      break;
    case WEBKIT_SCRIPT_DIALOG_ALERT:
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      break;  // a prompt left alone returns null to the page
  }
  return TRUE;
}

gboolean OnPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean OnAuthenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer) {
  webkit_authentication_request_cancel(request);
  return TRUE;
}

// A certificate that fails the checks is not accepted, and no error page asks about it.
gboolean OnTlsError(WebKitWebView*, gchar*, GTlsCertificate*, GTlsCertificateFlags, gpointer) {
  return TRUE;
}

gboolean OnFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer) {
  webkit_file_chooser_request_cancel(request);
  return TRUE;
}

gboolean OnSwallow(WebKitWebView*, gpointer, gpointer) {
  return TRUE;
}

// A response marked as an attachment would become a download whatever its type.
bool IsAttachment(WebKitResponsePolicyDecision* decision) {
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  SoupMessageHeaders* headers =
      response != nullptr ? webkit_uri_response_get_http_headers(response) : nullptr;
  const char* disposition =
      headers != nullptr ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  return disposition != nullptr && g_ascii_strncasecmp(disposition, "attachment", 10) == 0;
}

// Responses the view cannot show, and attachments, are dropped instead of becoming downloads.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    return FALSE;
  }
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_mime_type_supported(response) || IsAttachment(response)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// The hidden browser never downloads: whatever starts one (an <a download>, a blob, a
// navigation the policy above let through) is cancelled as it starts, and should a
// destination still be asked for, none is given. WebKit would otherwise write into the
// download folder or $HOME, replacing a file of the same name.
gboolean OnDecideDestination(WebKitDownload* download, gchar*, gpointer) {
  webkit_download_cancel(download);
  return TRUE;  // handled: no destination is chosen
}

void OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
  webkit_download_set_allow_overwrite(download, FALSE);
  g_signal_connect(download, "decide-destination", G_CALLBACK(OnDecideDestination), nullptr);
  webkit_download_cancel(download);
}

// What a script selects in the hidden page would become the X PRIMARY selection, which a
// middle click pastes into a terminal. Our own fields own PRIMARY through their widget or
// buffer; when anything else of this process takes it, it is the page's, and it is given up.
void OnPrimaryOwnerChange(GtkClipboard* primary, GdkEvent*, gpointer) {
  if (gdk_selection_owner_get(GDK_SELECTION_PRIMARY) == nullptr) {
    return;  // another program's selection
  }
  GObject* owner = gtk_clipboard_get_owner(primary);
  if (owner != nullptr &&
      (GTK_IS_EDITABLE(owner) || GTK_IS_TEXT_VIEW(owner) || GTK_IS_TEXT_BUFFER(owner))) {
    return;
  }
  gtk_clipboard_clear(primary);
}

// A page's memory is bounded: past the limit the web process is ended, that page's load with
// it, and the next load starts a new process. Polled twice a second, so a page that allocates
// fast overshoots by what it allocates in that time.
constexpr unsigned kWebProcessMemoryMiB = 512;

WebKitWebContext* NewContext() {
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(memory, kWebProcessMemoryMiB);
  webkit_memory_pressure_settings_set_poll_interval(memory, 0.5);
  webkit_memory_pressure_settings_set_kill_threshold(memory, 1.0);
  // Ephemeral: the browser keeps no cache, cookies or storage on disk.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  auto* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                      "memory-pressure-settings", memory, nullptr));
  g_object_unref(data);
  webkit_memory_pressure_settings_free(memory);
  return context;
}

GtkWidget* CreateView(GtkWidget* container) {
  // The engine's environment (no compositing, no DMA-BUF renderer, no JIT) was set at the
  // program's start, before any thread could read the environment: see browser_webkitgtk.h.
  WebKitWebContext* context = NewContext();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  g_signal_connect(context, "download-started", G_CALLBACK(OnDownloadStarted), nullptr);
  // One view per program: the handler is connected once, with the view.
  g_signal_connect(gtk_clipboard_get(GDK_SELECTION_PRIMARY), "owner-change",
                   G_CALLBACK(OnPrimaryOwnerChange), nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_html5_local_storage(settings, FALSE);
  webkit_settings_set_enable_html5_database(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The page is loaded, never played: the resolver page's <video preload="auto"> would
  // otherwise fetch the whole video (or, without a codec for it, its webm placeholder) during
  // every wait. Without media the element stays an inert one and asks for nothing.
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, TRUE);

  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(context);  // the view holds it

  // Text size 2 of 0-4 is the component's normal size: zoom 1.
  webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(view), 1.0);
  gtk_widget_set_can_focus(view, FALSE);

  g_signal_connect(view, "script-dialog", G_CALLBACK(OnScriptDialog), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(OnPermissionRequest), nullptr);
  g_signal_connect(view, "authenticate", G_CALLBACK(OnAuthenticate), nullptr);
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(OnTlsError), nullptr);
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(OnFileChooser), nullptr);
  g_signal_connect(view, "run-color-chooser", G_CALLBACK(OnSwallow), nullptr);
  g_signal_connect(view, "print", G_CALLBACK(OnSwallow), nullptr);
  g_signal_connect(view, "show-notification", G_CALLBACK(OnSwallow), nullptr);
  g_signal_connect(view, "show-option-menu", G_CALLBACK(OnSwallow), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(OnSwallow), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);

  gtk_box_pack_start(GTK_BOX(container), view, TRUE, TRUE, 0);
  gtk_widget_show(view);
  return view;
}

void Load(GtkWidget* view, const char* uri) {
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
}

void EndWebProcess(GtkWidget* view) {
  webkit_web_view_stop_loading(WEBKIT_WEB_VIEW(view));
  webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(view));
}

const TolvaneWebKitApi kApi = {TOLVANE_WEBKIT_API_VERSION, &CreateView, &Load, &EndWebProcess};

}  // namespace

extern "C" __attribute__((visibility("default"))) const TolvaneWebKitApi* tolvane_webkit_api(void) {
  return &kApi;
}
