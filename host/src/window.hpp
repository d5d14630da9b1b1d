// The window "main": one GTK window holding the web view that shows the page.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app_context.hpp"

namespace roamlet {

struct MainWindow {
  GtkWidget* window;    // owned by GTK as a toplevel until it is destroyed
  WebKitWebView* view;  // owned by the window
};

// Opens the window, starts loading the page, and quits the main loop when the window closes.
// `context` must outlive the window.
MainWindow open_main_window(const AppContext& context, WebKitWebContext* web_context);

}  // namespace roamlet
