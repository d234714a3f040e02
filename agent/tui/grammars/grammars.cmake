# The tree-sitter grammars that colour fenced code: one static library built
# from each npm package's parser.c and scanner.c (scripts/setup installs the
# locked packages into node_modules/), and one generated source that embeds
# each language's highlight queries, so nothing is read at run time.
#
# tamsu_tui_grammars(<target>) adds the generated source to <target> and links
# the grammars and the tree-sitter runtime into it.

tamsu_static_package(tamsu_static::tree_sitter tree-sitter)

set(_grammars_root ${CMAKE_CURRENT_LIST_DIR}/node_modules)

# name | source folder (below node_modules) | C symbol | query files, in order
# (comma-separated; a later pattern wins on one node, so the more specific language goes last).
set(_grammar_table
  "bash|tree-sitter-bash|tree_sitter_bash|tree-sitter-bash/queries/highlights.scm"
  "c|tree-sitter-c|tree_sitter_c|tree-sitter-c/queries/highlights.scm"
  "cpp|tree-sitter-cpp|tree_sitter_cpp|tree-sitter-c/queries/highlights.scm,tree-sitter-cpp/queries/highlights.scm"
  "css|tree-sitter-css|tree_sitter_css|tree-sitter-css/queries/highlights.scm"
  "go|tree-sitter-go|tree_sitter_go|tree-sitter-go/queries/highlights.scm"
  "html|tree-sitter-html|tree_sitter_html|tree-sitter-html/queries/highlights.scm"
  "java|tree-sitter-java|tree_sitter_java|tree-sitter-java/queries/highlights.scm"
  "javascript|tree-sitter-javascript|tree_sitter_javascript|tree-sitter-javascript/queries/highlights.scm,tree-sitter-javascript/queries/highlights-jsx.scm"
  "json|tree-sitter-json|tree_sitter_json|tree-sitter-json/queries/highlights.scm"
  "python|tree-sitter-python|tree_sitter_python|tree-sitter-python/queries/highlights.scm"
  "ruby|tree-sitter-ruby|tree_sitter_ruby|tree-sitter-ruby/queries/highlights.scm"
  "rust|tree-sitter-rust|tree_sitter_rust|tree-sitter-rust/queries/highlights.scm"
  "typescript|tree-sitter-typescript/typescript|tree_sitter_typescript|tree-sitter-javascript/queries/highlights.scm,tree-sitter-typescript/queries/highlights.scm"
  "tsx|tree-sitter-typescript/tsx|tree_sitter_tsx|tree-sitter-javascript/queries/highlights.scm,tree-sitter-javascript/queries/highlights-jsx.scm,tree-sitter-typescript/queries/highlights.scm"
  "yaml|@tree-sitter-grammars/tree-sitter-yaml|tree_sitter_yaml|@tree-sitter-grammars/tree-sitter-yaml/queries/highlights.scm"
  "toml|@tree-sitter-grammars/tree-sitter-toml|tree_sitter_toml|@tree-sitter-grammars/tree-sitter-toml/queries/highlights.scm"
)

if(NOT EXISTS ${_grammars_root}/tree-sitter-bash/src/parser.c)
  message(FATAL_ERROR "The tree-sitter grammars are missing from ${_grammars_root}: run scripts/setup")
endif()

# The runtime's accepted grammar ABI range, from its own header.
pkg_get_variable(_ts_includedir tree-sitter includedir)
file(STRINGS ${_ts_includedir}/tree_sitter/api.h _ts_max REGEX "^#define TREE_SITTER_LANGUAGE_VERSION ")
file(STRINGS ${_ts_includedir}/tree_sitter/api.h _ts_min REGEX "^#define TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION ")
string(REGEX MATCH "[0-9]+$" _ts_max "${_ts_max}")
string(REGEX MATCH "[0-9]+$" _ts_min "${_ts_min}")

set(_grammar_sources)
set(_grammar_decls "")
set(_grammar_rows "")
set(_grammar_queries "")
set(_grammar_query_files)
foreach(row ${_grammar_table})
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 name)
  list(GET fields 1 folder)
  list(GET fields 2 symbol)
  list(GET fields 3 queries)
  string(REPLACE "," ";" queries "${queries}")
  set(src ${_grammars_root}/${folder}/src)
  file(STRINGS ${src}/parser.c abi REGEX "^#define LANGUAGE_VERSION ")
  string(REGEX MATCH "[0-9]+$" abi "${abi}")
  if(NOT abi OR abi LESS _ts_min OR abi GREATER _ts_max)
    message(FATAL_ERROR "Grammar ${name} (${src}/parser.c) has ABI ${abi}; "
                        "the tree-sitter runtime takes ${_ts_min} to ${_ts_max}")
  endif()
  list(APPEND _grammar_sources ${src}/parser.c)
  if(EXISTS ${src}/scanner.c)
    list(APPEND _grammar_sources ${src}/scanner.c)
  endif()
  # Queries as byte arrays: no quoting rules to get wrong.
  set(bytes "")
  foreach(q ${queries})
    file(READ ${_grammars_root}/${q} hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
    string(APPEND bytes "${hex}0x0a,")
    list(APPEND _grammar_query_files ${_grammars_root}/${q})
  endforeach()
  string(APPEND _grammar_decls "const TSLanguage* ${symbol}(void);\n")
  string(APPEND _grammar_queries "const char k_${name}[] = {${bytes}};\n")
  string(APPEND _grammar_rows "    {\"${name}\", &${symbol}, {k_${name}, sizeof k_${name}}},\n")
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_grammar_query_files})

set(_grammars_generated ${CMAKE_CURRENT_BINARY_DIR}/grammars_table.cpp)
configure_file(${CMAKE_CURRENT_LIST_DIR}/grammars_table.cpp.in ${_grammars_generated} @ONLY)

add_library(tamsu_tui_grammars STATIC ${_grammar_sources})
# Generated upstream code: its warnings are not ours, and its debug info would
# only slow the build.
target_compile_options(tamsu_tui_grammars PRIVATE -w -g0)
# The fuzz build leaves them uninstrumented, like the tree-sitter runtime: the
# fuzz targets search our code, and instrumented parsers took most of its time.
if(TAMSU_FUZZ)
  target_compile_options(tamsu_tui_grammars PRIVATE -fno-sanitize=all)
endif()
target_link_libraries(tamsu_tui_grammars PUBLIC tamsu_static::tree_sitter)
# The YAML scanner stores its state as int16_t at any offset of tree-sitter's
# byte buffer: harmless on the targets we build for, yet UBSan's alignment
# check reports it on every YAML fence. Only that file is exempt.
if(TAMSU_SANITIZE)
  set_source_files_properties(${_grammars_root}/@tree-sitter-grammars/tree-sitter-yaml/src/scanner.c
                              PROPERTIES COMPILE_OPTIONS -fno-sanitize=alignment)
endif()

function(tamsu_tui_grammars target)
  target_sources(${target} PRIVATE ${_grammars_generated})
  target_link_libraries(${target} PRIVATE tamsu_tui_grammars)
endfunction()
