// JSON on nlohmann-json. `OrderedJson` keeps insertion order, for replies and payloads whose key
// order is part of the contract.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qv/result.h"

namespace qv {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses a whole JSON text; the error is the parser's message.
Result<Json> parse_json(std::string_view text);
Result<OrderedJson> parse_ordered_json(std::string_view text);

// Compact text form (no blanks), invalid UTF-8 replaced by U+FFFD rather than throwing.
std::string dump_json(const Json& value);
std::string dump_json(const OrderedJson& value);

// Field readers that never throw: absent or of another type gives nullopt.
std::optional<std::string> json_string(const Json& obj, std::string_view key);
std::optional<bool> json_bool(const Json& obj, std::string_view key);
std::optional<double> json_number(const Json& obj, std::string_view key);
// An unsigned 64-bit integer written without fraction or exponent.
std::optional<std::uint64_t> json_u64(const Json& obj, std::string_view key);

}  // namespace qv
