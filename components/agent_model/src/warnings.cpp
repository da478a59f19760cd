/*
 * Turns warnings, each a code with named parameters, into English text and into JSON. The English
 * comes from the template that kWarningSpecs holds for the code, with its {name} marks filled in
 * from the parameters. The JSON form carries the code and parameters as they are, without
 * consulting the table.
 */
#include <lorq/agent/warnings.hpp>

#include <algorithm>

namespace lorq::agent {

std::vector<std::string> warning_param_names(std::string_view english) {
  std::vector<std::string> names;
  // Names come in order of first appearance, without repeats: "{a} over {b}, {a}" gives a and b.
  // An opening brace with no closing one ends the scan.
  for (auto open = english.find('{'); open != std::string_view::npos; open = english.find('{', open + 1)) {
    const auto close = english.find('}', open);
    if (close == std::string_view::npos) break;
    std::string name(english.substr(open + 1, close - open - 1));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

bool is_warning_code(std::string_view code) {
  return std::any_of(std::begin(kWarningSpecs), std::end(kWarningSpecs),
                     [&](const WarningSpec& spec) { return spec.code == code; });
}

AgentWarning make_warning(const WarningSpec& spec, std::map<std::string, std::string> params) {
  return AgentWarning{std::string(spec.code), std::move(params)};
}

std::string warning_english(const AgentWarning& warning) {
  const auto spec = std::find_if(std::begin(kWarningSpecs), std::end(kWarningSpecs),
                                 [&](const WarningSpec& one) { return one.code == warning.code; });
  if (spec == std::end(kWarningSpecs)) return {};
  std::string out;
  const std::string_view text = spec->english;
  std::size_t at = 0;
  // at marks the end of the template text already handled. For "Keep {p} now" with p = "x", the
  // loop copies "Keep ", adds "x" and moves at past the brace; the append after the loop adds "
  // now". A missing parameter leaves nothing in its place, and inserted values are not scanned for
  // braces.
  for (auto open = text.find('{'); open != std::string_view::npos; open = text.find('{', at)) {
    const auto close = text.find('}', open);
    if (close == std::string_view::npos) break;
    out.append(text.substr(at, open - at));
    const auto value = warning.params.find(std::string(text.substr(open + 1, close - open - 1)));
    if (value != warning.params.end()) out += value->second;
    at = close + 1;
  }
  out.append(text.substr(at));
  return out;
}

std::string warning_english(const std::vector<AgentWarning>& warnings) {
  std::string out;
  for (const auto& warning : warnings) {
    if (!out.empty()) out += "; ";
    out += warning_english(warning);
  }
  return out;
}

contract::Json warning_values(const std::vector<AgentWarning>& warnings) {
  contract::Json out = contract::Json::array();
  for (const auto& warning : warnings) {
    contract::Json params = contract::Json::object();
    for (const auto& [name, value] : warning.params) params[name] = value;
    contract::Json item = contract::Json::object();
    item["code"] = warning.code;
    item["params"] = std::move(params);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace lorq::agent
