/*
 * Puts every download the page starts into the user's download folder: handle_downloads hooks each
 * new download, and its decide-destination handler picks a cleaned, unused file name there and
 * refuses overwrites.
 */
#include "downloads.hpp"

#include <glib/gstdio.h>

#include <string>

#include "download_name.hpp"
#include "paths.hpp"

namespace roamlet {
namespace {

std::string in_dir(const std::string& dir, const std::string& name) {
  // g_autofree frees the joined path once it is copied into the returned string.
  g_autofree char* path = g_build_filename(dir.c_str(), name.c_str(), nullptr);
  return path;
}

gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer) {
  const std::string dir = download_dir();
  // Mode 0700 gives only the user access when the folder is created here.
  g_mkdir_with_parents(dir.c_str(), 0700);
  const auto taken = [&dir](const std::string& name) {
    return g_file_test(in_dir(dir, name).c_str(), G_FILE_TEST_EXISTS) != FALSE;
  };
  const std::string name = unused_download_name(sanitize_download_name(suggested ? suggested : ""), taken);
  g_autofree char* uri = g_filename_to_uri(in_dir(dir, name).c_str(), nullptr, nullptr);
  // A file that appears between the check and the write makes the download fail, not overwrite.
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  // TRUE tells WebKit the destination has been chosen here.
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

}  // namespace

void handle_downloads(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace roamlet
