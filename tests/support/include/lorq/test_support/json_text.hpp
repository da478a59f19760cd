#pragma once
// A case's JSON text read into a value; text that does not read fails the case and gives null.
#include <string_view>

#include <lorq/contract/json.hpp>

#include <gtest/gtest.h>

namespace lorq::contract::testing {

inline Json parse(std::string_view text) {
  auto value = read_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Json();
}

}  // namespace lorq::contract::testing
