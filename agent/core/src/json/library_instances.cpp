// The JSON library's templates that our <nlohmann/json.hpp> declares
// instantiated elsewhere, instantiated here once for the whole program.
#include <nlohmann/json.hpp>

TAMSU_JSON_INSTANCES()
