#include "window.hpp"

#include <initializer_list>
#include <string>
#include <string_view>

#include "gobject_ptr.hpp"
#include "icon.hpp"
#include "navigation.hpp"
#include "permissions.hpp"
#include "render_node.hpp"
#include "webrtc/page_bridge.hpp"

namespace roamlet {
namespace {

void enable_features(WebKitSettings* settings, std::initializer_list<std::string_view> wanted) {
  g_autoptr(WebKitFeatureList) features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    for (const std::string_view id : wanted)
      if (id == webkit_feature_get_identifier(feature)) webkit_settings_set_feature_enabled(settings, feature, TRUE);
  }
}

GObjectPtr<WebKitSettings> page_settings() {
  GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  // Copy buttons write to the clipboard; navigator.storage (the storage estimate) sits behind flags.
  webkit_settings_set_javascript_can_access_clipboard(settings.get(), TRUE);
  enable_features(settings.get(), {"StorageAPI", "StorageAPIEstimate"});
  // With no GPU, compositing runs through Mesa's llvmpipe, whose shader compiles on the CPU cost
  // more at start-up than painting without it (measured in host/bench/startup.bench.mjs).
  if (!has_render_node())
    webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return settings;
}

// window.close() from the page or an automation client closes the app, like the window's close button.
void on_view_close(WebKitWebView*, gpointer window) { gtk_widget_destroy(GTK_WIDGET(window)); }

}  // namespace

MainWindow open_main_window(const AppContext& context, WebKitWebContext* web_context) {
  const WindowSettings& ws = context.window;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window, std::string(ws.label).c_str());
  gtk_window_set_title(GTK_WINDOW(window), std::string(ws.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), ws.width, ws.height);
  GdkGeometry hints{};
  hints.min_width = ws.min_width;
  hints.min_height = ws.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_icon(GTK_WINDOW(window), window_icon().get());

  const auto settings = page_settings();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,                         //
                                            "web-context", web_context,                  //
                                            "settings", settings.get(),                  //
                                            "is-controlled-by-automation", context.options.automation ? TRUE : FALSE,
                                            nullptr));
  gtk_widget_set_size_request(GTK_WIDGET(view), ws.min_width, ws.min_height);
  guard_navigation(view, context.page_origin);
  handle_permission_requests(view);
  // This web view has no WebRTC of its own; the page gets it from the host.
  webrtc::attach_page_bridge(view, context.page_origin);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), window);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(view, context.start_uri.c_str());
  gtk_widget_show_all(window);
  return {window, view};
}

}  // namespace roamlet
