/*
 * Turns the locale environment variables into language tags. Each value read through env goes to
 * locale_name_to_language, whose empty result means that no language was named.
 * preferred_ui_languages tries its next source only while its list is still empty.
 */
#include "platform/locale/ui_languages.h"

#include <cstdlib>
#include <string_view>

namespace {

// Unset reads as empty, so callers need one test for both. The view points into the environment
// and holds only until that variable changes.
std::string_view env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

std::string locale_name_to_language(std::string_view locale) {
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return {};
  std::string name(locale);
  for (char& c : name)
    if (c == '_') c = '-';
  return name;
}

std::string user_locale_language() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const std::string_view value = env(name);
    // The first non-empty variable decides even if it names no language: LC_ALL=C with LANG=de_DE
    // gives an empty result.
    if (!value.empty()) return locale_name_to_language(value);
  }
  return {};
}

std::vector<std::string> preferred_ui_languages() {
  std::vector<std::string> languages;
  std::string_view list = env("LANGUAGE");
  while (!list.empty()) {
    const size_t colon = list.find(':');
    std::string name = locale_name_to_language(list.substr(0, colon));
    if (!name.empty()) languages.push_back(std::move(name));
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
  }
  if (languages.empty()) {
    // The messages locale as the C library picks it: LC_ALL overrides LC_MESSAGES.
    const std::string_view messages = !env("LC_ALL").empty() ? env("LC_ALL") : env("LC_MESSAGES");
    std::string name = locale_name_to_language(messages);
    if (!name.empty()) languages.push_back(std::move(name));
  }
  if (languages.empty()) {
    std::string name = locale_name_to_language(env("LANG"));
    if (!name.empty()) languages.push_back(std::move(name));
  }
  if (languages.empty()) languages.push_back("en");
  return languages;
}
