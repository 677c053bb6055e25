#pragma once

#include <string>
#include <vector>

// The user's preferred user-interface languages as locale names ("de-DE", "fr"), most
// preferred first; never empty. Taken from LANGUAGE (a colon list); when that yields
// nothing, from the messages locale (LC_ALL, else LC_MESSAGES); then from LANG; then "en".
// Codesets and modifiers are dropped ("de_DE.UTF-8@euro" is "de-DE"); C and POSIX name
// no language.
std::vector<std::string> preferred_ui_languages();
