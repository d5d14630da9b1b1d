/*
 * Starts the desktop program: it refuses to run without a display, names the program, and
 * initialises GTK. It then builds one web context that keeps site data under the context's data
 * and cache folders and handles downloads, opens the main window on it, optionally enables
 * automation, and runs the GTK loop until it quits.
 */
#include "app.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>

#include "automation.hpp"
#include "downloads.hpp"
#include "gobject_ptr.hpp"
#include "identity.hpp"
#include "scheme_handler.hpp"
#include "window.hpp"

namespace roamlet {
namespace {

bool has_display() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as absent.
  return (x11 && *x11) || (wayland && *wayland);
}

// The page's storage lives in per-user folders named after the app, so it survives restarts.
GObjectPtr<WebKitWebContext> make_web_context(const AppContext& context) {
  GObjectPtr<WebKitWebsiteDataManager> data(
      webkit_website_data_manager_new("base-data-directory", context.data_dir.c_str(),   //
                                      "base-cache-directory", context.cache_dir.c_str(),  //
                                      nullptr));
  GObjectPtr<WebKitWebContext> web(webkit_web_context_new_with_website_data_manager(data.get()));
  // With the dev server the page comes from its origin, so the asset scheme is left unregistered.
  if (!context.options.dev_server) register_asset_scheme(web.get(), context.asset_cache, context.data_dir, context.cache_dir);
  handle_downloads(web.get());
  return web;
}

}  // namespace

void run_app(const AppContext& context, int* argc, char*** argv) {
  if (!has_display()) throw AppError("Roamlet needs a graphical display (DISPLAY or WAYLAND_DISPLAY is not set)");
  g_set_prgname(std::string(identifier).c_str());
  g_set_application_name(std::string(product_name).c_str());
  if (!gtk_init_check(argc, argv)) throw AppError("cannot open the graphical display");

  const auto web_context = make_web_context(context);
  const MainWindow window = open_main_window(context, web_context.get());
  // Automation is enabled only once the window exists, because its view is what gets handed to
  // sessions.
  if (context.options.automation) allow_automation(web_context.get(), window.view);
  gtk_main();
}

}  // namespace roamlet
