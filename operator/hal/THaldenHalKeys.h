// The controller's front-panel keys as the HAL component names its pins:
// after the English captions of the operator program's key tiles, with the
// controller's own key codes.
#pragma once

#include <array>
#include <string_view>

namespace halden::hal {

struct THalKey {
  std::string_view name;  // pin name after "<component>.key."
  int code;               // the controller's key code
};

// Five keys a row, as a table.
// clang-format off
inline constexpr std::array<THalKey, 31> HalKeys = {{
    {"follow-off", 18}, {"follow-on", 5},  {"follow-fast", 24}, {"follow-slow", 11}, {"follow-high", 30},
    {"follow-low", 29}, {"stop", 36},      {"home", 35},        {"up", 27},          {"left", 32},
    {"speed", 34},      {"right", 33},     {"down", 26},        {"enter", 31},       {"esc", 25},
    {"f1", 6},          {"f2", 12},        {"f3", 17},          {"f4", 23},          {"1", 3},
    {"2", 2},           {"3", 1},          {"4", 9},            {"5", 8},            {"6", 7},
    {"7", 15},          {"8", 14},         {"9", 13},           {"dot", 21},         {"0", 20},
    {"backspace", 19},
}};
// clang-format on

}  // namespace halden::hal
