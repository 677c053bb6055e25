#pragma once

#include <string>
#include <string_view>
#include <vector>

// The user's preferred user-interface languages as locale names ("de-DE", "fr"), most
// preferred first; never empty. Taken from LANGUAGE (a colon list); when that yields
// nothing, from the messages locale (LC_ALL, else LC_MESSAGES); then from LANG; then "en".
// Codesets and modifiers are dropped ("de_DE.UTF-8@euro" is "de-DE"); C and POSIX name
// no language.
std::vector<std::string> preferred_ui_languages();

// A POSIX locale name as a language tag: codeset and modifier dropped, "_" becomes "-"
// ("de_DE.UTF-8@euro" is "de-DE"); empty for C, POSIX and names that carry no language.
std::string locale_name_to_language(std::string_view locale);

// The user's locale as a language tag, from the variable the C library would consult for
// messages: the first of LC_ALL, LC_MESSAGES and LANG that is set and not empty. Empty when
// none is set or it names no language.
std::string user_locale_language();
