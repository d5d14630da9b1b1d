/*
 * Hooks a web view so every navigation goes through judge_navigation: followed ones proceed as
 * WebKit would, web links the user clicked go to the desktop's browser, and the rest are ignored;
 * requests for a new window get no view.
 */
#include "navigation.hpp"

#include <gtk/gtk.h>

#include "link_policy.hpp"

namespace roamlet {
namespace {

void open_in_browser(WebKitWebView* view, const char* uri) {
  // Without a window ancestor this is not a GtkWindow, and the browser is opened with no parent.
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  g_autoptr(GError) error = nullptr;
  // With no browser installed the link simply does nothing.
  gtk_show_uri_on_window(GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr, uri, GDK_CURRENT_TIME, &error);
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // the default: show or download
  // The page origin string that guard_navigation passed as user data.
  const auto* page_origin = static_cast<const std::string*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  const bool gesture = webkit_navigation_action_is_user_gesture(action);

  // A null URI is judged as empty, which matches no origin or scheme and so is refused.
  switch (judge_navigation(uri ? uri : "", *page_origin, new_window, gesture)) {
    case LinkVerdict::Follow:
      return FALSE;
    case LinkVerdict::OpenInBrowser:
      open_in_browser(view, uri);
      break;
    case LinkVerdict::Refuse:
      break;
  }
  // OpenInBrowser and Refuse both stop the navigation here; TRUE marks the decision as handled.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// window.open() and the like: the app never opens a second window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

}  // namespace

void guard_navigation(WebKitWebView* view, const std::string& page_origin) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy),
                   const_cast<std::string*>(&page_origin));
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
}

}  // namespace roamlet
