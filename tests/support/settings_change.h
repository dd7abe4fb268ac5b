// Unit tests change a setting by installing a copy of the record in force
// with the change made, as a reload would; each floor's tests use their own.
#ifndef MURK_TESTS_SUPPORT_SETTINGS_CHANGE_H
#define MURK_TESTS_SUPPORT_SETTINGS_CHANGE_H

#include <memory>
#include <utility>

#include "gateway/settings.h"
#include "request/settings.h"

namespace murk_test {

// change(relay_settings&) edits the copy that is then installed.
template <typename Change>
void change_relay_settings(Change change) {
  auto next = std::make_shared<relay_settings>(*current_relay_settings());
  change(*next);
  install_relay_settings(std::move(next));
}

// change(gateway_settings&) edits the copy that is then installed.
template <typename Change>
void change_gateway_settings(Change change) {
  auto next = std::make_shared<gateway_settings>(*current_gateway_settings());
  change(*next);
  install_gateway_settings(std::move(next));
}

}  // namespace murk_test

#endif  // MURK_TESTS_SUPPORT_SETTINGS_CHANGE_H
