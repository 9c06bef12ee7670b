#pragma once

// Test helper: a settings store whose writes never arrive, installed in the stand-in for the
// helper's lifetime. It either refuses each write outright, or takes it in the API and keeps
// nothing, as dconf does when it cannot reach its service (no session bus): the write seems to
// succeed and later reads give what the store held before, the schema's defaults here.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <cstdlib>

#include "sysproxy/standin.h"

namespace sysproxy::testing {

class FailingSettings {
 public:
  enum class Writes { Refused, Lost };

  explicit FailingSettings(Writes writes) {
    // Anything that still asks for the default store gets memory, never the machine's settings.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    backend_ = G_SETTINGS_BACKEND(g_object_new(BackendType(), nullptr));
    reinterpret_cast<Backend*>(backend_)->takes_writes = writes == Writes::Lost;
    standin::UseSettingsBackend(backend_);
    standin::ClearCalls();
    standin::ClearFaults();
  }
  ~FailingSettings() {
    standin::UseSettingsBackend(nullptr);
    g_object_unref(backend_);
  }
  FailingSettings(const FailingSettings&) = delete;
  FailingSettings& operator=(const FailingSettings&) = delete;

 private:
  struct Backend {
    GSettingsBackend parent;
    gboolean takes_writes;
  };
  struct BackendClass {
    GSettingsBackendClass parent;
  };

  static GType BackendType() {
    static const GType type = g_type_register_static_simple(
        G_TYPE_SETTINGS_BACKEND, "OstrandFailingSettingsBackend", sizeof(BackendClass),
        [](gpointer klass, gpointer) {
          auto* backend = static_cast<GSettingsBackendClass*>(klass);
          backend->read = [](GSettingsBackend*, const gchar*, const GVariantType*,
                             gboolean) -> GVariant* { return nullptr; };
          backend->write = [](GSettingsBackend* self, const gchar*, GVariant*,
                              gpointer) -> gboolean {
            return reinterpret_cast<Backend*>(self)->takes_writes;
          };
          backend->write_tree = [](GSettingsBackend* self, GTree*, gpointer) -> gboolean {
            return reinterpret_cast<Backend*>(self)->takes_writes;
          };
          backend->reset = [](GSettingsBackend*, const gchar*, gpointer) {};
          backend->get_writable = [](GSettingsBackend*, const gchar*) -> gboolean { return TRUE; };
        },
        sizeof(Backend), nullptr, GTypeFlags{});
    return type;
  }

  GSettingsBackend* backend_ = nullptr;
};

}  // namespace sysproxy::testing
