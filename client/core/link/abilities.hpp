#pragma once
// The session abilities: the 26 permissions a workspace grants one session, carried by
// the Welcome control message. A false flag withholds a feature; a true flag only allows
// it. Declared, read and written in wire order.

#include <string>

#include "client/core/json/json_record.hpp"

namespace qm {

struct Abilities {
  bool print = false;
  bool clipboard_copy_out = false;
  bool clipboard_paste_in = false;
  bool file_download = false;
  bool file_upload = false;
  bool usb = false;
  bool scanner = false;
  bool audio = false;
  bool chat = false;
  bool recording = false;
  bool remote_shell = false;
  bool remote_shell_elevated = false;
  bool multi_monitor = false;
  bool session_transfer = false;
  bool collaboration = false;
  bool sso_session = false;
  bool wake_on_lan = false;
  bool endpoint_reboot = false;
  bool reconnect_session = false;
  bool custom_branding = false;
  bool session_suspend_resume = false;
  bool published_app_launch = false;
  bool local_folder_sharing = false;
  bool desktop_sharing_admin = false;
  bool session_profile_metadata = false;
  bool client_download_metadata = false;

  friend bool operator==(const Abilities&, const Abilities&) = default;
};

// The diagnostics line: "allowed: print, clipboard, upload", or "allowed: view-only
// session" when no labelled flag is set.
std::string allowed_summary(const Abilities& a);

// Every flag is false unless sent; all 26 are always written.
constexpr auto json_record(json::For<Abilities>) {
  using A = Abilities;
  return json::record<A>(
      "Abilities", json::field<&A::print>("print").or_default(),
      json::field<&A::clipboard_copy_out>("clipboard_copy_out").or_default(),
      json::field<&A::clipboard_paste_in>("clipboard_paste_in").or_default(),
      json::field<&A::file_download>("file_download").or_default(),
      json::field<&A::file_upload>("file_upload").or_default(), json::field<&A::usb>("usb").or_default(),
      json::field<&A::scanner>("scanner").or_default(), json::field<&A::audio>("audio").or_default(),
      json::field<&A::chat>("chat").or_default(), json::field<&A::recording>("recording").or_default(),
      json::field<&A::remote_shell>("remote_shell").or_default(),
      json::field<&A::remote_shell_elevated>("remote_shell_elevated").or_default(),
      json::field<&A::multi_monitor>("multi_monitor").or_default(),
      json::field<&A::session_transfer>("session_transfer").or_default(),
      json::field<&A::collaboration>("collaboration").or_default(),
      json::field<&A::sso_session>("sso_session").or_default(),
      json::field<&A::wake_on_lan>("wake_on_lan").or_default(),
      json::field<&A::endpoint_reboot>("endpoint_reboot").or_default(),
      json::field<&A::reconnect_session>("reconnect_session").or_default(),
      json::field<&A::custom_branding>("custom_branding").or_default(),
      json::field<&A::session_suspend_resume>("session_suspend_resume").or_default(),
      json::field<&A::published_app_launch>("published_app_launch").or_default(),
      json::field<&A::local_folder_sharing>("local_folder_sharing").or_default(),
      json::field<&A::desktop_sharing_admin>("desktop_sharing_admin").or_default(),
      json::field<&A::session_profile_metadata>("session_profile_metadata").or_default(),
      json::field<&A::client_download_metadata>("client_download_metadata").or_default());
}

}  // namespace qm
