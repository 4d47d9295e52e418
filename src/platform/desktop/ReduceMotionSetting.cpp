/*
 * Reads the GNOME enable-animations setting and reports its inverse, with an optional callback on
 * change. The constructor connects to the setting only if its schema and key are installed;
 * otherwise settings stays null and reduceMotion() answers false.
 */
#include "platform/desktop/ReduceMotionSetting.h"

#include <gio/gio.h>

namespace murmly {

struct ReduceMotionSetting::Impl {
  GSettings* settings = nullptr;
  gulong handler = 0;
  std::function<void()> changed;

  static void onChanged(GSettings*, gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // No callback may be set yet, as the signal is connected during construction.
    if (self->changed) self->changed();
  }
};

ReduceMotionSetting::ReduceMotionSetting() : impl_(std::make_unique<Impl>()) {
  // Looked up first: g_settings_new() aborts the process for a schema that is not installed.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  if (!schema) return;
  if (g_settings_schema_has_key(schema, "enable-animations")) {
    impl_->settings = g_settings_new_full(schema, nullptr, nullptr);
    // The handler gets the heap-allocated Impl, whose address stays fixed until the destructor has
    // disconnected it.
    impl_->handler = g_signal_connect(impl_->settings, "changed::enable-animations",
                                      G_CALLBACK(&Impl::onChanged), impl_.get());
  }
  // The settings object holds its own reference to the schema.
  g_settings_schema_unref(schema);
}

ReduceMotionSetting::~ReduceMotionSetting() {
  if (impl_->settings) {
    // Disconnected first, so that no signal can reach the Impl once it is freed.
    g_signal_handler_disconnect(impl_->settings, impl_->handler);
    g_object_unref(impl_->settings);
  }
}

bool ReduceMotionSetting::reduceMotion() const {
  return impl_->settings && !g_settings_get_boolean(impl_->settings, "enable-animations");
}

void ReduceMotionSetting::setOnChange(std::function<void()> changed) { impl_->changed = std::move(changed); }

}  // namespace murmly
