# tamsu_static_runtime(<program>)
#
# The program takes libstdc++, libgcc, fmt, spdlog and SQLite in from archives
# and starts with the C library alone: the dynamic loader's binding of those
# shared libraries' symbols was the larger part of a short run's start (a bare
# C++ program linked to them takes three times as long to run as one without).
# The modules link the tamsu_link::* targets below, which name the shared
# library for every other program; a program that loads C++ shared libraries
# of its own (the desktop's GTK and WebKit) must keep the shared libstdc++, and
# one that loads SQLite's (WebKit does) the shared SQLite, or two copies of
# each would run in one process. Sanitizer and fuzz builds keep them shared.
function(tamsu_static_runtime program)
  if(TAMSU_SANITIZE OR TAMSU_FUZZ OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  set_property(TARGET ${program} PROPERTY TAMSU_STATIC_RUNTIME ON)
  target_link_options(${program} PRIVATE -static-libstdc++ -static-libgcc)
endfunction()

find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(SQLite3 REQUIRED)

# fmt's and spdlog's compiled parts, built from their installed headers.
add_library(tamsu_fmt_archive STATIC EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/libraries/fmt.cpp)
add_library(tamsu_spdlog_archive STATIC EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/libraries/spdlog.cpp)
target_compile_definitions(tamsu_spdlog_archive PUBLIC SPDLOG_COMPILED_LIB SPDLOG_FMT_EXTERNAL)
target_link_libraries(tamsu_spdlog_archive PUBLIC tamsu_fmt_archive Threads::Threads)
find_library(TAMSU_ARCHIVE_sqlite3 NAMES libsqlite3.a REQUIRED)
add_library(tamsu_sqlite_archive INTERFACE)
target_include_directories(tamsu_sqlite_archive INTERFACE ${SQLite3_INCLUDE_DIRS})
target_link_libraries(tamsu_sqlite_archive INTERFACE ${TAMSU_ARCHIVE_sqlite3} ${CMAKE_DL_LIBS} m Threads::Threads)

# Evaluated on the program being linked (the head of the link), so one module
# library serves both kinds of program.
set(_tamsu_static_head "$<BOOL:$<TARGET_PROPERTY:TAMSU_STATIC_RUNTIME>>")
foreach(pair "fmt;tamsu_fmt_archive;fmt::fmt" "spdlog;tamsu_spdlog_archive;spdlog::spdlog"
             "sqlite3;tamsu_sqlite_archive;SQLite::SQLite3")
  list(GET pair 0 name)
  list(GET pair 1 archive)
  list(GET pair 2 shared)
  add_library(tamsu_link_${name} INTERFACE)
  target_link_libraries(tamsu_link_${name} INTERFACE "$<IF:${_tamsu_static_head},${archive},${shared}>")
  add_library(tamsu_link::${name} ALIAS tamsu_link_${name})
endforeach()
