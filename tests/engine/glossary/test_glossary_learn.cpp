/*
 * Runs core::suggest_corrections over a table of texts before and after an edit and compares the
 * variant and canonical pairs it returns, in order.
 */
#include "core/glossary/glossary_learn.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(GlossarySuggest, ReplacedSpansOnly) {
  struct Case {
    std::string before, after;
    std::vector<std::pair<std::string, std::string>> want;
  };
  // Up to three replaced words give a pair and four give none, though one word may become four. A
  // variant replaced twice is reported with its first replacement.
  const std::vector<Case> cases{
      {"запусти кубер", "запусти кубер", {}},
      {"Запусти  Кубер", "запусти кубер", {}},
      {"а б", "а новое б", {}},
      {"раз один два три четыре пять", "раз ABCD пять", {}},
      {"раз два три четыре пять", "раз ABCD пять", {{"два три четыре", "ABCD"}}},
      {"раз эй пять", "раз A B C D пять", {{"эй", "A B C D"}}},
      {"кот пёс", "кот кит", {}},
      {"кот пёс", "кот 42!", {}},
      {"это jira", "это jira.", {{"jira", "jira."}}},
      {"кубер, и кубер", "Kubernetes, и Kube", {{"кубер,", "Kubernetes,"}, {"кубер", "Kube"}}},
      {"ну кубер да кубер", "ну K8s да Kube", {{"кубер", "K8s"}}},
      {"", "x", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& s : core::suggest_corrections(c.before, c.after)) got.emplace_back(s.variant, s.canonical);
    EXPECT_EQ(got, c.want) << c.before << " | " << c.after;
  }
  // The known variant matches despite its blanks and capitals, so nothing is suggested.
  EXPECT_TRUE(core::suggest_corrections("это кубер", "это Kubernetes", {"  КУБЕР "}).empty());
}

}  // namespace
