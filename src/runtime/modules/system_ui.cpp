/*
 * Exports four system-UI modules and gives the bodies that need more than a header line.
 * StatusBarManager and Appearance put their own methods after the event emitter's. Appearance
 * answers from an app-level override kept under mu_; without one it falls back to GTK_THEME and
 * then GNOME's color-scheme setting. I18nManager reads its right-to-left choices from the user
 * defaults on each constantsToExport call. Its setters write them back, changing only what a later
 * call reports.
 */
#include "runtime/modules/system_ui.h"

#include <gio/gio.h>

#include <cstdlib>

#include "platform/foundation/user_defaults.h"

namespace vexari::runtime {

VEXARI_EXPORT_MODULE(KeyboardObserver)
VEXARI_EXPORT_MODULE(StatusBarManager)
VEXARI_EXPORT_MODULE(Appearance)
VEXARI_EXPORT_MODULE(I18nManager)

using script_bridge::exportMethod;
using script_bridge::Value;

// The emitter's listener methods come first; the four status-bar calls follow, each selector
// naming its arguments' types.
std::vector<script_bridge::MethodDescriptor> StatusBarManager::exportedMethods() {
  auto methods = emitterMethods<StatusBarManager>();
  methods.push_back(exportMethod("", "getHeight:(callback)callback", &StatusBarManager::getHeight));
  methods.push_back(exportMethod("", "setStyle:(string)style animated:(boolean)animated", &StatusBarManager::setStyle));
  methods.push_back(
      exportMethod("", "setHidden:(boolean)hidden withAnimation:(string)animation", &StatusBarManager::setHidden));
  methods.push_back(exportMethod("", "setNetworkActivityIndicatorVisible:(boolean)visible",
                                 &StatusBarManager::setNetworkActivityIndicatorVisible));
  return methods;
}

std::vector<script_bridge::MethodDescriptor> Appearance::exportedMethods() {
  auto methods = emitterMethods<Appearance>();
  methods.push_back(script_bridge::exportSyncMethod("", "getColorScheme", &Appearance::getColorScheme));
  methods.push_back(exportMethod("", "setColorScheme:(string)colorScheme", &Appearance::setColorScheme));
  return methods;
}

std::string Appearance::desktopColorScheme() {
  // GTK_THEME decides only when it names a dark variant, e.g. "Adwaita:dark"; a plain or light
  // name such as "Adwaita" falls through to GNOME's setting rather than forcing light.
  if (const char* theme = std::getenv("GTK_THEME")) {
    const std::string t = theme;
    if (t.size() >= 5 && t.compare(t.size() - 5, 5, ":dark") == 0) return "dark";
  }
  // GNOME's preference, when its schema is installed (looking it up first keeps GSettings
  // from aborting on a missing schema).
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE) : nullptr;
  // Light stands when there is no schema or no color-scheme key, or when the value is anything but
  // prefer-dark, e.g. "default".
  std::string scheme = "light";
  if (schema != nullptr) {
    if (g_settings_schema_has_key(schema, "color-scheme")) {
      GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
      gchar* value = g_settings_get_string(settings, "color-scheme");
      if (value && std::string(value) == "prefer-dark") scheme = "dark";
      // The string comes back as a new allocation, so it is freed here before the settings object
      // and then the schema reference are released.
      g_free(value);
      g_object_unref(settings);
    }
    g_settings_schema_unref(schema);
  }
  return scheme;
}

Value Appearance::getColorScheme() {
  {
    platform::MutexLock lock(mu_);
    // The lock is dropped before the desktop is queried, so mu_ is never held across the GSettings
    // lookup.
    if (override_) return *override_;
  }
  return desktopColorScheme();
}

void Appearance::setColorScheme(std::optional<std::string> scheme) {
  {
    platform::MutexLock lock(mu_);
    // An empty optional compares unequal to both words, so a missing argument, like "unspecified"
    // or any other word, clears the override.
    if (scheme == "light" || scheme == "dark") {
      override_ = scheme;
    } else {
      override_.reset();
    }
  }
  // The event goes out after the lock is released, since getColorScheme takes mu_ itself; once
  // cleared, the scheme it carries is the desktop's.
  sendEventWithName("appearanceChanged", {{"colorScheme", getColorScheme()}});
}

namespace {

constexpr const char* kAllowRTL = "I18nManagerAllowRTL";
constexpr const char* kForceRTL = "I18nManagerForceRTL";
constexpr const char* kSwapLeftRight = "I18nManagerSwapLeftAndRightInRTL";

// Only a stored boolean counts; a missing key or a value of another type gives the fallback.
bool setting(const char* key, bool fallback) {
  auto v = platform::UserDefaults::standard().objectForKey(key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

// The locale of messages: LC_ALL, LC_MESSAGES or LANG, as "en_US".
std::string localeIdentifier() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    // An unset or empty variable passes the search on to the next name in order.
    if (v == nullptr || *v == '\0') continue;
    std::string s = v;
    // Encoding and modifier are cut off: "de_DE.UTF-8" and "de_DE@euro" both give "de_DE".
    s = s.substr(0, s.find_first_of(".@"));
    // C or POSIX ends the search instead of trying the next variable, so LC_ALL=C with LANG=fr_FR
    // still answers en_US.
    if (s == "C" || s == "POSIX") break;
    return s;
  }
  return "en_US";
}

bool rightToLeftLanguage(const std::string& locale) {
  // Only the language is compared: "ar_EG" gives "ar", and a locale with no underscore is taken
  // whole.
  const std::string language = locale.substr(0, locale.find('_'));
  for (const char* rtl : {"ar", "he", "fa", "ur", "ps", "sd", "ug", "yi", "ckb", "dv"}) {
    if (language == rtl) return true;
  }
  return false;
}

}  // namespace

// I18nManager is no event emitter, so its list holds only these three setters.
std::vector<script_bridge::MethodDescriptor> I18nManager::exportedMethods() {
  return {
      exportMethod("", "allowRTL:(boolean)allowRTL", &I18nManager::allowRTL),
      exportMethod("", "forceRTL:(boolean)forceRTL", &I18nManager::forceRTL),
      exportMethod("", "swapLeftAndRightInRTL:(boolean)flipStyles", &I18nManager::swapLeftAndRightInRTL),
  };
}

Value I18nManager::constantsToExport() {
  const std::string locale = localeIdentifier();
  // Forcing wins outright; allowing alone also needs a right-to-left language. With nothing
  // stored, RTL is off and swapping is on.
  const bool rtl = setting(kForceRTL, false) || (setting(kAllowRTL, false) && rightToLeftLanguage(locale));
  return Value{
      {"isRTL", rtl}, {"doLeftAndRightSwapInRTL", setting(kSwapLeftRight, true)}, {"localeIdentifier", locale}};
}

// The choices take effect the next time the bundle starts, as on the phone.
void I18nManager::allowRTL(std::optional<bool> allow) {
  (void)platform::UserDefaults::standard().setObject(kAllowRTL, allow.value_or(false));
}
// A missing argument stores false rather than leaving the earlier choice.
void I18nManager::forceRTL(std::optional<bool> force) {
  (void)platform::UserDefaults::standard().setObject(kForceRTL, force.value_or(false));
}
// A missing argument stores true, the same default constantsToExport uses when nothing is stored.
void I18nManager::swapLeftAndRightInRTL(std::optional<bool> swap) {
  (void)platform::UserDefaults::standard().setObject(kSwapLeftRight, swap.value_or(true));
}

}  // namespace vexari::runtime
