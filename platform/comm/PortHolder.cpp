/*
 * Joins a port's holders into the phrase that a busy port's sentence names them with.
 */
#include "comm/PortHolder.h"

#include "system/Shown.h"

std::string HoldersText(const std::vector<TPortHolder>& holders) {
  std::string text;
  for (size_t i = 0; i < holders.size(); ++i) {
    // Three holders read "a (pid 1), b (pid 2) and c (pid 3)"; none give an empty text.
    if (i > 0) text += i + 1 == holders.size() ? " and " : ", ";
    text += plat::ShownText(holders[i].name) + " (pid " + std::to_string(holders[i].pid) + ")";
  }
  return text;
}
