#pragma once
// The JSON library as every unit of ours includes it, with the heavy
// templates of our one JSON type (`nlohmann::json`: the value itself, the
// builders the parser fills, the parser over a string's or a buffer's
// characters, the serializer) declared instantiated elsewhere. They are
// compiled once, in tamsu_core (src/json/library_instances.cpp), instead of in
// each of the hundred-odd object files that parse or dump JSON; where the
// compiler would inline a member it still can.
#include_next <nlohmann/json.hpp>

#include <string>

#define TAMSU_JSON_INPUT_INSTANCES(EXTERN, INPUT)                                           \
  EXTERN template class nlohmann::detail::lexer<nlohmann::json, INPUT>;                     \
  EXTERN template class nlohmann::detail::parser<nlohmann::json, INPUT>;                    \
  EXTERN template bool nlohmann::detail::parser<nlohmann::json, INPUT>::sax_parse_internal( \
      nlohmann::detail::json_sax_dom_parser<nlohmann::json>*);                              \
  EXTERN template bool nlohmann::detail::parser<nlohmann::json, INPUT>::sax_parse_internal( \
      nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>*);

#define TAMSU_JSON_INSTANCES(EXTERN)                                                                        \
  EXTERN template class nlohmann::basic_json<>;                                                             \
  EXTERN template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;                              \
  EXTERN template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;                     \
  EXTERN template class nlohmann::detail::serializer<nlohmann::json>;                                       \
  EXTERN template void nlohmann::detail::serializer<nlohmann::json>::dump_integer(long);                    \
  EXTERN template void nlohmann::detail::serializer<nlohmann::json>::dump_integer(unsigned long);           \
  EXTERN template void nlohmann::detail::serializer<nlohmann::json>::dump_integer(unsigned char);           \
  TAMSU_JSON_INPUT_INSTANCES(EXTERN, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>) \
  TAMSU_JSON_INPUT_INSTANCES(EXTERN, nlohmann::detail::iterator_input_adapter<const char*>)

TAMSU_JSON_INSTANCES(extern)
