#pragma once
// fmt as every unit of ours includes it, its formatting loop for char
// declared instantiated elsewhere: the fmt library itself exports that
// instance, so the units that format into a buffer call it instead of each
// compiling a copy of their own.
#include_next <fmt/format.h>

#ifndef FMT_HEADER_ONLY
extern template FMT_API void fmt::detail::vformat_to<char>(fmt::detail::buffer<char>&, fmt::string_view,
                                                           fmt::format_args, fmt::detail::locale_ref);
#endif
