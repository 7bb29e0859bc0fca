/* The least WebKitGTK program: one window holding one web view that loads the address it is
 * given, nothing else. The web benchmark (tools/bench) starts it beside qorva-desktop, on the
 * same built interface served over loopback HTTP, as the floor for start-up time and memory, and
 * on a page of one text node changing once a second as the floor for CPU while clocked in.
 *   webview_floor [--automation] URL
 * --automation lets WebKitWebDriver drive it, the way qorva-desktop is driven in the benchmark,
 * so both programs are timed and measured by one and the same client.
 * The window and the web view are made as qorva-desktop makes its main window (its size, and the
 * web view's settings: developer extras off as in a release build, no hardware acceleration, so
 * a change repaints its own rectangle without compositing layers), so a figure measured here is
 * what the engine charges the agent for the same page. Keep the two in step. */
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

static WebKitWebView* view;

static WebKitWebView* session_view(WebKitAutomationSession* session, gpointer data) {
  (void)session;
  (void)data;
  return view;
}

static void automation_started(WebKitWebContext* context, WebKitAutomationSession* session, gpointer data) {
  (void)context;
  (void)data;
  g_signal_connect(session, "create-web-view", G_CALLBACK(session_view), NULL);
}

int main(int argc, char** argv) {
  gboolean automation = FALSE;
  const char* url = NULL;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--automation") == 0)
      automation = TRUE;
    else
      url = argv[i];
  }
  if (!url) {
    g_printerr("usage: webview_floor [--automation] URL\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 700);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  WebKitWebContext* context = webkit_web_context_new();
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(automation_started), NULL);
  }
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                      "is-controlled-by-automation", automation, NULL));
  g_object_unref(settings);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, url);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
