/*
 * Checks an interface configuration in three steps, the optional order, the four server cards and
 * the menu links, and stops at the first broken rule with its error.
 */
#include "updater/rules.h"

namespace kelvo {

Status ValidateInterface(const InterfaceConfig& ic) {
  if (!ic.ServerOrder.empty()) {
    if (ic.ServerOrder.size() != 4) return fail("Порядок должен содержать все четыре сервера");
    bool seen[5] = {};
    for (std::int64_t n : ic.ServerOrder) {
      // The range test comes before seen[n], which keeps the index inside the array; slot 0 stays
      // unused. The order 1, 2, 2, 4 fails at the second 2.
      if (n < 1 || n > 4 || seen[n])
        return fail("В порядке серверов есть повтор или неверный номер");
      seen[n] = true;
    }
  }
  if (ic.Servers.size() != 4) return fail("В настройках должны быть четыре карточки серверов");
  bool seen[5] = {};
  for (const ServerCard& card : ic.Servers) {
    if (card.ID < 1 || card.ID > 4 || seen[card.ID] || card.Rate < 0 || card.Rate > 1000000)
      return fail("Некорректный номер или рейт сервера");
    seen[card.ID] = true;
    // size() counts bytes: in UTF-8 a Cyrillic letter takes two, so 120 bytes hold 60 of them.
    if (card.Name.size() > 120 || card.StartDate.size() > 60 || card.OBTDate.size() > 60)
      return fail("Слишком длинная подпись сервера");
    const auto& st = card.Status;
    if (st != "obt" && st != "open" && st != "soon" && st != "start" && st != "offline")
      return fail("Неизвестный статус сервера");
    if (!card.URL.empty()) {
      if (auto s = CheckURL(card.URL); !s)
        return fail(Error::wrap("Ссылка сервера %d: %w", s.error(), card.ID));
    }
  }
  // A key is looked up framed by bars in the list of menu entries.
  constexpr std::string_view known =
      "|account|registration|support|streams|donate|telegram|discord|";
  for (const auto& [key, url] : ic.Links) {
    // Without the bars "port" would be found inside "support". An empty key becomes "||" and is
    // refused.
    if (known.find("|" + key + "|") == std::string_view::npos)
      return fail("Неизвестная ссылка меню");
    if (!url.empty()) {
      if (auto s = CheckURL(url); !s) return fail(Error::wrap("Ссылка %s: %w", s.error(), key));
    }
  }
  return {};
}

}  // namespace kelvo
