// The start-up bench's floor: the least a WebKitGTK window can do, a GTK window with a web view
// showing a static page, under the same WebDriver attachment as the program. The page's chrome
// element is in the HTML itself; the script after it records when the parser inserted it, which
// is what the bench reads (a MutationObserver would come too late for a static page).
//   floor_window --automation
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace {

constexpr const char* page = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Roamlet</title></head>
<body><div id="tabs-row"><div class="current-set-bar">Default</div></div>
<script>window.chromeAt = performance.timeOrigin + performance.now();</script>
</body></html>)";

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer view) { return WEBKIT_WEB_VIEW(view); }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), view);
}

}  // namespace

int main(int argc, char** argv) {
  const bool automation = argc > 1 && std::strcmp(argv[1], "--automation") == 0;
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Roamlet");
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);  // the program's default size
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "is-controlled-by-automation", automation, nullptr));
  WebKitWebContext* context = webkit_web_view_get_context(view);
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), view);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(view, page, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
