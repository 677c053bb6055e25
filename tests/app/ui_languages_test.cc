/*
 * Checks how LANGUAGE, LC_ALL, LC_MESSAGES and LANG become language tags, with each table row
 * setting its variables through ScopedEnv before the call. One test covers the ordered list from
 * preferred_ui_languages, the other the single tag from user_locale_language. They part ways when
 * no variable names a language: the list falls back to "en", while the single tag stays empty.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/locale/ui_languages.h"
#include "app_test_helpers.h"

namespace {

using Env = std::optional<std::string>;

// An empty value counts as unset, so LANGUAGE "" lets LC_ALL give pt-BR. In the fourth row LC_ALL
// is C, which hides the ja_JP in LC_MESSAGES, yet LANG is still consulted and gives sr-RS.
TEST(UiLanguages, FromTheLocaleVariables) {
  struct Case {
    Env language, lc_all, lc_messages, lang;
    std::vector<std::string> expected;
  };
  const Env unset;
  const Case cases[] = {
      {"de_DE:fr:en_GB.UTF-8", "ja_JP.UTF-8", unset, "it_IT", {"de-DE", "fr", "en-GB"}},
      {"", "pt_BR.UTF-8", "ja_JP", "it_IT", {"pt-BR"}},
      {unset, unset, "ja_JP.UTF-8", "it_IT", {"ja-JP"}},
      {unset, "C", "ja_JP", "sr_RS@latin", {"sr-RS"}},
      {"::C:POSIX", "C.UTF-8", unset, "POSIX", {"en"}},
      {unset, unset, unset, unset, {"en"}},
  };
  for (const Case& c : cases) {
    app_testing::ScopedEnv language("LANGUAGE", c.language), lc_all("LC_ALL", c.lc_all),
        lc_messages("LC_MESSAGES", c.lc_messages), lang("LANG", c.lang);
    EXPECT_EQ(preferred_ui_languages(), c.expected) << c.language.value_or("<unset>") << " / "
                                                    << c.lc_all.value_or("<unset>") << " / "
                                                    << c.lang.value_or("<unset>");
  }
}

// C or POSIX ends the search: LC_ALL=C yields "" although LC_MESSAGES holds fr_FR. An empty LC_ALL
// is passed over instead.
TEST(UiLanguages, UserLocaleIsTheFirstSetVariable) {
  struct Case {
    Env lc_all, lc_messages, lang;
    std::string expected;
  };
  const Env unset;
  const Case cases[] = {
      {"ja_JP.UTF-8", "fr_FR", "it_IT", "ja-JP"},
      {"", "sr_RS.UTF-8@latin", "it_IT", "sr-RS"},
      {unset, unset, "pt_BR", "pt-BR"},
      {"C", "fr_FR", "it_IT", ""},
      {unset, "POSIX", "it_IT", ""},
      {unset, unset, unset, ""},
  };
  for (const Case& c : cases) {
    app_testing::ScopedEnv lc_all("LC_ALL", c.lc_all), lc_messages("LC_MESSAGES", c.lc_messages),
        lang("LANG", c.lang);
    EXPECT_EQ(user_locale_language(), c.expected) << c.lc_all.value_or("<unset>") << " / "
                                                  << c.lc_messages.value_or("<unset>") << " / "
                                                  << c.lang.value_or("<unset>");
  }
}

}  // namespace
