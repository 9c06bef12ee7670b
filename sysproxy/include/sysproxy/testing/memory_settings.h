#pragma once

// Test helper: a GSettings memory backend made in code, installed in the stand-in for the
// helper's lifetime, with direct access to the proxy settings it holds. Nothing reaches the
// machine's own settings.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sysproxy/standin.h"

namespace sysproxy::testing {

class MemorySettings {
 public:
  // The call record and faults are cleared, so each test starts with no recorded calls and no
  // pending faults.
  MemorySettings() {
    // Anything that still asks for the default store gets memory too.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    backend_ = g_memory_settings_backend_new();
    root_ = g_settings_new_with_backend("org.gnome.system.proxy", backend_);
    standin::UseSettingsBackend(backend_);
    standin::ClearCalls();
    standin::ClearFaults();
  }
  ~MemorySettings() {
    standin::UseSettingsBackend(nullptr);
    standin::ClearFaults();
    g_object_unref(root_);
    g_object_unref(backend_);
  }
  // A copy would release the same objects twice.
  MemorySettings(const MemorySettings&) = delete;
  MemorySettings& operator=(const MemorySettings&) = delete;

  std::string Mode() const { return String(root_, "mode"); }
  void SetMode(const char* mode) { g_settings_set_string(root_, "mode", mode); }

  // A child is looked up on each call and released at once; `protocol` names a child schema such
  // as "http".
  std::string Host(const char* protocol) const {
    GSettings* child = g_settings_get_child(root_, protocol);
    std::string host = String(child, "host");
    g_object_unref(child);
    return host;
  }
  int Port(const char* protocol) const {
    GSettings* child = g_settings_get_child(root_, protocol);
    int port = g_settings_get_int(child, "port");
    g_object_unref(child);
    return port;
  }
  void SetHost(const char* protocol, const char* host, int port) {
    GSettings* child = g_settings_get_child(root_, protocol);
    g_settings_set_string(child, "host", host);
    g_settings_set_int(child, "port", port);
    g_object_unref(child);
  }

  std::vector<std::string> IgnoreHosts() const {
    gchar** hosts = g_settings_get_strv(root_, "ignore-hosts");
    std::vector<std::string> out;
    for (gchar** h = hosts; h && *h; ++h) out.emplace_back(*h);
    g_strfreev(hosts);
    return out;
  }
  void SetIgnoreHosts(const std::vector<const char*>& hosts) {
    // Copied so a terminating null can be appended, which g_settings_set_strv needs to find the
    // end.
    std::vector<const gchar*> strv(hosts.begin(), hosts.end());
    strv.push_back(nullptr);
    g_settings_set_strv(root_, "ignore-hosts", strv.data());
  }

 private:
  // A null string reads as empty.
  static std::string String(GSettings* settings, const char* key) {
    gchar* value = g_settings_get_string(settings, key);
    std::string out = value ? value : "";
    g_free(value);
    return out;
  }

  GSettingsBackend* backend_ = nullptr;
  GSettings* root_ = nullptr;
};

}  // namespace sysproxy::testing
